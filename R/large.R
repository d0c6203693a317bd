# Large studies: the default thread count, progress bars of long native
# calls, and all-pairs distances split into blocks of pairs computed under
# the user's future::plan().

# ---- core counts ----

# Threads when neither `cpus` nor options(vornix.cpus) says otherwise: the
# cores this R session may use, as parallelly::availableCores() counts them
# (cgroup CPU quotas, SLURM/PBS/SGE allocations, options(mc.cores),
# OMP_NUM_THREADS / OMP_THREAD_LIMIT), not every core of a shared node.
# Asked once per session.
default_cpus <- function() {
  if (is.null(cache$cores)) {
    n <- suppressWarnings(as.integer(parallelly::availableCores()))
    cache$cores <- if (length(n) != 1L || is.na(n) || n < 1L) 1L else min(n, 1024L)
  }
  cache$cores
}

# ---- progress ----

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

# ---- distance results, in one call or in blocks of pairs ----

check_chunks <- function(chunks) {
  if (is.null(chunks)) return(NULL)
  if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) || chunks < 1 ||
      chunks != floor(chunks) || chunks > 1e6)
    stop_arg("chunks", "must be NULL or a single whole number of blocks (1 to 1e6).")
  as.double(chunks)
}

# Checks, before any work, that a "dist" of n samples fits into the memory
# this machine has available; R's own allocation error would only come once
# the memory has run out, and an overcommitting system would not give one.
check_dist_memory <- function(n) {
  bytes <- 8 * n * (n - 1) / 2
  if (bytes < 2^28) return(invisible(bytes))  # small results: not worth asking
  free <- available_memory()
  if (is.finite(free) && bytes > free)
    stop(sprintf(paste0(
      "Not enough memory for the result: the distances between %s samples need %s, ",
      "but only %s are available."), format(n, big.mark = ","), format_bytes(bytes),
      format_bytes(free)), call. = FALSE)
  invisible(bytes)
}

# Bytes of memory available to a new allocation: MemAvailable plus free swap
# on Linux; Inf where the system does not tell.
available_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) NULL,
                   warning = function(w) NULL)
  if (is.null(info)) return(Inf)
  kb <- function(key) {
    line <- grep(paste0("^", key, ":"), info, value = TRUE)
    if (length(line) != 1L) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  avail <- kb("MemAvailable")
  if (is.na(avail)) return(Inf)
  swap <- kb("SwapFree")
  avail + if (is.na(swap)) 0 else swap
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  k <- max(1L, min(length(units), floor(log(max(bytes, 1), 1024)) + 1L))
  sprintf("%.1f %s", bytes / 1024^(k - 1), units[k])
}

# The "dist" of a native distance routine (`routine`: "C_beta_div" or
# "C_unifrac") called with `args`, a list of its arguments in order with
# elements named `pairs` and `cpus`, labelled as vegan::vegdist() labels its
# results: attributes "method" (the measure) and "call". `tab` is the table
# as as_table() gives it. With `chunks`, the pairs are split into that many
# contiguous blocks of near-equal size, computed as futures under the current
# future::plan() (see dist_blocks()); `cpus` is then the thread count the
# user asked for, NULL leaving each worker its own.
#
# A result of n(n - 1)/2 doubles may hold gigabytes and must not be copied:
# `attr<-` modifies an object in place only when one variable refers to it,
# so the result is made in the frame that labels it (a value returned
# through another closure's promise may still count as shared).
dist_result <- function(method, call, routine, args, tab, chunks = NULL, cpus = NULL,
                        label = "Computing distances") {
  n <- n_samples_of(tab$table, tab$margin)
  if (!is.na(n) && n >= 2) check_dist_memory(n)
  if (!is.null(chunks) && !is.na(n) && n >= 2) {
    if (!is.null(args$pairs))
      stop_arg("chunks", "splits the work on all pairs; it cannot be combined with `pairs`.")
    return(dist_blocks(routine, args, n, sample_names_of(tab$table, tab$margin), chunks,
                       cpus, label, method, call))
  }
  bar <- progress_start(label)
  on.exit(progress_stop(bar))
  d <- do.call(.Call, c(list(native_routine(routine)), unname(args)))
  attr(d, "method") <- method
  attr(d, "call") <- call
  d
}

native_routine <- function(routine) get(routine, envir = asNamespace("vornix"), inherits = FALSE)

# Pairs first..last (1-based numbers in "dist" order) computed on this
# process, with `cpus` threads or else this process's own default: the
# values of those pairs as a plain double vector.
pair_block <- function(routine, args, first, last, cpus = NULL) {
  fn <- native_routine(routine)
  args$cpus <- check_cpus(cpus)
  args$pairs <- structure(c(first, last), class = "vornix_pair_range")
  do.call(.Call, c(list(fn), unname(args)))
}

# All pairs of n samples in `chunks` blocks. Blocks are futures of the
# current plan: each worker receives the table as it is (sparse tables stay
# sparse), computes its block with its own thread count and returns only its
# block's values. The result is allocated once and every block's values are
# written into it as soon as they are collected; at most as many blocks as
# the plan has workers are in flight, and the values of a block are held by
# this process only between its collection and its copy, so no second
# n x n copy is ever made. Bitwise the values of one call: every distance is
# computed by the same code from the same table.
dist_blocks <- function(routine, args, n, labels, chunks, cpus, label, method, call) {
  if (!requireNamespace("future", quietly = TRUE))
    stop_arg("chunks", "needs the package future (install.packages(\"future\")).")
  n_pairs <- n * (n - 1) / 2
  chunks <- min(chunks, n_pairs)
  ends <- floor(seq_len(chunks) * n_pairs / chunks)
  starts <- c(1, ends[-chunks] + 1)
  workers <- future::nbrOfWorkers()
  window <- if (is.finite(workers)) max(1L, min(chunks, workers)) else chunks
  res <- numeric(n_pairs)
  block_fn <- pair_block
  show <- progress_wanted()
  if (show) {
    bar <- cli::cli_progress_bar(label, total = chunks)
    on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  }
  launch <- function(k) {
    first <- starts[k]
    last <- ends[k]
    future::future(block_fn(routine, args, first, last, cpus), seed = NULL,
                   packages = "vornix",
                   globals = list(block_fn = block_fn, routine = routine, args = args,
                                  first = first, last = last, cpus = cpus))
  }
  pending <- vector("list", chunks)
  next_k <- 1
  for (k in seq_len(chunks)) {
    while (next_k <= chunks && next_k < k + window) {
      pending[[next_k]] <- launch(next_k)
      next_k <- next_k + 1
    }
    vals <- future::value(pending[[k]])
    pending[k] <- list(NULL)
    if (!is.double(vals) || length(vals) != ends[k] - starts[k] + 1)
      stop("A block of pairs came back malformed from its worker.", call. = FALSE)
    res[starts[k]:ends[k]] <- vals
    rm(vals)
    if (show) cli::cli_progress_update(id = bar)
  }
  # The attributes of the native result, in its order.
  attr(res, "class") <- "dist"
  attr(res, "Size") <- as.integer(n)
  attr(res, "Diag") <- FALSE
  attr(res, "Upper") <- FALSE
  attr(res, "Labels") <- labels
  attr(res, "method") <- method
  attr(res, "call") <- call
  res
}

#' Large studies: threads, progress, interrupts and clusters
#'
#' How vornix behaves on tables of tens of thousands of samples.
#'
#' @section Threads:
#' Every function runs on `cpus` threads: by default
#' `getOption("vornix.cpus")`, else `parallelly::availableCores()`, which
#' honours what the session was given rather than what the machine has:
#' cgroup CPU quotas (containers), SLURM, PBS and SGE allocations,
#' `options(mc.cores)` and `OMP_NUM_THREADS` / `OMP_THREAD_LIMIT`. Results do
#' not depend on the number of threads.
#'
#' @section Interrupts and progress:
#' Long calls answer an interrupt (Ctrl-C, Esc, or a SIGINT) within a
#' fraction of a second: the threads stop, all working memory is released and
#' R's interrupt is raised as for any R function, so
#' `tryCatch(..., interrupt = )` sees it. A call that runs for more than about
#' two seconds shows a progress bar (package cli; the delay is
#' `getOption("cli.progress_show_after")`). Bars are shown in interactive
#' sessions; `options(vornix.progress = FALSE)` turns them off and
#' `options(vornix.progress = TRUE)` turns them on elsewhere (Rscript, knitr).
#'
#' @section Memory:
#' A "dist" of n samples holds n (n - 1) / 2 doubles: 10 GB for 50,000
#' samples. vornix makes no second copy of it. When the memory available to
#' the session (on Linux, the kernel's estimate of available memory plus free
#' swap) cannot hold it, [beta_div()] and [unifrac()] stop before any work,
#' saying how much is needed.
#'
#' Besides the result, [unifrac()] holds branch weights only for the branches
#' that the samples observe: for each run of 8 consecutive samples, 64 bytes
#' per branch that one of them observes (twice that for "generalized" and
#' "variance_adjusted"). For 50,000 samples of about 300 taxa each over a
#' 20,000-tip tree that is about 3.7 GB; a table whose samples each observe
#' most of the tree needs up to 8 bytes per sample and branch.
#'
#' @section Splitting the work over several processes or machines:
#' With `chunks = k`, [beta_div()] and [unifrac()] split all pairs of samples
#' into k contiguous blocks of near-equal size and compute them as futures
#' (package future) under whatever `future::plan()` is set: `sequential`,
#' `multisession` (other R processes of this machine), `cluster` (R
#' processes on other machines) or a job scheduler through
#' future.batchtools. Each worker receives the table as it is, sparse tables
#' staying sparse, and runs the native code with its own thread count (its
#' own `parallelly::availableCores()`, or `cpus` when given), and sends back
#' the values of its block only. The blocks are written into one "dist" as
#' they arrive: the result is identical, bit for bit, to that of a single
#' call. At most as many blocks as the plan has workers are in flight at a
#' time; use a few blocks per worker so that a slow worker does not hold up
#' the others.
#'
#' On a SLURM cluster with the package future.batchtools, each block becomes
#' a job of its own:
#' \preformatted{
#' library(future.batchtools)
#' # slurm.tmpl: a batchtools template, e.g. from
#' # system.file("templates", "slurm-simple.tmpl", package = "batchtools")
#' plan(batchtools_slurm, template = "slurm.tmpl",
#'      resources = list(ncpus = 16, memory = "8GB", walltime = 3600))
#' d <- beta_div(counts, "bray", chunks = 50)
#' u <- unifrac(counts, tree, "weighted", chunks = 50)
#' }
#' Every job sees the cores SLURM gave it (`--cpus-per-task`, from `ncpus`)
#' through `parallelly::availableCores()`. vornix must be installed where
#' the jobs run. The session that collects the blocks needs memory for the
#' whole result; each job needs the table plus its block.
#'
#' @name vornix_large
#' @aliases vornix.progress vornix.cpus
NULL
