# Streams of chunks (cumsum_groups(state =), window_groups(state =)): the
# chunks of a vector and its keys, cut at given or random points, and the
# stream over them.

# The rows of `by` (NULL, a vector or factor, a list or a data frame) at
# `rows`; `relevel` gives each chunk's factors only the levels it has, in an
# order of its own, as chunks read from a file have.
chunk_of <- function(by, rows, relevel = FALSE) {
  pick <- function(x) {
    x <- x[rows]
    if (relevel && is.factor(x)) x <- factor(as.character(x), levels = rev(unique(as.character(x))))
    x
  }
  if (is.null(by)) return(NULL)
  if (is.data.frame(by)) {
    return(structure(lapply(unclass(by), pick), class = "data.frame",
                     row.names = .set_row_names(length(rows))))
  }
  if (is.list(by)) return(lapply(by, pick))
  pick(by)
}

# The stream of f (cumsum_groups or window_groups) over the chunks of x and
# by that `ends` (the last row of each chunk) cut, from `state`, with the
# other arguments in `...`: the values put together, and the last state.
stream_of <- function(f, x, by, ends, ..., state = TRUE, relevel = FALSE) {
  starts <- c(0, ends[-length(ends)])
  values <- vector("list", length(ends))
  for (i in seq_along(ends)) {
    rows <- seq_len(ends[i] - starts[i]) + starts[i]
    r <- f(x[rows], ..., by = chunk_of(by, rows, relevel), state = state)
    values[[i]] <- r$value
    state <- r$state
  }
  list(value = as.double(unlist(values)), state = state)
}

# Random cut points over n rows: empty chunks, chunks of one row, and the
# rest anywhere.
random_ends <- function(n) {
  cuts <- sample(0:n, sample(0:8, 1), replace = TRUE)
  one_row <- sample(seq_len(max(n, 1)), min(n, 2))
  ends <- sort(c(cuts, one_row, one_row - 1L, 0L, n))
  ends[ends <= n & ends >= 0]
}

# Each case, list(call, message): the call is refused with a varkum_error
# whose message holds the text.
expect_refusals <- function(cases) {
  for (case in cases) {
    expect_error(eval(case[[1]], parent.frame()), case[[2]], fixed = TRUE,
                 class = "varkum_error", label = deparse(case[[1]]))
  }
}

# In a new session whose address space is capped 300 MB above what it uses
# (helper-reference.R): `begin` makes the state `first`, then `chunk` fails
# on the 5e7 rows `big` (integers) with keys `keys` (the 381.5 MB result
# cannot be allocated), then `after` goes on from `first$state`. Returns
# list(message, same = whether the state is as it was, after = its value).
capped_stream <- function(begin, chunk, after) {
  in_new_session(c(
    "big <- rep(1L, 5e7)",
    "keys <- rep(c('a', 'b'), length.out = 5e7)",
    paste("first <-", begin),
    "kept <- unserialize(serialize(first$state, NULL))",
    "invisible(gc())",
    capped_lines(300e6),
    sprintf("message <- fail(%s)", chunk),
    paste("after <-", after),
    "dput(list(message = message, same = identical(first$state, kept), after = after$value))"
  ))
}
