# Equal-weight groups: the smallest limit under which pcnt_loop() fits the
# weights into n_groups groups, and the groups it gives, for all the weights
# or within each key of `by`. The native routines check the weights and
# n_groups and run the search; R checks the columns of `by`, which the
# native key table numbers.

balanced_limit <- function(weights, n_groups, by = NULL) {
  keys <- if (is.null(by)) NULL else key_columns(by, length(weights))
  # Limits are named after character and factor keys given as one vector.
  .Call(`_Varkum_balanced_limit`, weights, n_groups, keys,
        is.character(by) || is.factor(by))
}

balanced_groups <- function(weights, n_groups, by = NULL) {
  keys <- if (is.null(by)) NULL else key_columns(by, length(weights))
  .Call(`_Varkum_balanced_groups`, weights, n_groups, keys, FALSE)
}
