\name{balanced_limit}
\alias{balanced_limit}
\alias{balanced_groups}
\title{Equal-weight groups: the least limit for a number of groups}
\description{
\code{balanced_limit()} returns the smallest limit for which
\code{pcnt_loop(weights, numeric(), n_groups, limit)} leaves the running
total of every group at or below the limit, the last group included.
\code{balanced_groups()} returns the groups of that limit.
}
\usage{
balanced_limit(weights, n_groups)
balanced_groups(weights, n_groups)
}
\arguments{
\item{weights}{A numeric vector of weights, finite and not negative, in the
  order in which they are grouped. Integer and logical vectors are taken as
  doubles.}
\item{n_groups}{The number of groups, a single whole number from 1 to
  \code{.Machine$integer.max}.}
}
\details{
The limit is the least possible largest group total over every way of
cutting the vector into at most \code{n_groups} runs of consecutive
elements, where a total is summed from the left and rounded at every
addition, as \code{\link{pcnt_loop}} sums it. It is exact: the limit fits,
and the next smaller double does not.

A limit fits when \code{pcnt_loop()} with one group more leaves that extra
group empty, and whether it fits only changes once as the limit grows, so
the search tests limits with \code{pcnt_loop()} itself. On long vectors an
estimate from the prefix sums of the weights first names the run of
elements whose total is the optimum; that total is then summed exactly and
confirmed by two calls of \code{pcnt_loop()}. Otherwise, and whenever the
estimate is not confirmed, the limit is found by bisection over the doubles
between the largest weight and the total divided by \code{n_groups} plus
the largest weight.

With no weights, or only zero weights, the limit is 0. With at least as many
groups as weights it is the largest weight.
}
\value{
\code{balanced_limit()}: a single double, the limit.
\code{balanced_groups()}: a double vector of the same length as
\code{weights}, the group number of each element, as \code{pcnt_loop()}
returns it.
}
\section{Errors}{
Weights that are not a numeric or logical vector, or that hold \code{NA},
\code{NaN}, infinite or negative values, are refused with an error that
names \code{weights} and says why. An \code{n_groups} that is not a single
whole number from 1 to \code{.Machine$integer.max} is refused with an error
that names \code{n_groups}.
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
}
