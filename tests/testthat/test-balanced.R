# balanced_limit() must return the least limit that fits: it fits, and the
# double just below it does not (expect_least_limit() in helper-reference.R).
# The references are a brute force over every set of cuts and a dynamic
# programme, both in R.

test_that("the limit is the brute-force optimum on small vectors", {
  # Every vector here is short, from R's own pools, where valgrind sees
  # nothing; the brute force in R would take minutes under it.
  skip_if(under_valgrind(), "short vectors only, and slow under valgrind")
  set.seed(20261221)
  for (case in 1:300) {
    n <- sample(0:9, 1)
    weights <- random_weights(n)
    n_groups <- sample(seq_len(n + 1), 1)
    expected <- brute_force_limit(weights, n_groups)
    label <- sprintf("case %d: c(%s) in %d groups", case,
                     paste(format(weights, digits = 17), collapse = ", "), n_groups)
    expect_identical(balanced_limit(weights, n_groups), expected, label = label)
    expect_least_limit(weights, n_groups, expected, label)
  }
})

test_that("the groups are those of the limit, none above it", {
  set.seed(11)
  for (case in 1:50) {
    n <- sample(1:40, 1)
    weights <- random_weights(n)
    n_groups <- sample(1:6, 1)
    limit <- balanced_limit(weights, n_groups)
    groups <- balanced_groups(weights, n_groups)
    expect_identical(groups, pcnt_loop(weights, numeric(), n_groups, limit))
    totals <- vapply(split(as.double(weights), groups), reference_total, numeric(1))
    expect_true(all(totals <= limit))
    expect_identical(max(totals), limit)
  }
})

test_that("edge cases give the documented limits", {
  cases <- list(
    # weights, n_groups, limit
    list(numeric(), 1, 0),
    list(numeric(), .Machine$integer.max, 0),
    list(c(0, 0, 0), 2, 0),
    list(7, 1, 7),
    list(c(2, 3, 1, 4, 5), 1, 15),
    list(c(2, 3, 1, 4, 5), 2, 9),
    list(c(2, 3, 1, 4, 5), 3, 5),
    # as many groups as weights or more: the largest weight
    list(c(2, 3, 1, 4, 5), 5, 5),
    list(c(2, 3, 1, 4, 5), 6L, 5),
    list(c(2, 3, 1, 4, 5), .Machine$integer.max, 5),
    # integer and logical weights are taken as doubles
    list(c(2L, 3L, 1L, 4L, 5L), 2L, 9),
    list(c(TRUE, TRUE, FALSE, TRUE), 2, 2),
    # a total that overflows: two of these in one group make Inf
    list(c(1e308, 1e308, 1e308), 2, Inf),
    list(c(1e308, 1e308, 1, 1), 3, 1e308),
    # 1e16 + 1 rounds back to 1e16, so the ones cost nothing after it
    list(c(1e16, 1, 1, 1, 1), 2, 1e16)
  )
  for (case in cases) {
    label <- sprintf("balanced_limit(c(%s), %s)", toString(case[[1]]), case[[2]])
    expect_identical(balanced_limit(case[[1]], case[[2]]), case[[3]], label = label)
    expect_identical(
      balanced_groups(case[[1]], case[[2]]),
      pcnt_loop(case[[1]], numeric(), min(case[[2]], 1000), case[[3]]),
      label = label
    )
  }
})

test_that("bad arguments are refused with an error that names them", {
  cases <- list(
    # weights, n_groups, pattern
    list("a", 2, "'weights' must be a numeric or logical vector"),
    list(list(1, 2), 2, "'weights' must be a numeric or logical vector"),
    list(factor(c("b", "a")), 2, "'weights' must be a numeric or logical vector"),
    list(complex(real = 1:2), 2, "'weights' must be a numeric or logical vector"),
    list(NULL, 2, "'weights' must be a numeric or logical vector"),
    list(c(1, NA), 2, "'weights' must not contain NA or NaN"),
    list(c(1, NaN), 2, "'weights' must not contain NA or NaN"),
    list(NA, 2, "'weights' must not contain NA or NaN"),
    list(c(1, NA_integer_), 2, "'weights' must not contain NA or NaN"),
    list(c(1, Inf), 2, "'weights' must be finite"),
    list(c(1, -Inf), 2, "'weights' must not be negative"),
    list(c(1, -1, 3), 2, "'weights' must not be negative"),
    list(c(1, 2), 0, "'n_groups' must be a single whole number"),
    list(c(1, 2), -1, "'n_groups' must be a single whole number"),
    list(c(1, 2), 1.5, "'n_groups' must be a single whole number"),
    list(c(1, 2), NA, "'n_groups' must be a single whole number"),
    list(c(1, 2), NA_integer_, "'n_groups' must be a single whole number"),
    list(c(1, 2), NaN, "'n_groups' must be a single whole number"),
    list(c(1, 2), Inf, "'n_groups' must be a single whole number"),
    list(c(1, 2), 2^31, "'n_groups' must be a single whole number"),
    list(c(1, 2), c(2, 3), "'n_groups' must be a single whole number"),
    list(c(1, 2), numeric(), "'n_groups' must be a single whole number"),
    list(c(1, 2), "2", "'n_groups' must be a single whole number"),
    list(c(1, 2), TRUE, "'n_groups' must be a single whole number"),
    list(c(1, 2), NULL, "'n_groups' must be a single whole number"),
    list(numeric(), 0, "'n_groups' must be a single whole number")
  )
  for (case in cases) {
    for (f in list(balanced_limit, balanced_groups)) {
      expect_error(f(case[[1]], case[[2]]), case[[3]], fixed = TRUE,
                   label = deparse(case[1:2]))
    }
  }
})

test_that("the states' populations fall into 5 groups of least largest total", {
  population <- state.x77[order(rownames(state.x77)), "Population"]
  limit <- balanced_limit(population, 5)
  expect_identical(limit, dp_limit(population, 5))
  expect_least_limit(population, 5, limit, "state.x77 populations")
  groups <- balanced_groups(population, 5)
  expect_identical(groups, pcnt_loop(population, numeric(), 5, limit))
  expect_identical(sort(unique(groups)), c(1, 2, 3, 4, 5))
  expect_identical(max(tapply(population, groups, reference_total)), limit)
})

test_that("a few hundred weights of every class give the dynamic-programming optimum", {
  set.seed(5)
  for (n in c(300L, 301L)) {
    for (class in names(weight_classes)) {
      weights <- weight_classes[[class]](n)
      for (n_groups in c(1, 2, 5, 17)) {
        expect_identical(balanced_limit(weights, n_groups), dp_limit(weights, n_groups),
                         label = sprintf("%s, n = %d, %d groups", class, n, n_groups))
      }
      # With one group fewer than weights, one pair of neighbours shares a
      # group: the least pair total, unless the largest weight is more.
      expect_identical(balanced_limit(weights, n - 1), pair_limit(weights),
                       label = sprintf("%s, n = %d, n - 1 groups", class, n))
    }
  }
})

test_that("long vectors of every class get the least limit", {
  set.seed(3)
  for (class in names(weight_classes)) {
    weights <- weight_classes[[class]](20001)
    for (n_groups in c(2, 7, 1000)) {
      limit <- balanced_limit(weights, n_groups)
      label <- sprintf("%s, %d groups", class, n_groups)
      expect_least_limit(weights, n_groups, limit, label)
      expect_identical(balanced_groups(weights, n_groups),
                       pcnt_loop(weights, numeric(), n_groups, limit), label = label)
    }
    expect_identical(balanced_limit(weights, 20000), pair_limit(weights), label = class)
  }
})

# From 65536 weights, heavy tails with few groups start the search from an
# estimate on prefix sums, which only places the first limits tested.
test_that("heavy tails on long vectors get the least limit from the estimate", {
  set.seed(12)
  for (class in c("lognormal", "magnitudes", "cubed", "uniform")) {
    weights <- weight_classes[[class]](70001)
    for (n_groups in c(2, 3, 10, 40)) {
      limit <- balanced_limit(weights, n_groups)
      expect_least_limit(weights, n_groups, limit, sprintf("%s, %d groups", class, n_groups))
    }
  }
})

test_that("totals that overflow still give the least limit", {
  set.seed(8)
  weights <- runif(300) * 1e307
  expect_identical(sum(weights), Inf)
  for (n_groups in c(2, 5, 17)) {
    expect_identical(balanced_limit(weights, n_groups), dp_limit(weights, n_groups),
                     label = sprintf("%d groups", n_groups))
  }
  most <- .Machine$double.xmax
  expect_identical(balanced_limit(c(most, most), 1), Inf)
  expect_identical(balanced_limit(c(most, most), 2), most)
  expect_identical(balanced_limit(c(most, most, most / 2), 2), Inf)
})

test_that("weights of every type give the limit of their doubles", {
  set.seed(4)
  n <- 300L
  integers <- sample(0:20, n, replace = TRUE)
  doubles <- as.double(integers)
  shared <- runif(n)
  alias <- shared
  variants <- list(
    integer = list(integers, doubles),
    logical = list(integers > 10, as.double(integers > 10)),
    compact_integers = list(seq_len(n), as.double(seq_len(n))),
    compact_doubles = list(as.double(seq_len(n)), seq_len(n) + 0),
    # a wrapper, as structure() makes of a shared vector
    wrapper = list(structure(alias, note = "a"), shared + 0)
  )
  for (name in names(variants)) {
    for (n_groups in c(1, 3, 299)) {
      label <- sprintf("%s weights in %d groups", name, n_groups)
      expect_identical(balanced_limit(variants[[name]][[1]], n_groups),
                       balanced_limit(variants[[name]][[2]], n_groups), label = label)
      expect_identical(balanced_groups(variants[[name]][[1]], n_groups),
                       balanced_groups(variants[[name]][[2]], n_groups), label = label)
    }
  }
})

test_that("a call allocates its result, and a double copy only of other types", {
  set.seed(6)
  weights <- runif(1e5)
  expect_lt(peak_bytes(balanced_limit(weights, 10)), 2^16)
  expect_lt(peak_bytes(balanced_groups(weights, 10)), 8 * 1e5 + 2^16)
  # A compact sequence is copied for the call, not expanded in place.
  sequence <- as.double(seq_len(1e6))
  balanced_limit(sequence[1:10], 2)
  before <- memory_used()
  expect_identical(balanced_limit(sequence, 2), 250000508278)
  expect_lt(memory_used() - before, 2^20)
})

test_that("refused and failed calls leave nothing behind", {
  set.seed(7)
  weights <- sample.int(10L, 1e4, replace = TRUE)
  failing <- list(
    function() balanced_limit(c(weights, NA), 3),
    function() balanced_groups(c(weights, -1L), 3, by = rep(1:2, length.out = 1e4 + 1)),
    function() balanced_groups(as.double(c(weights, Inf)), 3)
  )
  for (fail in failing) expect_s3_class(error_of(fail()), "error")
  before <- memory_used()
  for (i in seq_len(200)) for (fail in failing) error_of(fail())
  # Each leaked call would hold at least an 80 kB copy of the weights.
  expect_lt(memory_used() - before, 2^20)
})

test_that("exhausted memory gives R's error and every byte comes back", {
  skip_unless_full()
  skip_on_cran()
  skip_unless_capped_child()
  skip_if(under_valgrind(), "hundreds of megabytes")
  # The child caps its address space at 600 MB above what it uses once it
  # holds 200 MB of integer weights: the 400 MB double copy fits, but not
  # the 400 MB of groups as well, nor the gathered weights of unsorted keys.
  result <- in_new_session(c(
    "weights <- sample.int(10L, 5e7, replace = TRUE)",
    "key <- rep(1:2, length.out = 5e7)",
    "columns <- list(key)",
    "invisible(gc(full = TRUE))",
    capped_lines(600e6),
    "groups_fail <- function() fail(.Call(Varkum:::`_Varkum_balanced_groups`, weights, 3, NULL, FALSE))",
    "keys_fail <- function() fail(.Call(Varkum:::`_Varkum_balanced_groups`, weights, 3, columns, FALSE))",
    "warm_up <- c(groups_fail(), keys_fail())",
    "before <- used()",
    "messages <- c(replicate(4, groups_fail()), replicate(4, keys_fail()))",
    "grown <- used() - before",
    "after <- balanced_groups(c(2, 3, 1, 4, 5), 3, by = c(1, 2, 1, 2, 1))",
    "dput(list(messages = messages, grown = grown, after = after))"
  ))
  expect_match(result$messages, "^cannot allocate vector of size")
  # A single leaked call would hold 400 MB.
  expect_lt(result$grown, 8 * 2^20)
  expect_identical(result$after, c(1, 1, 1, 2, 2))
})

# Weights whose totals are subnormal: below 2^-1022 the doubles are evenly
# spaced, 2^-1074 apart, so a bracket widened by a relative slack can round
# back onto a limit that already fits.
test_that("the limit is exact when the group totals are subnormal", {
  tiny <- 2^-1074
  cases <- list(
    # weights in units of 2^-1074, n_groups
    list(c(1, 3), 1),
    list(c(3, 1, 2), 2),
    list(c(3, 1, 4, 1, 5, 9, 2, 6), 1),
    list(c(3, 1, 4, 1, 5, 9, 2, 6) * 2^14, 1),
    list(c(3, 1, 4, 1, 5, 9, 2, 6) * 2^24, 1),
    list(rep(c(1, 2), 150), 2)
  )
  labels <- vapply(cases, function(case) {
    sprintf("%d weights of %s x 2^-1074 in %d groups", length(case[[1]]),
            paste(format(head(case[[1]], 4), scientific = FALSE), collapse = ", "),
            case[[2]])
  }, "")
  # In units of 2^-1074, which print as whole numbers; one expectation per
  # property, so that a fault here cannot use up the suite's failures.
  got <- vapply(cases, function(case) balanced_limit(case[[1]] * tiny, case[[2]]) / tiny, 0)
  want <- vapply(cases, function(case) {
    weights <- case[[1]] * tiny
    limit <- if (length(weights) > 10) dp_limit(weights, case[[2]]) else
      brute_force_limit(weights, case[[2]])
    limit / tiny
  }, 0)
  expect_identical(setNames(got, labels), setNames(want, labels))
  least <- vapply(seq_along(cases), function(i) {
    weights <- cases[[i]][[1]] * tiny
    limit_fits(weights, cases[[i]][[2]], got[i] * tiny) &&
      !limit_fits(weights, cases[[i]][[2]], double_below(got[i] * tiny))
  }, TRUE)
  expect_identical(setNames(least, labels), setNames(rep(TRUE, length(cases)), labels))
})
