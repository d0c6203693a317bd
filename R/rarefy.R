#' Placeholder until implemented.
#' @param ... unused.
#' @export
rarefy <- function(...) stop("not implemented yet", call. = FALSE)
