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

# A "dgCMatrix" of n samples (rows) x n_taxa, shaped like an amplicon table:
# about `per_sample` taxa per sample, drawn with Zipf-like prevalence (taxon
# weights 1 / rank, so a few taxa are in nearly every sample and most in very
# few), with whole lognormal counts.
sparse_community <- function(n, n_taxa = 20000, per_sample = 300) {
  w <- 1 / seq_len(n_taxa)
  p <- w / sum(w)
  # Draws with replacement that leave `per_sample` distinct taxa on average.
  draws <- ceiling(uniroot(function(k) sum(1 - (1 - p)^k) - per_sample,
                           c(per_sample, 100 * per_sample))$root)
  taxa <- sample(sample.int(n_taxa), n * draws, replace = TRUE, prob = p)
  Matrix::sparseMatrix(i = rep(seq_len(n), each = draws), j = taxa,
                       x = ceiling(rlnorm(n * draws, meanlog = 1, sdlog = 1.5)),
                       dims = c(n, n_taxa))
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
