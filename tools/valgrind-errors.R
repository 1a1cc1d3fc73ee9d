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
unescape <- function(text) {
  text <- gsub("&lt;", "<", text, fixed = TRUE)
  text <- gsub("&gt;", ">", text, fixed = TRUE)
  gsub("&amp;", "&", text, fixed = TRUE)
}
for (error in ours) {
  kind <- sub(".*?<kind>(.*?)</kind>.*", "\\1", error)
  what <- sub(".*?<what>(.*?)</what>.*", "\\1", error)
  stack <- sub(".*?<stack>(.*?)</stack>.*", "\\1", error)
  frames <- regmatches(stack, gregexpr("<fn>.*?</fn>", stack))[[1]]
  frames <- unescape(gsub("</?fn>", "", frames))
  cat("\n", kind, ": ", unescape(what), "\n",
      paste0("  at ", head(frames, 12), "\n"), sep = "")
}
quit(status = if (length(ours) > 0) 1 else 0)
