# One table call in a fresh R process, for comparing builds: the table of
# group_table(w, groups, by = key) (modes memory, table, groups), or of
# cumsum_groups(w, 2.5, by = key, value = "table") (modes fused-memory,
# fused, groups-fused):
#   memory  R's heap at the call's peak beyond its result (gc()), and the
#           peak resident memory of the whole process (VmHWM, Linux);
#   table   the first table call, then a cumsum_groups() call (the second:
#           the first computed the groups), both timed;
#   groups  the same, the cumsum_groups() call first.
#
#   Rscript bench/totals-fresh.R MODE K sorted|shuffled [library]
#
# K = 0 for no `by`; the library, when given, is searched first. Prints one
# line. N = 10^7 uniform weights, limit 2.5, as bench/totals.R. The fused
# modes compute the groups too (outside the timing), as the others do.

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
K <- as.numeric(args[2])
kind <- args[3]
if (length(args) >= 4) .libPaths(c(args[4], .libPaths()))
suppressMessages(library(Varkum))
set.seed(20261226)
N <- 1e7
w <- runif(N)
key <- if (K == 0) NULL else {
  sorted <- sort(sample.int(K, N, replace = TRUE))
  if (kind == "shuffled") sample(sorted) else sorted
}
groups <- cumsum_groups(w, 2.5, by = key)
label <- sprintf("K = %g, %s", K, kind)

fused <- startsWith(mode, "fused") || mode == "groups-fused"
mode <- sub("^fused-", "", sub("-fused$", "", sub("^fused$", "table", mode)))
make_table <- if (fused) {
  function() cumsum_groups(w, 2.5, by = key, value = "table")
} else {
  function() group_table(w, groups, by = key)
}
label <- paste0(label, if (fused) ", value = \"table\"" else ", group_table()")

if (mode == "memory") {
  before <- gc(full = TRUE, reset = TRUE)
  table <- make_table()
  after <- gc()
  # gc()'s "max used" is counted in cells: Ncells of 56 bytes, Vcells of 8.
  extra <- sum((after[, 5] - before[, 1]) * c(56, 8)) - as.numeric(object.size(table))
  status <- readLines("/proc/self/status")
  hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  cat(sprintf("%s: %d rows, result %.1f MB, heap beyond it %.1f bytes per row, process peak %.0f MB\n",
              label, nrow(table), object.size(table) / 2^20, extra / nrow(table), hwm / 1024))
} else {
  time_table <- function() system.time(make_table())[["elapsed"]]
  time_groups <- function() system.time(cumsum_groups(w, 2.5, by = key))[["elapsed"]]
  if (mode == "table") {
    table <- time_table()
    grouping <- time_groups()
  } else {
    grouping <- time_groups()
    table <- time_table()
  }
  cat(sprintf("%s, %s first: table %.0f ms, groups %.0f ms, ratio %.2f\n", label, mode,
              1000 * table, 1000 * grouping, table / grouping))
}
