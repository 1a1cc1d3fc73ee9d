# The exported wrapper adds no checks of its own: the native routine converts
# and validates the arguments, and its errors are the errors users see.
# `extra` is part of the routine's interface and never read, so it defaults
# to an empty vector; the routine still receives all four arguments.
pcnt_loop <- function(weights, extra = numeric(), n_groups, group_limit) {
  .Call(`_Varkum_pcnt_loop`, weights, extra, n_groups, group_limit)
}
