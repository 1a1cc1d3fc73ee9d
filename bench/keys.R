# The key table behind `by`, for every kind of key: cumsum_groups(w, limit,
# by = key) as a multiple of one pcnt_loop(w, numeric(), N, limit) call
# over all the rows, timed in the same rounds, beside the hand-written
# anchor (collapse::GRP() codes and a 20-line C++ loop over them, the
# codes included in its time). Then crafted keys against random keys of the
# same count, balanced_groups() against cumsum_groups() on the same rows,
# and latin1 keys against the same keys in UTF-8.
#
#   Rscript bench/keys.R [output folder]
#
# writes keys.md and keys.csv to the output folder (bench/out by default).
# VARKUM_BENCH_N sets N (10^7), VARKUM_BENCH_ROUNDS the rounds (5). Needs
# collapse, bit64 and a C++ compiler for the anchor's loop.
#
# Method: as bench/per-key.R. Every contender of a cell is called once to
# warm up, then timed in rounds in an order shuffled every round, each
# timing after a collection of R's youngest generation; ratios are taken
# round by round against the floor of the same round, and the table gives
# their median and range.

suppressPackageStartupMessages({
  library(Varkum)
  library(bench)
  library(collapse)
  library(bit64)
})

source(file.path("bench", "rounds.R"))
out_dir <- output_folder()
load_at_start <- load_average()

# The anchor's loop: cumsum_groups()'s rule with cut = "before" and no
# caps, over codes from 1 to K, one running total and group per code.
Rcpp::cppFunction('
Rcpp::NumericVector anchor_loop(Rcpp::NumericVector w, Rcpp::IntegerVector codes,
                                int n_keys, double limit) {
  R_xlen_t n = w.size();
  Rcpp::NumericVector out(n);
  std::vector<double> total(n_keys, 0.0), group(n_keys, 1.0), size(n_keys, 0.0);
  for (R_xlen_t i = 0; i < n; ++i) {
    int k = codes[i] - 1;
    double t = total[k] + w[i];
    if (t <= limit) {
      total[k] = t;
      size[k] += 1;
    } else {
      if (size[k] > 0) group[k] += 1;
      total[k] = w[i];
      size[k] = 1;
    }
    out[i] = group[k];
  }
  return out;
}')

anchor <- function(w, by, limit) {
  g <- collapse::GRP(by, sort = FALSE, return.groups = FALSE)
  anchor_loop(w, g$group.id, g$N.groups, limit)
}

set.seed(20261221)
N <- as.numeric(Sys.getenv("VARKUM_BENCH_N", "1e7"))
rounds <- as.integer(Sys.getenv("VARKUM_BENCH_ROUNDS", "5"))
limit <- 2.5
w <- runif(N)

# Median and range over rounds of a's time over b's.
ratio <- function(t, a, b) {
  x <- t$seconds[t$contender == a][order(t$round[t$contender == a])]
  y <- t$seconds[t$contender == b][order(t$round[t$contender == b])]
  r <- x / y
  c(median = median(r), low = min(r), high = max(r))
}
show <- function(r) sprintf("%.2f (%.2f-%.2f)", r[["median"]], r[["low"]], r[["high"]])

# Keys of each kind with K distinct values, from codes 1..K drawn for every
# row; "sparse" spreads the integers over their whole range.
make_keys <- function(kind, codes, K) {
  switch(kind,
    "integer, dense" = codes,
    "integer, sparse" = as.integer(codes * floor(2e9 / K) - 1e9),
    "logical" = c(TRUE, FALSE, NA)[(codes - 1L) %% 3L + 1L],
    "factor" = structure(codes, levels = as.character(seq_len(K)), class = "factor"),
    "double" = codes + 0.5,
    "character" = paste0("k", codes),
    "integer64" = bit64::as.integer64(codes) * bit64::as.integer64(4294967296),
    "Date" = structure(as.double(codes), class = "Date"),
    "POSIXct" = structure(codes * 0.25, class = c("POSIXct", "POSIXt"), tzone = "UTC"),
    "two columns" = data.frame(a = codes %% 100L, b = codes %/% 100L)
  )
}

kinds <- c("integer, dense", "integer, sparse", "logical", "factor", "double", "character",
           "integer64", "Date", "POSIXct", "two columns")
key_counts <- c(10, 1e3, 1e5, 1e6)
cells <- list()
for (K in key_counts) {
  shuffled_codes <- sample.int(K, N, replace = TRUE)
  sorted_codes <- sort(shuffled_codes)
  for (kind in kinds) {
    if (kind == "logical" && K != 10) next
    for (order in c("sorted", "shuffled")) {
      codes <- if (order == "sorted") sorted_codes else shuffled_codes
      by <- make_keys(kind, codes, K)
      label <- sprintf("%s, %s, K = %g", kind, order, if (kind == "logical") 3 else K)
      t <- time_rounds(list(
        pcnt_loop = function() pcnt_loop(w, numeric(), N, limit),
        cumsum_groups = function() cumsum_groups(w, limit, by = by),
        anchor = function() anchor(w, by, limit)
      ), rounds, label)
      if (!identical(cumsum_groups(w, limit, by = by), anchor(w, by, limit))) cat("anchor differs:", label, "\n")
      target <- if (K >= 1e6) 6 else 3
      r <- ratio(t, "cumsum_groups", "pcnt_loop")
      a <- ratio(t, "anchor", "pcnt_loop")
      cells[[label]] <- data.frame(keys = kind, order = order,
                                   K = if (kind == "logical") 3 else K,
                                   cumsum_groups = show(r), anchor = show(a),
                                   target = target,
                                   met = if (r[["median"]] <= target && r[["median"]] <= a[["median"]]) "met" else "NOT met",
                                   median = r[["median"]], anchor_median = a[["median"]])
      cat(label, show(r), show(a), "\n")
      rm(by)
    }
  }
}
cells <- do.call(rbind, cells)

# Crafted keys at 10^6 keys, one row each, shuffled, against random keys of
# the same count and type, for cumsum_groups() and balanced_limit().
M <- 1e6
lattice <- as.integer(as.vector(outer(-500:500, -500:500,
                                      function(a, b) a * 832040 + b * 1346269)))[seq_len(M)]
crafted <- list(
  "Fibonacci lattice" = list(lattice, sample.int(.Machine$integer.max, M)),
  "multiples of 2063" = list(seq_len(M) * 2063L, sample.int(.Machine$integer.max, M)),
  "multiples of 196418 (doubles)" = list(seq_len(M) * 196418, runif(M) * 1e11),
  "multiples of 2^32 (doubles)" = list(seq_len(M) * 2^32, runif(M) * 1e15),
  "doubles one bit apart" = list(1 + seq_len(M) * .Machine$double.eps, runif(M) + 1)
)
wm <- runif(M)
crafted_rows <- list()
for (name in names(crafted)) {
  keys <- sample(crafted[[name]][[1]])
  random <- crafted[[name]][[2]]
  t <- time_rounds(list(
    crafted_cumsum = function() cumsum_groups(wm, limit, by = keys),
    random_cumsum = function() cumsum_groups(wm, limit, by = random),
    crafted_balanced = function() balanced_limit(wm, 2, by = keys),
    random_balanced = function() balanced_limit(wm, 2, by = random)
  ), rounds, name)
  crafted_rows[[name]] <- data.frame(
    keys = name,
    cumsum_groups = show(ratio(t, "crafted_cumsum", "random_cumsum")),
    balanced_limit = show(ratio(t, "crafted_balanced", "random_balanced")),
    median = max(ratio(t, "crafted_cumsum", "random_cumsum")[["median"]],
                 ratio(t, "crafted_balanced", "random_balanced")[["median"]]))
  cat(name, crafted_rows[[name]]$cumsum_groups, crafted_rows[[name]]$balanced_limit, "\n")
}
crafted_rows <- do.call(rbind, crafted_rows)

# balanced_groups() on 2 x 10^5 character keys against one cumsum_groups().
keys <- paste0("k", sample.int(2e5, N, replace = TRUE))
t <- time_rounds(list(
  balanced_groups = function() balanced_groups(w, 3, by = keys),
  cumsum_groups = function() cumsum_groups(w, limit, by = keys)
), rounds, "balanced")
balanced_ratio <- ratio(t, "balanced_groups", "cumsum_groups")
cat("balanced", show(balanced_ratio), "\n")
rm(keys)

# latin1 keys against the same keys in UTF-8: 2 x 10^6 rows, 10^4 keys.
utf8 <- enc2utf8(paste0("caf\u00e9 ", seq_len(1e4)))
latin1 <- iconv(utf8, "UTF-8", "latin1")
index <- sample.int(1e4, 2e6, replace = TRUE)
by_utf8 <- utf8[index]
by_latin1 <- latin1[index]
w2 <- runif(2e6)
stopifnot(identical(cumsum_groups(w2, limit, by = by_latin1), cumsum_groups(w2, limit, by = by_utf8)))
t <- time_rounds(list(
  latin1 = function() cumsum_groups(w2, limit, by = by_latin1),
  utf8 = function() cumsum_groups(w2, limit, by = by_utf8)
), rounds, "latin1")
latin1_ratio <- ratio(t, "latin1", "utf8")
cat("latin1", show(latin1_ratio), "\n")

load_at_end <- load_average()
write.csv(cells, file.path(out_dir, "keys.csv"), row.names = FALSE)
md <- c(
  "# Every kind of key",
  "",
  sprintf("Run of `bench/keys.R` on %s (%d cores, %s), N = %g, %d rounds; load average %s at the start, %s at the end.",
          format(Sys.Date()), parallel::detectCores(), R.version.string, N, rounds,
          load_at_start, load_at_end),
  "",
  "`cumsum_groups(w, 2.5, by = keys)` and the anchor (`collapse::GRP()` codes plus a C++ loop), each as a multiple of one `pcnt_loop()` call on the same rows, median (range) over rounds. Target: at most 3 up to K = 10^5, 6 at 10^6, and at or below the anchor.",
  "",
  "| keys | order | K | `cumsum_groups()` | anchor | target | |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %g | %s |", cells$keys, cells$order,
          format(cells$K, big.mark = ",", scientific = FALSE), cells$cumsum_groups, cells$anchor,
          cells$target, cells$met),
  "",
  "Crafted keys, 10^6 keys of one row each, shuffled: time over that of random keys of the same count and type. Target: at most 3.",
  "",
  "| keys | `cumsum_groups()` | `balanced_limit()` |",
  "|---|---|---|",
  sprintf("| %s | %s | %s |", crafted_rows$keys, crafted_rows$cumsum_groups,
          crafted_rows$balanced_limit),
  "",
  sprintf("`balanced_groups(w, 3, by = keys)` on %g rows with 2 x 10^5 character keys, over one `cumsum_groups()` call on the same rows: %s (target: at most 2).",
          N, show(balanced_ratio)),
  "",
  sprintf("latin1 keys over the same keys in UTF-8 (2 x 10^6 rows, 10^4 keys): %s (target: at most 2).",
          show(latin1_ratio))
)
writeLines(md, file.path(out_dir, "keys.md"))
