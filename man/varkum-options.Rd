\name{varkum-options}
\alias{varkum-options}
\alias{varkum.huge_pages}
\title{Settings of Varkum}
\description{
Varkum has one setting, read at every call of the functions whose result
has a value or a row for each element or group: \code{\link{pcnt_loop}()},
\code{\link{cumsum_groups}()}, \code{\link{balanced_groups}()},
\code{\link{window_groups}()} and \code{\link{group_table}()}, with or
without a state. It tells whether a large result asks the kernel for
transparent huge pages. \code{\link{balanced_limit}()}, whose result has one
limit a key, does not read it.
}
\section{Options}{
\describe{
\item{\code{varkum.huge_pages}}{\code{TRUE} asks for huge pages for results
  of 32 MiB or more; \code{FALSE} or \code{NULL} (not set, the default)
  leaves them off. When the option is not set, the environment variable
  \env{VARKUM_HUGE_PAGES} is read instead (\code{1}, \code{true} or
  \code{yes} turn them on; \code{0}, \code{false}, \code{no} or empty leave
  them off). When both are set, the option wins. Any other value is refused
  with an error.}
}
The results are the same either way; only the time a call takes can
change. The section \dQuote{Huge pages} of \code{\link{pcnt_loop}} says when
they pay and when they cost.
}
\examples{
weights <- c(2, 3, 1, 4, 5)
old <- options(varkum.huge_pages = TRUE)
with_huge_pages <- cumsum_groups(weights, 5)
options(old)
identical(with_huge_pages, cumsum_groups(weights, 5))
try(local({
  options(varkum.huge_pages = "maybe")
  on.exit(options(old))
  pcnt_loop(weights, n_groups = 3, group_limit = 5)
}))
}
