# Repeated calls in one process: pcnt_loop() as built (its result faulted in
# by one system call from 2 MiB), with options(varkum.huge_pages = TRUE)
# (huge pages from 32 MiB), and two scratch builds that fault the result in
# ahead of the loop never, or always, beside base R's `-x` on the same
# weights, which writes a fresh vector of L doubles as the grouping does.
# Run from the package's root:
#
#   Rscript bench/huge-pages.R [output folder]
#
# For L = 10^3 to 10^8 uniform random weights (10 groups, the limit at a
# tenth of the total), and lengths around 2 MiB of result, it reports the
# median time of a call as a multiple of `-x`'s in the same rounds: the
# builds' libraries are loaded into one process, the contenders are warmed,
# then timed in rounds whose order rotates, each timing right after an
# untimed call of the same contender whose result is freed just before (the
# steady state of repeated calls). With the kernel's huge-page fault
# counters from /proc/vmstat. It also counts, at lengths around 32 MiB of
# result, how many results land on malloc's shared heap. First calls in
# fresh processes are bench/first-call.R's.
#
# Writes huge-pages.md and huge-pages.csv to the output folder (bench/out by
# default). About three minutes, under 3 GiB.

args <- commandArgs(trailingOnly = TRUE)
n_groups <- 10L
seed <- 20261221

weights_of <- function(L) {
  set.seed(seed)
  runif(L)
}

# ---- a child process: where results land --------------------------------------

# Twenty calls at each length, lengths rising, in a fresh process: whether
# each result lies on glibc's shared heap or in a mapping of its own. The
# huge-page advice is only for the latter; a result on the heap is mostly
# memory that earlier vectors left resident.
if (length(args) >= 1 && args[1] == "--where") {
  source(file.path(args[2], "builds.R"))
  address <- routine(args[3])
  heap <- function() {
    maps <- grep("\\[heap\\]", readLines("/proc/self/maps"), value = TRUE)
    bounds <- unlist(strsplit(sub(" .*", "", maps), "-"))
    matrix(as.numeric(sprintf("0x%s", bounds)), ncol = 2, byrow = TRUE)
  }
  for (L in as.numeric(args[-(1:3)])) {
    w <- weights_of(L)
    limit <- sum(w) / 10
    on_heap <- 0
    for (i in 1:20) {
      y <- .Call(address, w, numeric(), n_groups, limit)
      z <- -w
      at <- as.numeric(sub("^<(0x[0-9a-f]+)>$", "\\1", tracemem(y)))
      untracemem(y)
      h <- heap()
      on_heap <- on_heap + any(at >= h[, 1] & at < h[, 2])
    }
    cat(L, on_heap, "\n")
  }
  quit(save = "no")
}

# ---- the main process ---------------------------------------------------------

out_dir <- if (length(args) >= 1) args[1] else file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
if (!file.exists("DESCRIPTION") || !file.exists("bench/builds.R")) {
  stop("run this from the package's root: Rscript bench/huge-pages.R")
}
source("bench/builds.R")
# The default is what is measured as "default": a setting from the caller's
# environment would turn it into the huge-page variant.
Sys.unsetenv("VARKUM_HUGE_PAGES")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
work <- tempfile("varkum-huge-pages-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
vmstat <- function(field) {
  lines <- tryCatch(readLines("/proc/vmstat"), error = function(e) character())
  line <- grep(sprintf("^%s ", field), lines, value = TRUE)
  if (length(line) == 0) NA_real_ else as.numeric(sub(".* ", "", line))
}
thp_counters <- function() {
  c(alloc = vmstat("thp_fault_alloc"), fallback = vmstat("thp_fault_fallback"),
    compaction = vmstat("compact_stall"))
}

cat("Installing the builds\n")
libs <- c(built = install_build(work, "built"),
          never = install_build(work, "never", no_populate_flags),
          always = install_build(work, "always", always_populate_flags))
thp_mode <- tryCatch(readLines("/sys/kernel/mm/transparent_hugepage/enabled"),
                     error = function(e) "not available")
# What makes a fault on a huge page slow here: a virtual machine whose
# balloon driver reports free memory to the host in blocks of this order
# (9: 2 MiB) gets those blocks back unbacked.
reporting <- tryCatch(readLines("/sys/module/page_reporting/parameters/page_reporting_order"),
                      error = function(e) "none")
balloon <- dir.exists("/sys/bus/virtio/drivers/virtio_balloon")
load_start <- load_average()
cat("Transparent huge pages:", thp_mode, "\nLoad average:", load_start, "\n")

built <- routine(libs[["built"]])
never <- routine(libs[["never"]])
always <- routine(libs[["always"]])
# The option is read once per call: each contender sets it before its own
# timing, outside it.
huge_option <- function(on) options(varkum.huge_pages = if (on) TRUE else NULL)

sizes <- c(10^(3:5), 2e5, 2.5e5, 3e5, 10^(6:8))
names_all <- c("-x", "default", "huge pages", "never populated", "always populated")
timing_rows <- list()
for (L in sizes) {
  w <- weights_of(L)
  limit <- sum(w) / 10
  contenders <- list(
    "-x" = function() -w,
    default = function() .Call(built, w, numeric(), n_groups, limit),
    "huge pages" = function() .Call(built, w, numeric(), n_groups, limit),
    "never populated" = function() .Call(never, w, numeric(), n_groups, limit),
    "always populated" = function() .Call(always, w, numeric(), n_groups, limit)
  )
  reference <- contenders$default()
  for (who in names(contenders)[-1]) {
    huge_option(who == "huge pages")
    if (!identical(contenders[[who]](), reference)) stop(who, " groups ", L, " weights differently")
  }
  huge_option(FALSE)
  # Each timing is one call, or, below 10^6, enough calls for about 10 ms;
  # a collection before each timing keeps R's garbage out of it, and frees
  # the last result, so that every call gets a fresh one.
  reps <- max(1, round(1e6 / L))
  rounds <- if (L >= 1e8) 9 else if (L >= 1e7) 15 else if (L >= 1e6) 25 else 51
  for (who in names(contenders)) {
    huge_option(who == "huge pages")
    for (i in 1:2) y <- contenders[[who]]()
  }
  times <- matrix(NA_real_, rounds, length(contenders), dimnames = list(NULL, names(contenders)))
  counters <- c(alloc = 0, fallback = 0, compaction = 0)
  for (r in seq_len(rounds)) {
    order <- ((seq_along(contenders) + r - 2) %% length(contenders)) + 1
    for (j in order) {
      f <- contenders[[j]]
      huge_option(names(contenders)[j] == "huge pages")
      y <- f()
      y <- NULL
      invisible(gc())
      c0 <- thp_counters()
      t0 <- now()
      for (k in seq_len(reps)) y <- f()
      times[r, j] <- (now() - t0) / reps
      if (names(contenders)[j] == "huge pages") counters <- counters + (thp_counters() - c0) / reps
    }
  }
  huge_option(FALSE)
  ratios <- apply(times / times[, "-x"], 2, median)
  timing_rows[[length(timing_rows) + 1]] <- data.frame(
    L = L, neg_s = median(times[, "-x"]), default_x = ratios[["default"]],
    huge_x = ratios[["huge pages"]], never_x = ratios[["never populated"]],
    always_x = ratios[["always populated"]],
    huge_faults = counters[["alloc"]] / rounds, fallbacks = counters[["fallback"]] / rounds,
    compaction = counters[["compaction"]]
  )
  cat(sprintf("L = %g: -x %.4g s; default %.2f, huge pages %.2f, never %.2f, always %.2f x -x\n",
              L, median(times[, "-x"]), ratios[["default"]], ratios[["huge pages"]],
              ratios[["never populated"]], ratios[["always populated"]]))
  rm(w, y, contenders, reference)
  invisible(gc())
}
timing <- do.call(rbind, timing_rows)

where_sizes <- c(1e6, 2^21, 2^22 - 1, 2^22, 1e7)
where_out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(script), "--where", shQuote(normalizePath("bench")),
                       shQuote(libs[["built"]]), format(where_sizes, scientific = FALSE)),
                     stdout = TRUE)
where <- read.table(text = where_out, col.names = c("L", "on_heap"))
load_end <- load_average()

# ---- the report ---------------------------------------------------------------

ms <- function(s) ifelse(s >= 1, sprintf("%.2f s", s), sprintf("%.3g ms", s * 1e3))
label <- function(L) {
  p <- log10(L)
  if (abs(p - round(p)) < 1e-9) sprintf("10^%d", round(p)) else format(L, big.mark = ",", scientific = FALSE)
}

lines <- c(
  "# Repeated calls: huge pages and the populated result",
  "",
  sprintf("Written by `bench/huge-pages.R` on %s: %d cores, %s, %s, Linux %s.",
          format(Sys.Date()), parallel::detectCores(), R.version$platform, R.version.string,
          Sys.info()[["release"]]),
  sprintf("Transparent huge pages: `%s`. Load average %s at the start, %s at the end.",
          thp_mode, load_start, load_end),
  sprintf("Free page reporting order: %s; virtio balloon driver: %s.",
          reporting, if (balloon) "present" else "absent"),
  "",
  "\"default\" is the package as built (the result faulted in by one",
  "`madvise(MADV_POPULATE_WRITE)` from 2 MiB); \"huge pages\" is the same build with",
  "`options(varkum.huge_pages = TRUE)`; \"never\" and \"always populated\" are scratch",
  "builds that fault the result in ahead of the loop at no length, or at every length.",
  "Medians over rounds in one process of each call's time over `-x`'s in the same round,",
  "the order of the contenders rotating from round to round; each timing right after an",
  "untimed call of the same contender (repeated calls).",
  "",
  "| L | `-x` | default, x `-x` | huge pages, x `-x` | never populated, x `-x` | always populated, x `-x` | huge-page faults per call (huge pages) |",
  "|---|---|---|---|---|---|---|"
)
for (i in seq_len(nrow(timing))) {
  t <- timing[i, ]
  lines <- c(lines, sprintf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.0f (%.0f fallbacks) |",
                            label(t$L), ms(t$neg_s), t$default_x, t$huge_x, t$never_x,
                            t$always_x, t$huge_faults, t$fallbacks))
}

lines <- c(lines, "",
  "Where results land: of 20 calls at each length in a fresh process (each",
  "call's result kept until the next), how many results lay on glibc's",
  "shared heap rather than in a mapping of their own.",
  "",
  "| L | result (bytes of data) | on the shared heap |",
  "|---|---|---|",
  sprintf("| %s | %s | %d of 20 |", trimws(format(where$L, big.mark = ",", scientific = FALSE)),
          trimws(format(8 * where$L, big.mark = ",", scientific = FALSE)), where$on_heap)
)

at <- function(L) timing[timing$L == L, ]
met <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
huge_available <- any(grepl("\\[(always|madvise)\\]", thp_mode))
lines <- c(lines, "",
  "| target | figure | |",
  "|---|---|---|",
  sprintf("| at 10^7, huge pages at most 0.5 x `-x` | %.2f x | %s |", at(1e7)$huge_x, met(at(1e7)$huge_x <= 0.5)),
  sprintf("| at 10^8, huge pages at most 0.5 x `-x` | %.2f x | %s |", at(1e8)$huge_x, met(at(1e8)$huge_x <= 0.5))
)
if (!huge_available) lines <- c(lines, "", "Huge pages are not available here: the targets do not apply.")

write.csv(timing, file.path(out_dir, "huge-pages.csv"), row.names = FALSE)
writeLines(lines, file.path(out_dir, "huge-pages.md"))
cat(lines, sep = "\n")
