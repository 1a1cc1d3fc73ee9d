# Streams: cumsum_groups(state =) and window_groups(state =) over N rows
# in chunks of C rows, the state carried, against one call on all N rows in
# memory, on K keys drawn at random for each row.
#
#   Rscript bench/stream.R [output folder]
#
# writes stream.md to the output folder (bench/out by default). N, C and K
# are VARKUM_BENCH_N (10^8), VARKUM_BENCH_CHUNK (10^6) and VARKUM_BENCH_KEYS
# (10^5); VARKUM_BENCH_KINDS ("integer,character,window") the scenarios:
#   integer    cumsum_groups(w, 20, by = keys), uniform weights, integer keys;
#   character  the same keys as strings ("k0000001"), on VARKUM_BENCH_STRING_N
#              rows (N / 2), so that the process stays within about 4 GB;
#   window     window_groups(time, gap = 1800, by = keys), sorted POSIXct
#              times over a year, integer keys, on VARKUM_BENCH_WINDOW_N
#              rows (2 * 10^7).
# At the defaults about nine minutes (load average 4 to 5).
#
# Method. Time: the contenders run in rounds, in an order shuffled every
# round after one warm-up call each (bench/rounds.R); ratios are taken
# round by round against the one call of the same round. The contenders:
# one call on all the rows; the stream over chunks made beforehand, as a
# reader hands them; the same chunks each grouped alone, without a state,
# which is what chunking costs before any state is carried (the key table
# starts afresh on every chunk); and the making of the chunks by slicing
# the vectors in memory, timed on its own (0.3.0's run counted it against
# the stream).
#
# Memory: each way runs once more in a fresh R process, which reads its
# peak resident size (VmHWM) before and after. The chunked ways make each
# chunk afresh in the loop, as a reader does, never holding all the rows,
# and keep `r` and `state` as a user's loop does
# (`r <- f(chunk, state = state); state <- r$state`): so the peak is what
# such a loop needs, R's garbage between collections included. The same
# loop with gc() after every chunk gives what is live, and the loop without
# a state what chunking alone needs.

suppressPackageStartupMessages(library(Varkum))

source(file.path("bench", "rounds.R"))
out_dir <- output_folder()
load_at_start <- load_average()
N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e8"))
C <- as.numeric(Sys.getenv("VARKUM_BENCH_CHUNK", "1e6"))
K <- as.numeric(Sys.getenv("VARKUM_BENCH_KEYS", "1e5"))
string_N <- as.numeric(Sys.getenv("VARKUM_BENCH_STRING_N", N / 2))
window_N <- as.numeric(Sys.getenv("VARKUM_BENCH_WINDOW_N", "2e7"))
rounds <- as.integer(Sys.getenv("VARKUM_BENCH_ROUNDS", "5"))
limit <- 20
gap <- 1800
year <- 365 * 86400
origin <- as.POSIXct("2026-01-01", tz = "UTC")

# Each scenario: how many rows, the R code that makes `n` rows of chunk i
# of `chunks` (x, the weights or times, and keys), and the call on them.
scenarios <- list(
  integer = list(
    rows = N,
    make = "x <- runif(n); keys <- sample.int(K, n, replace = TRUE)",
    call = "cumsum_groups(x, limit, by = keys%s)"),
  character = list(
    rows = string_N,
    make = "x <- runif(n); keys <- sprintf('k%07d', sample.int(K, n, replace = TRUE))",
    call = "cumsum_groups(x, limit, by = keys%s)"),
  window = list(
    rows = window_N,
    make = paste("x <- origin + (i - 1) * span + sort(runif(n, 0, span));",
                 "keys <- sample.int(K, n, replace = TRUE)"),
    call = "window_groups(x, gap = gap, by = keys%s)"))

# The call of a scenario as a function of x and keys, with or without state.
call_of <- function(scenario, state) {
  text <- sprintf(scenario$call, if (state) ", state = state" else "")
  eval(parse(text = sprintf("function(x, keys, state) %s", text)))
}

# The peak resident size of a fresh R process that runs `lines`, above its
# peak once Varkum is loaded, in MiB.
peak_mib <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Varkum))",
    "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    sprintf("C <- %.0f; K <- %.0f; limit <- %g; gap <- %g", C, K, limit, gap),
    "origin <- as.POSIXct('2026-01-01', tz = 'UTC')",
    "before <- hwm()", lines, "cat(hwm() - before, '\\n')"), script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE))
}

# A user's loop over the chunks of n_rows rows, each made afresh.
loop_lines <- function(scenario, n_rows, state, collect) {
  c(sprintf("set.seed(1); state <- TRUE; chunks <- ceiling(%.0f / C); span <- %.0f / chunks",
            n_rows, year),
    "for (i in seq_len(chunks)) {",
    sprintf("  n <- min(C, %.0f - (i - 1) * C); %s", n_rows, scenario$make),
    if (state) {
      sprintf("  r <- %s; state <- r$state", sprintf(scenario$call, ", state = state"))
    } else {
      sprintf("  r <- %s", sprintf(scenario$call, ""))
    },
    if (collect) "  invisible(gc())",
    "}")
}

kinds <- strsplit(Sys.getenv("VARKUM_BENCH_KINDS", "integer,character,window"), ",")[[1]]
rows <- list()
for (kind in kinds) {
  scenario <- scenarios[[kind]]
  n_rows <- scenario$rows
  n_chunks <- ceiling(n_rows / C)
  set.seed(28)
  # All the rows, made as the loop makes its chunks, one after the other.
  span <- year / n_chunks
  parts <- lapply(seq_len(n_chunks), function(i) {
    n <- min(C, n_rows - (i - 1) * C)
    local({ eval(parse(text = scenario$make)); list(x = x, keys = keys) },
          list(i = i, n = n, K = K, span = span, origin = origin))
  })
  x <- do.call(c, lapply(parts, `[[`, "x"))
  keys <- unlist(lapply(parts, `[[`, "keys"), use.names = FALSE)
  rm(parts)
  starts <- (seq_len(n_chunks) - 1) * C
  slice <- function(i) {
    at <- (starts[i] + 1):min(starts[i] + C, n_rows)
    list(x = x[at], keys = keys[at])
  }
  chunks <- lapply(seq_len(n_chunks), slice)
  one_call <- call_of(scenario, FALSE)
  chunk_call <- call_of(scenario, TRUE)
  # Once, outside the timings: the stream's groups are those of the call.
  one <- one_call(x, keys)
  state <- TRUE
  for (i in seq_along(chunks)) {
    r <- chunk_call(chunks[[i]]$x, chunks[[i]]$keys, state)
    stopifnot(identical(r$value, one[(starts[i] + 1):min(starts[i] + C, n_rows)]))
    state <- r$state
  }
  rm(one, r)
  calls <- list(
    one = function() one_call(x, keys),
    stream = function() {
      state <- TRUE
      for (chunk in chunks) {
        r <- chunk_call(chunk$x, chunk$keys, state)
        state <- r$state
      }
      state
    },
    chunks = function() for (chunk in chunks) one_call(chunk$x, chunk$keys),
    slicing = function() for (i in seq_len(n_chunks)) slice(i))
  timings <- time_rounds(calls, rounds, kind)
  ratio <- ratio_to("one")
  state_bytes <- as.numeric(object.size(state)) - as.numeric(object.size(state$keys))
  state_mib <- as.numeric(object.size(state)) / 2^20
  key_bytes <- if (kind == "character") 8 else 4
  rm(x, keys, chunks, state)
  invisible(gc())
  one_peak <- peak_mib(c(
    sprintf("set.seed(1); n <- %.0f; i <- 1; span <- %.0f", n_rows, year),
    scenario$make, sprintf("g <- %s", sprintf(scenario$call, ""))))
  stream_peak <- peak_mib(loop_lines(scenario, n_rows, state = TRUE, collect = FALSE))
  live_peak <- peak_mib(loop_lines(scenario, n_rows, state = TRUE, collect = TRUE))
  chunks_peak <- peak_mib(loop_lines(scenario, n_rows, state = FALSE, collect = FALSE))
  chunk_mib <- (C * 8 + C * key_bytes + C * 8) / 2^20
  rows[[kind]] <- data.frame(
    scenario = kind, rows = sprintf("%.0e", n_rows),
    one_s = sprintf("%.3f", seconds(timings, kind, "one")),
    stream_s = sprintf("%.3f", seconds(timings, kind, "stream")),
    stream_ratio = format_ratio(ratio(timings, kind, "stream")),
    chunks_ratio = format_ratio(ratio(timings, kind, "chunks")),
    slicing_ratio = format_ratio(ratio(timings, kind, "slicing")),
    state_bytes_per_key = round(state_bytes / K, 1),
    one_peak_mib = round(one_peak), stream_peak_mib = round(stream_peak),
    stream_gc_peak_mib = round(live_peak), chunks_peak_mib = round(chunks_peak),
    chunk_mib = round(chunk_mib, 1), state_mib = round(state_mib, 1))
  cat(kind, "done, load average", load_average(), "\n")
}
table <- do.call(rbind, rows)

lines <- c(
  "# Streams: cumsum_groups(state =) and window_groups(state =) against one call",
  "",
  sprintf(paste("K = %.0e keys drawn at random for each row, chunks of %.0e rows; cumsum_groups() with limit %g",
                "on uniform weights, window_groups() with gap = %g on sorted POSIXct times over a year;",
                "%d rounds, shuffled."),
          K, C, limit, gap, rounds),
  sprintf("Run on %s, %s, %d cores, %s; load average %s at the start, %s at the end.",
          format(Sys.Date()), R.version.string, parallel::detectCores(), R.version$platform,
          load_at_start, load_average()),
  "",
  "Seconds are medians over rounds; ratios are over one call on all the rows, round by round (median, min-max):",
  "the stream over chunks made beforehand, the same chunks each grouped alone without a state, and the making",
  "of those chunks from the vectors in memory. Peaks are MiB of resident memory above a fresh process's once",
  "Varkum is loaded: one call on all the rows; a loop that makes each chunk and carries the state, as a user",
  "writes it; the same loop with gc() after each chunk; the loop without a state. chunk_mib is one chunk's",
  "weights or times, keys and result; state_mib the final state, keys included.",
  "",
  markdown_table(table))
writeLines(lines, file.path(out_dir, "stream.md"))
writeLines(lines)
