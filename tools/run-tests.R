# Runs the test suite against the Varkum installed on R's library path and
# prints one line of counts, "LABEL: N passed, N failed, N skipped", where an
# expectation that fails and a test that stops with an error each count as
# one failure. With a second argument, the counts are also appended to that
# file as "LABEL PASSED FAILED SKIPPED". Exits non-zero on any failure.
# With a third argument, the suite of the source tree at that path is run
# with testthat::test_local() instead, as a developer runs it: pkgload
# compiles the package there, in pkgbuild's debug mode (-O0 -UNDEBUG).
#
#   Rscript tools/run-tests.R LABEL [COUNTS_FILE [SOURCE_TREE]]

args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[1] else "tests"
Sys.setenv(NOT_CRAN = "true")
# testthat's progress reporter stops after 10 failures by default, which
# would leave the later files out of the counts.
options(testthat.progress.max_fails = Inf)
reporter <- testthat::ProgressReporter$new(show_praise = FALSE, update_interval = 60)
results <- if (length(args) >= 3) {
  testthat::test_local(args[3], reporter = reporter, stop_on_failure = FALSE,
                       stop_on_warning = FALSE)
} else {
  testthat::test_dir(
    "tests/testthat",
    package = "Varkum",
    load_package = "installed",
    reporter = reporter,
    stop_on_failure = FALSE,
    stop_on_warning = FALSE
  )
}
counts <- as.data.frame(results)
passed <- sum(counts$passed)
failed <- sum(counts$failed) + sum(counts$error)
skipped <- sum(counts$skipped)
cat(sprintf("%s: %d passed, %d failed, %d skipped\n", label, passed, failed, skipped))
if (length(args) >= 2) {
  cat(label, passed, failed, skipped, "\n", file = args[2], append = TRUE)
}
quit(status = if (failed > 0) 1 else 0)
