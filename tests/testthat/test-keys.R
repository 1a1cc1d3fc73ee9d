# The native key table behind every `by`: which rows are one key, and the
# order of the keys, against match()'s numbering.

# Codes from 1 by first appearance, rows equal in every column one key, as
# match() compares each column.
reference_codes <- function(by) {
  columns <- if (is.list(by)) unname(as.list(by)) else list(by)
  per_column <- lapply(columns, function(x) {
    if (inherits(x, "integer64")) x <- as.character(x)
    match(x, unique(x))
  })
  keys <- do.call(paste, per_column)
  match(keys, unique(keys))
}

# Two views of the table's numbering that the functions give: each row's
# place within its key (cumsum_groups() with a limit of one unit weight),
# and each key's total of integer weights in the order of first appearance
# (balanced_limit() with one group, exact in doubles).
rank_in_key <- function(codes) as.numeric(ave(seq_along(codes), codes, FUN = seq_along))
key_totals <- function(weights, codes) {
  unname(vapply(split(weights, factor(codes, levels = unique(codes))), sum, 0))
}

expect_numbered_as_match <- function(by, label) {
  codes <- reference_codes(by)
  n <- length(codes)
  weights <- as.double(seq_len(n) %% 7 + 1)
  expect_identical(cumsum_groups(rep(1, n), 1, by = by), rank_in_key(codes), label = label)
  expect_identical(unname(balanced_limit(weights, 1, by = by)), key_totals(weights, codes),
                   label = label)
  expect_identical(balanced_groups(weights, 1, by = by), rep(1, n), label = label)
}

kinds <- function(n) {
  int_extremes <- c(.Machine$integer.max, -.Machine$integer.max, NA, 0L, 1L, -1L)
  dbl_specials <- c(0, -0, NaN, NA, Inf, -Inf, .Machine$double.xmax, -.Machine$double.xmax,
                    2^-1074, 1, 1 + .Machine$double.eps, 0.1 + 0.2, 0.3)
  list(
    "integer, dense" = sample(c(1:20, NA), n, replace = TRUE),
    "integer, wide" = sample(c(int_extremes, sample.int(1e9, 30)), n, replace = TRUE),
    "logical" = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    "factor" = factor(sample(c(letters[1:6], NA), n, replace = TRUE), levels = letters[6:1]),
    "double" = sample(c(dbl_specials, runif(20)), n, replace = TRUE),
    "double with NaN payloads" = sample(c(NA, NaN, -NaN, suppressWarnings(sqrt(-1)), NA_real_ * -1, 0, -0),
                                        n, replace = TRUE),
    "character" = sample(c(NA, "", "a", "A", "a ", strrep("k", 40), "NA"), n, replace = TRUE),
    "Date" = as.Date("2026-01-01") + sample(c(-3:3, NA), n, replace = TRUE),
    "POSIXct" = as.POSIXct("2026-12-21 12:00:00", tz = "UTC") +
      sample(c(0, 0.5, 3600, -1, NA), n, replace = TRUE),
    "difftime" = as.difftime(sample(c(1, 2, NA, -0, 0), n, replace = TRUE), units = "mins"),
    "complex" = sample(c(1 + 1i, 1 - 1i, 0i, complex(real = -0, imaginary = 0),
                         complex(real = NA, imaginary = 1), complex(real = 1, imaginary = NA),
                         complex(real = NaN, imaginary = 1), complex(real = 1, imaginary = NaN)),
                       n, replace = TRUE),
    "raw" = as.raw(sample(c(0, 1, 255), n, replace = TRUE)),
    "compact sequence" = seq_len(n),
    "two columns" = list(sample(1:3, n, replace = TRUE), sample(c("x", "y", NA), n, replace = TRUE)),
    "data frame" = data.frame(a = sample(c(0.5, NaN, NA, -0, 0), n, replace = TRUE),
                              b = sample(c(TRUE, FALSE), n, replace = TRUE),
                              c = factor(sample(c("u", "v"), n, replace = TRUE))),
    "integer, logical and factor columns" = data.frame(
      a = sample(c(-2:2, NA), n, replace = TRUE),
      b = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
      c = factor(sample(c("u", "v", NA), n, replace = TRUE))),
    "compact sequence and integers" = list(seq_len(n) %/% 50L, rev(seq_len(n)) %% 3L),
    "wide integer pairs" = list(sample(c(int_extremes, 5:9), n, replace = TRUE),
                                sample.int(1e9, n, replace = TRUE))
  )
}

test_that("every kind of key is numbered as match() numbers it", {
  set.seed(24)
  # A few hundred rows, of both parities, for the sanitizers; then enough
  # keys for the table to grow and to fetch ahead.
  for (n in c(300, 301, 40000)) {
    cases <- kinds(n)
    for (name in names(cases)) {
      expect_numbered_as_match(cases[[name]], sprintf("%s, n = %d", name, n))
    }
  }
  # Interleaved keys of many values, hashed: every integer apart, doubles
  # that differ in their last bit.
  keys <- sample.int(.Machine$integer.max, 30000)[sample.int(30000, 60000, replace = TRUE)]
  expect_numbered_as_match(keys, "hashed integers")
  expect_numbered_as_match(1 + keys * .Machine$double.eps, "doubles one bit apart")
  expect_numbered_as_match(as.character(keys), "strings")
})

test_that("the table of the first keys grows and hands them over at any count", {
  # The first 1024 keys of a pass live in a small table that doubles every
  # few dozen keys and then moves its keys, in order, to the large one:
  # counts on either side of each step, a few hundred rows at the least.
  set.seed(1024)
  for (m in c(31, 33, 300, 1023, 1024, 1025, 3000)) {
    values <- runif(m)
    rows <- c(sample.int(m), sample.int(m, 2 * m, replace = TRUE))
    label <- sprintf("%d keys", m)
    expect_numbered_as_match(values[rows], paste(label, "(doubles)"))
    expect_numbered_as_match(sprintf("k%.17g", values)[rows], paste(label, "(strings)"))
  }
})

test_that("runs of one key spelled in different bits are one key", {
  # Runs end where the stored elements differ, which equal keys may do (-0
  # and 0, NaN payloads, NA's sign): such a run is one key however its
  # spellings interleave, short runs and runs past eight rows alike, in the
  # small table, the large one and a direct table.
  spellings <- list(c(0, -0), c(NaN, -NaN, suppressWarnings(sqrt(-1))), c(NA, NA_real_ * -1))
  runs_of <- function(values, n_runs) {
    lengths <- sample(c(1:3, 9:40), n_runs, replace = TRUE)
    picks <- sample.int(length(values), n_runs, replace = TRUE)
    unlist(lapply(seq_len(n_runs), function(r) {
      v <- values[[picks[r]]]
      v[sample.int(length(v), lengths[r], replace = TRUE)]
    }))
  }
  set.seed(8)
  few <- runs_of(c(spellings, as.list(c(1.5, 2.5))), 20)
  expect_numbered_as_match(few[seq_len(300)], "few keys")
  many <- runs_of(c(spellings, as.list(runif(20000))), 6000)
  expect_numbered_as_match(many, "many keys")
  expect_numbered_as_match(as.Date(many, origin = "1970-01-01"), "Date")
  # Integers and codes, whose runs end where the values change.
  expect_numbered_as_match(as.integer(round(few * 10)), "integers")
  expect_numbered_as_match(data.frame(a = few, b = rev(few)), "two columns")
})

test_that("keys that change between runs and random order give each key's groups", {
  # cumsum_groups() walks a direct or a small table either by runs of one
  # key or row by row, chosen from the first rows of every 16384: stretches
  # of sorted and of shuffled keys, of every length, and the four forms of
  # the rule, whose state carries over from one way to the other; a few
  # hundred rows for the sanitizers.
  set.seed(16384)
  values <- list(logical = c(TRUE, FALSE, NA), integer = c(-3:3, NA),
                 character = c("a", "b", NA, "c"), double = c(0.5, -0, NaN, NA))
  mixed <- function(v, lengths) {
    unlist(lapply(seq_along(lengths), function(s) {
      x <- sample(v, lengths[s], replace = TRUE)
      if (s %% 2 == 1) sort(x, na.last = TRUE) else x
    }))
  }
  forms <- list(list("before", "group"), list("after", "group"), list("before", "total"),
                list("after", "total"))
  for (lengths in list(c(100, 90, 110), c(20000, 9000, 30000, 700, 17000))) {
    for (kind in names(values)) {
      by <- mixed(values[[kind]], lengths)
      weights <- runif(length(by))
      for (form in forms) {
        expect_identical(
          cumsum_groups(weights, 2.5, by = by, max_size = 4, cut = form[[1]], value = form[[2]]),
          reference_cumsum(weights, 2.5, by, max_size = 4, cut = form[[1]], value = form[[2]]),
          label = sprintf("%s, %d rows, %s", kind, length(by), paste(form, collapse = " ")))
      }
    }
  }
})

test_that("a key of any bit pattern is a key, the mark of an empty slot included", {
  # The table of the first thousand keys or so once marked its empty slots
  # with one 64-bit pattern, and gave a key of those bits its state beside
  # the slots: such a key, before the table grows into the large one and
  # after, as any other.
  bits <- as.raw(c(0xD5, 0xEE, 0xE5, 0xA7, 0xC1, 0xB0, 0x1E, 0x5D))
  marker <- readBin(bits, "double", size = 8, endian = "little")
  set.seed(2048)
  for (n in c(300, 301)) {
    expect_numbered_as_match(sample(c(marker, 1, 2, NA), n, replace = TRUE), "few keys")
  }
  many <- c(marker, runif(5000), marker)[sample.int(5002, 12000, replace = TRUE)]
  expect_numbered_as_match(c(marker, many, marker), "many keys")
  skip_if_not_installed("bit64")
  as64 <- function(x) structure(x, class = "integer64")
  expect_numbered_as_match(as64(sample(c(marker, 1, 2), 300, replace = TRUE)), "integer64")
})

test_that("integer64 keys are numbered by value, negative ones included", {
  skip_if_not_installed("bit64")
  k <- bit64::as.integer64(c(-1, -2, -1, 5))
  for (by in list(k, list(k), data.frame(k = k))) {
    expect_identical(cumsum_groups(c(1, 1, 1, 1), 1, by = by), c(1, 1, 2, 1))
    expect_identical(balanced_limit(c(1, 2, 3, 4), 1, by = by), c(4, 2, 4))
    expect_identical(balanced_groups(c(1, 2, 3, 4), 2, by = by), c(1, 1, 2, 1))
  }
  set.seed(64)
  values <- bit64::as.integer64(c("-9223372036854775807", "9223372036854775807", "0", "-1", NA,
                                  "4503599627370497", "4503599627370496"))
  for (n in c(300, 301)) {
    by <- values[sample.int(length(values), n, replace = TRUE)]
    expect_numbered_as_match(by, "integer64")
    expect_numbered_as_match(list(by, rep(1:2, length.out = n)), "integer64 with integers")
  }
})

test_that("latin1, native and UTF-8 spellings of a string are one key, bytes another", {
  utf8 <- enc2utf8("caf\u00e9")
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  native <- utf8
  Encoding(native) <- "unknown"
  bytes <- latin1
  Encoding(bytes) <- "bytes"
  expect_identical(Encoding(c(utf8, latin1, bytes)), c("UTF-8", "latin1", "bytes"))
  spellings <- c(utf8, latin1, bytes, "tea", native)
  # utf8, latin1 and (in a UTF-8 locale) native are one key; bytes are
  # their own, as they equal only the same bytes so marked.
  one <- if (l10n_info()[["UTF-8"]]) c(1, 1, 2, 3, 1) else c(1, 1, 2, 3, 4)
  for (n in c(300, 301)) {
    index <- rep_len(seq_along(spellings), n)
    by <- spellings[index]
    codes <- one[index]
    expect_identical(cumsum_groups(rep(1, n), 1, by = by), rank_in_key(codes))
    weights <- as.double(index)
    expect_identical(unname(balanced_limit(weights, 1, by = by)), key_totals(weights, codes))
    expect_identical(cumsum_groups(rep(1, n), 1, by = list(by, rep(1L, n))), rank_in_key(codes))
  }
  # The name of a merged key is its first spelling.
  expect_identical(names(balanced_limit(c(1, 2, 3), 1, by = c(latin1, utf8, "tea"))),
                   c(latin1, "tea"))
})

test_that("a key that must be translated, found late, gives the groups of one key", {
  utf8 <- enc2utf8("\u00e9t\u00e9")
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  set.seed(3)
  n <- 5000
  by <- sample(c(utf8, "a", "b"), n, replace = TRUE)
  by[n] <- latin1
  weights <- runif(n)
  expect_identical(cumsum_groups(weights, 2, by = by, max_groups = 3, oversized = "rest"),
                   reference_cumsum(weights, 2, reference_codes(by), max_groups = 3,
                                    oversized = "rest"))
  # Counted as two keys, the latin1 row would open a group of its own and be
  # refused; as one key, it joins the key's last group.
  expect_identical(cumsum_groups(c(1, 1, 5), 1, by = c(utf8, utf8, latin1), max_groups = 2,
                                 oversized = "error"), c(1, 2, 2))
})

test_that("crafted keys take no more than 20 times as long as random keys", {
  # The one timed test: keys that collide under a fixed hash made the old
  # table quadratic, a blow-up of several hundred times at these sizes. It
  # takes some ten seconds, so it runs in the full tier.
  skip_unless_full()
  skip_on_cran()
  skip_if(under_valgrind(), "too slow under valgrind to time")
  set.seed(2063)
  lattice <- as.integer(as.vector(outer(-128:128, -128:128,
                                        function(a, b) a * 832040 + b * 1346269)))
  count <- length(lattice)
  crafted <- list(
    "Fibonacci lattice" = lattice,
    "multiples of 2063" = seq_len(count) * 2063L,
    "multiples of 196418" = (-10932:10932) * 196418L,
    "multiples of 2^15" = as.integer(seq_len(count) * 32768 - 2^31),
    "doubles one bit apart" = 1 + seq_len(count) * .Machine$double.eps
  )
  fastest <- function(f) min(replicate(3, system.time(f())[["elapsed"]]))
  timed <- function(keys, weights) {
    max(fastest(function() cumsum_groups(weights, 1, by = keys)),
        fastest(function() balanced_limit(weights, 2, by = keys)))
  }
  for (name in names(crafted)) {
    keys <- rep(sample(crafted[[name]]), 2)
    random <- rep(sample.int(.Machine$integer.max, length(crafted[[name]])), 2)
    weights <- runif(length(keys))
    # Timer resolution: a millisecond at least.
    baseline <- max(timed(random, weights), 0.001)
    took <- timed(keys, weights)
    expect_lt(took, 20 * baseline,
              label = sprintf("%s (%.3f s against %.3f s)", name, took, baseline))
  }
})

test_that("the key table holds at most 64 bytes per key at its peak", {
  skip_if_not(identical(Sys.getenv("VARKUM_FULL_TESTS"), "true"), "full tier: new R sessions")
  skip_if_not(file.exists("/proc/self/clear_refs"), "needs Linux's peak resident size")
  skip_if(under_valgrind() || under_asan(), "their allocators change the resident size")
  # Peak resident size above that before the call, less the result, over
  # the number of keys: VmHWM, reset before the call.
  per_key <- function(setup, call) {
    in_new_session(c(
      setup,
      "invisible(gc(full = TRUE))",
      "peak <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024",
      "rss <- function() as.numeric(gsub('[^0-9]', '', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) * 1024",
      "cat('5', file = '/proc/self/clear_refs')",
      "before <- rss()",
      sprintf("result <- %s", call),
      "dput((peak() - before - 8 * length(result)) / keys)"
    ))
  }
  wide <- "keys <- 2e6; by <- sample.int(.Machine$integer.max, keys); w <- runif(keys)"
  expect_lt(per_key(wide, "cumsum_groups(w, 1, by = by)"), 64)
  strings <- "keys <- 2e6; by <- paste0('k', sample.int(1e9, keys)); w <- runif(keys)"
  expect_lt(per_key(strings, "cumsum_groups(w, 1, by = by)"), 64)
  many <- "by <- sample.int(1e8, 2e6, replace = TRUE); keys <- length(unique(by)); w <- runif(2e6)"
  expect_lt(per_key(many, "cumsum_groups(w, 1, by = by)"), 64)
})
