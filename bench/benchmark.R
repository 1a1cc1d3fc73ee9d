# Speed, memory and scaling of pcnt_loop() beside base R's cumsum() and a
# plain R loop. For L = 10, 10^3, ..., 10^8 uniform random weights, 10 groups
# and the limit at a tenth of the total, it prints a table (median time,
# nanoseconds per element, ratio to cumsum() in the same run, bytes
# allocated per call), writes it to bench/results.md, draws
# bench/benchmark.png, and says which targets are met. Run it with
#
#   bench/run
#
# from the package's root: it installs bench and Varkum first.

suppressPackageStartupMessages({
  library(Varkum)
  library(bench)
})

set.seed(20261220)
n_groups <- 10L
sizes <- 10^c(1, 3:8)
loop_max <- 1e5
out_dir <- "bench"

# The grouping as an R user would write it without the package.
r_loop <- function(weights, n_groups, group_limit) {
  n <- length(weights)
  groups <- rep(as.double(n_groups), n)
  cursor <- 1L
  for (k in seq_len(n_groups - 1)) {
    total <- 0
    while (cursor <= n) {
      total <- total + weights[cursor]
      if (!(total <= group_limit)) break
      groups[cursor] <- k
      cursor <- cursor + 1L
    }
  }
  groups
}

rows <- list()
for (L in sizes) {
  weights <- runif(L)
  integers <- sample.int(100L, L, replace = TRUE)
  limit <- sum(weights) / 10
  integer_limit <- sum(as.double(integers)) / 10
  if (L <= loop_max) {
    stopifnot(identical(pcnt_loop(weights, numeric(), n_groups, limit),
                        r_loop(weights, n_groups, limit)))
  }
  exprs <- list(
    cumsum = quote(cumsum(weights)),
    pcnt_loop = quote(pcnt_loop(weights, numeric(), n_groups, limit)),
    "pcnt_loop, integer weights" =
      quote(pcnt_loop(integers, numeric(), n_groups, integer_limit))
  )
  if (L <= loop_max) exprs[["R loop"]] <- quote(r_loop(weights, n_groups, limit))
  # One call of the slowest takes over a second at 10^8: seven iterations
  # there keep the whole run within a few minutes. Iterations with a garbage
  # collection are left out of the medians, as bench does by default.
  marks <- do.call(bench::mark, c(exprs, list(
    check = FALSE, min_iterations = 7,
    max_iterations = if (L >= 1e7) 15 else 1000, min_time = 0.5
  )))
  median_s <- as.numeric(marks$median)
  rows[[length(rows) + 1]] <- data.frame(
    L = L,
    contender = names(exprs),
    median_s = median_s,
    ns_per_element = median_s / L * 1e9,
    ratio_to_cumsum = median_s / median_s[1],
    bytes_per_call = as.numeric(marks$mem_alloc)
  )
  rm(weights, integers, marks)
  invisible(gc())
  cat(sprintf("L = %g done\n", L))
}
results <- do.call(rbind, rows)

# At 10^7 cumsum() and pcnt_loop() are timed in pairs, the order alternating
# from one pair to the next, so that both see the same state of the machine.
paired_ratio <- local({
  L <- 1e7
  weights <- runif(L)
  limit <- sum(weights) / 10
  pairs <- 30
  times <- matrix(NA_real_, pairs, 2, dimnames = list(NULL, c("cumsum", "pcnt_loop")))
  time_one <- function(which) {
    start <- bench::hires_time()
    if (which == "cumsum") cumsum(weights) else pcnt_loop(weights, numeric(), n_groups, limit)
    bench::hires_time() - start
  }
  for (i in seq_len(pairs)) {
    order <- if (i %% 2 == 1) c("cumsum", "pcnt_loop") else c("pcnt_loop", "cumsum")
    for (which in order) times[i, which] <- time_one(which)
  }
  median(times[, "pcnt_loop"] / times[, "cumsum"])
})

format_time <- function(s) format(bench::as_bench_time(s))
format_bytes <- function(b) ifelse(is.na(b), "", format(bench::as_bench_bytes(b)))
table <- data.frame(
  L = format(results$L, scientific = TRUE, digits = 1),
  contender = results$contender,
  median = format_time(results$median_s),
  "ns/element" = sprintf("%.2f", results$ns_per_element),
  "x cumsum" = sprintf("%.2f", results$ratio_to_cumsum),
  "bytes/call" = format_bytes(results$bytes_per_call),
  check.names = FALSE
)
markdown <- c(
  paste0("| ", paste(names(table), collapse = " | "), " |"),
  paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|"),
  apply(table, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |"))
)

pick <- function(L, who, column) {
  results[results$L == L & results$contender == who, column]
}
ours <- results[results$contender == "pcnt_loop", ]
# What a call allocates besides its vectors' data does not grow with L: R's
# vector headers, and the 2.5 kB of .Random.seed that Rcpp's random-number
# scope writes back on every call. The call at L = 10 measures it.
fixed_bytes <- ours$bytes_per_call[ours$L == 10]
large <- ours[ours$L >= 1e3, ]
per_element <- (large$bytes_per_call - fixed_bytes - 4 * n_groups) / large$L
loop_speedup <- pick(1e5, "R loop", "median_s") / pick(1e5, "pcnt_loop", "median_s")
scaling <- ours$ns_per_element[ours$L >= 1e5]
cumsum_scaling <- results$ns_per_element[results$contender == "cumsum" & results$L >= 1e5]
targets <- data.frame(
  target = c(
    "at 10^7, median time at most 1.2 x cumsum (paired, interleaved)",
    "at 10^5, at least 100 x faster than the R loop",
    "double weights: at most 12 bytes per element + 4 per group (no copy)",
    "ns/element within 1.5 x from 10^5 to 10^8"
  ),
  figure = c(
    sprintf("%.2f x", paired_ratio),
    sprintf("%.0f x", loop_speedup),
    sprintf("%.2f bytes per element, %s per call besides",
            max(per_element), format(bench::as_bench_bytes(fixed_bytes))),
    sprintf("%.2f x (cumsum: %.2f x)", max(scaling) / min(scaling),
            max(cumsum_scaling) / min(cumsum_scaling))
  ),
  met = c(
    paired_ratio <= 1.2,
    loop_speedup >= 100,
    all(per_element <= 12),
    max(scaling) / min(scaling) <= 1.5
  )
)
targets$met <- ifelse(targets$met, "met", "NOT met")

machine <- sprintf("%s, %d cores, %s, R %s", format(Sys.Date()),
                   parallel::detectCores(), R.version$platform,
                   getRversion())
report <- c(
  paste("Run on", machine), "",
  markdown, "",
  "| target | figure | |", "|---|---|---|",
  apply(targets, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |"))
)
writeLines(report)
writeLines(report, file.path(out_dir, "results.md"))

png(file.path(out_dir, "benchmark.png"), width = 800, height = 560, res = 110)
contenders <- unique(results$contender)
colours <- c("grey40", "firebrick", "darkorange", "steelblue")
# Head room above the curves keeps the legend clear of them.
ylim <- range(results$ns_per_element) * c(1, 12)
plot(NULL, xlim = range(results$L), ylim = ylim,
     log = "xy", xlab = "number of weights, L", ylab = "nanoseconds per element",
     main = "pcnt_loop() beside cumsum() and a plain R loop", xaxt = "n")
axis(1, at = sizes, labels = parse(text = sprintf("10^%d", log10(sizes))))
for (i in seq_along(contenders)) {
  part <- results[results$contender == contenders[i], ]
  lines(part$L, part$ns_per_element, type = "b", pch = 19, col = colours[i], lwd = 2)
}
legend("topright", legend = contenders, col = colours, pch = 19, lwd = 2,
       bty = "n", ncol = 2, cex = 0.9)
mtext(machine, side = 3, line = 0.3, cex = 0.7)
invisible(dev.off())
