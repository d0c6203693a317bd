#' Placeholder until implemented.
#' @param ... unused.
#' @export
beta_div <- function(...) stop("not implemented yet", call. = FALSE)
