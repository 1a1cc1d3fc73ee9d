# What a call allocates: its result, plus a double copy of weights that are
# not doubles, and nothing that grows with the number of groups.
test_that("a huge group count costs nothing beyond the result", {
  most <- .Machine$integer.max
  expect_identical(group(c(1, 2, 3), most, 2), c(1, 2, most))
  expect_lt(peak_bytes(group(c(1, 2, 3), most, 2)), 2^16)
  expect_identical(group(numeric(), most, 5), numeric())
  expect_lt(peak_bytes(group(numeric(), most, 5)), 2^16)
})

test_that("a call allocates its result and a constant, whatever n_groups is", {
  set.seed(11)
  weights <- runif(1e5)
  integers <- sample.int(10L, 1e5, replace = TRUE)
  result <- 8 * 1e5
  for (n_groups in c(2L, 100L, 1e5L, 1e8L, .Machine$integer.max)) {
    label <- sprintf("n_groups = %d", n_groups)
    expect_lt(peak_bytes(group(weights, n_groups, 1)), result + 2^16, label = label)
    # integer weights add their double copy, 8 bytes per element, and so
    # does a compact sequence of doubles, which is expanded
    sequence <- as.double(1:1e5)
    expect_lt(peak_bytes(group(integers, n_groups, 10)), 2 * result + 2^16, label = label)
    expect_lt(peak_bytes(group(sequence, n_groups, 10)), 2 * result + 2^16, label = label)
  }
  expect_identical(group(weights, 1e5L, 1), reference_groups(weights, 1e5L, 1))
})
