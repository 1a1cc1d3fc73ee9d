# Reads the XML log of a valgrind memcheck run and reports the errors that
# have a frame in the package's own library. Exits non-zero when there is
# one; errors that lie wholly inside R or other libraries are only counted.
#
#   Rscript tools/valgrind-errors.R LOG.xml

log_file <- commandArgs(trailingOnly = TRUE)[1]
xml <- paste(readLines(log_file, warn = FALSE), collapse = "\n")
if (!grepl("</valgrindoutput>", xml, fixed = TRUE)) {
  stop("valgrind's log ", log_file, " is incomplete: the run did not finish",
       call. = FALSE)
}
errors <- regmatches(xml, gregexpr("<error>.*?</error>", xml))[[1]]
ours <- errors[grepl("<obj>[^<]*/Varkum\\.so</obj>", errors)]
cat(sprintf("valgrind: %d errors in all, %d in Varkum's code\n",
            length(errors), length(ours)))
for (error in ours) {
  kind <- sub(".*<kind>(.*?)</kind>.*", "\\1", error)
  functions <- regmatches(error, gregexpr("<fn>.*?</fn>", error))[[1]]
  functions <- gsub("</?fn>", "", functions)
  cat("\n", kind, "\n", paste0("  at ", head(functions, 12), "\n"), sep = "")
}
quit(status = if (length(ours) > 0) 1 else 0)
