# The library a package is installed into, chosen as install.packages()
# chooses it: the first one on R's path that R may write to; when there is
# none, the user's personal library (R_LIBS_USER), created here as
# install.packages() offers to. A new R session puts that library on its
# path as soon as it exists, so what goes there loads with library().
#
#   Rscript tools/library.R    prints the library's path
install_library <- function() {
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  if (length(writable) > 0) return(writable[1])
  lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
  if (is.na(lib) || !nzchar(lib)) {
    stop("no library R may write to, and R_LIBS_USER is not set", call. = FALSE)
  }
  if (!dir.exists(lib)) {
    message("--> No library on R's path is writable: creating your personal library ", lib)
    if (!dir.create(lib, recursive = TRUE, showWarnings = FALSE)) {
      stop("could not create ", lib, call. = FALSE)
    }
  }
  .libPaths(c(lib, .libPaths()))
  lib
}

if (sys.nframe() == 0) cat(install_library(), "\n", sep = "")
