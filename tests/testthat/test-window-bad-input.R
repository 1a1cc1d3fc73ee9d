test_that("bad arguments are refused with an error that names them", {
  t <- as.POSIXct("2024-01-01 10:00", tz = "UTC") + c(0, 60, 120)
  mins <- as.difftime(30, units = "mins")
  cases <- list(
    # arguments, message
    list(list("a"), "'time' must be a numeric, Date or POSIXct vector, not a character vector of length 1."),
    list(list(c(TRUE, FALSE)), "'time' must be a numeric, Date or POSIXct vector, not a logical vector of length 2."),
    list(list(factor(1:2)), "'time' must be a numeric, Date or POSIXct vector, not a factor object of length 2."),
    # R's length() of a POSIXlt, its times; not its fields
    list(list(as.POSIXlt(t)), "'time' must be a numeric, Date or POSIXct vector, not a POSIXlt object of length 3."),
    list(list(t, by = as.POSIXlt(t)), "'by' must be a vector or factor of keys, not POSIXlt/POSIXt: convert it with as.POSIXct()."),
    list(list(mins), "'time' must be a numeric, Date or POSIXct vector, not a difftime object of length 1."),
    list(list(NULL), "'time' must be a numeric, Date or POSIXct vector, not NULL."),
    list(list(1i), "'time' must be a numeric, Date or POSIXct vector, not a complex vector of length 1."),
    list(list(t, width = -1), "'width' must be a number of at least 0, not -1."),
    list(list(t, width = NA_real_), "'width' must be a number of at least 0, not NA."),
    list(list(t, width = NaN), "'width' must be a number of at least 0, not NaN."),
    list(list(t, width = -Inf), "'width' must be a number of at least 0, not -Inf."),
    list(list(t, width = c(1, 2)), "'width' must be one number, not a double vector of length 2."),
    list(list(t, width = numeric()), "'width' must be one number, not a double vector of length 0."),
    list(list(t, width = "1"), "'width' must be one number, not a character vector of length 1."),
    list(list(t, width = NA), "'width' must be one number, not a logical vector of length 1."),
    list(list(t, gap = -0.5), "'gap' must be a number of at least 0, not -0.5."),
    list(list(t, gap = NA_integer_), "'gap' must be a number of at least 0, not NA."),
    list(list(t, gap = list(1)), "'gap' must be one number, not a list of length 1."),
    list(list(t, gap = structure(1, class = "minutes")), "'gap' must be one number, not a minutes object of length 1."),
    # difftimes: negative, NA, several, of unknown units, against plain numbers
    list(list(t, gap = -mins), "'gap' must be at least 0, not -30 mins."),
    list(list(t, width = as.difftime(NA_real_, units = "hours")), "'width' must be at least 0, not NA hours."),
    list(list(t, gap = as.difftime(c(1, 2), units = "mins")), "'gap' must be one number, not a double vector of length 2."),
    list(list(t, gap = structure(1, units = "months", class = "difftime")),
         "'gap' is a difftime whose units are not one of secs, mins, hours, days, weeks."),
    list(list(c(1, 2), gap = mins),
         "'gap' is a difftime, but 'time' is plain numbers, whose units are unknown: give 'gap' as a number in the units of 'time'."),
    list(list(1:2, width = mins),
         "'width' is a difftime, but 'time' is plain numbers, whose units are unknown: give 'width' as a number in the units of 'time'."),
    list(list("a", gap = mins), "'time' must be a numeric, Date or POSIXct vector, not a character vector of length 1."),
    list(list(t, max_size = 0), "'max_size' must be a whole number of at least 1, or Inf, not 0."),
    list(list(t, max_size = 1.5), "'max_size' must be a whole number of at least 1, or Inf, not 1.5."),
    list(list(t, max_size = NA_real_), "'max_size' must be a whole number of at least 1, or Inf, not NA."),
    list(list(t, by = 1:2), "'by' must be as long as 'time' (3), not 2."),
    list(list(t, by = list()), "'by' must hold at least one column of keys."),
    list(list(t, by = sum), "'by' must be a vector or factor of keys, not function."),
    # times out of order within their key, and NA times
    list(list(t[c(1, 3, 2)]),
         "Element 3 of 'time' (2024-01-01 10:01:00 UTC) is earlier than the previous time of its key (2024-01-01 10:02:00 UTC): 'time' must be in non-decreasing order within each key."),
    list(list(t[c(1, 3, 2)], by = c(1, 2, 1)), NULL),
    list(list(t[c(3, 1, 2)], by = c(1, 2, 1)),
         "Element 3 of 'time' (2024-01-01 10:01:00 UTC) is earlier than the previous time of its key (2024-01-01 10:02:00 UTC): 'time' must be in non-decreasing order within each key."),
    list(list(as.POSIXct(c("2024-06-01 12:00:00", "2024-06-01 11:59:59"), tz = "Asia/Tokyo")),
         "Element 2 of 'time' (2024-06-01 11:59:59 JST) is earlier than the previous time of its key (2024-06-01 12:00:00 JST): 'time' must be in non-decreasing order within each key."),
    list(list(as.Date("2024-02-29") - 0:1, gap = 1),
         "Element 2 of 'time' (2024-02-28) is earlier than the previous time of its key (2024-02-29): 'time' must be in non-decreasing order within each key."),
    # times that print alike show their values
    list(list(as.Date("2024-02-29") + c(0.5, 0.25)),
         "Element 2 of 'time' (2024-02-29 = 19782.25) is earlier than the previous time of its key (2024-02-29 = 19782.5): 'time' must be in non-decreasing order within each key."),
    list(list(c(1, 3, 2.5)),
         "Element 3 of 'time' (2.5) is earlier than the previous time of its key (3): 'time' must be in non-decreasing order within each key."),
    list(list(c(0.1 + 0.2, 0.3)),
         "Element 2 of 'time' (0.29999999999999999) is earlier than the previous time of its key (0.30000000000000004): 'time' must be in non-decreasing order within each key."),
    list(list(c(5L, 4L)),
         "Element 2 of 'time' (4) is earlier than the previous time of its key (5): 'time' must be in non-decreasing order within each key."),
    list(list(c(t[1], NA)), "Element 2 of 'time' is NA: an unknown time has no place in a window."),
    list(list(as.Date(c(NA, "2024-01-01"))), "Element 1 of 'time' is NA: an unknown time has no place in a window."),
    list(list(c(1, NaN)), "Element 2 of 'time' is NaN: an unknown time has no place in a window."),
    list(list(c(1L, NA)), "Element 2 of 'time' is NA: an unknown time has no place in a window.")
  )
  for (case in cases) {
    err <- error_of(do.call(window_groups, case[[1]]))
    if (is.null(case[[2]])) {
      expect_null(err, label = deparse(case[[1]]))
      next
    }
    expect_s3_class(err, "varkum_error")
    expect_identical(class(err), c("varkum_error", "C++Error", "error", "condition"))
    expect_null(conditionCall(err))
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a time out of order is refused on every path, far into the vector", {
  set.seed(3)
  n <- 3000
  keys <- sample.int(50, n, replace = TRUE)
  time <- random_times(keys) + 1e9
  # the last time of key 7 goes back before its previous one
  of_key <- which(keys == 7)
  last <- of_key[length(of_key)]
  time[last] <- time[of_key[length(of_key) - 1]] - 0.5
  message <- sprintf("Element %d of 'time' (%s) is earlier than the previous time of its key (%s)",
                     last, format(time[last], digits = 15), format(time[last] + 0.5, digits = 15))
  for (by in list(keys, as.character(keys), factor(keys), as.double(keys), list(keys, keys %% 2))) {
    expect_error(window_groups(time, gap = 2, by = by), message, fixed = TRUE)
  }
  posix <- as.POSIXct(time, origin = "1970-01-01", tz = "UTC")
  expect_error(window_groups(posix, by = keys), sprintf("Element %d of 'time' (", last), fixed = TRUE)
  # one key: the element that goes back first
  expect_error(window_groups(c(1:500, 499L)), "Element 501 of 'time' (499)", fixed = TRUE)
  expect_error(window_groups(c(as.double(1:500), NA)), "Element 501 of 'time' is NA", fixed = TRUE)
})

test_that("any object in any argument gives a result or an error, and keeps nothing", {
  objects <- list(
    NULL, NA, NA_integer_, NA_real_, NaN, Inf, -Inf, 0, -0, 1, 2.5, 3L, 2^31, 1e300,
    5e-324, "a", TRUE, 1:3, c(3, 2, 1), list(1), factor("a"), sum, quote(x), new.env(),
    as.Date("2024-01-01"), as.POSIXct("2024-01-01", tz = "UTC"),
    as.difftime(1, units = "mins"), as.difftime(NaN, units = "days"),
    structure(1, class = "difftime"), structure(1, units = 1:2, class = "difftime"),
    structure(list(), class = "difftime"), structure(1, class = c("x", "Date")),
    structure("a", class = "POSIXct"), 1i, as.raw(1)
  )
  calls <- unlist(lapply(objects, function(x) {
    list(list(x), list(1:3, x), list(1:3, gap = x), list(1:3, by = x), list(1:3, max_size = x),
         list(as.Date("2024-01-01") + 0:2, x, x))
  }), recursive = FALSE)
  run <- function(args) tryCatch(do.call(window_groups, args), error = identity)
  outcomes <- character()
  for (args in calls) {
    result <- run(args)
    ok <- inherits(result, "error") ||
      is.double(result) && length(result) == length(args[[1]]) && is.null(attributes(result))
    if (!ok) outcomes <- c(outcomes, deparse(args)[1])
  }
  # one expectation for all, so that a fault cannot use up the failures
  expect_identical(outcomes, character())
  before <- memory_used()
  for (i in 1:5) for (args in calls) run(args)
  expect_lt(memory_used() - before, 2^16)
})
