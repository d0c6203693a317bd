# Writers of BIOM files for the reader's tests and benchmarks.

# Writes `x` (a "dgCMatrix" of taxa as rows, samples as columns, with
# dimension names) as a BIOM 2.1 HDF5 file with rhdf5, in the layout that
# the biom-format package writes: observation/ and sample/ groups, each with
# ids, metadata, group-metadata and a compressed matrix (CSR by taxon under
# observation/, by sample under sample/), gzip-compressed as biom-format
# does. `taxonomy`: a character matrix, one row per taxon; `samples`: a data
# frame of character columns, one row per sample.
write_biom_hdf5 <- function(x, file, taxonomy = NULL, samples = NULL, level = 6L) {
  stopifnot(inherits(x, "dgCMatrix"))
  rhdf5::h5createFile(file)
  fid <- rhdf5::H5Fopen(file)
  on.exit(rhdf5::H5Fclose(fid))
  root <- rhdf5::H5Gopen(fid, "/")
  attrs <- list(id = "vornix test", type = "OTU table", `format-url` = "http://biom-format.org",
                `format-version` = c(2L, 1L), `generated-by` = "vornix tests",
                `creation-date` = "2026-01-01T00:00:00", shape = dim(x),
                nnz = length(x@x))
  for (a in names(attrs)) rhdf5::h5writeAttribute(attrs[[a]], root, a)
  rhdf5::H5Gclose(root)
  by_taxon <- methods::as(Matrix::t(x), "CsparseMatrix")  # CSR of x
  put <- function(name, v, int = FALSE) {
    rhdf5::h5createDataset(fid, name, length(v), storage.mode = if (int) "integer" else
                           storage.mode(v), chunk = max(1L, min(length(v), 65536L)),
                           level = level, size = if (is.character(v)) max(1L, nchar(v, "bytes")))
    rhdf5::h5writeDataset(v, fid, name)
  }
  for (g in c("observation", "sample")) {
    rhdf5::h5createGroup(fid, g)
    for (sub in c("matrix", "metadata", "group-metadata")) rhdf5::h5createGroup(fid, paste0(g, "/", sub))
    m <- if (g == "sample") x else by_taxon
    put(paste0(g, "/ids"), colnames(m))
    put(paste0(g, "/matrix/data"), as.double(m@x))
    put(paste0(g, "/matrix/indices"), m@i, int = TRUE)
    put(paste0(g, "/matrix/indptr"), m@p, int = TRUE)
  }
  if (!is.null(taxonomy))
    rhdf5::h5write(t(taxonomy), fid, "observation/metadata/taxonomy")
  if (!is.null(samples))
    for (k in names(samples)) rhdf5::h5write(as.character(samples[[k]]), fid,
                                             paste0("sample/metadata/", k))
  invisible(file)
}

# The same table as BIOM 1.0 JSON: sparse (a [row, column, value] triplet
# per non-zero cell, as QIIME 1 wrote its tables) with jsonlite, or dense
# with biomformat's writer.
write_biom_json <- function(x, file, taxonomy = NULL, samples = NULL, sparse = TRUE) {
  if (sparse) {
    t <- methods::as(x, "TsparseMatrix")
    entry <- function(id, meta) list(id = id, metadata = meta)
    rows <- lapply(seq_len(nrow(x)), function(k)
      entry(rownames(x)[k], if (!is.null(taxonomy)) list(taxonomy = as.list(taxonomy[k, ]))))
    cols <- lapply(seq_len(ncol(x)), function(k)
      entry(colnames(x)[k], if (!is.null(samples)) as.list(samples[k, , drop = FALSE])))
    biom <- list(id = NULL, format = "Biological Observation Matrix 1.0.0",
                 format_url = "http://biom-format.org", type = "OTU table",
                 generated_by = "vornix tests", date = "2026-01-01T00:00:00",
                 rows = rows, columns = cols, matrix_type = "sparse",
                 matrix_element_type = "float", shape = dim(x),
                 data = cbind(t@i, t@j, t@x))
    txt <- jsonlite::toJSON(biom, auto_unbox = TRUE, null = "null", digits = NA)
    writeLines(txt, file)
    return(invisible(file))
  }
  obs <- if (!is.null(taxonomy)) {
    df <- as.data.frame(taxonomy, stringsAsFactors = FALSE)
    names(df) <- paste0("taxonomy", seq_len(ncol(df)))
    rownames(df) <- rownames(x)
    df
  }
  b <- biomformat::make_biom(as.matrix(x), sample_metadata = samples, observation_metadata = obs)
  biomformat::write_biom(b, file)
  invisible(file)
}

# A skewed amplicon-like "dgCMatrix" of taxa (rows) x samples (columns).
biom_counts <- function(n_taxa, n_samples, per_sample = 30, seed = 1) {
  set.seed(seed)
  k <- pmax(1L, rbinom(n_samples, n_taxa, per_sample / n_taxa))
  j <- rep.int(seq_len(n_samples), k)
  i <- unlist(lapply(k, function(m) sample.int(n_taxa, m)), use.names = FALSE)
  Matrix::sparseMatrix(i = i, j = j, x = ceiling(rlnorm(length(i), 2, 1.5)),
                       dims = c(n_taxa, n_samples),
                       dimnames = list(paste0("t", seq_len(n_taxa)), paste0("S", seq_len(n_samples))))
}

# Files and directories in the session's temporary directory, removed with it.
tmp_file <- function(ext = "") tempfile("vornix_test", fileext = ext)
tmp_dir <- function() {
  d <- tempfile("vornix_test")
  dir.create(d)
  d
}
