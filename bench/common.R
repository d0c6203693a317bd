# Shared by the benchmark scripts, which source it from their own folder.

# Median elapsed time of `reps` calls of f(), after one warm-up call.
median_time <- function(f, reps) {
  f()  # warm-up
  median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

# A "dgCMatrix" of n_rows x n_cols whose cells are non-zero with probability
# `density`, holding whole lognormal counts (meanlog 2, sdlog 1.5), as
# amplicon tables do.
random_counts <- function(n_rows, n_cols, density) {
  nnz <- round(n_rows * n_cols * density)
  cell <- sample.int(n_rows * n_cols, nnz)
  Matrix::sparseMatrix(i = (cell - 1) %% n_rows + 1, j = (cell - 1) %/% n_rows + 1,
                       x = ceiling(rlnorm(nnz, meanlog = 2, sdlog = 1.5)),
                       dims = c(n_rows, n_cols))
}

# An amplicon-like table of `n_samples` samples (columns) x `n_taxa` taxa
# (rows), as a "dgCMatrix" with samples as columns (margin = 2), the layout
# of BIOM files and phyloseq's taxa_are_rows. Taxon prevalence is strongly
# skewed, as in real surveys: taxon t is present in a sample with probability
# min(0.9, a / t), a chosen so that a sample holds `per_sample` taxa on
# average; the first few dozen taxa are in most samples and most taxa are
# rare (the last in about one sample in 700). Counts are whole lognormal
# numbers (meanlog 2, sdlog 1.5). Taxa are named t1, t2, ...; samples S1, ...
skewed_counts <- function(n_samples, n_taxa = 20000, per_sample = 300) {
  rank <- seq_len(n_taxa)
  prevalence <- function(a) pmin(0.9, a / rank)
  a <- uniroot(function(a) sum(prevalence(a)) - per_sample, c(1e-6, 1e6))$root
  k <- rbinom(n_taxa, n_samples, prevalence(a))  # samples holding each taxon
  taxon <- rep.int(rank, k)
  sample <- unlist(lapply(k, function(m) sample.int(n_samples, m)), use.names = FALSE)
  Matrix::sparseMatrix(i = taxon, j = sample,
                       x = ceiling(rlnorm(length(taxon), meanlog = 2, sdlog = 1.5)),
                       dims = c(n_taxa, n_samples),
                       dimnames = list(paste0("t", rank), paste0("S", seq_len(n_samples))))
}

# Writes a "dgCMatrix" of taxa (rows) x samples (columns) as a BIOM 2.1 HDF5
# file, the input of Striped UniFrac's `ssu`, with Debian's python3-h5py.
write_biom <- function(x, file) {
  py <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
  dir <- tempfile("biom")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  t <- methods::as(x, "TsparseMatrix")
  writeBin(as.integer(t@i), file.path(dir, "taxon.bin"))
  writeBin(as.integer(t@j), file.path(dir, "sample.bin"))
  writeBin(as.double(t@x), file.path(dir, "value.bin"))
  writeLines(colnames(x), file.path(dir, "samples.txt"))
  writeLines(rownames(x), file.path(dir, "taxa.txt"))
  writeLines(c(
    "import h5py, numpy as np, sys, os",
    "d, out = sys.argv[1], sys.argv[2]",
    "o = np.fromfile(os.path.join(d, 'taxon.bin'), dtype=np.int32)",
    "s = np.fromfile(os.path.join(d, 'sample.bin'), dtype=np.int32)",
    "v = np.fromfile(os.path.join(d, 'value.bin'), dtype=np.float64)",
    "samples = open(os.path.join(d, 'samples.txt')).read().split()",
    "taxa = open(os.path.join(d, 'taxa.txt')).read().split()",
    "def csr(r, c, v, n):",
    "    k = np.lexsort((c, r)); r, c, v = r[k], c[k], v[k]",
    "    p = np.zeros(n + 1, dtype=np.int64); np.add.at(p, r + 1, 1)",
    "    return v, c.astype(np.int32), np.cumsum(p).astype(np.int32)",
    "with h5py.File(out, 'w') as f:",
    "    f.attrs['id'] = 'bench'; f.attrs['type'] = 'OTU table'",
    "    f.attrs['format-url'] = 'http://biom-format.org'",
    "    f.attrs['format-version'] = (2, 1); f.attrs['generated-by'] = 'vornix bench'",
    "    f.attrs['creation-date'] = '2024-01-01T00:00:00'",
    "    f.attrs['shape'] = (len(taxa), len(samples)); f.attrs['nnz'] = len(v)",
    "    for g, ids, m in (('observation', taxa, csr(o, s, v, len(taxa))),",
    "                      ('sample', samples, csr(s, o, v, len(samples)))):",
    "        G = f.create_group(g)",
    "        G.create_dataset('ids', data=np.array(ids, dtype=object), dtype=h5py.string_dtype())",
    "        M = G.create_group('matrix')",
    "        for k, a in zip(('data', 'indices', 'indptr'), m): M.create_dataset(k, data=a)",
    "        G.create_group('metadata'); G.create_group('group-metadata')"
  ), file.path(dir, "biom.py"))
  if (system2(py, c(file.path(dir, "biom.py"), dir, file)) != 0) stop("writing BIOM failed")
  invisible(file)
}

# The same kind of table with samples as rows (margin = 1).
sparse_community <- function(n, n_taxa = 20000, per_sample = 300) {
  Matrix::t(skewed_counts(n, n_taxa, per_sample))
}

# Memory of this process (Linux): resident and peak resident size, in bytes.
memory_now <- function() {
  s <- readLines("/proc/self/status")
  kb <- function(key) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, key)])) * 1024
  c(rss = kb("VmRSS:"), peak = kb("VmHWM:"))
}

# Elapsed time and peak memory above the starting resident size of one call
# of f(), in this process: the peak is reset first (Linux clear_refs).
time_and_peak <- function(f) {
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  before <- memory_now()[["rss"]]
  t <- system.time(f())[["elapsed"]]
  c(time = t, peak = memory_now()[["peak"]] - before)
}
