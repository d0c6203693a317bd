# UniFrac benchmark: vornix::unifrac() against Striped UniFrac's `ssu`,
# phyloseq::UniFrac and GUniFrac::GUniFrac on one generated data set.
#
#   Rscript bench/bench_unifrac.R
#
# Data: 1,000 samples x 2,000 taxa, 5% non-zero, over a random 2,000-tip
# tree (ape::rtree). vornix and ssu run on the whole table at 1 and 2
# threads (ssu reads the table as BIOM 2.1 HDF5, written with Debian's
# python3-h5py; its time includes reading the inputs and writing an HDF5
# result). phyloseq and GUniFrac take minutes at that size, so they and
# vornix are timed on the first 300 samples of the same table, once each
# for the two peers. Every figure is a median of wall-clock times; ratios
# are peer / vornix (above 1: vornix is faster).
suppressPackageStartupMessages({
  library(vornix)
  library(ape)
})

reps <- 5
set.seed(2024)
n_samples <- 1000
n_taxa <- 2000
tree <- rtree(n_taxa)
x <- matrix(0, n_samples, n_taxa,
            dimnames = list(sprintf("S%04d", seq_len(n_samples)), tree$tip.label))
nz <- sample(length(x), round(0.05 * length(x)))
x[nz] <- rpois(length(nz), 20) + 1
cat(sprintf("Data: %d samples x %d taxa, %.0f%% non-zero, %d-tip random tree; %d cores\n\n",
            n_samples, n_taxa, 100 * mean(x != 0), n_taxa, parallel::detectCores()))

timeit <- function(fun, n = reps) median(vapply(seq_len(n), function(i)
  system.time(fun())[["elapsed"]], 0))

methods <- c("unweighted", "weighted", "normalized", "generalized", "variance_adjusted")
vx <- list()
for (cp in 1:2) for (m in methods) {
  n <- if (m %in% c("generalized", "variance_adjusted")) 2 else reps  # seconds each
  vx[[paste(m, cp)]] <- timeit(function() unifrac(x, tree, m, alpha = 0.5, cpus = cp), n)
}

# ---- ssu ----
ssu <- Sys.which("ssu")
py <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
have_ssu <- nzchar(ssu) && nzchar(py) &&
  system2(py, c("-c", shQuote("import h5py")), stdout = FALSE, stderr = FALSE) == 0
ssu_rows <- NULL
if (have_ssu) {
  dir <- tempfile("bench_unifrac")
  dir.create(dir)
  # 17 significant digits: ssu reads the very branch lengths vornix uses.
  write.tree(tree, file.path(dir, "tree.nwk"), digits = 17)
  w <- which(x != 0, arr.ind = TRUE)
  write.table(data.frame(w[, 1] - 1, w[, 2] - 1, x[w]), file.path(dir, "triplets.tsv"),
              row.names = FALSE, col.names = FALSE)
  writeLines(rownames(x), file.path(dir, "samples.txt"))
  writeLines(colnames(x), file.path(dir, "taxa.txt"))
  writeLines(c(
    "import h5py, numpy as np, sys, os",
    "d = sys.argv[1]",
    "t = np.loadtxt(os.path.join(d, 'triplets.tsv'), ndmin=2)",
    "s, o, v = t[:, 0].astype(int), t[:, 1].astype(int), t[:, 2]",
    "samples = open(os.path.join(d, 'samples.txt')).read().split()",
    "taxa = open(os.path.join(d, 'taxa.txt')).read().split()",
    "def csr(r, c, v, n):",
    "    k = np.lexsort((c, r)); r, c, v = r[k], c[k], v[k]",
    "    p = np.zeros(n + 1, dtype=np.int32); np.add.at(p, r + 1, 1)",
    "    return v, c.astype(np.int32), np.cumsum(p).astype(np.int32)",
    "with h5py.File(os.path.join(d, 'table.biom'), 'w') as f:",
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
  stopifnot(system2(py, c(file.path(dir, "biom.py"), dir)) == 0)
  run_ssu <- function(method, threads, extra = character(), out = "out.h5",
                      format = "hdf5_fp64") {
    args <- c("-i", file.path(dir, "table.biom"), "-t", file.path(dir, "tree.nwk"),
              "-m", method, "-o", file.path(dir, out), "--pcoa", "0", "-r", format, extra)
    st <- system2(ssu, args, stdout = FALSE, stderr = FALSE,
                  env = sprintf("OMP_NUM_THREADS=%d", threads))
    if (st != 0) stop("ssu failed: ", paste(args, collapse = " "))
  }
  # Same numbers first: ssu's ASCII output against vornix.
  check <- function(method, ours) {
    run_ssu(method, 2, out = "check.txt", format = "ascii")
    m <- as.matrix(read.table(file.path(dir, "check.txt"), header = TRUE, row.names = 1,
                              sep = "\t", check.names = FALSE))
    o <- as.matrix(ours)
    max(abs(m[rownames(o), colnames(o)] - o))
  }
  cat(sprintf(paste("ssu agreement (max abs difference), its default (single precision)",
                    "and _fp64 methods:\n  unweighted %.1e, %.1e; normalized %.1e, %.1e\n\n"),
              check("unweighted", unifrac(x, tree, "unweighted")),
              check("unweighted_fp64", unifrac(x, tree, "unweighted")),
              check("weighted_normalized", unifrac(x, tree, "normalized")),
              check("weighted_normalized_fp64", unifrac(x, tree, "normalized"))))
  # ssu's default methods compute in single precision; the _fp64 ones in
  # double precision, as vornix does. Generalized is slow: timed once.
  ssu_methods <- list(
    list("unweighted", "unweighted"), list("unweighted", "unweighted_fp64"),
    list("weighted", "weighted_unnormalized"), list("weighted", "weighted_unnormalized_fp64"),
    list("normalized", "weighted_normalized"), list("normalized", "weighted_normalized_fp64"),
    list("generalized", "generalized", c("-a", "0.5"), 1))
  for (cp in 1:2) for (mm in ssu_methods) {
    t <- timeit(function() run_ssu(mm[[2]], cp, extra = if (length(mm) > 2) mm[[3]]),
                if (length(mm) > 3) mm[[4]] else 3)
    ssu_rows <- rbind(ssu_rows, data.frame(variant = mm[[1]], ssu_method = mm[[2]],
                                           threads = cp, ssu = t,
                                           vornix = vx[[paste(mm[[1]], cp)]]))
  }
  unlink(dir, recursive = TRUE)
} else {
  cat("ssu (Debian package unifrac-tools) or python3-h5py is missing: ssu is skipped\n\n")
}

cat("vornix on 1,000 samples (median seconds):\n")
print(data.frame(variant = methods,
                 cpus1 = sapply(methods, function(m) vx[[paste(m, 1)]]),
                 cpus2 = sapply(methods, function(m) vx[[paste(m, 2)]]), row.names = NULL),
      digits = 3)
if (!is.null(ssu_rows)) {
  ssu_rows$ratio <- ssu_rows$ssu / ssu_rows$vornix
  cat("\nssu vs vornix on 1,000 samples, same thread count (ratio = ssu / vornix):\n")
  print(ssu_rows, digits = 3, row.names = FALSE)
}

# ---- phyloseq and GUniFrac on the first 300 samples ----
small <- x[1:300, ]
small <- small[, colSums(small) > 0]
small_tree <- keep.tip(tree, colnames(small))
peer_rows <- NULL
add <- function(peer, what, t_peer, t_vx)
  peer_rows <<- rbind(peer_rows, data.frame(peer = peer, variant = what, peer_s = t_peer,
                                            vornix_s = t_vx, ratio = t_peer / t_vx))
vx_small <- function(m, cp) timeit(function() unifrac(small, small_tree, m, cpus = cp))
if (requireNamespace("phyloseq", quietly = TRUE)) {
  ps <- suppressPackageStartupMessages(suppressMessages(
    phyloseq::phyloseq(phyloseq::otu_table(small, taxa_are_rows = FALSE),
                       phyloseq::phy_tree(small_tree))))
  t_uw <- system.time(p_uw <- phyloseq::UniFrac(ps, weighted = FALSE, parallel = FALSE))[["elapsed"]]
  t_w <- system.time(p_w <- phyloseq::UniFrac(ps, weighted = TRUE, normalized = TRUE,
                                              parallel = FALSE))[["elapsed"]]
  stopifnot(isTRUE(all.equal(as.matrix(p_uw), as.matrix(unifrac(small, small_tree)),
                             tolerance = 1e-10)))
  add("phyloseq::UniFrac", "unweighted", t_uw, vx_small("unweighted", 1))
  add("phyloseq::UniFrac", "normalized", t_w, vx_small("normalized", 1))
}
if (requireNamespace("GUniFrac", quietly = TRUE)) {
  # One call computes unweighted, variance-adjusted and generalized (0.5).
  t_g <- system.time(g <- GUniFrac::GUniFrac(small, small_tree, alpha = 0.5))[["elapsed"]]
  t_v <- vx_small("unweighted", 1) + vx_small("variance_adjusted", 1) + vx_small("generalized", 1)
  add("GUniFrac::GUniFrac", "unweighted + variance_adjusted + generalized", t_g, t_v)
}
if (!is.null(peer_rows)) {
  cat("\nR peers vs vornix (1 thread) on the first 300 samples (peer timed once;",
      "ratio = peer / vornix):\n")
  print(peer_rows, digits = 3, row.names = FALSE)
}
