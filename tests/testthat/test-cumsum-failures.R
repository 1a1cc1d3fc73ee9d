# Failed calls of cumsum_groups(): whatever a call held when R raised an error
# (an ALTREP class's, exhausted memory) or when the call refused an oversized
# element must be freed with it.

test_that("weights whose data cannot be reached fail the call and keep nothing", {
  set.seed(4)
  keys <- sample(-1e9:1e9, 1e5, replace = TRUE)
  for (mode in c("dataptr", "region")) {
    message <- c(dataptr = "the data are gone", region = "the region is gone")[[mode]]
    weights <- refusing(runif(1e5), mode)
    for (by in list(NULL, keys, as.character(keys))) {
      expect_error(cumsum_groups(weights, 5, by = by), message, fixed = TRUE)
    }
    before <- memory_used()
    for (i in 1:20) {
      for (by in list(NULL, keys)) error_of(cumsum_groups(weights, 5, by = by))
    }
    # a kept result would hold 800 kB, a kept table of keys 4 MB
    expect_lt(memory_used() - before, 2^18, label = sprintf("%s: heap grown", mode))
  }
})

test_that("refused oversized elements keep nothing, on every path", {
  set.seed(6)
  n <- 1e5
  weights <- replace(runif(n), n, 10)
  keys <- sample(-1e9:1e9, n)
  paths <- list(NULL, keys %% 100L, keys, as.character(keys),
                iconv(paste0("\u00e9", keys %% 10), "UTF-8", "latin1"))
  # value = "table" holds its groups' records when refused: 4 x 10^4 groups
  # under a limit of 1.5, 1.3 MB of them
  limits <- c(group = 5, table = 1.5)
  for (value in names(limits)) {
    refuse <- function(by) {
      cumsum_groups(weights, limits[[value]], by = by, oversized = "error", value = value)
    }
    for (by in paths) error_of(refuse(by))
    before <- memory_used()
    for (i in 1:5) {
      for (by in paths) expect_error(refuse(by), "Element 100000 of 'weights' (10)", fixed = TRUE)
    }
    # a kept result is 800 kB, a kept hash table of 10^5 keys 8 MB
    expect_lt(memory_used() - before, 2^19, label = value)
  }
})

test_that("exhausted memory gives R's error and every byte comes back", {
  skip_unless_full()
  skip_on_cran()
  skip_unless_capped_child()
  # The child caps its address space at 300 MB above what it uses once it
  # holds its weights and keys (440 MB). The 400 MB result of 5e7 weights
  # cannot be allocated; the 160 MB result of 2e7 weights can, and the key
  # table of their 2e7 distinct keys then fails as it grows (its index to
  # 2^25 slots, 128 MB, or a block of records of 64 MB or more).
  result <- in_new_session(c(
    "weights <- rep(1L, 5e7)",
    "fewer <- rep(1L, 2e7)",
    "keys <- sample.int(.Machine$integer.max, 2e7)",
    "invisible(gc())",
    capped_lines(300e6),
    "result_fails <- function() fail(cumsum_groups(weights, 3))",
    "table_fails <- function() fail(cumsum_groups(fewer, 3, by = keys))",
    "warm_up <- c(result_fails(), table_fails())",
    "before <- used()",
    "messages <- c(replicate(5, result_fails()), replicate(3, table_fails()))",
    "grown <- used() - before",
    "after <- cumsum_groups(c(2, 3, 1, 4, 5), 5, by = c(1L, 1L, 2L, 2L, 1L))",
    "dput(list(messages = messages, grown = grown, after = after))"
  ))
  expect_match(result$messages[1:5], "^cannot allocate vector of size 381\\.5 Mb$")
  expect_match(result$messages[6:8], "^cannot allocate vector of size (64|128|256)\\.0 Mb$")
  # A single kept call would hold 160 MB or more.
  expect_lt(result$grown, 8 * 2^20)
  expect_identical(result$after, c(1, 1, 1, 1, 2))
})

test_that("a call that runs out of cons cells at any point keeps nothing", {
  skip_unless_full()
  skip_on_cran()
  skip_if(under_valgrind(), "a new R session per check")
  scan <- c(
    "set.seed(1)",
    "weights <- replace(runif(4e5), 4e5, 10)",
    "keys <- sprintf('%d', sample.int(1e5, 4e5, replace = TRUE))",
    "vector_mb <- function() gc(full = TRUE)[2, 1] * 8 / 2^20",
    "invisible(tryCatch(cumsum_groups(weights, 5, by = keys, oversized = 'error'), error = identity))",
    cons_attempt("cumsum_groups(weights, 5, by = keys, oversized = 'error')"),
    # The least margin it gets through with, then every 20th below.
    cons_reach(0, 1024),
    cons_margins(seq(0, 1024, by = 20), below_reach = TRUE),
    "before <- vector_mb()",
    "rm(weights, keys)",
    "cat('freed', before - vector_mb(), '\\n')",
    "cat('after', cumsum_groups(c(2, 3, 1, 4, 5), 5), '\\n')"
  )
  out <- run_new_r(scan, interactive = TRUE)
  # A call that gets as far as the oversized element is refused with its
  # own error; one that runs out before, with R's.
  reach <- as.numeric(sub("^reach ", "", grep("^reach ", out, value = TRUE)))
  expect_gt(reach, 0)
  expect_true(any(grepl("Element 400000 of 'weights' (10)", out, fixed = TRUE)))
  expect_true(any(grepl("cons memory exhausted", out)))
  freed <- as.numeric(sub("^freed ", "", grep("^freed ", out, value = TRUE)))
  # The weights and keys are 6 MB, their strings 6 MB more.
  expect_gt(freed, 5.5)
  expect_identical(grep("^after ", out, value = TRUE), "after 1 1 2 2 3 ")
})

test_that("every path holds up with a garbage collection at every allocation", {
  skip_unless_full()
  weights <- c(rep(1, 150), 1000, rep(1L, 150))
  codes <- rep(1:7, length.out = 301)
  paths <- list(NULL, codes, codes * 1e8L, sprintf("k%d", codes),
                iconv(sprintf("\u00e9%d", codes), "UTF-8", "latin1"), codes / 2,
                list(codes, codes %% 2))
  expected <- lapply(paths, function(by) reference_cumsum(weights, 30, by))
  gctorture(TRUE)
  results <- lapply(paths, function(by) cumsum_groups(weights, 30, by = by))
  sequence <- cumsum_groups(1:301, 500, by = 1:301 %% 3L)
  refused <- error_of(cumsum_groups(weights, 30, by = paths[[4]], oversized = "error"))
  gctorture(FALSE)
  expect_identical(results, expected)
  expect_identical(sequence, reference_cumsum(1:301, 500, 1:301 %% 3L))
  expect_identical(conditionMessage(refused),
                   "Element 151 of 'weights' (1000) is above 'limit' (30) on its own, and oversized = \"error\".")
})

test_that("warnings turned into errors change nothing", {
  old <- options(warn = 2)
  on.exit(options(old))
  by <- rep(c("a", "b", NA), 100)
  expect_identical(cumsum_groups(1:300, 400, by = by), reference_cumsum(1:300, 400, by))
})

test_that("value = \"table\" gives R's error when its records cannot grow, and keeps nothing", {
  skip_unless_full()
  skip_on_cran()
  skip_unless_capped_child()
  # 2e7 groups of one element: their records (32 bytes each) outgrow the
  # 300 MB the child may take beyond its weights and keys, mid-pass.
  result <- in_new_session(c(
    "weights <- rep(1L, 2e7)",
    "keys <- sample.int(1000L, 2e7, replace = TRUE)",
    "invisible(gc())",
    capped_lines(300e6),
    "keyed_fails <- function() fail(cumsum_groups(weights, 0.5, by = keys, value = 'table'))",
    "plain_fails <- function() fail(cumsum_groups(weights, 0.5, value = 'table'))",
    "warm_up <- c(keyed_fails(), plain_fails())",
    "before <- used()",
    "messages <- c(replicate(3, keyed_fails()), replicate(3, plain_fails()))",
    "grown <- used() - before",
    "after <- cumsum_groups(c(2, 3, 1, 4, 5), 5, by = c(1L, 1L, 2L, 2L, 1L), value = 'table')",
    "dput(list(messages = messages, grown = grown, after = after$total))"
  ))
  expect_match(result$messages, "^cannot allocate vector of size")
  # a single kept call would hold 100 MB or more
  expect_lt(result$grown, 8 * 2^20)
  expect_identical(result$after, c(5, 5, 5))
})

test_that("value = \"table\" holds up with a garbage collection at every allocation", {
  skip_unless_full()
  set.seed(9)
  n <- 2500
  weights <- c(round(runif(n), 1), 1000)
  codes <- sample.int(7L, n + 1, replace = TRUE)
  paths <- list(NULL, codes, codes * 1e8L, sprintf("k%d", codes),
                iconv(sprintf("\u00e9%d", codes), "UTF-8", "latin1"), list(codes, codes %% 2))
  expected <- lapply(paths, function(by) table_of_groups(weights, 0.7, by, max_groups = 200))
  gctorture(TRUE)
  results <- lapply(paths, function(by) {
    cumsum_groups(weights, 0.7, by = by, max_groups = 200, value = "table")
  })
  gctorture(FALSE)
  expect_identical(results, expected)
})
