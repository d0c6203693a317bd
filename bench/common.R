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
