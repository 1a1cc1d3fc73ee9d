# Grouping within each key: cumsum_groups(w, limit, by = key) as a multiple
# of one pcnt_loop(w, numeric(), N, limit) call over all the rows, timed in
# the same rounds, on N = 10^7 uniform weights with a limit of 2.5 (groups of
# about 4.7 elements in both), for K = 1 to 10^6 keys given as sorted
# integers, the same integers shuffled, and the shuffled keys as strings.
# Beside them, at K = 10^6: what users write today, data.table's `by` with
# pcnt_loop() per key and ave() with pcnt_loop(), in fewer rounds. And the
# cost of a call on 10 weights without keys, against pcnt_loop()'s.
#
#   Rscript bench/per-key.R [output folder]
#
# writes per-key.md, per-key.png and per-key.csv to the output folder
# (bench/out by default; bench/run passes it). About four minutes, under
# 2 GiB.
#
# Method: for each scenario the contenders are each called once to warm up,
# then timed in rounds, in an order shuffled every round; each timing starts
# after a collection of R's youngest generation, outside the timing. Ratios
# are taken round by round, each contender against the pcnt_loop() call of
# its own round; the table gives their median and range.

suppressPackageStartupMessages({
  library(Varkum)
  library(bench)
  library(data.table)
})

source(file.path("bench", "rounds.R"))
out_dir <- output_folder()
ratio <- ratio_to("pcnt_loop")
load_at_start <- load_average()

set.seed(20261221)
N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e7"))
limit <- 2.5
w <- runif(N)
key_counts <- c(1, 10, 1e3, 1e5, 1e6)
rounds <- 9L
slow_rounds <- 3L

timings <- list()
scenarios <- data.frame()
started <- Sys.time()
for (K in key_counts) {
  sorted <- sort(sample.int(K, N, replace = TRUE))
  shuffled <- sample(sorted)
  strings <- sprintf("key%d", shuffled)
  kinds <- list("sorted integer" = sorted, "shuffled integer" = shuffled,
                "character" = strings)
  # every kind of key gives the groups of the shuffled integers, up to the
  # order of the elements within a key
  reference <- cumsum_groups(w, limit, by = shuffled)
  stopifnot(identical(cumsum_groups(w, limit, by = strings), reference))
  for (kind in names(kinds)) {
    label <- sprintf("%s, K = %g", kind, K)
    key <- kinds[[kind]]
    timings[[label]] <- time_rounds(list(
      "pcnt_loop" = function() pcnt_loop(w, numeric(), N, limit),
      "cumsum_groups" = function() cumsum_groups(w, limit, by = key)
    ), rounds, label)
    scenarios <- rbind(scenarios, data.frame(label = label, kind = kind, K = K))
  }
  if (K == max(key_counts)) {
    dt <- data.table(w = w, id = shuffled)
    by_dt <- function() dt[, group := pcnt_loop(w, numeric(), .N, limit), by = id]
    by_ave <- function() ave(w, shuffled, FUN = function(x) pcnt_loop(x, numeric(), length(x), limit))
    by_dt()
    stopifnot(identical(dt$group, reference), identical(by_ave(), reference))
    label <- sprintf("recipes, K = %g", K)
    timings[[label]] <- time_rounds(list(
      "pcnt_loop" = function() pcnt_loop(w, numeric(), N, limit),
      "cumsum_groups" = function() cumsum_groups(w, limit, by = shuffled),
      "data.table by + pcnt_loop" = by_dt,
      "ave + pcnt_loop" = by_ave
    ), slow_rounds, label)
    rm(dt)
  }
  rm(sorted, shuffled, strings, kinds, key, reference)
  invisible(gc())
  message(sprintf("K = %g done, %.0f s", K, as.numeric(Sys.time() - started, units = "secs")))
}

# Per call on 10 weights, without keys: a batch of calls per timing.
w10 <- runif(10)
batch <- 2000L
per_call <- time_rounds(list(
  "pcnt_loop" = function() for (i in seq_len(batch)) pcnt_loop(w10, numeric(), 10L, limit),
  "cumsum_groups" = function() for (i in seq_len(batch)) cumsum_groups(w10, limit)
), 31L, "10 weights")
timings[["10 weights"]] <- per_call
timings <- do.call(rbind, timings)
write.csv(timings, file.path(out_dir, "per-key.csv"), row.names = FALSE)

targets <- c("sorted integer" = 1.5, "shuffled integer" = 3, "character" = 5)

rows <- lapply(seq_len(nrow(scenarios)), function(i) {
  label <- scenarios$label[i]
  r <- ratio(timings, label, "cumsum_groups")
  data.frame(keys = scenarios$kind[i], K = format(scenarios$K[i], scientific = FALSE, big.mark = ","),
             "pcnt_loop" = format_time(seconds(timings, label, "pcnt_loop")),
             "cumsum_groups" = format_time(seconds(timings, label, "cumsum_groups")),
             "x pcnt_loop" = format_ratio(r),
             target = sprintf("%.1f", targets[[scenarios$kind[i]]]),
             met = if (r[["median"]] <= targets[[scenarios$kind[i]]]) "met" else "NOT met",
             check.names = FALSE, median = r[["median"]], kind = scenarios$kind[i], K_value = scenarios$K[i])
})
rows <- do.call(rbind, rows)

recipes <- sprintf("recipes, K = %g", max(key_counts))
recipe_rows <- do.call(rbind, lapply(c("cumsum_groups", "data.table by + pcnt_loop", "ave + pcnt_loop"), function(who) {
  s <- seconds(timings, recipes, who)
  data.frame(contender = who, median = format_time(s),
             "per key" = format_time(s / 1e6),
             "x pcnt_loop" = format_ratio(ratio(timings, recipes, who)),
             "x cumsum_groups" = format_ratio(ratio(timings, recipes, who, "cumsum_groups")),
             check.names = FALSE)
}))
dt_speedup <- ratio(timings, recipes, "data.table by + pcnt_loop", "cumsum_groups")
call_ratio <- ratio(timings, "10 weights", "cumsum_groups")

worst <- function(kind) {
  part <- rows[rows$kind == kind, ]
  part[which.max(part$median), ]
}
target_lines <- c(
  vapply(names(targets), function(kind) {
    row <- worst(kind)
    sprintf("| %s keys: at most %.1f x one pcnt_loop() call at every K | worst at K = %s: %s | %s |",
            kind, targets[[kind]], row$K, row[["x pcnt_loop"]],
            if (all(rows$median[rows$kind == kind] <= targets[[kind]])) "met" else "NOT met")
  }, ""),
  sprintf("| at least 30 x faster than data.table's by at K = 10^6 | %s x | %s |",
          format_ratio(dt_speedup), if (dt_speedup[["median"]] >= 30) "met" else "NOT met"),
  sprintf("| per call on 10 weights without keys: at most 0.75 x pcnt_loop()'s | %s (%s against %s) | %s |",
          format_ratio(call_ratio), format_time(seconds(timings, "10 weights", "cumsum_groups") / batch),
          format_time(seconds(timings, "10 weights", "pcnt_loop") / batch),
          if (call_ratio[["median"]] <= 0.75) "met" else "NOT met")
)
machine <- sprintf("%s, %d cores, %s, R %s, load average %s at the start and %s at the end",
                   format(Sys.Date()), parallel::detectCores(), R.version$platform,
                   getRversion(), load_at_start, load_average())
report <- c(
  paste("Run on", machine), "",
  sprintf("N = 10^7 uniform weights, limit %g; medians over %d rounds, ratios to the pcnt_loop() call of the same round (min-max in brackets):", limit, rounds), "",
  markdown_table(rows[, 1:7]), "",
  sprintf("At K = 10^6 shuffled integer keys, %d rounds:", slow_rounds), "",
  markdown_table(recipe_rows), "",
  "| target | measured, median (min-max) | |", "|---|---|---|", target_lines
)
writeLines(report, file.path(out_dir, "per-key.md"))
cat(report, sep = "\n")

png(file.path(out_dir, "per-key.png"), width = 800, height = 450, res = 96)
par(mar = c(4.5, 4.5, 2, 1))
colours <- c("sorted integer" = "#1b9e77", "shuffled integer" = "#d95f02", "character" = "#7570b3")
plot(NULL, log = "x", xlim = range(key_counts), ylim = c(0, max(6, rows$median * 1.1)),
     xlab = "keys (K), 10^7 weights", ylab = "time / one pcnt_loop() call",
     main = "cumsum_groups(w, limit, by = key)")
for (kind in names(colours)) {
  part <- rows[rows$kind == kind, ]
  lines(part$K_value, part$median, type = "b", pch = 19, col = colours[[kind]], lwd = 2)
  abline(h = targets[[kind]], lty = 2, col = colours[[kind]])
}
abline(h = 1, col = "grey50")
legend("topleft", legend = c(paste(names(colours), "keys"), "dashed: their targets"),
       col = c(colours, "black"), lty = c(1, 1, 1, 2), pch = c(19, 19, 19, NA), bty = "n")
invisible(dev.off())
