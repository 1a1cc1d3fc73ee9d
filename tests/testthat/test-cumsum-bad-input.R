test_that("bad arguments are refused with an error that names them", {
  w <- c(1, 2, 3)
  cases <- list(
    # arguments, message
    list(list("a", 5), "'weights' must be a numeric or logical vector, not a character vector of length 1."),
    list(list(factor("a"), 5), "'weights' must be a numeric or logical vector, not a factor object of length 1."),
    list(list(1i, 5), "'weights' must be a numeric or logical vector, not a complex vector of length 1."),
    list(list(list(1), 5), "'weights' must be a numeric or logical vector, not a list of length 1."),
    list(list(NULL, 5), "'weights' must be a numeric or logical vector, not NULL."),
    list(list(w), "argument \"limit\" is missing, with no default"),
    list(list(w, c(1, 2)), "'limit' must be one number, not a double vector of length 2."),
    list(list(w, "5"), "'limit' must be one number, not a character vector of length 1."),
    list(list(w, TRUE), "'limit' must be one number, not a logical vector of length 1."),
    list(list(w, factor(5)), "'limit' must be one number, not a factor object of length 1."),
    list(list(w, structure(5, class = "grams")), "'limit' must be one number, not a grams object of length 1."),
    list(list(w, numeric()), "'limit' must be one number, not a double vector of length 0."),
    list(list(w, NA_real_), "'limit' must be a number of at least 0, not NA."),
    list(list(w, NA_integer_), "'limit' must be a number of at least 0, not NA."),
    list(list(w, NaN), "'limit' must be a number of at least 0, not NaN."),
    list(list(w, -1), "'limit' must be a number of at least 0, not -1."),
    list(list(w, -Inf), "'limit' must be a number of at least 0, not -Inf."),
    list(list(w, 5, by = 1:2), "'by' must be as long as 'weights' (3), not 2."),
    list(list(w, 5, by = list(1:3, 1:2)), "column 2 of 'by' must be as long as 'weights' (3), not 2."),
    list(list(w, 5, by = list()), "'by' must hold at least one column of keys."),
    list(list(w, 5, by = list(list(1, 2, 3))), "column 1 of 'by' must be a vector or factor of keys, not list."),
    list(list(w, 5, by = sum), "'by' must be a vector or factor of keys, not function."),
    list(list(w, 5, by = as.POSIXlt(Sys.time() + 1:3)),
         "'by' must be a vector or factor of keys, not POSIXlt/POSIXt: convert it with as.POSIXct()."),
    list(list(w, 5, by = list(1:3, as.POSIXlt(Sys.time() + 1:3))),
         "column 2 of 'by' must be a vector or factor of keys, not POSIXlt/POSIXt: convert it with as.POSIXct()."),
    list(list(as.POSIXlt(Sys.time() + 1:2), 5), "'weights' must be a numeric or logical vector, not a POSIXlt object of length 2."),
    list(list(w, as.POSIXlt(Sys.time())), "'limit' must be one number, not a POSIXlt object of length 1."),
    list(list(w, 5, max_size = 0), "'max_size' must be a whole number of at least 1, or Inf, not 0."),
    list(list(w, 5, max_size = 2.5), "'max_size' must be a whole number of at least 1, or Inf, not 2.5."),
    list(list(w, 5, max_size = NA), "'max_size' must be a whole number of at least 1, or Inf, not a logical vector of length 1."),
    list(list(w, 5, max_size = NaN), "'max_size' must be a whole number of at least 1, or Inf, not NaN."),
    list(list(w, 5, max_size = -Inf), "'max_size' must be a whole number of at least 1, or Inf, not -Inf."),
    list(list(w, 5, max_size = 1:2), "'max_size' must be a whole number of at least 1, or Inf, not an integer vector of length 2."),
    list(list(w, 5, max_groups = 0L), "'max_groups' must be a whole number of at least 1, or Inf, not 0."),
    list(list(w, 5, max_groups = NA_integer_), "'max_groups' must be a whole number of at least 1, or Inf, not NA."),
    list(list(w, 5, max_groups = "2"), "'max_groups' must be a whole number of at least 1, or Inf, not a character vector of length 1."),
    list(list(w, 5, cut = "middle"), "'cut' must be \"before\" or \"after\"."),
    list(list(w, 5, cut = "bef"), "'cut' must be \"before\" or \"after\"."),
    list(list(w, 5, cut = NA_character_), "'cut' must be \"before\" or \"after\"."),
    list(list(w, 5, cut = c("after", "before")), "'cut' must be \"before\" or \"after\"."),
    list(list(w, 5, cut = 1), "'cut' must be \"before\" or \"after\"."),
    list(list(w, 5, oversized = "drop"), "'oversized' must be \"alone\", \"rest\" or \"error\"."),
    list(list(w, 5, oversized = character()), "'oversized' must be \"alone\", \"rest\" or \"error\"."),
    list(list(c(1, 9, 1), 5, oversized = "error"),
         "Element 2 of 'weights' (9) is above 'limit' (5) on its own, and oversized = \"error\"."),
    list(list(c(1, 1, NaN), 5, oversized = "error"),
         "Element 3 of 'weights' is NaN, which fits no group, and oversized = \"error\"."),
    list(list(c(1L, NA), 5, oversized = "error"),
         "Element 2 of 'weights' is NA, which fits no group, and oversized = \"error\"."),
    list(list(c(0.1, 0.1 + 0.2), 0.3, by = c("a", "b"), oversized = "error"),
         "Element 2 of 'weights' (0.30000000000000004) is above 'limit' (0.3) on its own, and oversized = \"error\".")
  )
  for (case in cases) {
    err <- error_of(do.call(cumsum_groups, case[[1]]))
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("an oversized element is refused on every path, far into the vector", {
  set.seed(2)
  weights <- replace(runif(3000), 2999, 7)
  keys <- sample.int(50, 3000, replace = TRUE)
  message <- "Element 2999 of 'weights' (7) is above 'limit' (5) on its own, and oversized = \"error\"."
  for (by in list(NULL, keys, keys * 1e7L, as.character(keys), factor(keys), as.double(keys))) {
    expect_error(cumsum_groups(weights, 5, by = by, oversized = "error"), message, fixed = TRUE)
  }
})

test_that("the defaults of cut and oversized are their first values", {
  expect_identical(cumsum_groups(c(2, 9, 1), 5, cut = c("before", "after"),
                                 oversized = c("alone", "rest", "error")),
                   c(1, 2, 3))
  expect_identical(cumsum_groups(c(2, 9, 1), 5, max_size = 2L, max_groups = 3L), c(1, 2, 3))
  expect_identical(cumsum_groups(c(2, 9, 1), 5L, max_size = 1e300, max_groups = 2^31), c(1, 2, 3))
})

test_that("any object in any argument gives a result or an error, and keeps nothing", {
  objects <- list(
    NULL, NA, NA_integer_, NA_real_, NA_character_, NaN, Inf, -Inf, 0, -0, 1, 2.5, 3L,
    2^31, 1e300, .Machine$double.xmax, "before", "after", "alone", c("rest", "error"),
    1i, as.raw(1), list(1, 2), data.frame(a = 1:3), factor(c("b", "a", "b")),
    matrix(1:3, 3), sum, new.env(), quote(x), y ~ x, 1:3, 1:1e6, c(TRUE, FALSE, NA),
    structure(1:3, class = "mine"), Sys.Date() + 0:2, c(a = 1, b = 2, c = 3)
  )
  good <- list(weights = c(1, 2, 3), limit = 2, by = c("a", "b", "a"), max_size = Inf,
               max_groups = Inf, cut = "before", oversized = "alone")
  run <- function(args) {
    tryCatch(do.call(cumsum_groups, args, quote = TRUE), error = identity)
  }
  outcomes <- character()
  for (arg in names(good)) {
    for (object in objects) {
      args <- good
      args[arg] <- list(object)
      outcome <- run(args)
      ok <- inherits(outcome, "error") ||
        is.double(outcome) && length(outcome) == length(args$weights) && is.null(attributes(outcome))
      if (!ok) outcomes <- c(outcomes, paste(arg, "=", deparse(object)[1]))
    }
  }
  # one expectation for all, so that a fault cannot use up the failures
  expect_identical(outcomes, character())
  before <- memory_used()
  for (i in 1:5) {
    for (arg in names(good)) {
      for (object in objects) {
        args <- good
        args[arg] <- list(object)
        run(args)
      }
    }
  }
  expect_lt(memory_used() - before, 2^20)
})
