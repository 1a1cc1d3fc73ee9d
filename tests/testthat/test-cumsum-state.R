# cumsum_groups(state =): a stream of chunks gives what one call on all the
# rows gives, whatever the cut points, and a chunk that is refused or fails
# leaves the state the caller holds as it was.

# The stream of cumsum_groups() over the chunks that `ends` cut (see
# helper-streams.R).
run_stream <- function(weights, limit, by, ends, ..., state = TRUE, relevel = FALSE) {
  stream_of(cumsum_groups, weights, by, ends, limit, ..., state = state, relevel = relevel)
}

test_that("a stream over random cut points equals one call, for every option and key kind", {
  set.seed(28)
  for (case in 1:300) {
    n <- sample(c(0:20, 300, 301), 1)
    weights <- switch(sample(4, 1),
      round(runif(n, -1, 4), 1),
      sample(c(0.1, 0.2, 0.3, 2.5, 7, NA, NaN, Inf, -0), n, replace = TRUE),
      sample(0:4, n, replace = TRUE),
      sample(c(TRUE, FALSE, NA), n, replace = TRUE))
    labels <- c("a", "b", "c", NA, "\u00e9t\u00e9")
    by <- switch(sample(7, 1),
      NULL,
      sample(labels, n, replace = TRUE),
      sample(c(1L, 2L, 1e6L, NA), n, replace = TRUE),
      factor(sample(labels, n, replace = TRUE), levels = labels),
      sample(c(0.5, -0, 0, NaN, NA), n, replace = TRUE),
      list(sample(1:3, n, replace = TRUE), sample(c("x", "y"), n, replace = TRUE)),
      data.frame(day = as.Date("2026-01-01") + sample(0:2, n, replace = TRUE),
                 shop = factor(sample(c("p", "q"), n, replace = TRUE))))
    limit <- sample(c(0, 1, 2.5, 5, Inf), 1)
    max_size <- sample(c(1, 3, Inf), 1)
    max_groups <- sample(c(1, 2, 4, Inf), 1)
    cut <- sample(c("before", "after"), 1)
    oversized <- sample(c("alone", "rest", "error"), 1)
    value <- sample(c("group", "total"), 1)
    ends <- random_ends(n)
    label <- sprintf("case %d (n %d, %d chunks, cut %s, oversized %s, value %s)", case, n,
                     length(ends), cut, oversized, value)
    one <- tryCatch(cumsum_groups(weights, limit, by = by, max_size = max_size,
                                  max_groups = max_groups, cut = cut,
                                  oversized = oversized, value = value),
                    varkum_error = function(e) NULL)
    if (is.null(one)) {
      # The stream stops at the same element, in its chunk.
      expect_error(run_stream(weights, limit, by, ends, max_size = max_size,
                              max_groups = max_groups, cut = cut, oversized = oversized,
                              value = value),
                   class = "varkum_error", label = label)
      next
    }
    streamed <- run_stream(weights, limit, by, ends, max_size = max_size,
                           max_groups = max_groups, cut = cut, oversized = oversized,
                           value = value, relevel = case %% 2 == 0)
    expect_identical(streamed$value, one, label = label)
  }
})

test_that("keys are matched by value across chunks", {
  weights <- c(3, 4, 2, 5, 1, 4, 3)
  # "c" only in the last chunk; "b" absent from the middle one.
  by <- c("a", "b", "a", "a", "c", "b", "c")
  expect_identical(run_stream(weights, 6, by, c(2, 4, 7))$value,
                   cumsum_groups(weights, 6, by = by))
  expect_identical(run_stream(weights, 6, by, c(2, 4, 7))$value, c(1, 1, 1, 2, 1, 2, 1))

  # Factor levels that differ from chunk to chunk: by their labels.
  first <- cumsum_groups(weights[1:3], 6, by = factor(by[1:3], levels = c("b", "a")),
                         state = TRUE)
  second <- cumsum_groups(weights[4:7], 6, by = factor(by[4:7], levels = c("c", "b", "a", "z")),
                          state = first$state)
  expect_identical(c(first$value, second$value), cumsum_groups(weights, 6, by = by))
  # and so are ordered factors and factors of a class of one's own, alone
  # or as a column
  for (make in list(function(x, l) factor(x, levels = l, ordered = TRUE),
                    function(x, l) structure(factor(x, levels = l), class = c("mine", "factor")))) {
    for (wrap in list(identity, function(x) data.frame(k = x))) {
      first <- cumsum_groups(weights[1:3], 6, by = wrap(make(by[1:3], c("b", "a"))), state = TRUE)
      second <- cumsum_groups(weights[4:7], 6, by = wrap(make(by[4:7], c("c", "b", "a"))),
                              state = first$state)
      expect_identical(c(first$value, second$value), cumsum_groups(weights, 6, by = by))
    }
  }

  # A Date or POSIXct that R stores as integers in one chunk and as doubles
  # in the next, either way round: the same days.
  days <- structure(c(1L, 2L, 1L, 1L, 3L, 2L, 3L), class = "Date")
  stored <- list(days, structure(as.double(days), class = "Date"))
  for (pair in list(stored, rev(stored))) {
    first <- cumsum_groups(weights[1:3], 6, by = pair[[1]][1:3], state = TRUE)
    second <- cumsum_groups(weights[4:7], 6, by = pair[[2]][4:7], state = first$state)
    expect_identical(c(first$value, second$value), cumsum_groups(weights, 6, by = by))
    expect_identical(second$state$keys$key, structure(c(1, 2, 3), class = "Date"))
  }

  # The same string in latin1 in one chunk and in UTF-8 in the next.
  utf8 <- c("caf\u00e9", "th\u00e9")[c(1, 2, 1, 1, 2, 2, 1)]
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1[1]), "latin1")
  first <- cumsum_groups(weights[1:3], 6, by = latin1[1:3], state = TRUE)
  second <- cumsum_groups(weights[4:7], 6, by = utf8[4:7], state = first$state)
  expect_identical(c(first$value, second$value), cumsum_groups(weights, 6, by = utf8))

  # Several columns, matched by their values together.
  by <- data.frame(x = c(1, 1, 2, 2, 1, 2, 1), y = c("p", "q", "p", "q", "q", "p", "p"))
  expect_identical(run_stream(weights, 6, by, c(1, 1, 5, 7))$value,
                   cumsum_groups(weights, 6, by = by))
  expect_identical(nrow(run_stream(weights, 6, by, c(1, 1, 5, 7))$state$keys), 4L)
})

test_that("the state is a documented list that names each key with its values", {
  state <- cumsum_groups(c(4, 3, 9, 1, 20), 6, by = c("a", "b", "a", "b", "c"),
                         max_groups = 2, state = TRUE)$state
  expect_s3_class(state, "varkum_state")
  expect_identical(state$keys, data.frame(key = c("a", "b", "c")))
  expect_identical(state$group, c(2, 1, 1))
  # "a" is locked in its last group; "c" closed behind its oversized element.
  expect_identical(state$locked, c(TRUE, FALSE, FALSE))
  expect_identical(state$closed, c(FALSE, FALSE, TRUE))
  expect_identical(state$total, c(NA, 4, NA))
  expect_identical(state$count, c(NA, 2, 1))
  expect_identical(state$options, list(limit = 6, max_size = Inf, max_groups = 2,
                                       cut = "before", oversized = "alone",
                                       value = "group"))
  expect_output(print(state), "<varkum_state of cumsum_groups\\(\\): 3 keys>")
  expect_output(print(cumsum_groups(1:3, 3, state = TRUE)$state),
                "<varkum_state of cumsum_groups\\(\\): 1 key>")
  # An empty chunk at the start holds no key, and changes nothing later.
  empty <- cumsum_groups(numeric(), 6, by = character(), max_groups = 2, state = TRUE)
  expect_identical(empty$value, numeric())
  expect_identical(nrow(empty$state$keys), 0L)
  expect_identical(cumsum_groups(numeric(), 6, by = character(), max_groups = 2,
                                 state = state)$state, state)
  # Without state, the call is the plain one.
  expect_identical(cumsum_groups(c(4, 3), 6, state = NULL), c(1, 2))
})

test_that("every type of key column goes into the state as its values", {
  set.seed(7)
  n <- 301
  weights <- round(runif(n, 0, 3), 1)
  columns <- list(
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    raw = as.raw(sample(0:3, n, replace = TRUE)),
    complex = sample(c(1i, -0 + 0i, complex(real = NaN), NA), n, replace = TRUE),
    double = sample(c(0.5, -0, 0, NaN, NA), n, replace = TRUE))
  if (requireNamespace("bit64", quietly = TRUE)) {
    columns$integer64 <- bit64::as.integer64(sample(c(2^40, -1, 7), n, replace = TRUE))
  }
  for (kind in names(columns)) {
    by <- columns[[kind]]
    ends <- c(1, 100, 100, 250, n)
    streamed <- run_stream(weights, 4, by, ends)
    expect_identical(streamed$value, cumsum_groups(weights, 4, by = by), label = kind)
    firsts <- !duplicated(by)
    expect_identical(streamed$state$keys$key, by[firsts], label = kind)
  }
})

test_that("keys that R keeps in compact form stream as their values", {
  # Compact sequences and deferred strings (ALTREP) keep no elements of
  # their own: the chunk's keys are read through them, not in place.
  weights <- rep(c(1, 2, 3.5), length.out = 400)
  for (make in list(identity, as.character)) {
    first <- cumsum_groups(weights[1:150], 4, by = make(1:150), state = TRUE)
    second <- cumsum_groups(weights[151:400], 4, by = make(51:300), state = first$state)
    expect_identical(c(first$value, second$value),
                     cumsum_groups(weights, 4, by = make(c(1:150, 51:300))))
    expect_identical(second$state$keys$key, make(1:300))
  }
})

test_that("the state's key columns keep their attributes from chunk to chunk", {
  # A time zone and a difftime's units are not part of a key's value, but
  # of its column: lost, the state's times printed in another zone, and its
  # difftimes with no units.
  at <- as.POSIXct("2026-03-29 00:30", tz = "UTC") + 3600 * c(0, 1, 2, 0, 3, 1)
  wait <- as.difftime(c(5, 5, 1, 5, 2, 5), units = "mins")
  day <- as.Date("2026-03-29") + c(0, 0, 1, 0, 1, 0)
  weights <- c(1, 2, 3, 4, 5, 6)
  by <- data.frame(at = at, wait = wait, day = day)
  for (ends in list(c(2, 6), c(1, 3, 4, 6), c(0, 6))) {
    streamed <- run_stream(weights, 5, by, ends)
    expect_identical(streamed$value, cumsum_groups(weights, 5, by = by))
    first <- c(1, 2, 3, 5)
    expect_identical(streamed$state$keys,
                     data.frame(at = at[first], wait = wait[first], day = day[first]))
  }
  # One vector of times: the column named "key" keeps its zone.
  state <- run_stream(weights, 5, at, c(3, 6))$state
  expect_identical(attr(state$keys$key, "tzone"), "UTC")
  expect_identical(state$keys$key, at[c(1, 2, 3, 5)])
  # A difftime in other units would hold other keys for the same spans.
  state <- run_stream(weights, 5, by, c(2, 6))$state
  later <- by
  units(later$wait) <- "secs"
  minutes <- cumsum_groups(1, 5, by = as.difftime(1, units = "mins"), state = TRUE)$state
  expect_refusals(list(
    list(quote(cumsum_groups(weights, 5, by = later, state = state)),
         "column 2 of 'by' is a difftime in \"secs\", but the stream began in \"mins\"."),
    list(quote(cumsum_groups(60, 5, by = as.difftime(60, units = "secs"), state = minutes)),
         "'by' is a difftime in \"secs\", but the stream began in \"mins\".")))

  # A class of one's own with no `[` method keeps its class from the first
  # chunk on, alone or as a column; a chunk that stores it otherwise is
  # refused, since such keys compare by their stored values.
  # (`[` would drop the class, so each chunk is made whole.)
  mine <- function(x) structure(x, class = "mine")
  keys <- c(2L, 1L, 2L, 3L, 1L, 2L)
  for (wrap in list(identity, function(x) list(k = x))) {
    state <- TRUE
    value <- NULL
    for (rows in list(integer(), 1:2, 3, 4:6)) {
      r <- cumsum_groups(weights[rows], 5, by = wrap(mine(keys[rows])), state = state)
      value <- c(value, r$value)
      state <- r$state
    }
    expect_identical(value, cumsum_groups(weights, 5, by = keys))
    expect_identical(state$keys[[1]], mine(c(2L, 1L, 3L)))
  }
  # An S4 class built on a vector stays one in the state, and the stream goes on.
  temp <- methods::setClass("Temp", representation(unit = "character"), contains = "integer",
                            where = environment())
  first <- cumsum_groups(weights[1:3], 5, by = temp(keys[1:3], unit = "C"), state = TRUE)
  expect_true(isS4(first$state$keys$key))
  later <- cumsum_groups(weights[4:6], 5, by = temp(keys[4:6], unit = "C"), state = first$state)
  expect_identical(c(first$value, later$value), cumsum_groups(weights, 5, by = keys))
  expect_true(isS4(later$state$keys$key))
  state <- cumsum_groups(1, 5, by = mine(1L), state = TRUE)$state
  strings <- cumsum_groups(1, 5, by = list(k = mine("a")), state = TRUE)$state
  expect_refusals(list(
    list(quote(cumsum_groups(1, 5, by = mine(1), state = state)),
         "'by' is stored as double, but the stream began with integer."),
    list(quote(cumsum_groups(1, 5, by = list(k = mine(2)), state = strings)),
         "column 1 of 'by' is stored as double, but the stream began with character.")))
})

test_that("a state goes through saveRDS() and readRDS(), and the stream goes on", {
  set.seed(3)
  weights <- runif(500, 0, 3)
  by <- data.frame(k = sample(c("x", "y", "\u00e9"), 500, replace = TRUE),
                   f = factor(sample(c("u", "v"), 500, replace = TRUE)))
  first <- run_stream(weights[1:200], 4, by[1:200, ], c(100, 200), cut = "after")
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(first$state, file)
  second <- run_stream(weights[201:500], 4, by[201:500, ], c(150, 300), cut = "after",
                       state = readRDS(file))
  expect_identical(c(first$value, second$value),
                   cumsum_groups(weights, 4, by = by, cut = "after"))
})

test_that("a stream goes on in a new R session from a state saved to disk", {
  skip_on_cran()
  skip_unless_full()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  weights <- c(2, 5, 1, 3, 4, 4, 1, 2)
  by <- c("a", "b", "a", "b", "a", "c", "b", "a")
  saveRDS(cumsum_groups(weights[1:4], 5, by = by[1:4], state = TRUE)$state, file)
  later <- in_new_session(c(
    sprintf("state <- readRDS(%s)", deparse(file)),
    sprintf("r <- cumsum_groups(%s, 5, by = %s, state = state)",
            deparse(weights[5:8]), deparse(by[5:8])),
    "dput(r$value)"
  ))
  expect_identical(later, cumsum_groups(weights, 5, by = by)[5:8])
})

test_that("a chunk that does not fit the state is refused, naming what differs", {
  weights <- c(2, 5, 1, 3)
  by <- c("a", "b", "a", "b")
  state <- cumsum_groups(weights, 5, by = by, max_size = 3, state = TRUE)$state
  other_fun <- state
  other_fun$fun <- "window_groups"
  broken <- state
  broken$count <- broken$count[-1]
  halfway <- state
  halfway$group[1] <- 1.5
  endless <- state
  endless$group[1] <- Inf
  ragged <- state
  ragged$keys <- structure(list(key = "a"), class = "data.frame", row.names = 1:2)
  recoded <- state
  recoded$keys$key <- factor(recoded$keys$key)
  twice <- state
  twice$keys <- data.frame(key = c("a", "a"))
  cases <- list(
    list(quote(cumsum_groups(weights, 6, by = by, max_size = 3, state = state)),
         "'limit' is 6, but the stream began with limit = 5"),
    list(quote(cumsum_groups(weights, 5, by = by, state = state)),
         "'max_size' is Inf, but the stream began with max_size = 3"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, max_groups = 2, state = state)),
         "'max_groups' is 2, but the stream began with max_groups = Inf"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, value = "total", state = state)),
         "'value' is \"total\", but the stream began with value = \"group\""),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, cut = "after", state = state)),
         "'cut' is \"after\", but the stream began with cut = \"before\""),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, oversized = "rest", state = state)),
         "'oversized' is \"rest\", but the stream began with oversized = \"alone\""),
    list(quote(cumsum_groups(weights, 5, by = factor(by), max_size = 3, state = state)),
         "'by' is of class factor, but the stream began with character"),
    list(quote(cumsum_groups(weights, 5, by = data.frame(key = by), max_size = 3, state = state)),
         "'by' has columns named \"key\", but the stream began with a vector of keys"),
    list(quote(cumsum_groups(weights, 5, by = list(by, by), max_size = 3, state = state)),
         "'by' has 2 unnamed columns, but the stream began with a vector of keys"),
    list(quote(cumsum_groups(weights, 5, max_size = 3, state = state)),
         "'by' is NULL, but the stream began with keys"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3,
                             state = cumsum_groups(1, 5, max_size = 3, state = TRUE)$state)),
         "'by' has keys, but the stream began with by = NULL"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = other_fun)),
         "'state' was made by window_groups(), not by cumsum_groups()"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = list())),
         "'state' must be TRUE, to begin a stream, or the state that the last call of the stream returned, not a list of length 0"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = FALSE)),
         "not a logical vector of length 1"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = unclass(state))),
         "not a list of length 9"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = broken)),
         "'state' is not a state that cumsum_groups() made"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = halfway)),
         "'state' is not a state that cumsum_groups() made"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = endless)),
         "'state' is not a state that cumsum_groups() made"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = ragged)),
         "'state' is not a state that cumsum_groups() made"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = recoded)),
         "'state' is not a state that cumsum_groups() made"),
    list(quote(cumsum_groups(weights, 5, by = by, max_size = 3, state = twice)),
         "'state' holds a key twice"),
    # the options' own refusals come first
    list(quote(cumsum_groups(weights, -1, by = by, max_size = 3, state = state)),
         "'limit' must be")
  )
  expect_refusals(cases)
})

test_that("a bad value in any key of a state is refused, on every kind of key table", {
  # Keys of each kind the key table walks: integers in a direct table,
  # strings in its small table and past 1024 keys in its large one, two
  # columns, and one key; each state's last key is spoiled.
  n <- 3000
  keys <- list(small = sprintf("k%03d", rep(1:300, 10)), large = sprintf("k%04d", 1:n),
               integers = rep(1:300, 10), columns = list(rep(1:2, n / 2), 1:n),
               one = NULL)
  weights <- rep(c(1, 4), n / 2)
  spoil <- list(
    group = function(s, k) { s$group[k] <- 1.5; s },
    endless = function(s, k) { s$group[k] <- Inf; s },
    # past 2^53 - 1 the key's next group would get the same number
    beyond = function(s, k) { s$group[k] <- 2^53; s },
    flags = function(s, k) { s$locked[k] <- s$closed[k] <- TRUE; s },
    flag_na = function(s, k) { s$closed[k] <- NA; s },
    count = function(s, k) { s$count[k] <- 2.5; s },
    unlocked_na = function(s, k) { s$count[k] <- NA; s }
  )
  for (kind in names(keys)) {
    state <- cumsum_groups(weights, 5, by = keys[[kind]], max_size = 3, state = TRUE)$state
    k <- length(state$group)
    for (how in names(spoil)) {
      bad <- spoil[[how]](state, k)
      for (rows in list(1:10, integer())) {
        expect_error(cumsum_groups(weights[rows], 5, by = chunk_of(keys[[kind]], rows),
                                   max_size = 3, state = bad),
                     "'state' is not a state that cumsum_groups() made", fixed = TRUE,
                     class = "varkum_error", label = paste(kind, how, length(rows)))
      }
    }
  }
})

test_that("a refused or failed chunk leaves the caller's state as it was, and usable", {
  weights <- c(2, 5, 1, 3, 9, 1)
  by <- c("a", "b", "a", "b", "a", "b")
  first <- cumsum_groups(weights[1:2], 5, by = by[1:2], oversized = "error", state = TRUE)
  state <- first$state
  kept <- unserialize(serialize(state, NULL))
  # A chunk whose oversized element stops it, one with other options, one
  # whose weights R cannot convert, and one whose data cannot be reached.
  expect_error(cumsum_groups(weights[3:5], 5, by = by[3:5], oversized = "error", state = state),
               "Element 3 of 'weights' (9)", fixed = TRUE)
  expect_error(cumsum_groups(weights[3:5], 4, by = by[3:5], oversized = "error", state = state),
               "'limit' is 4", fixed = TRUE)
  expect_error(cumsum_groups(letters[3:5], 5, by = by[3:5], oversized = "error", state = state),
               "'weights'", class = "varkum_error")
  expect_error(cumsum_groups(refusing(weights[3:4], "dataptr"), 5, by = by[3:4],
                             oversized = "error", state = state),
               "the data are gone", fixed = TRUE)
  expect_identical(state, kept)
  second <- cumsum_groups(weights[3:4], 5, by = by[3:4], oversized = "error", state = state)
  expect_identical(c(first$value, second$value),
                   cumsum_groups(weights[1:4], 5, by = by[1:4], oversized = "error"))
})

# The two recipes of the vignette's section "Larger than memory, and larger
# than one machine", as it writes them.
vignette_transfers <- function() {
  set.seed(8)
  data.frame(user = sample(sprintf("u%02d", 1:40), 5000, replace = TRUE),
             mb = round(rlnorm(5000, meanlog = 2.5, sdlog = 0.8), 1))
}

test_that("the vignette's file read in chunks gives the groups of one call", {
  transfers <- vignette_transfers()
  file <- tempfile(fileext = ".csv")
  out <- tempfile(fileext = ".csv")
  on.exit(unlink(c(file, out)))
  write.csv(transfers, file, row.names = FALSE)
  input <- file(file, open = "r")
  header <- readLines(input, n = 1)
  state <- TRUE
  repeat {
    lines <- readLines(input, n = 700)
    if (length(lines) == 0) break
    chunk <- read.csv(text = c(header, lines), colClasses = c("character", "numeric"))
    r <- cumsum_groups(chunk$mb, 100, by = chunk$user, state = state)
    state <- r$state
    chunk$batch <- r$value
    write.table(chunk, out, sep = ",", row.names = FALSE,
                col.names = !file.exists(out), append = file.exists(out))
  }
  close(input)
  batched <- read.csv(out, colClasses = c("character", "numeric", "numeric"))
  expect_identical(batched$batch, cumsum_groups(transfers$mb, 100, by = transfers$user))
  expect_identical(nrow(state$keys), 40L)
})

test_that("the vignette's keys spread over a two-worker PSOCK cluster give the groups of one call", {
  skip_on_cran()
  skip_unless_full()
  lib <- dirname(getNamespaceInfo("Varkum", "path"))
  skip_if_not(file.exists(file.path(lib, "Varkum", "Meta", "package.rds")),
              "needs Varkum installed in a library, for the workers")
  # The workers load the Varkum this session loaded.
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(c(lib, .libPaths()), collapse = ":"))
  on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old))
  cl <- tryCatch(parallel::makePSOCKcluster(2), error = function(e) NULL)
  skip_if(is.null(cl), "a PSOCK worker could not start")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  transfers <- vignette_transfers()
  partition <- match(transfers$user, unique(transfers$user)) %% length(cl) + 1
  rows <- split(seq_len(nrow(transfers)), partition)
  pieces <- lapply(rows, function(i) transfers[i, ])
  results <- parallel::parLapply(cl, pieces, function(piece) {
    Varkum::cumsum_groups(piece$mb, 100, by = piece$user)
  })
  batch <- numeric(nrow(transfers))
  batch[unlist(rows)] <- unlist(results)
  expect_identical(batch, cumsum_groups(transfers$mb, 100, by = transfers$user))
  # The workers ran the grouping, each in a process of its own.
  pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
  expect_length(setdiff(unique(pids), Sys.getpid()), 2)
})

test_that("a chunk that runs out of memory leaves the state as it was, and usable", {
  skip_on_cran()
  skip_unless_full()
  skip_unless_capped_child()
  # The 381.5 MB result of the 5e7 weights cannot be allocated under the cap.
  result <- capped_stream(
    "cumsum_groups(c(2, 3, 4), 5, by = c('a', 'b', 'a'), state = TRUE)",
    "cumsum_groups(big, 5, by = keys, state = first$state)",
    "cumsum_groups(c(1, 1), 5, by = c('a', 'b'), state = first$state)")
  expect_match(result$message, "^cannot allocate vector of size")
  expect_true(result$same)
  expect_identical(result$after, c(2, 1))
})

test_that("a stream holds up with a garbage collection at every allocation", {
  skip_unless_full()
  weights <- c(rep(1, 150), 1000, rep(1L, 150))
  by <- rep(c("x", "y", "z"), length.out = 301)
  expected <- cumsum_groups(weights, 20, by = by)
  gctorture(TRUE)
  streamed <- run_stream(weights, 20, by, c(100, 100, 201, 301))
  gctorture(FALSE)
  expect_identical(streamed$value, expected)
})

test_that("a state's key columns are matched by name, not by their place", {
  by <- data.frame(a = c("x", "y"), b = c("y", "x"))
  state <- cumsum_groups(c(1, 3.5), 4, by = by, state = TRUE)$state
  chunk <- data.frame(a = "x", b = "y")
  expect_identical(cumsum_groups(3, 4, by = chunk, state = state)$value,
                   cumsum_groups(c(1, 3.5, 3), 4, by = rbind(by, chunk))[3])
  moved <- state
  moved$keys <- moved$keys[c("b", "a")]
  renamed <- state
  names(renamed$keys) <- c("p", "q")
  for (bad in list(moved, renamed)) {
    expect_error(cumsum_groups(3, 4, by = chunk, state = bad),
                 "'state' is not a state that cumsum_groups() made", fixed = TRUE)
  }
  # The columns of an unnamed list are named as group_table() names them;
  # the state of such a list that 0.3.0 saved named them "key" and NA.
  columns <- list(c("x", "y", "x"), c(1L, 2L, 1L))
  state <- cumsum_groups(c(1, 3.5, 3), 4, by = columns, state = TRUE)$state
  expect_named(state$keys, c("key1", "key2"))
  old <- state
  names(old$keys) <- c("key", NA)
  later <- list("y", 2L)
  expected <- cumsum_groups(c(1, 3.5, 3, 1), 4, by = Map(c, columns, later))[4]
  expect_identical(cumsum_groups(1, 4, by = later, state = state)$value, expected)
  expect_identical(cumsum_groups(1, 4, by = later, state = old)$value, expected)
})

test_that("a state saved by Varkum 0.3.0 goes on", {
  # Made by 0.3.0 from cumsum_groups(c(4, 3, 9, 1, 20, 2), 6, by = c("a",
  # "b", "a", "b", "c", "\u00e9"), max_groups = 2, state = TRUE).
  state <- readRDS(test_path("fixtures", "cumsum-state-0.3.0.rds"))
  weights <- c(4, 3, 9, 1, 20, 2, 5, 2, 1, 7, 3)
  by <- c("a", "b", "a", "b", "c", "\u00e9", "b", "\u00e9", "c", "d", "a")
  r <- cumsum_groups(weights[7:11], 6, by = by[7:11], max_groups = 2, state = state)
  expect_identical(r$value, cumsum_groups(weights, 6, by = by, max_groups = 2)[7:11])
})

test_that("a latin1 key past the first thousand keys of a chunk reloads the carried states", {
  # The key table finds such a string once its pass is done, and starts
  # again from row 0 with fresh states: every known key must be loaded again.
  set.seed(12)
  first <- sprintf("k%04d", 1:1100)
  cafe <- iconv("caf\u00e9", "UTF-8", "latin1")
  by <- c(first, sample(first), cafe, cafe, "caf\u00e9", first[1:5])
  weights <- rep(c(1, 2), length.out = length(by))
  streamed <- run_stream(weights, 3, by, c(1100, 2202, 2208))
  expect_identical(streamed$value, cumsum_groups(weights, 3, by = by))
  expect_identical(nrow(streamed$state$keys), 1101L)
})

test_that("integer keys stream alike wherever the state's and the chunk's values lie", {
  # The state's keys and the chunk's are read from their own vectors, over
  # the range of both: chunks below, above and across the state's keys, NA
  # on either side or alone, logical keys, a compact sequence, and values
  # too far apart for one table of their range.
  set.seed(34)
  n <- 600
  cases <- list(
    below = c(sample(500:520, 300, TRUE), sample(1:20, 300, TRUE)),
    above = c(sample(1:20, 300, TRUE), sample(1e6 + 1:20, 300, TRUE)),
    across = sample(c(-5:5, NA), n, TRUE),
    na_first = c(rep(NA, 300), sample(1:3, 300, TRUE)),
    na_after = c(sample(1:3, 300, TRUE), rep(NA, 300)),
    apart = c(sample(1:300, 300, TRUE), sample(.Machine$integer.max - 0:300, 300, TRUE)),
    logical = sample(c(TRUE, FALSE, NA), n, TRUE))
  weights <- round(runif(n, 0, 3), 1)
  for (name in names(cases)) {
    by <- cases[[name]]
    if (!is.logical(by)) by <- as.integer(by)
    for (ends in list(c(300, n), c(1, 299, 300, 301, n))) {
      expect_identical(run_stream(weights, 4, by, ends, max_groups = 3)$value,
                       cumsum_groups(weights, 4, by = by, max_groups = 3), label = name)
    }
  }
  # A chunk of keys 1:300 as R keeps them, unexpanded.
  by <- c(sample(1:300, 300, TRUE), 1:300)
  first <- cumsum_groups(weights[1:300], 4, by = by[1:300], state = TRUE)
  second <- cumsum_groups(weights[301:600], 4, by = 301:600 - 300L, state = first$state)
  expect_identical(c(first$value, second$value), cumsum_groups(weights, 4, by = by))
})

test_that("a key in latin1 and in UTF-8 is one key even where the other spelling would be refused", {
  # The key "caf\u00e9" has reached its last group (max_groups = 2) in the
  # state, in UTF-8; the chunk spells it in latin1 and begins with an
  # element above the limit, which oversized = "error" refuses only in a
  # key that has not.
  cafe <- c(rep("caf\u00e9", 300), iconv(rep("caf\u00e9", 300), "UTF-8", "latin1"))
  by <- ifelse(seq_along(cafe) %% 3 == 0, sprintf("k%d", seq_along(cafe) %% 7), cafe)
  weights <- rep(1, 600)
  weights[301] <- 10
  one <- cumsum_groups(weights, 5, by = enc2utf8(by), max_groups = 2, oversized = "error")
  expect_identical(run_stream(weights, 5, by, c(300, 600), max_groups = 2,
                              oversized = "error")$value, one)
  # A key new in the chunk is refused at that element, as one call refuses it.
  by[301] <- "new"
  expect_error(cumsum_groups(weights, 5, by = by, max_groups = 2, oversized = "error"),
               "Element 301 of 'weights'", class = "varkum_error")
  first <- cumsum_groups(weights[1:300], 5, by = by[1:300], max_groups = 2, oversized = "error",
                         state = TRUE)
  expect_error(cumsum_groups(weights[301:600], 5, by = by[301:600], max_groups = 2,
                             oversized = "error", state = first$state),
               "Element 1 of 'weights'", class = "varkum_error")
})
