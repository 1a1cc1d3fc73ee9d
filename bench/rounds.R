# What the scenario scripts that time contenders in rotated rounds share:
# source("bench/rounds.R") from the package's root, with bench loaded.
#
# Each contender is called once to warm up, then timed once per round, in
# an order shuffled every round; each timing starts after a collection of
# R's youngest generation, outside the timing. Ratios are taken round by
# round, each contender against another of its own round.

# The output folder: the script's argument, or bench/out, created.
output_folder <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  folder <- if (length(args) >= 1) args[1] else file.path("bench", "out")
  dir.create(folder, showWarnings = FALSE, recursive = TRUE)
  folder
}

load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

time_once <- function(f) {
  invisible(gc(full = FALSE))
  start <- bench::hires_time()
  f()
  bench::hires_time() - start
}

# Times the named closures in `calls` over `rounds` rounds in shuffled
# order; returns one row per call and round.
time_rounds <- function(calls, rounds, label) {
  for (f in calls) f()
  rows <- list()
  for (round in seq_len(rounds)) {
    for (who in sample(names(calls))) {
      rows[[length(rows) + 1]] <- data.frame(scenario = label, contender = who,
                                             round = round, seconds = time_once(calls[[who]]))
    }
  }
  do.call(rbind, rows)
}

# ratio(timings, label, a, b): median and range over rounds of contender
# `a` divided by contender `b`, `b` being `floor` unless given.
ratio_to <- function(floor) {
  function(timings, label, a, b = floor) {
    part <- timings[timings$scenario == label, ]
    x <- part$seconds[part$contender == a]
    y <- part$seconds[part$contender == b]
    r <- x[order(part$round[part$contender == a])] / y[order(part$round[part$contender == b])]
    c(median = median(r), min = min(r), max = max(r))
  }
}

seconds <- function(timings, label, who) {
  median(timings$seconds[timings$scenario == label & timings$contender == who])
}

format_ratio <- function(r) sprintf("%.2f (%.2f-%.2f)", r[["median"]], r[["min"]], r[["max"]])
format_time <- function(s) trimws(format(bench::as_bench_time(s)))

markdown_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}
