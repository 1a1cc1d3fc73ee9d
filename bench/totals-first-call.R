# The first group_table() call in a fresh R process, beside the first
# cumsum_groups() call after the one that computed the groups, timed in
# the order given ("table" or "groups" first).
#
#   Rscript bench/totals-first-call.R K sorted|shuffled table|groups [library]
#
# K = 0 for no `by`; the library, when given, is searched first. Prints one
# line. N = 10^7 uniform weights, limit 2.5, as bench/totals.R.

args <- commandArgs(trailingOnly = TRUE)
K <- as.numeric(args[1])
kind <- args[2]
first <- args[3]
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
time_table <- function() system.time(group_table(w, groups, by = key))[["elapsed"]]
time_groups <- function() system.time(cumsum_groups(w, 2.5, by = key))[["elapsed"]]
if (first == "table") {
  table <- time_table()
  grouping <- time_groups()
} else {
  grouping <- time_groups()
  table <- time_table()
}
cat(sprintf("K = %g, %s, %s first: table %.0f ms, groups %.0f ms, ratio %.2f\n", K, kind,
            first, 1000 * table, 1000 * grouping, table / grouping))
