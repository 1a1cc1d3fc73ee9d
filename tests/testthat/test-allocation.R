# What a call allocates: its result, plus a copy of weights that cannot be
# read in place, and nothing that grows with the number of groups.
test_that("a huge group count costs nothing beyond the result", {
  most <- .Machine$integer.max
  expect_identical(group(c(1, 2, 3), most, 2), c(1, 2, most))
  expect_lt(peak_bytes(group(c(1, 2, 3), most, 2)), 2^16)
  expect_identical(group(numeric(), most, 5), numeric())
  expect_lt(peak_bytes(group(numeric(), most, 5)), 2^16)
})

test_that("a call allocates its result and a constant, whatever n_groups is", {
  skip_if_quick()
  set.seed(11)
  weights <- runif(1e5)
  integers <- sample.int(10L, 1e5, replace = TRUE)
  logicals <- sample(c(TRUE, FALSE, NA), 1e5, replace = TRUE)
  result <- 8 * 1e5
  for (n_groups in c(2L, 100L, 1e5L, 1e8L, .Machine$integer.max)) {
    label <- sprintf("n_groups = %d", n_groups)
    # Double, integer and logical weights are all read in place.
    expect_lt(peak_bytes(group(weights, n_groups, 1)), result + 2^16, label = label)
    expect_lt(peak_bytes(group(integers, n_groups, 10)), result + 2^16, label = label)
    expect_lt(peak_bytes(group(logicals, n_groups, 10)), result + 2^16, label = label)
    # A compact sequence is copied for the call, 4 bytes per element for
    # 1:n and 8 for as.double(1:n), rather than expanded in place.
    expect_lt(peak_bytes(group(1:1e5, n_groups, 10)), 1.5 * result + 2^16, label = label)
    sequence <- as.double(1:1e5)
    expect_lt(peak_bytes(group(sequence, n_groups, 10)), 2 * result + 2^16, label = label)
  }
  expect_identical(group(weights, 1e5L, 1), reference_groups(weights, 1e5L, 1))
})

test_that("a compact sequence of doubles is copied for the call, not expanded in place", {
  sequence <- as.double(seq_len(1e6))
  before <- memory_used()
  expect_identical(group(sequence, 3, 1e11), rep(c(1, 2, 3), c(447213, 185241, 367546)))
  # Expanded in place, the caller's vector would hold 8 MB more from now on.
  expect_lt(memory_used() - before, 2^20)
})

# A group count that is refused is refused before anything is allocated,
# whatever the weights: no coerced copy, and no expansion of a compact
# sequence that the caller keeps.
test_that("a refused group count allocates nothing, even for weights to convert", {
  set.seed(3)
  ints <- sample.int(10L, 1e6, replace = TRUE)
  calls <- list(
    "integer weights, n_groups = -1" = function() pcnt_loop(ints, numeric(), -1L, 5),
    "integer weights, n_groups = NA" = function() pcnt_loop(ints, numeric(), NA, 5),
    "integer weights, n_groups = 0" = function() pcnt_loop(ints, numeric(), 0L, 5),
    "integer extra, n_groups = -1" = function() pcnt_loop(1, ints, -1L, 5)
  )
  for (name in names(calls)) expect_error(calls[[name]](), "'n_groups' must", label = name)
  # Each copy would be 8 MB; one expectation for all, so that this fault
  # cannot use up the suite's failures.
  peaks <- vapply(calls, function(call) peak_bytes(error_of(call())), 0)
  expect_identical(names(calls)[peaks >= 2^20], character())
  # as.double() of a compact sequence is itself compact until its data is
  # reached; expanding it would leave 8 MB with the caller's vector.
  sequence <- as.double(seq_len(1e6))
  before <- memory_used()
  expect_error(pcnt_loop(sequence, numeric(), -1, 5), "'n_groups' must be at least 1")
  expect_lt(memory_used() - before, 2^20)
})

# cumsum_groups() allocates its result and a few words per key: 32 bytes a
# key in a direct table, and for hashed keys a table at most half full,
# which while it grows is held beside the one it replaces. The constant is
# the R code around the call.
test_that("cumsum_groups() allocates its result and a few words per key", {
  set.seed(12)
  n <- 1e5
  weights <- runif(n)
  result <- 8 * n
  # Each call runs a few times first: from a source tree (pkgload), R's
  # JIT compiles the package's functions at their first calls, and that
  # allocates too.
  peak <- function(call) {
    for (i in 1:3) call()
    peak_bytes(call())
  }
  expect_lt(peak(function() cumsum_groups(weights, 2)), result + 2^17)
  expect_lt(peak(function() cumsum_groups(weights, 2, max_groups = 2^31, max_size = 1e300)),
            result + 2^17)
  # integer weights are read in place
  integers <- sample.int(5L, n, replace = TRUE)
  expect_lt(peak(function() cumsum_groups(integers, 2)), result + 2^17)
  for (k in c(10, 1e3, n)) {
    keys <- sample.int(k, n, replace = TRUE)
    wide <- keys * 20000L
    # not as.character(), whose deferred strings are made when first read
    strings <- sprintf("%d", keys)
    label <- sprintf("%g keys", k)
    expect_lt(peak(function() cumsum_groups(weights, 2, by = keys)), result + 32 * k + 2^17,
              label = label)
    expect_lt(peak(function() cumsum_groups(weights, 2, by = wide)), result + 3 * 64 * k + 2^17,
              label = label)
    expect_lt(peak(function() cumsum_groups(weights, 2, by = strings)), result + 3 * 64 * k + 2^17,
              label = label)
  }
})
