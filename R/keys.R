# Keys for the `by` argument of the grouping functions: a vector or factor as
# long as the weights, or a list or data frame of them, whose rows equal in
# every column form one key. NA is a key of its own, as in match(). The
# native key table (src/keys.h) numbers them; R only checks the columns.

# The columns of `by`, each checked to be an atomic vector as long as the
# vector that `along` names in the refusal (the weights, the times). A
# grouped data frame (dplyr's group_by()) gives its grouping columns, whose
# names its "groups" attribute lists before ".rows", so that its keys are
# dplyr's groups; dplyr itself is not needed to read them.
key_columns <- function(by, n, along = "weights") {
  if (is.data.frame(by) && inherits(by, "grouped_df")) {
    grouping <- setdiff(names(attr(by, "groups")), ".rows")
    by <- unclass(by)[grouping]
  }
  if (is.list(by) && !is.object(by) || is.data.frame(by)) {
    columns <- unclass(by)
    # A plain list for the key table; the names stay, for group_table() and
    # for a stream's state (R/state.R).
    attributes(columns) <- list(names = names(columns))
    if (length(columns) == 0) {
      refuse("'by' must hold at least one column of keys.")
    }
  } else {
    columns <- list(by)
  }
  for (i in seq_along(columns)) {
    column <- columns[[i]]
    # A list of its own class (a POSIXlt) is one column, as the user sees it.
    of_columns <- length(columns) > 1 || is.list(by) && !is.object(by) || is.data.frame(by)
    what <- if (of_columns) sprintf("column %d of 'by'", i) else "'by'"
    if (!is.atomic(column) || is.null(column)) {
      hint <- if (inherits(column, "POSIXlt")) ": convert it with as.POSIXct()" else ""
      refuse(what, " must be a vector or factor of keys, not ",
             paste(class(column), collapse = "/"), hint, ".")
    }
    if (length(column) != n) {
      refuse(what, " must be as long as '", along, "' (", n, "), not ",
             length(column), ".")
    }
  }
  columns
}

# Elements `i` of key column `x`, with its class and other attributes:
# `[` keeps them for a class with a method of its own (a factor's levels, a
# time zone) and drops them for one without, where they are put back (and
# an S4 object's bit with them, which attributes do not carry).
rows_of <- function(x, i) {
  value <- x[i]
  if (identical(oldClass(value), oldClass(x))) return(value)
  value <- unclass(x)[i]
  mostattributes(value) <- attributes(x)
  if (isS4(x)) value <- asS4(value)
  value
}
