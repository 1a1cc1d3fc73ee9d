# Whether the vignette can be built here: R CMD build needs knitr and
# rmarkdown (DESCRIPTION's Suggests) and pandoc, which rmarkdown runs.
# Prints nothing when all three are present; otherwise one line that names
# what is missing and how to get it.
#
#   Rscript tools/vignette-tools.R [--vignette]
#
# With --vignette (the run of tools/example --vignette, which has already
# installed what it could), the line says how to get what is still missing.
flagged <- "--vignette" %in% commandArgs(trailingOnly = TRUE)
has <- function(p) nzchar(system.file(package = p))
missing <- c("knitr", "rmarkdown")[!vapply(c("knitr", "rmarkdown"), has, logical(1))]
pandoc <- if (has("rmarkdown")) rmarkdown::pandoc_available() else nzchar(Sys.which("pandoc"))
if (!pandoc) missing <- c(missing, "pandoc")
if (length(missing) == 0) quit(status = 0)

root_debian <- Sys.info()[["effective_user"]] == "root" &&
  file.exists("/etc/debian_version") && nzchar(Sys.which("apt-get"))
apt <- paste0(if (Sys.info()[["effective_user"]] != "root") "sudo ", "apt-get install pandoc")
r_missing <- setdiff(missing, "pandoc")
flag_can <- c(r_missing, if (!flagged && root_debian) intersect(missing, "pandoc"))
how <- character()
if (length(flag_can) > 0) {
  how <- if (flagged) {
    paste0(paste(flag_can, collapse = " and "), " could not be installed (the messages above say why)")
  } else {
    paste0("tools/example --vignette installs ",
           if (length(flag_can) == length(missing)) {
             if (length(missing) == 1) "it" else "them"
           } else paste(flag_can, collapse = " and "))
  }
}
if ("pandoc" %in% missing && !"pandoc" %in% flag_can) {
  how <- c(how, paste0("install pandoc with ", apt))
}
cat("--> Installed without the vignette: building it needs ",
    paste(missing, collapse = ", "), "; ", paste(how, collapse = ", and "),
    if (length(flag_can) == 0) ", then run this again", ".\n", sep = "")
