# Every call runs inside Rcpp's random-number scope, which reads R's random
# state on entry and writes it back, as .Random.seed, on exit.

test_that("a call in a fresh session creates .Random.seed", {
  seen <- in_new_session(c(
    "before <- exists('.Random.seed', envir = globalenv(), inherits = FALSE)",
    "result <- pcnt_loop(c(2, 3, 1, 4, 5), n_groups = 3, group_limit = 5)",
    "after <- exists('.Random.seed', envir = globalenv(), inherits = FALSE)",
    "dput(list(before = before, after = after, result = result))"
  ))
  expect_false(seen$before)
  expect_true(seen$after)
  expect_identical(seen$result, c(1, 1, 2, 2, 3))
})

test_that("a call leaves the random stream where it was", {
  for (n in c(5L, 300L)) {
    set.seed(99)
    expected <- runif(10)
    set.seed(99)
    group(rep(1, n), 3, 2)
    expect_identical(runif(10), expected)
  }
})
