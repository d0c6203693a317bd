#' Read a BIOM table or a QIIME 2 feature table
#'
#' Reads the counts and the metadata of a BIOM file, version 2.1 (HDF5, what
#' QIIME 2 and most current pipelines write) or 1.0 (JSON, sparse or dense),
#' or of a QIIME 2 feature-table artifact (".qza", a zip archive holding a
#' BIOM 2.1 file). The format is recognised from the file's first bytes, not
#' from its name.
#'
#' The counts come back as a "dgCMatrix" (package Matrix) with **taxa as rows
#' and samples as columns**, the layout of the file itself: BIOM stores its
#' observations (taxa) as rows, and the sample-major copy that BIOM 2.1 keeps
#' (`sample/matrix`, compressed by sample) is exactly the column-compressed
#' form of such a matrix, so the table is read straight into the arrays of the
#' result, without a dense intermediate and without reordering. Pass
#' `margin = 2` to the functions of vornix (samples are columns), as for a
#' phyloseq object with `taxa_are_rows()`; [alpha_div()], [beta_div()],
#' [rarefaction_curve()] and the others then read the table in place.
#'
#' The metadata travel with the table as two attributes:
#' `attr(x, "observation_metadata")`, a data frame with one row per taxon
#' (the taxonomy, split into the columns `taxonomy1`, `taxonomy2`, ... as
#' [biomformat::observation_metadata()] does), and
#' `attr(x, "sample_metadata")`, a data frame with one row per sample. Either
#' is `NULL` when the file holds none. Both are keyed by the row names, which
#' are the taxon and sample identifiers.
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
#' element type) are refused: they hold no counts.
#'
#' @param file path of a ".biom" or ".qza" file.
#' @param as what to return: "matrix" (the default: the "dgCMatrix" with its
#'   metadata as attributes), "phyloseq" or "SummarizedExperiment".
#' @return See Details.
#' @examples
#' f <- system.file("extdata", "rich_sparse_otu_table.biom", package = "biomformat")
#' if (nzchar(f) && requireNamespace("jsonlite", quietly = TRUE)) {
#'   x <- read_biom_table(f)
#'   x                                  # taxa as rows, samples as columns
#'   attr(x, "observation_metadata")    # taxonomy
#'   alpha_div(x, "observed", margin = 2)
#' }
#' @export
read_biom_table <- function(file, as = "matrix") {
  check_scalar(file, "file", "string", must = "the path of a BIOM or .qza file")
  as <- match_choice(as, c(matrix = "matrix", phyloseq = "phyloseq",
                           summarizedexperiment = "SummarizedExperiment"),
                     "as", aliases = c(se = "summarizedexperiment", dgcmatrix = "matrix"))
  if (!file.exists(file) || dir.exists(file))
    stop_arg("file", "(\"", file, "\") does not exist.")
  if (as == "phyloseq") need_pkg_for("phyloseq", "as")
  if (as == "SummarizedExperiment") need_pkg_for("SummarizedExperiment", "as")
  need_pkg_for("Matrix", "file")
  tab <- read_biom_any(file, file)
  switch(as,
    matrix = {
      x <- tab$counts
      attr(x, "observation_metadata") <- tab$observation
      attr(x, "sample_metadata") <- tab$sample
      x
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
# .qza a BIOM file came from).
read_biom_any <- function(path, shown) {
  con <- file(path, "rb")
  head <- readBin(con, "raw", 64L)
  close(con)
  if (!length(head)) biom_fail(shown, "is empty.")
  hdf5 <- as.raw(c(0x89, 0x48, 0x44, 0x46, 0x0d, 0x0a, 0x1a, 0x0a))
  starts <- function(sig) length(head) >= length(sig) && identical(head[seq_along(sig)], sig)
  if (starts(hdf5)) return(read_biom_hdf5(path, shown))
  if (starts(as.raw(c(0x50, 0x4b, 0x03, 0x04)))) return(read_qza(path, shown))
  first <- head[!head %in% as.raw(c(0x20, 0x09, 0x0a, 0x0d, 0xef, 0xbb, 0xbf))][1L]
  if (!is.na(first) && first == as.raw(0x7b)) return(read_biom_json(path, shown))
  kind <- if (starts(as.raw(c(0x89, 0x50, 0x4e, 0x47)))) " (it is a PNG image)"
          else if (starts(as.raw(c(0x1f, 0x8b)))) " (it is gzip-compressed; decompress it first)"
          else ""
  biom_fail(shown, "is not a BIOM file (neither HDF5 nor JSON) nor a QIIME 2 artifact", kind, ".")
}

# ---- QIIME 2 artifacts ----

# A .qza is a zip archive <uuid>/metadata.yaml + <uuid>/data/...; a feature
# table keeps its BIOM 2.1 file as data/feature-table.biom. Only that member
# is extracted, under a name of our own in a fresh temporary directory.
read_qza <- function(path, shown) {
  members <- tryCatch(utils::unzip(path, list = TRUE)$Name, error = function(e) NULL,
                      warning = function(w) NULL)
  if (is.null(members)) biom_fail(shown, "is a damaged or truncated zip archive.")
  biom <- members[grepl("^[^/]+/data/feature-table\\.biom$", members)]
  if (length(biom) != 1L) {
    type <- qza_type(path, members)
    biom_fail(shown, "is not a QIIME 2 feature table: it holds no data/feature-table.biom",
              if (!is.na(type)) paste0(" (its type is ", type, ")"), ".")
  }
  dir <- tempfile("vornix_qza")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  out <- tryCatch(utils::unzip(path, files = biom, exdir = dir, junkpaths = TRUE),
                  error = function(e) character(), warning = function(w) character())
  inner <- file.path(dir, "feature-table.biom")
  if (!length(out) || !file.exists(inner))
    biom_fail(shown, "is a damaged or truncated zip archive (its feature table cannot be extracted).")
  read_biom_any(inner, shown)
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

read_biom_hdf5 <- function(path, shown) {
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
  by_sample <- all(paste0("/sample/matrix/", c("data", "indices", "indptr")) %in% have)
  by_taxon <- all(paste0("/observation/matrix/", c("data", "indices", "indptr")) %in% have)
  if (!by_sample && !by_taxon)
    biom_fail(shown, "is an HDF5 file but not a BIOM 2.1 table (it has no matrix).")
  grp <- if (by_sample) "/sample/matrix/" else "/observation/matrix/"
  x <- vec(paste0(grp, "data"))
  i <- vec(paste0(grp, "indices"))
  p <- vec(paste0(grp, "indptr"))
  n_outer <- if (by_sample) length(samples) else length(taxa)
  n_inner <- if (by_sample) length(taxa) else length(samples)
  if (!is.numeric(x))
    biom_fail(shown, "holds values that are not numbers (BIOM text tables hold no counts).")
  # Indices of HDF5 integer types beyond 32 bits arrive as doubles.
  if (!is.numeric(i) || !is.numeric(p) || length(p) != n_outer + 1L || length(i) != length(x) ||
      anyNA(p) || p[1L] != 0 || p[length(p)] != length(x) || is.unsorted(p) || anyNA(i) ||
      (length(i) && (min(i) < 0 || max(i) >= n_inner)))
    biom_fail(shown, "is damaged: its ", sub("/$", "", grp),
              " arrays do not describe a table of ", length(taxa), " taxa and ",
              length(samples), " samples.")
  if (!is.integer(i)) i <- as.integer(i)
  if (!is.integer(p)) p <- as.integer(p)
  if (!is.double(x)) x <- as.double(x)
  counts <- compressed_table(i, p, x, n_inner, n_outer,
                             if (by_sample) list(taxa, samples) else list(samples, taxa))
  if (!by_sample) counts <- Matrix::t(counts)
  list(counts = counts,
       observation = hdf5_metadata(read, have, "/observation/metadata", taxa),
       sample = hdf5_metadata(read, have, "/sample/metadata", samples))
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

read_biom_json <- function(path, shown) {
  if (!requireNamespace("jsonlite", quietly = TRUE))
    biom_fail(shown, "is a BIOM 1.0 (JSON) file; reading it needs package jsonlite, which is not installed.")
  j <- read_json_fast(path)
  if (is.null(j)) biom_fail(shown, "is not valid JSON (damaged or truncated?).")
  need <- c("rows", "columns", "data", "shape")
  if (is.list(j) && "data_values" %in% names(j)) need[3L] <- "data_values"
  if (!is.list(j) || !all(need %in% names(j)))
    biom_fail(shown, "is JSON but not a BIOM table (it has no ",
              paste0("\"", setdiff(need, names(j)), "\"", collapse = ", "), ").")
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
  d <- j$data
  dense <- identical(j$matrix_type, "dense")
  if (!is.null(j$data_values)) {
    width <- if (dense) shape[2L] else 3
    if (length(j$data_values) %% max(width, 1) != 0) biom_fail(shown,
      "is damaged: its data do not describe a table of ", length(taxa), " taxa and ",
      length(samples), " samples.")
    d <- matrix(j$data_values, ncol = width, byrow = TRUE)
  }
  bad <- function() biom_fail(shown, "is damaged: its data do not describe a table of ",
                              length(taxa), " taxa and ", length(samples), " samples.")
  if (dense) {
    if (length(d) == 0L) d <- matrix(0, length(taxa), length(samples))
    if (is.list(d)) d <- tryCatch(do.call(rbind, d), error = function(e) bad())
    if (!is.numeric(d) || !identical(dim(d), as.integer(shape))) bad()
    counts <- methods::as(Matrix::Matrix(d, sparse = TRUE, dimnames = list(taxa, samples)),
                          "CsparseMatrix")
    counts <- methods::as(counts, "generalMatrix")
    counts <- methods::as(counts, "dMatrix")
  } else {
    if (length(d) == 0L) d <- matrix(numeric(), 0L, 3L)
    if (is.list(d)) d <- tryCatch(do.call(rbind, d), error = function(e) bad())
    if (!is.numeric(d) || !is.matrix(d) || ncol(d) != 3L || anyNA(d[, 1:2]) ||
        any(d[, 1L] < 0 | d[, 1L] >= shape[1L] | d[, 2L] < 0 | d[, 2L] >= shape[2L]))
      bad()
    counts <- Matrix::sparseMatrix(i = d[, 1L] + 1, j = d[, 2L] + 1, x = as.double(d[, 3L]),
                                   dims = shape, dimnames = list(taxa, samples))
  }
  list(counts = counts, observation = json_metadata(j$rows, taxa),
       sample = json_metadata(j$columns, samples))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The JSON of a BIOM 1.0 file, or NULL when it is not valid JSON. Its "data"
# array, millions of numbers in arrays of three (sparse) or of a row
# (dense), is most of the file: jsonlite would build an R list per entry and
# then simplify them, which costs seconds. The array is cut out of the text
# and read as one vector of numbers instead (returned as `data_values`, the
# numbers in file order); jsonlite parses the rest. When the cut is not
# clearly the top-level "data" array of numbers, the whole file goes to
# jsonlite.
read_json_fast <- function(path) {
  parse <- function(txt) tryCatch(jsonlite::fromJSON(txt, simplifyVector = TRUE,
                                                     simplifyDataFrame = FALSE,
                                                     simplifyMatrix = TRUE),
                                  error = function(e) NULL)
  size <- file.size(path)
  bytes <- readBin(path, "raw", size)
  as_text <- function(b) {  # NULL for text with NUL bytes: not JSON
    t <- tryCatch(rawToChar(b), error = function(e) NULL)
    if (!is.null(t)) Encoding(t) <- "UTF-8"
    t
  }
  full <- function() parse(as_text(bytes))
  if (size < 2e4) return(full())
  # Byte offsets throughout: the text before the array may hold UTF-8.
  at <- grepRaw("\"data\"[[:space:]]*:[[:space:]]*\\[", bytes, value = FALSE)
  if (!length(at)) return(full())
  open <- grepRaw("[", bytes, offset = at, fixed = TRUE)  # the array's "["
  # The array ends at the first "]]" (its arrays of numbers do not nest),
  # or, when written with blanks between brackets, at the first "] ]".
  close <- grepRaw("]]", bytes, offset = open, fixed = TRUE)
  if (length(close)) {
    close <- close + 1L
  } else {
    end <- grepRaw("\\][[:space:]]*\\]", bytes, offset = open)
    if (!length(end)) return(full())
    close <- end + length(grepRaw("\\][[:space:]]*\\]", bytes, offset = open, value = TRUE)) - 1L
  }
  start <- rawToChar(bytes[open:min(size, open + 64L)])
  if (grepl("^\\[[[:space:]]*\\]", start, useBytes = TRUE))  # an empty table
    close <- open + regexpr("]", start, fixed = TRUE, useBytes = TRUE) - 1L
  # With the brackets blanked, every token between commas must be a number:
  # anything else (text, objects, null) turns NA and sends the file to
  # jsonlite.
  if (close - open < 2L) return(full())
  body <- bytes[(open + 1L):(close - 1L)]  # (a compact sequence: no index vector)
  body[body == as.raw(0x5b) | body == as.raw(0x5d)] <- as.raw(0x20)
  body <- rawToChar(body)
  vals <- if (grepl("[0-9]", body)) suppressWarnings(as.numeric(strsplit(
    body, ",", fixed = TRUE)[[1L]])) else numeric()
  if (anyNA(vals)) return(full())
  # The rest unsimplified: simplifying thousands of small lists costs more
  # than it saves; json_metadata() flattens them.
  j <- tryCatch(jsonlite::fromJSON(as_text(c(bytes[1:(open - 1L)], charToRaw("[]"),
                                             if (close < size) bytes[(close + 1L):size])),
                                   simplifyVector = FALSE),
                error = function(e) NULL)
  if (is.null(j) || !is.list(j) || length(j$data)) return(full())
  j$data <- NULL
  j$data_values <- vals
  j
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
      cols[[key]] <- vapply(vals, function(v) if (length(v)) as.character(v) else NA_character_, "")
    } else {
      for (k in seq_len(width))
        cols[[paste0(key, k)]] <- vapply(vals, function(v)
          if (length(v) >= k) as.character(v[[k]]) else NA_character_, "")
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
