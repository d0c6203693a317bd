#' Placeholder until implemented.
#' @param ... unused.
#' @export
read_tree <- function(...) stop("not implemented yet", call. = FALSE)
