# Equal-weight groups: the smallest limit under which pcnt_loop() fits the
# weights into n_groups groups, and the groups it gives.

balanced_limit <- function(weights, n_groups) {
  weights <- checked_weights(weights)
  n_groups <- checked_n_groups(n_groups)
  optimal_limit(weights, n_groups)
}

balanced_groups <- function(weights, n_groups) {
  weights <- checked_weights(weights)
  n_groups <- checked_n_groups(n_groups)
  pcnt_loop(weights, numeric(), n_groups, optimal_limit(weights, n_groups))
}

checked_weights <- function(weights) {
  if (!(is.numeric(weights) || is.logical(weights)) || is.object(weights)) {
    stop("'weights' must be a numeric vector, not ", describe(weights), ".",
         call. = FALSE)
  }
  weights <- as.double(weights)
  if (anyNA(weights)) {
    stop("'weights' must not contain NA or NaN: no grouping of them has a ",
         "least largest total.", call. = FALSE)
  }
  if (length(weights) > 0) {
    # min() and max() read the weights in place, where range() copies them.
    if (min(weights) < 0) {
      stop("'weights' must not be negative: with a negative weight a larger ",
           "limit can need more groups, so no search finds the least one.",
           call. = FALSE)
    }
    if (max(weights) == Inf) {
      stop("'weights' must be finite: a group with an infinite weight has an ",
           "infinite total under any grouping.", call. = FALSE)
    }
  }
  weights
}

checked_n_groups <- function(n_groups) {
  ok <- (is.numeric(n_groups) && !is.object(n_groups) && length(n_groups) == 1 &&
           !is.na(n_groups) && n_groups >= 1 && n_groups <= .Machine$integer.max &&
           n_groups == trunc(n_groups))
  if (!ok) {
    stop("'n_groups' must be a single whole number from 1 to ",
         ".Machine$integer.max, not ", describe(n_groups), ".", call. = FALSE)
  }
  as.double(n_groups)
}

describe <- function(x) {
  if (is.numeric(x) && !is.object(x) && length(x) == 1) return(format(x))
  if (length(x) == 1 && is.atomic(x) && !is.object(x)) return(deparse(x))
  sprintf("%s of length %.0f", paste(class(x), collapse = "/"), length(x))
}

# The least limit, for weights already checked: finite, not negative, doubles.
# With `approximate = FALSE` the search skips the estimate from prefix sums
# and narrows the whole bracket with the routine alone.
optimal_limit <- function(weights, n_groups, approximate = NA) {
  n <- length(weights)
  if (n == 0) return(0)
  largest <- max(weights)
  if (largest == 0) return(0)
  # Each element then gets a group of its own, and no smaller limit holds the
  # largest weight.
  if (n_groups >= n) return(largest)
  fits <- fit_test(weights, n_groups)
  total <- sum(weights)
  if (is.na(approximate)) {
    # The estimate costs about n_groups * log2(n) steps of R code per probe;
    # it pays for itself only while that stays far below n.
    approximate <- is.finite(total) && n_groups * log2(n) * 64 < n
  }
  lo <- NULL
  hi <- NULL
  if (approximate && is.finite(total)) {
    run <- estimated_critical_run(weights, n_groups, largest, total)
    if (!is.null(run)) {
      # The optimum is the exact total of the run that bounds the best
      # grouping; the estimate names that run, and its total is then summed
      # exactly, left to right, as the routine does.
      limit <- exact_sum(weights, run[1], run[2])
      if (fits(limit)) {
        below <- next_down(limit)
        if (!fits(below)) return(limit)
        hi <- below
      } else {
        lo <- limit
      }
    }
  }
  # Fall back on the bracket that holds whatever the rounding: below the
  # largest weight nothing fits, and the group totals of any grouping that
  # fits add up to the total, give or take a relative 2 n eps.
  slack <- (2 * n + 8) * .Machine$double.eps / 2
  # Among subnormal totals the relative slack rounds away, and the bound
  # can land on the optimum itself: the double below it never fits.
  floor <- next_down(largest)
  if (is.finite(total)) floor <- max(floor, next_down(total / n_groups * (1 - slack)))
  if (is.null(lo) || lo < floor) lo <- floor
  if (is.null(hi)) {
    hi <- if (is.finite(total)) (total / n_groups + largest) * (1 + slack) else Inf
    while (!fits(hi)) hi <- hi * 2
  }
  narrow(fits, lo, hi)
}

# A limit fits when a run with one group more leaves that extra group empty,
# which the last element alone shows, as the groups never decrease. With
# n_groups at .Machine$integer.max (only a long vector gets here) the extra
# group is out of int range: the elements of the last group must then fit a
# group of their own.
fit_test <- function(weights, n_groups,
                     extra_group = n_groups < .Machine$integer.max) {
  n <- length(weights)
  if (extra_group) {
    extra <- n_groups + 1
    function(limit) pcnt_loop(weights, numeric(), extra, limit)[n] < extra
  } else {
    function(limit) {
      groups <- pcnt_loop(weights, numeric(), n_groups, limit)
      rest <- weights[groups == n_groups]
      length(rest) == 0 || pcnt_loop(rest, numeric(), 2, limit)[length(rest)] == 1
    }
  }
}

# The bounds of the run, as c(from, to) for elements from + 1 to to, whose
# total is the largest in the best grouping of prefix-sum estimates of the run
# totals. Estimated totals P[j] - P[i] grow with j and shrink with i, so the
# greedy rule is optimal for them too, and each probe costs n_groups binary
# searches over P instead of a pass over the weights.
estimated_critical_run <- function(weights, n_groups, largest, total) {
  n <- length(weights)
  prefix <- cumsum(weights)
  if (!is.finite(prefix[n])) return(NULL)
  greedy <- function(limit) {
    start <- 0
    base <- 0
    worst <- -Inf
    run <- NULL
    overflow <- Inf
    for (g in seq_len(n_groups)) {
      lo <- start
      hi <- n
      while (lo < hi) {
        mid <- lo + (hi - lo + 1) %/% 2
        if (prefix[mid] - base <= limit) lo <- mid else hi <- mid - 1
      }
      if (lo == start) break
      run_total <- prefix[lo] - base
      if (run_total > worst) {
        worst <- run_total
        run <- c(start, lo)
      }
      if (lo < n) overflow <- min(overflow, prefix[lo + 1] - base)
      start <- lo
      base <- prefix[lo]
      if (start == n) break
    }
    list(fits = start == n, worst = worst, run = run, overflow = overflow)
  }
  hi <- (total / n_groups + largest) * (1 + 1e-9)
  probe <- greedy(hi)
  while (!probe$fits && is.finite(hi)) {
    hi <- hi * 2
    probe <- greedy(hi)
  }
  if (!probe$fits) return(NULL)
  best <- probe
  hi <- probe$worst
  lo <- next_down(max(largest, total / n_groups) * (1 - 1e-9))
  # Every probe either lowers hi to a total the greedy reached or raises lo
  # to just below the smallest total it had to refuse: no limit in between
  # changes the greedy's groups.
  while (next_up(lo) < hi) {
    mid <- midpoint(lo, hi)
    probe <- greedy(mid)
    if (probe$fits) {
      best <- probe
      hi <- probe$worst
    } else {
      lo <- max(mid, next_down(probe$overflow))
    }
  }
  best$run
}

# The total of elements from + 1 to to, rounded at every addition.
exact_sum <- function(weights, from, to) {
  total <- 0
  for (w in weights[(from + 1):to]) total <- total + w
  total
}

# Bisection over the doubles between lo, which does not fit, and hi, which
# does: returns the least double that fits.
narrow <- function(fits, lo, hi) {
  if (hi == Inf) {
    if (!fits(.Machine$double.xmax)) return(Inf)
    hi <- .Machine$double.xmax
  }
  while (next_up(lo) < hi) {
    mid <- midpoint(lo, hi)
    if (fits(mid)) hi <- mid else lo <- mid
  }
  hi
}

# A double strictly between lo and hi, which are not neighbours. Far apart,
# the geometric mean halves the number of doubles between them.
midpoint <- function(lo, hi) {
  mid <- if (lo > 0 && hi / lo > 2) sqrt(lo) * sqrt(hi) else lo / 2 + hi / 2
  if (mid > lo && mid < hi) mid else next_up(lo)
}

# The spacing of the doubles at x > 0, finite; log2() may round across a
# power of two, so the exponent is mended.
ulp <- function(x) {
  if (x < 2^-1022) return(2^-1074)
  e <- floor(log2(x))
  if (2^e > x) e <- e - 1 else if (2^(e + 1) <= x) e <- e + 1
  2^(e - 52)
}

next_up <- function(x) {
  if (x < 0) return(-next_down(-x))
  if (x == 0) return(2^-1074)
  if (x >= .Machine$double.xmax) return(Inf)
  x + ulp(x)
}

next_down <- function(x) {
  if (x <= 0) return(-next_up(-x))
  if (x == Inf) return(.Machine$double.xmax)
  step <- ulp(x)
  # Just below a normal power of two the doubles are twice as dense.
  if (x > 2^-1022 && x == step * 2^52) step <- step / 2
  x - step
}
