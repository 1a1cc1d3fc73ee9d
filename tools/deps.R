# Installs the R packages that DESCRIPTION names and that no library on R's
# path has in the version it asks for.
#
#   Rscript tools/deps.R example [extra packages...]
#   Rscript tools/deps.R vignette [extra packages...]
#   Rscript tools/deps.R check [extra packages...]
#
# `example` takes Depends, Imports and LinkingTo: what building and using the
# package needs. `vignette` takes those and the Suggests that building the
# vignette needs (knitr and rmarkdown). `check` takes every Suggests, what
# the tests, the vignettes and R CMD check need. Run as root on Debian,
# `vignette` and `check` install Debian's prebuilt r-cran-* package for each
# one that Debian has in a version that satisfies DESCRIPTION, and the system
# libraries that building the rest from source needs. Everything else comes from the repository R is set up with, into the
# first library R may write to; when there is none, into the user's personal
# library (R_LIBS_USER), which is created as install.packages() offers to.
# Exits non-zero, with the command that would mend it, when something cannot
# be installed.

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1) args[1] else "example"
if (!mode %in% c("example", "vignette", "check")) {
  stop("the first argument must be 'example', 'vignette' or 'check'", call. = FALSE)
}
extra <- args[-1]

say <- function(...) message("--> ", ...)

# "Rcpp (>= 0.12.19), testthat" -> data frame of name, operator, version
parse_deps <- function(field) {
  if (is.na(field) || !nzchar(trimws(field))) {
    return(data.frame(name = character(), op = character(), version = character()))
  }
  items <- trimws(strsplit(gsub("\\s+", " ", field), ",")[[1]])
  items <- items[nzchar(items)]
  name <- sub("^([A-Za-z0-9.]+).*$", "\\1", items)
  has <- grepl("\\(", items)
  op <- ifelse(has, sub("^[^(]*\\(\\s*([<>=]+).*$", "\\1", items), "")
  version <- ifelse(has, sub("^[^(]*\\([<>=]+\\s*([^) ]+)\\s*\\).*$", "\\1", items), "")
  data.frame(name = name, op = op, version = version, stringsAsFactors = FALSE)
}

fields <- c("Depends", "Imports", "LinkingTo", if (mode == "check") "Suggests")
description <- read.dcf("DESCRIPTION", fields = fields)
deps <- do.call(rbind, lapply(fields, function(f) parse_deps(description[1, f])))
if (mode == "vignette") {
  # What R CMD build needs to build the vignette, as Suggests names it.
  suggests <- parse_deps(read.dcf("DESCRIPTION", fields = "Suggests")[1, 1])
  deps <- rbind(deps, suggests[suggests$name %in% c("knitr", "rmarkdown"), , drop = FALSE])
  fields <- c(fields, "Suggests: knitr, rmarkdown")
}
deps <- rbind(deps, parse_deps(paste(extra, collapse = ",")))
deps <- deps[deps$name != "R", , drop = FALSE]
# The strictest requirement of a package named in several fields is kept
# by taking the highest version asked for.
deps <- deps[order(deps$name, numeric_version(ifelse(nzchar(deps$version), deps$version, "0")),
                   decreasing = TRUE), , drop = FALSE]
deps <- deps[!duplicated(deps$name), , drop = FALSE]

satisfies <- function(version, op, wanted) {
  if (!nzchar(op)) return(TRUE)
  version <- package_version(version)
  wanted <- package_version(wanted)
  switch(op, ">=" = version >= wanted, ">" = version > wanted,
         "==" = version == wanted, "<=" = version <= wanted,
         "<" = version < wanted, TRUE)
}

installed_ok <- function(i) {
  path <- find.package(deps$name[i], quiet = TRUE)
  if (length(path) == 0) return(FALSE)
  version <- read.dcf(file.path(path[1], "DESCRIPTION"), fields = "Version")[1, 1]
  satisfies(version, deps$op[i], deps$version[i])
}
wanted <- function() deps$name[!vapply(seq_len(nrow(deps)), installed_ok, logical(1))]

describe <- function(i) {
  paste0(deps$name[i], if (nzchar(deps$op[i])) paste0(" (", deps$op[i], " ", deps$version[i], ")"))
}

missing <- wanted()
if (length(missing) == 0) {
  say("R packages from DESCRIPTION (", paste(fields, collapse = ", "),
      "): all present: ", paste(deps$name, collapse = ", "))
  quit(status = 0)
}
say("R packages from DESCRIPTION (", paste(fields, collapse = ", "), ") still to install: ",
    paste(vapply(match(missing, deps$name), describe, ""), collapse = ", "))

is_root <- Sys.info()[["effective_user"]] == "root"
on_debian <- file.exists("/etc/debian_version") && nzchar(Sys.which("apt-get"))
as_root <- function(cmd) if (is_root) cmd else paste("sudo", cmd)

apt_install <- function(packages) {
  say("Installing Debian's ", paste(packages, collapse = " "), " with apt-get")
  env <- "DEBIAN_FRONTEND=noninteractive"
  status <- system2("apt-get", c("update", "-qq"), env = env)
  if (status == 0) {
    status <- system2("apt-get", c("install", "-y", "--no-install-recommends", packages), env = env)
  }
  status == 0
}

# The upstream version in a Debian version: "1:1.3-28.1-1+b2" -> "1.3-28.1".
debian_upstream <- function(v) {
  v <- sub("^[0-9]+:", "", v)
  v <- sub("-[^-]*$", "", v)
  sub("[+~].*$", "", v)
}

debian_candidate <- function(name) {
  out <- suppressWarnings(system2("apt-cache", c("policy", name), stdout = TRUE, stderr = FALSE))
  line <- grep("^\\s*Candidate:", out, value = TRUE)
  if (length(line) == 0) return(NA_character_)
  v <- trimws(sub("^\\s*Candidate:", "", line[1]))
  if (v == "(none)") NA_character_ else debian_upstream(v)
}

# Debian's r-cran-* packages go to /usr/lib/R/site-library; they are of use
# only when this R reads that library.
debian_library <- "/usr/lib/R/site-library"
prebuilt <- mode %in% c("vignette", "check")
if (prebuilt && on_debian && is_root &&
    normalizePath(debian_library, mustWork = FALSE) %in% normalizePath(.libPaths(), mustWork = FALSE)) {
  say("Looking for Debian's prebuilt r-cran-* packages of the same versions")
  debs <- character()
  for (name in missing) {
    i <- match(name, deps$name)
    deb <- paste0("r-cran-", tolower(name))
    v <- debian_candidate(deb)
    if (is.na(v)) {
      say(deb, ": Debian has none; ", name, " will be built from source")
    } else if (!isTRUE(tryCatch(satisfies(v, deps$op[i], deps$version[i]), error = function(e) FALSE))) {
      say(deb, " ", v, " does not satisfy ", describe(i), "; ", name, " will be built from source")
    } else {
      debs <- c(debs, deb)
    }
  }
  if (length(debs) > 0) {
    apt_install(debs) || say("apt-get failed; the packages will be built from source")
  }
  missing <- wanted()
}
if (length(missing) == 0) quit(status = 0)

repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  stop("no package repository is set up for R: set options(repos = ...) ",
       "in your ~/.Rprofile, then run this again", call. = FALSE)
}

source(file.path("tools", "library.R"))
lib <- install_library()

# What a failed source build says about the system library it lacks: the
# header or pkg-config module it looked for, and Debian's package for it.
system_libraries <- c(
  "uv" = "libuv1-dev", "libuv" = "libuv1-dev", "curl" = "libcurl4-openssl-dev",
  "libcurl" = "libcurl4-openssl-dev", "openssl" = "libssl-dev", "ssl" = "libssl-dev",
  "libxml" = "libxml2-dev", "libxml-2.0" = "libxml2-dev", "zlib" = "zlib1g-dev",
  "png" = "libpng-dev", "libpng" = "libpng-dev", "ft2build" = "libfreetype6-dev",
  "freetype2" = "libfreetype6-dev", "fontconfig" = "libfontconfig1-dev",
  "harfbuzz" = "libharfbuzz-dev", "fribidi" = "libfribidi-dev", "tiff" = "libtiff-dev",
  "libtiff-4" = "libtiff-dev", "jpeglib" = "libjpeg-dev", "libjpeg" = "libjpeg-dev",
  "git2" = "libgit2-dev", "libgit2" = "libgit2-dev", "sodium" = "libsodium-dev",
  "libsodium" = "libsodium-dev", "gmp" = "libgmp-dev", "icu-uc" = "libicu-dev",
  "unicode/utypes" = "libicu-dev", "cairo" = "libcairo2-dev", "magick" = "libmagick++-dev"
)
diagnose <- function(outputs) {
  text <- unlist(lapply(outputs, readLines, warn = FALSE))
  headers <- sub(".*fatal error: ([^:]+)\\.h: No such file.*", "\\1",
                 grep("fatal error: [^:]+\\.h: No such file", text, value = TRUE))
  modules <- sub(".*[Pp]ackage '?([^' ]+)'? was not found in the pkg-config.*", "\\1",
                 grep("was not found in the pkg-config", text, value = TRUE))
  found <- unique(c(headers, modules))
  # Many configure scripts name the package themselves: "* deb: libuv1-dev".
  named <- sub("^\\s*\\* deb: *([^ ]+).*$", "\\1",
               grep("^\\s*\\* deb: *[a-z0-9][a-z0-9.+-]+", text, value = TRUE))
  debs <- unique(c(named, unname(system_libraries[intersect(found, names(system_libraries))])))
  failed <- outputs[vapply(outputs, function(f) {
    any(grepl("^ERROR: (configuration|compilation) failed", readLines(f, warn = FALSE)))
  }, logical(1))]
  list(found = found, debs = debs, failed = sub("\\.out$", "", basename(failed)))
}

install_from_repos <- function(packages) {
  say("Installing ", paste(packages, collapse = ", "), " (with what they depend on) into ", lib,
      " from ", paste(unname(repos), collapse = " "))
  outputs <- tempfile("deps-logs")
  dir.create(outputs)
  install.packages(packages, lib = lib, keep_outputs = outputs)
  list.files(outputs, pattern = "\\.out$", full.names = TRUE)
}

outputs <- install_from_repos(missing)
still <- wanted()
if (length(still) > 0) {
  found <- diagnose(outputs)
  if (length(found$debs) > 0 && on_debian && is_root && prebuilt) {
    say("The build looked for ", paste(found$found, collapse = ", "),
        ", which Debian's ", paste(found$debs, collapse = " "), " provides")
    if (apt_install(found$debs)) {
      outputs <- install_from_repos(still)
      still <- wanted()
      found <- diagnose(outputs)
    }
  }
}
if (length(still) > 0) {
  message("\nCould not install: ", paste(still, collapse = ", "),
          if (length(found$failed) > 0) {
            paste0(" (", paste(found$failed, collapse = ", "), " failed to build)")
          }, ".")
  if (length(found$found) > 0) {
    message("The build looked for ", paste(found$found, collapse = ", "), " and did not find it.")
  }
  if (on_debian) {
    if (length(found$debs) > 0) {
      message("Install the system libraries with\n\n    ",
              as_root(paste("apt-get install", paste(found$debs, collapse = " "))),
              "\n\nand run this again.")
    }
    debs <- paste0("r-cran-", tolower(unique(c(found$failed, still))))
    has <- !is.na(vapply(debs, debian_candidate, ""))
    if (any(has)) {
      message(if (length(found$debs) > 0) "Or install" else "Install",
              " Debian's prebuilt packages (they go to ", debian_library, ") with\n\n    ",
              as_root(paste("apt-get install", paste(debs[has], collapse = " "))), "\n")
    }
  }
  if (length(found$found) == 0) {
    message("The installation's messages above say why.")
  }
  quit(status = 1)
}
say("Installed into ", lib)
