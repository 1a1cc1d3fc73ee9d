# Sessions and time windows within each key, in one native pass. The native
# routine checks `time`, `width`, `gap` and `max_size`; R converts a
# difftime into the units of the time, which only R knows, and words the
# refusal of a time out of order, which prints times in their own class.
# With `state`, the chunk of a stream (R/state.R).
window_groups <- function(time, width = Inf, gap = Inf, by = NULL, max_size = Inf,
                          state = NULL) {
  if (inherits(width, "difftime")) width <- span_in_time_units(width, time, "width")
  if (inherits(gap, "difftime")) gap <- span_in_time_units(gap, time, "gap")
  if (!is.null(state)) return(window_stream(time, width, gap, by, max_size, state))
  keys <- if (is.null(by)) NULL else key_columns(by, length(time), "time")
  groups <- .Call(`_Varkum_window_groups`, time, width, gap, keys, max_size)
  if (is.list(groups)) refuse_time_order(time, groups[[1]], groups[[2]])
  groups
}

# Seconds in each unit of a difftime.
difftime_seconds <- c(secs = 1, mins = 60, hours = 3600, days = 86400, weeks = 604800)

# A difftime as a number in the units of `time`: seconds for POSIXct, days
# for Date. The value is scaled once, from seconds: 30 minutes against a
# Date is 1800 / 86400, the double nearest 1/48. Anything but one number is
# left for the native routine to refuse, and so is a time that is neither
# a plain number nor a time class. The arithmetic is on plain numbers:
# difftime's own methods would cost several times the call.
span_in_time_units <- function(span, time, name) {
  to <- if (inherits(time, "POSIXct")) 1 else if (inherits(time, "Date")) 86400
  if (is.null(to)) {
    if ((is.double(time) || is.integer(time)) && !is.object(time)) {
      refuse("'", name, "' is a difftime, but 'time' is plain numbers, whose units ",
             "are unknown: give '", name, "' as a number in the units of 'time'.")
    }
    return(span)
  }
  value <- as.vector(unclass(span))
  if (length(value) != 1 || !(is.double(value) || is.integer(value))) return(value)
  units <- attr(span, "units")
  from <- if (is.character(units) && length(units) == 1) difftime_seconds[units]
  if (is.null(from) || is.na(from)) {
    refuse("'", name, "' is a difftime whose units are not one of ",
           paste(names(difftime_seconds), collapse = ", "), ".")
  }
  if (is.na(value) || value < 0) {
    refuse("'", name, "' must be at least 0, not ", format(span), ".")
  }
  if (from == to) return(as.double(value))
  value * from[[1]] / to
}

# The refusal of the element at `at`, NA or earlier than `previous`, the
# previous time of its key (NA when the element is NA itself).
refuse_time_order <- function(time, at, previous) {
  position <- sprintf("%.0f", at)
  here <- time[at]
  if (is.na(previous)) {
    refuse("Element ", position, " of 'time' is ", format_times(here),
           ": an unknown time has no place in a window.")
  }
  before <- structure(previous, class = oldClass(time), tzone = attr(time, "tzone"))
  shown <- format_times(c(unname(here), before))
  refuse("Element ", position, " of 'time' (", shown[1], ") is earlier than the ",
         "previous time of its key (", shown[2], "): 'time' must be in non-decreasing ",
         "order within each key.")
}

# Times as their class prints them, with the time zone for POSIXct, and
# plain numbers with 15 significant digits. Two that print alike
# (fractions of a second or of a day, or numbers a rounding apart) are
# shown with all 17 digits of their values.
format_times <- function(x) {
  numbers <- as.double(unclass(x))
  if (inherits(x, "POSIXct")) {
    text <- format(x, usetz = TRUE)
  } else if (inherits(x, "Date")) {
    text <- format(x)
  } else {
    text <- sprintf("%.15g", numbers)
  }
  if (length(x) == 2 && text[1] == text[2]) {
    exact <- sprintf("%.17g", numbers)
    text <- if (is.object(x)) paste0(text, " = ", exact) else exact
  }
  text
}
