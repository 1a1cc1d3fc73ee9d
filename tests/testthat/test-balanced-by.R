# balanced_limit() and balanced_groups() within each key of `by`: each key's
# own weights, in stored order, as ave() would hand them to the function.

# Keys that ave() accepts and that keep NA as a key of its own, as `by`
# does: the columns pasted into one string each, NA included.
reference_key <- function(by) {
  columns <- if (is.list(by)) unclass(by) else list(by)
  do.call(paste, c(lapply(columns, as.character), sep = "\r"))
}

per_key_groups <- function(weights, n_groups, by) {
  ave(as.double(weights), reference_key(by),
      FUN = function(w) balanced_groups(w, n_groups))
}

per_key_limits <- function(weights, n_groups, by) {
  key <- reference_key(by)
  vapply(unique(key), function(k) balanced_limit(weights[key == k], n_groups),
         numeric(1), USE.NAMES = FALSE)
}

random_keys <- function(n) {
  switch(sample(5, 1),
    sample(3, n, replace = TRUE),
    sample(c("a", "b", NA, "c"), n, replace = TRUE),
    factor(sample(c("x", "y", "z"), n, replace = TRUE), levels = c("z", "y", "x", "w")),
    list(sample(2, n, replace = TRUE), sample(c(NA, 0.5), n, replace = TRUE)),
    data.frame(a = sample(c(TRUE, FALSE), n, replace = TRUE), b = sample(2, n, replace = TRUE))
  )
}

test_that("the groups within each key are those of the key's own weights", {
  set.seed(21)
  for (case in 1:150) {
    n <- sample(c(0:12, 300:301), 1)
    weights <- random_weights(n)
    by <- random_keys(n)
    n_groups <- sample(c(1:4, 300), 1)
    label <- sprintf("case %d: %d weights, %d groups", case, n, n_groups)
    expect_identical(balanced_groups(weights, n_groups, by = by),
                     per_key_groups(weights, n_groups, by), label = label)
    expect_identical(unname(balanced_limit(weights, n_groups, by = by)),
                     per_key_limits(weights, n_groups, by), label = label)
  }
})

test_that("every input class gives each key its optimum", {
  set.seed(22)
  for (class in names(weight_classes)) {
    weights <- weight_classes[[class]](400)
    key <- sample(c(1, 2, 3, 3), 400, replace = TRUE)
    limits <- balanced_limit(weights, 5, by = key)
    expected <- vapply(unique(key), function(k) dp_limit(weights[key == k], 5), numeric(1))
    expect_identical(limits, expected, label = class)
  }
})

test_that("the limits come in the keys' order of first appearance, named by their labels", {
  weights <- c(2, 3, 1, 4, 5, 6)
  by <- c("b", NA, "b", "a", NA, "a")
  expect_identical(balanced_limit(weights, 1, by = by), setNames(c(3, 8, 10), c("b", NA, "a")))
  expect_identical(balanced_limit(weights, 1, by = factor(by, levels = c("a", "b"))),
                   setNames(c(3, 8, 10), c("b", NA, "a")))
  # Numbers and lists of keys are not names: the limits come unnamed.
  expect_identical(balanced_limit(weights, 1, by = c(2, 1, 2, 3, 1, 3)), c(3, 8, 10))
  expect_identical(balanced_limit(weights, 1, by = list(c(1, 1, 1, 2, 2, 2), c(1, 2, 1, 1, 2, 1))),
                   c(3, 3, 10, 5))
  expect_identical(balanced_groups(weights, 2, by = by), c(1, 1, 2, 1, 2, 2))
})

# Keys in runs are read in place; others are gathered key by key first.
test_that("sorted and interleaved keys on a few hundred weights give the same groups", {
  set.seed(23)
  weights <- runif(600)
  sorted <- rep(1:3, each = 200)
  order <- sample(600)
  for (n_groups in c(1, 2, 7, 199, 200)) {
    label <- sprintf("%d groups", n_groups)
    in_runs <- balanced_groups(weights, n_groups, by = sorted)
    expect_identical(in_runs, per_key_groups(weights, n_groups, sorted), label = label)
    shuffled <- balanced_groups(weights[order], n_groups, by = sorted[order])
    expect_identical(shuffled, per_key_groups(weights[order], n_groups, sorted[order]),
                     label = label)
    expect_identical(balanced_limit(weights, n_groups, by = sorted),
                     per_key_limits(weights, n_groups, sorted), label = label)
    expect_identical(balanced_limit(weights[order], n_groups, by = sorted[order]),
                     per_key_limits(weights[order], n_groups, sorted[order]), label = label)
  }
})

# Whether every key's rows form one run is told while the keys are
# numbered (strings and doubles in the walk of the key table, other keys
# from their codes); a key that comes back after other keys is not in one
# run, at the end or in the middle, and its weights must be gathered.
test_that("a key that comes back after another key gets its own groups", {
  set.seed(26)
  weights <- runif(400)
  cases <- list(
    back_at_end = c(rep(1:3, each = 133), 1),
    back_in_middle = c(rep(1, 100), rep(2, 100), rep(1, 100), rep(3, 100)),
    one_row_between = c(rep("a", 200), "b", rep("a", 199)),
    runs_then_shuffled = c(rep(1:2, each = 150), sample(3:5, 100, replace = TRUE))
  )
  for (name in names(cases)) {
    keys <- cases[[name]]
    # Each as given, as strings and as doubles.
    for (by in list(keys, paste0("k", keys), as.double(factor(keys)) / 4)) {
      for (n_groups in c(2, 3, 50)) {
        label <- sprintf("%s as %s, %d groups", name, typeof(by), n_groups)
        expect_identical(balanced_groups(weights, n_groups, by = by),
                         per_key_groups(weights, n_groups, by), label = label)
        expect_identical(unname(balanced_limit(weights, n_groups, by = by)),
                         per_key_limits(weights, n_groups, by), label = label)
      }
    }
  }
})

# Past the first 1024 keys, a string that must be translated is found once
# the keys are numbered, which are then numbered again: the limits and
# groups are those of the translated keys, in the order of first rows.
test_that("a key that must be translated, found after many keys, is one key", {
  utf8 <- enc2utf8("\u00e9t\u00e9")
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  set.seed(27)
  by <- c(utf8, sample(paste0("k", 1:1100)), sample(c(utf8, "k7", "k900"), 300, replace = TRUE))
  by[length(by)] <- latin1
  by[length(by) - 150] <- latin1
  weights <- runif(length(by))
  for (n_groups in c(1, 3)) {
    limits <- balanced_limit(weights, n_groups, by = by)
    expect_identical(unname(limits), per_key_limits(weights, n_groups, by))
    expect_identical(names(limits), unique(by))
    expect_identical(balanced_groups(weights, n_groups, by = by),
                     per_key_groups(weights, n_groups, by))
  }
})

# Within keys, in up to four groups, the search first goes from limit to
# limit, for a few passes, then bisects as the search over all the weights
# does; in more groups it bisects at once. Keys of a few dozen weights in a
# few groups mostly end within the passes; weights in decreasing order often
# need more passes, and end in the bisection. Each key's limit must be its
# least (it fits, the double below does not) and the one the search over
# the key's weights alone finds.
test_that("keys of a few dozen weights get their least limits, in few groups and many", {
  set.seed(25)
  classes <- c(weight_classes,
               zeros_and_ties = function(n) sample(c(0, 0, 1, 2, 2, 3), n, replace = TRUE),
               one_weight_dominates = function(n) c(runif(n - 1), 1e6)[sample(n)],
               decreasing = function(n) sort(runif(n)^4, decreasing = TRUE))
  for (class in names(classes)) {
    for (n_groups in c(2, 3, 4, 12, 60)) {
      # Six keys of 20 to 60 weights each, interleaved, each key's weights in
      # the order drawn: 120 to 360 weights in all.
      sizes <- sample(20:60, 6, replace = TRUE)
      key <- sample(rep(seq_along(sizes), sizes))
      weights <- numeric(length(key))
      for (k in seq_along(sizes)) weights[key == k] <- classes[[class]](sizes[k])
      key <- paste0("k", key)
      label <- sprintf("%s in %d groups", class, n_groups)
      limits <- balanced_limit(weights, n_groups, by = key)
      expect_identical(unname(limits), per_key_limits(weights, n_groups, key), label = label)
      for (k in unique(key)) {
        expect_least_limit(weights[key == k], n_groups, limits[[k]], paste(label, k))
      }
      expect_identical(balanced_groups(weights, n_groups, by = key),
                       per_key_groups(weights, n_groups, key), label = label)
    }
  }
})

test_that("one key is the whole vector, and a key per weight its own limit", {
  set.seed(24)
  weights <- rexp(300)
  expect_identical(balanced_groups(weights, 4, by = rep("k", 300)), balanced_groups(weights, 4))
  expect_identical(balanced_limit(weights, 4, by = rep(1L, 300)), balanced_limit(weights, 4))
  expect_identical(balanced_limit(weights, 4, by = 300:1), weights)
  expect_identical(balanced_groups(weights, 4, by = seq_len(300)), rep(1, 300))
  expect_identical(balanced_limit(weights, .Machine$integer.max, by = rep(1:2, 150)),
                   c(max(weights[c(TRUE, FALSE)]), max(weights[c(FALSE, TRUE)])))
  expect_identical(balanced_limit(numeric(), 3, by = character()), setNames(numeric(), character()))
  expect_identical(balanced_groups(numeric(), 3, by = integer()), numeric())
})

test_that("a bad by is refused with an error that names it", {
  cases <- list(
    list(1:2, "'by' must be as long as 'weights' (3), not 2."),
    list(list(1:3, 1:2), "column 2 of 'by' must be as long as 'weights' (3), not 2."),
    list(list(), "'by' must hold at least one column of keys."),
    list(list(1:3, list(1, 2, 3)), "column 2 of 'by' must be a vector or factor of keys")
  )
  weights <- c(1, 2, 3)
  for (case in cases) {
    for (f in list(balanced_limit, balanced_groups)) {
      expect_error(f(weights, 2, by = case[[1]]), case[[2]], fixed = TRUE)
    }
  }
  # The weights' own refusals hold within keys too.
  expect_error(balanced_groups(c(1, NA, 3), 2, by = c(1, 2, 1)),
               "'weights' must not contain NA or NaN", fixed = TRUE)
  expect_error(balanced_limit(c(1, -2, 3), 2, by = c(1, 2, 1)),
               "'weights' must not be negative", fixed = TRUE)
  expect_error(balanced_groups(c(1, NaN, 3), 2, by = c(1, 2, 1)),
               "'weights' must not contain NA or NaN", fixed = TRUE)
  expect_error(balanced_limit(c(1, Inf, 3), 2, by = c(1, 2, 1)),
               "'weights' must be finite", fixed = TRUE)
})
