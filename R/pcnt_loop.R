# The exported wrapper adds no checks of its own: the native routine converts
# and validates the arguments, and its errors are the errors users see.
pcnt_loop <- function(weights, extra, n_groups, group_limit) {
  .Call(`_Varkum_pcnt_loop`, weights, extra, n_groups, group_limit)
}
