# How a result's memory is prepared before the loop writes it: by default
# its pages are faulted in by one system call from 2 MiB of result (2^18
# doubles); with options(varkum.huge_pages = TRUE), or VARKUM_HUGE_PAGES=1
# when the option is not set, a result of 32 MiB or more (2^22 doubles) is
# advised to use huge pages instead. Neither changes what the memory holds,
# so the groups on either side of both lengths, with the option on and off,
# must be exactly those of the R reference, which advises nothing. Under
# AddressSanitizer and valgrind these calls also show that the advised
# ranges stay inside the result.
sizes <- c("a few hundred" = 300, "below the populate length" = 2^18 - 1,
           "at the populate length" = 2^18, "below the huge-page length" = 2^22 - 1,
           "at the huge-page length" = 2^22)
settings <- list(default = NULL, "huge pages" = TRUE, "huge pages off" = FALSE)

# `expr` evaluated with the option set to `option` (NULL: not set) and the
# environment variable to `variable` (NA: not set), both restored after.
with_setting <- function(option, expr, variable = NA) {
  old_option <- options(varkum.huge_pages = option)
  old_variable <- Sys.getenv("VARKUM_HUGE_PAGES", unset = NA)
  on.exit({
    options(old_option)
    if (is.na(old_variable)) Sys.unsetenv("VARKUM_HUGE_PAGES")
    else Sys.setenv(VARKUM_HUGE_PAGES = old_variable)
  })
  if (is.na(variable)) Sys.unsetenv("VARKUM_HUGE_PAGES")
  else Sys.setenv(VARKUM_HUGE_PAGES = variable)
  expr
}

# The ranges the kernel lists as advised to huge pages (the "hg" flag in
# /proc/self/smaps), one row of start and end addresses each.
advised_ranges <- function() {
  lines <- readLines("/proc/self/smaps")
  heads <- grep("^[0-9a-f]+-[0-9a-f]+ ", lines)
  flags <- grep("^VmFlags:", lines, value = TRUE)
  hg <- grepl(" hg( |$)", flags)
  bounds <- unlist(strsplit(sub(" .*", "", lines[heads][hg]), "-"))
  matrix(as.numeric(sprintf("0x%s", bounds)), ncol = 2, byrow = TRUE)
}

# Whether some advised range lies inside a result, from R's vector header
# to its last element.
advised_inside <- function(result) {
  start <- as.numeric(sub("^<(0x[0-9a-f]+)>$", "\\1", tracemem(result)))
  untracemem(result)
  end <- start + 8 * length(result) + 64
  ranges <- advised_ranges()
  any(ranges[, 1] >= start & ranges[, 2] <= end)
}

test_that("the groups around both lengths match the R reference on every path, whatever the setting", {
  skip_if_quick()
  set.seed(20261221)
  for (size in names(sizes)) {
    n <- sizes[[size]]
    uniform <- runif(n)
    # A pass takes about 30,000 weights at the longer lengths, so the nine
    # passes write past the first 2 MiB of the result, into its advised
    # interior; the reference walks only those, which keeps it to seconds
    # under valgrind.
    limit <- min(15000, n / 20)
    spike <- uniform
    spike[min(25000, n %/% 2)] <- 2 * limit
    cases <- list(
      "passes end inside" = list(uniform, 10L, limit),
      "empty middle groups" = list(spike, 10L, limit),
      "a single group" = list(uniform, 1L, 1),
      "integer weights" = list(sample.int(3L, n, replace = TRUE), 10L, 4 * limit)
    )
    for (path in names(cases)) {
      case <- cases[[path]]
      expected <- reference_groups(case[[1]], case[[2]], case[[3]])
      for (setting in names(settings)) {
        expect_identical(
          with_setting(settings[[setting]], group(case[[1]], case[[2]], case[[3]])), expected,
          label = sprintf("%s, n = %.0f (%s), %s", path, n, size, setting)
        )
      }
    }
  }
})

# Running out walks every weight, which would take the R reference minutes
# under valgrind at these lengths. With unit weights and an integer limit the
# groups are ceiling(i / limit), a closed form checked here against the
# reference on a short vector first.
test_that("weights that run out around both lengths are grouped as the reference does", {
  closed_form <- function(n, limit) ceiling(seq_len(n) / limit)
  expect_identical(reference_groups(rep(1, 301), 10L, 38), closed_form(301, 38))
  for (size in names(sizes)) {
    n <- sizes[[size]]
    limit <- ceiling(n / 8)
    for (setting in names(settings)) {
      expect_identical(
        with_setting(settings[[setting]], group(rep(1, n), 10L, limit)), closed_form(n, limit),
        label = sprintf("running out, n = %.0f (%s), %s", n, size, setting)
      )
    }
  }
})

# A range rounded the wrong way would change how the kernel backs a
# neighbouring allocation, which neither the values nor the sanitizers can
# show. The kernel lists the advised ranges of the process (the "hg" flag in
# /proc/self/smaps); they must lie inside the result (from R's vector header
# to the last element) and cover all of it but the partly used 2 MiB pages
# at its ends, and only when the user asked for huge pages: the option wins
# over the environment variable, which counts only when the option is not
# set.
test_that("results are advised only when asked, from the huge-page length, and only inside themselves", {
  skip_if_quick()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(dir.exists("/sys/kernel/mm/transparent_hugepage"), "no transparent huge pages")
  skip_if_not(capabilities("profmem"), "tracemem() needs R built with memory profiling")
  huge_page <- 2^21
  cases <- list(
    "by default" = list(option = NULL, variable = NA, advised = FALSE),
    "the option on" = list(option = TRUE, variable = NA, advised = TRUE),
    "the option off" = list(option = FALSE, variable = NA, advised = FALSE),
    "the variable on" = list(option = NULL, variable = "1", advised = TRUE),
    "the variable true" = list(option = NULL, variable = "TRUE", advised = TRUE),
    "the variable off" = list(option = NULL, variable = "0", advised = FALSE),
    "the variable empty" = list(option = NULL, variable = "", advised = FALSE),
    "the option off, the variable on" = list(option = FALSE, variable = "yes", advised = FALSE),
    "the option on, the variable off" = list(option = TRUE, variable = "no", advised = TRUE)
  )
  for (size in c("below the huge-page length", "at the huge-page length")) {
    n <- sizes[[size]]
    for (name in names(cases)) {
      case <- cases[[name]]
      invisible(gc())
      result <- with_setting(case$option, group(rep(1, n), 1L, 1), case$variable)
      start <- as.numeric(sub("^<(0x[0-9a-f]+)>$", "\\1", tracemem(result)))
      untracemem(result)
      end <- start + 8 * n + 64
      ranges <- advised_ranges()
      inside <- ranges[ranges[, 2] > start & ranges[, 1] < end, , drop = FALSE]
      label <- sprintf("advised ranges of a result of %.0f doubles (%s), %s", n, size, name)
      if (size == "below the huge-page length" || !case$advised) {
        expect_equal(nrow(inside), 0, label = label)
      } else {
        expect_gte(nrow(inside), 1, label = label)
        expect_true(all(inside[, 1] >= start & inside[, 2] <= end), label = label)
        expect_gte(sum(inside[, 2] - inside[, 1]), 8 * n - 2 * huge_page, label = label)
      }
      rm(result)
    }
  }
})

# A value that is neither TRUE nor FALSE is a mistake worth hearing about,
# not a silent default; it is refused after the arguments, so a bad
# argument is still the error reported.
test_that("a bad setting is refused, after the arguments", {
  options_refused <- list("a string" = "yes", "NA" = NA, "two values" = c(TRUE, TRUE),
                          "a number" = 1, "an empty logical" = logical())
  for (name in names(options_refused)) {
    expect_error(with_setting(options_refused[[name]], group(c(1, 2, 3), 2L, 2)),
                 "options\\(varkum.huge_pages\\) must be TRUE or FALSE", label = name)
  }
  for (value in c("2", "maybe", "on ")) {
    expect_error(with_setting(NULL, group(c(1, 2, 3), 2L, 2), variable = value),
                 sprintf("VARKUM_HUGE_PAGES must be 1 or 0 .*not \"%s\"", value), label = value)
  }
  # The option, once set, is all that is read.
  expect_identical(with_setting(TRUE, group(c(1, 2, 3), 2L, 2), variable = "maybe"), c(1, 2, 2))
  expect_error(with_setting("yes", group(c(1, 2, 3), 2L, "a")), class = "Rcpp::not_compatible")
  expect_error(with_setting("yes", group(c(1, 2, 3), -1L, 2)), "'n_groups' must be at least 1")
})

# Faulting the result in ahead of the loop takes only the pages that lie
# wholly inside it: the process grows by the result's own size, as it would
# by the loop's writes. Under valgrind the resident size is valgrind's.
test_that("a result faulted in ahead of the loop adds no resident memory beyond its own", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(under_valgrind(), "valgrind's resident size is its own")
  skip_if(under_asan(), "AddressSanitizer's shadow memory grows with the result")
  resident <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^VmRSS:\\s*([0-9]+).*", "\\1", line)) * 1024
  }
  n <- 2^22 + 1000
  weights <- rep(1, n)
  for (setting in names(settings)) {
    invisible(gc())
    before <- resident()
    result <- with_setting(settings[[setting]], group(weights, 1L, 1))
    grown <- resident() - before
    expect_lt(grown, 8 * n + 2^20, label = sprintf("growth by a kept result of %d doubles, %s", n, setting))
    expect_gt(grown, 8 * n - 2^20, label = sprintf("growth by a kept result of %d doubles, %s", n, setting))
    rm(result)
  }
})

# A kernel that refuses both kinds of advice (EINVAL, as one older than
# Linux 5.14 or without transparent huge pages answers), played by a
# preloaded madvise() in a new session: the writes fault the pages in, the
# groups are the same, and errno is left as the call found it, so the
# refusal leaves no trace for R or the caller.
test_that("a kernel that refuses the advice changes nothing, errno included", {
  skip_unless_full()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(under_valgrind(), "the new session would not run under valgrind")
  lib <- dirname(getNamespaceInfo("Varkum", "path"))
  skip_if_not(file.exists(file.path(lib, "Varkum", "Meta", "package.rds")),
              "needs Varkum installed in a library, for a new R session")
  dir <- tempfile("refuse-madvise")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file.copy(test_path("preload", "refuse-madvise.c"), dir)
  owd <- setwd(dir)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "refuse-madvise.c"),
                                  stdout = TRUE, stderr = TRUE))
  setwd(owd)
  shim <- file.path(dir, paste0("refuse-madvise", .Platform$dynlib.ext))
  if (!file.exists(shim)) skip(paste("could not compile the refusing madvise():", tail(out, 1)))
  script <- file.path(dir, "calls.R")
  writeLines(c(
    "library(Varkum)",
    sprintf("shim <- getNativeSymbolInfo('errno_after', dyn.load('%s'))", shim),
    "out <- list()",
    "for (n in c(300, 2^18, 2^22 + 5)) for (huge in c(FALSE, TRUE)) {",
    "  options(varkum.huge_pages = huge)",
    "  left <- .Call(shim, quote(result <- pcnt_loop(rep(1, n), numeric(), 10L, ceiling(n / 8))), environment())",
    "  out[[length(out) + 1]] <- list(n = n, huge = huge, errno = left[1], refusals = left[2],",
    "                                 same = identical(result, ceiling(seq_len(n) / ceiling(n / 8))))",
    "}",
    "dput(out)"
  ), script)
  # AddressSanitizer's runtime, when preloaded, must stay the first.
  preload <- trimws(paste(Sys.getenv("LD_PRELOAD"), shim))
  got <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), stdout = TRUE,
                 env = c(paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = ":")),
                         paste0("LD_PRELOAD=", shQuote(preload))))
  calls <- eval(parse(text = got))
  expect_length(calls, 6)
  for (call in calls) {
    label <- sprintf("n = %.0f, huge pages %s", call$n, call$huge)
    expect_true(call$same, label = label)
    expect_identical(call$errno, 0L, label = label)
  }
  # The refusals show that the advice was asked for, and so refused: for
  # every result from the populate length, whatever the setting (below 32
  # MiB huge pages are never asked for), and at the huge-page length with
  # huge pages asked for, twice: refused huge pages, the result is
  # populated as by default.
  expect_identical(vapply(calls, function(call) call$refusals, 0L), c(0L, 0L, 1L, 2L, 3L, 5L))
})

# The other routines that return one group number per weight prepare their
# results the same way, on the same setting.
test_that("cumsum_groups() and balanced_groups() get huge pages only when asked", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(dir.exists("/sys/kernel/mm/transparent_hugepage"), "no transparent huge pages")
  skip_if_not(capabilities("profmem"), "tracemem() needs R built with memory profiling")
  n <- sizes[["at the huge-page length"]]
  weights <- rep(1, n)
  calls <- list(
    cumsum_groups = function() cumsum_groups(weights, 100),
    balanced_groups = function() balanced_groups(weights, 3)
  )
  for (name in names(calls)) {
    for (option in list(NULL, TRUE)) {
      invisible(gc())
      result <- with_setting(option, calls[[name]]())
      expect_identical(advised_inside(result), isTRUE(option),
                       label = sprintf("%s, huge pages %s", name, if (isTRUE(option)) "on" else "by default"))
      rm(result)
    }
  }
  expect_identical(with_setting(TRUE, cumsum_groups(weights, 100)), ceiling(seq_len(n) / 100))
})
