# Benchmark of permanova() with a community table on the left, as adonis2()
# takes it: the distances computed from the table (Bray-Curtis), samples with
# a missing covariate dropped by na.action = na.omit (natively, from the
# packed distances, where adonis2() subsets an n x n matrix), and 999
# permutations, against vegan::adonis2() with the same arguments; and the
# subset of the distances alone, dist_subset() against the
# as.dist(as.matrix(d)[keep, keep]) that R code writes. With add = "lingoes"
# both sides decompose an n x n matrix (O(n^3)), so it is timed at the
# smallest size only.
#
# Usage (from the package root, vornix installed):
#   Rscript bench/bench_permanova_table.R [sizes] [cpus]
#   sizes: comma-separated sample counts (default 300,600)
#   Environment: VORNIX_BENCH_REPS (repetitions, default 3),
#   VORNIX_BENCH_SUBSET_SIZE (samples of the subset alone, default 5000).
# Times are medians of the repetitions (elapsed seconds) in the same run;
# ratios are vegan's (or R's) median over vornix's.
suppressPackageStartupMessages({
  library(vornix)
  library(vegan)
})
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "common.R"))
args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1) as.numeric(strsplit(args[1], ",")[[1]]) else c(300, 600)
cpus <- if (length(args) >= 2) as.integer(args[2]) else 2L
reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "3"))

row <- function(what, n, ours, peer)
  cat(sprintf("%-44s %6d  vornix %8.3f s  peer %8.3f s  ratio %6.1f\n", what, n, ours, peer,
              peer / ours))

set.seed(1)
for (n in sizes) {
  x <- t(as.matrix(skewed_counts(n, 5000, 150)))
  env <- data.frame(g = gl(3, 1, n), z = rnorm(n), row.names = rownames(x))
  env$z[sample(n, n %/% 20)] <- NA
  tab <- x
  ours <- median_time(function() {
    set.seed(2)
    permanova(tab ~ g + z, data = env, method = "bray", na.action = na.omit, cpus = cpus)
  }, reps)
  peer <- median_time(function() {
    set.seed(2)
    adonis2(tab ~ g + z, data = env, method = "bray", na.action = na.omit)
  }, reps)
  row("table ~ g + z, bray, na.omit, 999 perms", n, ours, peer)
  if (n == min(sizes)) {
    ours <- median_time(function() {
      set.seed(2)
      permanova(tab ~ g, data = env, add = "lingoes", permutations = 99, cpus = cpus)
    }, reps)
    peer <- median_time(function() {
      set.seed(2)
      adonis2(tab ~ g, data = env, add = "lingoes", permutations = 99)
    }, reps)
    row("table ~ g, bray, add = lingoes, 99 perms", n, ours, peer)
  }
  d <- beta_div(x, "bray", cpus = cpus)
  keep <- !is.na(env$z)
  ours <- median_time(function() dist_subset(d, keep, cpus = cpus), reps)
  peer <- median_time(function() as.dist(as.matrix(d)[keep, keep]), reps)
  row("dist_subset(d, keep) vs as.dist(as.matrix())", n, ours, peer)
}

# The subset alone at a size where adonis2() would take minutes: random
# distances stand in for a table's.
subset_n <- as.numeric(Sys.getenv("VORNIX_BENCH_SUBSET_SIZE", "5000"))
d <- structure(runif(subset_n * (subset_n - 1) / 2), class = "dist", Size = as.integer(subset_n),
               Labels = paste0("S", seq_len(subset_n)))
keep <- rep(TRUE, subset_n)
keep[sample(subset_n, subset_n %/% 20)] <- FALSE
ours <- median_time(function() dist_subset(d, keep, cpus = cpus), reps)
peer <- median_time(function() as.dist(as.matrix(d)[keep, keep]), reps)
row("dist_subset(d, keep) vs as.dist(as.matrix())", subset_n, ours, peer)
