good <- list(weights = c(2, 3, 1, 4, 5), extra = numeric(), n_groups = 3,
             group_limit = 5)

call_with <- function(...) {
  args <- utils::modifyList(good, list(...), keep.null = TRUE)
  do.call(pcnt_loop, args)
}

test_that("bad arguments are refused with Rcpp's conversion errors", {
  single <- "Expecting a single value: [extent=%d]."
  type <- "Not compatible with requested type: [type=%s; target=%s]."
  cases <- list(
    list(list(extra = "a"), sprintf(type, "character", "double")),
    list(list(extra = NULL), sprintf(type, "NULL", "double")),
    list(list(extra = list(1)), sprintf(type, "list", "double")),
    list(list(weights = letters), sprintf(type, "character", "double")),
    list(list(weights = NULL), sprintf(type, "NULL", "double")),
    list(list(weights = list(1, 2)), sprintf(type, "list", "double")),
    list(list(n_groups = c(1L, 2L)), sprintf(single, 2L)),
    list(list(n_groups = integer()), sprintf(single, 0L)),
    list(list(n_groups = "3"), sprintf(type, "character", "integer")),
    list(list(group_limit = NULL), sprintf(single, 0L)),
    list(list(group_limit = rep(5, 300)), sprintf(single, 300L)),
    list(list(group_limit = "5"), sprintf(type, "character", "double")),
    # with several bad arguments the first in conversion order is reported:
    # the group limit, the group count, `extra`, then the weights
    list(list(group_limit = 1:3, n_groups = 1:2), sprintf(single, 3L)),
    list(list(n_groups = 1:2, extra = "a"), sprintf(single, 2L)),
    list(list(extra = "a", weights = NULL), sprintf(type, "character", "double")),
    list(list(extra = NULL, weights = "a"), sprintf(type, "NULL", "double"))
  )
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)
    err <- error_of(do.call(call_with, case[[1]]))
    expect_identical(conditionMessage(err), case[[2]], label = label)
    expect_identical(
      class(err),
      c("Rcpp::not_compatible", "C++Error", "error", "condition"),
      label = label
    )
  }
})

test_that("a conversion error can be caught under each of its classes", {
  for (cls in c("Rcpp::not_compatible", "C++Error", "error", "condition")) {
    expect_error(call_with(extra = "a"), class = cls)
  }
  err <- error_of(call_with(extra = "a"))
  expect_named(unclass(err), c("message", "call", "cppstack"))
})

test_that("numeric arguments of other types are converted as R would", {
  expect_identical(call_with(weights = 1:5), group(1:5, 3, 5))
  expect_identical(call_with(weights = 1:5), call_with(weights = c(1, 2, 3, 4, 5)))
  expect_identical(
    call_with(weights = c(TRUE, FALSE, TRUE, TRUE), group_limit = 1),
    call_with(weights = c(1, 0, 1, 1), group_limit = 1)
  )
  expect_identical(call_with(weights = as.raw(c(2, 3, 1, 4, 5))), c(1, 1, 2, 2, 3))
  expect_identical(call_with(weights = complex(real = c(2, 3, 1, 4, 5))), c(1, 1, 2, 2, 3))
  # the group count is truncated as as.integer() does
  expect_identical(call_with(n_groups = 3.9), c(1, 1, 2, 2, 3))
  expect_identical(call_with(n_groups = 3L), c(1, 1, 2, 2, 3))
  expect_identical(call_with(n_groups = TRUE), rep(1, 5))
  expect_identical(call_with(group_limit = 5L), c(1, 1, 2, 2, 3))
  expect_identical(call_with(group_limit = TRUE), c(3, 3, 3, 3, 3))
})

test_that("the extra vector never changes the result", {
  expected <- call_with()
  extras <- list(numeric(), 0, NaN, 1:1000, c(TRUE, NA), as.raw(1:3),
                 complex(real = 1, imaginary = 0), matrix(runif(600), 20))
  for (extra in extras) {
    expect_identical(call_with(extra = extra), expected)
  }
})

test_that("a result is a double vector as long as the weights", {
  for (n in c(0L, 1L, 5L, 301L)) {
    result <- group(rep(1L, n), 3, 2)
    expect_type(result, "double")
    expect_length(result, n)
    expect_null(attributes(result))
  }
})

test_that("double weights behind an ALTREP wrapper are read in place", {
  set.seed(3)
  x <- runif(1e5)
  # Each of these wraps x's own data, which x still shares.
  wrappers <- list(
    "attr<-" = local({ y <- x; attr(y, "a") <- 1; y }),
    "dim<-" = local({ y <- x; dim(y) <- c(100, 1000); y }),
    "names<-" = local({ y <- x; names(y) <- NULL; y }),
    "unclass" = unclass(structure(x, class = "weights")),
    "structure" = structure(x, note = "a"),
    "setNames" = setNames(x, NULL)
  )
  expected <- group(x, 5, 1e4)
  for (name in names(wrappers)) {
    # Measured on the first call: a copy, once made, replaces the wrapped
    # data, and later calls would not show it. The result is 800 kB; a copy
    # of the weights would be 800 kB more.
    expect_lt(peak_bytes(group(wrappers[[name]], 5, 1e4)), 1.2 * 8e5, label = name)
    expect_identical(group(wrappers[[name]], 5, 1e4), expected, label = name)
    expect_identical(pcnt_loop(x, wrappers[[name]], 5, 1e4), expected, label = name)
  }
  expect_identical(x[1:3], wrappers[["attr<-"]][1:3])
})

test_that("extra may be left out, and defaults to an empty vector", {
  expect_identical(pcnt_loop(1:5, n_groups = 2, group_limit = 5), c(1, 1, 2, 2, 2))
  expect_identical(pcnt_loop(c(2, 3, 1, 4, 5), n_groups = 3, group_limit = 5),
                   call_with())
  expect_identical(formals(pcnt_loop)$extra, quote(numeric()))
  # left out or not, it must still convert to double when it is given
  expect_error(pcnt_loop(1:5, extra = "a", n_groups = 2, group_limit = 5),
               class = "Rcpp::not_compatible")
})

test_that("complex weights warn that their imaginary parts are discarded", {
  weights <- complex(real = c(2, 3, 1, 4, 5), imaginary = c(0, 1, 0, 0, 2))
  expect_warning(result <- call_with(weights = weights), "imaginary parts discarded")
  expect_identical(result, c(1, 1, 2, 2, 3))
  long <- complex(real = rep(1, 300), imaginary = 1)
  expect_warning(result <- group(long, 3, 100), "imaginary parts discarded")
  expect_identical(result, group(rep(1, 300), 3, 100))
})

test_that("factors are grouped by their codes, not their labels", {
  # codes 3, 1, 2, 3: the labels, read as numbers, would group otherwise
  f <- factor(c("30", "10", "20", "30"), levels = c("10", "20", "30"))
  expect_identical(as.integer(f), c(3L, 1L, 2L, 3L))
  expect_identical(group(f, 2, 4), c(1, 1, 2, 2))
  long <- factor(sample(c("b", "a"), 300, replace = TRUE))
  expect_identical(group(long, 4, 50), group(as.integer(long), 4, 50))
})

# Integer and logical weights are read in place and converted one element at
# a time, NA to NA: the groups must be exactly those of the doubles R's own
# coercion gives, on every path.
test_that("integer and logical weights group exactly as their doubles", {
  set.seed(8)
  for (n in c(7L, 300L, 301L)) {
    integers <- sample(c(-2:9, NA), n, replace = TRUE, prob = c(rep(1, 12), 0.3))
    logicals <- sample(c(TRUE, FALSE, NA), n, replace = TRUE, prob = c(6, 3, 1))
    for (weights in list(integers, logicals, rep(1L, n), rep(TRUE, n))) {
      for (args in list(c(3, 4), c(1, 0), c(250, 1), c(4, 1e6), c(5, -1), c(3, NaN))) {
        expect_identical(
          group(weights, args[1], args[2]), group(as.double(weights), args[1], args[2]),
          label = sprintf("%s weights, n = %d, n_groups = %g, limit = %g",
                          typeof(weights), n, args[1], args[2])
        )
      }
    }
  }
  expect_identical(group(c(1L, NA, 1L), 3, 5), c(1, 3, 3))
  expect_identical(group(.Machine$integer.max + c(0L, -1L), 2, 2^31), c(1, 2))
})
