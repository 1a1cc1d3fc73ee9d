# One row per group within each key: the native routine walks the weights
# and their group numbers once, and R puts the keys' own values in front.
group_table <- function(weights, groups, by = NULL) {
  n <- length(weights)
  columns <- if (is.null(by)) list() else key_columns(by, n)
  keys <- if (is.null(by)) NULL else key_codes(by, n)
  table <- .Call(`_Varkum_group_table`, weights, groups, keys$codes,
                 if (is.null(keys)) NULL else as.integer(keys$n_keys))
  rows <- length(table$group)
  if (!is.null(by)) {
    table <- c(key_values(columns, by, table$key_first), table[1:5])
  }
  structure(table, class = "data.frame", row.names = .set_row_names(rows))
}

# The key columns of the table, each the value of its key at the key's
# first element: `[` keeps a factor's levels and a class's attributes.
# A vector `by` gives one column named "key"; unnamed columns of a list are
# named "key1", "key2" and so on.
key_values <- function(columns, by, at) {
  if (length(columns) == 0) return(list())
  names <- if (is.list(by)) names(columns) else NULL
  if (is.null(names)) names <- rep("", length(columns))
  unnamed <- !nzchar(names) | is.na(names)
  names[unnamed] <- if (length(columns) == 1) "key" else paste0("key", which(unnamed))
  clash <- intersect(names, c("group", "first", "last", "size", "total"))
  if (length(clash) > 0) {
    refuse("'by' has a column named \"", clash[1], "\", a name the table gives ",
           "its own column: rename it.")
  }
  values <- lapply(columns, function(column) {
    value <- column[at]
    names(value) <- NULL
    value
  })
  names(values) <- names
  values
}
