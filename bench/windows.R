# Time windows within each key: window_groups(time, gap = 30 minutes, by =
# key) as a multiple of one cumsum_groups(w, limit, by = key) call on the
# same keys, timed in the same rounds, on N = 10^7 sorted POSIXct times over
# a year (about 3 s apart), for K = 1, 10^3, 10^5 and 10^6 keys, interleaved
# (each row's key drawn at random, so that every key's times are in order
# but the keys are mixed) and sorted (the rows ordered by key, then time).
# Beside it, window_groups() with a width, a gap and a cap at once. At K =
# 10^6, what users write today for the gap rule: data.table's `by` with
# cumsum(c(TRUE, diff(t) > gap)) per key, in fewer rounds. And the cost of
# a call on 10 times without keys, against cumsum_groups()'s on 10 weights.
#
#   Rscript bench/windows.R [output folder]
#
# writes windows.md and windows.csv to the output folder (bench/out by
# default; bench/run passes it). About five minutes, under 2 GiB.
#
# Method: rotated rounds, as bench/rounds.R says; ratios are taken round by
# round against the cumsum_groups() call of the same round, and the tables
# give their median and range.

suppressPackageStartupMessages({
  library(Varkum)
  library(bench)
  library(data.table)
})

source(file.path("bench", "rounds.R"))
out_dir <- output_folder()
ratio <- ratio_to("cumsum_groups")
load_at_start <- load_average()

set.seed(20261221)
N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e7"))
gap <- 1800
time <- as.POSIXct("2026-01-01", tz = "UTC") + sort(runif(N, 0, 365 * 86400))
w <- runif(N)
limit <- 2.5
key_counts <- c(1, 1e3, 1e5, 1e6)
rounds <- 9L
slow_rounds <- 3L

timings <- list()
scenarios <- data.frame()
started <- Sys.time()
for (K in key_counts) {
  interleaved <- sample.int(K, N, replace = TRUE)
  by_key <- order(interleaved)
  layouts <- list(interleaved = list(time = time, key = interleaved),
                  sorted = list(time = time[by_key], key = interleaved[by_key]))
  for (layout in names(layouts)) {
    if (K == 1 && layout == "sorted") next
    t <- layouts[[layout]]$time
    key <- if (K == 1) NULL else layouts[[layout]]$key
    label <- sprintf("%s, K = %s", layout, format(K, big.mark = ",", scientific = FALSE))
    timings[[label]] <- time_rounds(list(
      "cumsum_groups" = function() cumsum_groups(w, limit, by = key),
      "window_groups, gap" = function() window_groups(t, gap = gap, by = key),
      "window_groups, width, gap and max_size" =
        function() window_groups(t, width = 86400, gap = gap, by = key, max_size = 100)
    ), rounds, label)
    scenarios <- rbind(scenarios, data.frame(label = label, layout = layout, K = K))
    if (K == max(key_counts)) {
      dt <- data.table(t = t, id = key)
      # diff() of POSIXct times is a difftime in units it picks itself, which
      # a comparison with a number of seconds would not convert: the recipe
      # takes the differences of the numbers.
      by_dt <- function() dt[, group := cumsum(c(TRUE, diff(as.numeric(t)) > gap)), by = id]
      by_dt()
      stopifnot(identical(as.double(dt$group), window_groups(t, gap = gap, by = key)))
      recipe <- sprintf("data.table, %s", label)
      timings[[recipe]] <- time_rounds(list(
        "cumsum_groups" = function() cumsum_groups(w, limit, by = key),
        "window_groups, gap" = function() window_groups(t, gap = gap, by = key),
        "data.table by, cumsum(diff(t) > gap)" = by_dt
      ), slow_rounds, recipe)
      rm(dt)
    }
    rm(t, key)
  }
  rm(interleaved, by_key, layouts)
  invisible(gc())
  message(sprintf("K = %g done, %.0f s", K, as.numeric(Sys.time() - started, units = "secs")))
}

# Per call on 10 elements, without keys: a batch of calls per timing.
t10 <- time[1:10]
w10 <- w[1:10]
batch <- 2000L
timings[["10 elements"]] <- time_rounds(list(
  "cumsum_groups" = function() for (i in seq_len(batch)) cumsum_groups(w10, limit),
  "window_groups, gap" = function() for (i in seq_len(batch)) window_groups(t10, gap = gap),
  "window_groups, difftime gap" =
    function() for (i in seq_len(batch)) window_groups(t10, gap = as.difftime(30, units = "mins"))
), 31L, "10 elements")
timings <- do.call(rbind, timings)
write.csv(timings, file.path(out_dir, "windows.csv"), row.names = FALSE)


rows <- do.call(rbind, lapply(seq_len(nrow(scenarios)), function(i) {
  label <- scenarios$label[i]
  gap_ratio <- ratio(timings, label, "window_groups, gap")
  data.frame(keys = scenarios$layout[i],
             K = format(scenarios$K[i], scientific = FALSE, big.mark = ","),
             "cumsum_groups" = format_time(seconds(timings, label, "cumsum_groups")),
             "window_groups, gap" = format_time(seconds(timings, label, "window_groups, gap")),
             "x cumsum_groups" = format_ratio(gap_ratio),
             "width, gap, max_size: x cumsum_groups" =
               format_ratio(ratio(timings, label, "window_groups, width, gap and max_size")),
             check.names = FALSE, median = gap_ratio[["median"]],
             both = ratio(timings, label, "window_groups, width, gap and max_size")[["median"]])
}))

recipe_labels <- grep("^data.table", unique(timings$scenario), value = TRUE)
recipe_rows <- do.call(rbind, lapply(recipe_labels, function(label) {
  s_dt <- seconds(timings, label, "data.table by, cumsum(diff(t) > gap)")
  data.frame(scenario = sub("^data.table, ", "", label),
             "data.table by" = format_time(s_dt),
             "per key" = format_time(s_dt / max(key_counts)),
             "window_groups" = format_time(seconds(timings, label, "window_groups, gap")),
             "data.table / window_groups" =
               format_ratio(ratio(timings, label, "data.table by, cumsum(diff(t) > gap)",
                                  "window_groups, gap")),
             check.names = FALSE,
             speedup = ratio(timings, label, "data.table by, cumsum(diff(t) > gap)",
                             "window_groups, gap")[["median"]])
}))

call_rows <- do.call(rbind, lapply(c("cumsum_groups", "window_groups, gap",
                                     "window_groups, difftime gap"), function(who) {
  data.frame(contender = who,
             "per call" = format_time(seconds(timings, "10 elements", who) / batch),
             "x cumsum_groups" = format_ratio(ratio(timings, "10 elements", who)),
             check.names = FALSE)
}))

worst <- rows[which.max(rows$median), ]
target_lines <- c(
  sprintf("| window_groups(gap =): at most 1.5 x one cumsum_groups() call, every K and layout | worst, %s at K = %s: %s | %s |",
          worst$keys, worst$K, worst[["x cumsum_groups"]],
          if (all(rows$median <= 1.5)) "met" else "NOT met"),
  sprintf("| width, gap and max_size at once: the same | worst median %.2f | %s |",
          max(rows$both), if (all(rows$both <= 1.5)) "met" else "NOT met"),
  sprintf("| at least 30 x faster than data.table's by at K = 10^6 | %s | %s |",
          paste(sprintf("%s: %.1f x", recipe_rows$scenario, recipe_rows$speedup), collapse = "; "),
          if (all(recipe_rows$speedup >= 30)) "met" else "NOT met")
)
machine <- sprintf("%s, %d cores, %s, R %s, data.table %s with %d threads, load average %s at the start and %s at the end",
                   format(Sys.Date()), parallel::detectCores(), R.version$platform,
                   getRversion(), packageVersion("data.table"), getDTthreads(),
                   load_at_start, load_average())
report <- c(
  paste("Run on", machine), "",
  sprintf("N = 10^7 sorted POSIXct times over a year, gap = %g s (30 minutes); cumsum_groups() on 10^7 uniform weights, limit %g, with the same keys. Medians over %d rounds, ratios to the cumsum_groups() call of the same round (min-max in brackets):", gap, limit, rounds), "",
  markdown_table(rows[, 1:6]), "",
  sprintf("The data.table recipe at K = 10^6, %d rounds:", slow_rounds), "",
  markdown_table(recipe_rows[, 1:5]), "",
  sprintf("Per call on 10 elements without keys, in batches of %d calls, 31 rounds:", batch), "",
  markdown_table(call_rows), "",
  "| target | measured, median (min-max) | |", "|---|---|---|", target_lines
)
writeLines(report, file.path(out_dir, "windows.md"))
cat(report, sep = "\n")
