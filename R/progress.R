# Progress bars of long calls, drawn by cli on the calling thread.

# options(vornix.progress): TRUE or FALSE; unset, bars are shown in
# interactive sessions only.
progress_wanted <- function() {
  p <- getOption("vornix.progress", NULL)
  if (is.null(p)) interactive() else isTRUE(p)
}

# A progress bar for the work done until progress_stop(). With `native`,
# the native code calls progress_update() for it from the calling thread
# while its workers run, with the work units finished so far and their total;
# R code that counts its own steps (pcoa_dist()) calls progress_update()
# itself. cli draws the bar once the call has run for
# `cli.progress_show_after` seconds (2 by default), so short calls show
# nothing. NULL when no bar is wanted.
#
# The bar is drawn by cli and by whatever progress handlers the user has set
# up for cli (options(cli.progress_handlers), progressr, Shiny...). An error
# raised there drops the bar and never reaches the computation; the bar is
# closed by progress_stop(), not when the caller's frame ends, so no handler
# runs behind the call's back either.
progress_start <- function(label = "Computing", envir = parent.frame(), native = TRUE) {
  if (!progress_wanted()) return(NULL)
  bar <- new.env(parent = emptyenv())
  bar$label <- label
  bar$env <- envir  # where cli evaluates the bar's format
  bar$failed <- FALSE
  if (native) .Call(C_set_progress, function(done, total) progress_update(bar, done, total))
  bar
}

# Shows `done` of `total` units (NA: unknown) on `bar`. Called every 0.1 s
# by native calls; redrawing a bar costs cli about 8 ms of CPU, so it
# redraws at most every 2 s: 0.2% of a two-thread call.
progress_update <- function(bar, done, total = NA) {
  if (is.null(bar) || bar$failed) return(invisible())
  now <- proc.time()[[3L]]
  if (!is.null(bar$id) && now - bar$last < 2) return(invisible())
  tryCatch({
    if (is.null(bar$id))
      bar$id <- cli::cli_progress_bar(bar$label, total = total, current = FALSE,
                                      .auto_close = FALSE, .envir = bar$env)
    bar$last <- now
    cli::cli_progress_update(set = done, total = total, id = bar$id, .envir = bar$env)
  }, error = function(e) bar$failed <- TRUE)
  invisible()
}

# Native progress of one part of a longer task on `bar` (a bar of
# progress_start(native = FALSE)): the part holds `size` of the task's
# `total` units, `base` of them done before it.
progress_part <- function(bar, base, size, total) {
  if (is.null(bar) || bar$failed) return(invisible())
  .Call(C_set_progress, function(done, units)
    progress_update(bar, base + if (isTRUE(units > 0)) size * done / units else 0, total))
  invisible()
}

progress_stop <- function(bar) {
  if (is.null(bar)) return(invisible())
  .Call(C_set_progress, NULL)
  if (!is.null(bar$id) && !bar$failed)
    tryCatch(cli::cli_progress_done(id = bar$id, .envir = bar$env),
             error = function(e) NULL)
  bar$failed <- TRUE
  invisible()
}

# Evaluates `expr` (a native call) with a progress bar.
with_progress <- function(expr, label = "Computing") {
  bar <- progress_start(label)
  on.exit(progress_stop(bar))
  expr
}
