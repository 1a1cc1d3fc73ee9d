# This checkout against an earlier version of the package, in one process:
# the scenarios of bench/benchmark.R, bench/per-key.R and bench/balanced.R
# that every function's boundary touches, short calls among them. Run it
# from the package's root:
#
#   Rscript bench/versions.R [REVISION [OUT_DIR]]
#
# REVISION (default v0.2.0's commit, 670bbd3) is taken from git and built
# beside this checkout's files, each into a temporary library. Both builds
# define the same routines, so each is loaded as its own library and its R
# functions are evaluated in an environment of their own, where the names
# of the routines are that library's. Method: each scenario warms both up,
# then runs rounds; each round times both, in an order that alternates
# from round to round, and gives the ratio of this checkout's time to the
# earlier one's. Medians and min-max of the ratios are reported, with the
# load average before and after. Short calls are timed in batches.

args <- commandArgs(trailingOnly = TRUE)
revision <- if (length(args) >= 1) args[1] else "670bbd3"
out_dir <- if (length(args) >= 2) args[2] else file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
work <- tempfile("versions")
dir.create(work)

install_tree <- function(tree, name) {
  lib <- file.path(work, name)
  dir.create(lib)
  log <- file.path(work, paste0(name, ".log"))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "--no-test-load",
                      paste0("--library=", shQuote(lib)), shQuote(tree)),
                    stdout = log, stderr = log)
  if (status != 0) stop("installing ", name, " failed: see ", log)
  lib
}

export_tree <- function(rev, name) {
  tree <- file.path(work, "source", name)
  dir.create(tree, recursive = TRUE)
  archive <- file.path(work, paste0(name, ".tar"))
  if (is.null(rev)) {
    files <- system2("git", c("ls-files", "DESCRIPTION", "NAMESPACE", "R", "src"), stdout = TRUE)
    for (f in files) {
      dir.create(file.path(tree, dirname(f)), showWarnings = FALSE, recursive = TRUE)
      file.copy(f, file.path(tree, f), overwrite = TRUE)
    }
  } else {
    system2("git", c("archive", "-o", shQuote(archive), rev, "DESCRIPTION", "NAMESPACE", "R", "src"))
    utils::untar(archive, exdir = tree)
  }
  tree
}

load_build <- function(tree, lib) {
  loadNamespace("Rcpp")
  dll <- dyn.load(file.path(lib, "Varkum", "libs", paste0("Varkum", .Platform$dynlib.ext)))
  env <- new.env(parent = baseenv())
  for (f in list.files(file.path(tree, "R"), full.names = TRUE)) sys.source(f, env)
  # Byte-compiled, as an installed package's functions are.
  for (name in ls(env)) assign(name, compiler::cmpfun(get(name, env)), envir = env)
  for (r in getDLLRegisteredRoutines(dll)$.Call) assign(r$name, r, envir = env)
  env
}

load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

old_tree <- export_tree(revision, "old")
new_tree <- export_tree(NULL, "new")
builds <- list(old = load_build(old_tree, install_tree(old_tree, "old")),
               new = load_build(new_tree, install_tree(new_tree, "new")))

seconds <- function(f, times) {
  gc(full = FALSE)
  start <- proc.time()[["elapsed"]]
  for (i in seq_len(times)) f()
  (proc.time()[["elapsed"]] - start) / times
}

rows <- list()
# `make(env)` returns the call to time with that build's functions.
# A batch takes at least 20 ms, so that the clock's resolution is lost in it.
batch_size <- function(f) {
  times <- 1
  while (seconds(f, times) * times < 0.02) times <- times * 4
  times
}

compare <- function(label, make, rounds = 9) {
  calls <- lapply(builds, make)
  stopifnot(identical(calls$old(), calls$new()))
  times <- batch_size(calls$old)
  for (who in names(calls)) seconds(calls[[who]], times)
  ratio <- numeric(rounds)
  old <- numeric(rounds)
  for (r in seq_len(rounds)) {
    order <- if (r %% 2) c("old", "new") else c("new", "old")
    t <- c(old = NA, new = NA)
    for (who in order) t[[who]] <- seconds(calls[[who]], times)
    ratio[r] <- t[["new"]] / t[["old"]]
    old[r] <- t[["old"]]
  }
  rows[[length(rows) + 1]] <<- data.frame(
    scenario = label, old = sprintf("%.3g s", median(old)),
    ratio = sprintf("%.3f", median(ratio)),
    range = sprintf("%.2f-%.2f", min(ratio), max(ratio)), median = median(ratio))
  message(sprintf("%-55s %.3f (%.2f-%.2f)", label, median(ratio), min(ratio), max(ratio)))
}

started_load <- load_average()
set.seed(1)
N <- 1e7
for (L in c(10, 1e3, 1e5, 1e7)) {
  rounds <- if (L >= 1e7) 7 else 11
  u <- runif(L)
  ints <- sample.int(100, L, replace = TRUE)
  lgl <- runif(L) < 0.5
  few <- sum(u) / 10
  compare(sprintf("pcnt_loop, few groups, L = %g", L),
          function(e) function() e$pcnt_loop(u, numeric(), 10, few), rounds)
  compare(sprintf("pcnt_loop, many groups, L = %g", L),
          function(e) function() e$pcnt_loop(u, numeric(), L, 2.5), rounds)
  compare(sprintf("pcnt_loop, integer weights, L = %g", L),
          function(e) function() e$pcnt_loop(ints, numeric(), 10, sum(ints) / 10), rounds)
  compare(sprintf("pcnt_loop, logical weights, L = %g", L),
          function(e) function() e$pcnt_loop(lgl, numeric(), 10, sum(lgl) / 10), rounds)
  compare(sprintf("cumsum_groups, no keys, L = %g", L),
          function(e) function() e$cumsum_groups(u, few), rounds)
  compare(sprintf("balanced_limit, 10 groups, L = %g", L),
          function(e) function() e$balanced_limit(u, 10), rounds)
  compare(sprintf("balanced_groups, 10 groups, L = %g", L),
          function(e) function() e$balanced_groups(u, 10), rounds)
}

w <- runif(N)
limit <- 10
for (K in c(10, 1e3, 1e5, 1e6)) {
  sorted <- sort(sample.int(K, N, replace = TRUE))
  shuffled <- sample(sorted)
  strings <- sprintf("key%d", shuffled)
  for (kind in c("sorted", "shuffled", "strings")) {
    key <- get(kind)
    compare(sprintf("cumsum_groups by %s keys, K = %g", kind, K),
            function(e) function() e$cumsum_groups(w, limit, by = key), 7)
  }
}
rm(sorted, shuffled, strings, key)

classes <- list(uniform = runif, lognormal = function(L) rlnorm(L, sdlog = 3),
                "0.1, 0.2, 0.3" = function(L) sample(c(0.1, 0.2, 0.3), L, replace = TRUE))
for (class in names(classes)) {
  x <- classes[[class]](1e6)
  for (k in c(2, 1000, 1e6 - 1)) {
    compare(sprintf("balanced_limit, %s, 10^6, %g groups", class, k),
            function(e) function() e$balanced_limit(x, k), 9)
  }
}
for (layout in c("sorted", "shuffled")) {
  x <- runif(1e7)
  key <- rep(seq_len(2e5), each = 50)
  if (layout == "shuffled") key <- sample(key)
  compare(sprintf("balanced_groups by %s keys, 2e5 keys of 50", layout),
          function(e) function() e$balanced_groups(x, 3, by = key), 5)
  compare(sprintf("balanced_limit by %s keys, 2e5 keys of 50", layout),
          function(e) function() e$balanced_limit(x, 3, by = key), 5)
}

table <- do.call(rbind, rows)
lines <- c(
  sprintf("This checkout against %s, ratios of times (this / earlier), medians and min-max over the rounds.", revision),
  sprintf("Load average %s before, %s after; %d cores.", started_load, load_average(),
          parallel::detectCores()), "",
  "| scenario | earlier, median | ratio | range |", "|---|---|---|---|",
  sprintf("| %s | %s | %s | %s |", table$scenario, table$old, table$ratio, table$range))
writeLines(lines, file.path(out_dir, "versions.md"))
cat(lines, sep = "\n")
