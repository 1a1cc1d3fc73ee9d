test_that("an NA, negative or unusable group count is refused", {
  cases <- list(
    # weights, n_groups, message
    list(c(1, 2), NA_integer_, "'n_groups' must not be NA."),
    list(c(1, 2), NA, "'n_groups' must not be NA."),
    list(c(1, 2), NaN, "'n_groups' must not be NA."),
    list(numeric(), NA_integer_, "'n_groups' must not be NA."),
    list(c(1, 2), -1L, "'n_groups' must be at least 1, not -1."),
    list(numeric(), -3, "'n_groups' must be at least 1, not -3."),
    list(rep(1, 300), -.Machine$integer.max,
         sprintf("'n_groups' must be at least 1, not %d.", -.Machine$integer.max)),
    list(1, 0L, "'n_groups' must be at least 1 when there are weights to group, not 0."),
    list(rep(1, 301), 0, "'n_groups' must be at least 1 when there are weights to group, not 0.")
  )
  for (case in cases) {
    label <- sprintf("n_groups = %s with %d weights", case[[2]], length(case[[1]]))
    err <- error_of(group(case[[1]], case[[2]], 5))
    expect_identical(conditionMessage(err), case[[3]], label = label)
    expect_s3_class(err, "Rcpp::exception")
    expect_s3_class(err, "error")
  }
})

test_that("failed calls leave no memory behind", {
  set.seed(1)
  weights <- sample.int(10L, 10000L, replace = TRUE)
  failures <- list(
    "negative group count" = function() group(weights, -1L, 5),
    "zero group count" = function() group(weights, 0L, 5),
    "NA group count" = function() group(weights, NA, 5),
    "bad weights after a coerced extra" = function() {
      pcnt_loop(letters, weights, 3, 5)
    }
  )
  # one round first, so that one-time allocations are not counted
  for (fail in failures) error_of(fail())
  before <- memory_used()
  for (name in names(failures)) {
    for (i in seq_len(500)) error_of(failures[[name]]())
  }
  # Each leaked call would hold an 80 kB coerced copy of the weights.
  expect_lt(memory_used() - before, 2^20)
  expect_identical(group(weights, 1, 0), rep(1, 10000))
})

test_that("an R error raised while converting leaves nothing behind", {
  old <- options(warn = 2)
  on.exit(options(old))
  extra <- sample.int(10L, 10000L, replace = TRUE)
  # Under warn = 2 these warnings of R's coercion are errors.
  calls <- list(
    function() pcnt_loop(1, extra, 1e10, 5),
    function() pcnt_loop(complex(real = 1:300, imaginary = 1), extra, 3, 5)
  )
  for (call in calls) {
    expect_error(call(), "(converted from warning)", fixed = TRUE)
  }
  before <- memory_used()
  for (i in seq_len(1000)) {
    for (call in calls) error_of(call())
  }
  expect_lt(memory_used() - before, 2^20)
})

test_that("a failed write-back of the random seed leaves nothing behind", {
  set.seed(1)
  weights <- runif(1e5)
  lockBinding(".Random.seed", globalenv())
  on.exit(unlockBinding(".Random.seed", globalenv()))
  # Leaving the random-number scope writes .Random.seed back, which R
  # refuses for a locked binding: the call fails after its result is made.
  expect_error(group(weights, 3, 1e4),
               "cannot change value of locked binding for '.Random.seed'",
               fixed = TRUE)
  before <- memory_used()
  for (i in seq_len(20)) error_of(group(weights, 3, 1e4))
  # Each leaked result would hold 800 kB.
  expect_lt(memory_used() - before, 2^20)
})

test_that("exhausted memory gives R's error and every byte comes back", {
  skip_unless_full()
  skip_on_cran()
  skip_unless_capped_child()
  # The child caps its own address space at 300 MB above what it uses once
  # it holds 200 MB of integer weights and 400 MB of the same as doubles.
  # Each call then cannot allocate its 400 MB result, whether its weights
  # are read in place or not; a compact sequence's 1.6 GB copy cannot be
  # allocated at all. A failed call that kept anything would make the next
  # one fail sooner. With .Random.seed locked, whose write-back would fail
  # too, the error is still the allocation's.
  result <- in_new_session(c(
    "integers <- sample.int(10L, 5e7, replace = TRUE)",
    "doubles <- as.double(integers)",
    capped_lines(300e6),
    "result_fails <- function() c(fail(pcnt_loop(integers, numeric(), 3L, 1)), fail(pcnt_loop(doubles, numeric(), 3L, 1)))",
    "copy_fails <- function() fail(pcnt_loop(1:4e8, numeric(), 3L, 1))",
    "warm_up <- c(result_fails(), copy_fails())",
    "before <- used()",
    "messages <- c(replicate(4, result_fails()), replicate(3, copy_fails()))",
    "set.seed(1)",
    "lockBinding('.Random.seed', globalenv())",
    "locked <- result_fails()",
    "unlockBinding('.Random.seed', globalenv())",
    "grown <- used() - before",
    "after <- pcnt_loop(c(2, 3, 1, 4, 5), numeric(), 3, 5)",
    "dput(list(messages = messages, locked = locked, grown = grown, after = after))"
  ))
  expect_match(result$messages[1:8], "^cannot allocate vector of size 381\\.5 Mb$")
  expect_match(result$messages[9:11], "^cannot allocate vector of size 1\\.5 Gb$")
  expect_match(result$locked, "^cannot allocate vector of size 381\\.5 Mb$")
  # A single leaked call would hold 400 MB.
  expect_lt(result$grown, 8 * 2^20)
  expect_identical(result$after, c(1, 1, 2, 2, 3))
})

test_that("a group count outside the integer range is refused as NA, after R's warning", {
  for (n_groups in c(2^31, -2^31, 1e300, Inf)) {
    expect_warning(err <- error_of(group(rep(1, 300), n_groups, 5)),
                   "NAs introduced by coercion to integer range")
    expect_identical(conditionMessage(err), "'n_groups' must not be NA.")
  }
})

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
  skip_unless_full()
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "needs Linux's /proc")
  skip_if(under_valgrind(), "thousands of calls")
  skip_if(under_asan(), "AddressSanitizer keeps freed memory in quarantine")
  # The resident size after 2000 and after 12000 failing calls: a C++
  # exception abandoned in flight keeps its memory for good.
  grown <- in_new_session(c(
    rss_line,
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
