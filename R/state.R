# Streams: cumsum_groups() and window_groups() over rows that come in
# chunks, with a state carried from one call to the next, so that the
# stream gives what one call on all the rows would give.
#
# The state is a plain list (class "varkum_state", see ?varkum_state): the
# function and options it was made under, the names and classes of the key
# columns, one row per key in the order of first appearance, and per key
# the vectors the function's rule carries (stream_fields). stream_chunk()
# is the one unit both functions go through: it checks a state against the
# chunk, hands the state's keys and the chunk's to the native pass
# (src/carry.h), which reads them one after the other and matches them by
# value in the key table, and builds
# the next state from what the pass leaves. Nothing here modifies the state
# it is given, so a chunk that is refused or fails leaves the caller's state
# as it was.

# The per-key vectors of each function's state, in the order the native
# passes take and return them, with their types.
stream_fields <- list(
  cumsum_groups = c(total = "double", count = "double", group = "double",
                    locked = "logical", closed = "logical"),
  window_groups = c(first = "double", last = "double", count = "double", group = "double")
)

# One chunk of a stream of `fun`, whose `options` the caller has checked
# (they are compared with the state's), on the key columns `columns` (NULL
# for one key). pass(known, keys, fields) runs the native chunk on the
# state's key columns and the chunk's (both NULL for one key), which it
# reads one after the other, from the state's per-key vectors, and returns
# list(value, the next state's vectors, the next state's key columns: the
# state's, then the chunk's new keys, each with the attributes of the
# state's column, so that a POSIXct's time zone or a difftime's units stay
# as the stream's first chunk had them).
stream_chunk <- function(fun, options, columns, state, pass) {
  form <- list(names = names(columns), classes = lapply(columns, class))
  if (isTRUE(state)) {
    state <- empty_state(fun, options, form, columns)
  } else {
    check_state(state, fun)
    check_options(options, state$options, fun)
    check_form(form, state$by)
    check_units(columns, state$keys)
  }
  known <- if (is.null(columns)) NULL else unname(lapply(state$keys, key_values))
  keys <- if (is.null(columns)) NULL else unname(lapply(columns, key_values))
  check_storage(keys, known, names(columns))
  out <- pass(known, keys, unname(unclass(state)[names(stream_fields[[fun]])]))
  fields <- out[[2]]
  names(fields) <- names(stream_fields[[fun]])
  if (!is.null(columns)) state$keys <- key_frame(out[[3]], state$by)
  state[names(fields)] <- fields
  list(value = out[[1]], state = state)
}

# A state before the first row: no keys, and key columns of no rows that
# keep each column's class (a factor's as strings, as the state holds it).
empty_state <- function(fun, options, form, columns) {
  keys <- if (is.null(columns)) NULL else lapply(columns, function(x) rows_of(key_values(x), 0L))
  fields <- lapply(stream_fields[[fun]], vector, length = 0)
  structure(c(list(fun = fun, options = options, by = form, keys = key_frame(keys, form)),
              fields),
            class = "varkum_state")
}

# The keys as the state holds them: a factor (ordered, or of a class of its
# own, too) by its labels, since a later chunk may have other levels; a
# Date, POSIXct or difftime as doubles, since R stores these as integers or
# doubles alike and one chunk may have the one and the next the other; every
# other column as it is, its class kept (an integer64 key compares by its
# stored values).
key_values <- function(x) {
  if (is.factor(x)) return(as.character(x))
  if (is.integer(x) && inherits(x, c("Date", "POSIXct", "difftime"))) storage.mode(x) <- "double"
  x
}

# The key columns as a data frame, named as `by` names them; a vector `by`
# gives one column named "key", the columns of an unnamed list "key1",
# "key2" and so on.
key_frame <- function(keys, form) {
  if (is.null(keys)) return(NULL)
  names(keys) <- state_key_names(form, length(keys))
  n <- if (length(keys)) length(keys[[1]]) else 0L
  structure(keys, class = "data.frame", row.names = .set_row_names(n))
}

state_key_names <- function(form, columns) {
  if (!is.null(form$names)) return(form$names)
  numbered_key_names(seq_len(columns), columns)
}

# The names a state's key columns may have: as key_frame() gives them, or,
# in a state of an unnamed list saved by 0.3.0, "key" and then NA.
known_key_names <- function(keys, form) {
  columns <- length(form$classes)
  identical(names(keys), state_key_names(form, columns)) ||
    (is.null(form$names) && identical(names(keys), c("key", rep(NA_character_, columns - 1))))
}

# ---- the two streams ----------------------------------------------------------

cumsum_stream <- function(weights, limit, by, max_size, max_groups, cut, oversized,
                          value, state) {
  # The options are checked by the native routine itself, on no weights,
  # before they are compared with the state's.
  .Call(`_Varkum_cumsum_groups`, numeric(), limit, NULL, max_size, max_groups,
        cut, oversized, value)
  options <- list(limit = as.double(limit), max_size = as.double(max_size),
                  max_groups = as.double(max_groups), cut = cut[[1]],
                  oversized = oversized[[1]], value = value[[1]])
  columns <- if (is.null(by)) NULL else key_columns(by, length(weights))
  stream_chunk("cumsum_groups", options, columns, state, function(known, keys, fields) {
    .Call(`_Varkum_cumsum_carry`, weights, limit, known, keys, fields, max_size, max_groups,
          cut, oversized, value)
  })
}

# `width` and `gap` are in the units of `time` already (window_groups()
# converts a difftime); the kind of time and its units are options too, so
# that a chunk of Dates does not go on from a state of seconds.
window_stream <- function(time, width, gap, by, max_size, state) {
  # The native routine checks the arguments on none of the times (a time
  # that is not one is refused whole, as its type is all it needs).
  probe <- if (is_time_vector(time)) time[0] else time
  .Call(`_Varkum_window_groups`, probe, width, gap, NULL, max_size)
  kind <- if (inherits(time, "POSIXct")) "POSIXct" else if (inherits(time, "Date")) "Date" else "numeric"
  options <- list(time = kind, units = c(POSIXct = "secs", Date = "days", numeric = NA)[[kind]],
                  width = as.double(width), gap = as.double(gap),
                  max_size = as.double(max_size))
  columns <- if (is.null(by)) NULL else key_columns(by, length(time), "time")
  stream_chunk("window_groups", options, columns, state, function(known, keys, fields) {
    out <- .Call(`_Varkum_window_carry`, time, width, gap, known, keys, max_size, fields)
    if (!is.null(out[[4]])) refuse_time_order(time, out[[4]][1], out[[4]][2])
    out
  })
}

is_time_vector <- function(x) {
  (is.double(x) || is.integer(x)) && (!is.object(x) || inherits(x, c("POSIXct", "Date")))
}

# ---- checks of a state --------------------------------------------------------

check_state <- function(state, fun) {
  if (!inherits(state, "varkum_state") || !is.list(state)) {
    refuse("'state' must be TRUE, to begin a stream, or the state that the last call ",
           "of the stream returned, not ", describe_object(state), ".")
  }
  if (!identical(state$fun, fun)) {
    refuse("'state' was made by ", describe_fun(state$fun), ", not by ", fun, "().")
  }
  # The values of the per-key vectors are checked by the native pass, in
  # one loop; here their types and lengths.
  fields <- stream_fields[[fun]]
  parts <- unclass(state)[names(fields)]
  n <- length(state$group)
  ok <- is.list(state$options) && is.list(state$by) && is.list(state$by$classes) &&
    identical(vapply(parts, typeof, ""), fields) && all(lengths(parts) == n)
  if (ok && length(state$by$classes) > 0) {
    # Each key column as key_values() keeps a column of its class.
    held <- lapply(state$by$classes, function(x) if ("factor" %in% x) "character" else x)
    ok <- is.data.frame(state$keys) && nrow(state$keys) == n &&
      all(lengths(state$keys) == n) &&
      identical(unname(lapply(state$keys, class)), unname(held)) &&
      # The native pass takes the columns in order: a column renamed or
      # moved by hand would take another column's keys.
      known_key_names(state$keys, state$by)
  } else if (ok) {
    ok <- is.null(state$keys) && n <= 1
  }
  if (!isTRUE(ok)) refuse_broken_state(fun)
}

refuse_broken_state <- function(fun) {
  refuse("'state' is not a state that ", fun, "() made: its parts do not fit ",
         "together (see ?varkum_state).")
}

# The options in the order the function takes its arguments (a window's
# kind of time first: every other option is in its units).
check_options <- function(options, made_under, fun) {
  if (!identical(names(made_under), names(options))) refuse_broken_state(fun)
  for (name in names(options)) {
    if (!identical(options[[name]], made_under[[name]])) {
      refuse("'", name, "' is ", format_option(options[[name]]), ", but the stream ",
             "began with ", name, " = ", format_option(made_under[[name]]),
             ": every chunk of a stream takes the options of its first.")
    }
  }
}

check_form <- function(form, made_under) {
  if (is.null(form$names) && length(form$classes) == 0) {
    if (length(made_under$classes) > 0) {
      refuse("'by' is NULL, but the stream began with keys.")
    }
    return(invisible())
  }
  if (length(made_under$classes) == 0) {
    refuse("'by' has keys, but the stream began with by = NULL.")
  }
  if (!identical(form$names, made_under$names) ||
        length(form$classes) != length(made_under$classes)) {
    refuse("'by' has ", format_names(form), ", but the stream began with ",
           format_names(made_under), ".")
  }
  for (i in seq_along(form$classes)) {
    if (!identical(form$classes[[i]], made_under$classes[[i]])) {
      refuse(column_label(i, length(form$classes), form$names), " is of class ",
             paste(form$classes[[i]], collapse = "/"), ", but the stream began with ",
             paste(made_under$classes[[i]], collapse = "/"), ".")
    }
  }
}

# A difftime key compares by its value in its units: a chunk in units other
# than the stream's would hold other keys for the same spans. (A state whose
# column lost its units, as before they were kept, is taken as it is.)
check_units <- function(columns, keys) {
  for (i in seq_along(columns)) {
    given <- attr(columns[[i]], "units")
    held <- attr(keys[[i]], "units")
    if (inherits(columns[[i]], "difftime") && !is.null(held) && !identical(given, held)) {
      refuse(column_label(i, length(columns), names(columns)), " is a difftime in ",
             format_option(given), ", but the stream began in ", format_option(held), ".")
    }
  }
}

# A key column of a class of its own compares by its stored values, so a
# chunk must store it as the stream's first chunk did (a Date, POSIXct or
# difftime is held as doubles whatever its storage).
check_storage <- function(keys, known, names) {
  for (i in seq_along(keys)) {
    if (!identical(typeof(keys[[i]]), typeof(known[[i]]))) {
      refuse(column_label(i, length(keys), names), " is stored as ", typeof(keys[[i]]),
             ", but the stream began with ", typeof(known[[i]]), ".")
    }
  }
}

# ---- how refusals name things --------------------------------------------------

format_option <- function(x) {
  if (is.character(x)) return(paste0('"', x, '"'))
  text <- format(x, digits = 15)
  if (!isTRUE(as.numeric(text) == x)) text <- format(x, digits = 17)
  text
}

# Column i of `n` key columns with these names: "'by'" for a vector `by`.
column_label <- function(i, n, names) {
  if (n > 1 || !is.null(names)) sprintf("column %d of 'by'", i) else "'by'"
}

format_names <- function(form) {
  n <- length(form$classes)
  if (!is.null(form$names)) {
    paste0("columns named ", paste0('"', form$names, '"', collapse = ", "))
  } else if (n == 1) {
    "a vector of keys"
  } else {
    sprintf("%d unnamed columns", n)
  }
}

# As the native refusals describe what they were given.
describe_object <- function(x) .Call(`_Varkum_describe`, x)

describe_fun <- function(fun) {
  if (is.character(fun) && length(fun) == 1 && !is.na(fun)) paste0(fun, "()") else "another function"
}

print.varkum_state <- function(x, ...) {
  keys <- length(x$group)
  cat("<varkum_state of ", x$fun, "(): ", keys, if (keys == 1) " key" else " keys", ">\n", sep = "")
  invisible(x)
}
