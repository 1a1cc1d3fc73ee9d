# Failed calls of window_groups(): whatever a call held when R raised an
# error (an ALTREP class's, exhausted memory) or when it met a time out of
# order must be freed with it.

test_that("times whose data cannot be reached fail the call and keep nothing", {
  keys <- rep_len(1:1000, 1e5)
  for (mode in c("dataptr", "region")) {
    message <- c(dataptr = "the data are gone", region = "the region is gone")[[mode]]
    time <- refusing(seq_len(1e5), mode)
    for (by in list(NULL, keys)) {
      expect_error(window_groups(time, gap = 5, by = by), message, fixed = TRUE)
    }
    before <- memory_used()
    for (i in 1:20) {
      for (by in list(NULL, keys)) error_of(window_groups(time, gap = 5, by = by))
    }
    # a kept result would hold 800 kB
    expect_lt(memory_used() - before, 2^18, label = sprintf("%s: heap grown", mode))
  }
})

test_that("refused times keep nothing, on every path", {
  n <- 1e5
  time <- c(as.double(seq_len(n - 1)), 0)
  keys <- rep_len(1:7, n)
  paths <- list(NULL, keys, as.character(keys), list(keys, keys %% 2))
  for (by in paths) error_of(window_groups(time, by = by))
  unknown <- replace(time, n, NA)
  before <- memory_used()
  messages <- character()
  for (i in 1:5) {
    for (by in paths) {
      messages <- c(messages, conditionMessage(error_of(window_groups(time, by = by))),
                    conditionMessage(error_of(window_groups(unknown, by = by))))
    }
  }
  # a kept result is 800 kB
  expect_lt(memory_used() - before, 2^19)
  expect_match(messages[c(TRUE, FALSE)], "^Element 100000 of 'time' \\(0\\) is earlier")
  expect_match(messages[c(FALSE, TRUE)], "^Element 100000 of 'time' is NA:")
})

test_that("exhausted memory gives R's error and every byte comes back", {
  skip_unless_full()
  skip_on_cran()
  skip_unless_capped_child()
  # The child caps its address space at 300 MB above what it uses once it
  # holds its times and key codes (400 MB): the 400 MB result of 5e7 times
  # cannot be allocated, with one key or beside the table of two keys'
  # states. The keys go to the routine itself, so that it is the one that
  # fails, not R's check of `by`.
  result <- in_new_session(c(
    "time <- rep(1L, 5e7)",
    "keys <- rep_len(1:2, 5e7)",
    "invisible(gc())",
    capped_lines(300e6),
    "one_key <- function() fail(window_groups(time, gap = 1))",
    "routine <- Varkum:::`_Varkum_window_groups`",
    "two_keys <- function() fail(.Call(routine, time, Inf, 1, list(keys), Inf))",
    "warm_up <- c(one_key(), two_keys())",
    "before <- used()",
    "messages <- c(replicate(4, one_key()), replicate(4, two_keys()))",
    "grown <- used() - before",
    "after <- window_groups(c(1, 2, 5, 6), gap = 1, by = c(1L, 1L, 2L, 1L))",
    "dput(list(messages = messages, grown = grown, after = after))"
  ))
  expect_match(result$messages, "^cannot allocate vector of size 381\\.5 Mb$")
  # A single kept call would hold 400 MB.
  expect_lt(result$grown, 8 * 2^20)
  expect_identical(result$after, c(1, 1, 1, 2))
})

test_that("every path holds up with a garbage collection at every allocation", {
  skip_unless_full()
  time <- c(seq(0, 149, by = 1), 1000, 1000:1149)
  codes <- rep(1:7, length.out = 301)
  paths <- list(NULL, codes, sprintf("k%d", codes), codes / 2, list(codes, codes %% 2))
  expected <- lapply(paths, function(by) reference_windows(time, 20, 3, by, 10))
  posix <- as.POSIXct(time, origin = "2024-01-01", tz = "UTC")
  gctorture(TRUE)
  results <- lapply(paths, function(by) window_groups(time, 20, 3, by, 10))
  spans <- window_groups(posix, as.difftime(20, units = "secs"), as.difftime(0.05, units = "mins"),
                         codes, 10)
  sequence <- window_groups(1:301, gap = 2L, by = 1:301 %% 3L)
  refused <- error_of(window_groups(rev(posix), by = paths[[3]]))
  gctorture(FALSE)
  message <- conditionMessage(error_of(window_groups(rev(posix), by = paths[[3]])))
  expect_identical(results, expected)
  expect_identical(spans, expected[[2]])
  expect_identical(sequence, reference_windows(1:301, gap = 2, by = 1:301 %% 3L))
  expect_identical(conditionMessage(refused), message)
  expect_match(message, "^Element 8 of 'time' \\(2024-01-01 00:19:02 UTC\\) is earlier")
})

test_that("warnings turned into errors change nothing", {
  old <- options(warn = 2)
  on.exit(options(old))
  by <- rep(c("a", "b", NA), 100)
  time <- as.Date("2024-01-01") + 0:299
  expect_identical(window_groups(time, gap = as.difftime(50, units = "hours"), by = by),
                   reference_windows(time, gap = 50 / 24, by = by))
})
