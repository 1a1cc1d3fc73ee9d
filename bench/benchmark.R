# Speed and memory of pcnt_loop() against the floor: R's `-x`, which makes a
# fresh vector of L doubles from L doubles, timed in the same rounds. Every contender is reported as a multiple of it; cumsum() is there
# as the base function R users know, a plain R loop as what users would
# write without the package, and an Rcpp function that does the least any
# entry with pcnt_loop()'s random-number scope must do (four arguments, a
# fresh double result, one pass) as the per-call floor.
#
#   Rscript bench/benchmark.R [output folder]
#
# writes results.md, benchmark.png and timings.csv to the output folder
# (bench/out by default; bench/run passes it) and prints the table and which
# targets are met.
#
# Method. For each L, the contenders of a scenario are each warmed up, then
# timed in rounds; the order of the contenders is shuffled every round, so
# that none is always the first to run after the data was made or after
# another's garbage was freed. A timing is one batch of calls lasting about
# 0.2 ms (a single call from L = 10^5 up). Each batch starts after a
# collection of R's youngest generation (gc(full = FALSE), outside the
# timing), which frees the results of the batches before: with few calls per
# batch, every call finds the heap in much the same state, whoever ran
# before. A batch during which R still collected garbage is left out; when
# every round of a contender had one, none is left out and the row says so
# in its "GC" column. Medians and
# min-max ranges are over the rounds kept; the ratio to `-x` is taken round
# by round, each contender against the `-x` of its own round.
#
# Adding a contender is one line in a scenario's table of expressions; a
# scenario is one more entry in `scenarios`. Expressions are evaluated in the
# environment of the scenario's data.

suppressPackageStartupMessages({
  library(Varkum)
  library(bench)
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

load_average <- function() {
  tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1],
           error = function(e) "unknown")
}
load_at_start <- load_average()

set.seed(20261220)
sizes <- 10^c(1, 3:8)
floor_name <- "-x"
batch_seconds <- 2e-4
rounds_for <- function(L) if (L >= 1e8) 5L else if (L >= 1e7) 9L else 21L

# The grouping as an R user would write it without the package.
r_loop <- function(weights, n_groups, group_limit) {
  n <- length(weights)
  groups <- rep(as.double(n_groups), n)
  cursor <- 1L
  k <- 1L
  while (k < n_groups && cursor <= n) {
    start <- cursor
    total <- 0
    while (cursor <= n) {
      total <- total + weights[cursor]
      if (!(total <= group_limit)) break
      groups[cursor] <- k
      cursor <- cursor + 1L
    }
    if (cursor == start) break
    k <- k + 1L
  }
  groups
}

# cppFunction() wraps it in the same Rcpp::RNGScope as pcnt_loop()'s entry,
# and its R wrapper is the same single .Call.
message("Compiling the Rcpp floor")
rcpp_floor <- Rcpp::cppFunction('
Rcpp::NumericVector rcpp_floor(Rcpp::NumericVector weights,
                               Rcpp::NumericVector extra, int n_groups,
                               double group_limit) {
  const R_xlen_t n = weights.size();
  Rcpp::NumericVector out(Rcpp::no_init(n));
  const double* w = weights.begin();
  double* o = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) o[i] = -w[i];
  return out;
}')

# Each scenario: `data(L)` makes the variables its expressions use, and
# `contenders` is the table of named expressions timed side by side; the
# first must be the floor. `up_to` caps L for slow contenders; `at`, when
# given, names the only L the scenario runs at.
few_groups <- function(L) {
  weights <- runif(L)
  list(weights = weights, n_groups = 10L, limit = sum(weights) / 10)
}
scenarios <- list(
  "few groups" = list(
    label = "10 groups, limit a tenth of the total",
    data = few_groups,
    contenders = list(
      "-x" = quote(-weights),
      "cumsum" = quote(cumsum(weights)),
      "Rcpp floor" = quote(rcpp_floor(weights, numeric(), n_groups, limit)),
      "pcnt_loop" = quote(pcnt_loop(weights, numeric(), n_groups, limit)),
      "R loop" = quote(r_loop(weights, n_groups, limit))
    ),
    up_to = c("R loop" = 1e5)
  ),
  "many groups" = list(
    label = "n_groups = L, weights on (0, 1), limit 2.5: about 4.7 per group",
    data = function(L) {
      list(weights = runif(L), n_groups = L, limit = 2.5)
    },
    contenders = list(
      "-x" = quote(-weights),
      "pcnt_loop" = quote(pcnt_loop(weights, numeric(), n_groups, limit)),
      "R loop" = quote(r_loop(weights, n_groups, limit))
    ),
    up_to = c("R loop" = 1e5)
  ),
  "integer weights" = list(
    label = paste("10 groups, weights 1 to 100 and logical weights, each beside",
                  "the same values as doubles; all read in place"),
    data = function(L) {
      integers <- sample.int(100L, L, replace = TRUE)
      weights <- as.double(integers)
      logicals <- sample(c(TRUE, FALSE), L, replace = TRUE)
      logical_doubles <- as.double(logicals)
      list(integers = integers, weights = weights, n_groups = 10L,
           limit = sum(weights) / 10, logicals = logicals,
           logical_doubles = logical_doubles,
           logical_limit = sum(logical_doubles) / 10)
    },
    contenders = list(
      "-x" = quote(-weights),
      "pcnt_loop, doubles" = quote(pcnt_loop(weights, numeric(), n_groups, limit)),
      "pcnt_loop, integers" = quote(pcnt_loop(integers, numeric(), n_groups, limit)),
      "pcnt_loop, logicals as doubles" = quote(pcnt_loop(logical_doubles, numeric(), n_groups, logical_limit)),
      "pcnt_loop, logicals" = quote(pcnt_loop(logicals, numeric(), n_groups, logical_limit)),
      "as.double(integers)" = quote(as.double(integers))
    )
  ),
  "balanced limit" = list(
    label = "balanced_limit() with 10 groups, beside one pcnt_loop() call",
    at = c(1e6, 1e7),
    data = few_groups,
    contenders = list(
      "-x" = quote(-weights),
      "pcnt_loop" = quote(pcnt_loop(weights, numeric(), n_groups, limit)),
      "balanced_limit" = quote(balanced_limit(weights, n_groups))
    )
  )
)

# R's gcinfo() messages, sent to a file, tell whether a collection ran
# during a batch.
gc_log <- tempfile()
gc_con <- file(gc_log, open = "w")
gc_seen <- function() {
  flush(gc_con)
  file.size(gc_log)
}

# The process's minor page faults so far (Linux; NA elsewhere): the faults
# a call takes are those of fresh memory, its result's pages.
page_faults <- function() {
  tryCatch(as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10]),
           error = function(e) NA_real_, warning = function(w) NA_real_)
}

# Seconds for `reps` calls of the closure `f`, the page faults they took,
# and whether R collected garbage meanwhile.
time_batch <- function(f, reps) {
  invisible(gc(full = FALSE))
  before <- gc_seen()
  sink(gc_con, type = "message")
  old <- gcinfo(TRUE)
  faults <- page_faults()
  start <- bench::hires_time()
  for (i in seq_len(reps)) f()
  seconds <- bench::hires_time() - start
  faults <- page_faults() - faults
  gcinfo(old)
  sink(type = "message")
  c(seconds = seconds, faults = faults, gc = gc_seen() > before)
}

# The warm-up: one call, then calls in growing batches until one lasts a
# millisecond; the result is the number of calls a batch needs to last
# `batch_seconds`.
warm_up <- function(f) {
  f()
  reps <- 1
  repeat {
    seconds <- time_batch(f, reps)[["seconds"]]
    if (seconds >= 1e-3 || reps >= 1e5) break
    reps <- reps * 10
  }
  max(1, ceiling(reps * batch_seconds / seconds))
}

run_scenario <- function(name, scenario, L) {
  env <- list2env(scenario$data(L))
  names_here <- names(scenario$contenders)
  cap <- vapply(names_here, function(who) {
    if (who %in% names(scenario$up_to)) scenario$up_to[[who]] else Inf
  }, numeric(1))
  names_here <- names_here[L <= cap]
  calls <- lapply(scenario$contenders[names_here], function(expr) {
    eval(call("function", NULL, expr), env)
  })
  if ("R loop" %in% names_here) {
    stopifnot(identical(calls[["pcnt_loop"]](), calls[["R loop"]]()))
  }
  bytes <- vapply(calls, function(f) {
    sum(bench::bench_memory(f())$mem_alloc)
  }, numeric(1))
  reps <- vapply(calls, warm_up, numeric(1))
  rounds <- rounds_for(L)
  timings <- list()
  for (round in seq_len(rounds)) {
    for (who in sample(names_here)) {
      batch <- time_batch(calls[[who]], reps[[who]])
      timings[[length(timings) + 1]] <- data.frame(
        scenario = name, L = L, contender = who, round = round,
        seconds = batch[["seconds"]] / reps[[who]],
        faults = batch[["faults"]] / reps[[who]], gc = batch[["gc"]] == 1,
        calls = reps[[who]], bytes = bytes[[who]]
      )
    }
  }
  rm(list = ls(env), envir = env)
  do.call(rbind, timings)
}

started <- Sys.time()
raw <- list()
for (L in sizes) {
  for (name in names(scenarios)) {
    at <- scenarios[[name]]$at
    if (!is.null(at) && !L %in% at) next
    raw[[length(raw) + 1]] <- run_scenario(name, scenarios[[name]], L)
  }
  invisible(gc())
  message(sprintf("L = %g done, %.0f s", L,
                  as.numeric(Sys.time() - started, units = "secs")))
}
close(gc_con)
raw <- do.call(rbind, raw)
raw$contender <- as.character(raw$contender)
write.csv(raw, file.path(out_dir, "timings.csv"), row.names = FALSE)

# The rounds a figure is taken over: those without a collection, unless
# every round of that contender had one.
kept <- function(part) {
  if (all(part$gc)) part else part[!part$gc, ]
}

# Per-round ratio of contender `a` to contender `b` in one scenario and L:
# the median and range over the rounds where both were kept.
paired <- function(name, L, a, b) {
  pick <- function(who) {
    part <- kept(raw[raw$scenario == name & raw$L == L & raw$contender == who, ])
    setNames(part$seconds, part$round)
  }
  x <- pick(a)
  y <- pick(b)
  common <- intersect(names(x), names(y))
  ratio <- x[common] / y[common]
  c(median = median(ratio), min = min(ratio), max = max(ratio))
}

rows <- list()
for (name in names(scenarios)) {
  for (L in sizes) {
    here <- raw[raw$scenario == name & raw$L == L, ]
    for (who in intersect(names(scenarios[[name]]$contenders), here$contender)) {
      part <- here[here$contender == who, ]
      use <- kept(part)
      ratio <- paired(name, L, who, floor_name)
      rows[[length(rows) + 1]] <- data.frame(
        scenario = name, L = L, contender = who,
        median_s = median(use$seconds), min_s = min(use$seconds),
        max_s = max(use$seconds), ns_per_element = median(use$seconds) / L * 1e9,
        ratio = ratio[["median"]], ratio_min = ratio[["min"]],
        ratio_max = ratio[["max"]], faults = median(use$faults),
        bytes = part$bytes[1],
        rounds = nrow(part), gc_rounds = sum(part$gc), gc_kept = all(part$gc)
      )
    }
  }
}
results <- do.call(rbind, rows)

format_time <- function(s) trimws(format(bench::as_bench_time(s)))
format_bytes <- function(b) trimws(format(bench::as_bench_bytes(b)))
format_L <- function(L) sprintf("10^%d", round(log10(L)))
table <- data.frame(
  scenario = results$scenario,
  L = format_L(results$L),
  contender = results$contender,
  median = vapply(results$median_s, format_time, ""),
  "min-max" = paste(vapply(results$min_s, format_time, ""),
                    vapply(results$max_s, format_time, ""), sep = "-"),
  "ns/element" = sprintf("%.2f", results$ns_per_element),
  "x -x" = sprintf("%.2f (%.2f-%.2f)", results$ratio, results$ratio_min,
                   results$ratio_max),
  "bytes/call" = vapply(results$bytes, format_bytes, ""),
  "faults/call" = sprintf("%.0f", results$faults),
  GC = ifelse(results$gc_kept, "every round, kept",
              ifelse(results$gc_rounds > 0,
                     sprintf("%d of %d left out", results$gc_rounds, results$rounds),
                     "")),
  check.names = FALSE
)
markdown_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}
format_ratio <- function(r) sprintf("%.2f x (%.2f-%.2f)", r[["median"]], r[["min"]], r[["max"]])

few_ratios <- lapply(sizes[sizes >= 1e5], function(L) paired("few groups", L, "pcnt_loop", floor_name))
few_worst <- which.max(vapply(few_ratios, `[[`, 0, "median"))
many <- paired("many groups", 1e7, "pcnt_loop", floor_name)
per_call <- paired("few groups", 10, "pcnt_loop", "Rcpp floor")
loop <- paired("few groups", 1e5, "R loop", "pcnt_loop")
balanced_at <- scenarios[["balanced limit"]]$at
balanced <- lapply(balanced_at, function(L) paired("balanced limit", L, "balanced_limit", "pcnt_loop"))
balanced_worst <- which.max(vapply(balanced, `[[`, 0, "median"))
targets <- data.frame(
  target = c(
    "few groups: at most 1.1 x -x at every L from 10^5 up",
    "many groups: at most 1.3 x -x at 10^7",
    "per call at L = 10: at most 1.25 x the Rcpp floor",
    "at 10^5: at least 100 x faster than the R loop",
    "balanced_limit(), 10 groups: at most 40 x one pcnt_loop() call at 10^6 and 10^7"
  ),
  "median (min-max over rounds)" = c(
    sprintf("worst at %s: %s", format_L(sizes[sizes >= 1e5][few_worst]),
            format_ratio(few_ratios[[few_worst]])),
    format_ratio(many),
    format_ratio(per_call),
    format_ratio(loop),
    sprintf("worst at %s: %s", format_L(balanced_at[balanced_worst]),
            format_ratio(balanced[[balanced_worst]]))
  ),
  met = ifelse(c(
    all(vapply(few_ratios, `[[`, 0, "median") <= 1.1),
    many[["median"]] <= 1.3,
    per_call[["median"]] <= 1.25,
    loop[["median"]] >= 100,
    all(vapply(balanced, `[[`, 0, "median") <= 40)
  ), "met", "NOT met"),
  check.names = FALSE
)

integer_bytes <- function(L, who) {
  results$bytes[results$scenario == "integer weights" & results$L == L &
                  results$contender == who]
}
# Integer and logical weights against the same values as doubles, and what
# a call allocates in all, per element: the result's 8 bytes when nothing
# is copied.
integer_lines <- unlist(lapply(sizes, function(L) {
  c(sprintf("| %s | integers | %s | %s | %.2f |", format_L(L),
            format_ratio(paired("integer weights", L, "pcnt_loop, integers", "pcnt_loop, doubles")),
            format_bytes(integer_bytes(L, "pcnt_loop, integers")),
            integer_bytes(L, "pcnt_loop, integers") / L),
    sprintf("| %s | logicals | %s | %s | %.2f |", format_L(L),
            format_ratio(paired("integer weights", L, "pcnt_loop, logicals", "pcnt_loop, logicals as doubles")),
            format_bytes(integer_bytes(L, "pcnt_loop, logicals")),
            integer_bytes(L, "pcnt_loop, logicals") / L))
}))
in_place_at <- c(1e6, 1e7)
in_place <- lapply(in_place_at, function(L) {
  list(integers = paired("integer weights", L, "pcnt_loop, integers", "pcnt_loop, doubles"),
       logicals = paired("integer weights", L, "pcnt_loop, logicals", "pcnt_loop, logicals as doubles"),
       bytes = c(integer_bytes(L, "pcnt_loop, integers"), integer_bytes(L, "pcnt_loop, logicals")) / L)
})
in_place_worst <- max(vapply(in_place, function(x) max(x$integers[["median"]], x$logicals[["median"]]), 0))
in_place_bytes <- max(vapply(in_place, function(x) max(x$bytes), 0))
targets <- rbind(targets, data.frame(
  target = c("integer and logical weights: at most 1.2 x the same call on doubles at 10^6 and 10^7",
             "integer and logical weights: 8 bytes per element in all (the result) at 10^6 and 10^7"),
  "median (min-max over rounds)" = c(
    paste(unlist(lapply(seq_along(in_place_at), function(i) {
      sprintf("%s: integers %s, logicals %s", format_L(in_place_at[i]),
              format_ratio(in_place[[i]]$integers), format_ratio(in_place[[i]]$logicals))
    })), collapse = "; "),
    sprintf("at most %.2f bytes per element", in_place_bytes)),
  met = ifelse(c(in_place_worst <= 1.2, in_place_bytes <= 8.01), "met", "NOT met"),
  check.names = FALSE
))

# One row per L: what pcnt_loop() costs in each scenario, against the floor
# of its own round, and what it saves against the R loop.
summary_ratio <- function(name, L, a, b) {
  if (!any(raw$scenario == name & raw$L == L & raw$contender == a)) return("")
  format_ratio(paired(name, L, a, b))
}
summary_table <- data.frame(
  L = format_L(sizes),
  "-x, ns/element" = vapply(sizes, function(L) {
    sprintf("%.2f", results$ns_per_element[results$scenario == "few groups" &
                                             results$L == L &
                                             results$contender == floor_name])
  }, ""),
  "few groups, x -x" = vapply(sizes, function(L) summary_ratio("few groups", L, "pcnt_loop", floor_name), ""),
  "many groups, x -x" = vapply(sizes, function(L) summary_ratio("many groups", L, "pcnt_loop", floor_name), ""),
  "integers, x doubles" = vapply(sizes, function(L) summary_ratio("integer weights", L, "pcnt_loop, integers", "pcnt_loop, doubles"), ""),
  "R loop, x few groups" = vapply(sizes, function(L) summary_ratio("few groups", L, "R loop", "pcnt_loop"), ""),
  "balanced_limit, x pcnt_loop" = vapply(sizes, function(L) summary_ratio("balanced limit", L, "balanced_limit", "pcnt_loop"), ""),
  check.names = FALSE
)

machine <- sprintf("%s, %d cores, %s, R %s, load average %s at the start and %s at the end",
                   format(Sys.Date()), parallel::detectCores(), R.version$platform,
                   getRversion(), load_at_start, load_average())
report <- c(
  paste("Run on", machine), "",
  "pcnt_loop(), median and min-max over rounds, each round's time divided by",
  "that of the contender named in the column's head in the same round:", "",
  markdown_table(summary_table), "",
  markdown_table(targets), "",
  "Every contender:", "",
  markdown_table(table), "",
  "Integer and logical weights, read in place, against the same call on the same values",
  "as doubles, and what the call allocates in all:", "",
  "| L | weights | time, x doubles | bytes/call | bytes/element |",
  "|---|---|---|---|---|",
  integer_lines, "",
  sprintf("The run took %.0f s.", as.numeric(Sys.time() - started, units = "secs"))
)
writeLines(report)
writeLines(report, file.path(out_dir, "results.md"))

# pcnt_loop() keeps its colour from panel to panel; contenders added later
# take the spare ones in turn.
palette_for <- function(who) {
  known <- c("-x" = "black", "pcnt_loop" = "firebrick",
             "pcnt_loop, doubles" = "firebrick", "R loop" = "steelblue",
             "cumsum" = "grey55", "Rcpp floor" = "darkorange",
             "balanced_limit" = "forestgreen")
  spare <- c("purple", "goldenrod", "deeppink", "cyan4")
  colours <- known[who]
  colours[is.na(colours)] <- rep_len(spare, sum(is.na(colours)))
  unname(colours)
}

png(file.path(out_dir, "benchmark.png"), width = 1500, height = 480, res = 110)
par(mfrow = c(1, length(scenarios)), mar = c(4, 4, 3, 1), oma = c(0, 0, 1.5, 0))
ylim <- range(results$ns_per_element) * c(1, 3)
for (name in names(scenarios)) {
  part <- results[results$scenario == name, ]
  who <- unique(part$contender)
  colours <- palette_for(who)
  plot(NULL, xlim = range(sizes), ylim = ylim, log = "xy", xaxt = "n",
       xlab = "number of weights, L", ylab = "nanoseconds per element",
       main = name)
  axis(1, at = sizes, labels = parse(text = sprintf("10^%d", log10(sizes))))
  for (i in seq_along(who)) {
    line <- part[part$contender == who[i], ]
    lines(line$L, line$ns_per_element, type = "b", pch = 19, col = colours[i],
          lwd = 2)
  }
  legend("topright", legend = who, col = colours, pch = 19, lwd = 2, bty = "n",
         cex = 0.85)
}
mtext(paste("pcnt_loop() against R's -x;", machine), outer = TRUE, cex = 0.7)
invisible(dev.off())
