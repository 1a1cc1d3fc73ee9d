# Equal-weight groups: the smallest limit under which pcnt_loop() fits the
# weights into n_groups groups, and the groups it gives, for all the weights
# or within each key of `by`. The search runs in the native routines; R
# checks what only R can describe, and the native key table numbers `by`.

balanced_limit <- function(weights, n_groups, by = NULL) {
  weights <- checked_weights(weights)
  n_groups <- checked_n_groups(n_groups)
  keys <- if (is.null(by)) NULL else key_columns(by, length(weights))
  # Limits are named after character and factor keys given as one vector.
  .Call(`_Varkum_balanced_limit`, weights, n_groups, keys,
        is.character(by) || is.factor(by))
}

balanced_groups <- function(weights, n_groups, by = NULL) {
  weights <- checked_weights(weights)
  n_groups <- checked_n_groups(n_groups)
  keys <- if (is.null(by)) NULL else key_columns(by, length(weights))
  .Call(`_Varkum_balanced_groups`, weights, n_groups, keys, FALSE)
}

# The type is checked here; NA, NaN, negative and infinite weights are
# refused by the native routine, in this order, in the same read of the
# weights that sums them.
checked_weights <- function(weights) {
  if (!(is.numeric(weights) || is.logical(weights)) || is.object(weights)) {
    stop("'weights' must be a numeric vector, not ", describe(weights), ".",
         call. = FALSE)
  }
  weights
}

checked_n_groups <- function(n_groups) {
  ok <- (is.numeric(n_groups) && !is.object(n_groups) && length(n_groups) == 1 &&
           !is.na(n_groups) && n_groups >= 1 && n_groups <= .Machine$integer.max &&
           n_groups == trunc(n_groups))
  if (!ok) {
    stop("'n_groups' must be a single whole number from 1 to ",
         ".Machine$integer.max, not ", describe(n_groups), ".", call. = FALSE)
  }
  as.double(n_groups)
}

describe <- function(x) {
  if (is.numeric(x) && !is.object(x) && length(x) == 1) return(format(x))
  if (length(x) == 1 && is.atomic(x) && !is.object(x)) return(deparse(x))
  sprintf("%s of length %.0f", paste(class(x), collapse = "/"), length(x))
}
