# Scratch builds of the package for the page scenarios (sourced by
# bench/first-call.R and bench/huge-pages.R, run from the package's root).
# Each build is installed into a temporary library from a copy of the
# sources, so that it leaves no object files in the working tree and does
# not race with a build running there; `cppflags` are added to the
# compiler's flags. The builds define the same routine, so each is reached
# through its own library's address, and one process can call several.

install_build <- function(work, name, cppflags = "") {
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

# The build's .Call routine, which the exported wrapper calls.
routine <- function(lib) {
  # The library takes a few entry points of Rcpp's from its namespace.
  loadNamespace("Rcpp")
  dll <- dyn.load(file.path(lib, "Varkum", "libs", paste0("Varkum", .Platform$dynlib.ext)))
  getNativeSymbolInfo("_Varkum_pcnt_loop", dll)$address
}

# The build that never faults a result in ahead of its loop: the code as it
# was before the populate advice, for comparison.
no_populate_flags <- "-DVARKUM_POPULATE_MIN_BYTES=0xffffffffffffffffULL"
# The build that does it for every result, however small.
always_populate_flags <- "-DVARKUM_POPULATE_MIN_BYTES=0"

read_kb <- function(file, field) {
  lines <- tryCatch(readLines(file), error = function(e) character())
  line <- grep(sprintf("^%s:", field), lines, value = TRUE)
  if (length(line) == 0) return(NA_real_)
  as.numeric(sub("^[^:]+:\\s*([0-9]+).*", "\\1", line[1])) * 1024
}
rss <- function() read_kb("/proc/self/status", "VmRSS")
huge_resident <- function() read_kb("/proc/self/smaps_rollup", "AnonHugePages")

load_average <- function() {
  tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
           error = function(e) "unknown")
}

now <- function() as.numeric(Sys.time())
