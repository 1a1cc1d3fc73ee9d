\name{group_table}
\alias{group_table}
\title{One row per group: its positions, size and total}
\description{
Summarises a grouping in a data frame with one row per group within each
key: the key, the group number, the positions of the group's first and last
elements, its number of elements and the total of its weights. It takes the
groups of \code{\link{cumsum_groups}}, \code{\link{pcnt_loop}} or
\code{\link{balanced_groups}}, or group numbers of your own, and reads them
in one pass of compiled code. For the groups of \code{cumsum_groups()},
\code{cumsum_groups(..., value = "table")} gives the same table from the
grouping's own pass.
}
\usage{
group_table(weights, groups, by = NULL)
}
\arguments{
\item{weights}{A numeric or logical vector of weights, as given to the
  grouping function. Integer and logical weights are read as doubles, an
  \code{NA} as \code{NA}.}
\item{groups}{A numeric vector as long as \code{weights}: the group number
  of each element within its key, a whole number of at least 1.}
\item{by}{\code{NULL} (one key for all elements), or the keys the groups
  were numbered within, as \code{\link{cumsum_groups}} takes them: a vector
  or factor as long as \code{weights}, or a list or data frame of such
  vectors. \code{NA} is a key of its own.}
}
\details{
A group is the set of elements with one key and one group number, whether
or not they are next to each other: the groups of the grouping functions
are consecutive runs of their key's elements, and a group of your own
numbers that is not is still one row, its \code{first} and \code{last} the
positions of its first and last elements.

\code{total} adds the group's weights in their stored order, from 0, with
every addition rounded to double as R's own \code{+} does: for the groups
of \code{\link{cumsum_groups}}, it is the last running total that
\code{value = "total"} gives for the group, the very sum the rule compared
with the limit. It may differ in the last bits from \code{sum()}, which R
keeps in extended precision. A \code{NaN} or \code{NA} weight makes its
group's total \code{NaN} or \code{NA}; a group with both may have either,
as in R's own arithmetic (see \code{\link{NA}} and
\code{\link{cumsum_groups}}).

Rows come in the order of each key's first appearance, then by group
number. Without \code{by}, and numbers that never go back, a first pass
counts the rows and a second writes them in place, so a call allocates
nothing per row besides its result. With \code{by}, one pass over the keys keeps each key's open
group. When every key's elements come in one run (keys sorted, or one
key), each group starts after the one before and the groups come in
their final order: the pass records each group once, 16 bytes, and
writes the rows in that order. Otherwise it records every group as it
opens and closes, 32 bytes in all, and the records are then sorted by key
into the result; the first 65536 elements decide which, and a key that
comes back after them starts the pass over with the two records. The
records are kept in blocks that double (so up to twice that is allocated
while the last fills), and the table of keys takes a few words per key.
On 10^7 weights in groups of about five, in a fresh R process, that was
29 and 37 bytes per row beyond the result with 10^3 and 10^6 sorted keys,
58 and 64 with the same keys shuffled. When some
key's group numbers go back to a group it has left (possible only with
numbers of your own), or reach 2^32, with or without \code{by}, it falls
back to a pass that keeps its rows apart and sorts them: on 10^6 elements
that took 44 to 77 bytes per element beyond the result.
}
\value{
A data frame with one row per key and group, and these columns:
\item{the key}{The columns of \code{by}, with their names, classes and
  levels (the value of the key at its first element); a vector or factor
  \code{by} gives one column named \code{key}, and unnamed columns of a
  list are named \code{key1}, \code{key2} and so on by their position; a
  name that recurs gets a suffix, \code{"a"} then \code{"a.1"}, as
  \code{data.frame()} gives it. None without \code{by}.}
\item{group}{The group number.}
\item{first, last}{The positions in \code{weights} of the group's first
  and last elements.}
\item{size}{The number of elements of the group.}
\item{total}{The total of the group's weights.}
All but the key columns are doubles, as the grouping functions return.
}
\section{Errors}{
Each refused argument is named with the reason: \code{weights} that are
not a numeric or logical vector; \code{groups} that are not a numeric
vector, or of another length than \code{weights}; a group number that is
\code{NA}, or not a whole number of at least 1 (the first such element is
named by its position); a \code{by} as \code{\link{cumsum_groups}} refuses
it, or with a column named \code{group}, \code{first}, \code{last},
\code{size} or \code{total}, the names of the table's own columns.
}
\seealso{
\code{\link{cumsum_groups}}, whose \code{value = "table"} gives this table
of its own groups from the grouping's one pass, without the vector of
groups, and whose \code{value = "total"} gives the running totals element
by element; \code{vignette("grouping", package = "Varkum")}.
}
\examples{
# Batches of at most 100 within each store and day.
sales <- data.frame(store = c("a", "b", "a", "b", "a", "a", "b"),
                    day = as.Date("2026-12-01") + c(0, 0, 0, 0, 0, 1, 0),
                    amount = c(40, 70, 50, 20, 30, 60, 40))
keys <- sales[c("store", "day")]
batch <- cumsum_groups(sales$amount, 100, by = keys)
group_table(sales$amount, batch, by = keys)
# The same table from the grouping's own pass.
identical(cumsum_groups(sales$amount, 100, by = keys, value = "table"),
          group_table(sales$amount, batch, by = keys))

# After pcnt_loop(): group 2 is empty, so it has no row.
w <- c(2, 9, 3, 1)
g <- pcnt_loop(w, numeric(), 3, 5)
g
group_table(w, g)

# Group numbers of your own need not be consecutive.
group_table(c(5, 1, 2, 4), c(2, 1, 2, 1))
}
