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

# A microbiome-like "dgCMatrix" of n_samples x n_taxa (samples as rows):
# about `per_sample` taxa per sample, drawn without replacement with weights
# falling as 1 / rank (a few taxa in most samples, most taxa rare), holding
# whole lognormal counts.
realistic_table <- function(n_samples, n_taxa = 5000, per_sample = 300) {
  w <- 1 / seq_len(n_taxa)
  k <- pmin(pmax(rpois(n_samples, per_sample), 1L), n_taxa)
  j <- unlist(lapply(k, function(m) sample.int(n_taxa, m, prob = w)))
  Matrix::sparseMatrix(i = rep(seq_len(n_samples), k), j = j,
                       x = ceiling(rlnorm(length(j), meanlog = 2, sdlog = 1.5)),
                       dims = c(n_samples, n_taxa))
}
