# A locked .Random.seed makes the random-number scope's exit fail. When the
# call is already failing with an error of its own, that exit runs while the
# C++ exception unwinds.
test_that("with a locked random seed, the call's own error reaches the caller", {
  set.seed(1)
  lockBinding(".Random.seed", globalenv())
  on.exit(unlockBinding(".Random.seed", globalenv()))
  cases <- list(
    list(function() pcnt_loop(1:3, numeric(), -1, 5),
         "'n_groups' must be at least 1, not -1."),
    list(function() pcnt_loop(1:3, NULL, 3, 5),
         "Not compatible with requested type: [type=NULL; target=double]."),
    list(function() pcnt_loop(1:3, numeric(), c(1, 2), 5),
         "Expecting a single value: [extent=2].")
  )
  messages <- vapply(cases, function(case) conditionMessage(error_of(case[[1]]())), "")
  expect_identical(messages, vapply(cases, `[[`, "", 2))
})

test_that("failed calls under a locked random seed do not grow the process", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "needs Linux's /proc")
  skip_if(under_valgrind(), "thousands of calls")
  # The resident size after 2000 and after 12000 failing calls: a C++
  # exception abandoned in flight keeps its memory for good.
  grown <- in_new_session(c(
    "rss <- function() as.numeric(gsub('[^0-9]', '', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) * 1024",
    "set.seed(1)",
    "lockBinding('.Random.seed', globalenv())",
    "fail <- function() try(pcnt_loop(1, numeric(), -1, 5), silent = TRUE)",
    "for (i in 1:2000) fail()",
    "before <- rss()",
    "for (i in 1:10000) fail()",
    "dput(rss() - before)"
  ))
  expect_lt(grown, 8 * 2^20)
})
