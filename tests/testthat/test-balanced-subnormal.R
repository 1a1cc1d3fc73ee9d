# Weights whose totals are subnormal: below 2^-1022 the doubles are evenly
# spaced, 2^-1074 apart, so a bracket widened by a relative slack can round
# back onto a limit that already fits.
test_that("the limit is exact when the group totals are subnormal", {
  tiny <- 2^-1074
  cases <- list(
    # weights in units of 2^-1074, n_groups
    list(c(1, 3), 1),
    list(c(3, 1, 2), 2),
    list(c(3, 1, 4, 1, 5, 9, 2, 6), 1),
    list(c(3, 1, 4, 1, 5, 9, 2, 6) * 2^14, 1),
    list(c(3, 1, 4, 1, 5, 9, 2, 6) * 2^24, 1),
    list(rep(c(1, 2), 150), 2)
  )
  labels <- vapply(cases, function(case) {
    sprintf("%d weights of %s x 2^-1074 in %d groups", length(case[[1]]),
            paste(format(head(case[[1]], 4), scientific = FALSE), collapse = ", "),
            case[[2]])
  }, "")
  # In units of 2^-1074, which print as whole numbers; one expectation per
  # property, so that a fault here cannot use up the suite's failures.
  got <- vapply(cases, function(case) balanced_limit(case[[1]] * tiny, case[[2]]) / tiny, 0)
  want <- vapply(cases, function(case) {
    weights <- case[[1]] * tiny
    limit <- if (length(weights) > 10) dp_limit(weights, case[[2]]) else
      brute_force_limit(weights, case[[2]])
    limit / tiny
  }, 0)
  expect_identical(setNames(got, labels), setNames(want, labels))
  least <- vapply(seq_along(cases), function(i) {
    weights <- cases[[i]][[1]] * tiny
    limit_fits(weights, cases[[i]][[2]], got[i] * tiny) &&
      !limit_fits(weights, cases[[i]][[2]], double_below(got[i] * tiny))
  }, TRUE)
  expect_identical(setNames(least, labels), setNames(rep(TRUE, length(cases)), labels))
})
