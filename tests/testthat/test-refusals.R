# The refusals of cumsum_groups(), balanced_limit(), balanced_groups() and
# group_table():
# one condition class, no call, and the huge-page setting judged after
# every argument.

varkum_class <- c("varkum_error", "C++Error", "error", "condition")

with_bad_setting <- function(expr) {
  old <- options(varkum.huge_pages = "maybe")
  on.exit(options(old))
  expr
}

refusal_objects <- list(
  NULL, NA, NA_integer_, NA_real_, NA_character_, NaN, Inf, -Inf, 0, -1, 2.5, 3L,
  2^31, "before", c("rest", "error"), 1i, as.raw(1), list(1, 2), list(),
  data.frame(a = 1:3), data.frame(), factor(c("b", "a", "b")), matrix(1:3, 3), sum,
  new.env(), quote(x), y ~ x, 1:1e6, c(TRUE, FALSE, NA), c(1, NA, 3), c(1, -1, 3),
  c(1, Inf, 3), structure(1:3, class = "mine"), Sys.Date() + 0:2, list(1:3, 1:2)
)

# Each argument of each function in turn takes every object; every call that
# fails must fail with the one class and no call. R's own error for a
# missing argument is not among them: every argument here is given.
refusals <- function(f, good) {
  wrong <- character()
  count <- 0
  for (arg in names(good)) {
    for (object in refusal_objects) {
      args <- good
      args[arg] <- list(object)
      outcome <- tryCatch(do.call(f, args, quote = TRUE), error = identity)
      if (inherits(outcome, "error")) {
        count <- count + 1
        if (!identical(class(outcome), varkum_class) || !is.null(conditionCall(outcome))) {
          wrong <- c(wrong, sprintf("%s = %s: %s", arg, deparse(object)[1],
                                    paste(class(outcome), collapse = "/")))
        }
      }
    }
  }
  list(count = count, wrong = wrong)
}

test_that("every refusal of the newer functions has the one class and no call", {
  good <- list(weights = c(1, 2, 3), limit = 2, by = c("a", "b", "a"), max_size = Inf,
               max_groups = Inf, cut = "before", oversized = "alone", value = "total")
  found <- refusals(cumsum_groups, good)
  expect_identical(found$wrong, character())
  expect_gt(found$count, 130)
  found <- refusals(group_table, list(weights = c(1, 2, 3), groups = c(1, 1, 2), by = c("a", "b", "a")))
  expect_identical(found$wrong, character())
  expect_gt(found$count, 80)
  for (f in list(balanced_limit, balanced_groups)) {
    found <- refusals(f, list(weights = c(1, 2, 3), n_groups = 2, by = c("a", "b", "a")))
    expect_identical(found$wrong, character())
    expect_gt(found$count, 60)
  }
  # The refusals found while grouping, and those of the setting.
  err <- error_of(cumsum_groups(c(1, 9), 5, oversized = "error"))
  expect_identical(class(err), varkum_class)
  for (err in with_bad_setting(list(error_of(cumsum_groups(1, 2)), error_of(balanced_groups(1, 2)),
                                    error_of(group_table(1, 1))))) {
    expect_identical(class(err), varkum_class)
    expect_match(conditionMessage(err), "options(varkum.huge_pages) must be TRUE or FALSE", fixed = TRUE)
  }
})

test_that("the huge-page setting is judged after every argument", {
  old <- options(varkum.huge_pages = "maybe")
  on.exit(options(old))
  weights <- list(
    list(c(1, NA), "'weights' must not contain NA or NaN"),
    list(c(1, NaN), "'weights' must not contain NA or NaN"),
    list(c(1, -1), "'weights' must not be negative"),
    list(c(1, Inf), "'weights' must be finite")
  )
  for (case in weights) {
    for (f in list(balanced_limit, balanced_groups)) {
      expect_error(f(case[[1]], 1), case[[2]], fixed = TRUE, class = "varkum_error")
      expect_error(f(case[[1]], 1, by = c("a", "b")), case[[2]], fixed = TRUE, class = "varkum_error")
      expect_error(f(case[[1]], 1, by = 1:2), case[[2]], fixed = TRUE, class = "varkum_error")
    }
  }
  expect_error(balanced_groups(c(1, 2), 0), "'n_groups' must be", fixed = TRUE)
  expect_error(balanced_groups(c(1, 2), 1, by = 1:3), "'by' must be as long", fixed = TRUE)
  expect_error(cumsum_groups(c(1, 2), -1, by = 1:2), "'limit' must be a number", fixed = TRUE)
  expect_error(cumsum_groups(c(1, 2), 1, by = 1:3), "'by' must be as long", fixed = TRUE)
  expect_error(cumsum_groups("a", 1), "'weights' must be", fixed = TRUE)
  expect_error(cumsum_groups(1, 1, cut = "x"), "'cut' must be", fixed = TRUE)
  expect_error(pcnt_loop(c(1, 2), n_groups = -1, group_limit = 1), "'n_groups' must be at least 1")
  expect_error(pcnt_loop("a", n_groups = 1, group_limit = 1), class = "Rcpp::not_compatible")
})

# ?varkum-options names the functions that read the setting: every one whose
# result has a value or a row for each element or group, with or without a
# state; balanced_limit(), one limit a key, does not read it.
test_that("the functions that read the huge-page setting are those the help names", {
  weights <- c(1, 2, 3)
  calls <- list(
    "pcnt_loop()" = quote(pcnt_loop(weights, n_groups = 2, group_limit = 3)),
    "cumsum_groups()" = quote(cumsum_groups(weights, 3)),
    "cumsum_groups(value = \"total\")" = quote(cumsum_groups(weights, 3, value = "total")),
    "cumsum_groups(value = \"table\")" = quote(cumsum_groups(weights, 3, value = "table")),
    "cumsum_groups(state = TRUE)" = quote(cumsum_groups(weights, 3, state = TRUE)),
    "balanced_groups()" = quote(balanced_groups(weights, 2)),
    "window_groups()" = quote(window_groups(weights)),
    "window_groups(state = TRUE)" = quote(window_groups(weights, state = TRUE)),
    "group_table()" = quote(group_table(weights, c(1, 1, 2)))
  )
  for (name in names(calls)) {
    expect_error(with_bad_setting(eval(calls[[name]])),
                 "options(varkum.huge_pages) must be TRUE or FALSE", fixed = TRUE, label = name)
  }
  expect_identical(with_bad_setting(balanced_limit(weights, 2)), 3)
  expect_identical(with_bad_setting(balanced_limit(weights, 2, by = c(1, 1, 2))), c(2, 3))
})
