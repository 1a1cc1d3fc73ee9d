# Speed of balanced_limit() and balanced_groups(), as multiples of one
# pcnt_loop() call on the same weights, timed in the same rounds. Run it from
# the package's root, with Varkum installed:
#
#   Rscript bench/balanced.R [output folder]
#
# writes balanced.md to the output folder (bench/out by default; bench/run
# passes it) and prints it.
#
# Scenarios:
#   - balanced_limit() on 10^6 and 10^7 weights of four classes (uniform on
#     (0, 1); 0.1, 0.2 and 0.3; two-decimal numbers; lognormal with
#     sdlog = 3), with 1, 2, 10, 1000 and length - 1 groups, beside one
#     pcnt_loop() call with 10 groups and a tenth of the total as the limit;
#   - balanced_groups(w, 3, by = key) on 2 x 10^5 keys of 50 weights, sorted
#     and shuffled, beside one pcnt_loop() call over all rows, one
#     cumsum_groups() call on the same keys, and the vignette's ave() recipe
#     with the R-level search this package had before the native one (taken
#     from git history, run on 2000 keys and scaled per key).
#
# Method: each contender is warmed up, then timed once per round; the order
# of the contenders is shuffled every round, and a ratio is taken round by
# round against the pcnt_loop() call of the same round. Medians and min-max
# ranges over the rounds. About five minutes.

suppressPackageStartupMessages(library(Varkum))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
load_at_start <- load_average()
started <- Sys.time()
set.seed(20261221)

seconds <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}
# bench::hires_time() when bench is installed: proc.time() counts in
# milliseconds, too coarse for 10^6 weights.
if (requireNamespace("bench", quietly = TRUE)) {
  seconds <- function(f) {
    start <- bench::hires_time()
    f()
    bench::hires_time() - start
  }
}

# Times every closure of `calls` once per round, in a shuffled order, and
# returns a rounds x contenders matrix of seconds.
time_rounds <- function(calls, rounds) {
  for (f in calls) f()
  times <- matrix(NA_real_, rounds, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) {
    for (who in sample(names(calls))) {
      invisible(gc(full = FALSE))
      times[r, who] <- seconds(calls[[who]])
    }
  }
  times
}

ratio_text <- function(x) sprintf("%.1f x (%.1f-%.1f)", median(x), min(x), max(x))
time_text <- function(s) sprintf("%.1f ms", 1000 * median(s))

classes <- list(
  uniform = function(L) runif(L),
  "0.1, 0.2, 0.3" = function(L) sample(c(0.1, 0.2, 0.3), L, replace = TRUE),
  decimals = function(L) round(runif(L), 2),
  "lognormal, sdlog = 3" = function(L) rlnorm(L, sdlog = 3)
)

limit_rows <- list()
for (L in c(1e6, 1e7)) {
  rounds <- if (L >= 1e7) 7 else 15
  for (class in names(classes)) {
    weights <- classes[[class]](L)
    limit <- sum(weights) / 10
    counts <- c(1, 2, 10, 1000, L - 1)
    calls <- c(
      list(pcnt_loop = function() pcnt_loop(weights, numeric(), 10, limit)),
      setNames(lapply(counts, function(k) {
        force(k)
        function() balanced_limit(weights, k)
      }), sprintf("%.0f groups", counts))
    )
    times <- time_rounds(calls, rounds)
    for (who in names(calls)[-1]) {
      ratio <- times[, who] / times[, "pcnt_loop"]
      limit_rows[[length(limit_rows) + 1]] <- data.frame(
        L = sprintf("10^%d", round(log10(L))), weights = class,
        groups = if (who == sprintf("%.0f groups", L - 1)) "length - 1" else sub(" groups", "", who),
        balanced_limit = time_text(times[, who]), pcnt_loop = time_text(times[, "pcnt_loop"]),
        ratio = ratio_text(ratio), median = median(ratio), check.names = FALSE
      )
    }
    message(sprintf("L = %g, %s done, %.0f s", L, class,
                    as.numeric(Sys.time() - started, units = "secs")))
  }
  rm(weights)
  invisible(gc())
}
limit_rows <- do.call(rbind, limit_rows)

# The R-level search of the previous version, for the ave() recipe: its
# balanced_groups() called once per key.
old_search <- tryCatch({
  lines <- system2("git", c("show", "4990325:R/balanced.R"), stdout = TRUE, stderr = FALSE)
  env <- new.env(parent = asNamespace("Varkum"))
  eval(parse(text = lines), env)
  env$balanced_groups
}, error = function(e) NULL, warning = function(w) NULL)

K <- 2e5
per_key <- 50
key_rows <- list()
for (layout in c("sorted", "shuffled")) {
  weights <- runif(K * per_key)
  key <- rep(seq_len(K), each = per_key)
  if (layout == "shuffled") key <- sample(key)
  limit <- mean(weights) * per_key / 3
  calls <- list(
    pcnt_loop = function() pcnt_loop(weights, numeric(), 3, limit),
    balanced_groups = function() balanced_groups(weights, 3, by = key),
    cumsum_groups = function() cumsum_groups(weights, limit, by = key)
  )
  times <- time_rounds(calls, 5)
  small <- 2000
  few <- key %in% seq_len(small)
  recipe_new <- seconds(function() {
    ave(weights[few], key[few], FUN = function(w) balanced_groups(w, 3))
  }) / small * K
  recipe_old <- if (is.null(old_search)) NA else seconds(function() {
    ave(weights[few], key[few], FUN = function(w) old_search(w, 3))
  }) / small * K
  stopifnot(identical(balanced_groups(weights[few], 3, by = key[few]),
                      ave(weights[few], key[few], FUN = function(w) balanced_groups(w, 3))))
  whole <- median(times[, "balanced_groups"])
  key_rows[[layout]] <- data.frame(
    keys = layout,
    "balanced_groups(by = key)" = time_text(times[, "balanced_groups"]),
    "x pcnt_loop" = ratio_text(times[, "balanced_groups"] / times[, "pcnt_loop"]),
    "x cumsum_groups(by = key)" = ratio_text(times[, "balanced_groups"] / times[, "cumsum_groups"]),
    "ave(), previous search" = sprintf("%.1f s: %.0f x slower", recipe_old, recipe_old / whole),
    "ave(), this version" = sprintf("%.1f s: %.1f x slower", recipe_new, recipe_new / whole),
    check.names = FALSE
  )
  message(sprintf("%s keys done, %.0f s", layout, as.numeric(Sys.time() - started, units = "secs")))
}
key_rows <- do.call(rbind, key_rows)

markdown_table <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}
worst <- limit_rows[which.max(limit_rows$median), ]
report <- c(
  sprintf("Run on %s, %d cores, R %s, load average %s at the start and %s at the end.",
          format(Sys.Date()), parallel::detectCores(), getRversion(), load_at_start,
          load_average()), "",
  "balanced_limit(), median time and its multiple of one pcnt_loop() call (10 groups) on",
  "the same weights in the same round (median and min-max over the rounds):", "",
  markdown_table(limit_rows[, setdiff(names(limit_rows), "median")]), "",
  sprintf("Target, at most 10 x at 10^6 and 10^7 on every input: %s (worst: %s, %s, %s groups, %.1f x).",
          if (all(limit_rows$median <= 10)) "met" else "NOT met", worst$L, worst$weights,
          worst$groups, worst$median), "",
  sprintf("balanced_groups(w, 3, by = key) on %.0e keys of %d weights (%.0e rows): the whole", K, per_key, K * per_key),
  "call, as a multiple of one pcnt_loop() call over all rows and of one cumsum_groups()",
  "call on the same keys (ratios round by round), and the",
  "ave() recipe (2000 keys, scaled to all):", "",
  markdown_table(key_rows), "",
  sprintf("The run took %.0f s.", as.numeric(Sys.time() - started, units = "secs"))
)
writeLines(report)
writeLines(report, file.path(out_dir, "balanced.md"))
