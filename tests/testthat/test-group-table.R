test_that("a small data frame with two keys gives one row per key and group", {
  sales <- data.frame(
    region = factor(c("north", "south", "north", "south", "north", "north"),
                    levels = c("south", "north", "east")),
    day = as.Date("2026-12-01") + c(0, 0, 0, 1, 1, 0),
    amount = c(4, 3, 2, 6, 1, 5)
  )
  keys <- sales[c("region", "day")]
  groups <- cumsum_groups(sales$amount, 6, by = keys)
  table <- group_table(sales$amount, groups, by = keys)
  expect_identical(table, data.frame(
    region = factor(c("north", "north", "south", "south", "north"), levels = c("south", "north", "east")),
    day = as.Date("2026-12-01") + c(0, 0, 0, 1, 1),
    group = c(1, 2, 1, 1, 1), first = c(1, 6, 2, 4, 5), last = c(3, 6, 2, 4, 5),
    size = c(2, 1, 1, 1, 1), total = c(6, 5, 3, 6, 1)
  ))
  # a vector gives one column named key; no keys, no key column
  expect_identical(names(group_table(1:4, c(1, 1, 2, 2), by = c("a", "a", "b", "b"))),
                   c("key", "group", "first", "last", "size", "total"))
  expect_identical(group_table(c(2, 3, 1, 4, 5), c(1, 1, 2, 2, 3)), data.frame(
    group = c(1, 2, 3), first = c(1, 3, 5), last = c(2, 4, 5), size = c(2, 2, 1), total = c(5, 5, 5)
  ))
  expect_identical(group_table(numeric(), integer()), data.frame(
    group = numeric(), first = numeric(), last = numeric(), size = numeric(), total = numeric()
  ))
  # unnamed columns of a list are numbered, named ones keep their names
  expect_identical(names(group_table(1:2, 1:2, by = list(1:2, id = c("x", "y"))))[1:2],
                   c("key1", "id"))
  # and no two columns share a name, whether given or made
  expect_identical(names(group_table(1:2, 1:2, by = list(key2 = 1:2, 3:4)))[1:2],
                   c("key2", "key2.1"))
  # a name the user gave is kept, wherever it stands; the made one yields
  named_later <- group_table(1:3, c(1, 1, 1), by = list(c("a", "a", "b"), key1 = c(10, 20, 20)))
  expect_identical(names(named_later)[1:2], c("key1.1", "key1"))
  expect_identical(named_later$key1, c(10, 20, 20))
  expect_identical(names(group_table(1:2, 1:2, by = list(a = 1:2, a = 3:4)))[1:2],
                   c("a", "a.1"))
})

test_that("it works after every grouping function and on a caller's own numbers", {
  w <- c(2, 3, 1, 4, 5, 9, 1, 1)
  key <- rep(c("x", "y"), each = 4)
  cases <- list(
    pcnt_loop = list(pcnt_loop(w, numeric(), 3, 5), NULL),
    balanced_groups = list(balanced_groups(w, 2, by = key), key),
    cumsum_groups = list(cumsum_groups(w, 5, by = key, cut = "after"), key),
    # not contiguous within the key, and numbers skipped: still one row each
    own_numbers = list(c(7L, 2L, 7L, 2L, 2L, 1L, 7L, 1L), NULL),
    own_doubles = list(c(3, 1, 3, 1, 1e15, 1e15, 1, 3), key)
  )
  for (name in names(cases)) {
    groups <- cases[[name]][[1]]
    by <- cases[[name]][[2]]
    table <- group_table(w, groups, by = by)
    if (!is.null(by)) table$key <- NULL
    expect_identical(table, reference_table(w, groups, by), label = name)
  }
  expect_identical(group_table(w, c(7L, 2L, 7L, 2L, 2L, 1L, 7L, 1L))$first, c(6, 2, 1))
})

test_that("the table agrees with a plain R loop on random inputs", {
  set.seed(20261227)
  for (i in seq_len(200)) {
    n <- sample(c(0:12, 299:301), 1)
    weights <- switch(sample(c("tenths", "integer", "special"), 1),
      tenths = sample(c(0.1, 0.2, 0.3, 0.7), n, replace = TRUE),
      integer = sample(c(-2:6, NA), n, replace = TRUE),
      special = sample(c(0.1, -0, NaN, NA, Inf, -Inf, 7), n, replace = TRUE)
    )
    codes <- sample.int(sample(c(1, 3, 40), 1), n, replace = TRUE)
    by <- switch(sample(c("none", "integer", "character", "two columns"), 1),
      none = NULL,
      integer = c(NA, 3:50)[codes],
      character = c(NA, "a", "b", sprintf("k%d", 1:40))[codes],
      "two columns" = list(codes %% 2, c(NA, letters)[codes %% 5 + 1])
    )
    # runs, as the grouping functions give, or numbers in any order
    groups <- if (runif(1) < 0.5) {
      cumsum(runif(n) < 0.3) + 1
    } else {
      sample(c(1L, 2L, 5L, 1000L), n, replace = TRUE)
    }
    table <- group_table(weights, groups, by = by)
    table <- table[c("group", "first", "last", "size", "total")]
    expect_identical(table, reference_table(weights, groups, by),
                     label = sprintf("case %d: n = %d, by %s", i, n, class(by)[1]))
  }
})

test_that("each group's total is the last running total of cumsum_groups()", {
  set.seed(20261228)
  for (i in seq_len(150)) {
    n <- sample(c(1:12, 299:301), 1)
    weights <- sample(c(0.1, 0.2, 0.3, 0.7, 1.1, -0, NaN, 9), n, replace = TRUE,
                      prob = c(5, 5, 5, 3, 3, 1, 1, 1))
    by <- if (runif(1) < 0.3) NULL else sample(c(NA, "a", "b", "c"), n, replace = TRUE)
    options <- list(
      max_size = sample(c(Inf, 1, 3), 1),
      max_groups = sample(c(Inf, 1, 2, 4), 1),
      cut = sample(c("before", "after"), 1),
      oversized = sample(c("alone", "rest"), 1)
    )
    args <- c(list(weights, sample(c(0.6, 1, 2.5), 1), by), options)
    groups <- do.call(cumsum_groups, args)
    totals <- do.call(cumsum_groups, c(args, value = "total"))
    table <- group_table(weights, groups, by = by)
    key <- if (is.null(by)) rep(1, n) else match(by, unique(by))
    # the last element of each key and group, in the table's order
    last <- !duplicated(cbind(key, groups), fromLast = TRUE)
    ends <- which(last)[order(key[last], groups[last])]
    label <- sprintf("case %d: n = %d, %s", i, n, deparse(options))
    expect_identical(table$last, as.double(ends), label = label)
    expect_identical(table$total, totals[ends], label = label)
  }
})

test_that("the key columns keep their names, classes and levels", {
  n <- 300
  set.seed(3)
  codes <- sample.int(4, n, replace = TRUE)
  keys <- data.frame(
    f = factor(c("b", "a", "c", NA)[codes], levels = c("c", "b", "a", "z")),
    d = as.Date("2026-01-01") + codes,
    t = as.POSIXct("2026-01-01", tz = "UTC") + codes,
    s = c("x", NA, "y", "x")[codes],
    stringsAsFactors = FALSE
  )
  table <- group_table(rep(1, n), rep(1, n), by = keys)
  first <- which(!duplicated(codes))
  expect_identical(table[names(keys)], structure(keys[first, ], row.names = seq_along(first)))
  expect_identical(table$size, as.double(tabulate(codes)[codes[first]]))
  # a class of one's own with no `[` method, in both tables
  mine <- structure(c(2L, 1L, 2L), class = "mine", note = "kept")
  expected <- structure(c(2L, 1L), class = "mine", note = "kept")
  expect_identical(group_table(1:3, c(1, 1, 1), by = list(k = mine))$k, expected)
  expect_identical(cumsum_groups(1:3, 10, by = mine, value = "table")$key, expected)
  # an S4 class built on a vector, whose `[` drops the class, stays an S4 object
  temp <- methods::setClass("Temp", representation(unit = "character"), contains = "numeric",
                            where = environment())
  s4 <- temp(c(1, 1, 2), unit = "C")
  for (key in list(group_table(1:3, c(1, 1, 1), by = s4)$key,
                   cumsum_groups(1:3, 10, by = s4, value = "table")$key)) {
    expect_true(isS4(key))
    expect_identical(key@unit, "C")
    expect_identical(key@.Data, c(1, 2))
  }
  # a grouped data frame's keys are its grouping columns, by their names
  grouped <- structure(data.frame(s = c("a", "b", "a"), w = 1:3),
                       class = c("grouped_df", "tbl_df", "tbl", "data.frame"),
                       groups = structure(list(s = c("a", "b"), .rows = list(c(1L, 3L), 2L)),
                                          class = "data.frame", row.names = 1:2))
  expect_identical(group_table(1:3, c(1, 1, 1), by = grouped)$s, c("a", "b"))
  # a named vector's names are not the table's
  named <- setNames(c(1, 1, 2), c("p", "q", "r"))
  expect_null(names(group_table(1:3, 1:3, by = named)$key))
})

test_that("bad groups and keys are refused with the argument named", {
  cases <- list(
    # groups, by, message
    list(1:5, NULL, "'groups' must be as long as 'weights' (6), not 5."),
    list(c(1, 2, NA, 1, 1, 1), NULL, "'groups' must not be NA, but element 3 is."),
    list(c(1L, 2L, NA, 1L, 1L, 1L), NULL, "'groups' must not be NA, but element 3 is."),
    list(c(1, 1, 1, 1, 1, NaN), NULL,
         "'groups' must be whole numbers of at least 1, but element 6 is NaN."),
    list(c(1, 2, 1.5, 1, 1, 1), NULL,
         "'groups' must be whole numbers of at least 1, but element 3 is 1.5."),
    list(c(1, 0, 1, 1, 1, 1), NULL,
         "'groups' must be whole numbers of at least 1, but element 2 is 0."),
    list(c(1L, -3L, 1L, 1L, 1L, 1L), NULL,
         "'groups' must be whole numbers of at least 1, but element 2 is -3."),
    list(c(1, 1, 1, 1, 1, Inf), NULL,
         "'groups' must be whole numbers of at least 1, but element 6 is Inf."),
    list(letters[1:6], NULL,
         "'groups' must be a numeric vector of group numbers, not a character vector of length 6."),
    list(factor(1:6), NULL,
         "'groups' must be a numeric vector of group numbers, not a factor object of length 6."),
    list(NULL, NULL, "'groups' must be a numeric vector of group numbers, not NULL."),
    list(rep(1, 6), 1:5, "'by' must be as long as 'weights' (6), not 5."),
    list(rep(1, 6), data.frame(group = 1:6),
         "'by' has a column named \"group\", a name the table gives its own column: rename it.")
  )
  for (case in cases) {
    expect_error(group_table(c(4, 3, 2, 6, 1, 5), case[[1]], by = case[[2]]), case[[3]],
                 fixed = TRUE, label = case[[3]])
  }
  expect_error(group_table("a", 1), "'weights' must be a numeric or logical vector, not a character vector of length 1.",
               fixed = TRUE)
  # the first bad element in the stored order, whichever key it has
  expect_error(group_table(rep(1, 4), c(1, 1, 0, NA), by = c("a", "b", "b", "a")),
               "element 3 is 0", fixed = TRUE)
  # a bad number at a key's first element, where no group is open yet
  first_bad <- list(
    list(c(0, 0, 1), NULL, "element 1 is 0"),
    list(c(-0, 1, 1), NULL, "element 1 is -0"),
    list(c(1, 0, 1, 0), c("a", "b", "a", "b"), "element 2 is 0"),
    list(rep(0, 300), rep(1:3, 100), "element 1 is 0"),
    list(rep(c(1L, 0L), 150), rep(1:2, 150), "element 2 is 0")
  )
  for (case in first_bad) {
    expect_error(group_table(seq_along(case[[1]]), case[[1]], by = case[[2]]), case[[3]],
                 fixed = TRUE, label = case[[3]])
  }
})

# Vectors this long come from malloc(), not from R's small-vector pools, so
# that an overrun on any path is seen by the sanitizers and valgrind.
test_that("each path holds on a few hundred elements", {
  set.seed(8)
  for (n in c(300L, 301L)) {
    weights <- round(runif(n, 0, 3), 1)
    codes <- sample.int(20L, n, replace = TRUE)
    runs <- cumsum(runif(n) < 0.2) + 1
    paths <- list(
      "one key, runs" = list(runs, NULL),
      "one key, numbers in any order" = list(sample(1:40, n, replace = TRUE), NULL),
      "sorted keys" = list(ave(runs, sort(codes), FUN = function(g) g - g[1] + 1), sort(codes)),
      "shuffled keys" = list(runs, codes),
      "shuffled keys, numbers in any order" = list(sample(c(1, 3, 2), n, replace = TRUE), codes),
      "integer weights and groups" = list(as.integer(runs), codes %% 3)
    )
    for (path in names(paths)) {
      groups <- paths[[path]][[1]]
      by <- paths[[path]][[2]]
      w <- if (grepl("integer", path)) as.integer(weights * 10) else weights
      table <- group_table(w, groups, by = by)
      table <- table[c("group", "first", "last", "size", "total")]
      expect_identical(table, reference_table(w, groups, by), label = sprintf("%s, n = %d", path, n))
    }
  }
})

test_that("a key whose numbers go back or grow past 2^32 switches to the general pass mid-way", {
  set.seed(14)
  n <- 600
  weights <- round(runif(n), 1)
  keys <- sample(c("a", "b", "c", NA), n, replace = TRUE)
  # every element its own group, so that many rows are kept before the switch
  own <- ave(seq_len(n), keys, FUN = seq_along)
  cases <- list(
    "back at the last element, no keys" = list(replace(seq_len(n), n, 1), NULL),
    "back inside a run, no keys" = list(c(1:300, 5, 301:599), NULL),
    "back at the last element, keys" = list(replace(own, n, 1), keys),
    "back at a key's first element of a run" = list(replace(own, which(keys == "b")[100], 1), keys),
    "above 2^32, no keys" = list(c(1:500, 2^32 + 1:100), NULL),
    "above 2^32, keys" = list(replace(own, n, 2^40), keys),
    "huge from a key's first element" = list(replace(own, which(keys == "c")[1], 1e15), keys)
  )
  for (name in names(cases)) {
    groups <- cases[[name]][[1]]
    by <- cases[[name]][[2]]
    table <- group_table(weights, groups, by = by)
    table <- table[c("group", "first", "last", "size", "total")]
    expect_identical(table, reference_table(weights, groups, by), label = name)
  }
  # a bad number after the switch is refused by the general pass, by its position
  expect_error(group_table(weights, replace(c(1:300, 5, 301:599), 550, 0.5)),
               "element 550 is 0.5", fixed = TRUE)
  expect_error(group_table(weights, replace(replace(own, 10, 1), 590, NA), by = keys),
               "'groups' must not be NA, but element 590 is.", fixed = TRUE)
})

test_that("the rows of every key come out whole after the pass starts again on translated keys", {
  # A latin1 key after the first thousand keys is found once the pass is
  # done: it starts again from the first element, with rows already kept.
  n <- 3000
  utf8 <- "caf\u00e9"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  keys <- c(sprintf("k%d", 1:1200), rep(c(latin1, utf8, "tea"), length.out = n - 1200))
  groups <- ave(seq_len(n), keys, FUN = function(i) ceiling(seq_along(i) / 7))
  weights <- (seq_len(n) %% 10) / 10
  table <- group_table(weights, groups, by = keys)
  utf8_keys <- enc2utf8(keys)
  expect_identical(table[-1], reference_table(weights, groups, utf8_keys))
  # one row per group, each key's value that of its first element
  key_index <- match(utf8_keys, unique(utf8_keys))
  expect_identical(enc2utf8(table$key),
                   unique(utf8_keys)[rep(seq_along(unique(utf8_keys)), tapply(groups, key_index, max))])
})

test_that("keys in runs give the same table, also when a key comes back late", {
  set.seed(21)
  within_keys <- function(key, size) ave(seq_along(key), key, FUN = function(i) ceiling(seq_along(i) / size))
  small <- sort(sample.int(30L, 300, replace = TRUE))
  # 70000 elements: a key that comes back after the first 65536 stops the
  # pass into runs, which starts over
  late <- c(sort(sample.int(40L, 69990, replace = TRUE)), rep(1L, 10))
  cases <- list(
    "sorted keys" = list(small, within_keys(small, 4)),
    "keys in runs, not sorted" = list(-small %% 7, within_keys(-small %% 7, 3)),
    "sorted strings, one group per key" = list(sprintf("k%03d", small), within_keys(small, 1e9)),
    "sorted keys, numbers that go back" = list(small, replace(within_keys(small, 4), 250, 1)),
    "sorted keys, numbers above 2^32" = list(small, within_keys(small, 4) + 2^32),
    "a key back after the first rows" = list(late, within_keys(late, 6)),
    "a key back after the first rows, numbers that go back" =
      list(late, replace(within_keys(late, 6), 69999, 1))
  )
  for (name in names(cases)) {
    by <- cases[[name]][[1]]
    groups <- cases[[name]][[2]]
    weights <- round(runif(length(by)), 2)
    table <- group_table(weights, groups, by = by)
    expect_identical(table[-1], reference_table(weights, groups, by), label = name)
    first <- which(!duplicated(by))
    expect_identical(table$key, rep(by[first], tapply(groups, match(by, by[first]),
                                                      function(g) length(unique(g)))),
                     label = name)
  }
  # the first rows of several columns, of doubles and of a factor, judged
  # as the key table numbers them: the same table as by the one column
  groups <- cases[["a key back after the first rows"]][[2]]
  weights <- round(runif(length(late)), 2)
  expected <- group_table(weights, groups, by = late)[-1]
  for (by in list(data.frame(a = late, b = late %% 3), as.double(late) / 7, factor(late))) {
    table <- group_table(weights, groups, by = by)
    expect_identical(table[names(expected)], expected, label = class(by)[1])
  }
  # A latin1 key after the first thousand keys starts the pass again, from
  # the first element: each key's open group is written once.
  utf8 <- "caf\u00e9"
  keys <- c(sprintf("k%04d", 1:1200), rep(iconv(utf8, "UTF-8", "latin1"), 400), rep(utf8, 400))
  groups <- within_keys(keys, 150)
  table <- group_table(seq_along(keys), groups, by = keys)
  expect_identical(table[-1], reference_table(seq_along(keys), groups, enc2utf8(keys)))
  expect_identical(Encoding(table$key[1201:1206]), rep("latin1", 6))
})

test_that("keys coming back to their groups grow the rows and their hash", {
  set.seed(11)
  n <- 10000
  groups <- sample.int(1500, n, replace = TRUE)
  by <- sample.int(3, n, replace = TRUE)
  weights <- runif(n)
  table <- group_table(weights, groups, by = by)
  expect_identical(nrow(table), nrow(unique(data.frame(by, groups))))
  expect_identical(table[-1], reference_table(weights, groups, by))
})

test_that("failed and refused calls keep nothing", {
  set.seed(12)
  n <- 1e5
  keys <- sample.int(1000, n, replace = TRUE)
  runs <- cumsum(runif(n) < 0.3) + 1
  back <- sample.int(50, n, replace = TRUE)
  for (mode in c("dataptr", "region")) {
    weights <- refusing(runif(n), mode)
    expect_error(group_table(weights, runs, by = keys), "(are|is) gone", label = mode)
  }
  # refused at the last element: after the first pass, or in the general one
  calls <- list(
    function() group_table(runif(n), replace(runs, n, NA), by = keys),
    function() group_table(runif(n), replace(back, n, 0.5), by = keys),
    function() group_table(refusing(runif(n), "dataptr"), runs)
  )
  for (f in calls) error_of(f())
  before <- memory_used()
  for (i in 1:5) for (f in calls) expect_s3_class(error_of(f()), "error")
  # a kept result would hold 5 columns of up to 800 kB, kept rows 4.8 MB
  expect_lt(memory_used() - before, 2^19)
})

test_that("both passes hold up with a garbage collection at every allocation", {
  skip_unless_full()
  set.seed(13)
  n <- 2500
  weights <- round(runif(n), 1)
  keys <- sample(c("a", "b", NA), n, replace = TRUE)
  runs <- cumsum(runif(n) < 0.3) + 1
  # more than a thousand rows that go back: the rows and their hash grow
  back <- sample.int(700, n, replace = TRUE)
  expected <- list(reference_table(weights, runs, keys), reference_table(weights, back, keys),
                   reference_table(1:n, 1:n))
  gctorture(TRUE)
  results <- list(group_table(weights, runs, by = keys), group_table(weights, back, by = keys),
                  group_table(1:n, 1:n))
  gctorture(FALSE)
  results[[1]]$key <- NULL
  results[[2]]$key <- NULL
  expect_identical(results, expected)
})
