test_that("groups follow the rule within each key", {
  cases <- list(
    # weights, limit, options, expected
    list(c(2, 3, 1, 4, 5), 5, list(), c(1, 1, 2, 2, 3)),
    list(c(2, 3, 1, 4, 5), 5, list(cut = "after"), c(1, 1, 1, 2, 2)),
    # an oversized element: alone, with the rest, or in the last group
    list(c(2, 9, 1), 5, list(), c(1, 2, 3)),
    list(c(2, 9, 1), 5, list(oversized = "rest"), c(1, 2, 2)),
    list(c(2, 9, 1), 5, list(oversized = "rest", max_groups = 4), c(1, 4, 4)),
    list(c(2, 9, 1), 5, list(max_groups = 2), c(1, 2, 2)),
    list(c(9, 1, 1), 5, list(), c(1, 2, 2)),
    list(c(9, 1, 1), 5, list(oversized = "rest"), c(1, 1, 1)),
    list(c(2, 9, 9, 1), 5, list(cut = "after"), c(1, 1, 2, 3)),
    # the last group takes everything, so nothing there is refused
    list(c(9, 9), 5, list(max_groups = 1, oversized = "error"), c(1, 1)),
    list(c(1, 9, 9), 5, list(max_groups = 2, oversized = "error"), c(1, 2, 2)),
    # NaN and NA weights fit no group; after the cut they close theirs
    list(c(1, NaN, 1), 5, list(), c(1, 2, 3)),
    list(c(1, NA, 1), 5, list(oversized = "rest"), c(1, 2, 2)),
    list(c(1, NaN, 1), 5, list(cut = "after"), c(1, 1, 2)),
    list(c(1L, NA, 1L), 5, list(), c(1, 2, 3)),
    # at most max_size elements, before or after the cut
    list(rep(1, 7), Inf, list(max_size = 3), c(1, 1, 1, 2, 2, 2, 3)),
    list(rep(1, 7), Inf, list(max_size = 3, cut = "after"), c(1, 1, 1, 2, 2, 2, 3)),
    list(rep(1, 4), 2.5, list(max_size = 1), c(1, 2, 3, 4)),
    # an infinite limit: one group, whatever the totals
    list(c(1e308, 1e308, 1), Inf, list(), c(1, 1, 1)),
    list(c(Inf, -Inf), Inf, list(), c(1, 2)),
    # negative weights lower the total
    list(c(3, -2, 3, 1), 4, list(), c(1, 1, 1, 2)),
    # every addition is rounded: 0.1 + 0.2 + 0.3 is just above 0.6
    list(c(0.1, 0.2, 0.3), 0.6, list(), c(1, 1, 2)),
    list(c(0.1, 0.2, 0.3, 0.1), 0.6, list(cut = "after"), c(1, 1, 1, 2)),
    list(c(0.5, 0.1, 0.2, 0.3), 0.6, list(cut = "after"), c(1, 1, 1, 2)),
    # a zero limit holds zero weights only
    list(c(0, 0, 1, 0), 0, list(), c(1, 1, 2, 3)),
    list(c(0, 0, 1, 0), -0, list(cut = "after"), c(1, 1, 1, 2)),
    # logical weights count as 0 and 1
    list(c(TRUE, TRUE, FALSE, TRUE), 1, list(), c(1, 2, 2, 3)),
    # no weights
    list(numeric(), 5, list(), numeric()),
    list(integer(), 5, list(by = character()), numeric())
  )
  for (case in cases) {
    args <- c(list(case[[1]], case[[2]]), case[[3]])
    expect_identical(do.call(cumsum_groups, args), case[[4]],
                     label = sprintf("cumsum_groups(c(%s), %s, %s)", toString(case[[1]]),
                                     case[[2]], deparse(case[[3]])))
  }
})

test_that("each key is grouped on its own, in the stored order of its elements", {
  weights <- c(2, 2, 2, 2, 2, 2, 9, 1)
  by <- c("a", "b", "a", "b", "a", NA, "b", NA)
  expected <- c(1, 1, 1, 1, 2, 1, 2, 1)
  expect_identical(cumsum_groups(weights, 4, by = by), expected)
  # the same keys in every form the function takes
  forms <- list(
    character = by, factor = factor(by), factor_with_unused_levels = factor(by, c("z", "b", "a")),
    integer = match(by, c("b", "a")), double = as.double(match(by, c("b", "a"))),
    logical = c(a = TRUE, b = FALSE)[by], list = list(by), data_frame = data.frame(by),
    two_columns = list(by, rep(1, 8)), classed = structure(match(by, c("b", "a")), class = "id")
  )
  for (form in names(forms)) {
    expect_identical(cumsum_groups(weights, 4, by = forms[[form]]), expected, label = form)
  }
  # rows equal in every column form one key
  expect_identical(cumsum_groups(rep(1, 6), 1.5, by = list(c(1, 1, 1, 1, 2, 2), c("x", "y", "x", "y", "x", "x"))),
                   c(1, 1, 2, 2, 1, 2))
  expect_identical(cumsum_groups(rep(1, 4), 1, by = data.frame(a = c(1, 1, 2, 2), b = c(1, 2, 1, 2))),
                   c(1, 1, 1, 1))
})

test_that("the function agrees with a plain R loop on random inputs", {
  set.seed(20261221)
  # Decimals, whose sums in long double (R's cumsum() and sum()) differ from
  # the sums rounded at every addition that the running totals must be.
  # Valgrind computes long doubles as doubles.
  tenths <- rep(0.1, 10)
  if (!under_valgrind()) {
    expect_false(identical(cumsum(tenths), Reduce(`+`, tenths, accumulate = TRUE)))
  }
  for (i in seq_len(600)) {
    n <- sample(c(0:12, 299:301), 1)
    weights <- switch(sample(c("double", "tenths", "integer", "logical", "special"), 1),
      double = round(runif(n, -1, 6), sample(0:2, 1)),
      tenths = sample(c(0.1, 0.2, 0.3, 0.7), n, replace = TRUE),
      integer = sample(-2:6, n, replace = TRUE),
      logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE, prob = c(6, 3.5, 0.5)),
      special = sample(c(0, 1, 2.5, -1, NaN, NA, Inf, -Inf, 7), n,
                       replace = TRUE, prob = c(5, 5, 5, 2, 1, 1, 1, 1, 1))
    )
    n_keys <- sample(c(1, 2, 5, 40), 1)
    codes <- sample.int(n_keys, n, replace = TRUE)
    by <- switch(sample(c("none", "integer", "wide integer", "character", "factor",
                          "logical", "double", "two columns"), 1),
      none = NULL,
      integer = c(NA, 3:50)[codes],
      # a range far beyond the number of elements: hashed
      "wide integer" = c(NA, -2e9L, 2e9L, sample(-1e9:1e9, 40))[codes],
      character = c(NA, "a", "b", "\u00e9", sprintf("k%d", 1:40))[codes],
      factor = factor(c(NA, letters)[codes %% 27 + 1]),
      logical = c(NA, TRUE, FALSE)[codes %% 3 + 1],
      double = c(NaN, NA, 0.5, -0, 1:40)[codes],
      "two columns" = data.frame(a = codes %% 2, b = c(NA, letters)[codes %% 5 + 1])
    )
    options <- list(
      max_size = sample(c(Inf, 1, 2, 3, 50), 1),
      max_groups = sample(c(Inf, 1, 2, 3, 40), 1),
      cut = sample(c("before", "after"), 1),
      oversized = sample(c("alone", "rest", "error"), 1, prob = c(4, 4, 1)),
      value = sample(c("group", "total"), 1)
    )
    finite <- as.double(weights)
    finite <- finite[is.finite(finite)]
    # Half the limits are a partial sum, rounded at every addition, for
    # totals exactly at the limit.
    limit <- if (length(finite) > 0 && runif(1) < 0.5) {
      abs(Reduce(`+`, finite[seq_len(sample.int(length(finite), 1))]))
    } else {
      sample(c(runif(1, 0, 8), 0, Inf), 1, prob = c(8, 1, 1))
    }
    label <- sprintf("case %d: n = %d, limit = %s, by %s, %s", i, n, format(limit, digits = 17),
                     class(by)[1], deparse(options))
    expected <- error_of(do.call(reference_cumsum, c(list(weights, limit, by), options)))
    result <- error_of(do.call(cumsum_groups, c(list(weights, limit, by), options)))
    if (inherits(expected, "error")) {
      # the reference names the first element that fits no group
      expect_s3_class(result, "error")
      expect_match(conditionMessage(result), paste0("^", conditionMessage(expected), " "), label = label)
    } else {
      expect_identical(result, expected, label = label)
    }
  }
})

test_that("every combination of the options agrees with the plain R loop", {
  set.seed(20261223)
  weights <- sample(c(0.1, 0.2, 0.3, 1, 2, 2.5, -1, 0, NaN, NA, 9), 90, replace = TRUE)
  by <- sample(c("a", "b", NA), 90, replace = TRUE)
  options <- expand.grid(max_size = c(Inf, 1, 2, 4), max_groups = c(Inf, 1, 2, 5),
                         cut = c("before", "after"), oversized = c("alone", "rest", "error"),
                         limit = c(0, 0.6, 2.5, Inf), value = c("group", "total"),
                         stringsAsFactors = FALSE)
  mismatches <- character()
  for (i in seq_len(nrow(options))) {
    o <- as.list(options[i, ])
    args <- list(weights, o$limit, by, max_size = o$max_size, max_groups = o$max_groups,
                 cut = o$cut, oversized = o$oversized, value = o$value)
    expected <- error_of(do.call(reference_cumsum, args))
    result <- error_of(do.call(cumsum_groups, args))
    same <- if (inherits(expected, "error")) {
      inherits(result, "error") && startsWith(conditionMessage(result), paste0(conditionMessage(expected), " "))
    } else {
      identical(result, expected)
    }
    if (!same) mismatches <- c(mismatches, deparse(o))
  }
  # one expectation for all 768 combinations
  expect_identical(mismatches, character())
})

test_that("with max_groups = n and the rest to the last group it is pcnt_loop()", {
  set.seed(20261222)
  for (i in seq_len(300)) {
    n <- sample(c(0:12, 299:301), 1)
    weights <- sample(c(0, 1, 2.5, 0.1, 0.2, -1, NaN, NA, Inf, -Inf, 9), n,
                      replace = TRUE, prob = c(5, 5, 5, 3, 3, 2, 1, 1, 1, 1, 1))
    if (runif(1) < 0.25) weights <- as.integer(pmin(pmax(weights, -5), 9))
    n_groups <- sample(c(1:6, sample(7:400, 1)), 1)
    finite <- weights[is.finite(weights)]
    limit <- if (length(finite) > 0 && runif(1) < 0.5) {
      abs(sum(finite[seq_len(sample.int(length(finite), 1))]))
    } else {
      sample(c(runif(1, 0, 10), 0, Inf), 1, prob = c(8, 1, 1))
    }
    expect_identical(
      cumsum_groups(weights, limit, max_groups = n_groups, oversized = "rest"),
      pcnt_loop(weights, numeric(), n_groups, limit),
      label = sprintf("case %d: n = %d, n_groups = %d, limit = %s", i, n, n_groups,
                      format(limit, digits = 17))
    )
  }
})

# Vectors this long come from malloc(), not from R's small-vector pools, so
# that an overrun on any path is seen by the sanitizers and valgrind.
test_that("each path holds on a few hundred elements", {
  set.seed(5)
  for (n in c(300L, 301L)) {
    weights <- runif(n, 0, 3)
    codes <- sample.int(20L, n, replace = TRUE)
    paths <- list(
      "one key" = NULL,
      "direct integer keys" = codes,
      "integer keys with NA" = replace(codes, c(1, n), NA),
      "hashed integer keys" = c(-2e9L, 2e9L, 5L, NA)[codes %% 4 + 1],
      "many hashed keys" = sample(-1e9:1e9, n),
      "every key at the ends of the int range" = c(.Machine$integer.max, -.Machine$integer.max)[codes %% 2 + 1],
      "logical keys" = codes > 10,
      "strings" = sprintf("key %d", codes),
      "UTF-8 strings" = enc2utf8(sprintf("cl\u00e9 %d", codes)),
      "latin1 strings" = iconv(sprintf("cl\u00e9 %d", codes), "UTF-8", "latin1"),
      "factor" = factor(codes),
      "doubles" = codes / 2,
      "two columns" = list(codes %% 3, codes %% 5)
    )
    for (path in names(paths)) {
      for (cut in c("before", "after")) {
        for (value in c("group", "total")) {
          by <- paths[[path]]
          expect_identical(cumsum_groups(weights, 4, by = by, max_size = 5, cut = cut, value = value),
                           reference_cumsum(weights, 4, by, max_size = 5, cut = cut, value = value),
                           label = sprintf("%s, cut %s, %s, n = %d", path, cut, value, n))
        }
      }
      # the locked keys' own path
      expect_identical(cumsum_groups(weights, 4, by = paths[[path]], max_groups = 3, value = "total"),
                       reference_cumsum(weights, 4, paths[[path]], max_groups = 3, value = "total"),
                       label = sprintf("%s, max_groups 3, totals, n = %d", path, n))
    }
    expect_identical(cumsum_groups(as.integer(weights * 10), 40, by = codes),
                     reference_cumsum(as.integer(weights * 10), 40, codes))
    # the table of the groups, on every path, a locked key's included
    for (path in names(paths)) {
      for (options in list(list(cut = "before"), list(cut = "after"), list(max_groups = 3),
                           list(max_groups = 3, cut = "after"))) {
        args <- c(list(weights, 4, paths[[path]], max_size = 5), options)
        expect_identical(do.call(cumsum_groups, c(args, value = "table")),
                         do.call(table_of_groups, args),
                         label = sprintf("%s, %s, table, n = %d", path, deparse(options), n))
      }
    }
  }
})

test_that("latin1 and UTF-8 spellings of a key are one key", {
  utf8 <- enc2utf8("caf\u00e9")
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(c(utf8, latin1)), c("UTF-8", "latin1"))
  by <- rep(c(utf8, latin1, "tea"), 100)
  expect_identical(cumsum_groups(rep(1, 300), 2, by = by),
                   reference_cumsum(rep(1, 300), 2, rep(c(1, 1, 2), 100)))
  expect_identical(cumsum_groups(rep(1, 300), 2, by = by)[1:6], c(1, 1, 1, 2, 2, 1))
})

test_that("the hash table grows past a thousand keys", {
  set.seed(9)
  n <- 20000
  keys <- sample(-1e9:1e9, 5000)[sample.int(5000, n, replace = TRUE)]
  weights <- runif(n)
  expect_identical(cumsum_groups(weights, 1.5, by = keys), reference_cumsum(weights, 1.5, keys))
  strings <- as.character(keys)
  expect_identical(cumsum_groups(weights, 1.5, by = strings), reference_cumsum(weights, 1.5, keys))
})

test_that("ALTREP weights and keys are read without expanding them", {
  n <- 1e5
  weights <- as.double(seq_len(n))
  keys <- seq_len(n) %% 7L
  expected <- cumsum_groups(as.double(seq_len(n)) + 0, 2e6, by = (seq_len(n) %% 7L) + 0L)
  before <- memory_used()
  expect_identical(cumsum_groups(weights, 2e6, by = keys), expected)
  expect_identical(cumsum_groups(seq_len(n), 2e6, by = seq_len(n) %% 7L), expected)
  # compact sequences stay compact: expanded in place, they would keep
  # 800 kB with the caller's vector
  expect_lt(memory_used() - before, 2^19)
  wrapped <- structure(runif(n), note = "a wrapper")
  expect_identical(cumsum_groups(wrapped, 10, by = rev(seq_len(n))), rep(1, n))
  expect_identical(cumsum_groups(1:300, 500, by = as.character(1:300 %% 3)),
                   reference_cumsum(1:300, 500, 1:300 %% 3))
})

test_that("the running totals are the sums the rule compares with the limit", {
  cases <- list(
    # weights, limit, options, expected totals
    list(c(2, 3, 1, 4, 5), 5, list(), c(2, 5, 1, 5, 5)),
    # after the cut, the total includes the element that closed the group
    list(c(2, 3, 1, 4, 5), 5, list(cut = "after"), c(2, 5, 6, 4, 9)),
    # rounded at every addition: 0.1 + 0.2 + 0.3 is just above 0.6
    list(c(0.1, 0.2, 0.3), 0.6, list(), c(0.1, 0.1 + 0.2, 0.3)),
    list(c(0.1, 0.2, 0.3), 0.6, list(cut = "after"), c(0.1, 0.1 + 0.2, 0.1 + 0.2 + 0.3)),
    # an oversized element alone has its own weight as its total
    list(c(2, 9, 1), 5, list(), c(2, 9, 1)),
    # a key whose rest goes to one group keeps adding to it, past the limit
    list(c(2, 9, 1), 5, list(oversized = "rest"), c(2, 9, 10)),
    list(c(2, 4, 3, 3), 5, list(max_groups = 2), c(2, 4, 7, 10)),
    list(c(2, 4, 3, 3), 5, list(max_groups = 2, cut = "after"), c(2, 6, 3, 6)),
    list(c(2, 4, 3), 5, list(max_groups = 1), c(2, 6, 9)),
    # a NaN weight has the total NaN, and opens a group of its own; in a
    # key whose rest goes to one group, every total after it is NaN too
    list(c(1, NaN, 1), 5, list(), c(1, NaN, 1)),
    list(c(1, NaN, 1), 5, list(cut = "after"), c(1, NaN, 1)),
    list(c(1, NaN, 1), 5, list(oversized = "rest"), c(1, NaN, NaN)),
    list(c(1L, NA, 1L), 5, list(max_groups = 1), c(1, NA, NA)),
    # max_size opens a group from 0
    list(rep(1, 5), Inf, list(max_size = 2), c(1, 2, 1, 2, 1)),
    # -Inf joins, and +Inf then gives NaN, which opens a group
    list(c(1, -Inf, Inf, 2), 5, list(), c(1, -Inf, Inf, 2)),
    list(c(TRUE, TRUE, FALSE, TRUE), 1, list(), c(1, 1, 1, 1)),
    list(numeric(), 5, list(), numeric())
  )
  for (case in cases) {
    args <- c(list(case[[1]], case[[2]], value = "total"), case[[3]])
    expect_identical(do.call(cumsum_groups, args), case[[4]],
                     label = sprintf("cumsum_groups(c(%s), %s, %s, value = \"total\")",
                                     toString(case[[1]]), case[[2]], deparse(case[[3]])))
  }
  # a group that opens with -0 has the total 0, as 0 + -0 is
  expect_identical(1 / cumsum_groups(c(-0, 1, -0), 0.5, value = "total"), c(Inf, 1, Inf))
  expect_identical(1 / cumsum_groups(c(1, -0), 0.5, cut = "after", value = "total"), c(1, Inf))
  # keys interleaved, NA a key of its own
  expect_identical(cumsum_groups(c(4, 3, 2, 6, 1, 5), 6, by = c("a", "b", "a", NA, "a", "b"),
                                 value = "total"), c(4, 3, 6, 6, 1, 5))
})

test_that("value is checked as the other choices are", {
  for (value in list("totals", NA_character_, c("total", "group"), c("group", "total"), 1,
                     NULL, factor("table"))) {
    expect_error(cumsum_groups(1:3, 2, value = value),
                 "'value' must be \"group\", \"total\" or \"table\".", fixed = TRUE,
                 label = deparse(value))
  }
  expect_identical(cumsum_groups(1:3, 2, value = c("group", "total", "table")), c(1, 2, 3))
})

test_that("value = \"table\" is the table of the groups, on random inputs", {
  set.seed(20261227)
  for (i in seq_len(400)) {
    n <- sample(c(0:12, 40, 299:301), 1)
    codes <- sample.int(sample(c(1, 3, 40), 1), n, replace = TRUE)
    # NA and NaN never meet in one input: which of the two their sum is
    # depends on the order in which the compiler adds them.
    weights <- sample(c(0.1, 0.2, 0.3, 0.7, 1, 2.5, -1, -0, 9, Inf, sample(c(NA, NaN), 1)),
                      n, replace = TRUE, prob = c(4, 4, 4, 4, 4, 2, 1, 1, 1, 0.3, 0.5))
    if (runif(1) < 0.2) weights <- as.integer(replace(weights * 10, is.infinite(weights), 5))
    by <- switch(sample(c("none", "integer", "wide integer", "character", "latin1",
                          "factor", "double", "two columns"), 1),
      none = NULL,
      integer = c(NA, 3:50)[codes],
      "wide integer" = c(NA, -2e9L, 2e9L, sample(-1e9:1e9, 40))[codes],
      character = c(NA, "a", "b", sprintf("k%d", 1:40))[codes],
      latin1 = iconv(c(NA, sprintf("cl\u00e9 %d", 1:42))[codes], "UTF-8", "latin1"),
      factor = factor(c(NA, letters)[codes %% 27 + 1], levels = rev(letters)),
      double = as.Date("2026-01-01") + c(NA, 0.5, 1:40)[codes],
      "two columns" = data.frame(a = codes %% 2, b = c(NA, letters)[codes %% 5 + 1])
    )
    options <- list(
      max_size = sample(c(Inf, 1, 2, 3, 50), 1),
      max_groups = sample(c(Inf, 1, 2, 3, 40), 1),
      cut = sample(c("before", "after"), 1),
      oversized = sample(c("alone", "rest", "error"), 1, prob = c(4, 4, 1))
    )
    limit <- sample(c(runif(1, 0, 4), 0.6, 0, Inf), 1, prob = c(6, 2, 1, 1))
    label <- sprintf("case %d: n = %d, limit = %s, by %s, %s", i, n, format(limit, digits = 17),
                     class(by)[1], deparse(options))
    args <- c(list(weights, limit, by), options)
    expected <- error_of(do.call(table_of_groups, args))
    result <- error_of(do.call(cumsum_groups, c(args, value = "table")))
    if (inherits(expected, "error")) {
      expect_identical(conditionMessage(result), conditionMessage(expected), label = label)
    } else {
      expect_identical(result, expected, label = label)
    }
  }
})

test_that("value = \"table\" agrees on every combination of the options", {
  set.seed(20261228)
  weights <- sample(c(0.1, 0.2, 0.3, 1, 2, 2.5, -1, 0, NaN, 9), 90, replace = TRUE)
  by <- sample(c("a", "b", NA), 90, replace = TRUE)
  options <- expand.grid(max_size = c(Inf, 1, 2, 4), max_groups = c(Inf, 1, 2, 5),
                         cut = c("before", "after"), oversized = c("alone", "rest"),
                         limit = c(0, 0.6, 2.5, Inf), keyed = c(FALSE, TRUE),
                         stringsAsFactors = FALSE)
  mismatches <- character()
  for (i in seq_len(nrow(options))) {
    o <- as.list(options[i, ])
    args <- list(weights, o$limit, if (o$keyed) by, max_size = o$max_size,
                 max_groups = o$max_groups, cut = o$cut, oversized = o$oversized)
    same <- identical(do.call(cumsum_groups, c(args, value = "table")),
                      do.call(table_of_groups, args))
    if (!same) mismatches <- c(mismatches, deparse(o))
  }
  # one expectation for all 512 combinations
  expect_identical(mismatches, character())
})

test_that("value = \"table\" on keys in runs is the table of the groups", {
  set.seed(20261229)
  small <- sort(sample(c(NA, "a", "b", "c"), 300, replace = TRUE), na.last = TRUE)
  # a key back after the first 65536 elements starts the pass over
  late <- c(sort(sample.int(30L, 69990, replace = TRUE)), rep(1L, 10))
  options <- expand.grid(max_size = c(Inf, 2), max_groups = c(Inf, 2),
                         cut = c("before", "after"), oversized = c("alone", "rest"),
                         stringsAsFactors = FALSE)
  weights <- sample(c(0.1, 0.2, 0.3, 1, 2.5, -1, 0, 9), 300, replace = TRUE)
  for (i in seq_len(nrow(options))) {
    o <- options[i, ]
    args <- list(weights, 1, small, max_size = o$max_size, max_groups = o$max_groups,
                 cut = o$cut, oversized = o$oversized)
    table <- do.call(cumsum_groups, c(args, value = "table"))
    groups <- do.call(cumsum_groups, args)
    expect_identical(table[-1], reference_table(weights, groups, small), label = deparse(o))
    expect_identical(table$key, small[table$first], label = deparse(o))
  }
  weights <- round(runif(length(late)), 2)
  for (cut in c("before", "after")) {
    table <- cumsum_groups(weights, 2, by = late, cut = cut, value = "table")
    groups <- cumsum_groups(weights, 2, by = late, cut = cut)
    expect_identical(table[-1], reference_table(weights, groups, late), label = cut)
  }
})

test_that("value = \"table\" gives the keys' columns and the groups' rows", {
  sales <- data.frame(region = factor(c("N", "S", "N", "N", "S", "N"), levels = c("S", "N")),
                      day = as.Date("2026-03-01") + c(0, 0, 0, 1, 1, 1),
                      amount = c(4, 3, 2, 6, 1, 5))
  table <- cumsum_groups(sales$amount, 6, by = sales[c("region", "day")], value = "table")
  expect_identical(table, data.frame(
    region = factor(c("N", "S", "N", "N", "S"), levels = c("S", "N")),
    day = as.Date("2026-03-01") + c(0, 0, 1, 1, 1),
    group = c(1, 1, 1, 2, 1), first = c(1, 2, 4, 6, 5), last = c(3, 2, 4, 6, 5),
    size = c(2, 1, 1, 1, 1), total = c(6, 3, 6, 5, 1)))
  table <- cumsum_groups(sales$amount, 6, by = sales[c("region", "day")], max_groups = 1,
                         value = "table")
  expect_identical(table$size, c(2, 1, 2, 1))
  expect_identical(table$total, c(6, 3, 11, 1))
  expect_identical(cumsum_groups(numeric(), 1, value = "table"),
                   group_table(numeric(), numeric()))
  # a value picked from a named vector of settings, names and all
  settings <- c(value = "table", limit = "6")
  expect_identical(cumsum_groups(sales$amount, 6, by = sales$region, value = settings["value"]),
                   cumsum_groups(sales$amount, 6, by = sales$region, value = "table"))
  # the rest sent to a group too high for the pass's 31 bits: tabled from the groups
  w <- c(1, 9, 1, 1, 9)
  key <- c(1, 1, 2, 2, 2)
  for (max_groups in c(2^31 - 1, 2^31, 2^40)) {
    expect_identical(cumsum_groups(w, 5, by = key, max_groups = max_groups, oversized = "rest",
                                   value = "table"),
                     table_of_groups(w, 5, key, max_groups = max_groups, oversized = "rest"),
                     label = format(max_groups))
  }
})

test_that("value = \"table\" refuses a stream and a key column named as its own", {
  for (value in list("table", c(v = "table"))) {
    expect_error(cumsum_groups(1:3, 2, value = value, state = TRUE),
                 "'value = \"table\"' cannot be used with 'state': the table", fixed = TRUE)
  }
  expect_error(cumsum_groups(1:3, 2, by = data.frame(total = 1:3), value = "table"),
               "'by' has a column named \"total\"", fixed = TRUE)
  expect_error(cumsum_groups(c(1, 9), 5, oversized = "error", value = "table"),
               "Element 2 of 'weights' (9) is above 'limit' (5) on its own", fixed = TRUE)
})
