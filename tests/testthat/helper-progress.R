# Makes cli draw every progress bar with only the progress handler
# `handler` (a list of create, add, set and complete functions) under the
# name `name`, and vornix show its bars at once. Returns the function that
# puts things back.
draw_progress_with <- function(name, handler) {
  cli_ns <- asNamespace("cli")
  if (!exists("builtin_handlers", envir = cli_ns, inherits = FALSE))
    skip("this cli version keeps its progress handlers elsewhere")
  builtin <- get("builtin_handlers", envir = cli_ns)
  mine <- stats::setNames(list(handler), name)
  utils::assignInNamespace("builtin_handlers", function() c(builtin(), mine), "cli")
  old <- options(vornix.progress = TRUE, cli.progress_show_after = 0,
                 cli.progress_handlers_only = name)
  function() {
    options(old)
    utils::assignInNamespace("builtin_handlers", builtin, "cli")
  }
}
