# First calls in fresh processes: pcnt_loop() as built, with and without the
# huge-page option, and a build that does not fault its result in ahead of
# the loop, each beside base R's `-x` (a fresh vector of L doubles from L
# doubles) in a fresh process of the same round. Run from the package's
# root:
#
#   Rscript bench/first-call.R [output folder]
#
# For L = 10^7 and 10^8 uniform random weights (10 groups, the limit at a
# tenth of the total), every variant runs in a new Rscript process per
# round, 5 rounds, the variants' order rotating from round to round. Each
# process makes its weights, then times 10 calls, each after a collection
# that frees the result of the one before: call 1 is the first call of a
# script, calls 2, 3 and 10 are repeated calls. Every figure is the ratio to
# the same call of `-x` in the same round; the table gives the median over
# the rounds and, for first calls, the range. The resident size's growth by
# the first call (its result kept) is compared with the result's own size,
# and the part of it in huge pages (AnonHugePages) is given. The variants
# under GLIBC_TUNABLES=glibc.malloc.hugetlb=1 show what glibc's own
# huge-page setting does, without the option.
#
# Writes first-call.md and first-call.csv to the output folder (bench/out by
# default). Then, at 10^8, the same for calls 3 s apart (three calls per
# process), the default and the option beside `-x`. About ten minutes; a
# process at 10^8 holds about 2.5 GiB.

args <- commandArgs(trailingOnly = TRUE)
n_groups <- 10L
seed <- 20261221
calls <- 10
# Spaced calls: each after a pause of this many seconds, long enough for a
# virtual machine's kernel to report the memory just freed to its host.
pause <- 3
spaced_calls <- 3

# ---- a child process ---------------------------------------------------------

if (length(args) >= 1 && args[1] == "--child") {
  source(file.path(args[2], "builds.R"))
  lib <- args[3]
  L <- as.numeric(args[4])
  huge <- args[5] == "huge"
  spaced <- args[6] == "spaced"
  if (spaced) calls <- spaced_calls
  set.seed(seed)
  w <- runif(L)
  limit <- sum(w) / 10
  call <- if (lib == "-x") {
    function() -w
  } else {
    address <- routine(lib)
    if (huge) options(varkum.huge_pages = TRUE)
    function() .Call(address, w, numeric(), n_groups, limit)
  }
  seconds <- numeric(calls)
  y <- NULL
  for (i in seq_len(calls)) {
    y <- NULL
    invisible(gc())
    if (spaced) Sys.sleep(pause)
    if (i == 1) before <- c(rss(), huge_resident())
    t0 <- now()
    y <- call()
    seconds[i] <- now() - t0
    if (i == 1) growth <- c(rss(), huge_resident()) - before
  }
  cat(paste(c(seconds, growth), collapse = " "), "\n")
  quit(save = "no")
}

# ---- the main process ----------------------------------------------------------

out_dir <- if (length(args) >= 1) args[1] else file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
if (!file.exists("DESCRIPTION") || !file.exists("bench/builds.R")) {
  stop("run this from the package's root: Rscript bench/first-call.R")
}
source("bench/builds.R")
# The default is what is measured as "default": a setting from the caller's
# environment would turn it into the huge-page variant.
Sys.unsetenv("VARKUM_HUGE_PAGES")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
work <- tempfile("varkum-first-call-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
cat("Installing the builds\n")
libs <- c(built = install_build(work, "built"),
          no_populate = install_build(work, "no-populate", no_populate_flags))
tunable <- "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"
variant <- function(lib, mode = "plain", env = character(), spaced = FALSE) {
  list(lib = lib, mode = mode, env = env, spaced = if (spaced) "spaced" else "close")
}
variants <- list(
  "-x" = variant("-x"),
  "pcnt_loop() as built (default)" = variant(libs[["built"]]),
  "options(varkum.huge_pages = TRUE)" = variant(libs[["built"]], "huge"),
  "no advice at all (a build without the populate call)" = variant(libs[["no_populate"]]),
  "default, under glibc.malloc.hugetlb=1" = variant(libs[["built"]], env = tunable),
  "-x, under glibc.malloc.hugetlb=1" = variant("-x", env = tunable)
)
# At 10^8 only: calls 3 s apart.
spaced_variants <- list(
  "-x, spaced" = variant("-x", spaced = TRUE),
  "default, spaced" = variant(libs[["built"]], spaced = TRUE),
  "huge pages, spaced" = variant(libs[["built"]], "huge", spaced = TRUE)
)
sizes <- c(1e7, 1e8)
rounds <- 5
load_start <- load_average()
cat("Load average:", load_start, "\n")
rows <- list()
run_round <- function(L, round, variants) {
  order <- ((seq_along(variants) + round - 2) %% length(variants)) + 1
  for (j in order) {
    v <- variants[[j]]
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(script), "--child", shQuote(normalizePath("bench")), shQuote(v$lib),
                     format(L, scientific = FALSE), v$mode, v$spaced),
                   stdout = TRUE, env = v$env)
    x <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
    k <- length(x) - 2
    rows[[length(rows) + 1]] <<- data.frame(
      L = L, round = round, variant = names(variants)[j], call = seq_len(k),
      seconds = x[seq_len(k)], rss_growth = x[k + 1], huge_growth = x[k + 2]
    )
  }
}
for (L in sizes) {
  for (round in seq_len(rounds)) run_round(L, round, variants)
  cat(sprintf("L = %g done, load %s\n", L, load_average()))
}
for (round in seq_len(rounds)) run_round(1e8, round, spaced_variants)
cat(sprintf("spaced calls done, load %s\n", load_average()))
load_end <- load_average()
raw <- do.call(rbind, rows)
write.csv(raw, file.path(out_dir, "first-call.csv"), row.names = FALSE)

# Each call's time over the same call of `-x` in the same round.
ratio <- function(variant, L, k, floor = "-x") {
  mine <- raw[raw$variant == variant & raw$L == L & raw$call == k, ]
  base <- raw[raw$variant == floor & raw$L == L & raw$call == k, ]
  mine$seconds / base$seconds[match(mine$round, base$round)]
}
med <- function(variant, L, k) median(ratio(variant, L, k))
span <- function(variant, L) {
  r <- ratio(variant, L, 1)
  sprintf("**%.2f** (%.2f-%.2f)", median(r), min(r), max(r))
}
repeated <- function(variant, L) {
  paste(sprintf("%.2f", vapply(c(2, 3, 10), function(k) med(variant, L, k), 0)), collapse = " / ")
}
seconds_of <- function(variant, L, k) median(raw$seconds[raw$variant == variant & raw$L == L & raw$call == k])
growth <- function(variant, L) {
  part <- raw[raw$variant == variant & raw$L == L & raw$call == 1, ]
  sprintf("%.1f / %.1f MiB", median(part$rss_growth) / 2^20, median(part$huge_growth) / 2^20)
}

lines <- c(
  "# First calls in fresh processes",
  "",
  sprintf("Written by `bench/first-call.R` on %s: %d cores, %s, %s, Linux %s.",
          format(Sys.Date()), parallel::detectCores(), R.version$platform, R.version.string,
          Sys.info()[["release"]]),
  sprintf("Load average %s at the start, %s at the end. %d rounds; in each, every variant in a new `Rscript` process, the order rotating.",
          load_start, load_end, rounds),
  "",
  "Each figure is the ratio to the same call of `-x` in its own fresh process of the same",
  "round: median over the rounds (range for first calls). Calls 2, 3 and 10 follow a",
  "collection that frees the result before them. The resident size's growth by the first",
  "call, beside the result's own size, and the part of it in huge pages, are medians too.",
  "",
  "| variant | first call at 10^8 | repeated at 10^8 (calls 2 / 3 / 10) | first call at 10^7 | repeated at 10^7 (calls 2 / 3 / 10) | RSS growth / of which huge pages, first call at 10^8 (result 762.9 MiB) |",
  "|---|---|---|---|---|---|"
)
for (v in names(variants)[-1]) {
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s |", v, span(v, 1e8), repeated(v, 1e8),
                            span(v, 1e7), repeated(v, 1e7), growth(v, 1e8)))
}
lines <- c(lines, sprintf("| -x itself (seconds, median) | %.3f s | %.3f / %.3f / %.3f s | %.3f s | %.3f / %.3f / %.3f s | %s |",
                          seconds_of("-x", 1e8, 1), seconds_of("-x", 1e8, 2), seconds_of("-x", 1e8, 3),
                          seconds_of("-x", 1e8, 10), seconds_of("-x", 1e7, 1), seconds_of("-x", 1e7, 2),
                          seconds_of("-x", 1e7, 3), seconds_of("-x", 1e7, 10), growth("-x", 1e8)))

spaced_line <- function(v) {
  r <- vapply(seq_len(spaced_calls), function(k) median(ratio(v, 1e8, k, "-x, spaced")), 0)
  sprintf("| %s | %s |", v, paste(sprintf("%.2f", r), collapse = " / "))
}
lines <- c(lines, "",
  sprintf("Calls %d s apart at 10^8 (each after a collection and a %d s pause), over the same", pause, pause),
  "call of `-x`, also spaced, in the same round (median over the rounds):",
  "",
  "| variant | calls 1 / 2 / 3, x `-x` |",
  "|---|---|",
  spaced_line("default, spaced"),
  spaced_line("huge pages, spaced"),
  sprintf("| -x itself (seconds, median) | %s |", paste(sprintf("%.3f s", vapply(seq_len(spaced_calls), function(k) {
    seconds_of("-x, spaced", 1e8, k)
  }, 0)), collapse = " / "))
)

default <- "pcnt_loop() as built (default)"
huge <- "options(varkum.huge_pages = TRUE)"
met <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
huge_repeated <- function(L) median(unlist(lapply(2:calls, function(k) ratio(huge, L, k))))
lines <- c(lines, "",
  "| target | figure | |",
  "|---|---|---|",
  sprintf("| first call at 10^7, default, at most 1.2 x `-x` (median of %d processes) | %.2f x | %s |",
          rounds, med(default, 1e7, 1), met(med(default, 1e7, 1) <= 1.2)),
  sprintf("| first call at 10^8, default, at most 1.2 x `-x` (median of %d processes) | %.2f x | %s |",
          rounds, med(default, 1e8, 1), met(med(default, 1e8, 1) <= 1.2)),
  sprintf("| repeated calls at 10^7 (calls 2 to 10), with the option, at most 0.5 x `-x` | %.2f x | %s |",
          huge_repeated(1e7), met(huge_repeated(1e7) <= 0.5)),
  sprintf("| repeated calls at 10^8 (calls 2 to 10), with the option, at most 0.5 x `-x` | %.2f x | %s |",
          huge_repeated(1e8), met(huge_repeated(1e8) <= 0.5))
)
writeLines(lines, file.path(out_dir, "first-call.md"))
cat(lines, sep = "\n")
