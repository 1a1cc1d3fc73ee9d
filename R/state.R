# Streams: cumsum_groups() over rows that come in chunks, with a state
# carried from one call to the next, so that the stream gives what one call
# on all the rows would give.
#
# The state is a plain list (class "varkum_state", see ?varkum_state): the
# function and options it was made under, the names and classes of the key
# columns, one row per key in the order of first appearance, and per key the
# running total, count, group number and two flags. The native pass
# (_Varkum_cumsum_carry) runs from the states of the keys it is given and
# returns the states it leaves; this file matches the chunk's keys with the
# state's by value and builds the new state. Nothing here modifies the state
# it is given, so a chunk that is refused or fails leaves the caller's state
# as it was.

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
  form <- list(names = names(columns), classes = lapply(columns, class))
  if (isTRUE(state)) {
    state <- empty_state("cumsum_groups", options, form, columns)
  } else {
    check_state(state, "cumsum_groups")
    check_options(options, state$options)
    check_form(form, state$by)
  }
  known <- length(state$group)
  # The state's keys first, then the chunk's: the native key table numbers
  # them together, by value.
  combined <- if (is.null(columns)) NULL else unname(Map(join_keys, state$keys, columns))
  out <- .Call(`_Varkum_cumsum_carry`, weights, limit, combined, native_states(state),
               max_size, max_groups, cut, oversized, value)
  if (length(weights) == 0 && known == 0) {
    # An empty chunk at the start of a stream holds no key yet.
    return(list(value = out[[1]], state = state))
  }
  list(value = out[[1]],
       state = next_state(state, combined, out[[5]], out[[2]], out[[3]], out[[4]]))
}

# A state before the first row: no keys, and key columns of no rows that
# keep each column's class (a factor's as strings, as the state holds it).
empty_state <- function(fun, options, form, columns) {
  keys <- if (is.null(columns)) NULL else lapply(columns, function(x) key_values(x)[0])
  structure(list(fun = fun, options = options, by = form,
                 keys = key_frame(keys, form),
                 total = double(), count = double(), group = double(),
                 locked = logical(), closed = logical()),
            class = "varkum_state")
}

# The keys as the state holds them: a factor by its labels, since a later
# chunk may have other levels; every other column as it is, its class kept
# (a Date, POSIXct or integer64 key compares by its stored values).
key_values <- function(x) if (is.factor(x)) as.character(x) else x

# The state's keys followed by a chunk's, with the chunk's class.
join_keys <- function(known, x) {
  x <- key_values(x)
  joined <- c(unclass(known), unclass(x))
  class(joined) <- oldClass(x)
  joined
}

# The key columns as a data frame, named as `by` names them; a vector `by`
# gives one column named "key".
key_frame <- function(keys, form) {
  if (is.null(keys)) return(NULL)
  names(keys) <- if (is.null(form$names)) "key" else form$names
  n <- if (length(keys)) length(keys[[1]]) else 0L
  structure(keys, class = "data.frame", row.names = .set_row_names(n))
}

# The native states (steps.h) of the state's keys: a locked key has size
# -Inf (and, for groups, total -Inf, which their steps test against; the
# totals' steps go on adding to its true total), a closed group size +Inf
# (and a total that no step reads).
native_states <- function(state) {
  size <- state$count
  size[state$closed] <- Inf
  size[state$locked] <- -Inf
  total <- state$total
  total[state$closed] <- 0
  if (state$options$value == "group") total[state$locked] <- -Inf
  list(total, size, group = state$group)
}

next_state <- function(state, combined, first, total, size, group) {
  locked <- size == -Inf
  closed <- size == Inf
  count <- size
  count[closed] <- 1
  count[locked] <- NA
  total[closed | locked & state$options$value == "group"] <- NA
  keys <- if (is.null(combined)) NULL else lapply(combined, `[`, first)
  state$keys <- key_frame(keys, state$by)
  state$total <- total
  state$count <- count
  state$group <- group
  state$locked <- locked
  state$closed <- closed
  state
}

# ---- checks of a state --------------------------------------------------------

option_names <- c("limit", "max_size", "max_groups", "cut", "oversized", "value")

check_state <- function(state, fun) {
  if (!inherits(state, "varkum_state") || !is.list(state)) {
    refuse("'state' must be TRUE, to begin a stream, or the state that the last call ",
           "of the stream returned, not ", describe_object(state), ".")
  }
  if (!identical(state$fun, fun)) {
    refuse("'state' was made by ", describe_fun(state$fun), ", not by ", fun, "().")
  }
  n <- length(state$group)
  parts <- list(state$total, state$count, state$locked, state$closed)
  ok <- is.list(state$options) && identical(names(state$options), option_names) &&
    is.list(state$by) && is.list(state$by$classes) &&
    is.double(state$total) && is.double(state$count) && is.double(state$group) &&
    is.logical(state$locked) && is.logical(state$closed) && all(lengths(parts) == n) &&
    !anyNA(state$group) && all(state$group >= 1) && !anyNA(state$locked) &&
    !anyNA(state$closed) && !any(state$locked & state$closed) &&
    identical(is.na(state$count), state$locked) && all(state$count[!state$locked] >= 0)
  if (ok && length(state$by$classes) > 0) {
    # Each key column as key_values() keeps a column of its class.
    held <- lapply(state$by$classes, function(x) if (identical(x, "factor")) "character" else x)
    ok <- is.data.frame(state$keys) && nrow(state$keys) == n &&
      all(lengths(state$keys) == n) &&
      identical(unname(lapply(state$keys, class)), unname(held))
  } else if (ok) {
    ok <- is.null(state$keys) && n <= 1
  }
  if (!isTRUE(ok)) {
    refuse("'state' is not a state that cumsum_groups() made: its parts do not fit ",
           "together (see ?varkum_state).")
  }
}

check_options <- function(options, made_under) {
  for (name in option_names) {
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
      what <- if (length(form$classes) > 1 || !is.null(form$names)) {
        sprintf("column %d of 'by'", i)
      } else {
        "'by'"
      }
      refuse(what, " is of class ", paste(form$classes[[i]], collapse = "/"),
             ", but the stream began with ", paste(made_under$classes[[i]], collapse = "/"),
             ".")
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

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  what <- class(x)[[1]]
  article <- if (grepl("^[aeiou]", what)) "an" else "a"
  sprintf("%s %s of length %d", article, what, length(x))
}

describe_fun <- function(fun) {
  if (is.character(fun) && length(fun) == 1 && !is.na(fun)) paste0(fun, "()") else "another function"
}

print.varkum_state <- function(x, ...) {
  cat("<varkum_state of ", x$fun, "(): ", length(x$group), " keys>\n", sep = "")
  invisible(x)
}
