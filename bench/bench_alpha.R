# Alpha diversity: vornix::alpha_div against vegan::diversity on a dense
# count table (10,000 samples x 5,000 taxa, 3% non-zero counts, samples as
# rows). Prints medians and the vegan / vornix ratios measured in this one
# run, after checking that both give the same numbers.
#
# Environment: VORNIX_BENCH_REPS (default 5), VORNIX_BENCH_CPUS (default 2),
# VORNIX_BENCH_SAMPLES / VORNIX_BENCH_TAXA to change the table's size.
suppressPackageStartupMessages({
  library(vornix)
  library(vegan)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "5"))
cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))
n_samples <- as.integer(Sys.getenv("VORNIX_BENCH_SAMPLES", "10000"))
n_taxa <- as.integer(Sys.getenv("VORNIX_BENCH_TAXA", "5000"))

set.seed(42)
counts <- random_counts(n_samples, n_taxa, 0.03)
nnz <- length(counts@x)
counts <- as.matrix(counts)

stopifnot(isTRUE(all.equal(alpha_div(counts, "shannon", cpus = cpus),
                           diversity(counts, "shannon"))))
stopifnot(isTRUE(all.equal(alpha_div(counts, "simpson", cpus = cpus),
                           diversity(counts, "simpson"))))

t_vornix <- median_time(function() alpha_div(counts, "shannon", cpus = cpus), reps)
t_vornix1 <- median_time(function() alpha_div(counts, "shannon", cpus = 1), reps)
# vegan takes seconds per call here: fewer repetitions of the peer.
peer_reps <- max(1L, min(reps, 3L))
t_vegan <- median_time(function() diversity(counts, "shannon"), peer_reps)
t_vornix_simp <- median_time(function() alpha_div(counts, "simpson", cpus = cpus), reps)
t_vegan_simp <- median_time(function() diversity(counts, "simpson"), peer_reps)

cat(sprintf("table: %d samples x %d taxa, %d non-zero counts (dense matrix, %.0f MB); %d reps\n",
            n_samples, n_taxa, nnz, object.size(counts) / 2^20, reps))
cat(sprintf("shannon: vegan::diversity / vornix (%d threads) = %6.1fx  (medians %.3f s / %.3f s)\n",
            cpus, t_vegan / t_vornix, t_vegan, t_vornix))
cat(sprintf("shannon: vegan::diversity / vornix (1 thread)  = %6.1fx\n", t_vegan / t_vornix1))
cat(sprintf("simpson: vegan::diversity / vornix (%d threads) = %6.1fx\n",
            cpus, t_vegan_simp / t_vornix_simp))
cat(sprintf("vornix 1 thread / %d threads = %.2fx\n", cpus, t_vornix1 / t_vornix))
