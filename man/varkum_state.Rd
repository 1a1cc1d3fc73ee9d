\name{varkum_state}
\alias{varkum_state}
\alias{print.varkum_state}
\title{The state of a stream of chunks}
\description{
What \code{\link{cumsum_groups}(..., state = )} and
\code{\link{window_groups}(..., state = )} return beside the values of a
chunk, and take in the next call: the options the stream began with and,
for every key met so far, where its grouping stands. It is a plain list of
class \code{"varkum_state"}; \code{saveRDS()} and \code{readRDS()} keep it,
in this R session or another.
}
\usage{
\method{print}{varkum_state}(x, ...)
}
\arguments{
\item{x}{A state.}
\item{...}{Not used.}
}
\value{
\code{print()} writes the function and the number of keys, and returns
\code{x} invisibly. The state itself is a list of:
\describe{
\item{\code{fun}}{The function that made it: \code{"cumsum_groups"} or
  \code{"window_groups"}; the other function refuses it.}
\item{\code{options}}{For \code{cumsum_groups()}, a list of
  \code{limit}, \code{max_size} and \code{max_groups} (doubles) and
  \code{cut}, \code{oversized} and \code{value} (strings), as the first
  call of the stream gave them. For \code{window_groups()}, a list of
  \code{time}, the kind of the times (\code{"numeric"}, \code{"Date"} or
  \code{"POSIXct"}), their \code{units} (\code{"days"}, \code{"secs"}, or
  \code{NA} for plain numbers), and \code{width}, \code{gap} and
  \code{max_size} (doubles, \code{width} and \code{gap} in those units, a
  \code{difftime} converted as \code{window_groups()} converts it).}
\item{\code{by}}{The \code{names} of the key columns (\code{NULL} for a
  vector) and their \code{classes}, a list of one \code{class()} per
  column; both empty for \code{by = NULL}.}
\item{\code{keys}}{A data frame with one row per key, in the order of the
  keys' first appearance in the stream, and one column per key column
  (named \code{key} for a vector \code{by}, \code{key1}, \code{key2} and
  so on for an unnamed list; a column renamed or moved by hand makes the
  state refused): factors as their labels, every
  other column with its class and its other attributes as the stream's
  first chunk had them (a \code{POSIXct}'s time zone, a \code{difftime}'s
  units; a later chunk whose \code{difftime} is in other units is refused).
  \code{NULL} for \code{by = NULL}, whose one key is the only row of the
  vectors below.}
}
For \code{cumsum_groups()}, per key:
\describe{
\item{\code{total}}{Per key, the running total of its current group, as
  the rule compares it with \code{limit}; \code{NA} for a closed group,
  and for a locked key under \code{value = "group"}, whose totals no later
  element is compared with (under \code{value = "total"} a locked key's
  total goes on growing, and is kept).}
\item{\code{count}}{Per key, the elements of its current group; \code{NA}
  for a locked key.}
\item{\code{group}}{Per key, the number of its current group.}
\item{\code{locked}}{Per key, whether every later element of the key goes
  to \code{group}: the key has reached \code{max_groups}, or an oversized
  element sent its rest there.}
\item{\code{closed}}{Per key, whether the current group takes no further
  element: it holds an oversized element alone
  (\code{oversized = "alone"}).}
}
For \code{window_groups()}, per key:
\describe{
\item{\code{first}}{The first time of its current group, as a number in
  the units of the times; \code{NA} when \code{width} is \code{Inf}, as
  no later time is compared with it.}
\item{\code{last}}{Its last time.}
\item{\code{count}}{The elements of its current group; \code{NA} when
  \code{max_size} is \code{Inf}.}
\item{\code{group}}{The number of its current group.}
}
A state holds 32 bytes per key beside its keys (three doubles and two
logicals for \code{cumsum_groups()}, four doubles for
\code{window_groups()}), whatever the number of rows grouped.
}
\seealso{\code{\link{cumsum_groups}}, \code{\link{window_groups}}.}
\examples{
r <- cumsum_groups(c(4, 3, 9, 1), 6, by = c("a", "b", "a", "b"), state = TRUE)
r$value
r$state
str(unclass(r$state))

w <- window_groups(c(1, 2, 9), gap = 3, by = c("a", "a", "b"), state = TRUE)
str(unclass(w$state))
}
