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

# Opens `path` through rhdf5, for writing with `write`: the file's
# identifier, or why it could not be opened: "locked" (another process
# holds HDF5's lock on it: a writer, or for a writer also a reader),
# "unwritable" (it cannot be written here) or "damaged". HDF5 tells a lock
# apart only in its error stack, which rhdf5 puts in its message in its
# verbose mode: the mode is set for the call and put back to rhdf5's default.
h5_open_file <- function(path, write) {
  rhdf5::h5errorHandling("verbose")
  on.exit(rhdf5::h5errorHandling("normal"))
  res <- tryCatch(suppressMessages(suppressWarnings(rhdf5::H5Fopen(
    path, flags = if (write) "H5F_ACC_RDWR" else "H5F_ACC_RDONLY"))),
    error = function(e) conditionMessage(e))
  if (inherits(res, "H5IdComponent")) return(res)
  if (is.character(res) && grepl("Unable to lock file", res, fixed = TRUE)) return("locked")
  if (write && file.access(path, 2L) != 0L) return("unwritable")
  "damaged"
}

# Closes the HDF5 file `fid` (of `path`, open for writing) and every object
# of it that is still open, never failing. HDF5 writes what its caches hold
# for an object when the object is closed, and a close whose writes fail
# (a full disk) cannot be undone: its identifier stays, unusable, and HDF5's
# own close when R ends crashes the session. So the file is flushed first;
# when that fails, what it could not write is discarded (C_disk_discard():
# the file's descriptors are pointed at a scratch file in memory) before
# anything closes.
# A file that vornix writes is flushed at each step, so what is lost is
# what a kill would lose (and a new file is removed). Only identifiers
# opened since `known` (h5_ids() before the file was opened) are closed.
# TRUE when the file was flushed.
h5_close_file <- function(fid, path, known) {
  if (!isTRUE(tryCatch(rhdf5::H5Iis_valid(fid), error = function(e) FALSE))) return(TRUE)
  flushed <- isTRUE(tryCatch(suppressMessages(suppressWarnings({
    rhdf5::H5Fflush(fid)
    TRUE
  })), error = function(e) FALSE))
  if (!flushed) .Call(C_disk_discard, path.expand(path))
  for (id in c(h5_file_objects(fid, known), fid)) h5_close_id(id)
  flushed
}

# The identifiers valid now (their numbers).
h5_ids <- function() vapply(rhdf5::h5validObjects(), function(id) id@ID, "")

# The identifiers open on objects (datasets, groups, attributes) of the file
# `fid` that are not among `known`, the file itself left out.
h5_file_objects <- function(fid, known) {
  name_of <- function(id) tryCatch(rhdf5::H5Fget_name(id), error = function(e) NULL)
  name <- name_of(fid)
  Filter(function(id) !id@ID %in% c(known, fid@ID) && identical(name_of(id), name),
         rhdf5::h5validObjects())
}

# Closes one identifier of any kind, of a file with nothing left to write.
h5_close_id <- function(id) tryCatch(suppressMessages(suppressWarnings({
  if (rhdf5::H5Iis_valid(id)) {
    switch(rhdf5::H5Iget_type(id), H5I_FILE = rhdf5::H5Fclose(id),
           H5I_ATTR = rhdf5::H5Aclose(id), H5I_DATASPACE = rhdf5::H5Sclose(id),
           H5I_GENPROP_LST = rhdf5::H5Pclose(id), rhdf5::H5Oclose(id))
  }
  invisible()
})), error = function(e) invisible())

# Opens a file that must be one of vornix's distance files, checking its
# layout (see h5_check_layout()): list(fid, attrs, done, finished, labels,
# checksums),
# `done` the blocks marked written, `finished` whether the file is whole.
# Every way it can fail is a one-line error naming `arg` and the file.
h5_open_dist <- function(path, arg, write = FALSE) {
  shown <- dQuote(path, FALSE)
  if (dir.exists(path)) stop_arg(arg, shown, " is a folder, not a file of distances.")
  if (!file.exists(path)) stop_arg(arg, shown, " does not exist.")
  if (!isTRUE(suppressWarnings(tryCatch(rhdf5::H5Fis_hdf5(path), error = function(e) FALSE))))
    stop_arg(arg, shown, " is not an HDF5 file (nor a complete one: a truncated copy ",
             "loses its header).")
  fid <- h5_open_file(path, write)
  if (identical(fid, "locked"))
    stop_arg(arg, shown, if (write) " is in use by another process (being written, or read)"
             else " is being written by another process", "; try again once it has finished.")
  if (identical(fid, "unwritable"))
    stop_arg(arg, shown, " cannot be written here (a read-only file system, or no ",
             "permission to write it).")
  if (is.character(fid))
    stop_arg(arg, shown, " cannot be opened as HDF5: it is truncated or damaged.")
  ok <- FALSE
  on.exit(if (!ok) rhdf5::H5Fclose(fid))
  attrs <- tryCatch(lapply(suppressWarnings(rhdf5::h5readAttributes(fid, "/")), as.vector),
                    error = function(e) NULL)
  if (!identical(attrs$format, disk_format))
    stop_arg(arg, shown, " is an HDF5 file that vornix did not write (it holds no ",
             "vornix distances); vornix neither reads nor overwrites it.")
  version <- attrs$format_version
  if (!is.numeric(version) || length(version) != 1L || !is.finite(version) || version < 1)
    stop_arg(arg, shown, " is damaged: its attribute `format_version` is not a version number.")
  if (version > disk_version)
    stop_arg(arg, shown, " was written by a newer version of vornix; update vornix to read it.")
  f <- h5_check_layout(fid, attrs, function(...) stop_arg(arg, shown, " is damaged: ", ..., "."))
  ok <- TRUE
  c(list(fid = fid, attrs = attrs), f)
}

# The checks of a file's layout on opening, each failure passed to
# damaged(what): the attributes (scalars of the right kind; blocks that
# cover the pairs), the datasets (/dist of floats of the file's precision,
# one per pair; /blocks of integers, one per block; /labels of strings, one
# per sample, none missing; /checksums of numbers, one per block, each a
# checksum or unset_checksum), the completion record (0 or 1 per block; the
# attribute `complete` set only when every block is; no block marked
# written whose checksum is unset), and storage for every block marked
# written.
# Returns list(done, finished, labels, checksums).
h5_check_layout <- function(fid, a, damaged) {
  whole <- function(v, lo) is.numeric(v) && length(v) == 1L && is.finite(v) && v >= lo &&
    v == floor(v)
  text <- function(v) is.character(v) && length(v) == 1L && !is.na(v)
  if (!whole(a$size, 2)) damaged("its size is not a number of samples")
  n <- a$size
  n_pairs <- n * (n - 1) / 2
  if (!whole(a$n_pairs, 1) || a$n_pairs != n_pairs)
    damaged("its number of pairs does not match its size")
  if (!whole(a$block_pairs, 1) || !whole(a$n_blocks, 1) ||
      a$n_blocks != ceiling(n_pairs / a$block_pairs))
    damaged("its blocks (block_pairs, n_blocks) do not cover its pairs")
  if (!whole(a$complete, 0) || a$complete > 1) damaged("its attribute `complete` is not 0 or 1")
  if (!text(a$precision) || !a$precision %in% c("double", "single"))
    damaged("its precision is not \"double\" nor \"single\"")
  for (name in c("method", "call", paste0("fingerprint_", c("table", "tree", "parameters"))))
    if (!text(a[[name]])) damaged("its attribute `", name, "` is not a string")
  objects <- tryCatch(suppressWarnings(rhdf5::h5ls(fid, recursive = FALSE, all = TRUE)),
                      error = function(e) NULL)
  kind <- function(name) {
    row <- objects[objects$name == name & objects$otype == "H5I_DATASET", , drop = FALSE]
    if (nrow(row) != 1L) return(NULL)
    info <- h5_dataset_info(fid, name)
    if (is.null(info)) damaged("its dataset /", name, " cannot be read")
    bits <- regmatches(row$dtype, regexpr("[0-9]+(?=[LB]E$)", row$dtype, perl = TRUE))
    c(info, class = row$dclass, bits = if (length(bits)) as.numeric(bits) else NA)
  }
  d <- kind("dist")
  elt <- if (a$precision == "double") 8 else 4
  if (is.null(d) || !identical(d$class, "FLOAT") || !identical(d$bits, 8 * elt) ||
      !identical(d$dims, n_pairs))
    damaged("its /dist is not ", format(n_pairs, scientific = FALSE), " ", a$precision,
            "-precision floats")
  b <- kind("blocks")
  if (is.null(b) || !identical(b$class, "INTEGER") || !identical(b$dims, as.numeric(a$n_blocks)))
    damaged("its /blocks is not ", a$n_blocks, " integers")
  flags <- h5_blocks_read(fid)
  if (anyNA(flags) || any(flags != 0L & flags != 1L))
    damaged("its /blocks holds values other than 0 and 1")
  done <- flags == 1L
  if (a$complete == 1 && !all(done))
    damaged("it is marked complete, but ", sum(!done), " of ", length(done),
            " blocks are not marked written")
  # Blocks marked written must have storage: an unwritten stretch of a
  # chunked file has none (files that vornix wrote are contiguous and take
  # all their storage when they are made).
  len <- pmin(a$block_pairs, n_pairs - (seq_along(done) - 1) * a$block_pairs)
  need <- if (identical(d$layout, "H5D_CHUNKED"))
    sum(ceiling(len[done] / d$chunk)) * d$chunk * elt else if (any(done)) n_pairs * elt else 0
  if (d$storage < need) damaged("blocks marked written hold no distances")
  checksums <- NULL
  if (!is.null(objects) && "checksums" %in% objects$name) {
    s <- kind("checksums")
    if (is.null(s) || !identical(s$class, "FLOAT") || !identical(s$dims, as.numeric(a$n_blocks)))
      damaged("its /checksums is not ", a$n_blocks, " numbers")
    checksums <- h5_read_all(fid, "checksums")
    if (anyNA(checksums) || any(checksums != unset_checksum &
                                (checksums < 0 | checksums >= 2^32 | checksums != floor(checksums))))
      damaged("its /checksums holds values that are not checksums")
    # A block's checksum is stored before the block is marked written.
    never <- which(done & checksums == unset_checksum)
    if (length(never))
      damaged(if (length(never) == 1L) "block " else "blocks ",
              paste(utils::head(never, 5L), collapse = ", "), if (length(never) > 5L) ", ...",
              if (length(never) == 1L) " is marked written but was never written"
              else " are marked written but were never written")
  }
  # Only files of the earliest layout, whose /dist is in chunks (each block
  # marked written has its own, checked above), keep no checksums.
  if (is.null(checksums) && !identical(d$layout, "H5D_CHUNKED"))
    damaged("its /checksums is missing")
  labels <- NULL
  if (!is.null(objects) && "labels" %in% objects$name) {
    l <- kind("labels")
    if (is.null(l) || !identical(l$class, "STRING") || !identical(l$dims, as.numeric(n)))
      damaged("its /labels is not ", n, " strings")
    labels <- tryCatch(as.character(rhdf5::h5read(fid, "labels", drop = TRUE)),
                       error = function(e) NULL)
    if (length(labels) != n || anyNA(labels)) damaged("its /labels holds missing labels")
  }
  list(done = done, finished = a$complete == 1 && all(done), labels = labels,
       checksums = checksums)
}

# The dimensions, layout, chunk length and storage of the dataset `name`;
# NULL when it cannot be read.
h5_dataset_info <- function(fid, name) tryCatch(suppressWarnings({
  did <- rhdf5::H5Dopen(fid, name)
  on.exit(rhdf5::H5Dclose(did))
  sp <- rhdf5::H5Dget_space(did)
  on.exit(rhdf5::H5Sclose(sp), add = TRUE)
  pl <- rhdf5::H5Dget_create_plist(did)
  on.exit(rhdf5::H5Pclose(pl), add = TRUE)
  layout <- rhdf5::H5Pget_layout(pl)
  list(dims = as.numeric(rhdf5::H5Sget_simple_extent_dims(sp)$size),
       layout = as.character(layout),
       chunk = if (identical(as.character(layout), "H5D_CHUNKED"))
         prod(as.numeric(rhdf5::H5Pget_chunk(pl))),
       storage = as.numeric(rhdf5::H5Dget_storage_size(did)))
}), error = function(e) NULL)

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

# The completion record of the file, one integer per block.
h5_blocks_read <- function(fid) as.integer(h5_read_all(fid, "blocks"))

h5_read_all <- function(fid, name) {
  did <- h5_dataset(fid, name)
  on.exit(rhdf5::H5Dclose(did))
  as.vector(rhdf5::H5Dread(did))
}

# The checksums of the blocks of the file `f` (h5_open_dist()) for `count`
# values of `vals` read at 0-based position `first`, added to `acc`.
value_sums <- function(f, vals, count, first, acc = numeric(f$attrs$n_blocks))
  .Call(C_disk_checksum, vals, count, first, f$attrs$block_pairs, FALSE, acc)

# The checksum kept for a block not yet written, in files made since blocks
# keep checksums with it (earlier files kept 0, a possible checksum): no
# checksum (a whole number from 0 to 2^32 - 1) equals it.
unset_checksum <- -1

# Refuses the values read from the file of `path` when their checksums
# (value_sums() over the whole file) differ from those kept in it (files
# written before blocks kept checksums have none).
check_sums <- function(f, acc, arg, path) {
  if (is.null(f$checksums)) return(invisible())
  bad <- which(acc != f$checksums)
  if (length(bad))
    stop_arg(arg, dQuote(path, FALSE), " is damaged: the values of ",
             if (length(bad) == 1L) "block " else "blocks ",
             paste(utils::head(bad, 5L), collapse = ", "), if (length(bad) > 5L) ", ...",
             " are not those written (", if (length(bad) == 1L) "it was" else "they were",
             " never written or changed since).")
  invisible()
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

# What a handle knows of its file, checked by every reader: the size, the
# precision, the fingerprints of the call that wrote it and of its labels
# (as stored). A file deleted and written again by another call differs.
file_identity <- function(attrs, labels) {
  c(size = as.character(attrs$size), precision = attrs$precision,
    table = attrs$fingerprint_table, tree = attrs$fingerprint_tree,
    parameters = attrs$fingerprint_parameters,
    labels = .Call(C_disk_fingerprint, labels))
}

# Calls the hook of the tests of resuming, options(vornix.disk_stage =
# function(stage, block)), at each stage of making and writing a file.
disk_stage <- function(stage, block = NA) {
  hook <- getOption("vornix.disk_stage")
  if (is.function(hook)) hook(stage, block)
  if (identical(stage, "block_written")) {
    hook <- getOption("vornix.disk_block_written")
    if (is.function(hook)) hook(block)
  }
  invisible()
}

# Writes of a single stretch go to the disk at once only when they are
# larger than HDF5's sieve buffer (64 KiB); smaller ones wait in it until
# the dataset is flushed, and a flush that fails there (a full disk) leaves
# the dataset impossible to close. HDF5 converts to single precision in
# pieces of 2^17 values (its 1 MiB conversion buffer). So a new file's
# /dist is allocated when it is made, and the stretches that could be
# written in small pieces are written with zeros then: the whole of a file
# of at most `small_file` bytes, else the last piece of 2^17 values, with
# blocks of whole pieces. Everything else stays a hole of a sparse file
# until its block is written.
disk_piece <- 2^17
small_file <- 2^24

# Pairs per block and number of blocks of a new file of n_pairs values of
# `elt` bytes: `memory` bytes of doubles per block, at least `window` blocks.
block_layout <- function(n_pairs, elt, memory, window) {
  n_blocks <- min(max(ceiling(n_pairs * 8 / memory), window), n_pairs)
  block_pairs <- ceiling(n_pairs / n_blocks)
  if (block_pairs > disk_piece || n_pairs * elt > small_file)
    block_pairs <- ceiling(block_pairs / disk_piece) * disk_piece
  list(block_pairs = block_pairs, n_blocks = ceiling(n_pairs / block_pairs))
}

# Bytes free on the file system of `folder` (df), Inf where unknown.
disk_free <- function(folder) {
  out <- tryCatch(suppressWarnings(system2("df", c("-P", "-k", shQuote(folder)),
                                           stdout = TRUE, stderr = FALSE)),
                  error = function(e) character())
  if (length(out) < 2L) return(Inf)
  fields <- strsplit(trimws(out[length(out)]), "[[:space:]]+")[[1L]]
  free <- suppressWarnings(as.numeric(fields[4L]))
  if (length(fields) < 6L || is.na(free)) Inf else free * 1024
}

# Refuses to start when the disk of `path` has less than `bytes` free.
need_space <- function(path, bytes, what) {
  free <- disk_free(dirname(path))
  if (bytes > free)
    stop_arg("file", dQuote(path, FALSE), " needs ", format_bytes(bytes), " of disk space for ",
             what, ", but the disk holding it has ", format_bytes(free), " free; free some ",
             "space or choose another disk.")
}

# A new file is made under a name of its own in the same folder (hidden,
# with the host and process that make it), and given its name only once it
# is whole and closed: a kill at any moment leaves either no file or a file
# that a rerun resumes. What a killed process leaves under such a name is
# removed by the next call that writes the same file on the same host.
part_prefix <- function(path) paste0(".", basename(path), ".")
this_host <- function() gsub("[^A-Za-z0-9._]", "_", Sys.info()[["nodename"]])
part_name <- function(path)
  file.path(dirname(path), paste0(part_prefix(path), this_host(), "-", Sys.getpid(), ".part"))

remove_stale_parts <- function(path) {
  # Whether a process lives is asked with signal 0, which Windows lacks
  # (there pskill() ends the process).
  if (.Platform$OS.type != "unix") return(invisible())
  prefix <- part_prefix(path)
  found <- list.files(dirname(path), all.files = TRUE, no.. = TRUE)
  found <- found[startsWith(found, prefix) & endsWith(found, ".part")]
  for (name in found) {
    id <- substr(name, nchar(prefix) + 1L, nchar(name) - 5L)
    pid <- suppressWarnings(as.integer(sub(".*-", "", id)))
    if (identical(sub("-[0-9]+$", "", id), this_host()) && !is.na(pid) &&
        pid != Sys.getpid() && !tools::pskill(pid, 0L))
      unlink(file.path(dirname(path), name))
  }
}

# All pairs of the table of `tab` written to `target` (dist_file()) by the
# native routine `routine` with `args` (as dist_result() takes them), in
# blocks: computed on this process with `args$cpus` threads, or, with
# `chunks`, as futures of the current plan. A file that this same call began
# is completed: only its missing blocks are computed; a finished one is only
# read (so it is returned from a read-only file system too). Returns the
# handle of the file.
dist_to_file <- function(target, method, call, routine, args, tab, chunks = NULL,
                         cpus = NULL, label = "Computing distances") {
  target <- as_dist_target(target)
  need_hdf5("file")
  if (!is.null(args$pairs))
    stop_arg("file", "receives all pairs; it cannot be combined with `pairs`.")
  n <- tab_n_samples(tab)
  if (is.na(n)) {
    # A malformed table: the native loader names the fault.
    args$pairs <- structure(c(1, 1), class = "vornix_pair_range")
    do.call(.Call, c(list(native_routine(routine)), unname(args)))
    stop_arg("x", "must be ", accepted_tables, ".")
  }
  if (n < 2) stop_arg("x", "must hold at least 2 samples to write distances to a file.")
  labels <- tab_sample_names(tab)
  path <- target$path
  shown <- dQuote(path, FALSE)
  if (dir.exists(path))
    stop_arg("file", shown, " is a folder; give the path of a file (such as ",
             dQuote(file.path(path, "dist.h5"), FALSE), ").")
  if (!dir.exists(dirname(path)))
    stop_arg("file", "is in a folder that does not exist: ", dQuote(dirname(path), FALSE), ".")
  n_pairs <- n * (n - 1) / 2
  elt <- if (target$precision == "double") 8 else 4
  fps <- disk_fingerprints(routine, args, target$precision)
  text <- paste(deparse(call, width.cutoff = 500L), collapse = " ")
  remove_stale_parts(path)
  if (!file.exists(path)) {
    if (file.access(dirname(path), 2L) != 0L)
      stop_arg("file", shown, " cannot be made: its folder cannot be written (a read-only ",
               "file system, or no permission to write it).")
    need_space(path, n_pairs * elt + sum(nchar(labels, "bytes")) + 32 * n + 2^16,
               "its distances")
    blocks <- block_layout(n_pairs, elt, block_memory(target),
                           if (is.null(chunks)) 1 else max(1, chunks))
    h5_create_dist(path, n, labels, method, text, target$precision, fps,
                   blocks$block_pairs, blocks$n_blocks)
  }
  # Opened for reading first: a finished file is returned without being
  # opened for writing.
  f <- h5_open_dist(path, "file")
  on.exit(rhdf5::H5Fclose(f$fid))
  same_call(f$attrs, fps, target$precision, shown)
  if (!f$finished) {
    missing <- sum(!f$done)
    if (file.access(path, 2L) != 0L)
      stop_arg("file", shown, " is incomplete (", missing, " of ", length(f$done),
               " blocks are missing) and cannot be written here (a read-only file system, ",
               "or no permission to write it).")
    rhdf5::H5Fclose(f$fid)
    on.exit()
    known <- h5_ids()
    f <- h5_open_dist(path, "file", write = TRUE)
    on.exit(h5_close_file(f$fid, path, known))
    # The file may have been written anew between the two openings.
    same_call(f$attrs, fps, target$precision, shown)
    disk_stage("opened")
    write_blocks(f, path, routine, args, chunks, cpus, label, elt)
  }
  dist_file_handle(path, n, labels, method, call, target$precision, f$attrs$n_blocks,
                   f$attrs$n_blocks, file_identity(f$attrs, f$labels))
}

# Refuses a file begun by a call with other inputs.
same_call <- function(a, fps, precision, shown) {
  for (what in names(fps)) {
    if (!identical(a[[paste0("fingerprint_", what)]], fps[[what]]))
      stop_arg("file", shown, " holds distances of another ",
               c(table = "table", tree = "tree", parameters = "measure or parameters")[[what]],
               " (begun by ", a$call, "); remove the file or choose another to start anew.")
  }
  if (!identical(a$precision, precision))
    stop_arg("file", shown, " holds ", a$precision, "-precision distances; this call ",
             "asks for ", precision, " precision.")
}

# The missing blocks of the file `f` (h5_open_dist(), open for writing)
# computed and written, then the file marked complete. A block is marked
# written only once its values are in the file, and a new file takes no
# new metadata while it is written: a kill at any moment leaves every
# marked block whole. A write that fails stops with a one-line error that
# says so (and that the disk is full, when it is).
write_blocks <- function(f, path, routine, args, chunks, cpus, label, elt) {
  fid <- f$fid
  a <- f$attrs
  n_pairs <- a$n_pairs
  block_pairs <- a$block_pairs
  first <- function(k) (k - 1) * block_pairs + 1
  last <- function(k) min(k * block_pairs, n_pairs)
  todo <- which(!f$done)
  written <- sum(f$done)
  shown <- dQuote(path, FALSE)
  # Only the holes of a large file need space: a small one took it all when
  # it was made.
  if (n_pairs * elt > small_file && length(todo))
    need_space(path, sum(vapply(todo, function(k) last(k) - first(k) + 1, 0)) * elt,
               "its missing blocks")
  guard <- function(expr, bytes) {
    msg <- tryCatch({
      expr
      NULL
    }, error = conditionMessage)
    if (is.null(msg)) return(invisible())
    if (disk_free(dirname(path)) < bytes)
      stop_arg("file", shown, " could not be written: the disk holding it is full (",
               written, " of ", a$n_blocks, " blocks are written; free some space and run ",
               "the call again to finish it).")
    stop_arg("file", shown, " could not be written (", msg, "); ", written, " of ",
             a$n_blocks, " blocks are written: run the call again to finish it.")
  }
  if (length(todo)) {
    # The datasets are closed with the file (h5_close_file(), by the caller):
    # after a write that failed, only once the file is flushed.
    dist_id <- h5_dataset(fid, "dist")
    block_id <- h5_dataset(fid, "blocks")
    sums_id <- if (!is.null(f$checksums)) h5_dataset(fid, "checksums")
    store <- function(k, vals) {
      if (!is.double(vals) || length(vals) != last(k) - first(k) + 1)
        stop("A block of pairs came back malformed from its worker.", call. = FALSE)
      guard(h5_write_range(dist_id, vals, first(k)), length(vals) * elt)
      if (!is.null(sums_id)) {
        sum_k <- .Call(C_disk_checksum, vals, length(vals), first(k) - 1, block_pairs,
                       elt == 4, numeric(a$n_blocks))[k]
        guard(h5_write_range(sums_id, sum_k, k), 8)
      }
      disk_stage("values", k)
      guard(rhdf5::H5Fflush(fid), length(vals) * elt)
      disk_stage("values_flushed", k)
      guard(h5_write_range(block_id, 1L, k), 1)
      disk_stage("flag", k)
      guard(rhdf5::H5Fflush(fid), 1)
      written <<- written + 1
      disk_stage("block_written", k)
    }
    compute_blocks(todo, first, last, store, routine, args, chunks, cpus, label)
  }
  # The attribute rewritten in place: the same bytes at the same place.
  guard(h5_set_complete(fid), 1)
  disk_stage("complete")
  guard(rhdf5::H5Fflush(fid), 1)
  disk_stage("finished")
  invisible()
}

h5_set_complete <- function(fid) h5_set_attribute(fid, "complete", 1L)

h5_set_attribute <- function(fid, name, value) {
  aid <- rhdf5::H5Aopen(fid, name)
  on.exit(rhdf5::H5Aclose(aid))
  rhdf5::H5Awrite(aid, value)
}

# Makes the file (see part_name()): its attributes, labels, completion
# record and the distance dataset, contiguous and allocated now, without
# fill (unwritten blocks are holes of a sparse file; see disk_piece). When
# it cannot be made (a disk that fills meanwhile), nothing is left of it:
# no file, no open identifier, and a one-line error that says why.
h5_create_dist <- function(path, n, labels, method, call_text, precision, fps,
                           block_pairs, n_blocks) {
  part <- part_name(path)
  shown <- dQuote(path, FALSE)
  known <- h5_ids()
  fid <- tryCatch(suppressMessages(suppressWarnings(rhdf5::H5Fcreate(part))),
                  error = function(e) NULL)
  if (!inherits(fid, "H5IdComponent")) {
    unlink(part)
    stop_arg("file", shown, " cannot be made in its folder.")
  }
  open <- TRUE
  on.exit(if (open) {
    .Call(C_disk_discard, path.expand(part))
    h5_close_file(fid, part, known)
    unlink(part)
  })
  n_pairs <- n * (n - 1) / 2
  elt <- if (precision == "double") 8 else 4
  tail <- if (n_pairs * elt <= small_file) n_pairs else (n_pairs - 1) %% disk_piece + 1
  # The space that making the file takes: the stretch of /dist written now,
  # the labels and the rest (as need_space() asked for).
  bytes <- tail * elt + sum(nchar(labels, "bytes")) + 32 * n + 2^16
  failed <- function(msg) {
    full <- disk_free(dirname(path)) < bytes
    # What HDF5 still holds for the file is never written: it is removed.
    .Call(C_disk_discard, path.expand(part))
    h5_close_file(fid, part, known)
    unlink(part)
    open <<- FALSE
    if (full)
      stop_arg("file", shown, " could not be made: the disk holding it is full; free some ",
               "space and run the call again.")
    stop_arg("file", shown, " could not be made (", gsub("\\s*\n\\s*", " ", msg), ").")
  }
  msg <- tryCatch({
    disk_stage("created")
    h5_new_dataset(fid, "dist", if (elt == 8) "H5T_IEEE_F64LE" else "H5T_IEEE_F32LE", n_pairs,
                   function(did) h5_write_range(did, numeric(tail), n_pairs - tail + 1),
                   contiguous = TRUE)
    disk_stage("dist")
    h5_new_dataset(fid, "blocks", "H5T_STD_U8LE", n_blocks,
                   function(did) rhdf5::H5Dwrite(did, integer(n_blocks)))
    h5_new_dataset(fid, "checksums", "H5T_IEEE_F64LE", n_blocks,
                   function(did) rhdf5::H5Dwrite(did, rep(unset_checksum, n_blocks)))
    disk_stage("blocks")
    if (!is.null(labels)) {
      # Variable-length UTF-8 strings: h5py gives them back as str (asstr()).
      rhdf5::h5createDataset(fid, "labels", dims = n, storage.mode = "character", size = NULL,
                             encoding = "UTF-8", chunk = n, level = 0)
      did <- h5_dataset(fid, "labels")
      rhdf5::H5Dwrite(did, enc2utf8(as.character(labels)))
      rhdf5::H5Fflush(fid)
      rhdf5::H5Dclose(did)
      disk_stage("labels")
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
    disk_stage("attributes")
    rhdf5::H5Fflush(fid)
    disk_stage("flushed")
    NULL
  }, error = conditionMessage)
  if (!is.null(msg)) failed(msg)
  # Flushed: its close writes nothing.
  h5_close_file(fid, part, known)
  open <- FALSE
  disk_stage("closed")
  # A hard link does not replace a file that another process made meanwhile
  # (that file is then resumed); a file system without hard links renames.
  made <- suppressWarnings(file.link(part, path))
  if (!made && !file.exists(path)) made <- file.rename(part, path)
  disk_stage("linked")
  unlink(part)
  if (!made && !file.exists(path))
    stop_arg("file", shown, " could not be given its name in its folder.")
  invisible()
}

# Makes the 1-D dataset `name` of `len` values of the HDF5 type `type` in
# the file `fid` (contiguous and never filled with `contiguous`) and calls
# fill(dataset) on it.
h5_new_dataset <- function(fid, name, type, len, fill, contiguous = FALSE) {
  sid <- rhdf5::H5Screate_simple(len)
  on.exit(rhdf5::H5Sclose(sid))
  pl <- rhdf5::H5Pcreate("H5P_DATASET_CREATE")
  on.exit(rhdf5::H5Pclose(pl), add = TRUE)
  if (contiguous) {
    rhdf5::H5Pset_layout(pl, "H5D_CONTIGUOUS")
    rhdf5::H5Pset_fill_time(pl, "H5D_FILL_TIME_NEVER")
  }
  did <- rhdf5::H5Dcreate(fid, name, type, sid, dcpl = pl)
  fill(did)
  # Closed once its values are written out; when they cannot be, it is left
  # to h5_close_file().
  rhdf5::H5Fflush(fid)
  rhdf5::H5Dclose(did)
  invisible()
}

# Blocks `todo` computed and handed to store(k, values) as they come: one
# after the other on this process, or, with `chunks`, as futures of the
# current plan with at most as many in flight as the plan has workers, each
# stored as soon as it is resolved. One progress bar counts the pairs: the
# native progress of the block at hand on this process, else whole blocks.
compute_blocks <- function(todo, first, last, store, routine, args, chunks, cpus, label) {
  sizes <- vapply(todo, function(k) last(k) - first(k) + 1, 0)
  total <- sum(sizes)
  done <- 0
  bar <- progress_start(label, native = FALSE)
  on.exit(progress_stop(bar))
  tick <- function(size) {
    done <<- done + size
    progress_update(bar, done, total)
  }
  if (is.null(chunks)) {
    for (i in seq_along(todo)) {
      k <- todo[i]
      progress_part(bar, done, sizes[i], total)
      store(k, pair_block(routine, args, first(k), last(k), args$cpus))
      tick(sizes[i])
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
      tick(sizes[match(as.numeric(key), todo)])
    }
  }
  invisible()
}

# ---- the handle ----

# `identity`: file_identity() of the file, which every reader checks.
dist_file_handle <- function(path, n, labels, method, call, precision, n_blocks, n_done,
                             identity) {
  structure(list(file = normalizePath(path), dataset = "/dist", size = as.integer(n),
                 labels = labels, method = method, call = call, precision = precision,
                 n_blocks = as.integer(n_blocks), blocks_done = as.integer(n_done),
                 identity = identity),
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
#'   `labels`, `method`, `call`, `precision`, `n_blocks`, `blocks_done` and
#'   `identity` (what the readers check: that the file is still the one the
#'   handle was opened on).
#' @export
read_dist_file <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path))
    stop_arg("path", "must be the path of a file (a single string).")
  need_hdf5("path")
  f <- h5_open_dist(path, "path")
  on.exit(rhdf5::H5Fclose(f$fid))
  a <- f$attrs
  call <- tryCatch(str2lang(a$call), error = function(e) a$call)
  # Blocks written but not yet marked complete count as one short: the run
  # that wrote them must still close the file.
  done <- min(sum(f$done), if (f$finished) a$n_blocks else a$n_blocks - 1)
  dist_file_handle(path, a$size, f$labels, a$method, call, a$precision, a$n_blocks, done,
                   file_identity(a, f$labels))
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
  cat("  vornix's pcoa_dist(), permanova(), dispersion_test(), mantel_test(), nmds_dist(),\n",
      "  dbrda_dist() and dist_subset() take this handle as it is.\n", sep = "")
  # Other packages' functions test for a "dist" (or call as.matrix()) and
  # cannot be taught the handle: say what to give them.
  cat("  Functions that need a \"dist\" in memory (hclust(), cmdscale(), vegan's) cannot",
      "take it:\n")
  short <- memory_shortfall(n)
  if (is.null(short))
    cat(sprintf(paste0("  give them as.dist(h), e.g. hclust(as.dist(h)), which reads the ",
                       "distances into\n  %s of memory.\n"), format_bytes(8 * n_pairs)))
  else
    cat(sprintf(paste0("  they need as.dist(h), but %s;\n  dist_subset(h, samples) reads ",
                       "the distances of some samples.\n"), short))
  invisible(x)
}

#' @export
labels.vornix_dist_file <- function(object, ...) object$labels

# The file of a handle opened for reading, with its distances dataset, after
# checking that it is still the file the handle was made for and that it is
# complete; the caller closes both (on.exit).
open_handle <- function(h, arg) {
  need_hdf5(arg)
  if (!inherits(h, "vornix_dist_file") || !is.character(h$file) || length(h$file) != 1L)
    stop_arg(arg, "must be the handle of a file of distances (see read_dist_file()).")
  shown <- dQuote(h$file, FALSE)
  f <- h5_open_dist(h$file, arg)
  ok <- FALSE
  on.exit(if (!ok) rhdf5::H5Fclose(f$fid))
  same <- isTRUE(f$attrs$size == h$size) && if (is.null(h$identity))
    identical(f$labels, h$labels) else identical(file_identity(f$attrs, f$labels), h$identity)
  if (!same)
    stop_arg(arg, shown, " is no longer the file of this handle: it was written again (by ",
             f$attrs$call, "); open it anew with read_dist_file().")
  if (!f$finished) {
    missing <- sum(!f$done)
    if (missing)
      stop_arg(arg, "is incomplete: ", missing, " of ", length(f$done), " blocks of ",
               shown, " are missing; run the call that wrote it again to finish it.")
    stop_arg(arg, "is incomplete: the run that wrote ", shown, " stopped before closing ",
             "it; run that call again to finish it.")
  }
  f$did <- h5_dataset(f$fid, "dist")
  ok <- TRUE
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
as.dist.vornix_dist_file <- function(m, diag = FALSE, upper = FALSE)
  read_whole(m, "m", diag, upper)

# The "dist" of the file of handle m, its errors naming `arg`.
read_whole <- function(m, arg, diag = FALSE, upper = FALSE) {
  n <- m$size
  n_pairs <- n * (n - 1) / 2
  short <- memory_shortfall(n)
  if (!is.null(short))
    stop("as.dist(): ", short, "; take a subset of samples with dist_subset(), or give ",
         "the file to pcoa_dist(), permanova() or dispersion_test().", call. = FALSE)
  f <- open_handle(m, arg)
  on.exit({
    rhdf5::H5Dclose(f$did)
    rhdf5::H5Fclose(f$fid)
  })
  res <- numeric(n_pairs)
  step <- pairs_per_read()
  for (s in seq(1, n_pairs, by = step)) h5_read_range(f$did, s, min(step, n_pairs - s + 1), res, s)
  check_sums(f, value_sums(f, res, n_pairs, 0), arg, m$file)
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
#' that need one in memory. The chosen pairs are copied natively from where
#' they lie, with no n x n matrix. From a file of distances (see
#' [vornix_disk]) only the stretches of the file that hold the chosen pairs
#' are read: one per sample, from its first to its last chosen partner.
#'
#' @param d a "dist" object, or the handle of a file of distances from
#'   [beta_div()], [unifrac()] or [read_dist_file()].
#' @param samples the samples to keep: their labels, their positions (1 to
#'   n), or a logical vector of n values.
#' @inheritParams vornix-params
#' @return A "dist" object of the chosen samples, with the labels and the
#'   attributes "method" and "call" of `d`.
#' @examples
#' d <- dist(matrix(1:20, 5, dimnames = list(letters[1:5], NULL)))
#' dist_subset(d, c("e", "a", "c"))
#' @export
dist_subset <- function(d, samples, cpus = NULL) {
  file <- inherits(d, "vornix_dist_file")
  n <- if (file) d$size else check_dist(d)
  labels <- if (file) d$labels else attr(d, "Labels")
  idx <- subset_index(samples, n, labels)
  cpus <- check_cpus(cpus)
  if (file) {
    # The chosen pairs in increasing order of samples, read in one stretch
    # per sample, then put in the order asked for.
    m <- length(idx)
    o <- sort(idx)
    sorted <- numeric(m * (m - 1) / 2)
    if (m >= 2) {
      f <- open_handle(d, "d")
      on.exit({
        rhdf5::H5Dclose(f$did)
        rhdf5::H5Fclose(f$fid)
      })
      at <- 0
      for (i in seq_len(m - 1L)) {
        a <- o[i]
        b <- o[(i + 1L):m]
        # The stretch of column a from its first to its last chosen partner.
        base <- pair_number(a, b[1], n)
        len <- b[length(b)] - b[1] + 1
        vals <- h5_read_range(f$did, base, len)
        sorted[at + seq_along(b)] <- vals[b - b[1] + 1]
        at <- at + length(b)
      }
    }
    res <- .Call(C_dist_subset, sorted, m, match(idx, o), cpus)
  } else {
    if (!is.double(d)) storage.mode(d) <- "double"
    res <- .Call(C_dist_subset, d, n, idx, cpus)
  }
  # Set on the fresh result in place (structure() would copy it).
  if (!is.null(labels)) attr(res, "Labels") <- labels[idx]
  attr(res, "method") <- if (file) d$method else attr(d, "method")
  attr(res, "call") <- if (file) d$call else attr(d, "call")
  res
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
# checks a "dist" for the tests (one-line errors naming `arg`). One pass over the file,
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
  sums <- numeric(file$attrs$n_blocks)
  for (i in seq_along(ranges)) {
    r <- ranges[[i]]
    if (lens[i] > 0) {
      h5_read_range(file$did, row_start(r[1], n) + 1, lens[i], buf, 1)
      # Past the range, the buffer holds zeros or values checked before.
      check_values(min(buf), max(buf), arg)
      sums <- value_sums(file, buf, lens[i], row_start(r[1], n), sums)
    }
    f(buf, r)
    progress_update(bar, i, length(ranges))
  }
  # Whole when the ranges cover the file (as the tests' ranges do).
  if (sum(lens) == n * (n - 1) / 2) check_sums(file, sums, arg, h$file)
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
  # Running sums in double-double: high parts, then low parts.
  sums <- matrix(0, nrow(perm) + 1L, 2L * if (is.null(q)) 1L else ncol(q))
  attr(sums, "total") <- c(0, 0)
  stream_rows(h, row_ranges(n, pairs_per_read()), function(vals, rows) {
    sums <<- .Call(C_permanova_rows, vals, rows, n, q, groups, perm, sums, cpus)
  }, arg, "PERMANOVA")
  .Call(C_permanova_finish, sums, if (is.null(groups)) n else sum(groups > 0L), is.null(q))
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
  if (!stream) return(pcoa_memory(read_whole(d, "d"), if (asked) k, cpus))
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
    sums <- numeric(f$attrs$n_blocks)
    for (s in starts) {
      len <- min(step, n_pairs - s + 1)
      vals <- if (len == step) h5_read_range(f$did, s, len, buf, 1) else
        h5_read_range(f$did, s, len)
      # The values are checked on the first pass.
      if (passes == 0) sums <- value_sums(f, vals, len, s - 1, sums)
      p <- .Call(C_disk_product, vals, s - 1, n, xt, cpus)
      yt <- yt + p[[1]]
      total <- total + p[[2]]
    }
    if (passes == 0) check_sums(f, sums, "d", h$file)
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
#' Functions of other packages that need a "dist" in memory (vegan's,
#' `hclust()`, `cmdscale()`) cannot take the handle, and vornix cannot
#' change that: they test for a "dist" object or call `as.matrix()` on it.
#' Give them
#' `as.dist(h)`, which reads the distances into memory (for instance
#' `hclust(as.dist(h))`), or `dist_subset(h, samples)` for some samples, as
#' `print(h)` says.
#'
#' A handle knows the file it was made for (its size, the fingerprints of
#' the call that wrote it and of its labels): a file deleted and written
#' again by another call is refused by every reader, which asks for
#' [read_dist_file()] anew.
#'
#' @section Resuming:
#' A new file is made under a hidden name of its own in the same folder and
#' takes its name only once it is whole, so a run killed while making it
#' leaves no file (what it left under the hidden name is removed by the next
#' run on that host). The distance dataset takes all its space when the file
#' is made (a sparse file: unwritten blocks use no disk), so writing a block
#' changes no HDF5 structure: its values are written, then its checksum, and
#' only then is the block marked complete, each step flushed. An
#' interrupted, failed or killed run (at any moment) thus leaves a
#' consistent file. Running the same call with the same file again computes
#' only the blocks that are missing (a cluster job that dies at 90% does not
#' start over); on a complete file it computes nothing and returns the
#' handle, even from a read-only file system. The file holds fingerprints
#' (hashes) of the table (values, names, class and orientation), of the tree
#' and of the measure and its parameters: a call with other inputs is
#' refused, naming which input differs, and the file is left alone. A file
#' that is not HDF5, truncated, damaged, inconsistent (blocks that do not
#' cover the pairs, a `complete` attribute that its record of blocks
#' contradicts, blocks marked written whose checksum was never set, datasets
#' of the wrong type or length, missing labels) or written by other software
#' is never overwritten nor read: it gets a one-line error. Readers of the
#' whole file ([as.dist()][stats::as.dist], [pcoa_dist()], [permanova()],
#' [dispersion_test()], [mantel_test()]) also check each block's values
#' against its checksum.
#'
#' A file being written is locked (HDF5's file lock): other processes cannot
#' read it or write it meanwhile, and say so. A disk too small for the
#' distances is refused before any work (the free space is taken from `df`);
#' a disk that fills during the run stops it with a message that says so,
#' leaving the blocks written so far for the next run (one that fills while
#' the file is being made leaves no file). What HDF5 could not write to a
#' full disk is discarded, so that the session goes on (and ends) cleanly.
#'
#' @section Layout of the file:
#' Readable by any HDF5 library (rhdf5 or hdf5r in R, h5py in Python):
#' \describe{
#'   \item{`/dist`}{a 1-D dataset of the n (n - 1) / 2 distances in R's
#'     "dist" order (pairs (1, 2), (1, 3), ..., (1, n), (2, 3), ..., the
#'     lower triangle column by column: the pair i < j is at the 1-based
#'     position (i - 1) n - (i - 1) i / 2 + j - i), IEEE little-endian 64-bit
#'     (double) or 32-bit (single) floats, contiguous, not compressed (files
#'     of earlier versions: in chunks of 131,072 values).}
#'   \item{`/labels`}{the n sample labels (variable-length UTF-8 strings;
#'     absent when the table has no sample names).}
#'   \item{`/blocks`}{the completion record: one unsigned byte per block of
#'     `block_pairs` consecutive pairs, 1 once the block is written.}
#'   \item{`/checksums`}{one number per block: the sum modulo \eqn{2^{32}}{2^32}
#'     of a 32-bit mix of each stored value's bits with its 0-based position,
#'     stored before the block is marked written; -1 while it is not (0 in
#'     files of earlier versions; absent from the earliest).}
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
