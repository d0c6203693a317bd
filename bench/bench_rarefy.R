# Rarefaction: vornix::rarefy_counts() against vegan::rrarefy() on the same table.
#
# 1,000 samples x 5,000 taxa, 3% of the cells non-zero with lognormal counts,
# depth at the 10th percentile of the sample totals. Samples below the depth
# are kept unchanged by both (drop = FALSE), so both do the same work.
# Run with: Rscript bench/bench_rarefy.R
suppressPackageStartupMessages({
  library(vornix)
  library(vegan)
  library(Matrix)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

set.seed(42)
n_samples <- 1000
n_taxa <- 5000
nz <- round(0.03 * n_samples * n_taxa)
cells <- sample.int(n_samples * n_taxa, nz)
counts <- matrix(0, n_samples, n_taxa,
                 dimnames = list(paste0("s", seq_len(n_samples)), paste0("t", seq_len(n_taxa))))
counts[cells] <- pmax(1, round(rlnorm(nz, meanlog = 2, sdlog = 1.5)))
depth <- as.integer(quantile(rowSums(counts), 0.1, type = 1))
sparse <- as(counts, "CsparseMatrix")
sparse_cols <- t(sparse)  # samples as columns, the usual layout of feature tables
cat(sprintf("%d samples x %d taxa, %.1f%% non-zero, depth %d (sample totals %d to %d)\n",
            n_samples, n_taxa, 100 * nz / (n_samples * n_taxa), depth,
            as.integer(min(rowSums(counts))), as.integer(max(rowSums(counts)))))

# Repeated calls, as when a table is rarefied many times over; no forced
# garbage collection between them.
reps <- 7
time_median <- function(f) median_time(f, reps)

timings <- c(
  vegan_rrarefy = time_median(function() suppressWarnings(rrarefy(counts, depth))),
  vornix_matrix_1 = time_median(function() vornix::rarefy_counts(counts, depth, seed = 1, drop = FALSE, cpus = 1)),
  vornix_matrix_2 = time_median(function() vornix::rarefy_counts(counts, depth, seed = 1, drop = FALSE, cpus = 2)),
  vornix_dgC_rows_2 = time_median(function() vornix::rarefy_counts(sparse, depth, seed = 1, drop = FALSE, cpus = 2)),
  vornix_dgC_cols_2 = time_median(function() vornix::rarefy_counts(sparse_cols, depth, seed = 1, margin = 2,
                                                    drop = FALSE, cpus = 2))
)

cat(sprintf("median of %d runs (s):\n", reps))
print(round(timings, 4))
cat("\nratios vegan::rrarefy / vornix::rarefy_counts (matrix input unless noted):\n")
ratios <- timings[["vegan_rrarefy"]] / timings[-1]
names(ratios) <- c("1 thread", "2 threads", "dgCMatrix, samples as rows, 2 threads",
                   "dgCMatrix, samples as columns, 2 threads")
print(round(ratios, 1))
cat(sprintf("\ntarget >= 10x with 2 threads on the matrix: %s\n",
            if (ratios[["2 threads"]] >= 10) "met" else "NOT met"))
