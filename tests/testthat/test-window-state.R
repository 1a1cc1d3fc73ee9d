# window_groups(state =): a stream of chunks gives what one call on all the
# rows gives, whatever the cut points, and a chunk that is refused or fails
# leaves the state the caller holds as it was.

run_windows <- function(time, by, ends, ..., state = TRUE, relevel = FALSE) {
  stream_of(window_groups, time, by, ends, ..., state = state, relevel = relevel)
}

test_that("a stream over random cut points equals one call, for every option and key kind", {
  set.seed(2028)
  zone <- "Europe/Paris"
  for (case in 1:300) {
    n <- sample(c(0:20, 300, 301), 1)
    kind <- sample(c("numeric", "integer", "Date", "POSIXct"), 1)
    labels <- c("a", "b", NA, "\u00e9t\u00e9")
    by <- switch(sample(6, 1),
      NULL,
      sample(labels, n, replace = TRUE),
      sample(c(1L, 2L, 1e6L, NA), n, replace = TRUE),
      factor(sample(labels, n, replace = TRUE), levels = labels),
      list(sample(1:2, n, replace = TRUE), sample(c(0.5, -0, NaN), n, replace = TRUE)),
      data.frame(day = as.Date("2026-01-01") + sample(0:2, n, replace = TRUE),
                 shop = factor(sample(c("p", "q"), n, replace = TRUE))))
    unit <- switch(kind, numeric = 0.1, integer = 1, Date = 1, POSIXct = 60)
    t <- random_times(if (is.null(by)) rep(1, n) else by, unit)
    time <- switch(kind, numeric = t, integer = as.integer(floor(t)),
                   Date = as.Date(t, origin = "2026-01-01"),
                   POSIXct = as.POSIXct(t, origin = "2026-01-01", tz = zone))
    if (n > 2 && case %% 10 == 0) {
      # A time out of order, or unknown: the stream refuses it as the call does.
      time[n] <- if (case %% 20 == 0) time[NA_integer_] else min(time) - unit
    }
    width <- sample(c(Inf, 0, 1, 2.5, 4) * unit, 1)
    gap <- sample(c(Inf, 0, 0.5, 1, 3) * unit, 1)
    max_size <- sample(c(Inf, 1, 2, 5), 1)
    ends <- random_ends(n)
    label <- sprintf("case %d (%s, n %d, %d chunks, width %s, gap %s, max_size %s)", case,
                     kind, n, length(ends), width, gap, max_size)
    one <- tryCatch(window_groups(time, width, gap, by = by, max_size = max_size),
                    varkum_error = function(e) NULL)
    if (is.null(one)) {
      expect_error(run_windows(time, by, ends, width = width, gap = gap, max_size = max_size),
                   "of 'time'", class = "varkum_error", label = label)
      next
    }
    streamed <- run_windows(time, by, ends, width = width, gap = gap, max_size = max_size,
                            relevel = case %% 2 == 0)
    expect_identical(streamed$value, one, label = label)
    if (kind %in% c("Date", "POSIXct") && is.finite(gap)) {
      # The same gap as a difftime in the chunks is the same option.
      seconds <- if (kind == "Date") 86400 else 1
      span <- as.difftime(gap * seconds / 60, units = "mins")
      expect_identical(run_windows(time, by, ends, width = width, gap = span,
                                   max_size = max_size)$value, one, label = label)
    }
  }
})

test_that("keys are matched by value across chunks", {
  time <- c(0, 1, 5, 6, 20, 21, 22)
  # "c" only in the last chunk; "b" absent from the middle one.
  by <- c("a", "b", "a", "a", "c", "b", "c")
  one <- window_groups(time, gap = 4, by = by)
  expect_identical(one, c(1, 1, 2, 2, 1, 2, 1))
  expect_identical(run_windows(time, by, c(2, 4, 7), gap = 4)$value, one)

  # Factor levels that differ from chunk to chunk: by their labels.
  first <- window_groups(time[1:3], gap = 4, by = factor(by[1:3], levels = c("b", "a")),
                         state = TRUE)
  second <- window_groups(time[4:7], gap = 4, by = factor(by[4:7], levels = c("c", "b", "a", "z")),
                          state = first$state)
  expect_identical(c(first$value, second$value), one)
  # and so are ordered factors
  first <- window_groups(time[1:3], gap = 4, by = factor(by[1:3], c("b", "a"), ordered = TRUE),
                         state = TRUE)
  second <- window_groups(time[4:7], gap = 4, by = factor(by[4:7], c("c", "b", "a"), ordered = TRUE),
                          state = first$state)
  expect_identical(c(first$value, second$value), one)
  # and keys of a class of one's own with no `[` method, which keep it
  # (`[` would drop the class, so each chunk is made whole)
  mine <- function(x) structure(x, class = "mine")
  keys <- match(by, c("a", "b", "c"))
  state <- TRUE
  value <- NULL
  for (rows in list(integer(), 1:2, 3:4, 5:7)) {
    r <- window_groups(time[rows], gap = 4, by = mine(keys[rows]), state = state)
    value <- c(value, r$value)
    state <- r$state
  }
  expect_identical(value, one)
  expect_identical(state$keys$key, mine(1:3))
  expect_error(window_groups(30, gap = 4, by = mine(2), state = state),
               "'by' is stored as double, but the stream began with integer.", fixed = TRUE,
               class = "varkum_error")

  # The same string in latin1 in one chunk and in UTF-8 in the next, and
  # the other way round.
  utf8 <- c("caf\u00e9", "th\u00e9")[c(1, 2, 1, 1, 2, 2, 1)]
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1[1]), "latin1")
  expected <- window_groups(time, gap = 4, by = utf8)
  for (pair in list(list(latin1, utf8), list(utf8, latin1))) {
    first <- window_groups(time[1:3], gap = 4, by = pair[[1]][1:3], state = TRUE)
    second <- window_groups(time[4:7], gap = 4, by = pair[[2]][4:7], state = first$state)
    expect_identical(c(first$value, second$value), expected)
    expect_identical(nrow(second$state$keys), 2L)
  }

  # Several columns, matched by their values together; a few hundred rows
  # of interleaved keys, with state written to R memory that R's own
  # allocator does not pool.
  set.seed(5)
  by <- data.frame(x = sample(1:3, 400, replace = TRUE), y = sample(c("p", "q"), 400, replace = TRUE))
  time <- random_times(by)
  expect_identical(run_windows(time, by, c(1, 1, 150, 399, 400), width = 3, max_size = 4)$value,
                   window_groups(time, 3, by = by, max_size = 4))
})

test_that("the state is a documented list: per key its group's first time, last time, count and group", {
  at <- as.POSIXct("2026-03-02 09:00", tz = "UTC") + c(0, 10, 50, 55, 20) * 60
  by <- c("x", "x", "x", "x", "y")
  state <- window_groups(at, width = as.difftime(1, units = "hours"), by = by, max_size = 3,
                         state = TRUE)$state
  expect_s3_class(state, "varkum_state")
  expect_identical(state$fun, "window_groups")
  expect_identical(state$options, list(time = "POSIXct", units = "secs", width = 3600,
                                       gap = Inf, max_size = 3))
  expect_identical(state$keys, data.frame(key = c("x", "y")))
  # "x": 09:00, 09:10, 09:50 fill group 1; 09:55 opens group 2.
  expect_identical(state$first, as.double(at[c(4, 5)]))
  expect_identical(state$last, as.double(at[c(4, 5)]))
  expect_identical(state$count, c(1, 1))
  expect_identical(state$group, c(2, 1))
  expect_output(print(state), "<varkum_state of window_groups\\(\\): 2 keys>")
  # Values that the options make moot are NA: the first time without a
  # width, the count without max_size.
  plain <- window_groups(c(1, 2, 9), gap = 3, state = TRUE)$state
  expect_identical(plain[c("first", "last", "count", "group")],
                   list(first = NA_real_, last = 9, count = NA_real_, group = 2))
  expect_null(plain$keys)
  expect_identical(plain$options$time, "numeric")
  expect_identical(plain$options$units, NA_character_)
  dates <- window_groups(as.Date("2026-01-01") + 0:2, width = 1, state = TRUE)$state
  expect_identical(dates$options[1:2], list(time = "Date", units = "days"))
  # An empty chunk at the start holds no key, and one later changes nothing.
  empty <- window_groups(numeric(), gap = 3, by = character(), state = TRUE)
  expect_identical(empty$value, numeric())
  expect_identical(nrow(empty$state$keys), 0L)
  expect_identical(window_groups(at[0], width = 3600, by = character(), max_size = 3,
                                 state = state)$state, state)
  # 32 bytes per key beside the keys, as ?varkum_state says.
  many <- window_groups(as.double(1:1e4), width = 5, by = 1:1e4, max_size = 2,
                        state = TRUE)$state
  bytes <- as.numeric(object.size(many)) - as.numeric(object.size(many$keys))
  expect_lt(bytes / 1e4, 33)
  # Without state, the call is the plain one.
  expect_identical(window_groups(c(1, 2, 9), gap = 3, state = NULL), c(1, 1, 2))
})

test_that("a state goes through saveRDS() and readRDS(), and the stream goes on", {
  set.seed(4)
  by <- data.frame(k = sample(c("x", "y", "\u00e9"), 500, replace = TRUE),
                   f = factor(sample(c("u", "v"), 500, replace = TRUE)))
  time <- as.Date("2026-01-01") + floor(random_times(by))
  first <- run_windows(time[1:200], by[1:200, ], c(100, 200), width = 2, gap = 1)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(first$state, file)
  second <- run_windows(time[201:500], by[201:500, ], c(150, 300), width = 2, gap = 1,
                        state = readRDS(file))
  expect_identical(c(first$value, second$value), window_groups(time, 2, 1, by = by))
})

test_that("a window stream goes on in a new R session from a state saved to disk", {
  skip_on_cran()
  skip_unless_full()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  time <- c(1, 2, 4, 8, 9, 15, 16, 30)
  by <- c("a", "b", "a", "b", "a", "c", "b", "a")
  saveRDS(window_groups(time[1:4], gap = 5, by = by[1:4], state = TRUE)$state, file)
  later <- in_new_session(c(
    sprintf("state <- readRDS(%s)", deparse(file)),
    sprintf("r <- window_groups(%s, gap = 5, by = %s, state = state)",
            deparse(time[5:8]), deparse(by[5:8])),
    "dput(r$value)"
  ))
  expect_identical(later, window_groups(time, gap = 5, by = by)[5:8])
})

test_that("a chunk that does not fit the state is refused, naming what differs", {
  at <- as.POSIXct("2026-03-02 09:00", tz = "UTC") + c(0, 10, 50, 55) * 60
  by <- c("a", "b", "a", "b")
  state <- window_groups(at, width = 3600, gap = 1800, by = by, max_size = 3, state = TRUE)$state
  sums <- cumsum_groups(c(1, 2), 5, by = c("a", "b"), state = TRUE)$state
  broken <- function(field, value) {
    s <- state
    s[[field]] <- value
    s
  }
  later <- at + 3600
  cases <- list(
    list(quote(window_groups(later, 3000, 1800, by = by, max_size = 3, state = state)),
         "'width' is 3000, but the stream began with width = 3600"),
    list(quote(window_groups(later, 3600, as.difftime(1, units = "mins"), by = by, max_size = 3,
                             state = state)),
         "'gap' is 60, but the stream began with gap = 1800"),
    list(quote(window_groups(later, 3600, 1800, by = by, state = state)),
         "'max_size' is Inf, but the stream began with max_size = 3"),
    list(quote(window_groups(as.Date("2026-03-03") + 0:3, 3600, 1800, by = by, max_size = 3,
                             state = state)),
         "'time' is \"Date\", but the stream began with time = \"POSIXct\""),
    list(quote(window_groups(as.double(later), 3600, 1800, by = by, max_size = 3, state = state)),
         "'time' is \"numeric\", but the stream began with time = \"POSIXct\""),
    list(quote(window_groups(later, 3600, 1800, by = factor(by), max_size = 3, state = state)),
         "'by' is of class factor, but the stream began with character"),
    list(quote(window_groups(later, 3600, 1800, by = list(k = by), max_size = 3, state = state)),
         "'by' has columns named \"k\", but the stream began with a vector of keys"),
    list(quote(window_groups(later, 3600, 1800, max_size = 3, state = state)),
         "'by' is NULL, but the stream began with keys"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3, state = sums)),
         "'state' was made by cumsum_groups(), not by window_groups()"),
    list(quote(cumsum_groups(c(1, 2), 5, by = c("a", "b"), state = state)),
         "'state' was made by window_groups(), not by cumsum_groups()"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3, state = unclass(state))),
         "not a list of length 8"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("count", NULL))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("last", state$last[1]))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("group", c(1, 0)))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("group", c(1, Inf)))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("first", state$last + 1))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("count", c(1, NA)))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("last", c(NaN, 1)))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("options", state$options[-1]))),
         "'state' is not a state that window_groups() made"),
    list(quote(window_groups(later, 3600, 1800, by = by, max_size = 3,
                             state = broken("keys", data.frame(key = c("a", "a"))))),
         "'state' holds a key twice"),
    # the options' own refusals come first
    list(quote(window_groups(later, -1, 1800, by = by, max_size = 3, state = state)),
         "'width' must be a number of at least 0, not -1"),
    list(quote(window_groups(letters[1:4], 3600, 1800, by = by, max_size = 3, state = state)),
         "'time' must be a numeric, Date or POSIXct vector, not a character vector of length 4"),
    list(quote(window_groups(later, 3600, 1800, by = by[1:3], max_size = 3, state = state)),
         "'by' must be as long as 'time' (4), not 3"),
    # a time before its key's last one, across the chunks' boundary, at its
    # position in the chunk
    list(quote(window_groups(at[3:4] + c(60, -60), 3600, 1800, by = by[3:4], max_size = 3,
                             state = state)),
         "Element 2 of 'time' (2026-03-02 09:54:00 UTC) is earlier than the previous time of its key (2026-03-02 09:55:00 UTC)"),
    list(quote(window_groups(at[c(3, NA)], 3600, 1800, by = by[3:4], max_size = 3, state = state)),
         "Element 2 of 'time' is NA")
  )
  expect_refusals(cases)
})

test_that("a bad value in any key of a state is refused, on every kind of key table", {
  # As for cumsum_groups(): each state's last key spoiled, in the direct,
  # small and large tables, two columns and one key, for each form of the
  # state (a first time with a width, a count with max_size).
  n <- 3000
  keys <- list(small = sprintf("k%03d", rep(1:300, 10)), large = sprintf("k%04d", 1:n),
               integers = rep(1:300, 10), columns = list(rep(1:2, n / 2), 1:n),
               one = NULL)
  time <- as.double(seq_len(n))
  spoil <- list(
    group = function(s, k) { s$group[k] <- 1.5; s },
    beyond = function(s, k) { s$group[k] <- 2^53; s },
    last = function(s, k) { s$last[k] <- NaN; s },
    first = function(s, k) { s$first[k] <- s$last[k] + 1; s },
    count = function(s, k) { s$count[k] <- 0; s },
    kept_first = function(s, k) { s$first[k] <- 1; s },
    kept_count = function(s, k) { s$count[k] <- 1; s }
  )
  forms <- list(both = list(width = 100, max_size = 3), width = list(width = 100, max_size = Inf),
                count = list(width = Inf, max_size = 3))
  for (kind in names(keys)) {
    for (form in names(forms)) {
      options <- forms[[form]]
      state <- window_groups(time, options$width, 10, by = keys[[kind]],
                             max_size = options$max_size, state = TRUE)$state
      k <- length(state$group)
      for (how in names(spoil)) {
        bad <- spoil[[how]](state, k)
        # A first time or a count is a fault where the form keeps none (it
        # must be NA there); where it keeps them, these two are sound.
        if ((how == "kept_first" && options$width != Inf) ||
              (how == "kept_count" && options$max_size != Inf)) next
        for (rows in list(1:10, integer())) {
          expect_error(window_groups(time[rows] + n, options$width, 10,
                                     by = chunk_of(keys[[kind]], rows),
                                     max_size = options$max_size, state = bad),
                       "'state' is not a state that window_groups() made", fixed = TRUE,
                       class = "varkum_error", label = paste(kind, form, how, length(rows)))
        }
      }
    }
  }
})

test_that("a refused or failed chunk leaves the caller's state as it was, and usable", {
  time <- c(1, 2, 3, 4, 10, 11)
  by <- c("a", "b", "a", "b", "a", "b")
  first <- window_groups(time[1:2], gap = 2, by = by[1:2], state = TRUE)
  state <- first$state
  kept <- unserialize(serialize(state, NULL))
  # A chunk out of order (in its second row), one with other options, and
  # one whose data cannot be reached.
  expect_error(window_groups(c(3, 0), gap = 2, by = by[3:4], state = state),
               "Element 2 of 'time' (0)", fixed = TRUE)
  expect_error(window_groups(time[3:4], gap = 3, by = by[3:4], state = state), "'gap' is 3",
               fixed = TRUE)
  expect_error(window_groups(refusing(time[3:4], "dataptr"), gap = 2, by = by[3:4],
                             state = state),
               "the data are gone", fixed = TRUE)
  expect_identical(state, kept)
  second <- window_groups(time[3:6], gap = 2, by = by[3:6], state = state)
  expect_identical(c(first$value, second$value), window_groups(time, gap = 2, by = by))
})

test_that("a window chunk that runs out of memory leaves the state as it was, and usable", {
  skip_on_cran()
  skip_unless_full()
  skip_unless_capped_child()
  # The 381.5 MB result of the 5e7 times cannot be allocated under the cap.
  result <- capped_stream(
    "window_groups(c(0, 0, 1), gap = 1, by = c('a', 'b', 'a'), state = TRUE)",
    "window_groups(big, gap = 1, by = keys, state = first$state)",
    "window_groups(c(1, 5), gap = 1, by = c('a', 'b'), state = first$state)")
  expect_match(result$message, "^cannot allocate vector of size")
  expect_true(result$same)
  expect_identical(result$after, c(1, 2))
})

test_that("a window stream holds up with a garbage collection at every allocation", {
  skip_unless_full()
  time <- c(seq(0, 149, by = 1), 1000, 1000:1149)
  codes <- rep(1:7, length.out = 301)
  paths <- list(NULL, codes, sprintf("k%d", codes), list(codes, codes %% 2))
  expected <- lapply(paths, function(by) window_groups(time, 20, 3, by = by, max_size = 10))
  gctorture(TRUE)
  streamed <- lapply(paths, function(by) {
    run_windows(time, by, c(100, 100, 201, 301), width = 20, gap = 3, max_size = 10)$value
  })
  gctorture(FALSE)
  expect_identical(streamed, expected)
})

test_that("a latin1 key past the first thousand keys of a chunk reloads the carried states", {
  # The key table finds such a string once its pass is done, and starts
  # again from row 0 with fresh states: every known key must be loaded again.
  set.seed(11)
  first <- sprintf("k%04d", 1:1100)
  cafe <- iconv("caf\u00e9", "UTF-8", "latin1")
  second <- c(sample(first), cafe, cafe)
  third <- c("caf\u00e9", first[1:5])
  time <- c(seq_along(first), 2000 + seq_along(second), 5000 + seq_along(third))
  by <- c(first, second, third)
  streamed <- run_windows(time, by, c(1100, 2202, 2208), gap = 1500)
  expect_identical(streamed$value, window_groups(time, gap = 1500, by = enc2utf8(by)))
  expect_identical(nrow(streamed$state$keys), 1101L)
})

test_that("a time out of order under the other spelling of its key is refused", {
  # "caf\u00e9" in UTF-8 in the state, its last time 300; the chunk spells
  # it in latin1 and begins at time 250: one key, so out of order.
  utf8 <- rep("caf\u00e9", 300)
  first <- window_groups(as.double(1:300), gap = 5, by = utf8, state = TRUE)
  latin1 <- iconv(rep("caf\u00e9", 300), "UTF-8", "latin1")
  expect_error(window_groups(as.double(250:549), gap = 5, by = latin1, state = first$state),
               "Element 1 of 'time' (250) is earlier than the previous time of its key (300)",
               fixed = TRUE, class = "varkum_error")
  time <- as.double(301:600)
  expect_identical(window_groups(time, gap = 5, by = latin1, state = first$state)$value,
                   window_groups(c(1:300, time), gap = 5, by = c(utf8, utf8))[301:600])
})
