test_that("groups follow the cumulative-weight rule", {
  cases <- list(
    # weights, n_groups, group_limit, expected
    list(c(2, 3, 1, 4, 5), 3, 5, c(1, 1, 2, 2, 3)),
    list(1:10, 4, 13.75, c(1, 1, 1, 1, 2, 2, 3, 4, 4, 4)),
    # an element above the limit on its own empties its group, and all after
    list(c(2, 9, 1), 3, 5, c(1, 3, 3)),
    list(c(3, 3), 3, 2, c(3, 3)),
    # zero limits: zero weights fit, and -0 acts as 0
    list(c(1, 1, 1, 1), 2, 0, c(2, 2, 2, 2)),
    list(c(0, 0, 1, 0), 2, 0, c(1, 1, 2, 2)),
    list(c(0, 0, 1, 0), 2, -0, c(1, 1, 2, 2)),
    # NaN, NA and infinite weights
    list(c(0.5, NaN, 0.5, 0.5), 3, 1, c(1, 3, 3, 3)),
    list(c(0.5, NA, 0.5), 3, 1, c(1, 3, 3)),
    list(c(1, Inf, 1), 3, 5, c(1, 3, 3)),
    list(c(-Inf, 5, 5), 2, 1, c(1, 1, 1)),
    # negative weights lower the total but never reopen a group
    list(c(2, -1, 2, 5), 2, 3, c(1, 1, 1, 2)),
    list(c(2, 2, 5), 2, 3, c(1, 2, 2)),
    list(c(4, 1, -10, 2), 2, 3, c(2, 2, 2, 2)),
    # every addition is rounded: 1e16 + 1 is 1e16 again
    list(c(1e16, 1, 1, 1e17), 2, 1e16, c(1, 1, 1, 2)),
    # a single group takes everything, whatever the limit
    list(c(5, -1, NaN), 1, -1, c(1, 1, 1)),
    list(c(5, -1, NaN), 1, NaN, c(1, 1, 1)),
    # weights that run out leave the later groups empty
    list(c(1, 1), 3, 5, c(1, 1)),
    list(c(3, 1, 1), 3, 4, c(1, 1, 2)),
    list(c(1, 2, 3), 3, Inf, c(1, 1, 1)),
    # a negative, NaN or NA limit leaves every group but the last empty
    list(c(-5, -1, 2), 3, -1, c(3, 3, 3)),
    list(c(1, 2), 2, NaN, c(2, 2)),
    list(c(1, 2), 2, NA_real_, c(2, 2)),
    list(c(-1, -1), 4, -Inf, c(4, 4)),
    # no weights
    list(numeric(), 1, 5, numeric()),
    list(numeric(), 0, 5, numeric()),
    list(numeric(), 3, 5, numeric())
  )
  for (case in cases) {
    result <- group(case[[1]], case[[2]], case[[3]])
    expect_identical(
      result, case[[4]],
      label = sprintf(
        "pcnt_loop(c(%s), n_groups = %s, group_limit = %s)",
        toString(case[[1]]), case[[2]], case[[3]]
      )
    )
  }
})

# Vectors this long come from malloc(), not from R's small-vector pools, so
# that an overrun on any of these paths is seen by the sanitizers and
# valgrind. Both parities matter: an odd-length integer vector ends in padding
# that would hide a one-element overrun.
test_that("each path of the grouping holds on long vectors of either parity", {
  for (n in c(300L, 301L)) {
    ones <- rep(1, n)
    # passes end inside the vector, the final fill takes the rest
    expect_identical(group(ones, 3, 100), rep(c(1, 2, 3), c(100, 100, n - 200)))
    # the first pass runs out at the end
    expect_identical(group(ones, 4, 1000), rep(1, n))
    # the second pass runs out at the end
    expect_identical(group(ones, 3, 200), rep(c(1, 2), c(200, n - 200)))
    # a heavy element empties the middle groups
    heavy <- c(rep(1, 150), 1000, rep(1, n - 151))
    expect_identical(group(heavy, 5, 200), rep(c(1, 5), c(150, n - 150)))
    # every pass is empty
    expect_identical(group(ones, 6, 0.5), rep(6, n))
    expect_identical(group(ones, 6, -1), rep(6, n))
    # a single group
    expect_identical(group(runif(n), 1, 0.5), rep(1, n))
    # many groups of one element each, then the rest
    expect_identical(group(ones, 250, 1), c(1:249, rep(250, n - 249)))
    # integer weights take the coercion path
    expect_identical(group(rep(1L, n), 3, 100), group(ones, 3, 100))
  }
})

test_that("the routine agrees with a plain R loop on random inputs", {
  set.seed(20261220)
  for (i in seq_len(300)) {
    n <- sample(c(0:12, 299:301), 1)
    kind <- sample(c("double", "integer", "logical", "special"), 1)
    weights <- switch(kind,
      double = round(runif(n, -1, 10), sample(0:2, 1)),
      integer = sample(-2:9, n, replace = TRUE),
      logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE,
                       prob = c(0.6, 0.35, 0.05)),
      special = sample(c(0, 1, 2.5, -1, NaN, NA, Inf, -Inf), n,
                       replace = TRUE, prob = c(5, 5, 5, 2, 1, 1, 1, 1))
    )
    n_groups <- sample(c(1:6, sample(7:60, 1)), 1)
    finite <- as.double(weights)
    total <- sum(abs(finite[is.finite(finite)]))
    # Half the limits are a partial sum, so that a total exactly equal to the
    # limit is exercised often.
    limit <- if (n > 0 && runif(1) < 0.5) {
      sum(finite[seq_len(sample.int(n, 1))])
    } else {
      runif(1, 0, max(total, 1))
    }
    expect_identical(
      group(weights, n_groups, limit),
      reference_groups(weights, n_groups, limit),
      label = sprintf("case %d (%s weights, n = %d, n_groups = %d, limit = %s)",
                      i, kind, n, n_groups, format(limit, digits = 17))
    )
  }
})

test_that("the result splits a vector into its groups", {
  weights <- c(2, 3, 1, 4, 5)
  chunks <- split(weights, pcnt_loop(weights, n_groups = 3, group_limit = 5))
  expect_identical(chunks, list(`1` = c(2, 3), `2` = c(1, 4), `3` = 5))
  # the help page's batches of files: the last batch takes what is left
  mb <- c(40, 35, 30, 60, 20, 90, 10, 45)
  batch <- pcnt_loop(mb, n_groups = 4, group_limit = 100)
  expect_identical(batch, c(1, 1, 2, 2, 3, 4, 4, 4))
  expect_identical(sapply(split(mb, batch), sum), c(`1` = 75, `2` = 90, `3` = 20, `4` = 145))
  # skipped group numbers leave no empty chunk
  expect_named(split(c(2, 9, 1), pcnt_loop(c(2, 9, 1), n_groups = 3, group_limit = 5)),
               c("1", "3"))
})
