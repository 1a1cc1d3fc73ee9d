# The grouping written out as a plain R loop: the reference the compiled
# routine is checked against. R's `+` on doubles rounds at every addition, as
# the routine's running total must.
reference_groups <- function(weights, n_groups, group_limit) {
  weights <- as.double(weights)
  n <- length(weights)
  groups <- rep(as.double(n_groups), n)
  cursor <- 1L
  if (n_groups >= 2 && isTRUE(group_limit >= 0)) {
    for (k in seq_len(n_groups - 1)) {
      total <- 0
      while (cursor <= n) {
        total <- total + weights[cursor]
        if (!isTRUE(total <= group_limit)) break
        groups[cursor] <- k
        cursor <- cursor + 1L
      }
    }
  }
  groups
}

group <- function(weights, n_groups, group_limit, extra = numeric()) {
  pcnt_loop(weights, extra, n_groups, group_limit)
}

# Bytes held by R's heap after a full collection: what a leak would grow.
memory_used <- function() {
  cells <- gc(full = TRUE)[, 1]
  sum(cells * c(56, 8))
}

# The most memory R's heap held at once while `expr` was evaluated, above
# what it held before: what a call allocates, its result included.
peak_bytes <- function(expr) {
  before <- gc(full = TRUE, reset = TRUE)
  force(expr)
  after <- gc()
  sum((after[, 5] - before[, 1]) * c(56, 8))
}

# Runs `lines` in a new R process that has loaded the same installed Varkum
# as this one, and returns what it printed. A source tree loaded by pkgload
# (testthat::test_local()) is in no library that a new session could load
# it from. `interactive` runs each line as a top-level expression of an
# interactive session, so that an error in one of them does not stop the
# rest.
run_new_r <- function(lines, interactive = FALSE) {
  lib <- dirname(getNamespaceInfo("Varkum", "path"))
  skip_if_not(file.exists(file.path(lib, "Varkum", "Meta", "package.rds")),
              "needs Varkum installed in a library, for a new R session")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(Varkum)", lines), script)
  env <- paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = ":"))
  if (interactive) {
    r <- file.path(R.home("bin"), "R")
    suppressWarnings(system2(r, c("--vanilla", "--interactive", "--no-echo"),
                             stdin = script, stdout = TRUE, stderr = TRUE, env = env))
  } else {
    rscript <- file.path(R.home("bin"), "Rscript")
    system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE, env = env)
  }
}

# The value that the last of `lines` dput()s, run in a new R session.
in_new_session <- function(lines) eval(parse(text = run_new_r(lines)))

# The line that defines rss(), the resident size of a new session in bytes.
rss_line <- paste("rss <- function() as.numeric(gsub('[^0-9]', '',",
                  "grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) * 1024")

# Whether this R runs under valgrind, whose preloaded library is mapped into
# the process.
under_valgrind <- function() {
  maps <- "/proc/self/maps"
  file.exists(maps) && any(grepl("vgpreload", readLines(maps, warn = FALSE)))
}

# Whether AddressSanitizer's runtime is preloaded, as tools/check's asan
# stage runs the suite.
under_asan <- function() grepl("asan", Sys.getenv("LD_PRELOAD"))

# The error condition a call raises, or NULL when it succeeds.
error_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
}

# Left-to-right totals of every run of consecutive weights, rounded at every
# addition: sums[i, j] holds the total of elements i to j.
run_totals <- function(weights) {
  n <- length(weights)
  sums <- matrix(Inf, n, n)
  for (i in seq_len(n)) {
    total <- 0
    for (j in i:n) {
      total <- total + weights[j]
      sums[i, j] <- total
    }
  }
  sums
}

# The least largest group total over every way of cutting the weights into at
# most n_groups runs, trying every set of cut points.
brute_force_limit <- function(weights, n_groups) {
  n <- length(weights)
  if (n == 0) return(0)
  sums <- run_totals(as.double(weights))
  best <- Inf
  for (cuts in 0:min(n_groups - 1, n - 1)) {
    sets <- if (cuts == 0) matrix(integer(), 0, 1) else combn(n - 1, cuts)
    for (s in seq_len(ncol(sets))) {
      ends <- c(sets[, s], n)
      starts <- c(1, ends[-length(ends)] + 1)
      best <- min(best, max(sums[cbind(starts, ends)]))
    }
  }
  best
}

# The same optimum by dynamic programming over the last cut, O(n^2 k):
# best[j + 1] is the least largest total of the first j elements.
dp_limit <- function(weights, n_groups) {
  n <- length(weights)
  if (n == 0) return(0)
  sums <- run_totals(as.double(weights))
  best <- c(0, rep(Inf, n))
  for (g in seq_len(min(n_groups, n))) {
    best <- c(0, vapply(seq_len(n), function(j) {
      min(pmax(best[seq_len(j)], sums[seq_len(j), j]))
    }, numeric(1)))
  }
  best[n + 1]
}

# The neighbouring double below x > 0, from its bits.
double_below <- function(x) {
  bits <- as.integer(writeBin(x, raw(), endian = "little"))
  i <- 1
  while (bits[i] == 0) {
    bits[i] <- 255L
    i <- i + 1
  }
  bits[i] <- bits[i] - 1L
  readBin(as.raw(bits), "double", endian = "little")
}

# Whether a limit fits the weights into n_groups groups.
limit_fits <- function(weights, n_groups, limit) {
  n <- length(weights)
  n == 0 || pcnt_loop(weights, numeric(), n_groups + 1, limit)[n] <= n_groups
}

# That a limit is the least that fits: it fits, and the double just below it
# does not.
expect_least_limit <- function(weights, n_groups, limit, label) {
  expect_true(limit_fits(weights, n_groups, limit), label = paste(label, "fits"))
  if (limit > 0) {
    expect_false(limit_fits(weights, n_groups, double_below(limit)),
                 label = paste(label, ": the double below fits"))
  }
}

# The total of the weights summed left to right, rounded at every addition.
reference_total <- function(weights) {
  total <- 0
  for (w in weights) total <- total + w
  total
}

# The least limit for one group fewer than weights: one pair of neighbours
# shares a group, the one of least total, unless the largest weight is more.
pair_limit <- function(weights) {
  weights <- as.double(weights)
  n <- length(weights)
  max(weights, min(weights[-n] + weights[-1]))
}

# Random weights for the searches of balanced_limit(), in a few classes.
random_weights <- function(n) {
  switch(sample(5, 1),
    # ties and zeros
    sample(c(0, 0, 1, 2, 2, 3), n, replace = TRUE),
    # integer weights
    sample(0:20, n, replace = TRUE),
    # magnitudes from 1e-5 to 1e17, where rounding drops the small ones
    10^runif(n, -5, 17),
    # decimals, whose sums round
    round(runif(n), 1),
    runif(n)
  )
}

# The input classes the search must be fast and exact on, long enough that
# the vectors come from malloc(): ties, decimals whose sums round, heavy
# tails, magnitudes where rounding drops the small weights.
weight_classes <- list(
  uniform = function(n) runif(n),
  cubed = function(n) rexp(n)^3,
  small_integers = function(n) sample(0:3, n, replace = TRUE),
  tenths = function(n) sample(c(0.1, 0.2, 0.3), n, replace = TRUE),
  decimals = function(n) round(runif(n), 2),
  lognormal = function(n) rlnorm(n, sdlog = 3),
  magnitudes = function(n) 10^runif(n, -5, 17)
)

# The shared library of a double vector class whose elements cannot be
# reached (see altrep/refusing.c), compiled once per session; NULL when it
# cannot be compiled.
refusing_library <- local({
  path <- NULL
  function() {
    if (is.null(path)) {
      dir <- tempfile("refusing")
      dir.create(dir)
      file.copy(test_path("altrep", "refusing.c"), dir)
      owd <- setwd(dir)
      on.exit(setwd(owd))
      r <- file.path(R.home("bin"), "R")
      out <- suppressWarnings(system2(r, c("CMD", "SHLIB", "refusing.c"),
                                      stdout = TRUE, stderr = TRUE))
      so <- file.path(dir, paste0("refusing", .Platform$dynlib.ext))
      if (!file.exists(so)) {
        skip(paste("could not compile the test's ALTREP class:", tail(out, 1)))
      }
      path <<- so
    }
    path
  }
})

# A double vector holding x whose data pointer ("dataptr"), elements and
# region ("region") or length ("length") raise an R error when asked for.
refusing <- function(x, mode) {
  dll <- dyn.load(refusing_library())
  routine <- getNativeSymbolInfo("refusing_vector", dll)
  .Call(routine, as.double(x), match(mode, c("dataptr", "region", "length")) - 1L)
}

# cumsum_groups()'s rule written out as a plain loop over each key's
# elements. Keys are numbered with match() on each column's unique values,
# so that rows equal in every column share a key and NA is a key of its own.
# With value = "total", each element's group's running total after it: R's
# `+` on doubles, from 0, as the rule compares it with the limit; a key
# whose rest goes to one group keeps adding to that group's total.
reference_cumsum <- function(weights, limit, by = NULL, max_size = Inf,
                             max_groups = Inf, cut = "before",
                             oversized = "alone", value = "group") {
  weights <- as.double(weights)
  n <- length(weights)
  columns <- if (is.null(by)) list(rep(1L, n)) else if (is.list(by)) by else list(by)
  keys <- do.call(paste, lapply(unname(columns), function(column) match(column, unique(column))))
  groups <- numeric(n)
  totals <- numeric(n)
  refused <- Inf
  for (key in unique(keys)) {
    group <- 1
    total <- 0
    size <- 0
    # every remaining element of the key goes to `group`
    rest <- max_groups == 1
    # the group takes no further element
    closed <- FALSE
    for (i in which(keys == key)) {
      w <- weights[i]
      if (rest) {
        groups[i] <- group
        total <- total + w
        totals[i] <- total
      } else if (cut == "after") {
        groups[i] <- group
        total <- total + w
        totals[i] <- total
        size <- size + 1
        if (!isTRUE(total <= limit) || size == max_size) {
          group <- group + 1
          total <- 0
          size <- 0
          rest <- group == max_groups
        }
      } else if (!closed && size < max_size && isTRUE(total + w <= limit)) {
        groups[i] <- group
        total <- total + w
        totals[i] <- total
        size <- size + 1
      } else {
        if (size > 0 || closed) group <- group + 1
        # the element opens a group, whichever: its total is its own weight
        total <- 0 + w
        size <- 0
        closed <- FALSE
        if (group == max_groups) {
          rest <- TRUE
        } else if (isTRUE(w <= limit)) {
          size <- 1
        } else if (oversized == "alone") {
          closed <- TRUE
        } else if (oversized == "rest") {
          if (is.finite(max_groups)) group <- max_groups
          rest <- TRUE
        } else {
          # the pass stops at the first such element in the stored order,
          # whichever key it has
          refused <- min(refused, i)
          break
        }
        groups[i] <- group
        totals[i] <- total
      }
    }
  }
  if (is.finite(refused)) stop(sprintf("Element %d of 'weights'", refused))
  if (value == "total") totals else groups
}

# Lines for a new interactive session (run_new_r(interactive = TRUE)) that
# define attempt(margin): after one full collection, cap the cons cells
# (mem.maxNSize()) at what the session may hold without growing its heap,
# fill all but `margin` of them with a pairlist, then evaluate `call`,
# returning "ok" if it returns.
cons_attempt <- function(call) {
  c("attempt <- function(margin) {",
    "  used <- gc(full = TRUE)",
    "  mem.maxNSize(used[1, 3])",
    "  filler <- as.pairlist(vector('list', used[1, 3] - used[1, 1] - margin))",
    paste0("  ", call),
    "  'ok'",
    "}")
}

# Lines that find by bisection `reach`, the least margin in (low, high] at
# which attempt() gets through its call (it returns, or the call raises its
# own error, not R's exhaustion) and print "reach R". `high` must get
# through; `low` is taken to run out. Each probe is one top-level
# expression, so that running out ends only the probe; the next reads the
# last error message, reset before each probe. A first attempt at `low`
# comes before: R's first exhaustion of a session keeps cells of its own,
# and the calls after it need fewer.
cons_reach <- function(low, high) {
  probe <- c(
    paste("if (high - low > 1) { m <- (low + high) %/% 2; try(stop('none'), silent = TRUE);",
          "cat('probe', m, attempt(m), '\\n') }"),
    "mem.maxNSize(Inf)",
    paste("if (high - low > 1) { if (grepl('cons memory exhausted|no more error handlers',",
          "geterrmessage())) low <- m else high <- m }"))
  c(sprintf("low <- %d; high <- %d", low, high),
    "cat('probe', low, attempt(low), '\\n')", "mem.maxNSize(Inf)",
    rep(probe, ceiling(log2(high - low))),
    "reach <- high",
    "cat('reach', reach, '\\n')")
}

# One top-level expression per attempt at each margin, `times` each, so
# that an error there, or in its own handling (which needs cons cells too),
# does not stop the rest; the cap is lifted after each. Prints
# "margin M ok" where the call returned. With `below_reach`, the margins
# are counted down from `reach` (see cons_reach()), and those below 0 are
# left out: every point at which the call can run out, from the first
# margin that gets through.
cons_margins <- function(margins, times = 1, below_reach = FALSE) {
  unlist(lapply(margins, function(m) {
    # The margin is a value before the attempt: working it out inside
    # would take cells under the cap.
    line <- if (below_reach) {
      sprintf("if (reach >= %d) { m <- reach - %d; cat('margin', m, attempt(m), '\\n') }", m, m)
    } else {
      sprintf("cat('margin', %d, attempt(%d), '\\n')", m, m)
    }
    rep(c(line, "mem.maxNSize(Inf)"), times)
  }))
}

# Skips a test whose child caps its own address space (capped_lines()):
# that needs Linux's /proc and prlimit, and AddressSanitizer's allocator
# aborts where R's would fail.
skip_unless_capped_child <- function() {
  skip_if_not(file.exists("/proc/self/status") && nzchar(Sys.which("prlimit")),
              "needs Linux's /proc and prlimit to cap a child's memory")
  skip_if(under_asan(), "AddressSanitizer's allocator aborts instead of failing")
}

# Lines for a new session (in_new_session()) that cap its own address space
# at `headroom` bytes above what it uses by then, and define used(), R's
# heap after a full collection, and fail(expr), the message of the error
# that expr raises ("no error" when it returns).
capped_lines <- function(headroom) {
  c("status <- readLines('/proc/self/status')",
    "vm_kb <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE)))",
    sprintf("cap <- format(vm_kb * 1024 + %s, scientific = FALSE)", format(headroom, scientific = TRUE)),
    "stopifnot(system2('prlimit', c('--pid', Sys.getpid(), paste0('--as=', cap))) == 0)",
    "used <- function() sum(gc(full = TRUE)[, 1] * c(56, 8))",
    "fail <- function(expr) tryCatch({ expr; 'no error' }, error = conditionMessage)")
}

# group_table() written out as a plain loop: one row per key and group, in
# the order of each key's first appearance, then of the group; the total
# added in stored order with R's `+`, from 0. Key columns are left out.
reference_table <- function(weights, groups, by = NULL) {
  weights <- as.double(weights)
  n <- length(weights)
  columns <- if (is.null(by)) list(rep(1L, n)) else if (is.list(by)) by else list(by)
  keys <- do.call(paste, lapply(unname(columns), function(column) match(column, unique(column))))
  key_index <- match(keys, unique(keys))
  rows <- new.env(hash = TRUE)
  ids <- character()
  for (i in seq_len(n)) {
    id <- paste(keys[i], groups[i])
    row <- rows[[id]]
    if (is.null(row)) {
      row <- list(key = key_index[i], group = as.double(groups[i]),
                  first = i, last = i, size = 0, total = 0)
      ids <- c(ids, id)
    }
    row$last <- i
    row$size <- row$size + 1
    row$total <- row$total + weights[i]
    rows[[id]] <- row
  }
  rows <- mget(ids, envir = rows)
  table <- data.frame(key = vapply(rows, `[[`, 0, "key"), group = vapply(rows, `[[`, 0, "group"),
                      first = vapply(rows, `[[`, 0, "first"), last = vapply(rows, `[[`, 0, "last"),
                      size = vapply(rows, `[[`, 0, "size"), total = vapply(rows, `[[`, 0, "total"))
  table <- table[order(table$key, table$group), -1]
  rownames(table) <- NULL
  table
}

# window_groups()'s rule written out as a plain loop in stored order, with
# width and gap as numbers in the units of the time. Keys are numbered as
# in reference_cumsum().
reference_windows <- function(time, width = Inf, gap = Inf, by = NULL, max_size = Inf) {
  t <- as.double(unclass(time))
  n <- length(t)
  columns <- if (is.null(by)) list(rep(1L, n)) else if (is.list(by)) by else list(by)
  keys <- do.call(paste, lapply(unname(columns), function(column) match(column, unique(column))))
  first <- previous <- size <- group <- list()
  groups <- numeric(n)
  for (i in seq_len(n)) {
    k <- keys[i]
    if (is.null(group[[k]])) {
      group[[k]] <- 1
      first[[k]] <- t[i]
      size[[k]] <- 1
    } else if (t[i] - first[[k]] <= width && t[i] - previous[[k]] <= gap &&
                 size[[k]] < max_size) {
      size[[k]] <- size[[k]] + 1
    } else {
      group[[k]] <- group[[k]] + 1
      first[[k]] <- t[i]
      size[[k]] <- 1
    }
    previous[[k]] <- t[i]
    groups[i] <- group[[k]]
  }
  groups
}

# Random times, non-decreasing within each key of `by` (a vector, or a list
# of columns) and interleaved across keys, with ties: steps of 0 to 3
# `unit`s, a third of them 0.
random_times <- function(by, unit = 1, start = 0) {
  columns <- if (is.list(by)) by else list(by)
  keys <- do.call(paste, lapply(unname(columns), function(column) match(column, unique(column))))
  steps <- sample(c(0, 0, 1, 3, 0.5, 2.25), length(keys), replace = TRUE) * unit
  t <- numeric(length(keys))
  for (k in unique(keys)) {
    at <- which(keys == k)
    t[at] <- start + cumsum(steps[at])
  }
  t
}

# What cumsum_groups(value = "table") gives from its one pass: group_table()
# of the call's own groups.
table_of_groups <- function(weights, limit, by = NULL, ...) {
  group_table(weights, cumsum_groups(weights, limit, by = by, ...), by = by)
}
