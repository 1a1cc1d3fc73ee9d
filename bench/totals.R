# The running totals and the table of groups: cumsum_groups(value = "total"),
# cumsum_groups(value = "table") (the grouping and its table in one pass) and
# group_table() on the groups as multiples of the grouping call
# cumsum_groups(w, limit, by = key) timed in the same rounds, and
# data.table's recipes for the same outputs as multiples of them. N = 10^7
# uniform weights, a limit of 2.5 (groups of about 4.3 elements), K = 1,
# 10^3, 10^5 and 10^6 keys given as sorted integers and as the same
# integers shuffled.
#
#   Rscript bench/totals.R [output folder]
#
# writes totals.md and totals.csv to the output folder (bench/out by
# default). About ten minutes, under 3 GiB.
#
# The recipes are what a user writes today, the groups computed first:
#   running total  dt[, total := cumsum(w), by = .(id, group)]
#   table          dt[, .(first = .I[1], last = .I[.N], size = .N,
#                         total = sum(w)), by = .(id, group)]
# each timed with its cumsum_groups() call, as a user runs it.
#
# Method: in each scenario every contender is called once to warm up, then
# timed in rounds, in an order shuffled every round; each timing starts
# after a full collection, outside the timing, so that no contender pays for
# the garbage of another. Ratios
# are taken round by round, against the contender of the same round; the
# table gives their median and range. The recipes run in the first
# `slow_rounds` rounds only. The load average is recorded at the start and
# the end: the machine may be shared.

suppressPackageStartupMessages({
  library(Varkum)
  library(data.table)
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
load_at_start <- load_average()
setDTthreads(1)

set.seed(20261226)
N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e7"))
limit <- 2.5
w <- runif(N)
key_counts <- c(1, 1e3, 1e5, 1e6)
rounds <- as.integer(Sys.getenv("VARKUM_BENCH_ROUNDS", "7"))
slow_rounds <- min(rounds, 3L)

time_once <- function(f) {
  invisible(gc(full = TRUE))
  start <- Sys.time()
  f()
  as.numeric(Sys.time() - start, units = "secs")
}

# Times the named closures over `rounds` rounds in shuffled order; those
# named in `slow` only in the first `slow_rounds`. One row per call.
time_rounds <- function(calls, slow, label) {
  for (f in calls) f()
  rows <- list()
  for (round in seq_len(rounds)) {
    who <- names(calls)
    if (round > slow_rounds) who <- setdiff(who, slow)
    for (name in sample(who)) {
      rows[[length(rows) + 1]] <- data.frame(scenario = label, contender = name,
                                             round = round, seconds = time_once(calls[[name]]))
    }
  }
  do.call(rbind, rows)
}

# Median and range over the rounds both ran of `a` divided by `b`.
ratio <- function(timings, a, b) {
  x <- timings[timings$contender == a, ]
  y <- timings[timings$contender == b, ]
  r <- x$seconds[order(x$round)] / y$seconds[order(y$round)][seq_len(nrow(x))]
  c(median = median(r), min = min(r), max = max(r))
}

# Peak bytes R's heap held during `expr` above what it held before, less
# the result's own size.
peak_beyond_result <- function(expr) {
  before <- gc(full = TRUE, reset = TRUE)
  result <- expr
  after <- gc()
  # gc()'s "max used" is counted in cells: Ncells of 56 bytes, Vcells of 8.
  peak <- sum((after[, 5] - before[, 1]) * c(56, 8))
  list(result = result, bytes = peak - as.numeric(object.size(result)))
}

all_timings <- list()
summary_rows <- list()
started <- Sys.time()
for (K in key_counts) {
  sorted <- sort(sample.int(K, N, replace = TRUE))
  shuffled <- sample(sorted)
  # With one key, also no `by` at all, as a call without keys is written.
  kinds <- if (K == 1) c("no by", "sorted", "shuffled") else c("sorted", "shuffled")
  for (kind in kinds) {
    key <- switch(kind, "no by" = NULL, sorted = sorted, shuffled = shuffled)
    label <- if (is.null(key)) kind else sprintf("%s, K = %g", kind, K)
    groups <- cumsum_groups(w, limit, by = key)
    totals <- cumsum_groups(w, limit, by = key, value = "total")
    table <- group_table(w, groups, by = key)
    stopifnot(identical(cumsum_groups(w, limit, by = key, value = "table"), table))
    dt <- data.table(w = w, id = if (is.null(key)) 1L else key)
    dt_total <- function() {
      dt[, group := cumsum_groups(w, limit, by = id)]
      dt[, total := cumsum(w), by = .(id, group)]
    }
    dt_table <- function() {
      dt[, group := cumsum_groups(w, limit, by = id)]
      dt[, .(first = .I[1], last = .I[.N], size = .N, total = sum(w)), by = .(id, group)]
    }
    # The recipes agree up to the last bits of their sums, which R keeps in
    # extended precision: count the totals that differ.
    dt_total()
    recipe_table <- dt_table()
    setorderv(recipe_table, c("id", "group"))
    ours <- if (is.null(key)) table else table[order(table$key, table$group), ]
    stopifnot(nrow(recipe_table) == nrow(table),
              isTRUE(all.equal(dt$total, totals)),
              identical(as.double(recipe_table$first), ours$first),
              isTRUE(all.equal(recipe_table$total, ours$total)))
    differ_running <- sum(dt$total != totals)
    differ_table <- sum(recipe_table$total != ours$total)
    memory <- peak_beyond_result(group_table(w, groups, by = key))
    memory_fused <- peak_beyond_result(cumsum_groups(w, limit, by = key, value = "table"))
    timings <- time_rounds(list(
      "groups" = function() cumsum_groups(w, limit, by = key),
      "totals" = function() cumsum_groups(w, limit, by = key, value = "total"),
      "table" = function() group_table(w, groups, by = key),
      "fused table" = function() cumsum_groups(w, limit, by = key, value = "table"),
      "data.table running total" = dt_total,
      "data.table table" = dt_table
    ), c("data.table running total", "data.table table"), label)
    all_timings[[label]] <- timings
    groups_seconds <- median(timings$seconds[timings$contender == "groups"])
    summary_rows[[label]] <- data.frame(
      scenario = label, rows = nrow(table),
      groups_ms = 1000 * groups_seconds,
      totals = rbind(ratio(timings, "totals", "groups")),
      table = rbind(ratio(timings, "table", "groups")),
      fused = rbind(ratio(timings, "fused table", "groups")),
      dt_running_over_totals = rbind(ratio(timings, "data.table running total", "totals")),
      dt_table_over_table = rbind(ratio(timings, "data.table table", "table")),
      table_extra_bytes_per_row = memory$bytes / nrow(table),
      fused_extra_bytes_per_row = memory_fused$bytes / nrow(table),
      running_totals_differing = differ_running,
      table_totals_differing = differ_table
    )
    rm(dt, groups, totals, table, recipe_table, ours, memory, memory_fused)
    invisible(gc())
    message(sprintf("%s done, %.0f s", label, as.numeric(Sys.time() - started, units = "secs")))
  }
  rm(sorted, shuffled, key)
  invisible(gc())
}

timings <- do.call(rbind, all_timings)
summary <- do.call(rbind, summary_rows)
write.csv(timings, file.path(out_dir, "totals.csv"), row.names = FALSE)

cell <- function(x, prefix) {
  sprintf("%.2f (%.2f-%.2f)", x[[paste0(prefix, ".median")]], x[[paste0(prefix, ".min")]],
          x[[paste0(prefix, ".max")]])
}
lines <- c(
  "# Running totals and the table of groups",
  "",
  sprintf("From `Rscript bench/totals.R`, %s; R %s, %d cores; N = %g uniform weights, limit %g;",
          format(Sys.Date()), getRversion(), parallel::detectCores(), N, limit),
  sprintf("%d rounds (the data.table recipes in %d), medians and ranges of round-by-round ratios;",
          rounds, slow_rounds),
  sprintf("load average %s at the start, %s at the end; data.table %s on 1 thread.",
          load_at_start, load_average(), packageVersion("data.table")),
  "",
  "| keys | groups (rows of the table) | `cumsum_groups()` ms | `value = \"total\"` / groups | `value = \"table\"` / groups | `group_table()` / groups | data.table running total / `value = \"total\"` | data.table table / `group_table()` | peak beyond the result, bytes per row: `value = \"table\"`; `group_table()` | totals differing from data.table's (running; table) |",
  "|---|---|---|---|---|---|---|---|---|---|"
)
for (i in seq_len(nrow(summary))) {
  s <- summary[i, ]
  lines <- c(lines, sprintf("| %s | %d | %.0f | %s | %s | %s | %s | %s | %.0f; %.0f | %d; %d |",
                            s$scenario, s$rows, s$groups_ms, cell(s, "totals"), cell(s, "fused"),
                            cell(s, "table"),
                            cell(s, "dt_running_over_totals"), cell(s, "dt_table_over_table"),
                            s$fused_extra_bytes_per_row, s$table_extra_bytes_per_row,
                            s$running_totals_differing,
                            s$table_totals_differing))
}
writeLines(lines, file.path(out_dir, "totals.md"))
writeLines(lines)
