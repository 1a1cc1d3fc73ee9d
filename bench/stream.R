# Streams: cumsum_groups(state =) over N rows in chunks of C rows, the state
# carried, against one call on all N rows in memory, on K keys (integers
# and the same keys as strings), uniform weights and a limit of 20.
#
#   Rscript bench/stream.R [output folder]
#
# writes stream.md to the output folder (bench/out by default). N, C and K
# are VARKUM_BENCH_N (10^8), VARKUM_BENCH_CHUNK (10^6) and VARKUM_BENCH_KEYS
# (10^5); VARKUM_BENCH_KINDS ("integer,character") the key kinds. At the
# defaults about 10 minutes and 6 GiB.
#
# Method. Time: the two contenders run in rounds, in an order that
# alternates from round to round, each timing after a full collection; the
# stream slices its chunks from the same vectors in memory (the slicing
# counts against it). Ratios are taken round by round. Memory: each contender
# runs once more in a fresh R process, which reads its peak resident size
# (VmHWM) before and after; the stream's process makes each chunk afresh,
# never holding all the rows, so its peak is what a chunked reader needs.
# State: the bytes of the final state beside its keys, per key.

suppressPackageStartupMessages(library(Varkum))

source(file.path("bench", "rounds.R"))
out_dir <- output_folder()
load_at_start <- load_average()
N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e8"))
C <- as.numeric(Sys.getenv("VARKUM_BENCH_CHUNK", "1e6"))
K <- as.numeric(Sys.getenv("VARKUM_BENCH_KEYS", "1e5"))
rounds <- as.integer(Sys.getenv("VARKUM_BENCH_ROUNDS", "3"))
limit <- 20

stream <- function(w, keys) {
  state <- TRUE
  for (i in seq_len(ceiling(length(w) / C))) {
    rows <- ((i - 1) * C + 1):min(i * C, length(w))
    r <- cumsum_groups(w[rows], limit, by = keys[rows], state = state)
    state <- r$state
  }
  state
}

elapsed <- function(f) {
  invisible(gc(full = TRUE))
  system.time(f())[["elapsed"]]
}

# The peak resident size of a fresh R process that runs `lines`, above its
# peak once Varkum is loaded, in MiB.
peak_mib <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Varkum))",
    "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    sprintf("N <- %.0f; C <- %.0f; K <- %.0f; limit <- %g", N, C, K, limit),
    "before <- hwm()", lines, "cat(hwm() - before, '\\n')"), script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE))
}

set.seed(28)
w <- runif(N)
kinds <- strsplit(Sys.getenv("VARKUM_BENCH_KINDS", "integer,character"), ",")[[1]]
key_sets <- list(integer = sample.int(K, N, replace = TRUE))
if ("character" %in% kinds) key_sets$character <- sprintf("k%07d", key_sets$integer)
key_sets <- key_sets[kinds]

rows <- list()
for (kind in names(key_sets)) {
  keys <- key_sets[[kind]]
  # Once each, outside the timings: the stream's groups are those of the call.
  state <- stream(w, keys)
  stopifnot(identical(length(state$group), as.integer(K)))
  calls <- list(one = function() cumsum_groups(w, limit, by = keys),
                stream = function() stream(w, keys))
  times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, names(calls)))
  for (round in seq_len(rounds)) {
    order <- if (round %% 2 == 1) names(calls) else rev(names(calls))
    for (who in order) times[round, who] <- elapsed(calls[[who]])
  }
  ratio <- times[, "stream"] / times[, "one"]
  state_bytes <- as.numeric(object.size(state)) - as.numeric(object.size(state$keys))
  make_keys <- if (kind == "integer") "sample.int(K, n, replace = TRUE)" else
    "sprintf('k%07d', sample.int(K, n, replace = TRUE))"
  one_peak <- peak_mib(c("set.seed(1); n <- N",
                         sprintf("w <- runif(n); keys <- %s", make_keys),
                         "g <- cumsum_groups(w, limit, by = keys)"))
  stream_peak <- peak_mib(c(
    "set.seed(1); state <- TRUE",
    "for (i in seq_len(N / C)) {",
    sprintf("  n <- C; w <- runif(n); keys <- %s", make_keys),
    "  r <- cumsum_groups(w, limit, by = keys, state = state); state <- r$state",
    "}"))
  chunk_mib <- (C * 8 + C * (if (kind == "integer") 4 else 8) + C * 8) / 2^20
  rows[[kind]] <- data.frame(
    keys = kind,
    one_s = median(times[, "one"]), stream_s = median(times[, "stream"]),
    ratio = sprintf("%.2f (%.2f-%.2f)", median(ratio), min(ratio), max(ratio)),
    state_bytes_per_key = round(state_bytes / K, 1),
    one_peak_mib = round(one_peak), stream_peak_mib = round(stream_peak),
    chunk_weights_keys_result_mib = round(chunk_mib, 1))
  cat(kind, "done\n")
}
table <- do.call(rbind, rows)

lines <- c(
  "# Streams: cumsum_groups(state =) against one call",
  "",
  sprintf("N = %.0e rows, K = %.0e keys, chunks of %.0e rows, limit %g, uniform weights; %d rounds.",
          N, K, C, limit, rounds),
  sprintf("Run on %s, %s, %d cores, %s; load average %s at the start, %s at the end.",
          format(Sys.Date()), R.version.string, parallel::detectCores(), R.version$platform,
          load_at_start, load_average()),
  "",
  "Seconds are medians over rounds; the ratio is stream over one call, round by round (median, min-max).",
  "Peaks are MiB of resident memory above a fresh process's once Varkum is loaded; the last column",
  "is one chunk's weights, keys and result.",
  "",
  paste("|", paste(names(table), collapse = " | "), "|"),
  paste("|", paste(rep("---", ncol(table)), collapse = " | "), "|"),
  apply(table, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
writeLines(lines, file.path(out_dir, "stream.md"))
writeLines(lines)
