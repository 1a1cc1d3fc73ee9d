# The suite runs in two tiers. The quick tier, what testthat runs by default,
# is every test but those that start new R sessions to exhaust memory or cons
# cells, or that are otherwise slow for a new session each, those that
# collect garbage at every allocation (gctorture), which took about half of
# the quick tier's time, and the timing of crafted keys; the full tier adds
# them, and runs when VARKUM_FULL_TESTS is "true" (tools/check sets it where
# a build can find what the others cannot: the debug build, whose assertions
# are on, and the sanitizers, which see a freed vector read). A slow test calls
# skip_unless_full() first, in whichever file it is.
skip_unless_full <- function() {
  skip_if_not(identical(Sys.getenv("VARKUM_FULL_TESTS"), "true"),
              "full tier only (VARKUM_FULL_TESTS=true)")
}

# A test that is slow for the size of its inputs rather than for a new
# session: the quick tier leaves it to the full one, so that the quick tier
# stays within a minute on two cores. valgrind, which runs the quick tier,
# keeps it, since only valgrind sees a read of memory never written.
skip_if_quick <- function() {
  if (!under_valgrind()) skip_unless_full()
}
