# Installs the R packages that building, testing or benchmarking Varkum
# needs and that no library on this machine has yet, from the repositories
# R is set up with. They go to the first library R may write to, or else to
# the project's own library, .lib/, which the other scripts put on R_LIBS.
#
#   Rscript tools/install-deps.R [extra packages...]

needed <- unique(c("Rcpp", "testthat", commandArgs(trailingOnly = TRUE)))
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) == 0) quit(status = 0)

writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
lib <- if (length(writable) > 0) writable[1] else {
  dir.create(".lib", showWarnings = FALSE)
  normalizePath(".lib")
}
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  stop("no package repository is set up for R: set options(repos = ...) ",
       "in your Rprofile, then run this again", call. = FALSE)
}
message("Installing ", paste(missing, collapse = ", "), " into ", lib)
install.packages(missing, lib = lib, quiet = TRUE)
still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
if (length(still) > 0) {
  stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
