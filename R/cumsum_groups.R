# Grouping by cumulative weight within each key, in one native pass. The
# native routine checks every argument but `by` itself, so that a call
# without keys costs little more than the .Call.
cumsum_groups <- function(weights, limit, by = NULL, max_size = Inf,
                          max_groups = Inf, cut = c("before", "after"),
                          oversized = c("alone", "rest", "error"),
                          state = NULL) {
  if (!is.null(state)) {
    if (missing(cut)) cut <- "before"
    if (missing(oversized)) oversized <- "alone"
    return(cumsum_stream(weights, limit, by, max_size, max_groups, cut, oversized, state))
  }
  keys <- if (is.null(by)) NULL else native_keys(by, length(weights))
  # A default stands for its first value: passing that alone spares making
  # the vector of values at every call, a third of the cost of a short one.
  if (missing(cut)) cut <- "before"
  if (missing(oversized)) oversized <- "alone"
  groups <- .Call(`_Varkum_cumsum_groups`, weights, limit, keys, max_size,
                  max_groups, cut, oversized)
  if (is.null(groups)) {
    # Strings in an encoding that match() would translate.
    groups <- .Call(`_Varkum_cumsum_groups`, weights, limit,
                    key_codes(by, length(weights))$codes, max_size, max_groups,
                    cut, oversized)
  }
  groups
}

# What the native routine can read as keys by itself: a factor's codes, and
# integer, logical or character vectors without a class, whose values are
# the keys. Everything else (doubles, classes of their own, several columns)
# is numbered by key_codes().
native_keys <- function(by, n) {
  columns <- key_columns(by, n)
  if (length(columns) == 1) {
    column <- columns[[1]]
    if (is.factor(column) ||
          !is.object(column) && typeof(column) %in% c("integer", "logical", "character")) {
      return(column)
    }
  }
  key_codes(by, n)$codes
}
