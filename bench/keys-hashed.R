# The cells of bench/keys.R that the key table hashes past its first 1024
# keys: shuffled sparse integer, double, character, integer64, Date and
# POSIXct keys at K = 10^5 and 10^6 over N = 10^7 rows, each
# cumsum_groups(w, 2.5, by = keys) as a multiple of one
# pcnt_loop(w, numeric(), N, 2.5) call timed in the same rounds, by the
# method of bench/keys.R (bench/rounds.R), without its anchor.
#
#   Rscript bench/keys-hashed.R [output folder]
#
# writes keys-hashed.md there (bench/out by default). Every cell runs in
# fresh R processes, VARKUM_BENCH_PROCESSES of them (3) per build and K,
# each of VARKUM_BENCH_ROUNDS rounds (5) per cell; the table gives the
# median and range of the ratios of all the rounds. By default the build
# timed is the Varkum that R loads; VARKUM_BENCH_LIBS="old=/lib/a:new=/lib/b"
# names builds installed in libraries of their own, whose processes then
# alternate, their order rotated from K to K, so that both see the same
# load. Takes about five minutes per build.

source(file.path("bench", "rounds.R"))

make_keys <- function(kind, codes, K) {
  switch(kind,
    "integer, sparse" = as.integer(codes * floor(2e9 / K) - 1e9),
    "double" = codes + 0.5,
    "character" = paste0("k", codes),
    "integer64" = bit64::as.integer64(codes) * bit64::as.integer64(4294967296),
    "Date" = structure(as.double(codes), class = "Date"),
    "POSIXct" = structure(codes * 0.25, class = c("POSIXct", "POSIXt"), tzone = "UTC")
  )
}
kinds <- c("integer, sparse", "double", "character", "integer64", "Date", "POSIXct")

cell <- Sys.getenv("VARKUM_HASHED_CELL")
if (nzchar(cell)) {
  # One process: one build, one K, every kind; each round's ratio a line.
  part <- strsplit(cell, "|", fixed = TRUE)[[1]]
  lib <- if (part[2] == "") NULL else part[2]
  K <- as.numeric(part[3])
  suppressPackageStartupMessages({
    library(Varkum, lib.loc = lib)
    library(bench)
  })
  seed <- as.integer(part[4])
  set.seed(seed)
  N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e7"))
  rounds <- as.integer(Sys.getenv("VARKUM_BENCH_ROUNDS", "5"))
  limit <- 2.5
  w <- runif(N)
  codes <- sample.int(K, N, replace = TRUE)
  for (kind in kinds) {
    by <- make_keys(kind, codes, K)
    t <- time_rounds(list(
      pcnt_loop = function() pcnt_loop(w, numeric(), N, limit),
      cumsum_groups = function() cumsum_groups(w, limit, by = by)
    ), rounds, kind)
    x <- t$seconds[t$contender == "cumsum_groups"][order(t$round[t$contender == "cumsum_groups"])]
    y <- t$seconds[t$contender == "pcnt_loop"][order(t$round[t$contender == "pcnt_loop"])]
    cat(sprintf("%s|%s|%g|%.6f\n", part[1], kind, K, x / y), sep = "")
    rm(by)
  }
  quit(save = "no")
}

out_dir <- output_folder()
given <- Sys.getenv("VARKUM_BENCH_LIBS")
builds <- if (nzchar(given)) {
  pairs <- strsplit(strsplit(given, ":", fixed = TRUE)[[1]], "=", fixed = TRUE)
  setNames(vapply(pairs, `[`, "", 2), vapply(pairs, `[`, "", 1))
} else {
  c(installed = "")
}
processes <- as.integer(Sys.getenv("VARKUM_BENCH_PROCESSES", "3"))
key_counts <- c(1e5, 1e6)
load_at_start <- load_average()
rscript <- file.path(R.home("bin"), "Rscript")
lines <- character()
turn <- 0
for (p in seq_len(processes)) {
  for (K in key_counts) {
    turn <- turn + 1
    order <- names(builds)[(seq_along(builds) + turn - 2) %% length(builds) + 1]
    for (b in order) {
      # Every build draws the same keys in the same process slot.
      env <- paste0("VARKUM_HASHED_CELL=",
                    shQuote(sprintf("%s|%s|%g|%d", b, builds[[b]], K, 20261221L + p)))
      got <- system2(rscript, file.path("bench", "keys-hashed.R"), stdout = TRUE, env = env)
      lines <- c(lines, grep("|", got, fixed = TRUE, value = TRUE))
    }
  }
}
load_at_end <- load_average()
part <- do.call(rbind, strsplit(lines, "|", fixed = TRUE))
res <- data.frame(build = part[, 1], kind = part[, 2], K = as.numeric(part[, 3]),
                  ratio = as.numeric(part[, 4]))
rows <- character()
for (K in key_counts) {
  for (kind in kinds) {
    cells <- vapply(names(builds), function(b) {
      r <- res$ratio[res$build == b & res$kind == kind & res$K == K]
      sprintf("%.2f (%.2f-%.2f)", median(r), min(r), max(r))
    }, "")
    target <- if (K >= 1e6) 6 else 3
    rows <- c(rows, sprintf("| %s | %s | %s | %g |", kind,
                            format(K, big.mark = ",", scientific = FALSE),
                            paste(cells, collapse = " | "), target))
  }
}
md <- c(
  "# Hashed keys past the first 1024",
  "",
  sprintf("Run of `bench/keys-hashed.R` on %s (%d cores, %s), N = %s, %s processes per build and K of %s rounds per cell; load average %s at the start, %s at the end.",
          format(Sys.Date()), parallel::detectCores(), R.version.string,
          Sys.getenv("VARKUM_BENCH_N", "1e7"), processes, Sys.getenv("VARKUM_BENCH_ROUNDS", "5"),
          load_at_start, load_at_end),
  "",
  "`cumsum_groups(w, 2.5, by = keys)`, shuffled keys, as a multiple of one `pcnt_loop()` call on the same rows in the same round: median (range) over every round of every process.",
  "",
  paste0("| keys | K | ", paste0("`", names(builds), "`", collapse = " | "), " | target |"),
  paste0("|---|---|", strrep("---|", length(builds)), "---|"),
  rows
)
writeLines(md, file.path(out_dir, "keys-hashed.md"))
writeLines(md)
