# From 32 MiB of result (2^22 doubles) the routine asks the kernel for huge
# pages for the result before writing it; below that it does not. The advice
# changes only how the kernel backs the memory, so the groups on either side
# of that length must be exactly those of the R reference, which never
# advises anything. Under AddressSanitizer and valgrind these calls also
# show that the advised range stays inside the result.
advised <- 2^22
sizes <- c(below = advised - 1, above = advised)

test_that("the groups around the huge-page length match the R reference on every path", {
  set.seed(20261221)
  for (size in names(sizes)) {
    n <- sizes[[size]]
    uniform <- runif(n)
    # A pass takes about 30,000 weights, so the nine passes write past the
    # first 2 MiB of the result, into its advised interior; the reference
    # walks only those, which keeps it to seconds under valgrind.
    spike <- uniform
    spike[25000] <- 2e4
    cases <- list(
      "passes end inside" = list(uniform, 10L, 15000),
      "empty middle groups" = list(spike, 10L, 1e4),
      "a single group" = list(uniform, 1L, 1),
      "integer weights" = list(sample.int(3L, n, replace = TRUE), 10L, 60000)
    )
    for (path in names(cases)) {
      case <- cases[[path]]
      expect_identical(
        group(case[[1]], case[[2]], case[[3]]),
        reference_groups(case[[1]], case[[2]], case[[3]]),
        label = sprintf("%s, n = %.0f (%s the huge-page length)", path, n, size)
      )
    }
  }
})

# Running out walks every weight, which would take the R reference minutes
# under valgrind at these lengths. With unit weights and an integer limit the
# groups are ceiling(i / limit), a closed form checked here against the
# reference on a short vector first.
test_that("weights that run out around the huge-page length are grouped as the reference does", {
  closed_form <- function(n, limit) ceiling(seq_len(n) / limit)
  expect_identical(reference_groups(rep(1, 301), 10L, 38), closed_form(301, 38))
  for (size in names(sizes)) {
    n <- sizes[[size]]
    limit <- ceiling(n / 8)
    expect_identical(
      group(rep(1, n), 10L, limit), closed_form(n, limit),
      label = sprintf("running out, n = %.0f (%s the huge-page length)", n, size)
    )
  }
})

# A range rounded the wrong way would change how the kernel backs a
# neighbouring allocation, which neither the values nor the sanitizers can
# show. The kernel lists the advised ranges of the process (the "hg" flag in
# /proc/self/smaps); they must lie inside the result (from R's vector header
# to the last element) and cover all of it but the partly used 2 MiB pages
# at its ends, and a result below the huge-page length gets none.
test_that("only results from the huge-page length are advised, and only inside themselves", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(dir.exists("/sys/kernel/mm/transparent_hugepage"), "no transparent huge pages")
  skip_if_not(capabilities("profmem"), "tracemem() needs R built with memory profiling")
  advised_ranges <- function() {
    lines <- readLines("/proc/self/smaps")
    heads <- grep("^[0-9a-f]+-[0-9a-f]+ ", lines)
    flags <- grep("^VmFlags:", lines, value = TRUE)
    hg <- grepl(" hg( |$)", flags)
    bounds <- unlist(strsplit(sub(" .*", "", lines[heads][hg]), "-"))
    matrix(as.numeric(sprintf("0x%s", bounds)), ncol = 2, byrow = TRUE)
  }
  huge_page <- 2^21
  for (size in names(sizes)) {
    n <- sizes[[size]]
    invisible(gc())
    result <- group(rep(1, n), 1L, 1)
    start <- as.numeric(sub("^<(0x[0-9a-f]+)>$", "\\1", tracemem(result)))
    untracemem(result)
    end <- start + 8 * n + 64
    ranges <- advised_ranges()
    inside <- ranges[ranges[, 2] > start & ranges[, 1] < end, , drop = FALSE]
    label <- sprintf("advised ranges of a result of %.0f doubles (%s the huge-page length)", n, size)
    if (size == "below") {
      expect_equal(nrow(inside), 0, label = label)
    } else {
      expect_gte(nrow(inside), 1, label = label)
      expect_true(all(inside[, 1] >= start & inside[, 2] <= end), label = label)
      expect_gte(sum(inside[, 2] - inside[, 1]), 8 * n - 2 * huge_page, label = label)
    }
    rm(result)
  }
})
