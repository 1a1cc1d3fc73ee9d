\name{balanced_limit}
\alias{balanced_limit}
\alias{balanced_groups}
\title{Equal-weight groups: the least limit for a number of groups}
\description{
\code{balanced_limit()} returns the smallest limit for which
\code{pcnt_loop(weights, numeric(), n_groups, limit)} leaves the running
total of every group at or below the limit, the last group included.
\code{balanced_groups()} returns the groups of that limit. With \code{by},
both do so within each key, on that key's own weights.
}
\usage{
balanced_limit(weights, n_groups, by = NULL)
balanced_groups(weights, n_groups, by = NULL)
}
\arguments{
\item{weights}{A numeric vector of weights, finite and not negative, in the
  order in which they are grouped. Integer and logical vectors are taken as
  doubles. \code{integer64} weights (\pkg{bit64}; a class built on it
  included) are read by their values, which must lie within \eqn{\pm 2^{53}}{+-2^53}, where every
  whole number is a double. Weights of any other class (a factor, a
  \code{Date}, a \code{difftime}, a class of your own) are refused rather
  than read by their storage: call \code{as.numeric()} or
  \code{unclass()} to use the stored numbers.}
\item{n_groups}{The number of groups, a single whole number (a double, an
  integer or an \code{integer64}) from 1 to
  \code{.Machine$integer.max}; with \code{by}, the number of groups of
  each key.}
\item{by}{\code{NULL} (all the weights are one key), or the keys: a vector
  or factor as long as \code{weights}, or a list or data frame of them,
  whose rows equal in every column form one key. A key's elements need not
  be contiguous: each key's weights are taken in their stored order, as
  \code{\link{ave}()} would hand them to a function. \code{NA} is a key of
  its own. A grouped data frame (\code{dplyr::group_by()}) gives its
  grouping columns, so its keys are its groups. Keys compare as in
  \code{\link{cumsum_groups}()}.}
}
\details{
The limit is the least possible largest group total over every way of
cutting the vector into at most \code{n_groups} runs of consecutive
elements, where a total is summed from the left and rounded at every
addition, as \code{\link{pcnt_loop}} sums it. It is exact: the limit fits,
and the next smaller double does not.

Whether a limit fits changes only once as the limit grows, so the search
bisects over the doubles between a limit that does not fit (just below the
largest weight, or below the total divided by \code{n_groups}) and one
that does. It runs in compiled code: one read of the weights tests up to
six limits at once, by the rule \code{pcnt_loop()} follows, and stops as
soon as none of them can fit. Each test also moves the bounds to the group
totals it met, which are the only values the answer can take, so that a
handful of reads usually suffice. On long vectors with heavy tails and few
groups, the first limits tested surround the least limit of the same rule
on prefix sums, which differs from the answer by rounding alone.

Within each key of \code{by}, in two to four groups, the search first
goes from limit to limit: the groups change only where the limit reaches
a total that crossed it, so a read at a limit that does not fit rules out
every limit below the least such total, which is the next one read; the
first that fits is the answer. After eight such reads it bisects as above.

\emph{The time it takes.} One read to check and sum the weights, then
typically one to eight reads of the search, more with more groups and
with heavy tails. Measured on \eqn{10^6} and
\eqn{10^7} weights (uniform, lognormal, ties and decimals; 1, 2, 10, 1000
and \code{length - 1} groups), a call cost 0.2 to 6.3 times one
\code{pcnt_loop()} call on the same weights (a run of
\code{bench/balanced.R} at a load average of about 5); with one group,
0.2 to 0.6 times. It allocates its result, a double copy of weights that
are not doubles, and, on long vectors of heavy-tailed weights without
\code{by}, their prefix sums (8 bytes per weight) for a first estimate. With \code{by}, the weights of keys that
are not sorted are first gathered key by key, for the groups into their
result itself, for the limits into 8 bytes per weight; sorted keys are
read in place. On many short keys most of the time goes to numbering the
keys: \code{balanced_groups(w, 3, by = keys)} on \eqn{10^7} weights with
\eqn{2 \times 10^5}{2 x 10^5} shuffled character keys took 1.4 to 1.9 times
one \code{cumsum_groups()} call on the same rows (ten runs on a shared
machine), of which numbering the keys and counting their rows took about
0.15 s of some 0.31 s, the search about 0.05 s, gathering the weights and
writing the groups about 0.04 s each (at a load average of about 4).

With no weights, or only zero weights, the limit is 0. With at least as many
groups as weights it is the largest weight. With one group it is the total
of the weights, summed from the left.
}
\value{
\code{balanced_limit()}: a single double, the limit; with \code{by}, one
limit per key, in the order of the keys' first appearance, named by the key
when \code{by} is a character vector or a factor.
\code{balanced_groups()}: a double vector of the same length as
\code{weights}, the group number of each element, as \code{pcnt_loop()}
returns it; with \code{by}, numbered from 1 within each key.
}
\section{Errors}{
Every refusal is an error of class \code{varkum_error} (also
\code{C++Error}, \code{error} and \code{condition}) without a call.
Weights that are not a numeric or logical vector, or that hold \code{NA},
\code{NaN}, infinite or negative values, are refused with an error that
names \code{weights} and says why. An \code{n_groups} that is not a single
whole number from 1 to \code{.Machine$integer.max} is refused with an error
that names \code{n_groups}. A \code{by} of another length than
\code{weights}, or whose columns are not vectors or factors, is refused
with an error that names \code{by}. \code{by} is checked first, in R,
then \code{weights}, \code{n_groups}, the values of the weights, and the
huge-page setting (see \code{\link{pcnt_loop}}) last, so
\code{options(varkum.huge_pages = "maybe")} does not hide an \code{NA}
weight. A long call can be interrupted (Ctrl-C, or SIGINT): it stops within a fifth of a second: on \eqn{10^8} weights, without keys
or with integer keys, within a few milliseconds in our runs
and keeps nothing.
}
\seealso{
\code{\link{pcnt_loop}}; \code{vignette("grouping", package = "Varkum")}.
}
\examples{
weights <- c(2, 3, 1, 4, 5)
balanced_limit(weights, 3)
balanced_groups(weights, 3)

# The limit fits, and a limit just below it leaves an element for a third
# group.
limit <- balanced_limit(weights, 2)
pcnt_loop(weights, numeric(), 3, limit)
pcnt_loop(weights, numeric(), 3, limit * (1 - .Machine$double.eps))

# The total divided by the number of groups is too small a limit: the
# last group gets what the others could not hold.
pcnt_loop(weights, numeric(), 2, sum(weights) / 2)

# Within each key: the keys need not be contiguous, and NA is a key.
key <- c("a", "b", "a", NA, "b")
balanced_limit(weights, 2, by = key)
balanced_groups(weights, 2, by = key)
ave(weights, addNA(factor(key)), FUN = function(w) balanced_groups(w, 2))

# Each chick's weights, in time order, in 3 groups of about equal total.
chicks <- ChickWeight[order(ChickWeight$Chick, ChickWeight$Time), ]
chicks$part <- balanced_groups(chicks$weight, 3, by = chicks$Chick)
chicks[chicks$Chick == "1", c("Chick", "Time", "weight", "part")]
head(balanced_limit(chicks$weight, 3, by = chicks$Chick))
}
