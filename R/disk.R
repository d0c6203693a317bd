# Distances larger than memory: all pairs written to an HDF5 file in blocks
# as they are computed, resumable, and read back whole, in part, or streamed
# (principal coordinates).
#
# The file is written and read through rhdf5. Measured on this package's
# development machine (2 GB written in blocks of 256 MB, each block followed
# by a flush): rhdf5 wrote doubles at about 3.8 GB/s and single precision
# (converted by the HDF5 library) at 1.4 GB/s; hdf5r wrote 2.1 and 0.3 GB/s
# (it converts to single precision in R). The disk itself took about
# 0.5 GB/s with fsync, so the binding costs little next to it, and rhdf5
# reads BIOM files here already.

#' Write distances to an HDF5 file
#'
#' Where and how [beta_div()] and [unifrac()] write all distances of a table
#' to disk when they are given `file =`: a path alone means double precision
#' and blocks of about 1 GB; `dist_file()` sets the precision and the block
#' size.
#'
#' @param path the file to write (usually ending in ".h5").
#' @param precision "double" (the default: the values are bitwise those of
#'   the "dist" the same call returns in memory) or "single": IEEE single
#'   precision, half the size, each distance rounded to 24 significant bits
#'   (a relative error of at most \eqn{2^{-24}}{2^-24}, about 6e-8; values
#'   beyond about 3.4e38 become infinite, and NA becomes NaN).
#' @param block_memory bytes of memory for one block of distances, the unit
#'   in which they are computed, written and read back: by default
#'   `getOption("vornix.block_memory")`, else \eqn{2^{30}}{2^30} (1 GiB).
#' @return An object of class "vornix_dist_target" for the `file` argument.
#' @seealso [vornix_disk] for the file's layout, resuming, clusters and
#'   what can be done with the result.
#' @examples
#' counts <- matrix(rpois(60, 5), nrow = 6,
#'                  dimnames = list(paste0("s", 1:6), paste0("t", 1:10)))
#' f <- tempfile(fileext = ".h5")
#' if (requireNamespace("rhdf5", quietly = TRUE)) {
#'   h <- beta_div(counts, "bray", file = dist_file(f, precision = "single"))
#'   h
#'   as.dist(h)
#' }
#' unlink(f)
#' @export
dist_file <- function(path, precision = "double", block_memory = NULL) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    stop_arg("path", "must be the path of a file (a single string).")
  precision <- match_choice(precision, c(double = "double", single = "single"), "precision")
  if (!is.null(block_memory)) check_block_memory(block_memory, "block_memory")
  structure(list(path = path, precision = precision, block_memory = block_memory),
            class = "vornix_dist_target")
}

#' @export
print.vornix_dist_target <- function(x, ...) {
  cat(sprintf("Distances to be written to \"%s\" in %s precision\n", x$path, x$precision))
  invisible(x)
}

check_block_memory <- function(bytes, arg) {
  if (!is.numeric(bytes) || length(bytes) != 1L || is.na(bytes) || bytes < 1024 ||
      !is.finite(bytes))
    stop_arg(arg, "must be a number of bytes, at least 1024 (e.g. 2^30 for 1 GiB).")
  as.double(bytes)
}

# Bytes of one block: the target's, else the option's, else 1 GiB.
block_memory <- function(target = NULL) {
  if (!is.null(target$block_memory)) return(target$block_memory)
  opt <- getOption("vornix.block_memory", NULL)
  if (is.null(opt)) 2^30 else check_block_memory(opt, "options(vornix.block_memory)")
}

# `file` of beta_div() and unifrac(): a path or a dist_file().
as_dist_target <- function(file) {
  if (inherits(file, "vornix_dist_target")) return(file)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    stop_arg("file", "must be the path of an HDF5 file or a dist_file().")
  dist_file(file)
}

need_hdf5 <- function(arg) {
  if (!requireNamespace("rhdf5", quietly = TRUE))
    stop_arg(arg, "needs the package rhdf5 to write and read HDF5 files (Bioconductor: ",
             "BiocManager::install(\"rhdf5\"); Debian: r-bioc-rhdf5).")
}

disk_format <- "vornix distances"
disk_version <- 1L

# ---- HDF5 access ----

# Opens a file that must be one of vornix's distance files: its handle and
# attributes, as list(fid, attrs). Every way it can fail is a one-line
# error naming `arg` and the file.
h5_open_dist <- function(path, arg, write = FALSE) {
  shown <- dQuote(path, FALSE)
  if (!file.exists(path)) stop_arg(arg, shown, " does not exist.")
  if (!isTRUE(suppressWarnings(tryCatch(rhdf5::H5Fis_hdf5(path), error = function(e) FALSE))))
    stop_arg(arg, shown, " is not an HDF5 file (nor a complete one: a truncated copy ",
             "loses its header).")
  fid <- tryCatch(suppressWarnings(rhdf5::H5Fopen(
    path, flags = if (write) "H5F_ACC_RDWR" else "H5F_ACC_RDONLY")),
    error = function(e) NULL)
  if (is.null(fid))
    stop_arg(arg, shown, " cannot be opened as HDF5: it is truncated or damaged",
             if (write) ", or cannot be written here" else "", ".")
  ok <- FALSE
  on.exit(if (!ok) rhdf5::H5Fclose(fid))
  attrs <- tryCatch(lapply(suppressWarnings(rhdf5::h5readAttributes(fid, "/")), as.vector),
                    error = function(e) NULL)
  if (!identical(attrs$format, disk_format))
    stop_arg(arg, shown, " is an HDF5 file that vornix did not write (it holds no ",
             "vornix distances); vornix neither reads nor overwrites it.")
  if (!is.numeric(attrs$format_version) || attrs$format_version > disk_version)
    stop_arg(arg, shown, " was written by a newer version of vornix; update vornix to read it.")
  n <- attrs$size
  shape <- function(name) tryCatch(suppressWarnings({
    did <- rhdf5::H5Dopen(fid, name)
    on.exit(rhdf5::H5Dclose(did))
    sp <- rhdf5::H5Dget_space(did)
    on.exit(rhdf5::H5Sclose(sp), add = TRUE)
    rhdf5::H5Sget_simple_extent_dims(sp)$size
  }), error = function(e) NA)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 2 ||
      !isTRUE(all.equal(shape("dist"), n * (n - 1) / 2)) ||
      !isTRUE(all.equal(shape("blocks"), attrs$n_blocks)))
    stop_arg(arg, shown, " is damaged: its distances or its record of blocks do not ",
             "match its size.")
  ok <- TRUE
  list(fid = fid, attrs = attrs)
}

h5_dataset <- function(fid, name) rhdf5::H5Dopen(fid, name)

# Writes `vals` at positions start .. start + length(vals) - 1 (1-based) of
# the 1-D dataset `did`.
h5_write_range <- function(did, vals, start) {
  fs <- rhdf5::H5Dget_space(did)
  on.exit(rhdf5::H5Sclose(fs))
  rhdf5::H5Sselect_hyperslab(fs, start = start, count = length(vals))
  ms <- rhdf5::H5Screate_simple(length(vals))
  on.exit(rhdf5::H5Sclose(ms), add = TRUE)
  rhdf5::H5Dwrite(did, vals, h5spaceMem = ms, h5spaceFile = fs)
  invisible()
}

# Reads positions start .. start + count - 1 (1-based) of `did` as doubles:
# into `buf` at `at` when given (in place: `buf` must not be shared), else
# into a new vector.
h5_read_range <- function(did, start, count, buf = NULL, at = 1) {
  fs <- rhdf5::H5Dget_space(did)
  on.exit(rhdf5::H5Sclose(fs))
  rhdf5::H5Sselect_hyperslab(fs, start = start, count = count)
  ms <- rhdf5::H5Screate_simple(if (is.null(buf)) count else length(buf))
  on.exit(rhdf5::H5Sclose(ms), add = TRUE)
  if (is.null(buf)) return(as.double(rhdf5::H5Dread(did, h5spaceFile = fs, h5spaceMem = ms)))
  rhdf5::H5Sselect_hyperslab(ms, start = at, count = count)
  rhdf5::H5Dread(did, h5spaceFile = fs, h5spaceMem = ms, buf = buf)
  invisible(buf)
}

# Blocks marked complete in the file, as a logical vector.
h5_blocks_done <- function(fid, n_blocks) {
  did <- h5_dataset(fid, "blocks")
  on.exit(rhdf5::H5Dclose(did))
  as.integer(rhdf5::H5Dread(did)) == 1L
}

# ---- writing ----

# The fingerprints of a call's inputs: the table (its values, names, class
# and orientation), the tree (as matched to the table) and the parameters
# (measure, normalization, its numbers, precision). Hashes of the objects
# themselves (xxHash64, native): a few tenths of a second per GB of table.
disk_fingerprints <- function(routine, args, precision) {
  fp <- function(x) .Call(C_disk_fingerprint, x)
  params <- args[setdiff(names(args), c("x", "tree", "pairs", "cpus", "margin"))]
  c(table = fp(list(args$x, args$margin)),
    tree = if (is.null(args$tree)) "none" else fp(args$tree),
    parameters = fp(list(routine, params, precision)))
}

# All pairs of the table of `tab` written to `target` (dist_file()) by the
# native routine `routine` with `args` (as dist_result() takes them), in
# blocks: computed on this process with `args$cpus` threads, or, with
# `chunks`, as futures of the current plan. A file that this same call began
# is completed: only its missing blocks are computed. Returns the handle of
# the file.
dist_to_file <- function(target, method, call, routine, args, tab, chunks = NULL,
                         cpus = NULL, label = "Computing distances") {
  target <- as_dist_target(target)
  need_hdf5("file")
  if (!is.null(args$pairs))
    stop_arg("file", "receives all pairs; it cannot be combined with `pairs`.")
  n <- n_samples_of(tab$table, tab$margin)
  if (is.na(n)) {
    # A malformed table: the native loader names the fault.
    args$pairs <- structure(c(1, 1), class = "vornix_pair_range")
    do.call(.Call, c(list(native_routine(routine)), unname(args)))
    stop_arg("x", "must be ", accepted_tables, ".")
  }
  if (n < 2) stop_arg("x", "must hold at least 2 samples to write distances to a file.")
  labels <- sample_names_of(tab$table, tab$margin)
  path <- target$path
  n_pairs <- n * (n - 1) / 2
  fps <- disk_fingerprints(routine, args, target$precision)
  text <- paste(deparse(call, width.cutoff = 500L), collapse = " ")

  if (file.exists(path)) {
    f <- h5_open_dist(path, "file", write = TRUE)
    fid <- f$fid
    on.exit(rhdf5::H5Fclose(fid))
    a <- f$attrs
    shown <- dQuote(path, FALSE)
    for (what in names(fps)) {
      if (!identical(a[[paste0("fingerprint_", what)]], fps[[what]]))
        stop_arg("file", shown, " holds distances of another ",
                 c(table = "table", tree = "tree",
                   parameters = "measure or parameters")[[what]],
                 " (begun by ", a$call, "); remove the file or choose another to start anew.")
    }
    if (!identical(a$precision, target$precision))
      stop_arg("file", shown, " holds ", a$precision, "-precision distances; this call ",
               "asks for ", target$precision, " precision.")
    block_pairs <- a$block_pairs
    n_blocks <- a$n_blocks
  } else {
    if (!dir.exists(dirname(path)))
      stop_arg("file", "is in a folder that does not exist: ", dQuote(dirname(path), FALSE), ".")
    window <- if (is.null(chunks)) 1 else max(1, chunks)
    n_blocks <- max(ceiling(n_pairs * 8 / block_memory(target)), window)
    n_blocks <- min(n_blocks, n_pairs)
    # Blocks of whole chunks: no chunk is written by two blocks.
    chunk <- min(ceiling(n_pairs / n_blocks), 2^17)
    block_pairs <- ceiling(ceiling(n_pairs / n_blocks) / chunk) * chunk
    n_blocks <- ceiling(n_pairs / block_pairs)
    fid <- h5_create_dist(path, n, labels, method, text, target$precision, fps,
                          block_pairs, n_blocks, chunk)
    on.exit(rhdf5::H5Fclose(fid))
  }
  done <- h5_blocks_done(fid, n_blocks)
  todo <- which(!done)
  if (length(todo)) {
    dist_id <- h5_dataset(fid, "dist")
    on.exit(rhdf5::H5Dclose(dist_id), add = TRUE, after = FALSE)
    block_id <- h5_dataset(fid, "blocks")
    on.exit(rhdf5::H5Dclose(block_id), add = TRUE, after = FALSE)
    first <- function(k) (k - 1) * block_pairs + 1
    last <- function(k) min(k * block_pairs, n_pairs)
    # A block is marked complete only once its values are in the file: an
    # interrupted, killed or failed run leaves every marked block whole.
    store <- function(k, vals) {
      if (!is.double(vals) || length(vals) != last(k) - first(k) + 1)
        stop("A block of pairs came back malformed from its worker.", call. = FALSE)
      h5_write_range(dist_id, vals, first(k))
      rhdf5::H5Fflush(fid)
      h5_write_range(block_id, 1L, k)
      rhdf5::H5Fflush(fid)
      hook <- getOption("vornix.disk_block_written")  # for the tests of resuming
      if (is.function(hook)) hook(k)
    }
    compute_blocks(todo, first, last, store, routine, args, chunks, cpus, label)
  }
  rhdf5::h5writeAttribute(1L, fid, "complete", asScalar = TRUE)
  rhdf5::H5Fflush(fid)
  dist_file_handle(path, n, labels, method, call, target$precision, n_blocks, n_blocks)
}

# Creates the file: its attributes, labels, completion record and the
# distance dataset, chunked, without fill (unwritten blocks take no space).
h5_create_dist <- function(path, n, labels, method, call_text, precision, fps,
                           block_pairs, n_blocks, chunk) {
  fid <- tryCatch(suppressWarnings(rhdf5::H5Fcreate(path)), error = function(e) NULL)
  if (is.null(fid)) stop_arg("file", dQuote(path, FALSE), " cannot be created.")
  ok <- FALSE
  on.exit(if (!ok) {
    rhdf5::H5Fclose(fid)
    unlink(path)
  })
  n_pairs <- n * (n - 1) / 2
  sid <- rhdf5::H5Screate_simple(n_pairs)
  pl <- rhdf5::H5Pcreate("H5P_DATASET_CREATE")
  rhdf5::H5Pset_chunk(pl, chunk)
  rhdf5::H5Pset_fill_time(pl, "H5D_FILL_TIME_NEVER")
  did <- rhdf5::H5Dcreate(fid, "dist",
                          if (precision == "double") "H5T_IEEE_F64LE" else "H5T_IEEE_F32LE",
                          sid, dcpl = pl)
  rhdf5::H5Dclose(did)
  rhdf5::H5Pclose(pl)
  rhdf5::H5Sclose(sid)
  bid <- rhdf5::H5Dcreate(fid, "blocks", "H5T_STD_U8LE", rhdf5::H5Screate_simple(n_blocks))
  rhdf5::H5Dwrite(bid, integer(n_blocks))
  rhdf5::H5Dclose(bid)
  if (!is.null(labels)) {
    # Variable-length UTF-8 strings: h5py gives them back as str (asstr()).
    rhdf5::h5createDataset(fid, "labels", dims = n, storage.mode = "character", size = NULL,
                           encoding = "UTF-8", chunk = n, level = 0)
    rhdf5::h5writeDataset(enc2utf8(as.character(labels)), fid, "labels")
  }
  attrs <- list(format = disk_format, format_version = disk_version,
                order = paste("R \"dist\" order: pairs (i, j), i < j, by columns of the lower",
                              "triangle: (1, 2), (1, 3), ..., (1, n), (2, 3), ..., (n - 1, n)"),
                size = as.integer(n), n_pairs = n_pairs, method = method,
                precision = precision, call = call_text, block_pairs = block_pairs,
                n_blocks = as.integer(n_blocks), complete = 0L,
                fingerprint_table = fps[["table"]], fingerprint_tree = fps[["tree"]],
                fingerprint_parameters = fps[["parameters"]],
                vornix_version = as.character(utils::packageVersion("vornix")))
  for (name in names(attrs)) {
    v <- attrs[[name]]
    if (is.character(v)) {
      rhdf5::h5writeAttribute(enc2utf8(v), fid, name, asScalar = TRUE,
                              variableLengthString = TRUE, encoding = "UTF-8")
    } else {
      rhdf5::h5writeAttribute(v, fid, name, asScalar = TRUE)
    }
  }
  rhdf5::H5Fflush(fid)
  ok <- TRUE
  fid
}

# Blocks `todo` computed and handed to store(k, values) as they come: one
# after the other on this process, or, with `chunks`, as futures of the
# current plan with at most as many in flight as the plan has workers, each
# stored as soon as it is resolved.
compute_blocks <- function(todo, first, last, store, routine, args, chunks, cpus, label) {
  show <- progress_wanted()
  if (show) {
    bar <- cli::cli_progress_bar(label, total = length(todo))
    on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  }
  tick <- function() if (show) cli::cli_progress_update(id = bar)
  if (is.null(chunks)) {
    for (k in todo) {
      store(k, pair_block(routine, args, first(k), last(k), args$cpus))
      tick()
    }
    return(invisible())
  }
  if (!requireNamespace("future", quietly = TRUE))
    stop_arg("chunks", "needs the package future (install.packages(\"future\")).")
  workers <- future::nbrOfWorkers()
  window <- if (is.finite(workers)) max(1L, min(length(todo), workers)) else length(todo)
  block_fn <- pair_block
  launch <- function(k) {
    f0 <- first(k)
    l0 <- last(k)
    future::future(block_fn(routine, args, f0, l0, cpus), seed = NULL, packages = "vornix",
                   globals = list(block_fn = block_fn, routine = routine, args = args,
                                  f0 = f0, l0 = l0, cpus = cpus))
  }
  args$cpus <- NULL  # each worker takes its own thread count unless `cpus` was given
  pending <- list()
  queue <- todo
  while (length(queue) || length(pending)) {
    while (length(queue) && length(pending) < window) {
      pending[[as.character(queue[1])]] <- launch(queue[1])
      queue <- queue[-1]
    }
    ready <- names(pending)[vapply(pending, future::resolved, NA)]
    if (!length(ready)) {
      Sys.sleep(0.05)
      next
    }
    for (key in ready) {
      vals <- future::value(pending[[key]])
      pending[[key]] <- NULL
      store(as.numeric(key), vals)
      rm(vals)
      tick()
    }
  }
  invisible()
}

# ---- the handle ----

dist_file_handle <- function(path, n, labels, method, call, precision, n_blocks, n_done) {
  structure(list(file = normalizePath(path), dataset = "/dist", size = as.integer(n),
                 labels = labels, method = method, call = call, precision = precision,
                 n_blocks = as.integer(n_blocks), blocks_done = as.integer(n_done)),
            class = "vornix_dist_file")
}

#' Open a file of distances
#'
#' The handle of an HDF5 file that [beta_div()] or [unifrac()] wrote with
#' `file =` (see [vornix_disk]), as those calls return it: for [pcoa_dist()],
#' [as.dist()][stats::as.dist] and [dist_subset()].
#'
#' @param path the file.
#' @return An object of class "vornix_dist_file": a list of `file` (the
#'   absolute path), `dataset` ("/dist"), `size` (the number of samples),
#'   `labels`, `method`, `call`, `precision`, `n_blocks` and `blocks_done`.
#' @export
read_dist_file <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path))
    stop_arg("path", "must be the path of a file (a single string).")
  need_hdf5("path")
  f <- h5_open_dist(path, "path")
  on.exit(rhdf5::H5Fclose(f$fid))
  a <- f$attrs
  labels <- if (rhdf5::H5Lexists(f$fid, "labels"))
    as.character(rhdf5::h5read(f$fid, "labels", drop = TRUE))
  call <- tryCatch(str2lang(a$call), error = function(e) a$call)
  done <- sum(h5_blocks_done(f$fid, a$n_blocks))
  dist_file_handle(path, a$size, labels, a$method, call, a$precision, a$n_blocks, done)
}

#' @export
print.vornix_dist_file <- function(x, ...) {
  n <- x$size
  n_pairs <- n * (n - 1) / 2
  bytes <- n_pairs * if (x$precision == "double") 8 else 4
  cat(sprintf("Distances on disk: %s (dataset \"%s\")\n", dQuote(x$file, FALSE), x$dataset))
  cat(sprintf("  %s between %s samples: %s pairs in %s precision, %s\n",
              x$method, format(n, big.mark = ","), format(n_pairs, big.mark = ",",
                                                           scientific = FALSE),
              x$precision, format_bytes(bytes)))
  if (x$blocks_done < x$n_blocks)
    cat(sprintf("  Incomplete: %d of %d blocks written; run the call again to finish it.\n",
                x$blocks_done, x$n_blocks))
  cat(sprintf("  In memory, as.dist() needs %s.\n", format_bytes(8 * n_pairs)))
  invisible(x)
}

#' @export
labels.vornix_dist_file <- function(object, ...) object$labels

# The file of a handle opened for reading, with its distances dataset, after
# checking that it is complete; the caller closes both (on.exit).
open_handle <- function(h, arg) {
  need_hdf5(arg)
  f <- h5_open_dist(h$file, arg)
  done <- h5_blocks_done(f$fid, f$attrs$n_blocks)
  if (!all(done)) {
    rhdf5::H5Fclose(f$fid)
    stop_arg(arg, "is incomplete: ", sum(!done), " of ", length(done), " blocks of ",
             dQuote(h$file, FALSE), " are missing; run the call that wrote it again to finish it.")
  }
  f$did <- h5_dataset(f$fid, "dist")
  f
}

# Why the distances of n samples cannot be read into memory ("the
# distances of ... need ... of memory, but only ... are available"), or NULL
# when they can.
memory_shortfall <- function(n) {
  bytes <- 8 * n * (n - 1) / 2
  free <- available_memory()
  if (bytes < 2^28 || !is.finite(free) || bytes <= free) return(NULL)
  sprintf("the distances of %s samples need %s of memory, but only %s are available",
          format(n, big.mark = ","), format_bytes(bytes), format_bytes(free))
}

#' @rdname vornix_disk
#' @param m a "vornix_dist_file" handle.
#' @param diag,upper as for [stats::as.dist()]: how a printed "dist" looks.
#' @importFrom stats as.dist
#' @export
as.dist.vornix_dist_file <- function(m, diag = FALSE, upper = FALSE) {
  n <- m$size
  n_pairs <- n * (n - 1) / 2
  short <- memory_shortfall(n)
  if (!is.null(short))
    stop("as.dist(): ", short, "; take a subset of samples with dist_subset(), or give ",
         "the file to pcoa_dist(), permanova() or dispersion_test().", call. = FALSE)
  f <- open_handle(m, "m")
  on.exit({
    rhdf5::H5Dclose(f$did)
    rhdf5::H5Fclose(f$fid)
  })
  res <- numeric(n_pairs)
  step <- pairs_per_read()
  for (s in seq(1, n_pairs, by = step)) h5_read_range(f$did, s, min(step, n_pairs - s + 1), res, s)
  attr(res, "class") <- "dist"
  attr(res, "Size") <- as.integer(n)
  attr(res, "Diag") <- diag
  attr(res, "Upper") <- upper
  attr(res, "Labels") <- m$labels
  attr(res, "method") <- m$method
  attr(res, "call") <- m$call
  res
}

#' The distances of a subset of samples
#'
#' A "dist" of some samples of a larger one, in the order given, for R tools
#' that need one in memory. From a file of distances (see [vornix_disk])
#' only the stretches of the file that hold the chosen pairs are read: one
#' per sample, from its first to its last chosen partner.
#'
#' @param d a "dist" object, or the handle of a file of distances from
#'   [beta_div()], [unifrac()] or [read_dist_file()].
#' @param samples the samples to keep: their labels, their positions (1 to
#'   n), or a logical vector of n values.
#' @return A "dist" object of the chosen samples, with the labels and the
#'   attributes "method" and "call" of `d`.
#' @examples
#' d <- dist(matrix(1:20, 5, dimnames = list(letters[1:5], NULL)))
#' dist_subset(d, c("e", "a", "c"))
#' @export
dist_subset <- function(d, samples) {
  file <- inherits(d, "vornix_dist_file")
  n <- if (file) d$size else check_dist(d)
  labels <- if (file) d$labels else attr(d, "Labels")
  idx <- subset_index(samples, n, labels)
  m <- length(idx)
  o <- sort(idx)
  sorted <- numeric(m * (m - 1) / 2)
  if (m >= 2) {
    if (file) {
      f <- open_handle(d, "d")
      on.exit({
        rhdf5::H5Dclose(f$did)
        rhdf5::H5Fclose(f$fid)
      })
    }
    at <- 0
    for (i in seq_len(m - 1L)) {
      a <- o[i]
      b <- o[(i + 1L):m]
      # The stretch of column a from its first to its last chosen partner.
      base <- pair_number(a, b[1], n)
      len <- b[length(b)] - b[1] + 1
      vals <- if (file) h5_read_range(f$did, base, len) else d[base + seq_len(len) - 1]
      sorted[at + seq_along(b)] <- vals[b - b[1] + 1]
      at <- at + length(b)
    }
  }
  # From sorted order to the order asked for.
  r <- match(idx, o)
  res <- if (m >= 2) {
    ij <- which(lower.tri(matrix(0, m, m)), arr.ind = TRUE)
    sorted[pair_number(r[ij[, 2]], r[ij[, 1]], m)]
  } else numeric(0)
  structure(res, class = "dist", Size = as.integer(m), Diag = FALSE, Upper = FALSE,
            Labels = if (!is.null(labels)) labels[idx],
            method = if (file) d$method else attr(d, "method"),
            call = if (file) d$call else attr(d, "call"))
}

subset_index <- function(samples, n, labels) {
  if (is.logical(samples)) {
    if (length(samples) != n || anyNA(samples))
      stop_arg("samples", "must be ", n, " TRUE/FALSE values (one per sample) when logical.")
    return(which(samples))
  }
  if (is.character(samples)) {
    if (is.null(labels)) stop_arg("samples", "names samples, but the distances have no labels.")
    idx <- match(samples, labels)
    if (anyNA(idx))
      stop_arg("samples", "names samples that are not among the labels: ",
               paste(utils::head(samples[is.na(idx)], 5), collapse = ", "), ".")
  } else if (is.numeric(samples)) {
    if (anyNA(samples) || any(samples < 1 | samples > n | samples != floor(samples)))
      stop_arg("samples", "must hold sample positions between 1 and ", n, ".")
    idx <- as.integer(samples)
  } else {
    stop_arg("samples", "must be sample labels, positions or a logical vector.")
  }
  if (anyDuplicated(idx)) stop_arg("samples", "names a sample twice.")
  idx
}

# ---- reading the file by rows ----

# Row ranges of the triangle of n samples for streaming: row a (0-based)
# holds the pairs (a, b), b > a, which follow one another in the file. A
# range c(a0, a1) holds rows a0 <= a < a1: at most `max_pairs` pairs (or a
# single row), never across one of `cuts` (rows where a range must end).
# One range per element of the returned list; together they cover 0 .. n.
row_ranges <- function(n, max_pairs, cuts = integer()) {
  starts <- row_start(0:n, n)
  ends <- sort(unique(c(cuts[cuts > 0 & cuts < n], n)))
  out <- vector("list", 0L)
  a0 <- 0
  for (e in ends) {
    while (a0 < e) {
      a1 <- findInterval(starts[a0 + 1L] + max_pairs, starts) - 1L
      a1 <- max(a0 + 1, min(a1, e))
      out[[length(out) + 1L]] <- as.integer(c(a0, a1))
      a0 <- a1
    }
  }
  out
}

# The 0-based position in the file of the first pair of row a, (a + 1, a + 2)
# in 1-based samples (in doubles: 100,000 samples have more pairs than an
# integer holds).
row_start <- function(a, n) pair_number(a + 1, a + 2, n) - 1

# Calls f(vals, rows) for each row range `rows` in turn, `vals` holding (at
# its start) the distances of the range read from the file of handle h into
# one buffer. The distances are checked on the way as check_test_dist()
# checks a "dist" (one-line errors naming `arg`). One pass over the file,
# with a progress bar.
stream_rows <- function(h, ranges, f, arg, label) {
  n <- h$size
  file <- open_handle(h, arg)
  on.exit({
    rhdf5::H5Dclose(file$did)
    rhdf5::H5Fclose(file$fid)
  })
  lens <- vapply(ranges, function(r) row_start(r[2], n) - row_start(r[1], n), numeric(1))
  buf <- numeric(max(lens, 1))
  bar <- progress_start(label, native = FALSE)
  on.exit(progress_stop(bar), add = TRUE)
  for (i in seq_along(ranges)) {
    r <- ranges[[i]]
    if (lens[i] > 0) {
      h5_read_range(file$did, row_start(r[1], n) + 1, lens[i], buf, 1)
      # Past the range, the buffer holds zeros or values checked before.
      check_low(min(buf), arg)
    }
    f(buf, r)
    progress_update(bar, i, length(ranges))
  }
  invisible()
}

# Pairs per read of a file: one block of memory of doubles.
pairs_per_read <- function() max(1, floor(block_memory() / 8))

# A file of distances given to a test (permanova(), dispersion_test()):
# between at least 3 samples (stream_rows() refuses an incomplete file).
check_test_file <- function(h, arg) {
  if (h$size < 3) stop_arg(arg, "must hold distances between at least 3 samples.")
  h
}

# permanova()'s sums of squares (as C_permanova_ss gives them) from the
# file of handle h: one pass over the file for all permutations.
permanova_file <- function(h, q, groups, perm, cpus, arg) {
  n <- h$size
  sums <- matrix(0, nrow(perm) + 1L, if (is.null(q)) 1L else ncol(q))
  attr(sums, "total") <- 0
  stream_rows(h, row_ranges(n, pairs_per_read()), function(vals, rows) {
    sums <<- .Call(C_permanova_rows, vals, rows, n, q, groups, perm, sums, cpus)
  }, arg, "PERMANOVA")
  total <- attr(sums, "total") / n
  # q'Gq = -sum_a v_a acc_a for a general design.
  if (is.null(groups)) sums <- -sums
  attr(sums, "total") <- total
  sums
}

# dispersion_test()'s squared distances to centroids (as C_centroid_dist
# gives them) from the file of handle h: one pass over the file, read in
# whole chunks of the sums where they fit in a block (each chunk a piece
# with its own row of sums, added in chunk order), else in parts of one.
centroid_dist_file <- function(h, groups, cpus, arg) {
  n <- h$size
  chunks <- .Call(C_centroid_chunks, n)
  sums <- numeric(n)
  carry <- NULL
  stream_rows(h, row_ranges(n, pairs_per_read(), chunks), function(vals, rows) {
    inside <- chunks[chunks > rows[1] & chunks < rows[2]]
    cuts <- as.integer(c(rows[1], inside, rows[2]))
    part <- matrix(0, n, length(cuts) - 1L)
    if (!is.null(carry)) part[, 1L] <- carry
    part <- .Call(C_centroid_rows, vals, rows, n, groups, cuts, part, cpus)
    # A piece is finished when it ends at the end of its chunk.
    done <- cuts[-1L] %in% chunks
    for (j in seq_len(ncol(part))) {
      if (done[j]) sums <<- sums + part[, j] else carry <<- part[, j]
    }
    if (done[length(done)]) carry <<- NULL
  }, arg, "Distances to centroids")
  .Call(C_centroid_finish, sums, groups)
}

# ---- principal coordinates from the file ----

# pcoa_dist() of a file: in memory (the Lanczos solver of pcoa_dist()) when
# the distances take at most half the memory available, else streamed.
pcoa_dist_file <- function(d, k = NULL, cpus = NULL, stream = NA) {
  n <- d$size
  asked <- !is.null(k)
  k <- check_axes_count(if (asked) k else min(10, n - 1), n)
  cpus <- check_cpus(cpus)
  if (is.na(stream)) {
    free <- available_memory()
    stream <- is.finite(free) && 8 * n * (n - 1) / 2 > free / 2
  }
  if (!stream) return(pcoa_memory(as.dist(d), if (asked) k, cpus))
  pcoa_stream(d, k, cpus, warn = asked)
}

# Streamed principal coordinates: the k largest eigenpairs of
# B = -1/2 J D2 J by krylov_eigen(), each product B X = J A (J X),
# A = -1/2 D2, one pass over the file in blocks of pairs. Memory: one block
# of the file plus the Krylov basis and its product (n x (k + 10) doubles
# each per pass).
pcoa_stream <- function(h, k, cpus, warn = TRUE) {
  n <- h$size
  n_pairs <- n * (n - 1) / 2
  f <- open_handle(h, "d")
  on.exit({
    rhdf5::H5Dclose(f$did)
    rhdf5::H5Fclose(f$fid)
  })
  step <- min(n_pairs, pairs_per_read())
  starts <- seq(1, n_pairs, by = step)
  buf <- numeric(step)
  ss <- NA_real_
  bar <- progress_start("Principal coordinates", native = FALSE)
  on.exit(progress_stop(bar), add = TRUE)
  passes <- 0
  op <- function(x, args) {
    x <- as.matrix(x)
    xt <- t(x)
    xt <- xt - rowMeans(xt)  # (J X)', one row per vector
    yt <- matrix(0, nrow(xt), n)
    total <- 0
    for (s in starts) {
      len <- min(step, n_pairs - s + 1)
      vals <- if (len == step) h5_read_range(f$did, s, len, buf, 1) else
        h5_read_range(f$did, s, len)
      p <- .Call(C_disk_product, vals, s - 1, n, xt, cpus)
      yt <- yt + p[[1]]
      total <- total + p[[2]]
    }
    if (!is.finite(total)) stop_arg("d", "holds missing or infinite distances.")
    ss <<- total
    y <- -0.5 * t(yt)
    passes <<- passes + 1
    progress_update(bar, passes)
    y - rep(colMeans(y), each = n)
  }
  e <- krylov_eigen(op, n, k)
  res <- pcoa_result(e, h$labels, ss / n, warn = warn)
  attr(res, "passes") <- passes
  res
}

# The k largest eigenpairs of the symmetric n x n operator op by a
# randomized block Krylov method (Halko, Martinsson & Tropp 2011; the
# "fsvd" of Striped UniFrac's PCoA builds the same space): a block of
# k + 10 seeded random vectors, orthogonal to 1, and a basis that grows by
# one block per product, each new block the last product orthogonalised
# against the basis (twice). After every product a Rayleigh-Ritz step on
# the whole basis gives the Ritz pairs and their residuals; the solution is
# taken once every residual of the k largest is within `tol` of the largest
# Ritz value. Rayleigh-Ritz eigenvalues are then within about tol^2 / gap,
# relative. Without restarts the space keeps every direction it has
# explored, so this takes far fewer products (passes over the file) than a
# restarted solver: on the Bray-Curtis distances of 5,000 samples with
# k = 10, 19 products (block_eigen() took 124 to converge). Measured there:
# tol = 1e-3, 1e-4, 1e-5 took 16, 19, 22 products for eigenvalues within
# 2e-6, 2e-8, 6e-11 relative; blocks of 12, 20, 30, 40 vectors took 24, 19,
# 16, 14 products (288, 380, 480, 560 vector passes). At 100,000 samples a
# pass reads 40 GB (over a minute from disk) and costs about 2 s of
# arithmetic per vector on 2 cores, so the totals for 20 to 40 vectors come
# out about equal: k + 10, the oversampling of randomized SVDs.
krylov_eigen <- function(op, n, k, tol = 1e-4, block = k + 10L, max_products = 60L) {
  l <- min(block, n - 1L)
  draws <- 0L
  fresh <- function(m, basis) {
    draws <<- draws + 1L
    random_start(n, m, basis, 20261216L + draws)
  }
  Q <- fresh(l, NULL)
  W <- op(Q, NULL)
  last <- seq_len(l)
  for (products in seq_len(max_products)) {
    H <- crossprod(Q, W)
    e <- eigen((H + t(H)) / 2, symmetric = TRUE)
    S <- e$vectors[, seq_len(k), drop = FALSE]
    X <- Q %*% S
    res <- sqrt(colSums((W %*% S - X * rep(e$values[seq_len(k)], each = n))^2))
    room <- n - 1L - ncol(Q)
    if (all(res <= tol * max(abs(e$values))) || room < 1L)
      return(list(values = e$values[seq_len(k)], vectors = X))
    R <- W[, last, drop = FALSE]
    for (pass in 1:2) R <- R - Q %*% crossprod(Q, R)
    s <- svd(R)
    r <- sum(s$d > 1e-10 * max(s$d, 1e-300))
    m <- min(l, room)
    new <- s$u[, seq_len(min(r, m)), drop = FALSE]
    if (ncol(new) < m) new <- cbind(new, fresh(m - ncol(new), cbind(Q, new)))
    last <- ncol(Q) + seq_len(ncol(new))
    Q <- cbind(Q, new)
    W <- cbind(W, op(new, NULL))
  }
  stop(sprintf("the eigensolver did not converge to %d axes in %d passes over the file; ",
               k, max_products), "try a smaller `k`.", call. = FALSE)
}

#' Distances on disk
#'
#' Studies too large for their distances to sit in memory (100,000 samples
#' make 5e9 pairs: 40 GB) write them to a file: [beta_div()] and
#' [unifrac()] with `file = "dist.h5"` (or `file = dist_file(...)` to choose
#' the precision or the block size) compute all pairs in blocks, write each
#' block to an HDF5 file as soon as it is computed, and return a small
#' handle to the file instead of a "dist". Memory holds the table (and for
#' UniFrac its branch weights) and one block of distances, about 1 GB by
#' default (`options(vornix.block_memory = bytes)`).
#'
#' @section What to do with the handle:
#' `print()` describes it; `as.dist()` reads the whole "dist" into memory when
#' it fits (and otherwise says how much memory it needs); [dist_subset()]
#' reads the "dist" of some samples; [pcoa_dist()] computes principal
#' coordinates from the file: in memory by its Lanczos solver when the
#' distances take at most half the available memory, otherwise by streaming
#' the file through a randomized block Krylov solver (as the "fsvd" of
#' Striped UniFrac): a block of k + 10 random vectors whose Krylov space
#' grows by one block per pass over the file, 15 to 20 passes for k = 10.
#' Its eigenvalues agree with the in-memory ones to about 1e-8 relative
#' (at 5,000 samples; the tests require 1e-6) and its coordinates to about
#' 1e-4 of their range; the memory is one block of the file and
#' 2 (k + 10) vectors of n values per pass. [permanova()] (with the handle
#' on the left of its formula) and [dispersion_test()] read the file once, a
#' block at a time, every block serving all permutations, and give the same
#' results, bit for bit, as from the "dist"; [mantel_test()] reads the file
#' into memory, when it fits. [read_dist_file()] opens a file again in a
#' later session.
#'
#' @section Resuming:
#' Each block is marked complete in the file once its values are written, so
#' an interrupted, killed or failed run leaves a consistent file. Running the
#' same call with the same file again computes only the blocks that are
#' missing (a cluster job that dies at 90% does not start over); on a
#' complete file it computes nothing and returns the handle. The file holds
#' fingerprints (hashes) of the table (values, names, class and orientation),
#' of the tree and of the measure and its parameters: a call with other
#' inputs is refused, naming which input differs, and the file is left
#' alone. A file that is not HDF5, truncated, or written by other software is
#' never overwritten: it gets a one-line error.
#'
#' @section Layout of the file:
#' Readable by any HDF5 library (rhdf5 or hdf5r in R, h5py in Python):
#' \describe{
#'   \item{`/dist`}{a 1-D dataset of the n (n - 1) / 2 distances in R's
#'     "dist" order (pairs (1, 2), (1, 3), ..., (1, n), (2, 3), ..., the
#'     lower triangle column by column: the pair i < j is at the 1-based
#'     position (i - 1) n - (i - 1) i / 2 + j - i), IEEE little-endian 64-bit
#'     (double) or 32-bit (single) floats, in chunks of 131,072 values, not
#'     compressed.}
#'   \item{`/labels`}{the n sample labels (variable-length UTF-8 strings;
#'     absent when the table has no sample names).}
#'   \item{`/blocks`}{the completion record: one unsigned byte per block of
#'     `block_pairs` consecutive pairs, 1 once the block is written.}
#'   \item{attributes of the root group}{`format` ("vornix distances"),
#'     `format_version` (1), `order`, `size` (n), `n_pairs`, `method`,
#'     `precision` ("double" or "single"), `call`, `block_pairs`, `n_blocks`,
#'     `complete` (1 once every block is written), `fingerprint_table`,
#'     `fingerprint_tree`, `fingerprint_parameters`, `vornix_version`:
#'     scalars, strings in UTF-8.}
#' }
#' In Python: `f = h5py.File("dist.h5"); d = f["dist"]; n = f.attrs["size"];
#' labels = f["labels"].asstr()[:]`, then
#' `scipy.spatial.distance.squareform(d[:])` (SciPy's condensed order is R's
#' order).
#'
#' @section Clusters:
#' With `chunks = k` and a `future::plan()`, the blocks (at least k of them)
#' are computed by the plan's workers, and the calling process writes each
#' block to the file as it arrives; at most as many blocks as the plan has
#' workers are in flight, so the calling process holds at most that many
#' blocks. A job that dies is resumed by running the same script again.
#' Only the calling process writes the file (the workers return their
#' blocks); put it on a shared file system, so that a driver resumed on
#' another node finds it. As a SLURM job with future.batchtools:
#' \preformatted{
#' library(vornix)
#' library(future.batchtools)
#' plan(batchtools_slurm, template = "slurm.tmpl",
#'      resources = list(ncpus = 16, memory = "8GB", walltime = 7200))
#' h <- unifrac(counts, tree, "unweighted", chunks = 200,
#'              file = "/shared/project/unweighted.h5")
#' ord <- pcoa_dist(h, k = 10)
#' }
#' and the driver itself submitted with, for instance,
#' `sbatch --cpus-per-task=2 --mem=8G --wrap "Rscript unifrac.R"`. Each job
#' needs the table and its block; the driver needs the table and up to one
#' block per worker. On one machine, `plan(multicore, workers = 2)` with
#' `chunks =` lets the writing of one block overlap the computing of the
#' next.
#'
#' @name vornix_disk
#' @aliases vornix.block_memory
NULL
