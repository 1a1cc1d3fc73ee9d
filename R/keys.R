# Keys for the `by` argument of the grouping functions: a vector or factor as
# long as the weights, or a list or data frame of them, whose rows equal in
# every column form one key. NA is a key of its own, as in match(). The
# native key table (src/keys.h) numbers them; R only checks the columns.

# The columns of `by` as a list of atomic vectors as long as the weights (n).
key_columns <- function(by, n) {
  if (is.list(by) && !is.object(by) || is.data.frame(by)) {
    columns <- unclass(by)
    attributes(columns) <- NULL
    if (length(columns) == 0) {
      stop("'by' must hold at least one column of keys.", call. = FALSE)
    }
  } else {
    columns <- list(by)
  }
  for (i in seq_along(columns)) {
    column <- columns[[i]]
    what <- if (length(columns) > 1 || is.list(by)) sprintf("column %d of 'by'", i) else "'by'"
    if (!is.atomic(column) || is.null(column)) {
      stop(what, " must be a vector or factor of keys, not ",
           paste(class(column), collapse = "/"), ".", call. = FALSE)
    }
    if (length(column) != n) {
      stop(what, " must be as long as 'weights' (", n, "), not ",
           length(column), ".", call. = FALSE)
    }
  }
  columns
}
