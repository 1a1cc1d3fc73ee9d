# Keys for the `by` argument of the grouping functions: a vector or factor as
# long as the weights, or a list or data frame of them, whose rows equal in
# every column form one key. NA is a key of its own, as in match().

# Integer codes from 1 to the number of keys, numbered in the order of each
# key's first appearance, with the position of that first appearance; NULL
# when there are no keys (`by = NULL`).
key_codes <- function(by, n, along = "weights") {
  if (is.null(by)) return(NULL)
  columns <- key_columns(by, n, along)
  codes <- column_codes(columns[[1]])
  for (column in columns[-1]) {
    codes <- combine_codes(codes, column_codes(column))
  }
  codes
}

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
    if (length(columns) == 0) {
      refuse("'by' must hold at least one column of keys.")
    }
  } else {
    columns <- list(by)
  }
  for (i in seq_along(columns)) {
    column <- columns[[i]]
    what <- if (length(columns) > 1 || is.list(by)) sprintf("column %d of 'by'", i) else "'by'"
    if (!is.atomic(column) || is.null(column)) {
      refuse(what, " must be a vector or factor of keys, not ",
             paste(class(column), collapse = "/"), ".")
    }
    if (length(column) != n) {
      refuse(what, " must be as long as '", along, "' (", n, "), not ",
             length(column), ".")
    }
  }
  columns
}

# Codes of one column, numbered by first appearance: unique() keeps that
# order, and match() treats NA and NaN as keys of their own. Integer keys of
# a small range (factor codes among them) are numbered without hashing.
column_codes <- function(x) {
  if (is.factor(x)) x <- as.integer(x)
  if (is.integer(x) || is.logical(x)) {
    codes <- range_codes(as.integer(x))
    if (!is.null(codes)) return(codes)
  }
  first <- which(!duplicated(x))
  list(codes = match(x, x[first]), n_keys = length(first), first = first)
}

# For integers spanning at most about as many values as there are elements:
# each value's slot, NA's after the others, records the value's first
# position (writing the positions from the last to the first leaves the
# first), and the slots met are numbered in the order of those positions.
# Two passes of vector arithmetic, where duplicated() and match() hash every
# element twice. NULL for a wider range.
range_codes <- function(x) {
  n <- length(x)
  # min() and max() read x in place, where range() copies it.
  lowest <- suppressWarnings(min(x, na.rm = TRUE))
  span <- if (is.finite(lowest)) as.double(max(x, na.rm = TRUE)) - lowest + 1 else 0
  if (n == 0 || span > n + 1024) return(NULL)
  # x - lowest fits an int, as the span does.
  slot <- x - as.integer(if (span > 0) lowest else 0L) + 1L
  if (anyNA(slot)) slot[is.na(slot)] <- span + 1L
  first_at <- integer(span + 1)
  first_at[rev(slot)] <- n:1
  met <- which(first_at > 0L)
  met <- met[order(first_at[met])]
  code_of <- integer(span + 1)
  code_of[met] <- seq_along(met)
  list(codes = code_of[slot], n_keys = length(met), first = first_at[met])
}

# Rows equal in both columns get one code: a pair of codes becomes one
# number, exact in a double while the product of the key counts stays below
# 2^53, and is numbered again by first appearance.
combine_codes <- function(a, b) {
  if (a$n_keys * b$n_keys < 2^53) {
    pairs <- (a$codes - 1) * b$n_keys + b$codes
  } else {
    pairs <- paste(a$codes, b$codes)
  }
  column_codes(pairs)
}
