# The refusal of the grouping functions' arguments that R checks itself
# (`by`): the same condition as the native routines raise, of class
# "varkum_error", with no call, since the message names the argument.
refuse <- function(...) {
  stop(structure(class = c("varkum_error", "C++Error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}
