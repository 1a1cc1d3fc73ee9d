# Huge pages for the result: pcnt_loop() with the advice (as built by
# default) and without it (built with -DVARKUM_NO_HUGE_PAGES), beside base
# R's `-x` on the same weights, which writes a fresh vector of L doubles as
# the grouping does. Run it from the package's root:
#
#   Rscript bench/huge-pages.R [--update-readme]
#
# It installs both builds of the package into temporary libraries, and for
# L = 10^3 to 10^8 uniform random weights (10 groups, the limit at a tenth of
# the total) reports
#   - the median time of a call as a multiple of `-x`'s in the same rounds,
#     for both builds: both libraries are loaded into one process, and the
#     three contenders are warmed, then timed in rounds whose order rotates;
#   - the first call in a fresh process for each (a new Rscript each time),
#     which shows the stall of a first call that takes fresh huge pages,
#     and the second call in that process;
#   - the memory: how much the resident size grows by a call whose result is
#     kept, beside the result's own size, and how much of it is huge pages
#     (AnonHugePages in /proc/self/smaps_rollup), with the kernel's
#     huge-page fault counters from /proc/vmstat.
# The tables go to bench/out/huge-pages.md; with --update-readme also to
# bench/huge-pages.md, which the README links. It also counts, at lengths
# around 32 MiB of result, how many results land on malloc's shared heap.
# About three minutes, under 3 GiB.

args <- commandArgs(trailingOnly = TRUE)
n_groups <- 10L
seed <- 20261221

# ---- what the machine and the process report --------------------------------

read_kb <- function(file, field) {
  lines <- tryCatch(readLines(file), error = function(e) character())
  line <- grep(sprintf("^%s:", field), lines, value = TRUE)
  if (length(line) == 0) return(NA_real_)
  as.numeric(sub("^[^:]+:\\s*([0-9]+).*", "\\1", line[1])) * 1024
}
rss <- function() read_kb("/proc/self/status", "VmRSS")
huge_resident <- function() read_kb("/proc/self/smaps_rollup", "AnonHugePages")
vmstat <- function(field) {
  lines <- tryCatch(readLines("/proc/vmstat"), error = function(e) character())
  line <- grep(sprintf("^%s ", field), lines, value = TRUE)
  if (length(line) == 0) NA_real_ else as.numeric(sub(".* ", "", line))
}
thp_counters <- function() {
  c(alloc = vmstat("thp_fault_alloc"), fallback = vmstat("thp_fault_fallback"),
    compaction = vmstat("compact_stall"))
}
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# Both builds define the same routine; each is looked up in its own library,
# so that one process can time both. The routine is what the exported
# wrapper calls.
routine <- function(lib) {
  # The library takes a few entry points of Rcpp's from its namespace.
  loadNamespace("Rcpp")
  dll <- dyn.load(file.path(lib, "Varkum", "libs", paste0("Varkum", .Platform$dynlib.ext)))
  getNativeSymbolInfo("_Varkum_pcnt_loop", dll)$address
}

weights_of <- function(L) {
  set.seed(seed)
  runif(L)
}

now <- function() as.numeric(Sys.time())

# ---- a child process: the first call in a fresh process ---------------------

if (length(args) >= 1 && args[1] == "--first-call") {
  lib <- args[2]
  L <- as.numeric(args[3])
  w <- weights_of(L)
  limit <- sum(w) / 10
  call <- if (lib == "-x") {
    function() -w
  } else {
    address <- routine(lib)
    function() .Call(address, w, numeric(), n_groups, limit)
  }
  measure <- function() {
    invisible(gc())
    before <- c(rss = rss(), huge = huge_resident(), thp_counters())
    t0 <- now()
    y <- call()
    elapsed <- now() - t0
    after <- c(rss = rss(), huge = huge_resident(), thp_counters())
    c(seconds = elapsed, after - before)
  }
  first <- measure()
  second <- measure()
  cat(paste(c(first, second), collapse = " "), "\n")
  quit(save = "no")
}

# ---- a child process: where results land --------------------------------------

# Twenty calls at each length, lengths rising, in a fresh process: whether
# each result lies on glibc's shared heap or in a mapping of its own. The
# advice is only for the latter; a result on the heap is mostly memory that
# earlier vectors left resident.
if (length(args) >= 1 && args[1] == "--where") {
  address <- routine(args[2])
  heap <- function() {
    maps <- grep("\\[heap\\]", readLines("/proc/self/maps"), value = TRUE)
    bounds <- unlist(strsplit(sub(" .*", "", maps), "-"))
    matrix(as.numeric(sprintf("0x%s", bounds)), ncol = 2, byrow = TRUE)
  }
  for (L in as.numeric(args[-(1:2)])) {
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

update_readme <- "--update-readme" %in% args
if (!file.exists("DESCRIPTION") || !file.exists("src/huge_pages.cpp")) {
  stop("run this from the package's root: Rscript bench/huge-pages.R")
}
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
work <- tempfile("varkum-huge-pages-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

# The package is copied first, so that the builds leave no object files in
# the working tree and do not race with a build running there.
install_build <- function(name, cppflags) {
  source_dir <- file.path(work, "source", name, "Varkum")
  dir.create(source_dir, recursive = TRUE)
  file.copy(c("DESCRIPTION", "NAMESPACE", "R", "src", "man"), source_dir, recursive = TRUE)
  unlink(list.files(file.path(source_dir, "src"), "\\.(o|so|dll)$", full.names = TRUE))
  lib <- file.path(work, name)
  dir.create(lib)
  makevars <- file.path(work, paste0(name, ".mk"))
  writeLines(if (nzchar(cppflags)) paste("PKG_CPPFLAGS =", cppflags) else character(), makevars)
  log <- file.path(work, paste0(name, ".log"))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "--no-test-load",
                      paste0("--library=", shQuote(lib)), shQuote(source_dir)),
                    stdout = log, stderr = log, env = paste0("R_MAKEVARS_USER=", makevars))
  if (status != 0) {
    cat(readLines(log), sep = "\n")
    stop("installing the ", name, " build failed")
  }
  lib
}
cat("Installing the two builds\n")
libs <- c(on = install_build("on", ""), off = install_build("off", "-DVARKUM_NO_HUGE_PAGES"))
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

on_call <- routine(libs[["on"]])
off_call <- routine(libs[["off"]])

sizes <- 10^(3:8)
timing_rows <- list()
for (L in sizes) {
  w <- weights_of(L)
  limit <- sum(w) / 10
  contenders <- list(
    "-x" = function() -w,
    on = function() .Call(on_call, w, numeric(), n_groups, limit),
    off = function() .Call(off_call, w, numeric(), n_groups, limit)
  )
  if (!identical(contenders$on(), contenders$off())) {
    stop("the two builds group ", L, " weights differently")
  }
  # Each timing is one call, or, below 10^6, enough calls for about 10 ms;
  # a collection before each timing keeps R's garbage out of it, and frees
  # the last result, so that every call gets a fresh one. Each timing
  # follows an untimed call of the same contender, whose result is freed
  # just before: the steady state of repeated calls. A virtual machine that
  # reports free memory to its host (free page reporting, in 2 MiB blocks)
  # gets such blocks back unbacked once they have been free for a while, and
  # every fault on them then waits for the host too; that cold case is what
  # the first calls in fresh processes show.
  reps <- max(1, round(1e6 / L))
  rounds <- if (L >= 1e8) 9 else if (L >= 1e7) 15 else if (L >= 1e6) 25 else 51
  for (f in contenders) for (i in 1:2) y <- f()
  times <- matrix(NA_real_, rounds, 3, dimnames = list(NULL, names(contenders)))
  counters <- c(alloc = 0, fallback = 0, compaction = 0)
  for (r in seq_len(rounds)) {
    order <- ((seq_along(contenders) + r - 2) %% 3) + 1
    for (j in order) {
      f <- contenders[[j]]
      y <- f()
      y <- NULL
      invisible(gc())
      c0 <- thp_counters()
      t0 <- now()
      for (k in seq_len(reps)) y <- f()
      times[r, j] <- (now() - t0) / reps
      if (names(contenders)[j] == "on") counters <- counters + (thp_counters() - c0) / reps
    }
  }
  medians <- apply(times, 2, median)
  timing_rows[[length(timing_rows) + 1]] <- data.frame(
    L = L, neg_s = medians[["-x"]], on_s = medians[["on"]], off_s = medians[["off"]],
    on_x = medians[["on"]] / medians[["-x"]], off_x = medians[["off"]] / medians[["-x"]],
    on_off = medians[["on"]] / medians[["off"]],
    huge_faults = counters[["alloc"]] / rounds, fallbacks = counters[["fallback"]] / rounds,
    compaction = counters[["compaction"]]
  )
  cat(sprintf("L = %g: -x %.4g s, advice on %.2f x, off %.2f x\n",
              L, medians[["-x"]], medians[["on"]] / medians[["-x"]], medians[["off"]] / medians[["-x"]]))
  rm(w, y, contenders)
  invisible(gc())
}
timing <- do.call(rbind, timing_rows)

# Three fresh processes per build and size, in turn, so that none of them
# finds the memory just freed by the one before it for the same build.
first_sizes <- 10^(6:8)
first_rows <- list()
builds <- c("-x" = "-x", on = libs[["on"]], off = libs[["off"]])
for (L in first_sizes) {
  for (attempt in 1:3) {
    for (b in names(builds)) {
      out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(script), "--first-call", shQuote(builds[[b]]), format(L, scientific = FALSE)),
                     stdout = TRUE)
      v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
      first_rows[[length(first_rows) + 1]] <- data.frame(
        L = L, build = b, attempt = attempt,
        first_s = v[1], first_rss = v[2], first_huge = v[3], first_thp = v[4],
        first_fallback = v[5], first_compaction = v[6],
        second_s = v[7], second_rss = v[8], second_huge = v[9]
      )
    }
  }
  cat(sprintf("first calls at L = %g done\n", L))
}
first <- do.call(rbind, first_rows)
where_sizes <- c(1e6, 2^21, 2^22 - 1, 2^22, 1e7)
where_out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(script), "--where", shQuote(libs[["on"]]),
                       format(where_sizes, scientific = FALSE)),
                     stdout = TRUE)
where <- read.table(text = where_out, col.names = c("L", "on_heap"))
load_end <- load_average()

# ---- the report ---------------------------------------------------------------

ms <- function(s) ifelse(s >= 1, sprintf("%.2f s", s), sprintf("%.3g ms", s * 1e3))
mib <- function(b) sprintf("%.1f MiB", b / 2^20)
label <- function(L) sprintf("10^%d", round(log10(L)))

lines <- c(
  "# Huge pages for the result",
  "",
  sprintf("Written by `bench/huge-pages.R` on %s: %d cores, %s, %s.",
          format(Sys.Date()), parallel::detectCores(), R.version$platform, R.version.string),
  sprintf("Transparent huge pages: `%s`. Load average %s at the start, %s at the end.",
          thp_mode, load_start, load_end),
  sprintf("Free page reporting order: %s; virtio balloon driver: %s.",
          reporting, if (balloon) "present" else "absent"),
  "",
  "\"on\" is the package as built by default; \"off\" is built with",
  "`-DVARKUM_NO_HUGE_PAGES`, which is the code without the advice. Medians",
  "over rounds in one process, the order of the three contenders rotating",
  "from round to round; times are per call, each timing right after an",
  "untimed call of the same contender (repeated calls).",
  "",
  "| L | `-x` | advice on | on / `-x` | advice off | off / `-x` | on / off | huge-page faults per call (on) |",
  "|---|---|---|---|---|---|---|---|"
)
for (i in seq_len(nrow(timing))) {
  t <- timing[i, ]
  lines <- c(lines, sprintf("| %s | %s | %s | %.2f | %s | %.2f | %.2f | %.0f (%.0f fallbacks) |",
                            label(t$L), ms(t$neg_s), ms(t$on_s), t$on_x, ms(t$off_s), t$off_x,
                            t$on_off, t$huge_faults, t$fallbacks))
}

lines <- c(lines, "",
  "The first call in a fresh process, and the second call there (three",
  "processes each, median and slowest first call); the resident size grows by",
  "the result, which the process keeps, and the part of it in huge pages is",
  "AnonHugePages.",
  "",
  "| L | build | first call (median, slowest) | second call | result | RSS growth | of which huge pages | compaction stalls |",
  "|---|---|---|---|---|---|---|---|"
)
for (L in first_sizes) for (b in names(builds)) {
  f <- first[first$L == L & first$build == b, ]
  lines <- c(lines, sprintf("| %s | %s | %s, %s | %s | %s | %s | %s | %.0f |",
                            label(L), b, ms(median(f$first_s)), ms(max(f$first_s)),
                            ms(median(f$second_s)), mib(8 * L), mib(median(f$first_rss)),
                            mib(median(f$first_huge)), sum(f$first_compaction)))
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
small <- timing[timing$L <= 1e5, ]
met <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
huge_available <- any(grepl("\\[(always|madvise)\\]", thp_mode))
lines <- c(lines, "",
  "| target | figure | |",
  "|---|---|---|",
  sprintf("| at 10^7, advice on at most 0.5 x `-x` | %.2f x | %s |", at(1e7)$on_x, met(at(1e7)$on_x <= 0.5)),
  sprintf("| at 10^8, advice on at most 0.5 x `-x` | %.2f x | %s |", at(1e8)$on_x, met(at(1e8)$on_x <= 0.5)),
  sprintf("| at 10^5 and below, no slower than without the advice (on / off at most 1.05) | %s | %s |",
          paste(sprintf("%.2f", small$on_off), collapse = ", "), met(all(small$on_off <= 1.05))),
  sprintf("| first call at 10^8, advice on (median of 3 fresh processes) | %s (off: %s) | stated |",
          ms(median(first$first_s[first$L == 1e8 & first$build == "on"])),
          ms(median(first$first_s[first$L == 1e8 & first$build == "off"])))
)
if (!huge_available) lines <- c(lines, "", "Huge pages are not available here: the targets do not apply.")

dir.create("bench/out", showWarnings = FALSE)
writeLines(lines, "bench/out/huge-pages.md")
write.csv(timing, "bench/out/huge-pages-timing.csv", row.names = FALSE)
write.csv(first, "bench/out/huge-pages-first-call.csv", row.names = FALSE)
if (update_readme) writeLines(lines, "bench/huge-pages.md")
cat(lines, sep = "\n")
