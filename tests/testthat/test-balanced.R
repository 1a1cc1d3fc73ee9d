# balanced_limit() must return the least limit that fits: it fits, and the
# double just below it does not. Each search path of optimal_limit() is
# checked as well as the default choice between them.
expect_least_limit <- function(weights, n_groups, limit, label) {
  expect_true(limit_fits(weights, n_groups, limit), label = paste(label, "fits"))
  if (limit > 0) {
    expect_false(limit_fits(weights, n_groups, double_below(limit)),
                 label = paste(label, ": the double below fits"))
  }
}

random_weights <- function(n) {
  switch(sample(5, 1),
    # ties and zeros
    sample(c(0, 0, 1, 2, 2, 3), n, replace = TRUE),
    # integer weights
    sample(0:20, n, replace = TRUE),
    # magnitudes from 1e-5 to 1e17, where rounding drops the small ones
    10^runif(n, -5, 17),
    # decimals, whose sums round
    round(runif(n), 1),
    runif(n)
  )
}

test_that("the limit is the brute-force optimum on small vectors", {
  # Every vector here is short, from R's own pools, where valgrind sees
  # nothing; the brute force in R would take minutes under it.
  skip_if(under_valgrind(), "short vectors only, and slow under valgrind")
  set.seed(20261221)
  for (case in 1:300) {
    n <- sample(0:9, 1)
    weights <- random_weights(n)
    n_groups <- sample(seq_len(n + 1), 1)
    expected <- brute_force_limit(weights, n_groups)
    label <- sprintf("case %d: c(%s) in %d groups", case,
                     paste(format(weights, digits = 17), collapse = ", "), n_groups)
    expect_identical(balanced_limit(weights, n_groups), expected, label = label)
    for (approximate in c(FALSE, TRUE)) {
      expect_identical(
        Varkum:::optimal_limit(as.double(weights), n_groups, approximate),
        expected, label = paste(label, "approximate =", approximate)
      )
    }
    expect_least_limit(weights, n_groups, expected, label)
  }
})

test_that("the groups are those of the limit, none above it", {
  set.seed(11)
  for (case in 1:50) {
    n <- sample(1:40, 1)
    weights <- random_weights(n)
    n_groups <- sample(1:6, 1)
    limit <- balanced_limit(weights, n_groups)
    groups <- balanced_groups(weights, n_groups)
    expect_identical(groups, pcnt_loop(weights, numeric(), n_groups, limit))
    totals <- vapply(split(as.double(weights), groups), reference_total, numeric(1))
    expect_true(all(totals <= limit))
    expect_identical(max(totals), limit)
  }
})

test_that("edge cases give the documented limits", {
  cases <- list(
    # weights, n_groups, limit
    list(numeric(), 1, 0),
    list(numeric(), .Machine$integer.max, 0),
    list(c(0, 0, 0), 2, 0),
    list(7, 1, 7),
    list(c(2, 3, 1, 4, 5), 1, 15),
    list(c(2, 3, 1, 4, 5), 2, 9),
    list(c(2, 3, 1, 4, 5), 3, 5),
    # as many groups as weights or more: the largest weight
    list(c(2, 3, 1, 4, 5), 5, 5),
    list(c(2, 3, 1, 4, 5), 6L, 5),
    list(c(2, 3, 1, 4, 5), .Machine$integer.max, 5),
    # integer and logical weights are taken as doubles
    list(c(2L, 3L, 1L, 4L, 5L), 2L, 9),
    list(c(TRUE, TRUE, FALSE, TRUE), 2, 2),
    # a total that overflows: two of these in one group make Inf
    list(c(1e308, 1e308, 1e308), 2, Inf),
    list(c(1e308, 1e308, 1, 1), 3, 1e308),
    # 1e16 + 1 rounds back to 1e16, so the ones cost nothing after it
    list(c(1e16, 1, 1, 1, 1), 2, 1e16)
  )
  for (case in cases) {
    label <- sprintf("balanced_limit(c(%s), %s)", toString(case[[1]]), case[[2]])
    expect_identical(balanced_limit(case[[1]], case[[2]]), case[[3]], label = label)
    expect_identical(
      balanced_groups(case[[1]], case[[2]]),
      pcnt_loop(case[[1]], numeric(), min(case[[2]], 1000), case[[3]]),
      label = label
    )
  }
})

test_that("bad arguments are refused with an error that names them", {
  cases <- list(
    # weights, n_groups, pattern
    list("a", 2, "'weights' must be a numeric vector"),
    list(list(1, 2), 2, "'weights' must be a numeric vector"),
    list(factor(c("b", "a")), 2, "'weights' must be a numeric vector"),
    list(complex(real = 1:2), 2, "'weights' must be a numeric vector"),
    list(NULL, 2, "'weights' must be a numeric vector"),
    list(c(1, NA), 2, "'weights' must not contain NA or NaN"),
    list(c(1, NaN), 2, "'weights' must not contain NA or NaN"),
    list(NA, 2, "'weights' must not contain NA or NaN"),
    list(c(1, NA_integer_), 2, "'weights' must not contain NA or NaN"),
    list(c(1, Inf), 2, "'weights' must be finite"),
    list(c(1, -Inf), 2, "'weights' must not be negative"),
    list(c(1, -1, 3), 2, "'weights' must not be negative"),
    list(c(1, 2), 0, "'n_groups' must be a single whole number"),
    list(c(1, 2), -1, "'n_groups' must be a single whole number"),
    list(c(1, 2), 1.5, "'n_groups' must be a single whole number"),
    list(c(1, 2), NA, "'n_groups' must be a single whole number"),
    list(c(1, 2), NA_integer_, "'n_groups' must be a single whole number"),
    list(c(1, 2), NaN, "'n_groups' must be a single whole number"),
    list(c(1, 2), Inf, "'n_groups' must be a single whole number"),
    list(c(1, 2), 2^31, "'n_groups' must be a single whole number"),
    list(c(1, 2), c(2, 3), "'n_groups' must be a single whole number"),
    list(c(1, 2), numeric(), "'n_groups' must be a single whole number"),
    list(c(1, 2), "2", "'n_groups' must be a single whole number"),
    list(c(1, 2), TRUE, "'n_groups' must be a single whole number"),
    list(c(1, 2), NULL, "'n_groups' must be a single whole number"),
    list(numeric(), 0, "'n_groups' must be a single whole number")
  )
  for (case in cases) {
    for (f in list(balanced_limit, balanced_groups)) {
      expect_error(f(case[[1]], case[[2]]), case[[3]], fixed = TRUE,
                   label = deparse(case[1:2]))
    }
  }
})

test_that("the states' populations fall into 5 groups of least largest total", {
  population <- state.x77[order(rownames(state.x77)), "Population"]
  limit <- balanced_limit(population, 5)
  expect_identical(limit, dp_limit(population, 5))
  expect_least_limit(population, 5, limit, "state.x77 populations")
  groups <- balanced_groups(population, 5)
  expect_identical(groups, pcnt_loop(population, numeric(), 5, limit))
  expect_identical(sort(unique(groups)), c(1, 2, 3, 4, 5))
  expect_identical(max(tapply(population, groups, reference_total)), limit)
})

# Long enough that the vectors come from malloc() and that the default search
# starts from the prefix-sum estimate.
test_that("a few hundred weights give the dynamic-programming optimum", {
  set.seed(5)
  for (n in c(300L, 301L)) {
    for (weights in list(runif(n), rexp(n)^3, sample(0:3, n, replace = TRUE),
                         10^runif(n, -5, 17))) {
      for (n_groups in c(1, 2, 5, 17)) {
        expected <- dp_limit(weights, n_groups)
        for (approximate in c(NA, FALSE, TRUE)) {
          expect_identical(
            Varkum:::optimal_limit(weights, n_groups, approximate), expected,
            label = sprintf("n = %d, %d groups, approximate = %s", n, n_groups, approximate)
          )
        }
      }
    }
  }
})

test_that("long vectors get the least limit by the estimate", {
  set.seed(3)
  for (weights in list(runif(20000), rexp(20001)^2, rep(c(0.1, 0.7), 10000))) {
    for (n_groups in c(2, 7)) {
      limit <- balanced_limit(weights, n_groups)
      expect_least_limit(weights, n_groups, limit, sprintf("%d groups", n_groups))
      expect_identical(Varkum:::optimal_limit(weights, n_groups, FALSE), limit)
    }
  }
})

# Only a long vector reaches the test for n_groups = .Machine$integer.max,
# which reads the last group again instead of asking for one group more.
test_that("both fit tests agree", {
  set.seed(9)
  for (case in 1:100) {
    n <- sample(c(1:10, 300), 1)
    weights <- random_weights(n)
    n_groups <- sample(1:4, 1)
    limit <- sample(c(balanced_limit(weights, n_groups), max(weights),
                      sum(weights) / n_groups), 1)
    for (l in c(limit, limit * (1 - 1e-15), limit * 0.9, 0)) {
      expect_identical(
        Varkum:::fit_test(weights, n_groups, extra_group = FALSE)(l),
        Varkum:::fit_test(weights, n_groups, extra_group = TRUE)(l)
      )
    }
  }
})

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
