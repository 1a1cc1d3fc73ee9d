# Every function stops soon after an interrupt, on 10^8 weights, and keeps
# nothing of the interrupted call. A new R session sends itself SIGINT from
# a background shell while the call runs and times the interrupt from the
# moment the signal went out. Slow and memory-hungry (some 4 GB): full tier.

test_that("every function stops within 0.2 s of SIGINT and keeps nothing", {
  skip_unless_full()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(under_valgrind() || under_asan(), "too slow under a checker")
  lines <- c(
    "n <- 1e8",
    "w <- rep_len(c(0.5, 1.5, 1), n)",
    "keys <- rep_len(c(7L, 1L, 1e6L, 3L), n)",
    "# one group per key; without keys, group numbers that go back",
    "groups <- rep_len(1:4, n)",
    "times <- rep_len(0L, n)",
    "used <- function() sum(gc(full = TRUE)[, 2])",
    "interrupted <- function(call) {",
    "  stamp <- tempfile()",
    "  before <- used()",
    "  system(sprintf('(sleep 0.1; date +%%s.%%N > %s; kill -INT %d) > /dev/null 2>&1 &',",
    "                 stamp, Sys.getpid()))",
    "  outcome <- tryCatch({ call(); 'finished' }, interrupt = function(e) 'interrupted')",
    "  stopped <- as.numeric(Sys.time())",
    "  Sys.sleep(0.3)",
    "  sent <- as.numeric(readLines(stamp))",
    "  list(outcome = outcome, latency = stopped - sent, kept = used() - before)",
    "}",
    "# The first interrupt of a session allocates for good what later ones reuse.",
    "invisible(interrupted(function() Sys.sleep(1)))",
    "calls <- list(",
    "  pcnt_loop = function() pcnt_loop(w, n_groups = 1e6, group_limit = 100),",
    "  cumsum_groups = function() cumsum_groups(w, 100),",
    "  `cumsum_groups by` = function() cumsum_groups(w, 100, by = keys),",
    "  balanced_limit = function() balanced_limit(w, 1000),",
    "  balanced_groups = function() balanced_groups(w, 1000),",
    "  `cumsum_groups total` = function() cumsum_groups(w, 100, by = keys, value = 'total'),",
    "  `cumsum_groups table` = function() cumsum_groups(w, 100, by = keys, value = 'table'),",
    "  group_table = function() group_table(w, groups),",
    "  `group_table by` = function() group_table(w, groups, by = keys),",
    "  # A compact sequence is copied before the loop: the copy polls too.",
    "  `compact weights` = function() cumsum_groups(as.double(seq_len(n)), 100),",
    "  window_groups = function() window_groups(times, gap = 1),",
    "  `window_groups by` = function() window_groups(times, gap = 1, by = keys))",
    "dput(lapply(calls, interrupted))"
  )
  outcomes <- in_new_session(lines)
  expect_named(outcomes, c("pcnt_loop", "cumsum_groups", "cumsum_groups by", "balanced_limit",
                           "balanced_groups", "cumsum_groups total", "cumsum_groups table",
                           "group_table", "group_table by", "compact weights", "window_groups",
                           "window_groups by"))
  for (name in names(outcomes)) {
    outcome <- outcomes[[name]]
    expect_identical(outcome$outcome, "interrupted", label = name)
    expect_lt(outcome$latency, 0.2, label = name)
    expect_lt(outcome$kept, 1, label = name)
  }
})

# The loops run in pieces of 2^21 elements, polling between them: a group,
# a key's run and a pass of the search go on across the seam as if it were
# not there.
test_that("groups, runs and passes go on across the seams between pieces", {
  skip_if_quick()
  n <- 2^21 * 2 + 1001
  ones <- rep(1, n)
  within <- function(i) (i - 1) %/% 1000 + 1
  expect_identical(pcnt_loop(ones, n_groups = n, group_limit = 1000), within(seq_len(n)))
  expect_identical(pcnt_loop(rep(1L, n), n_groups = 3000, group_limit = 1000),
                   pmin(within(seq_len(n)), 3000))
  expect_identical(cumsum_groups(ones, 1000), within(seq_len(n)))
  half <- n %/% 2
  sorted <- rep(1:2, c(half, n - half))
  expect_identical(cumsum_groups(ones, 1000, by = sorted),
                   within(c(seq_len(half), seq_len(n - half))))
  alternating <- rep_len(1:2, n)
  expect_identical(cumsum_groups(ones, 1000, by = alternating), within((seq_len(n) + 1) %/% 2))
  expect_identical(balanced_limit(ones, 3), ceiling(n / 3))
  expect_identical(balanced_limit(ones, n %/% 4), 5)
  expect_identical(balanced_limit(ones, 3, by = sorted), c(ceiling(half / 3), ceiling((n - half) / 3)))
  expect_identical(balanced_groups(ones, 3, by = alternating),
                   balanced_groups(ones[seq_len(n %/% 2 + 1)], 3)[(seq_len(n) + 1) %/% 2])
  expect_identical(balanced_groups(rep(TRUE, n), 2), rep(c(1, 2), c(ceiling(n / 2), n - ceiling(n / 2))))
})
