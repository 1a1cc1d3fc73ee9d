test_that("groups follow the rule within each key", {
  cases <- list(
    # time, options, expected
    # a gap: a new group after a silence longer than it, not equal to it
    list(c(0, 10, 25, 56, 80, 200), list(gap = 30), c(1, 1, 1, 2, 2, 3)),
    list(c(0, 30, 60, 91), list(gap = 30), c(1, 1, 1, 2)),
    # a width: from each group's first time, however short the steps
    list(c(0, 10, 20, 30, 40, 61, 71), list(width = 30), c(1, 1, 1, 1, 2, 2, 3)),
    list(c(0, 14, 15, 28, 29, 30), list(width = 14), c(1, 1, 2, 2, 2, 3)),
    # both: a session ends after 10 of silence or 30 of length
    list(c(0, 9, 18, 27, 36, 45, 60), list(width = 30, gap = 10), c(1, 1, 1, 1, 2, 2, 3)),
    # a cap on the elements of a group, alone and with a rule
    list(rep(0, 7), list(max_size = 3), c(1, 1, 1, 2, 2, 2, 3)),
    list(c(0, 1, 2, 50, 51), list(gap = 10, max_size = 2), c(1, 1, 2, 3, 3)),
    # equal times always join, whatever the width and gap
    list(c(5, 5, 5, 6), list(width = 0, gap = 0), c(1, 1, 1, 2)),
    list(c(5, 5, 5, 6), list(width = -0), c(1, 1, 1, 2)),
    # infinite times: equal ones join, though their difference is NaN
    list(c(-Inf, -Inf, 0, 1e308, Inf, Inf), list(width = 1), c(1, 1, 2, 3, 4, 4)),
    list(c(-Inf, 0, Inf), list(gap = Inf), c(1, 1, 1)),
    # each difference is one subtraction, not a sum of steps: 0.1 + 0.2
    # is above 0.3, but 0.3 - 0 is not
    list(c(0, 0.1, 0.3), list(width = 0.3), c(1, 1, 1)),
    list(c(0, 0.1, 0.30000000000000004), list(width = 0.3), c(1, 1, 2)),
    # a subnormal width keeps only equal times and the next double
    list(c(0, 0, 5e-324, 1e-323), list(width = 5e-324), c(1, 1, 1, 2)),
    # integer times
    list(c(1L, 2L, 5L, 5L), list(gap = 2L), c(1, 1, 2, 2)),
    # by default there is one group
    list(c(0, 1e10, 1e300), list(), c(1, 1, 1)),
    list(numeric(), list(gap = 1), numeric()),
    list(integer(), list(by = character()), numeric())
  )
  for (case in cases) {
    args <- c(list(case[[1]]), case[[2]])
    expect_identical(do.call(window_groups, args), case[[3]],
                     label = sprintf("window_groups(c(%s), %s)", toString(case[[1]]),
                                     deparse(case[[2]])))
  }
})

test_that("each key is grouped on its own, in the stored order of its elements", {
  time <- c(0, 5, 20, 21, 50, 52, 90, 95)
  by <- c("a", "b", "a", "b", "a", NA, "b", NA)
  expected <- c(1, 1, 2, 2, 3, 1, 3, 2)
  expect_identical(window_groups(time, gap = 15, by = by), expected)
  forms <- list(factor(by), match(by, c("b", "a")), as.double(match(by, c("b", "a"))),
                list(by), data.frame(k = by), list(by, rep(1, 8)))
  for (form in forms) {
    expect_identical(window_groups(time, gap = 15, by = form), expected,
                     label = deparse(form))
  }
  # two columns: a row's key is its values in both
  expect_identical(window_groups(c(0, 1, 2, 3), gap = 0.5, by = list(c(1, 1, 1, 1), c(1, 2, 1, 2))),
                   c(1, 1, 2, 2))
})

test_that("a difftime is taken in the units of the time", {
  utc <- as.POSIXct("2024-03-31 00:00", tz = "UTC")
  paris <- as.POSIXct("2024-03-31 00:00", tz = "Europe/Paris")
  day <- as.Date("2024-03-01")
  cases <- list(
    # time, argument, its value in the time's units
    list(utc, as.difftime(30, units = "mins"), 1800),
    list(paris, as.difftime(1.5, units = "hours"), 5400),
    list(utc, as.difftime(2, units = "weeks"), 14 * 86400),
    list(utc, as.difftime(0.25, units = "secs"), 0.25),
    list(day, as.difftime(14, units = "days"), 14),
    list(day, as.difftime(2, units = "weeks"), 14),
    list(day, as.difftime(36, units = "hours"), 1.5),
    # 30 minutes is 1/48 of a day, the double nearest to it
    list(day, as.difftime(30, units = "mins"), 1 / 48),
    list(day, as.difftime(1800, units = "secs"), 1 / 48),
    list(day, as.difftime(Inf, units = "mins"), Inf),
    list(structure(19000L, class = "Date"), as.difftime(12L, units = "hours"), 0.5)
  )
  for (case in cases) {
    step <- if (is.finite(case[[3]])) case[[3]] / 2 else 1
    time <- case[[1]] + c(0, 0, 1, 2, 3, 5, 8, 13, 21, 34) * step
    for (name in c("width", "gap")) {
      args <- list(time)
      args[[name]] <- case[[2]]
      same <- args
      same[[name]] <- case[[3]]
      expect_identical(do.call(window_groups, args), do.call(window_groups, same),
                       label = sprintf("%s = %s against %s", name, format(case[[2]]), class(time)[1]))
      expect_identical(Varkum:::span_in_time_units(case[[2]], time, name), case[[3]])
    }
  }
  # Sessions across the change to summer time in Paris are a matter of
  # seconds elapsed, not of clock times.
  night <- as.POSIXct(c("2024-03-31 01:50", "2024-03-31 03:10"), tz = "Europe/Paris")
  expect_identical(window_groups(night, gap = as.difftime(30, units = "mins")), c(1, 1))
})

test_that("random inputs give what the rule written out in R gives", {
  set.seed(27)
  zone <- "America/New_York"
  for (case in 1:300) {
    n <- sample(c(0:5, 20, 300, 301), 1)
    kind <- sample(c("numeric", "integer", "Date", "POSIXct"), 1)
    by <- switch(sample(4, 1),
                 NULL,
                 sample(c(letters[1:5], NA), n, replace = TRUE),
                 sample(c(1:4, NA), n, replace = TRUE),
                 list(sample(1:2, n, replace = TRUE), sample(c(0.5, NaN), n, replace = TRUE)))
    unit <- switch(kind, numeric = 0.1, integer = 1, Date = 1, POSIXct = 60)
    t <- random_times(if (is.null(by)) rep(1, n) else by, unit)
    # floor() keeps each key's times in order
    time <- switch(kind, numeric = t, integer = as.integer(floor(t)),
                   Date = as.Date(t, origin = "2024-01-01"),
                   POSIXct = as.POSIXct(t, origin = "2024-01-01", tz = zone))
    width <- sample(c(Inf, 0, 1, 2.5, 4) * unit, 1)
    gap <- sample(c(Inf, 0, 0.5, 1, 3) * unit, 1)
    max_size <- sample(c(Inf, 1, 2, 5), 1)
    expected <- reference_windows(time, width, gap, by, max_size)
    label <- sprintf("case %d: %s, n = %d, width = %s, gap = %s, max_size = %s", case, kind,
                     n, width, gap, max_size)
    expect_identical(window_groups(time, width, gap, by, max_size), expected, label = label)
    if (kind %in% c("Date", "POSIXct")) {
      # the same spans as difftimes, in units of their own
      units <- sample(c("secs", "mins", "hours", "days"), 1)
      seconds <- if (kind == "Date") 86400 else 1
      expect_identical(
        window_groups(time, as.difftime(width * seconds, units = "secs"),
                      as.difftime(gap * seconds, units = "secs"), by, max_size),
        expected, label = label)
    }
  }
})
