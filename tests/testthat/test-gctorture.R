# With a collection at every allocation, a vector the routine forgot to
# protect is freed and reused at once: a wrong result or a crash shows it.
test_that("every path holds up with a garbage collection at every allocation", {
  skip_unless_full()
  weights <- c(rep(1, 150), 1000, rep(1L, 150))
  integer_weights <- as.integer(weights)
  expected <- reference_groups(weights, 5, 200)

  gctorture(TRUE)
  results <- list(
    double = group(weights, 5, 200),
    integer = group(integer_weights, 5, 200),
    single = group(weights, 1, 200),
    extra = pcnt_loop(weights, integer_weights, 5, 200),
    # a compact sequence, coerced to another compact sequence and expanded
    sequence = group(1:301, 5, 20000)
  )
  errors <- list(
    conversion = error_of(pcnt_loop(weights, "a", 5, 200)),
    scalar = error_of(pcnt_loop(integer_weights, integer_weights, 1:2, 200)),
    refused = error_of(group(integer_weights, -1L, 200))
  )
  gctorture(FALSE)

  expect_identical(results$double, expected)
  expect_identical(results$integer, expected)
  expect_identical(results$single, rep(1, 301))
  expect_identical(results$extra, expected)
  expect_identical(results$sequence, reference_groups(1:301, 5, 20000))
  expect_identical(conditionMessage(errors$conversion),
                   "Not compatible with requested type: [type=character; target=double].")
  expect_identical(conditionMessage(errors$scalar), "Expecting a single value: [extent=2].")
  expect_identical(conditionMessage(errors$refused), "'n_groups' must be at least 1, not -1.")
})

test_that("the equal-weight search holds up with a garbage collection at every allocation", {
  skip_unless_full()
  weights <- c(rep(1, 150), 1000, rep(1L, 150))
  integer_weights <- as.integer(weights)
  sorted <- rep(1:3, each = 101)[1:301]
  interleaved <- rep(c("b", NA, "a"), length.out = 301)
  expected <- list(
    limit = balanced_limit(weights, 5),
    groups = balanced_groups(weights, 5),
    sorted = balanced_groups(weights, 5, by = sorted),
    interleaved = balanced_groups(weights, 5, by = interleaved),
    limits = balanced_limit(weights, 5, by = interleaved)
  )
  gctorture(TRUE)
  results <- list(
    limit = balanced_limit(integer_weights, 5),
    groups = balanced_groups(integer_weights, 5),
    sorted = balanced_groups(integer_weights, 5, by = sorted),
    interleaved = balanced_groups(integer_weights, 5, by = interleaved),
    limits = balanced_limit(integer_weights, 5, by = interleaved),
    # a compact sequence, copied for the call
    sequence = balanced_limit(1:301, 5)
  )
  refused <- error_of(balanced_groups(c(integer_weights, NA), 5, by = c(interleaved, "a")))
  gctorture(FALSE)
  expect_identical(results[names(expected)], expected)
  expect_identical(results$sequence, balanced_limit(as.double(1:301), 5))
  expect_match(conditionMessage(refused), "'weights' must not contain NA or NaN", fixed = TRUE)
})

test_that("the key table holds up with a garbage collection at every allocation", {
  skip_unless_full()
  utf8 <- enc2utf8("caf\u00e9")
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  n <- 1201
  set.seed(11)
  # Enough keys for the table to grow past its first block of records.
  wide <- sample.int(.Machine$integer.max, n)
  cases <- list(
    strings = rep_len(c(latin1, "tea", utf8, paste0("k", 1:1200)), n),
    doubles = wide + 0.5,
    columns = list(rep_len(1:3, n), rep_len(c(utf8, latin1, "x"), n), wide %% 5L)
  )
  weights <- rep(1, n)
  gctorture(TRUE)
  results <- lapply(cases, function(by) {
    list(cumsum_groups(weights, 1, by = by), balanced_limit(weights, 1, by = by))
  })
  gctorture(FALSE)
  for (name in names(cases)) {
    codes <- do.call(paste, lapply(if (is.list(cases[[name]])) cases[[name]] else list(cases[[name]]),
                                   function(x) match(x, unique(x))))
    codes <- match(codes, unique(codes))
    expect_identical(results[[name]][[1]], as.numeric(ave(seq_len(n), codes, FUN = seq_along)),
                     label = name)
    expect_identical(unname(results[[name]][[2]]), as.numeric(tabulate(codes)), label = name)
  }
})
