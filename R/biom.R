#' Read a BIOM table or a QIIME 2 feature table
#'
#' Reads the counts and the metadata of a BIOM file, version 2.1 (HDF5, what
#' QIIME 2 and most current pipelines write) or 1.0 (JSON, sparse or dense),
#' or of a QIIME 2 feature-table artifact (".qza", a zip archive holding a
#' BIOM 2.1 file). The format is recognised from the file's first bytes, not
#' from its name.
#'
#' The counts come back as a "dgCMatrix" (package Matrix) with **samples as
#' rows and taxa as columns**, vegan's orientation and the one every function
#' of vornix takes by default, so `alpha_div(x, "shannon")`,
#' `beta_div(x, "bray")`, `rarefaction_curve(x)` and `rarefy_counts(x)` work
#' per sample without a `margin`. BIOM 2.1 keeps its table twice, compressed
#' by taxon (`observation/matrix`) and by sample (`sample/matrix`); the copy
#' by taxon is exactly the column-compressed form of a samples-as-rows
#' matrix, so the table is read straight into the arrays of the result,
#' without a dense intermediate and without reordering.
#'
#' `taxa_are_rows = TRUE` returns the file's own layout instead, taxa as
#' rows and samples as columns (as [biomformat::biom_data()] and phyloseq
#' hold it), read just as directly from the copy by sample.
#'
#' Either way the table is marked with its orientation, the attribute
#' `taxa_are_rows` (`FALSE` or `TRUE`, as phyloseq names it). The functions
#' of vornix read a marked table the way it is marked when `margin` is not
#' given, and ignore a `margin` that contradicts the mark with a one-line
#' warning, so code written for the taxa-as-rows table (`margin = 2`) still
#' gets one value per sample. The mark survives what keeps the orientation
#' (arithmetic on the values, `round()`) and the tables [rarefy_counts()]
#' returns, and is dropped by subsetting and `t()`: a subset of the default
#' table is still read right without `margin`, a subset of the taxa-as-rows
#' table needs `margin = 2`.
#'
#' The metadata travel with the table as two attributes:
#' `attr(x, "observation_metadata")`, a data frame with one row per taxon
#' (the taxonomy, split into the columns `taxonomy1`, `taxonomy2`, ... as
#' [biomformat::observation_metadata()] does), and
#' `attr(x, "sample_metadata")`, a data frame with one row per sample. Either
#' is `NULL` when the file holds none. Both have as row names the taxon and
#' sample identifiers.
#'
#' With `as = "phyloseq"` the result is a phyloseq object (its `otu_table`
#' is a dense matrix, as phyloseq requires, with taxa as rows, its
#' `tax_table` the taxonomy with ranks named `Rank1`, `Rank2`, ... and its
#' `sample_data` the sample metadata), what [phyloseq::import_biom()] builds.
#' With `as = "SummarizedExperiment"` it is a SummarizedExperiment whose
#' assay "counts" is the sparse table and whose `rowData` and `colData` hold
#' the metadata.
#'
#' A file that is truncated, damaged, of another kind, or a QIIME 2 artifact
#' that holds no feature table, gives a one-line error naming the file and
#' what is wrong with it. Tables whose values are text (BIOM's "unicode"
#' element type) are refused: they hold no counts. So are tables whose
#' structure does not describe their shape (a dense row or a sparse entry of
#' the wrong length, an index or offset that is not a whole number within
#' the table), values that are missing (a JSON `null`), NaN or infinite, and
#' repeated taxon or sample identifiers. Negative values, which BIOM allows,
#' are read with a warning: diversity measures assume non-negative
#' abundances. Every JSON file is read by the same rules, whatever its size;
#' a dense table without data is read as the empty sparse table it is.
#'
#' The feature table of a ".qza" is extracted to a temporary file of at most
#' 100 times the archive's size (and never less than 64 MB), from the size
#' the archive lists and from the bytes actually extracted: a larger table is
#' refused, as a zip bomb would be. Set `options(vornix.qza_max_size =)` (in
#' bytes) to allow a larger one. A feature table that is itself a zip
#' archive is refused.
#'
#' @param file path of a ".biom" or ".qza" file.
#' @param as what to return: "matrix" (the default: the "dgCMatrix" with its
#'   metadata as attributes), "phyloseq" or "SummarizedExperiment".
#' @param taxa_are_rows for `as = "matrix"`: `FALSE` (the default) for
#'   samples as rows, `TRUE` for taxa as rows, the layout of the file. The
#'   containers of `as = "phyloseq"` and `"SummarizedExperiment"` always hold
#'   taxa as rows.
#' @return See Details.
#' @examples
#' f <- system.file("extdata", "rich_sparse_otu_table.biom", package = "biomformat")
#' if (nzchar(f) && requireNamespace("jsonlite", quietly = TRUE)) {
#'   x <- read_biom_table(f)
#'   x                                  # samples as rows, taxa as columns
#'   attr(x, "observation_metadata")    # taxonomy
#'   alpha_div(x, "observed")           # one value per sample
#'   y <- read_biom_table(f, taxa_are_rows = TRUE)
#'   identical(alpha_div(y, "observed"), alpha_div(x, "observed"))
#' }
#' @export
read_biom_table <- function(file, as = "matrix", taxa_are_rows = FALSE) {
  check_scalar(file, "file", "string", must = "the path of a BIOM or .qza file")
  as <- match_choice(as, c(matrix = "matrix", phyloseq = "phyloseq",
                           summarizedexperiment = "SummarizedExperiment"),
                     "as", aliases = c(se = "summarizedexperiment", dgcmatrix = "matrix"))
  check_scalar(taxa_are_rows, "taxa_are_rows", "flag")
  if (!file.exists(file) || dir.exists(file))
    stop_arg("file", "(\"", file, "\") does not exist.")
  if (as == "phyloseq") need_pkg_for("phyloseq", "as")
  if (as == "SummarizedExperiment") need_pkg_for("SummarizedExperiment", "as")
  need_pkg_for("Matrix", "file")
  # The containers hold taxa as rows, as the file does.
  taxa_rows <- as != "matrix" || taxa_are_rows
  tab <- read_biom_any(file, file, taxa_rows)
  switch(as,
    matrix = {
      x <- tab$counts
      attr(x, "observation_metadata") <- tab$observation
      attr(x, "sample_metadata") <- tab$sample
      mark_orientation(x, if (taxa_rows) 2L else 1L)
    },
    phyloseq = biom_as_phyloseq(tab),
    SummarizedExperiment = biom_as_se(tab))
}

need_pkg_for <- function(pkg, arg) {
  if (!requireNamespace(pkg, quietly = TRUE))
    stop_arg(arg, "needs package ", pkg, ", which is not installed.")
}

# One-line error about the file `shown` (the name the user gave).
biom_fail <- function(shown, ...) {
  msg <- gsub("[\r\n]+", " ", paste0(...))
  stop(sprintf("`file` (\"%s\") %s", shown, msg), call. = FALSE)
}

# Reads `path` by its signature; `shown` is the file name used in errors (the
# .qza a BIOM file came from), `taxa_rows` the orientation of the counts
# returned, `inner` TRUE for the BIOM file taken out of an artifact (which
# may not be an archive itself).
read_biom_any <- function(path, shown, taxa_rows, inner = FALSE) {
  con <- file(path, "rb")
  head <- readBin(con, "raw", 64L)
  close(con)
  if (!length(head)) biom_fail(shown, "is empty.")
  hdf5 <- as.raw(c(0x89, 0x48, 0x44, 0x46, 0x0d, 0x0a, 0x1a, 0x0a))
  starts <- function(sig) length(head) >= length(sig) && identical(head[seq_along(sig)], sig)
  if (starts(hdf5)) return(read_biom_hdf5(path, shown, taxa_rows))
  if (starts(as.raw(c(0x50, 0x4b, 0x03, 0x04)))) {
    if (inner) biom_fail(shown, "holds a feature table that is itself a zip archive; ",
                         "archives inside artifacts are not read.")
    return(read_qza(path, shown, taxa_rows))
  }
  first <- head[!head %in% as.raw(c(0x20, 0x09, 0x0a, 0x0d, 0xef, 0xbb, 0xbf))][1L]
  if (!is.na(first) && first == as.raw(0x7b)) return(read_biom_json(path, shown, taxa_rows))
  kind <- if (starts(as.raw(c(0x89, 0x50, 0x4e, 0x47)))) " (it is a PNG image)"
          else if (starts(as.raw(c(0x1f, 0x8b)))) " (it is gzip-compressed; decompress it first)"
          else ""
  biom_fail(shown, "is not a BIOM file (neither HDF5 nor JSON) nor a QIIME 2 artifact", kind, ".")
}

# ---- QIIME 2 artifacts ----

# A .qza is a zip archive <uuid>/metadata.yaml + <uuid>/data/...; a feature
# table keeps its BIOM 2.1 file as data/feature-table.biom. Only that member
# is extracted, under a name of our own in a fresh temporary directory, and
# no more of it than qza_max_size() allows: its size in the archive's listing
# is checked first, and the copy stops at the limit whatever the listing says.
read_qza <- function(path, shown, taxa_rows) {
  listing <- tryCatch(utils::unzip(path, list = TRUE), error = function(e) NULL,
                      warning = function(w) NULL)
  if (is.null(listing)) biom_fail(shown, "is a damaged or truncated zip archive.")
  members <- listing$Name
  at <- grep("^[^/]+/data/feature-table\\.biom$", members)
  if (length(at) != 1L) {
    type <- qza_type(path, members)
    biom_fail(shown, "is not a QIIME 2 feature table: it holds no data/feature-table.biom",
              if (!is.na(type)) paste0(" (its type is ", type, ")"), ".")
  }
  limit <- qza_max_size(path)
  too_big <- function(size) biom_fail(shown,
    "holds a feature table of ", size, " bytes or more uncompressed, above the limit of ",
    format(limit, scientific = FALSE), " bytes (100 times the archive's size, at least 64 MB); ",
    "set options(vornix.qza_max_size = <bytes>) to read it.")
  size <- listing$Length[at]
  if (!is.na(size) && size > limit) too_big(format(size, scientific = FALSE))
  dir <- tempfile("vornix_qza")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inner <- file.path(dir, "feature-table.biom")
  copied <- qza_copy(path, members[at], inner, limit)
  if (is.na(copied))
    biom_fail(shown, "is a damaged or truncated zip archive (its feature table cannot be extracted).")
  if (copied > limit) too_big(format(limit + 1, scientific = FALSE))
  read_biom_any(inner, shown, taxa_rows, inner = TRUE)
}

# The most bytes a feature table may take once extracted: the option
# vornix.qza_max_size when set, else 100 times the archive's size (BIOM 2.1
# files are compressed already and shrink little in a zip; a ratio of a
# thousand is a zip bomb), and never less than 64 MB.
qza_max_size <- function(path) {
  opt <- getOption("vornix.qza_max_size")
  if (!is.null(opt)) {
    check_scalar(opt, "options(vornix.qza_max_size)", "number", lo = 0,
                 must = "a number of bytes")
    return(as.double(opt))
  }
  max(100 * file.size(path), 2^26)
}

# Copies `member` of the zip archive `path` to `to`, reading at most
# `limit` + 1 bytes: the number of bytes copied (above `limit` when the
# member is larger), or NA when it cannot be read.
qza_copy <- function(path, member, to, limit) {
  con <- tryCatch(suppressWarnings(unz(path, member, open = "rb")), error = function(e) NULL)
  if (is.null(con)) return(NA_real_)
  on.exit(close(con))
  out <- file(to, "wb")
  on.exit(close(out), add = TRUE)
  copied <- 0
  repeat {
    chunk <- tryCatch(suppressWarnings(readBin(con, "raw", min(2^22, limit + 1 - copied))),
                      error = function(e) NULL)
    if (is.null(chunk)) return(NA_real_)
    if (!length(chunk)) break
    writeBin(chunk, out)
    copied <- copied + length(chunk)
    if (copied > limit) break
  }
  copied
}

# The semantic type of an artifact, from its metadata.yaml, or NA.
qza_type <- function(path, members) {
  yaml <- members[grepl("^[^/]+/metadata\\.yaml$", members)]
  if (length(yaml) != 1L) return(NA_character_)
  con <- unz(path, yaml)
  on.exit(close(con))
  txt <- tryCatch(readLines(con, warn = FALSE), error = function(e) character(),
                  warning = function(w) character())
  type <- sub("^type:[[:space:]]*", "", grep("^type:", txt, value = TRUE))
  if (length(type)) type[1L] else NA_character_
}

# ---- BIOM 2.1 (HDF5) ----

read_biom_hdf5 <- function(path, shown, taxa_rows) {
  if (!requireNamespace("rhdf5", quietly = TRUE))
    biom_fail(shown, "is a BIOM 2.1 (HDF5) file; reading it needs package rhdf5, which is not installed.")
  fid <- tryCatch(suppressWarnings(rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")),
                  error = function(e) NULL)
  if (is.null(fid)) biom_fail(shown, "is a damaged or truncated HDF5 file.")
  on.exit(rhdf5::H5Fclose(fid), add = TRUE)
  names <- tryCatch(suppressWarnings(rhdf5::h5ls(fid, recursive = TRUE, datasetinfo = FALSE)),
                    error = function(e) NULL)
  if (is.null(names)) biom_fail(shown, "is a damaged or truncated HDF5 file.")
  have <- sub("^//", "/", paste(names$group, names$name, sep = "/"))
  read <- function(name) {
    v <- tryCatch(suppressWarnings(rhdf5::h5read(fid, name)), error = function(e) NULL)
    if (is.null(v)) biom_fail(shown, "is damaged or truncated: HDF5 cannot read ", name, ".")
    v
  }
  vec <- function(name) {
    v <- read(name)
    dim(v) <- NULL  # a one-dimensional array: dropped in place, not copied
    v
  }
  need <- c("/observation/ids", "/sample/ids")
  if (!all(need %in% have))
    biom_fail(shown, "is an HDF5 file but not a BIOM 2.1 table (it has no ",
              paste(setdiff(need, have), collapse = " and "), ").")
  taxa <- as.character(vec("/observation/ids"))
  samples <- as.character(vec("/sample/ids"))
  check_biom_ids(shown, taxa, samples)
  by_sample <- all(paste0("/sample/matrix/", c("data", "indices", "indptr")) %in% have)
  by_taxon <- all(paste0("/observation/matrix/", c("data", "indices", "indptr")) %in% have)
  if (!by_sample && !by_taxon)
    biom_fail(shown, "is an HDF5 file but not a BIOM 2.1 table (it has no matrix).")
  # BIOM 2.1 keeps the table twice, compressed by sample (sample/matrix: the
  # columns of a taxa-as-rows "dgCMatrix") and by taxon (observation/matrix:
  # the columns of a samples-as-rows one). The copy whose layout is the one
  # asked for is read as it is; a file holding only the other is transposed.
  use_samples <- if (by_sample && by_taxon) taxa_rows else by_sample
  grp <- if (use_samples) "/sample/matrix/" else "/observation/matrix/"
  x <- vec(paste0(grp, "data"))
  i <- vec(paste0(grp, "indices"))
  p <- vec(paste0(grp, "indptr"))
  n_outer <- if (use_samples) length(samples) else length(taxa)
  n_inner <- if (use_samples) length(taxa) else length(samples)
  if (!is.numeric(x))
    biom_fail(shown, "holds values that are not numbers (BIOM text tables hold no counts).")
  # Indices of HDF5 integer types beyond 32 bits (or of a float type) arrive
  # as doubles: they must still be whole numbers.
  whole <- function(v) is.integer(v) || (is.numeric(v) && !anyNA(v) && all(v == trunc(v)))
  if (!is.numeric(i) || !is.numeric(p) || length(p) != n_outer + 1L || length(i) != length(x) ||
      !whole(p) || !whole(i) || p[1L] != 0 || p[length(p)] != length(x) || is.unsorted(p) ||
      (length(i) && (min(i) < 0 || max(i) >= n_inner)))
    biom_fail(shown, "is damaged: its ", sub("/$", "", grp),
              " arrays do not describe a table of ", length(taxa), " taxa and ",
              length(samples), " samples.")
  if (!is.integer(i)) i <- as.integer(i)
  if (!is.integer(p)) p <- as.integer(p)
  if (!is.double(x)) x <- as.double(x)
  names <- if (use_samples) list(taxa, samples) else list(samples, taxa)
  check_biom_values(shown, x, function(k) {
    outer <- findInterval(k - 1, p)  # the column holding the k-th value
    c(names[[2L]][outer], names[[1L]][i[k] + 1L])[if (use_samples) 2:1 else 1:2]
  })
  counts <- compressed_table(i, p, x, n_inner, n_outer, names)
  if (use_samples != taxa_rows) counts <- Matrix::t(counts)
  list(counts = counts,
       observation = hdf5_metadata(read, have, "/observation/metadata", taxa),
       sample = hdf5_metadata(read, have, "/sample/metadata", samples))
}

# Identifiers must be unique: a repeated taxon or sample id would merge or
# mislabel counts downstream.
check_biom_ids <- function(shown, taxa, samples) {
  for (what in c("taxon", "sample")) {
    ids <- if (what == "taxon") taxa else samples
    k <- anyDuplicated(ids)
    if (k) biom_fail(shown, "has duplicate ", what, " ids (\"", ids[k], "\" appears ",
                     sum(ids %in% ids[k]), " times).")
  }
}

# The counts themselves: NA, NaN and infinite values are refused (no count is
# undefined or infinite; a JSON null in the data is one), negative values are
# allowed, as BIOM stores any float, with a warning, since diversity measures
# assume non-negative abundances. `where(k)` gives the taxon and the sample
# of the k-th value.
check_biom_values <- function(shown, x, where) {
  if (!length(x)) return(invisible())
  if (!all(is.finite(x))) {
    k <- which(!is.finite(x))[1L]
    at <- where(k)
    what <- if (is.nan(x[k])) "NaN" else if (is.na(x[k])) "null (NA)" else format(x[k])
    biom_fail(shown, "holds a value that is not a count: ", what, " for taxon \"", at[1L],
              "\" in sample \"", at[2L], "\".")
  }
  if (min(x) < 0) {
    k <- which(x < 0)
    at <- where(k[1L])
    warning(sprintf(paste0("`file` (\"%s\") holds %d negative value%s (the first %s, for taxon ",
                           "\"%s\" in sample \"%s\"); diversity measures assume ",
                           "non-negative abundances."),
                    shown, length(k), if (length(k) == 1L) "" else "s",
                    format(x[k[1L]], digits = 7), at[1L], at[2L]), call. = FALSE)
  }
  invisible()
}

# A "dgCMatrix" taking the compressed columns as they are. Matrix's validity
# check (native, one pass) tells whether the indices within each column are
# strictly increasing; only a file that did not store them so is sorted (and
# its repeated cells summed).
compressed_table <- function(i, p, x, nrow, ncol, dimnames) {
  m <- tryCatch(methods::new("dgCMatrix", i = i, p = p, x = x,
                             Dim = c(as.integer(nrow), as.integer(ncol)), Dimnames = dimnames),
                error = function(e) NULL)
  if (!is.null(m)) return(m)
  col <- rep.int(seq_len(ncol), diff(p))
  Matrix::sparseMatrix(i = i + 1L, j = col, x = x, dims = c(nrow, ncol), dimnames = dimnames)
}

# The metadata datasets under `group`: a one-dimensional dataset is one
# column, a two-dimensional one (a list per taxon, as the taxonomy) the
# columns <name>1, <name>2, ...
hdf5_metadata <- function(read, have, group, ids) {
  sets <- have[startsWith(have, paste0(group, "/"))]
  sets <- sets[!grepl("/", substring(sets, nchar(group) + 2L), fixed = TRUE)]
  if (!length(sets)) return(NULL)
  cols <- list()
  for (s in sets) {
    v <- read(s)
    key <- substring(s, nchar(group) + 2L)
    if (is.matrix(v) && ncol(v) == length(ids)) {
      v <- t(v)
      for (k in seq_len(ncol(v))) cols[[paste0(key, k)]] <- v[, k]
    } else if (length(v) == length(ids)) {
      cols[[key]] <- as.vector(v)
    }
  }
  if (!length(cols)) return(NULL)
  df <- as.data.frame(cols, stringsAsFactors = FALSE, optional = TRUE)
  names(df) <- names(cols)
  row.names(df) <- ids
  df
}

# ---- BIOM 1.0 (JSON) ----

read_biom_json <- function(path, shown, taxa_rows) {
  if (!requireNamespace("jsonlite", quietly = TRUE))
    biom_fail(shown, "is a BIOM 1.0 (JSON) file; reading it needs package jsonlite, which is not installed.")
  parsed <- read_json_biom(path)
  j <- parsed$json
  if (is.null(j)) biom_fail(shown, "is not valid JSON (damaged or truncated?).")
  keys <- if (is.list(j)) names(j)
  absent <- c(setdiff(c("rows", "columns"), keys), if (!isTRUE(parsed$has_data)) "data",
              setdiff("shape", keys))
  if (!is.list(j) || is.null(keys) || length(absent))
    biom_fail(shown, "is JSON but not a BIOM table (it has no ",
              paste0("\"", absent, "\"", collapse = ", "), ").")
  if (identical(j$matrix_element_type, "unicode"))
    biom_fail(shown, "holds values that are not numbers (BIOM text tables hold no counts).")
  ids <- function(entries) vapply(entries, function(e) as.character(e$id %||% NA), "")
  taxa <- ids(j$rows)
  samples <- ids(j$columns)
  shape <- suppressWarnings(as.numeric(unlist(j$shape)))
  if (length(shape) != 2L || anyNA(shape) || shape[1L] != length(taxa) ||
      shape[2L] != length(samples))
    biom_fail(shown, "is damaged: its shape does not match its ", length(taxa), " rows and ",
              length(samples), " columns.")
  check_biom_ids(shown, taxa, samples)
  nt <- length(taxa)
  ns <- length(samples)
  bad <- function(...) biom_fail(shown, "is damaged: ", ...)
  e <- parsed$entries
  if (is.null(e)) bad("its data are not arrays of numbers.")
  dense <- identical(j$matrix_type, "dense")
  width <- if (dense) ns else 3L
  k <- which(e$lengths != width)[1L]
  if (!is.na(k)) {
    if (dense) bad("row ", k, " of its dense data holds ", e$lengths[k], " values, not ", ns,
                   " (one per sample).")
    bad("entry ", k, " of its sparse data holds ", e$lengths[k],
        " values, not 3 (row, column, value).")
  }
  v <- e$values
  names <- if (taxa_rows) list(taxa, samples) else list(samples, taxa)
  dims <- if (taxa_rows) c(nt, ns) else c(ns, nt)
  if (dense) {
    # Row-major values, one row per taxon; an empty "data" is a table of
    # zeros, built sparse whatever its shape.
    if (length(e$lengths) && length(e$lengths) != nt)
      bad("its dense data hold ", length(e$lengths), if (length(e$lengths) == 1L) " row" else
          " rows", " for ", nt, " taxa.")
    check_biom_values(shown, v, function(k) c(taxa[(k - 1) %/% ns + 1], samples[(k - 1) %% ns + 1]))
    at <- which(v != 0) - 1
    taxon <- at %/% ns + 1
    sample <- at %% ns + 1
    v <- v[at + 1]
  } else {
    n <- length(v) %/% 3L
    taxon <- v[3L * seq_len(n) - 2L]
    sample <- v[3L * seq_len(n) - 1L]
    v <- v[3L * seq_len(n)]
    # Indices: whole numbers within the shape (as.integer() truncates a
    # fraction, so the comparison finds it).
    index <- function(ix, hi) {
      k <- suppressWarnings(as.integer(ix))
      if (anyNA(k) || any(k != ix) || (length(k) && (min(k) < 0L || max(k) >= hi)))
        bad("its sparse data hold a row or column index that is not a whole number within ",
            "the table's ", nt, " rows and ", ns, " columns (counted from 0).")
      k + 1L
    }
    taxon <- index(taxon, nt)
    sample <- index(sample, ns)
    check_biom_values(shown, v, function(k) c(taxa[taxon[k]], samples[sample[k]]))
  }
  counts <- if (taxa_rows)
    Matrix::sparseMatrix(i = taxon, j = sample, x = as.double(v), dims = dims, dimnames = names)
  else Matrix::sparseMatrix(i = sample, j = taxon, x = as.double(v), dims = dims, dimnames = names)
  list(counts = counts, observation = json_metadata(j$rows, taxa),
       sample = json_metadata(j$columns, samples))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The JSON of a BIOM 1.0 file: a list of `json` (the parsed file without its
# "data", NULL when the file is not valid JSON), `has_data` (whether it has a
# top-level "data") and `entries`, the "data" array as `values` (its numbers
# in file order) and `lengths` (the length of each of its arrays), or NULL
# when "data" is not an array of arrays of numbers (or null).
#
# The "data" array, millions of numbers in arrays of three (sparse) or of a
# row (dense), is most of the file: jsonlite would build an R list per entry,
# which costs seconds. So the array is read natively (C_json_arrays: its
# numbers, converted as jsonlite converts them, and the length of each of
# its arrays), and jsonlite parses the rest, in which the array is replaced
# by a marker that must come back as the top-level "data" (a "data" among
# the metadata of a row is not it). A "data" that is not a flat array of
# arrays of numbers (null, text, nested arrays) sends the whole file to
# jsonlite, and both roads give the same `entries`, checked by the same
# rules: files of any size are read alike.
read_json_biom <- function(path) {
  size <- file.size(path)
  bytes <- readBin(path, "raw", size)
  as_text <- function(b) {  # NULL for text with NUL bytes: not JSON
    t <- tryCatch(rawToChar(b), error = function(e) NULL)
    if (!is.null(t)) Encoding(t) <- "UTF-8"
    t
  }
  full <- function() {
    j <- tryCatch(jsonlite::fromJSON(as_text(bytes), simplifyVector = TRUE,
                                     simplifyDataFrame = FALSE, simplifyMatrix = TRUE),
                  error = function(e) NULL)
    if (!is.list(j) || is.null(names(j)) || !("data" %in% names(j))) return(list(json = j))
    entries <- json_entries(j[["data", exact = TRUE]])
    j[names(j) == "data"] <- NULL
    list(json = j, has_data = TRUE, entries = entries)
  }
  # Byte offsets throughout: the text before the array may hold UTF-8. The
  # top-level "data" comes after the rows and columns in the files of
  # biom-format and of other writers, so the last "data" is tried.
  # (Fixed-text searches: a regular expression over megabytes is slow.)
  key <- NA
  for (at in rev(grepRaw("\"data\"", bytes, fixed = TRUE, all = TRUE))) {
    if (length(grepRaw("^\"data\"[[:space:]]*:[[:space:]]*\\[", bytes[at:min(size, at + 64L)]))) {
      key <- at
      break
    }
  }
  if (is.na(key)) return(full())
  open <- grepRaw("[", bytes, offset = key, fixed = TRUE)  # the array's "["
  entries <- .Call(C_json_arrays, bytes, as.double(open))
  if (is.null(entries)) return(full())
  close <- as.integer(entries$end)
  entries$end <- NULL
  marker <- "vornix: the data array"
  rest <- c(bytes[seq_len(open - 1L)], charToRaw(paste0("\"", marker, "\"")),
            if (close < size) bytes[(close + 1L):size])
  # The rest unsimplified: simplifying thousands of small lists costs more
  # than it saves; json_metadata() flattens them.
  j <- tryCatch(jsonlite::fromJSON(as_text(rest), simplifyVector = FALSE),
                error = function(e) NULL)
  if (!is.list(j) || is.null(names(j)) || !identical(j[["data", exact = TRUE]], marker))
    return(full())
  j[names(j) == "data"] <- NULL
  list(json = j, has_data = TRUE, entries = entries)
}

# The "data" of a table as jsonlite returns it (a matrix for arrays of equal
# length, a list for others) in the form of json_number_arrays(); NULL when
# it is not an array of arrays of numbers. A null among numbers is NA.
json_entries <- function(d) {
  numbers <- function(v) is.numeric(v) || (is.logical(v) && all(is.na(v)))
  if (is.null(d) || (is.list(d) && !length(d)))
    return(list(values = numeric(), lengths = integer()))
  if (is.matrix(d) && numbers(d))
    return(list(values = as.double(t(d)), lengths = rep.int(ncol(d), nrow(d))))
  if (is.list(d) && all(vapply(d, function(v) is.null(v) || (is.null(dim(v)) && numbers(v)), NA)))
    return(list(values = as.double(unlist(d, use.names = FALSE)), lengths = lengths(d)))
  NULL
}

# The "metadata" of the rows or columns of a JSON table as a data frame: a
# key whose values are lists (the taxonomy) becomes the columns <key>1,
# <key>2, ...; entries without a value are NA. Metadata given as a bare
# array (biomformat's writer does this) become the columns V1, V2, ..., as
# biomformat reads them.
json_metadata <- function(entries, ids) {
  meta <- lapply(entries, function(e) {
    m <- e$metadata
    if (length(m) && is.null(names(m))) m <- stats::setNames(as.list(m), paste0("V", seq_along(m)))
    m
  })
  if (all(vapply(meta, is.null, TRUE))) return(NULL)
  keys <- unique(unlist(lapply(meta, names), use.names = FALSE))
  # A value that is itself an array (or an object) becomes one string.
  text <- function(v) if (!length(v)) NA_character_ else
    paste(as.character(unlist(v, use.names = FALSE)), collapse = ", ")
  cols <- list()
  for (key in keys) {
    vals <- lapply(meta, `[[`, key)
    lens <- lengths(vals)
    width <- max(lens)
    flat <- if (width >= 1L && all(lens == width)) unlist(vals, use.names = FALSE)
    if (length(flat) == width * length(vals) && is.atomic(flat)) {  # the common case
      flat <- matrix(as.character(flat), ncol = width, byrow = TRUE)
      if (width == 1L) cols[[key]] <- flat[, 1L]
      else for (k in seq_len(width)) cols[[paste0(key, k)]] <- flat[, k]
    } else if (width <= 1L) {
      cols[[key]] <- vapply(vals, text, "")
    } else {
      for (k in seq_len(width))
        cols[[paste0(key, k)]] <- vapply(vals, function(v)
          if (length(v) >= k) text(v[[k]]) else NA_character_, "")
    }
  }
  if (!length(cols)) return(NULL)
  df <- as.data.frame(cols, stringsAsFactors = FALSE, optional = TRUE)
  names(df) <- names(cols)
  row.names(df) <- ids
  df
}

# ---- containers ----

# phyloseq's parse_taxonomy_default(): each taxon's taxonomy trimmed of
# surrounding blanks, ranks named Rank1, Rank2, ...
biom_as_phyloseq <- function(tab) {
  counts <- tab$counts
  parts <- list(phyloseq::otu_table(as.matrix(counts), taxa_are_rows = TRUE))
  obs <- tab$observation
  tax_cols <- if (!is.null(obs)) grep("^taxonomy[0-9]+$", names(obs)) else integer()
  if (length(tax_cols)) {
    tax <- as.matrix(obs[, tax_cols, drop = FALSE])
    tax <- gsub("^[[:space:]]+|[[:space:]]+$", "", tax)
    dimnames(tax) <- list(rownames(counts), paste0("Rank", seq_along(tax_cols)))
    parts <- c(parts, list(phyloseq::tax_table(tax)))
  }
  if (!is.null(tab$sample))
    parts <- c(parts, list(phyloseq::sample_data(tab$sample)))
  do.call(phyloseq::phyloseq, parts)
}

biom_as_se <- function(tab) {
  counts <- tab$counts
  args <- list(assays = list(counts = counts))
  if (!is.null(tab$observation)) args$rowData <- tab$observation
  if (!is.null(tab$sample)) args$colData <- tab$sample
  do.call(SummarizedExperiment::SummarizedExperiment, args)
}
