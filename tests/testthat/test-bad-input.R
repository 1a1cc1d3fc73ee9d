# Every kind of R object, handed to each argument in turn: the routine must
# return a result or raise its documented error, never crash or lose memory.
sweep_objects <- function() {
  objects <- list(
    "NULL" = NULL,
    "NA" = NA, "NA_integer_" = NA_integer_, "NA_real_" = NA_real_,
    "NA_complex_" = NA_complex_, "NA_character_" = NA_character_,
    "a list" = list(1, 2), "a data frame" = data.frame(a = 1:2),
    "a factor" = factor(c("b", "a")), "a matrix" = matrix(c(1, 4, 2, 8), 2),
    "a closure" = function(x) x, "a builtin" = sum,
    "an environment" = new.env(), "a symbol" = quote(x),
    "a formula" = y ~ x, "an ALTREP sequence" = 1:1e6
  )
  vectors <- list(
    logical = c(TRUE, FALSE), integer = c(2L, 7L), double = c(1.5, 4),
    complex = complex(real = c(3, 1), imaginary = c(0, 2)),
    raw = as.raw(c(2, 9)), character = c("1", "b")
  )
  for (type in names(vectors)) {
    for (n in 0:2) {
      objects[[sprintf("%s of length %d", type, n)]] <- vectors[[type]][seq_len(n)]
    }
  }
  objects
}

# What the routine is documented to do with the arguments, written in R:
# the message of the error it must raise, or NULL for a result.
expected_error <- function(args) {
  coercible <- c("logical", "integer", "double", "complex", "raw")
  single <- function(x) {
    if (length(x) != 1) sprintf("Expecting a single value: [extent=%d].", length(x))
  }
  type <- function(x, target) {
    if (!typeof(x) %in% coercible) {
      sprintf("Not compatible with requested type: [type=%s; target=%s].",
              typeof(x), target)
    }
  }
  # The group count is checked as soon as it is converted.
  count <- function(x) {
    n_groups <- suppressWarnings(as.integer(x))
    if (is.na(n_groups)) return("'n_groups' must not be NA.")
    if (n_groups < 0) return(sprintf("'n_groups' must be at least 1, not %d.", n_groups))
    if (n_groups == 0 && typeof(args$weights) %in% coercible && length(args$weights) > 0) {
      return("'n_groups' must be at least 1 when there are weights to group, not 0.")
    }
  }
  single(args$group_limit) %||% type(args$group_limit, "double") %||%
    single(args$n_groups) %||% type(args$n_groups, "integer") %||%
    count(args$n_groups) %||%
    type(args$extra, "double") %||% type(args$weights, "double")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("any object in any argument gives a result or a documented error", {
  set.seed(7)
  # Integer weights and extra, so that every call holds coerced copies that a
  # failed call could leave behind.
  good <- list(weights = sample(0:2, 2000, replace = TRUE), extra = 1:2000,
               n_groups = 4, group_limit = 300)
  objects <- sweep_objects()
  calls <- list()
  for (arg in names(good)) {
    for (name in names(objects)) {
      args <- good
      args[arg] <- list(objects[[name]])
      calls[[sprintf("%s as %s", name, arg)]] <- args
    }
  }
  run <- function(args) {
    suppressWarnings(tryCatch(do.call(pcnt_loop, args, quote = TRUE), error = identity))
  }

  for (label in names(calls)) {
    args <- calls[[label]]
    outcome <- run(args)
    message <- expected_error(args)
    if (is.null(message)) {
      expected <- suppressWarnings(reference_groups(
        as.double(args$weights), as.integer(args$n_groups),
        as.double(args$group_limit)
      ))
      expect_identical(outcome, expected, label = label)
    } else {
      class <- if (startsWith(message, "'n_groups'")) "Rcpp::exception" else "Rcpp::not_compatible"
      expect_s3_class(outcome, class)
      expect_identical(conditionMessage(outcome), message, label = label)
    }
  }

  before <- memory_used()
  for (i in seq_len(20)) {
    for (args in calls) run(args)
  }
  expect_lt(memory_used() - before, 2^20)
  expect_identical(group(c(2, 3, 1, 4, 5), 3, 5), c(1, 1, 2, 2, 3))
})
