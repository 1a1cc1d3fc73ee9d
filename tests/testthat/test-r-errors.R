# R errors raised inside a call, by R itself or by an ALTREP class, leave
# through R's own unwinding: whatever the call held must be freed with it.

test_that("a vector whose data cannot be reached fails the call and keeps nothing", {
  set.seed(4)
  for (mode in c("dataptr", "region", "length")) {
    messages <- c(dataptr = "the data are gone", region = "the region is gone",
                  length = "the length is gone")
    weights <- refusing(runif(1e5), mode)
    expect_error(pcnt_loop(weights, numeric(), 3, 5), messages[[mode]], fixed = TRUE)
    # A kept `extra` or a kept weights vector would hold 8 MB or 800 kB.
    before <- memory_used()
    extra <- runif(1e6)
    weights <- refusing(runif(1e5), mode)
    error_of(pcnt_loop(weights, extra, 3, 5))
    error_of(pcnt_loop(1, weights, 3, 5))
    rm(extra, weights)
    expect_lt(memory_used() - before, 2^18, label = sprintf("%s: heap grown", mode))
  }
})

test_that("thousands of calls on a vector whose data cannot be reached grow nothing", {
  skip_unless_full()
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "needs Linux's /proc")
  skip_if(under_valgrind(), "thousands of calls")
  skip_if(under_asan(), "AddressSanitizer keeps freed memory in quarantine")
  # In a new session, where nothing else allocates meanwhile. Each kept call
  # would hold a few cons cells, and an abandoned C++ exception its heap.
  grown <- in_new_session(c(
    sprintf("dll <- dyn.load('%s')", refusing_library()),
    "weights <- .Call(getNativeSymbolInfo('refusing_vector', dll), runif(300), 0L)",
    rss_line,
    "heap <- function() sum(gc(full = TRUE)[, 1] * c(56, 8))",
    "fail <- function() tryCatch(pcnt_loop(weights, numeric(), 3, 5), error = function(e) NULL)",
    # The first calls after a full collection grow the heap's pages back.
    "for (i in 1:1000) fail()",
    "invisible(heap())",
    "for (i in 1:10000) fail()",
    "before <- c(heap(), rss())",
    "for (i in 1:10000) fail()",
    "dput(c(heap(), rss()) - before)"
  ))
  expect_lt(grown[1], 2^18)
  expect_lt(grown[2], 4 * 2^20)
})

# With the cons cells capped (mem.maxNSize()) at a few more than the session
# holds, a call fails at whichever of its own allocations comes first. The
# least margin the call gets through with is found by bisection; then every
# margin below it is tried, each one top-level expression of a new session,
# so that an error there (or in the error's own handling, which needs cons
# cells too) does not stop the scan. At the end the weights must be freed
# with the session's last reference to them.
test_that("a call that runs out of cons cells at any point keeps nothing", {
  skip_unless_full()
  skip_on_cran()
  skip_if(under_valgrind(), "a new R session per check")
  scan <- c(
    "weights <- runif(8e6)",
    "routine <- Varkum:::`_Varkum_pcnt_loop`",
    "extra <- numeric()",
    "vector_mb <- function() gc(full = TRUE)[2, 1] * 8 / 2^20",
    "invisible(.Call(routine, weights, extra, 3L, 1))",
    cons_attempt(".Call(routine, weights, extra, 3L, 1)"),
    cons_reach(0, 64),
    cons_margins(0:64, below_reach = TRUE),
    "before <- vector_mb()",
    "rm(weights)",
    "cat('freed', before - vector_mb(), '\\n')",
    "cat('after', pcnt_loop(c(2, 3, 1, 4, 5), numeric(), 3, 5), '\\n')"
  )
  out <- run_new_r(scan, interactive = TRUE)
  reach <- as.numeric(sub("^reach ", "", grep("^reach ", out, value = TRUE)))
  # The scan reaches the call's own needs: the call gets through with the
  # margin found, and runs out below it.
  ok <- grep("^margin [0-9]+ ok", out, value = TRUE)
  expect_true(sprintf("margin %g ok ", reach) %in% ok)
  expect_lt(length(ok), reach + 1)
  expect_true(any(grepl("cons memory exhausted", out)))
  freed <- as.numeric(sub("^freed ", "", grep("^freed ", out, value = TRUE)))
  # The weights are 61 MB.
  expect_gt(freed, 60)
  expect_identical(grep("^after ", out, value = TRUE), "after 1 1 2 2 3 ")
})

# The same scan for calls that are refused: wherever the cons cells run out,
# in the refusal or in its translation into an R condition, the call must
# keep nothing. The three calls are scanned one after another in one new
# session. Each margin is tried a few times, and the session's cons cells are
# counted once a call's scan is over, from after its first attempts and
# R's first exhaustion. Margins 1 and 0 are left out, where R's own error
# handling keeps a few cells once; a few dozen more may stay once, a kept
# vector on each failing call would leave hundreds.
test_that("a refused call that runs out of cons cells keeps nothing", {
  skip_unless_full()
  skip_on_cran()
  skip_if(under_valgrind(), "a new R session per check")
  calls <- c(
    na_groups = ".Call(routine, 1, extra, NA_integer_, 1)",
    zero_groups = ".Call(routine, 1, extra, 0L, 1)",
    extra_type = ".Call(routine, 1, 'a', 3L, 1)"
  )
  scan <- c(
    "routine <- Varkum:::`_Varkum_pcnt_loop`",
    "extra <- numeric()",
    unlist(lapply(names(calls), function(name) c(
      sprintf("cat('call %s\\n')", name),
      cons_attempt(calls[[name]]),
      sprintf("invisible(try(%s, silent = TRUE))", calls[[name]]),
      # A wide margin shows the call's own error. The first of these
      # attempts, and R's first exhaustion of the session, keep cells of R's
      # own once.
      cons_margins(c(500, 2)),
      "cells <- gc(full = TRUE)[1, 1]",
      cons_margins(20:2, times = 5),
      "cat('kept', gc(full = TRUE)[1, 1] - cells, '\\n')"
    )))
  )
  out <- run_new_r(scan, interactive = TRUE)
  # What the session printed from each call's first line on.
  sections <- split(out, cumsum(grepl("^call ", out)))[-1]
  names(sections) <- sub("^call ", "", vapply(sections, `[`, "", 1))
  expect_named(sections, names(calls))
  for (name in names(calls)) {
    part <- sections[[name]]
    # The scan reaches the refusal itself, and runs out of cells.
    expect_true(any(grepl("^Error.*(n_groups|Not compatible)", part)), label = name)
    expect_true(any(grepl("cons memory exhausted", part)), label = name)
    kept <- as.numeric(sub("^kept ", "", grep("^kept ", part, value = TRUE)))
    expect_length(kept, 1)
    expect_lt(kept, 100, label = sprintf("%s: cons cells kept (%g)", name, kept))
  }
})
