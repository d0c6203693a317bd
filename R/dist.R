# "dist" results: pair numbers and the checks of `pairs`, the check of a
# "dist" argument, the memory a result needs, and the path of every
# distance call: one native call, or all pairs in blocks computed under the
# user's future::plan().

# Pair numbers of R's "dist" order: pair (i, j), 1-based, i < j, of n samples
# is (i - 1) n - (i - 1) i / 2 + (j - i).
pair_number <- function(i, j, n) {
  lo <- pmin(i, j) - 1
  hi <- pmax(i, j) - 1
  lo * n - lo * (lo + 1) / 2 + (hi - lo)
}

# `pairs` checked against the table of `as_table()`. A malformed table has no
# sample count: the native loader then reports it.
table_pairs <- function(pairs, tab) {
  n <- tab_n_samples(tab)
  if (is.na(n)) return(NULL)
  check_pairs(pairs, n, tab_sample_names(tab))
}

# `pairs`: NULL (all pairs), a vector of pair numbers, or a two-column matrix
# of sample indices or sample names. Returns NULL or pair numbers (integer
# while they fit, double beyond).
check_pairs <- function(pairs, n, sample_names) {
  if (is.null(pairs)) return(NULL)
  n_pairs <- n * (n - 1) / 2
  if (is.matrix(pairs) || is.data.frame(pairs)) {
    pairs <- as.matrix(pairs)
    if (ncol(pairs) != 2L)
      stop_arg("pairs", "must be NULL, pair numbers, or a two-column matrix of samples.")
    if (is.character(pairs)) {
      if (is.null(sample_names))
        stop_arg("pairs", "names samples, but the table has no sample names.")
      idx <- match(pairs, sample_names)
      if (anyNA(idx))
        stop_arg("pairs", "names samples that are not in the table: ",
                 paste(utils::head(unique(pairs[is.na(idx)]), 5), collapse = ", "), ".")
      idx <- matrix(idx, ncol = 2L)
    } else if (is.numeric(pairs)) {
      idx <- pairs
      if (anyNA(idx) || any(idx < 1 | idx > n | idx != floor(idx)))
        stop_arg("pairs", "must hold sample indices between 1 and ", n, ".")
    } else {
      stop_arg("pairs", "must be NULL, pair numbers, or a two-column matrix of samples.")
    }
    if (any(idx[, 1] == idx[, 2]))
      stop_arg("pairs", "pairs a sample with itself.")
    p <- pair_number(idx[, 1], idx[, 2], n)
  } else if (is.numeric(pairs)) {
    p <- as.vector(pairs)
    # One pass for the bounds, without temporary vectors: a listed block of
    # pairs may hold millions.
    r <- if (length(p) && !anyNA(p)) range(p) else c(1, 1)
    if (anyNA(p) || r[1] < 1 || r[2] > n_pairs || (is.double(p) && any(p != floor(p))))
      stop_arg("pairs", "must hold pair numbers between 1 and ", format(n_pairs), ".")
  } else {
    stop_arg("pairs", "must be NULL, pair numbers, or a two-column matrix of samples.")
  }
  if (n_pairs <= .Machine$integer.max) as.integer(p) else as.double(p)
}

# A "dist" object as R's own functions and vegan make it: n = attr "Size"
# samples, n (n - 1) / 2 numeric distances, and "Labels" either absent or
# one per sample. Checked before any work: a wrong "Labels" would otherwise
# only fail once the result is labelled. Returns n.
check_dist <- function(d, arg = "d") {
  if (!inherits(d, "dist"))
    stop_arg(arg, "must be a \"dist\" object (from beta_div(), unifrac(), ",
             "vegan::vegdist() or stats::dist()).")
  n <- attr(d, "Size")
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 ||
      length(d) != n * (n - 1) / 2)
    stop_arg(arg, "is not a valid \"dist\" object: its length does not match ",
             "its \"Size\" attribute.")
  labels <- attr(d, "Labels")
  if (!is.null(labels) && length(labels) != n)
    stop_arg(arg, "is not a valid \"dist\" object: it has ", length(labels),
             " labels (its \"Labels\" attribute) for ", n, " samples.")
  if (!is.numeric(d)) stop_arg(arg, "must hold numeric distances.")
  n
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
  n <- tab_n_samples(tab)
  if (!is.na(n) && n >= 2) check_dist_memory(n)
  if (!is.null(chunks) && !is.na(n) && n >= 2) {
    if (!is.null(args$pairs))
      stop_arg("chunks", "splits the work on all pairs; it cannot be combined with `pairs`.")
    return(dist_blocks(routine, args, n, tab_sample_names(tab), chunks,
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
  bar <- progress_start(label, native = FALSE)
  on.exit(progress_stop(bar), add = TRUE)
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
    progress_update(bar, k, chunks)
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
#' @section Which path a call takes:
#' With `options(vornix.verbose = TRUE)`, [beta_div()] and [unifrac()] print
#' how they compute: the measure and the table's size, which pairs, and the
#' path: the merge of two samples' stored taxa, bit sets of the taxa
#' (presence measures), or dense or masked tiles of samples; the instruction
#' set of the kernel (AVX-512, AVX2 or portable); how the work is dealt and
#' to how many threads. It answers questions such as "why is this table
#' slower than that one?" and changes no result.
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
#' @aliases vornix.progress vornix.cpus vornix.verbose
NULL
