\name{Varkum-package}
\alias{Varkum-package}
\alias{Varkum}
\docType{package}
\title{Varkum: Group an Ordered Vector into Consecutive Groups by Cumulative Weight}
\description{
Varkum gives every element of an ordered vector of weights a group number by
cumulative weight, in one pass of compiled code and exact to the last
rounding of R's own arithmetic, with \code{\link{pcnt_loop}}.
\code{\link{balanced_limit}} and \code{\link{balanced_groups}} find the
least limit that fits the weights into a given number of groups.
\code{\link{cumsum_groups}} groups within each key of a vector or data
frame, with a cap on the elements of a group and a choice of what becomes
of the element that crosses the limit, and gives each element its group's
running total with \code{value = "total"}. \code{\link{group_table}}
gives one row per group within each key: its positions, size and total.
\code{\link{window_groups}} groups times within each key into sessions and
time windows. The vignette \code{vignette("grouping", package = "Varkum")}
shows them in pictures, and \code{vignette("recipes", package = "Varkum")} uses them for
batches by a token or byte budget, text chunks, resets at a flag and groups
per key in dplyr and data.table, sessions and episodes.
\code{\link{varkum-options}} describes the
one setting.
}
\examples{
pcnt_loop(c(2, 3, 1, 4, 5), numeric(), n_groups = 3, group_limit = 5)
}
