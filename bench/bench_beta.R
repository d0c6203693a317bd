# Beta diversity: vornix::beta_div against vegan::vegdist and stats::dist on
# a sparse community table (1,000 samples x 5,000 taxa, 3% non-zero
# lognormal counts, samples as rows, "dgCMatrix"). Prints medians and the
# peer / vornix ratios measured in this one run.
suppressPackageStartupMessages({
  library(Matrix)
  library(vornix)
  library(vegan)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "5"))
cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))

set.seed(42)
n_samples <- 1000
n_taxa <- 5000
x <- random_counts(n_samples, n_taxa, 0.03)
nnz <- length(x@x)

# The peers need a dense matrix; converting is part of what their users pay.
t_vornix <- median_time(function() beta_div(x, "bray", cpus = cpus), reps)
t_vornix1 <- median_time(function() beta_div(x, "bray", cpus = 1), reps)
peer_reps <- max(1L, min(reps, 3L))
t_vegan <- median_time(function() vegdist(as.matrix(x), "bray"), peer_reps)
t_stats <- median_time(function() dist(as.matrix(x), "manhattan"), peer_reps)
t_vornix_man <- median_time(function() beta_div(x, "manhattan", cpus = cpus), reps)

# Same numbers as the peer.
stopifnot(isTRUE(all.equal(as.vector(beta_div(x, "bray", cpus = cpus)),
                           as.vector(vegdist(as.matrix(x), "bray")))))

cat(sprintf("table: %d samples x %d taxa, %d stored values (dgCMatrix); %d reps\n",
            n_samples, n_taxa, nnz, reps))
cat(sprintf("medians (s): vornix bray %d threads %.3f, 1 thread %.3f; vegdist %.2f; dist %.2f\n",
            cpus, t_vornix, t_vornix1, t_vegan, t_stats))
cat(sprintf("bray:      vegan::vegdist / vornix (%d threads) = %6.1fx\n", cpus, t_vegan / t_vornix))
cat(sprintf("bray:      vegan::vegdist / vornix (1 thread)  = %6.1fx\n", t_vegan / t_vornix1))
cat(sprintf("manhattan: stats::dist    / vornix (%d threads) = %6.1fx\n", cpus, t_stats / t_vornix_man))
cat(sprintf("vornix 1 thread / %d threads = %.2fx\n", cpus, t_vornix1 / t_vornix))
