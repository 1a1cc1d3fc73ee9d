\name{pcnt_loop}
\alias{pcnt_loop}
\title{Group an ordered vector by cumulative weight}
\description{
Gives every element of an ordered vector of weights a group number from 1
to \code{n_groups}. The elements are taken in their stored order. The first
group takes consecutive elements for as long as its running total of weights
stays at or below \code{group_limit}; the element that would take the total
above the limit opens the next group, which starts a new total. Each of the
first \code{n_groups - 1} groups is filled this way, and every element left
over after them goes to the last group, \code{n_groups}.
}
\usage{
pcnt_loop(weights, extra = numeric(), n_groups, group_limit)
}
\arguments{
\item{weights}{A numeric vector of weights, in the order in which they are
  grouped. Integer, logical, complex and raw vectors are accepted and taken
  as the doubles they convert to, \code{NA} as \code{NA}. Double, integer
  and logical vectors are read in place, also behind an ALTREP wrapper
  (what \code{attr<-}, \code{unclass()} or \code{structure()} make of a
  shared vector). Complex and raw vectors are copied to doubles once, for
  the call alone, and ALTREP vectors that keep no elements of their own,
  such as \code{1:n} or \code{as.double(1:n)}, are copied as they are (4
  or 8 bytes per element), rather than expanded inside the caller's
  vector. Complex weights with a nonzero imaginary part give R's warning
  \code{"imaginary parts discarded in coercion"}. A vector with a class is
  read by its storage, as \code{unclass()} gives it: a factor is grouped by
  its integer codes, not its labels, a \code{difftime} by its number in its
  own units. The exception is \code{integer64} (\pkg{bit64}, as
  \code{data.table::fread()} reads large whole numbers), whose values are
  read, not its bits: they must lie within \eqn{\pm 2^{53}}{+-2^53}, where
  every whole number is a double. The newer functions
  (\code{\link{cumsum_groups}}, \code{\link{balanced_limit}}) refuse
  classes other than \code{integer64} instead.}
\item{extra}{Part of the routine's interface: a vector that is accepted and
  never read, so its length and values do not change the result. It may be
  left out, and defaults to \code{numeric()}. When it is given, it must
  still convert to a double vector, so \code{NULL} or a character vector is
  refused.}
\item{n_groups}{The number of groups, a single number of at least 1 (0 is
  accepted only when \code{weights} is empty). A fractional number is
  truncated, as by \code{as.integer()}: 3.9 means 3 groups.}
\item{group_limit}{The largest running total a group may hold, a single
  number. An \code{integer64} limit, like an \code{integer64}
  \code{n_groups}, is read by its value.}
}
\details{
The running total of a group is summed from zero in stored order, and every
addition is rounded to double precision, exactly as R's own \code{+} does; a
total exactly equal to the limit keeps the element in the group. The result
is therefore the same as that of a plain R loop over the weights.

Some consequences of the rule:
\itemize{
\item An element that exceeds the limit on its own leaves its group empty.
  Every later group then starts at that same element and is empty too, so
  the element and everything after it go to the last group.
\item A \code{NaN} or \code{NA} weight makes the running total \code{NaN},
  which is never at or below the limit: it acts like a weight that exceeds
  the limit.
\item A negative weight lowers the running total, but does not reopen a
  group that has already been closed.
\item When the weights run out before the last group is reached, the groups
  after the last one filled stay empty.
\item Group numbers can therefore be skipped: \code{c(2, 9, 1)} in 3 groups
  of at most 5 gives \code{1 3 3}, and group 2 is empty.
\item A negative, \code{NaN} or \code{NA} limit leaves every group but the
  last empty, whatever the weights. With \code{n_groups = 1} the limit is
  never looked at.
}
}
\value{
A double vector (not an integer one) of the same length as \code{weights},
without attributes, holding the group number of each element. Besides that
result (8 bytes per element) and the copies described under
\code{weights}, a call allocates a small constant, whatever
\code{n_groups} is.
}
\section{Huge pages}{
On Linux, the result's memory is prepared before the grouping writes it.
By default, a result of 2 MiB or more (from 262,144 weights) has its pages
faulted in by one system call (\code{madvise(MADV_POPULATE_WRITE)}, Linux
5.14 and later) instead of one trap per page as it is written: the first
call in a fresh R process at \eqn{10^7} or \eqn{10^8} weights then takes
0.6 to 0.9 times as long as base R's \code{-x} on the machine measured. A kernel that refuses the
call leaves the pages to the writes, as before; the result is the same
either way, and the process grows by the result's own pages and no more.

\code{options(varkum.huge_pages = TRUE)} asks instead for transparent huge
pages for results of 32 MiB or more (from \eqn{2^{22}} weights), where the
kernel offers them (\code{madvise} mode or \code{always} in
\file{/sys/kernel/mm/transparent_hugepage/enabled}). The option is read at
every call; when it is not set, the environment variable
\env{VARKUM_HUGE_PAGES} is read instead (\code{1}, \code{true} or
\code{yes} to turn huge pages on; \code{0}, \code{false}, \code{no} or
empty to leave them off), so a script can be run with
\code{VARKUM_HUGE_PAGES=1 Rscript script.R}. When both are set, the option
wins. Any other value of either is refused with an error, after the
arguments are checked. The same setting prepares the results of
\code{\link{cumsum_groups}()} (and its table of keys) and of
\code{\link{balanced_groups}()}.

Huge pages pay for repeated calls on large vectors in one process, made
close together, on a machine that does not hand free memory back to a host:
repeated calls at \eqn{10^7} and \eqn{10^8} weights then took about 0.4
times as long as \code{-x} on the machine measured, against about 0.6
times by default. They cost on first calls, on calls spaced out in time
(more than about a second apart on a virtual machine that reports free
memory to its host, which must then back each huge page again), and where
memory is fragmented (the kernel may stall to compact it): on the machine
measured, in a state where its free memory had been reported to its host, a
first call at \eqn{10^7} to \eqn{10^8} weights took 2.5 to 3.2 times as
long as \code{-x} with them, and 0.4 to 0.8 times in a state where it had
not. The populated default measured at or below \code{-x} in both.
Results are identical with and without them.
}
\section{Random-number state}{
The routine runs inside Rcpp's random-number scope, which reads R's random
state when a call starts and writes it back when it ends. So a call in a
fresh session, before anything has used random numbers, creates
\code{.Random.seed} in the global environment. The random stream itself is
unchanged: the numbers drawn after a call are those that would have been
drawn without it. The state is read only once the arguments are converted
and the result is allocated, so a call that fails before that leaves the
state alone and reports its own error. When the state cannot be written
back (a locked \code{.Random.seed}, say), the call ends with R's error
\code{"cannot change value of locked binding for '.Random.seed'"}, and its
result is not kept.
}
\section{Errors}{
\code{n_groups} and \code{group_limit} must have length one, and every
argument must be a logical, integer, double, complex or raw vector. A wrong
argument is reported by an error of class \code{Rcpp::not_compatible} (also
\code{C++Error}, \code{error} and \code{condition}) with the message
\code{"Expecting a single value: [extent=n]."} or
\code{"Not compatible with requested type: [type=t; target=u]."}. When
several arguments are wrong, the one reported is the first of
\code{group_limit}, \code{n_groups}, \code{extra} and \code{weights}.

An \code{NA}, negative or zero \code{n_groups} (zero while there are weights to
group) is refused, as soon as it is converted and before anything is
allocated, with an error of class \code{Rcpp::exception} whose message names
\code{n_groups}. A number outside R's integer range, such as \code{2^31},
becomes \code{NA} in that conversion, with R's warning, and is refused as
\code{NA}. An \code{integer64} value beyond \eqn{2^{53}}{2^53} in the
weights, \code{n_groups} or \code{group_limit} is refused with an error
of class \code{varkum_error} that names the argument; so is a bad
huge-page setting. When memory runs out, R's own
\code{"cannot allocate vector"} error is raised, also when
\code{.Random.seed} is locked. A call that fails, on a bad argument,
exhausted memory, or an R error raised by an ALTREP vector's own code
(one whose data cannot be reached, say), or an interrupt, keeps nothing:
the caller's vectors are freed as soon as the caller lets go of them. A
long call can be interrupted (Ctrl-C, or SIGINT): it stops within a fifth of a second (within a few milliseconds on
\eqn{10^8} weights in our runs).
}
\seealso{
\code{\link{cumsum}} for running totals without the reset at each group,
\code{\link{findInterval}} for binning by fixed breaks, and
\code{\link{split}} to turn the result into the groups themselves;
\code{\link{cumsum_groups}} to group within each key, without a fixed
number of groups.
}
\examples{
# 2 + 3 = 5 fills group 1; the third element opens group 2, which takes
# 1 + 4 = 5; the fifth element is left over for group 3.
pcnt_loop(c(2, 3, 1, 4, 5), n_groups = 3, group_limit = 5)

# An element above the limit on its own leaves group 2 empty: the group
# numbers skip 2.
pcnt_loop(c(2, 9, 1), n_groups = 3, group_limit = 5)

# Ten weights in four groups of at most 13.75.
pcnt_loop(1:10, n_groups = 4, group_limit = 13.75)

# Real use: pack files, in order, into batches of at most 100 MB each, the
# last batch taking whatever is left, then list the files of each batch.
files <- data.frame(name = sprintf("part\%02d.csv", 1:8),
                    mb = c(40, 35, 30, 60, 20, 90, 10, 45))
batch <- pcnt_loop(files$mb, n_groups = 4, group_limit = 100)
split(files$name, batch)
sapply(split(files$mb, batch), sum)
}
