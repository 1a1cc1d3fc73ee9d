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
