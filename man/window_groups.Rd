\name{window_groups}
\alias{window_groups}
\title{Group events into sessions and time windows within each key}
\description{
Gives every element of a vector of times a group number, numbered from 1
within each key: a group takes the key's next time while it is at most
\code{gap} after the key's previous time (sessions), at most \code{width}
after the group's first time (episodes), and while the group has fewer than
\code{max_size} elements. One pass of compiled code, whatever the number of
keys.
}
\usage{
window_groups(time, width = Inf, gap = Inf, by = NULL, max_size = Inf,
              state = NULL)
}
\arguments{
\item{time}{A numeric, \code{Date} or \code{POSIXct} vector of times, in
  non-decreasing order within each key. The keys' elements may be mixed
  with each other: only each key's own times must be in order. Equal times
  are allowed. \code{NA} is not (see Errors).}
\item{width}{The longest span of a group, from its first time: one number
  of at least 0, \code{Inf}, or a \code{difftime}. A number is in the units
  of \code{time}: seconds for \code{POSIXct}, days for \code{Date}.}
\item{gap}{The longest silence within a group, from the key's previous
  time: as \code{width}.}
\item{by}{\code{NULL} (one key for all elements), or a vector or factor of
  keys as long as \code{time}, or a list or data frame of such vectors,
  whose rows equal in every column form one key. \code{NA} is a key of its
  own.}
\item{max_size}{The most elements a group may have: a whole number of at
  least 1, or \code{Inf}.}
\item{state}{\code{NULL} (the default) for a plain call; \code{TRUE} to
  begin a stream of chunks; or the state that the previous call of the
  stream returned, to go on from it (see Streams).}
}
\details{
Within each key, in the stored order of its elements, the key's first
element opens group 1, and each later element joins the current group when
all three hold:
\itemize{
\item the element's time minus the group's first time is at most
  \code{width},
\item the element's time minus the key's previous time is at most
  \code{gap},
\item the group has fewer than \code{max_size} elements;
}
otherwise it opens the next group. Each difference is one subtraction of
two doubles, so a group's span is exact to the last rounding, never the
sum of its steps, and equal times always join each other (within
\code{max_size}), infinite ones included.

With the defaults every key is one group. \code{gap} alone gives sessions:
a new group after a silence longer than \code{gap}. \code{width} alone gives
episodes of at most \code{width} from their first event; the next event
after that opens the next episode, which is anchored at it, so episodes are
not aligned to a calendar. Both together end a session after a silence or
after a length, whichever comes first.

A \code{difftime} is converted with its units, \code{"secs"} to
\code{"weeks"}, into the units of \code{time}: 30 minutes against a
\code{Date} is 1/48 of a day. A \code{POSIXct} time counts seconds
elapsed, so a gap spans changes of clock time (summer time) as it spans any
other time. Plain numeric times have no units, so \code{width} and
\code{gap} must then be numbers in the same units.

Integer times (integer \code{Date}s among them) are read as doubles; the time
zone of \code{POSIXct} times changes nothing but how a refusal prints them.
Keys compare as in \code{\link{cumsum_groups}}.
}
\value{
A double vector as long as \code{time}: the group number of each element
within its key, from 1, without gaps. With \code{state}, a list of that
vector, \code{value}, and the \code{state} after the chunk, for the next
call (\code{\link{varkum_state}}).
}
\section{Streams}{
Times that come in chunks (a file read a part at a time, a database
fetch loop) are grouped one chunk at a time: the first call takes
\code{state = TRUE}, each later one the \code{state} the previous call
returned, and the values of all the chunks put together are identical to
those of one call on all the rows, wherever the chunks are cut. The state
holds, per key, its group's first time, its last time, its count and its
group number, and the options the stream began with.

Every chunk must take the first chunk's \code{width}, \code{gap} and
\code{max_size} (a \code{difftime} counts by its value in the units of
\code{time}: 30 minutes and 1800 seconds are the same), a \code{time} of
the same kind (numeric, \code{Date} or \code{POSIXct}), and key columns of
the same names and classes; a chunk that differs is refused with an error
that names the difference, and so is a state that
\code{\link{cumsum_groups}} made. Keys are matched by value: strings
whatever their encoding, factors by their labels, several columns by
their values together. A time before its key's last time in an earlier
chunk is refused as within one call, with its position in the chunk. A
refused or failed chunk leaves the state the caller holds as it was.
}
\section{Errors}{
An \code{NA} or \code{NaN} time stops the call with its position: a time
that is not known cannot be placed in a session or an episode, so remove or
impute such elements first. So does a time earlier than the previous time
of its key, with its position and both times, printed as the time's class
prints them; sort by key and time first (\code{order(key, time)}) when the
data are not in order.

Each refused argument is named with the reason: a \code{time} that is not
a numeric, \code{Date} or \code{POSIXct} vector (a \code{POSIXlt} among
them: convert it with \code{as.POSIXct()}); a \code{width} or \code{gap}
that is not one number or one \code{difftime}, or that is \code{NA},
\code{NaN} or negative, or a \code{difftime} against plain numeric times,
whose units are unknown; a \code{by} of another length, or a list whose
columns differ in length or are not vectors; a \code{max_size} that is not
a whole number of at least 1 or \code{Inf}.

Every refusal is a condition of class \code{"varkum_error"}, as those of
\code{\link{cumsum_groups}}.
}
\seealso{
\code{\link{cumsum_groups}} for groups by cumulative weight;
\code{\link{varkum_state}} for the state of a stream;
\code{vignette("grouping", package = "Varkum")}.
}
\examples{
# Sessions: a visitor's new session after more than 30 minutes of silence.
visits <- data.frame(
  user = c("ann", "bob", "ann", "ann", "bob", "ann", "bob"),
  at = as.POSIXct("2026-03-02 09:00", tz = "UTC") +
    c(0, 5, 20, 45, 50, 130, 200) * 60
)
visits$session <- window_groups(visits$at, gap = as.difftime(30, units = "mins"),
                                by = visits$user)
visits

# Episodes: a patient's visits within 14 days of an episode's first one.
visits <- data.frame(
  patient = c(1, 1, 2, 1, 2, 1, 1),
  day = as.Date("2026-01-01") + c(0, 6, 9, 13, 30, 15, 29)
)
visits <- visits[order(visits$patient, visits$day), ]
visits$episode <- window_groups(visits$day, width = 14, by = visits$patient)
visits

# Both at once: a session ends after 30 minutes of silence or 24 hours of
# length. Events every 20 minutes for 30 hours, a pause of 2 hours, and 5
# more; with max_size, a session also holds at most 50 events.
at <- as.POSIXct("2026-03-02", tz = "UTC") +
  60 * c(seq(0, 1800, by = 20), 1920 + seq(0, 80, by = 20))
day <- as.difftime(24, units = "hours")
table(window_groups(at, width = day, gap = 1800))
table(window_groups(at, width = day, gap = 1800, max_size = 50))

# Equal times always join; numeric times take numeric spans.
window_groups(c(1, 1, 2, 4, 4.5), gap = 1)

# Times out of order within their key are refused.
try(window_groups(as.Date(c("2026-01-05", "2026-01-02"))))

# A stream: the chunks give the sessions of one call on all the rows.
at <- as.POSIXct("2026-03-02 09:00", tz = "UTC") + c(0, 10, 50, 20, 55, 90) * 60
user <- c("ann", "ann", "ann", "bob", "bob", "ann")
half <- as.difftime(30, units = "mins")
first <- window_groups(at[1:3], gap = half, by = user[1:3], state = TRUE)
second <- window_groups(at[4:6], gap = half, by = user[4:6], state = first$state)
c(first$value, second$value)
window_groups(at, gap = half, by = user)
second$state
}
