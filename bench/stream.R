# Streams: cumsum_groups(state =) over N rows in chunks of C rows, the state
# carried, against one call on all N rows in memory, on K keys (integers
# and the same keys as strings), uniform weights and a limit of 20.
#
#   Rscript bench/stream.R [output folder]
#
# writes stream.md to the output folder (bench/out by default). N, C and K
# are VARKUM_BENCH_N (10^8), VARKUM_BENCH_CHUNK (10^6) and VARKUM_BENCH_KEYS
# (10^5); VARKUM_BENCH_KINDS ("integer,character") the key kinds; string
# keys run on VARKUM_BENCH_STRING_N rows (N / 2), so that the process stays
# within about 4 GB. At the defaults about 7 minutes (load average 8).
#
# Method. Time: the contenders run in rounds, in an order shuffled every
# round after one warm-up call each (bench/rounds.R); ratios are taken
# round by round against one call in the same round. The stream goes over
# chunks made beforehand, as a reader hands them; making them (slicing the
# chunks from the vectors in memory, which 0.3.0's run counted against the
# stream) is timed on its own beside them. Memory: each contender runs once
# more in a fresh R process, which reads its peak resident size (VmHWM)
# before and after; the stream's process makes each chunk afresh, never
# holding all the rows, so its peak is what a chunked reader needs. State:
# the bytes of the final state beside its keys, per key.

suppressPackageStartupMessages(library(Varkum))

source(file.path("bench", "rounds.R"))
out_dir <- output_folder()
load_at_start <- load_average()
N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e8"))
C <- as.numeric(Sys.getenv("VARKUM_BENCH_CHUNK", "1e6"))
K <- as.numeric(Sys.getenv("VARKUM_BENCH_KEYS", "1e5"))
string_N <- as.numeric(Sys.getenv("VARKUM_BENCH_STRING_N", N / 2))
rounds <- as.integer(Sys.getenv("VARKUM_BENCH_ROUNDS", "5"))
limit <- 20

slice <- function(w, keys) {
  lapply(seq_len(ceiling(length(w) / C)), function(i) {
    rows <- ((i - 1) * C + 1):min(i * C, length(w))
    list(w = w[rows], keys = keys[rows])
  })
}

# Making each chunk in turn, as 0.3.0's run did inside the stream.
slice_only <- function(w, keys) {
  for (i in seq_len(ceiling(length(w) / C))) {
    rows <- ((i - 1) * C + 1):min(i * C, length(w))
    chunk <- list(w = w[rows], keys = keys[rows])
  }
}

stream <- function(chunks) {
  state <- TRUE
  for (chunk in chunks) {
    r <- cumsum_groups(chunk$w, limit, by = chunk$keys, state = state)
    state <- r$state
  }
  state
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

kinds <- strsplit(Sys.getenv("VARKUM_BENCH_KINDS", "integer,character"), ",")[[1]]
rows <- list()
for (kind in kinds) {
  n_rows <- if (kind == "integer") N else string_N
  set.seed(28)
  w <- runif(n_rows)
  keys <- sample.int(K, n_rows, replace = TRUE)
  if (kind == "character") keys <- sprintf("k%07d", keys)
  chunks <- slice(w, keys)
  # Once, outside the timings: the stream's groups are those of the call.
  one <- cumsum_groups(w, limit, by = keys)
  state <- TRUE
  for (i in seq_along(chunks)) {
    r <- cumsum_groups(chunks[[i]]$w, limit, by = chunks[[i]]$keys, state = state)
    stopifnot(identical(r$value, one[((i - 1) * C + 1):min(i * C, n_rows)]))
    state <- r$state
  }
  rm(one, r)
  calls <- list(one = function() cumsum_groups(w, limit, by = keys),
                stream = function() stream(chunks),
                slicing = function() slice_only(w, keys))
  timings <- time_rounds(calls, rounds, kind)
  ratio <- ratio_to("one")
  state_bytes <- as.numeric(object.size(state)) - as.numeric(object.size(state$keys))
  make_keys <- if (kind == "integer") "sample.int(K, n, replace = TRUE)" else
    "sprintf('k%07d', sample.int(K, n, replace = TRUE))"
  rm(w, keys, chunks)
  invisible(gc())
  one_peak <- peak_mib(c(sprintf("set.seed(1); n <- %.0f", n_rows),
                         sprintf("w <- runif(n); keys <- %s", make_keys),
                         "g <- cumsum_groups(w, limit, by = keys)"))
  stream_peak <- peak_mib(c(
    "set.seed(1); state <- TRUE",
    sprintf("for (i in seq_len(%.0f / C)) {", n_rows),
    sprintf("  n <- C; w <- runif(n); keys <- %s", make_keys),
    "  r <- cumsum_groups(w, limit, by = keys, state = state); state <- r$state",
    "}"))
  chunk_mib <- (C * 8 + C * (if (kind == "integer") 4 else 8) + C * 8) / 2^20
  rows[[kind]] <- data.frame(
    keys = kind, rows = sprintf("%.0e", n_rows),
    one_s = sprintf("%.3f", seconds(timings, kind, "one")),
    stream_s = sprintf("%.3f", seconds(timings, kind, "stream")),
    stream_ratio = format_ratio(ratio(timings, kind, "stream")),
    slicing_ratio = format_ratio(ratio(timings, kind, "slicing")),
    state_bytes_per_key = round(state_bytes / K, 1),
    one_peak_mib = round(one_peak), stream_peak_mib = round(stream_peak),
    chunk_weights_keys_result_mib = round(chunk_mib, 1))
  cat(kind, "done\n")
}
table <- do.call(rbind, rows)

lines <- c(
  "# Streams: cumsum_groups(state =) against one call",
  "",
  sprintf("K = %.0e keys, chunks of %.0e rows, limit %g, uniform weights; %d rounds, shuffled.",
          K, C, limit, rounds),
  sprintf("Run on %s, %s, %d cores, %s; load average %s at the start, %s at the end.",
          format(Sys.Date()), R.version.string, parallel::detectCores(), R.version$platform,
          load_at_start, load_average()),
  "",
  "Seconds are medians over rounds; ratios are over one call on all the rows, round by round (median, min-max):",
  "the stream over chunks made beforehand, and the making of those chunks from the vectors in memory.",
  "Peaks are MiB of resident memory above a fresh process's once Varkum is loaded; the last column",
  "is one chunk's weights, keys and result.",
  "",
  markdown_table(table))
writeLines(lines, file.path(out_dir, "stream.md"))
writeLines(lines)
