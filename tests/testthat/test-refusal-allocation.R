# A group count that is refused is refused before anything is allocated,
# whatever the weights: no coerced copy, and no expansion of a compact
# sequence that the caller keeps.
test_that("a refused group count allocates nothing, even for weights to convert", {
  set.seed(3)
  ints <- sample.int(10L, 1e6, replace = TRUE)
  for (n_groups in list(-1L, NA, 0L)) {
    expect_error(pcnt_loop(ints, numeric(), n_groups, 5), "'n_groups' must")
    expect_lt(peak_bytes(error_of(pcnt_loop(ints, numeric(), n_groups, 5))), 2^20,
              label = sprintf("peak bytes with integer weights, n_groups = %s", n_groups))
    expect_lt(peak_bytes(error_of(pcnt_loop(1, ints, n_groups, 5))), 2^20,
              label = sprintf("peak bytes with an integer extra, n_groups = %s", n_groups))
  }
  # as.double() of a compact sequence is itself compact until its data is
  # reached; expanding it would leave 8 MB with the caller's vector.
  sequence <- as.double(seq_len(1e6))
  before <- memory_used()
  expect_error(pcnt_loop(sequence, numeric(), -1, 5), "'n_groups' must be at least 1")
  expect_lt(memory_used() - before, 2^20)
})
