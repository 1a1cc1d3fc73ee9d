# The memory of one group_table() call in a fresh R process: R's heap at
# the call's peak beyond its result (gc()), and the peak resident memory of
# the whole process (VmHWM, Linux), for comparing builds.
#
#   Rscript bench/totals-memory.R K sorted|shuffled [library]
#
# K = 0 for no `by`; the library, when given, is searched first. Prints one
# line. N = 10^7 uniform weights, limit 2.5, as bench/totals.R.

args <- commandArgs(trailingOnly = TRUE)
K <- as.numeric(args[1])
kind <- args[2]
if (length(args) >= 3) .libPaths(c(args[3], .libPaths()))
suppressMessages(library(Varkum))
set.seed(20261226)
N <- 1e7
w <- runif(N)
key <- if (K == 0) NULL else {
  sorted <- sort(sample.int(K, N, replace = TRUE))
  if (kind == "shuffled") sample(sorted) else sorted
}
groups <- cumsum_groups(w, 2.5, by = key)
before <- gc(full = TRUE, reset = TRUE)
table <- group_table(w, groups, by = key)
after <- gc()
# gc()'s "max used" is counted in cells: Ncells of 56 bytes, Vcells of 8.
extra <- sum((after[, 5] - before[, 1]) * c(56, 8)) - as.numeric(object.size(table))
status <- readLines("/proc/self/status")
hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
cat(sprintf("K = %g, %s: %d rows, result %.1f MB, heap beyond it %.1f bytes per row, process peak %.0f MB\n",
            K, kind, nrow(table), object.size(table) / 2^20, extra / nrow(table), hwm / 1024))
