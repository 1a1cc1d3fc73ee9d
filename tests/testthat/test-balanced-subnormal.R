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
  for (case in cases) {
    weights <- case[[1]] * tiny
    n_groups <- case[[2]]
    label <- sprintf("%d weights of %s x 2^-1074 in %d groups", length(weights),
                     paste(format(head(case[[1]], 4), scientific = FALSE), collapse = ", "), n_groups)
    expected <- if (length(weights) > 10) dp_limit(weights, n_groups) else
      brute_force_limit(weights, n_groups)
    limit <- balanced_limit(weights, n_groups)
    # in units of 2^-1074, which print as whole numbers
    expect_identical(limit / tiny, expected / tiny, label = label)
    expect_true(limit_fits(weights, n_groups, limit), label = paste(label, "fits"))
    expect_false(limit_fits(weights, n_groups, double_below(limit)),
                 label = paste(label, ": the double below fits"))
  }
})
