#' Placeholder until implemented.
#' @param ... unused.
#' @export
unifrac <- function(...) stop("not implemented yet", call. = FALSE)
