# UniFrac benchmark: vornix::unifrac() against Striped UniFrac's `ssu`,
# phyloseq::UniFrac and GUniFrac::GUniFrac on generated data.
#
#   Rscript bench/bench_unifrac.R        (from the repository root)
#
# Data: 1,000 samples x 2,000 taxa, 5% non-zero, over a random 2,000-tip
# tree (ape::rtree). vornix and every ssu found (the newest release, 1.6.1,
# from ../shared/peers or VORNIX_SSU, and Debian's 1.2 on the PATH; the
# table names the version) run on the whole table at 1 and 2 threads (ssu
# reads the table as BIOM 2.1 HDF5, written with Debian's python3-h5py; its
# time includes reading the inputs and writing an HDF5 result without PCoA).
# phyloseq and GUniFrac take minutes at that size, so they and vornix are
# timed on the first 300 samples of the same table, once each for the two
# peers. Then the large case: 4,000 samples x 8,000 taxa at 2% over an
# 8,000-tip tree, vornix against the newest ssu at 2 threads, once each.
# Figures are medians of wall-clock times unless stated; ratios are
# peer / vornix (above 1: vornix is faster).
suppressPackageStartupMessages({
  library(vornix)
  library(ape)
  library(Matrix)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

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
# Every ssu found is timed: Debian's (unifrac-tools, 1.2) on the PATH and the
# newest release (1.6.1) built in ../shared/peers (its x86-64-v4 build where
# the CPU has AVX-512, as its own binary packages do), or VORNIX_SSU.
find_ssus <- function() {
  out <- list()
  peers <- Sys.getenv("VORNIX_SSU_PEERS", file.path("..", "shared", "peers"))
  v4 <- any(grepl("avx512f", tryCatch(readLines("/proc/cpuinfo"), error = function(e) "")))
  peer <- file.path(peers, if (v4) "ssu-1.6.1-x86-64-v4" else "ssu-1.6.1-generic", "bin", "ssu")
  if (file.exists(peer))
    out[["1.6.1"]] <- normalizePath(peer)
  env <- Sys.getenv("VORNIX_SSU")
  if (nzchar(env) && file.exists(env)) out[["VORNIX_SSU"]] <- env
  deb <- Sys.which("ssu")
  if (nzchar(deb)) {
    ver <- suppressWarnings(tryCatch(system2("dpkg-query", c("-W", "-f='${Version}'", "unifrac-tools"),
                                             stdout = TRUE, stderr = FALSE), error = function(e) ""))
    out[[paste("Debian", if (length(ver) && nzchar(ver[1])) ver[1] else "")]] <- unname(deb)
  }
  out
}
ssus <- find_ssus()
py <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
have_ssu <- length(ssus) > 0 && nzchar(py) &&
  system2(py, c("-c", shQuote("import h5py")), stdout = FALSE, stderr = FALSE) == 0

# Writes x (samples as rows) and tree as BIOM 2.1 HDF5 (write_biom() of
# common.R, which takes taxa as rows) and Newick into dir.
write_ssu_inputs <- function(x, tree, dir) {
  dir.create(dir, showWarnings = FALSE)
  # 17 significant digits: ssu reads the very branch lengths vornix uses.
  write.tree(tree, file.path(dir, "tree.nwk"), digits = 17)
  write_biom(Matrix::t(methods::as(x, "CsparseMatrix")), file.path(dir, "table.biom"))
}
# ssu writes HDF5 without PCoA (1.6.1's PCoA library is a stub in the peers
# build) or, for the agreement check, ASCII.
run_ssu <- function(ssu, dir, method, threads, extra = character(), out = "out.h5",
                    format = "hdf5_fp64") {
  args <- c("-i", file.path(dir, "table.biom"), "-t", file.path(dir, "tree.nwk"),
            "-m", method, "-o", file.path(dir, out), "--pcoa", "0", "-r", format, extra)
  st <- system2(ssu, args, stdout = FALSE, stderr = FALSE,
                env = sprintf("OMP_NUM_THREADS=%d", threads))
  if (st != 0) stop("ssu failed: ", paste(args, collapse = " "))
}
# ssu's default methods compute in single precision; the _fp64 ones in
# double precision, as vornix does. Its variance-adjusted method (--vaw) is
# its own weighting, timed for reference only.
ssu_methods <- list(
  list("unweighted", "unweighted"), list("unweighted", "unweighted_fp64"),
  list("weighted", "weighted_unnormalized"), list("weighted", "weighted_unnormalized_fp64"),
  list("normalized", "weighted_normalized"), list("normalized", "weighted_normalized_fp64"),
  list("generalized", "generalized", c("-a", "0.5")),
  list("generalized", "generalized_fp64", c("-a", "0.5")),
  list("variance_adjusted", "weighted_normalized_fp64 --vaw", "--vaw"))
ssu_method_name <- function(mm) sub(" .*", "", mm[[2]])

ssu_rows <- NULL
if (have_ssu) {
  dir <- tempfile("bench_unifrac")
  write_ssu_inputs(x, tree, dir)
  for (nm in names(ssus)) {
    ssu <- ssus[[nm]]
    # Same numbers first: ssu's ASCII output against vornix.
    check <- function(method, ours) {
      run_ssu(ssu, dir, method, 2, out = "check.txt", format = "ascii")
      m <- as.matrix(read.table(file.path(dir, "check.txt"), header = TRUE, row.names = 1,
                                sep = "\t", check.names = FALSE))
      o <- as.matrix(ours)
      max(abs(m[rownames(o), colnames(o)] - o))
    }
    cat(sprintf(paste("ssu %s: agreement (max abs difference), its default (single precision)",
                      "and _fp64 methods:\n  unweighted %.1e, %.1e; normalized %.1e, %.1e\n\n"), nm,
                check("unweighted", unifrac(x, tree, "unweighted")),
                check("unweighted_fp64", unifrac(x, tree, "unweighted")),
                check("weighted_normalized", unifrac(x, tree, "normalized")),
                check("weighted_normalized_fp64", unifrac(x, tree, "normalized"))))
    for (cp in 1:2) for (mm in ssu_methods) {
      if (nm != "1.6.1" && mm[[1]] %in% c("generalized", "variance_adjusted") &&
          grepl("fp64|vaw", mm[[2]])) next  # not in 1.2
      t <- tryCatch(timeit(function() run_ssu(ssu, dir, ssu_method_name(mm), cp,
                                              extra = if (length(mm) > 2) mm[[3]]),
                           if (mm[[1]] == "generalized") 1 else 3),
                    error = function(e) NA_real_)
      ssu_rows <- rbind(ssu_rows, data.frame(ssu = nm, variant = mm[[1]], ssu_method = mm[[2]],
                                             threads = cp, ssu_s = t,
                                             vornix_s = vx[[paste(mm[[1]], cp)]]))
    }
  }
  unlink(dir, recursive = TRUE)
} else {
  cat("no ssu (the 1.6.1 peer build or Debian's unifrac-tools) or no python3-h5py: ssu is skipped\n\n")
}

cat("vornix on 1,000 samples (median seconds):\n")
print(data.frame(variant = methods,
                 cpus1 = sapply(methods, function(m) vx[[paste(m, 1)]]),
                 cpus2 = sapply(methods, function(m) vx[[paste(m, 2)]]), row.names = NULL),
      digits = 3)
if (!is.null(ssu_rows)) {
  ssu_rows$ratio <- ssu_rows$ssu_s / ssu_rows$vornix_s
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

# ---- the large case: 4,000 samples x 8,000 taxa, 2% non-zero ----
# vornix against the newest ssu found, 2 threads each, each timed once (they
# take minutes). Besides wall-clock seconds, CPU seconds (user + system, ssu's
# as a child process) are printed: on a shared machine they vary less.
# VORNIX_BENCH_LARGE=0 skips this part.
if (Sys.getenv("VORNIX_BENCH_LARGE", "1") != "0") {
  set.seed(13)
  n_big <- 4000
  m_big <- 8000
  big_tree <- rtree(m_big)
  nnz <- round(0.02 * n_big * m_big)
  cells <- sample.int(n_big * m_big, nnz)
  xb <- Matrix::sparseMatrix(i = (cells - 1) %% n_big + 1, j = (cells - 1) %/% n_big + 1,
                             x = rpois(nnz, 20) + 1, dims = c(n_big, m_big),
                             dimnames = list(sprintf("S%04d", seq_len(n_big)), big_tree$tip.label))
  cat(sprintf("\nLarge case: %d samples x %d taxa, %.0f%% non-zero, %d-tip random tree, 2 threads\n",
              n_big, m_big, 100 * Matrix::nnzero(xb) / length(xb), m_big))
  clock <- function(fun) {
    t <- system.time(fun())
    c(wall = t[["elapsed"]], cpu = sum(t[c("user.self", "sys.self", "user.child", "sys.child")],
                                       na.rm = TRUE))
  }
  big <- NULL
  vx_big <- lapply(setNames(methods, methods), function(m)
    clock(function() unifrac(xb, big_tree, m, alpha = 0.5, cpus = 2)))
  if (have_ssu) {
    newest <- names(ssus)[1]
    dir <- tempfile("bench_unifrac_big")
    write_ssu_inputs(xb, big_tree, dir)
    for (mm in ssu_methods) {
      t <- tryCatch(clock(function() run_ssu(ssus[[newest]], dir, ssu_method_name(mm), 2,
                                             extra = if (length(mm) > 2) mm[[3]])),
                    error = function(e) c(wall = NA, cpu = NA))
      v <- vx_big[[mm[[1]]]]
      big <- rbind(big, data.frame(variant = mm[[1]], ssu_method = paste(newest, mm[[2]]),
                                   ssu_wall = t[["wall"]], vornix_wall = v[["wall"]],
                                   ratio_wall = t[["wall"]] / v[["wall"]],
                                   ssu_cpu = t[["cpu"]], vornix_cpu = v[["cpu"]],
                                   ratio_cpu = t[["cpu"]] / v[["cpu"]]))
    }
    unlink(dir, recursive = TRUE)
    cat("ssu vs vornix (seconds; ratio = ssu / vornix):\n")
    print(big, digits = 3, row.names = FALSE)
  } else {
    print(do.call(rbind, vx_big), digits = 3)
  }
}
