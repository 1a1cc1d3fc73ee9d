# Grouping by cumulative weight within each key, in one native pass. The
# native routine checks every argument but `by` itself, so that a call
# without keys costs little more than the .Call.
cumsum_groups <- function(weights, limit, by = NULL, max_size = Inf,
                          max_groups = Inf, cut = c("before", "after"),
                          oversized = c("alone", "rest", "error"),
                          value = c("group", "total", "table"), state = NULL) {
  # A default stands for its first value: passing that alone spares making
  # the vector of values at every call, a third of the cost of a short one.
  if (missing(cut)) cut <- "before"
  if (missing(oversized)) oversized <- "alone"
  if (missing(value)) value <- "group"
  # As the native routine reads it: a string, whatever its names.
  table <- is.character(value) && length(value) == 1L && identical(value[[1]], "table")
  if (!is.null(state)) {
    if (table) {
      refuse("'value = \"table\"' cannot be used with 'state': the table is of one ",
             "call's rows; group the chunks and call group_table() on the groups.")
    }
    return(cumsum_stream(weights, limit, by, max_size, max_groups, cut, oversized, value,
                         state))
  }
  keys <- if (is.null(by)) NULL else key_columns(by, length(weights))
  if (!table) {
    return(.Call(`_Varkum_cumsum_groups`, weights, limit, keys, max_size, max_groups,
                 cut, oversized, value))
  }
  # The key columns' names are checked before the pass, as group_table()
  # checks them.
  names <- if (is.null(by)) NULL else table_key_names(keys, by)
  table_frame(.Call(`_Varkum_cumsum_groups`, weights, limit, keys, max_size, max_groups,
                    cut, oversized, value), keys, names)
}
