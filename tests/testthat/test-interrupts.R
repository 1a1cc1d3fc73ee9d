# Every function stops soon after an interrupt, on 10^8 weights, and keeps
# nothing of the interrupted call. A new R session sends itself SIGINT from
# a background shell while the call runs and times the interrupt from the
# moment the signal went out. Slow and memory-hungry (some 4 GB): full tier.

test_that("every function stops within 0.2 s of SIGINT and keeps nothing", {
  skip_if_not(identical(Sys.getenv("VARKUM_FULL_TESTS"), "true"), "full tier only")
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(under_valgrind() || under_asan(), "too slow under a checker")
  lines <- c(
    "n <- 1e8",
    "w <- rep_len(c(0.5, 1.5, 1), n)",
    "keys <- rep_len(c(7L, 1L, 1e6L, 3L), n)",
    "# without keys, group numbers that go back",
    "groups <- rep_len(1:4, n)",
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
    "  group_table = function() group_table(w, groups))",
    "dput(lapply(calls, interrupted))"
  )
  outcomes <- in_new_session(lines)
  expect_named(outcomes, c("pcnt_loop", "cumsum_groups", "cumsum_groups by", "balanced_limit",
                           "balanced_groups", "cumsum_groups total", "group_table"))
  for (name in names(outcomes)) {
    outcome <- outcomes[[name]]
    expect_identical(outcome$outcome, "interrupted", label = name)
    expect_lt(outcome$latency, 0.2, label = name)
    expect_lt(outcome$kept, 1, label = name)
  }
})
