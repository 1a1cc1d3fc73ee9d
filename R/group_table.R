# One row per group within each key: the native routine reads the weights
# and their group numbers, and R puts the keys' own values in front.
group_table <- function(weights, groups, by = NULL) {
  n <- length(weights)
  columns <- if (is.null(by)) NULL else key_columns(by, n)
  names <- if (is.null(by)) NULL else table_key_names(columns, by)
  table_frame(.Call(`_Varkum_group_table`, weights, groups, columns), columns, names)
}

# The data frame of the native table's columns (group, first, last, size,
# total, and with keys key_first and key_rows, one element per key: the
# position of its first element and its number of rows), the keys' values in
# front under `names`. Shared by group_table() and
# cumsum_groups(value = "table").
table_frame <- function(table, columns, names) {
  rows <- length(table$group)
  if (!is.null(columns)) {
    # Each key's value at its first element, on each of its rows: read at
    # one position per key, then repeated.
    values <- lapply(columns, function(column) {
      value <- rows_of(column, table$key_first)
      names(value) <- NULL
      repeat_rows(value, table$key_rows)
    })
    names(values) <- names
    table <- c(values, table[1:5])
  }
  structure(table, class = "data.frame", row.names = .set_row_names(rows))
}

# Each element of `x` `times` times over, with x's class and other
# attributes, which are those of the whole vector for every class a key
# column can have (an atomic vector).
repeat_rows <- function(x, times) {
  if (length(times) == length(x) && all(times == 1)) return(x)
  value <- rep.int(unclass(x), times)
  mostattributes(value) <- attributes(x)
  value
}

# The name of an unnamed key column at each position `at` of `columns`
# columns: "key" when it is the only one, else "key1", "key2" and so on.
# The table and a stream's state name their key columns so.
numbered_key_names <- function(at, columns) {
  if (columns == 1) "key" else paste0("key", at)
}

# The names of the key columns: those of a list or data frame `by`; a
# vector `by` gives one column named "key", and unnamed columns of a list
# are named "key1", "key2" and so on; a name that recurs gets a suffix (".1").
# None may be a name of the table's own.
table_key_names <- function(columns, by) {
  names <- if (is.list(by)) names(columns) else NULL
  if (is.null(names) && is.list(by) && length(by) == length(columns)) names <- names(by)
  if (is.null(names)) names <- rep("", length(columns))
  unnamed <- !nzchar(names) | is.na(names)
  names[unnamed] <- numbered_key_names(which(unnamed), length(columns))
  # Two columns of one name would leave the second out of `$` and `[[`: the
  # later ones get a suffix, as data.frame() gives them, and a name made
  # here gets it before a name the user gave, which is kept as given.
  order <- c(which(!unnamed), which(unnamed))
  names[order] <- make.unique(names[order])
  clash <- intersect(names, c("group", "first", "last", "size", "total"))
  if (length(clash) > 0) {
    refuse("'by' has a column named \"", clash[1], "\", a name the table gives ",
           "its own column: rename it.")
  }
  names
}
