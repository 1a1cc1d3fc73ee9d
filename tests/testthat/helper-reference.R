# The grouping written out as a plain R loop: the reference the compiled
# routine is checked against. R's `+` on doubles rounds at every addition, as
# the routine's running total must.
reference_groups <- function(weights, n_groups, group_limit) {
  weights <- as.double(weights)
  n <- length(weights)
  groups <- rep(as.double(n_groups), n)
  cursor <- 1L
  if (n_groups >= 2 && isTRUE(group_limit >= 0)) {
    for (k in seq_len(n_groups - 1)) {
      total <- 0
      while (cursor <= n) {
        total <- total + weights[cursor]
        if (!isTRUE(total <= group_limit)) break
        groups[cursor] <- k
        cursor <- cursor + 1L
      }
    }
  }
  groups
}

group <- function(weights, n_groups, group_limit, extra = numeric()) {
  pcnt_loop(weights, extra, n_groups, group_limit)
}

# Bytes held by R's heap after a full collection: what a leak would grow.
memory_used <- function() {
  cells <- gc(full = TRUE)[, 1]
  sum(cells * c(56, 8))
}

# The most memory R's heap held at once while `expr` was evaluated, above
# what it held before: what a call allocates, its result included.
peak_bytes <- function(expr) {
  before <- gc(full = TRUE, reset = TRUE)
  force(expr)
  after <- gc()
  sum((after[, 5] - before[, 1]) * c(56, 8))
}

# The error condition a call raises, or NULL when it succeeds.
error_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
}
