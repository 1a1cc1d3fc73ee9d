# One rule for weights and limits across the four functions: integer64 by
# value, exact to 2^53 and refused beyond it; other classes refused by the
# newer functions and read by their storage in pcnt_loop().

varkum_class <- c("varkum_error", "C++Error", "error", "condition")

test_that("integer64 weights and limits give the groups of their values", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  # Byte counts as data.table::fread() reads them.
  bytes <- i64(c(3e9, 1e9, 2.5e9, 5e8))
  expect_identical(pcnt_loop(bytes, n_groups = 3, group_limit = 4e9), c(1, 1, 2, 2))
  expect_identical(pcnt_loop(c(2, 3, 1, 4, 5), n_groups = 3, group_limit = i64(5)),
                   c(1, 1, 2, 2, 3))
  expect_identical(pcnt_loop(c(2, 3, 1, 4, 5), n_groups = i64(3), group_limit = 5),
                   c(1, 1, 2, 2, 3))
  expect_identical(cumsum_groups(bytes, 4e9), c(1, 1, 2, 2))
  expect_identical(cumsum_groups(c(2, 3, 1, 4, 5), i64(5), max_size = i64(2)), c(1, 1, 2, 2, 3))
  expect_identical(balanced_limit(bytes, 2), 4e9)
  expect_identical(balanced_groups(bytes, i64(2)), c(1, 1, 2, 2))
  # a class built on integer64 is one too
  sub <- function(x) structure(i64(x), class = c("bytes", "integer64"))
  expect_identical(cumsum_groups(sub(c(3e9, 1e9, 2.5e9, 5e8)), sub(4e9)), c(1, 1, 2, 2))
  expect_identical(balanced_limit(sub(c(3e9, 1e9, 2.5e9, 5e8)), 2), 4e9)

  # A few hundred values with NA, against their doubles, on every path.
  set.seed(11)
  x <- sample(c(0:9, NA, -2^53, 2^53), 301, replace = TRUE)
  keys <- sample(letters[1:4], 301, replace = TRUE)
  expect_identical(pcnt_loop(i64(x), n_groups = 7, group_limit = i64(20)),
                   pcnt_loop(x, n_groups = 7, group_limit = 20))
  for (by in list(NULL, keys)) {
    expect_identical(cumsum_groups(i64(x), 20, by = by), cumsum_groups(x, 20, by = by))
  }
  y <- sample(0:1000, 301, replace = TRUE)
  expect_identical(balanced_groups(i64(y), 5, by = keys), balanced_groups(as.double(y), 5, by = keys))
  expect_identical(balanced_limit(i64(y), 5), balanced_limit(as.double(y), 5))
})

test_that("integer64 values beyond 2^53 are refused, whichever argument holds them", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  top <- i64("9007199254740992")
  one <- i64(1)
  expect_identical(pcnt_loop(c(top, top), n_groups = 2, group_limit = top), c(1, 2))
  expect_identical(cumsum_groups(c(-top, top), top), c(1, 1))
  cases <- list(
    list(function() pcnt_loop(c(one, top + one), n_groups = 2, group_limit = 1),
         "'weights' holds the integer64 value 9007199254740993 (element 2), beyond 2^53, which no double holds exactly."),
    list(function() pcnt_loop(1, n_groups = 2, group_limit = -top - one),
         "'group_limit' holds the integer64 value -9007199254740993, beyond 2^53, which no double holds exactly."),
    list(function() pcnt_loop(1, n_groups = top + one, group_limit = 1),
         "'n_groups' holds the integer64 value 9007199254740993, beyond 2^53, which no double holds exactly."),
    list(function() cumsum_groups(c(one, one, -top - one), 5),
         "'weights' holds the integer64 value -9007199254740993 (element 3), beyond 2^53, which no double holds exactly."),
    list(function() cumsum_groups(1, top + one),
         "'limit' holds the integer64 value 9007199254740993, beyond 2^53, which no double holds exactly."),
    list(function() cumsum_groups(1, 2, max_groups = top + one),
         "'max_groups' holds the integer64 value 9007199254740993, beyond 2^53, which no double holds exactly."),
    list(function() balanced_limit(rep(top + one, 300), 2),
         "'weights' holds the integer64 value 9007199254740993 (element 1), beyond 2^53, which no double holds exactly."),
    list(function() balanced_groups(1, top + one),
         "'n_groups' holds the integer64 value 9007199254740993, beyond 2^53, which no double holds exactly.")
  )
  for (case in cases) {
    err <- error_of(case[[1]]())
    expect_identical(class(err), varkum_class, label = case[[2]])
    expect_identical(conditionMessage(err), case[[2]])
  }
  # An integer64 extra is never read, so no value of it is refused.
  expect_identical(pcnt_loop(1, extra = top + one, n_groups = 1, group_limit = 1), 1)
})

test_that("the newer functions refuse every other class; pcnt_loop() reads its storage", {
  classed <- list(
    "a factor" = factor(c("b", "a", "b")),
    "a Date" = as.Date("2024-01-01") + 0:2,
    "a difftime" = as.difftime(c(1, 2, 3), units = "mins"),
    "a class of one's own" = structure(c(1, 2, 3), class = "grams")
  )
  for (name in names(classed)) {
    x <- classed[[name]]
    first <- class(x)[1]
    message <- sprintf("'weights' must be a numeric or logical vector, not a %s object of length 3.",
                       first)
    calls <- list(function() cumsum_groups(x, 2), function() balanced_limit(x, 2),
                  function() balanced_groups(x, 2), function() cumsum_groups(x, 2, by = 1:3))
    for (f in calls) {
      err <- error_of(f())
      expect_identical(class(err), varkum_class, label = name)
      expect_identical(conditionMessage(err), message, label = name)
    }
    expect_identical(pcnt_loop(x, n_groups = 3, group_limit = 2),
                     pcnt_loop(as.double(unclass(x)), n_groups = 3, group_limit = 2), label = name)
  }
  # Attributes that are not a class change nothing.
  named <- c(a = 1, b = 2, c = 3)
  expect_identical(cumsum_groups(named, 2), c(1, 2, 3))
  expect_identical(balanced_groups(matrix(c(1, 2, 3, 4)), 2), balanced_groups(c(1, 2, 3, 4), 2))
})
