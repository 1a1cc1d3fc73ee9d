# Equal-weight groups: the smallest limit under which pcnt_loop() fits the
# weights into n_groups groups, and the groups it gives, for all the weights
# or within each key of `by`. The native routines check the weights and
# n_groups and run the search; R turns `by` into integer codes.

balanced_limit <- function(weights, n_groups, by = NULL) {
  keys <- key_codes(by, length(weights))
  if (is.null(keys)) {
    return(.Call(`_Varkum_balanced_limit`, weights, n_groups, NULL, NULL))
  }
  limits <- .Call(`_Varkum_balanced_limit`, weights, n_groups, keys$codes,
                  as.integer(keys$n_keys))
  if (is.character(by) || is.factor(by)) {
    names(limits) <- as.character(by[keys$first])
  }
  limits
}

balanced_groups <- function(weights, n_groups, by = NULL) {
  keys <- key_codes(by, length(weights))
  if (is.null(keys)) {
    return(.Call(`_Varkum_balanced_groups`, weights, n_groups, NULL, NULL))
  }
  .Call(`_Varkum_balanced_groups`, weights, n_groups, keys$codes,
        as.integer(keys$n_keys))
}
