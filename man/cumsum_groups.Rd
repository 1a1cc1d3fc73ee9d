\name{cumsum_groups}
\alias{cumsum_groups}
\title{Group by cumulative weight within each key}
\description{
Gives every element of an ordered vector of weights a group number, numbered
from 1 within each key: a group takes consecutive elements of its key while
its running total stays at or below a limit, and optionally while it has
fewer than \code{max_size} elements. One pass of compiled code, whatever the
number of keys.
}
\usage{
cumsum_groups(weights, limit, by = NULL, max_size = Inf, max_groups = Inf,
              cut = c("before", "after"),
              oversized = c("alone", "rest", "error"),
              value = c("group", "total", "table"), state = NULL)
}
\arguments{
\item{weights}{A numeric or logical vector of weights, in the order in which
  they are grouped. Integer and logical weights are read as doubles, an
  \code{NA} as \code{NA}. Negative weights lower the running total.
  \code{integer64} weights (\pkg{bit64}, as \code{data.table::fread()}
  reads large whole numbers; a class built on it included) are read by
  their values, which must lie
  within \eqn{\pm 2^{53}}{+-2^53}, where every whole number is a double.
  Weights of any other class (a factor, a \code{Date}, a \code{difftime},
  a class of your own) are refused rather than read by their storage: call
  \code{as.numeric()} or \code{unclass()} to group by the stored numbers.
  Names, dimensions and other attributes change nothing.}
\item{limit}{One number (a double, an integer or an \code{integer64}, a
  class built on it included), at least 0: the largest running total a group may
  have. \code{Inf} puts each key in one group, or in groups of
  \code{max_size}.}
\item{by}{\code{NULL} (one key for all elements), or a vector or factor of
  keys as long as \code{weights}, or a list or data frame of such vectors,
  whose rows equal in every column form one key. \code{NA} is a key of its
  own. A key's elements need not be next to each other. A grouped data
  frame (\code{dplyr::group_by()}) gives its grouping columns, so its keys
  are its groups; its other columns are not keys.}
\item{max_size}{The most elements a group may have: a whole number of at
  least 1, or \code{Inf}.}
\item{max_groups}{The most groups a key may have: a whole number of at least
  1, or \code{Inf}. Group \code{max_groups} takes every remaining element of
  its key, whatever its weight.}
\item{cut}{Which side of the cut the element that takes the total past the
  limit goes to: \code{"before"} (it opens the next group, as in
  \code{\link{pcnt_loop}}) or \code{"after"} (it stays in its group, which
  then closes).}
\item{oversized}{What happens, with \code{cut = "before"}, to an element
  that does not fit even into an empty group (its weight alone is above
  \code{limit}, or it is \code{NA} or \code{NaN}): \code{"alone"} gives it a
  group of its own; \code{"rest"} sends it and every later element of its key
  to the key's last group; \code{"error"} stops with an error that names its
  position and weight.}
\item{value}{What the result gives: for each element \code{"group"}, its
  group number, or \code{"total"}, its group's running total after it; or
  \code{"table"}, one row per group within each key, as
  \code{\link{group_table}()} gives it.}
\item{state}{\code{NULL} (a plain call), or, for rows that come in chunks,
  \code{TRUE} in the first call of a stream and the \code{state} that the
  previous call returned in every later one: see \sQuote{Streams}.}
}
\details{
Within each key, in the stored order of its elements, the running total of
the current group is a double, rounded at every addition as R's own \code{+}
does.

With \code{cut = "before"}, an element joins the current group when the
group's total with it stays at or below \code{limit} and the group has fewer
than \code{max_size} elements; otherwise it opens the next group. An element
that does not fit an empty group is oversized and is dealt with as
\code{oversized} says.

With \code{cut = "after"}, every element joins the current group. When the
total is then above \code{limit} (or \code{NA} or \code{NaN}), or the group
has \code{max_size} elements, the group closes after it. Nothing is
oversized, and \code{oversized} is not used.

Once a key has reached group \code{max_groups}, that group takes every
remaining element of the key. The key's last group is group
\code{max_groups}, or, with \code{max_groups = Inf}, the group an oversized
element opens when \code{oversized = "rest"}.

With \code{max_groups = n} and \code{oversized = "rest"}, the result is that
of \code{pcnt_loop(weights, numeric(), n, limit)} for every \code{limit} of
at least 0, \code{NaN} and negative weights included.

With \code{value = "total"}, each element gets the running total of its
group after it: exactly the double that the rule compared with
\code{limit}, summed from 0 and rounded at every addition, from the same
pass that decides the groups. An element that opens a group has its own
weight as its total (\code{0 + x}, so \code{-0} gives 0), an oversized one
included; with \code{cut = "after"}, the total of the element that closes
a group includes it, and is above \code{limit} unless \code{max_size}
closed the group. A key that has reached its
last group (through \code{max_groups}, or \code{oversized = "rest"})
keeps adding to that group's total, past the limit. So does a \code{NaN}
or \code{NA} weight there: it makes the total, and every later total of
that group, \code{NaN} or \code{NA}. Anywhere else such a weight has the
total \code{NaN} or \code{NA} itself, and the next element starts from 0
in a new group. Where one group's weights hold both \code{NA} and
\code{NaN}, whether its totals from the second of them on are \code{NA}
or \code{NaN} is left to the processor and the compiler, as it is in R's
own arithmetic (see \code{\link{NA}}): \code{is.na()} is \code{TRUE} for
both, but \code{is.nan()} and \code{identical()} may tell apart the totals
of a stream, of \code{group_table()} and of one call. These totals are what a plain R loop adding with \code{+}
gives, which may differ in the last bits from \code{cumsum()} and
\code{sum()}, whose sums R keeps in extended precision. The last total of
each group is the group's \code{total} in \code{\link{group_table}()}.

With \code{value = "table"}, the same pass gives, in place of a value per
element, the data frame that \code{group_table(weights, cumsum_groups(weights,
limit, by, ...), by)} returns, identical to it (but for a total that one
of them gives as \code{NA} and the other as \code{NaN}, in a group with
both, as above): the key columns of
\code{by} with their names, classes and levels, then \code{group},
\code{first}, \code{last}, \code{size} and \code{total}, the rows in the
order of each key's first appearance, then by group. No group number is
written per element: the pass keeps each key's open group with its state.
Without \code{by}, or when every key's elements come in one run (keys
sorted, or one key), each group starts after the one before, so it
records each group once, as it closes, 16 bytes (its total, number and
last position), and writes the rows in that order. With keys that come
back, it records every group as it opens and closes, 32 bytes a group in
blocks that double, which are then sorted by key into the result; the
first 65536 elements decide which, and a key that comes back after them
starts the pass over with the two records.
\code{group_table()} remains for groups from any other function, or of
your own.

Keys compare by value, as \code{match()} compares them, and are numbered in
compiled code: integer, logical and factor keys (through a table indexed by
the key when their range is small), doubles and classes built on them
(\code{Date}, \code{POSIXct}; \code{-0} equals \code{0}, every \code{NaN}
is one key and \code{NA} another), \code{integer64} keys by their 64-bit
value, complex and raw keys, and strings by their characters: a latin1 or
native spelling of a string is the same key as its UTF-8 spelling, and a
string marked \code{"bytes"} equals only the same bytes so marked. Several
columns are combined in compiled code too. The hash of the keys draws a
seed at every call, so that no set of keys, however chosen, makes a call
slow on every run. The call draws no random numbers. Beyond its result,
with one column of keys it holds at most 64 bytes of memory per key at its
peak (46 to 58 bytes measured, with 5 x 10^5 to 2 x 10^6 keys of doubles,
strings or wide integers; it
reserves up to about 75 bytes a key, not all of which it touches). Several
columns that are not small integers indexing one table together are
numbered column by column first, 8 bytes per row more, and with 10^6 keys
of two or three hashed columns they took 81 to 126 bytes per key.
}
\value{
A double vector as long as \code{weights}: the group number of each element
within its key, from 1, or with \code{value = "total"} its group's running
total. Group numbers may be skipped: with \code{oversized = "rest"} and a
finite \code{max_groups}, an oversized element goes to group
\code{max_groups}.

With \code{value = "table"}, a data frame with one row per key and group,
as \code{\link{group_table}} describes it.

With \code{state} given, a list of two: \code{value}, that vector for the
chunk's rows, and \code{state}, the state after them (a
\code{\link{varkum_state}}), for the next call.
}
\section{Streams}{
Rows too many for one vector can be grouped a chunk at a time: each key's
running total, count and group go from one call to the next in the
\code{state}, so that the values of the chunks, put together in order, are
identical to those of one call on all the rows, wherever the chunks are cut
(an empty chunk included). Every chunk takes the options of the first one
(\code{limit}, \code{max_size}, \code{max_groups}, \code{cut},
\code{oversized}, \code{value}) and key columns of the same names and classes; a chunk
that differs is refused with an error naming what differs.

Keys are matched with the state's by value: strings by their characters,
whatever their encoding; factors (ordered ones too) by their labels, so
that each chunk may have levels of its own; a \code{Date} or \code{POSIXct}
by its value, whether R stores it as integers or as doubles; several
columns by their values together. The state
is a plain list (\code{\link{varkum_state}}), which \code{saveRDS()} keeps,
so a stream can stop and go on in another R session. A call never modifies
the state it is given: a chunk that is refused or fails leaves it as it
was, and the stream goes on from it.

Each chunk numbers the state's keys and its own together in the compiled
table of keys, and runs the same compiled steps from the states the previous
chunk left. So a chunk's time grows with the keys of the state as well as
with its own rows: with \eqn{10^6} keys in the state, a chunk of 100 rows
took 0.06 to 0.08 s (medians of 15 chunks), for integer, double and string
keys alike, on three cores of a machine busy with other work (load average
about 3.7). A plain call (\code{state = NULL}) is not changed by
any of this.
}
\section{With dplyr}{
Inside \code{mutate()}, give the keys with \code{pick()}: one call groups
every key in one pass,
\preformatted{mutate(sales, batch = cumsum_groups(amount, 100, by = pick(store)))}
or, the same, \code{mutate(..., .by = store)} around a call without
\code{by}. A grouped \code{mutate()} after \code{group_by(store)} calls
the function once per group instead, each time on that group's rows: the
same numbers, at the cost of one R call per key: on \eqn{10^6} rows with
dplyr 1.0.10, \code{mutate(df, g = cumsum_groups(w, 10, by = key))} took
0.007 s, and the grouped \code{mutate()} 0.017 s over 10 keys and 0.048 s
over \eqn{10^4} keys (\code{group_by()} itself not counted). \code{pick()} and \code{.by} need dplyr 1.1.0 or later; in
dplyr 1.0.10 (Debian 12's \code{r-cran-dplyr}) \code{.by} is taken for a
new column and \code{pick()} does not exist: use \code{by = store}, or the
grouped form.
}
\section{Errors}{
Every refusal is an error of class \code{varkum_error} (also
\code{C++Error}, \code{error} and \code{condition}) without a call, so
\code{tryCatch(..., varkum_error = )} catches each of them. Each refused
argument is named with the reason (and, in a stream, each option or key
column that differs from the state's, a \code{state} that
\code{cumsum_groups()} did not make, or one whose parts do not fit
together): \code{weights} that are not
a numeric or logical vector; a \code{limit} that is not one number, or that
is \code{NA}, \code{NaN} or negative; a \code{by} of another length, or a
list whose columns differ in length or are not vectors; a \code{max_size} or
\code{max_groups} that is not a whole number of at least 1 or \code{Inf};
a \code{cut}, \code{oversized} or \code{value} that is not one of its
values (they are not abbreviated); \code{value = "table"} with a
\code{state}, since a table is of one call's rows, and with a \code{by}
that has a column named as one of the table's own (\code{group},
\code{first}, \code{last}, \code{size}, \code{total}); an \code{integer64} value beyond \eqn{2^{53}}{2^53}. \code{by} is
checked first, in R, then the other arguments in the order of the usage,
and the huge-page setting (see \code{\link{pcnt_loop}}) after all of them.
With \code{oversized = "error"}, the first oversized element of the vector
stops the call with its position and weight; it is found while grouping,
so a bad huge-page setting is reported before it.

A long call can be interrupted (Ctrl-C, or SIGINT): it stops within a fifth of a second: on \eqn{10^8} weights, without keys
or with integer keys, within a few milliseconds in our runs and keeps nothing.
}
\seealso{
\code{\link{pcnt_loop}} for a fixed number of groups over one vector;
\code{\link{balanced_groups}} for groups of about equal weight;
\code{\link{group_table}} for one row per group of any grouping;
\code{\link{varkum_state}} for the state of a stream;
\code{vignette("grouping", package = "Varkum")};
\code{vignette("recipes", package = "Varkum")} for batches by a token or
byte budget, text chunks, resets at a flag or a change of value, and use in
dplyr and data.table.
}
\examples{
weights <- c(2, 3, 1, 4, 5)
cumsum_groups(weights, 5)
cumsum_groups(weights, 5, cut = "after")

# Within each key: the keys need not be sorted, and NA is a key.
sales <- data.frame(store = c("a", "b", "a", "b", "a", NA),
                    amount = c(40, 70, 50, 20, 30, 10))
sales$batch <- cumsum_groups(sales$amount, 100, by = sales$store)
sales

# The running total next to the group: it starts again at each group.
sales$total <- cumsum_groups(sales$amount, 100, by = sales$store, value = "total")
sales

# One row per store and batch, from the same pass: where each batch starts
# and ends, how many rows it has and its total.
cumsum_groups(sales$amount, 100, by = sales["store"], value = "table")

# The totals are the sums the rule compared, rounded at each addition:
# 0.1 + 0.2 + 0.3 is just above 0.6, so after the cut it closes the group.
print(cumsum_groups(c(0.1, 0.2, 0.3, 0.4), 0.6, cut = "after", value = "total"),
      digits = 17)

# Keys from several columns: each store and day has its own groups.
visits <- data.frame(store = c("a", "a", "b", "a", "b", "a", "a", "b"),
                     day = c(1, 1, 1, 1, 1, 2, 2, 2),
                     people = c(3, 4, 2, 5, 6, 1, 2, 3))
visits$batch <- cumsum_groups(visits$people, 8, by = visits[c("store", "day")])
# By store alone, store a's day 2 goes on in the groups of its day 1.
visits$by_store <- cumsum_groups(visits$people, 8, by = visits$store)
visits

# Batches of at most 100 MB and at most 3 files.
mb <- c(40, 35, 10, 5, 60, 20, 90, 10)
cumsum_groups(mb, 100, max_size = 3)

# An element heavier than the limit: alone, with the rest, or an error.
heavy <- c(20, 150, 30, 40)
cumsum_groups(heavy, 100)
cumsum_groups(heavy, 100, oversized = "rest")
try(cumsum_groups(heavy, 100, oversized = "error"))

# At most 2 groups per key: the second takes the rest.
cumsum_groups(mb, 100, max_groups = 2)

# A grouped data frame's keys are its groups.
if (requireNamespace("dplyr", quietly = TRUE)) {
  cumsum_groups(sales$amount, 100, by = dplyr::group_by(sales, store))
}

# With dplyr 1.1.0 or later: one call for every key, or one call per group.
if (requireNamespace("dplyr", quietly = TRUE) &&
    utils::packageVersion("dplyr") >= "1.1.0") {
  library(dplyr, warn.conflicts = FALSE)
  mutate(sales, batch = cumsum_groups(amount, 100, by = pick(store)))
  mutate(sales, batch = cumsum_groups(amount, 100), .by = store)
  mutate(group_by(sales, store), batch = cumsum_groups(amount, 100))
}

# integer64 weights are read by their values.
if (requireNamespace("bit64", quietly = TRUE)) {
  cumsum_groups(bit64::as.integer64(c(3e9, 1e9, 2.5e9, 5e8)), 4e9)
}

# Rows in chunks, the state carried: the same groups as one call.
chunks <- list(1:3, 4:5, integer(), 6)
state <- TRUE
groups <- numeric()
for (rows in chunks) {
  r <- cumsum_groups(sales$amount[rows], 100, by = sales$store[rows], state = state)
  groups <- c(groups, r$value)
  state <- r$state
}
identical(groups, sales$batch)
state$keys

# What pcnt_loop() gives, with max_groups as its group count.
identical(cumsum_groups(mb, 100, max_groups = 3, oversized = "rest"),
          pcnt_loop(mb, numeric(), 3, 100))
}
