# Repeated rarefaction: distances averaged over rarefied draws (beta_div()
# and unifrac() with `depth` and `iterations`) against vegan::avgdist() and
# against as many plain calls, side by side in one run, on 2 threads.
#
# 1. Per draw against vegan::avgdist() (Bray-Curtis; rrarefy() and vegdist()
#    per draw) on 1,000 samples x 5,000 taxa, ~300 taxa per sample.
# 2. 100 draws of Bray-Curtis at 10,000 samples x 5,000 taxa: time and peak
#    memory against the result plus the table plus 200 MB; and, at 5,000
#    samples (two blocks of pairs per draw), the bits of the loop over
#    rarefy_counts() and beta_div().
# 3. 100 draws of unweighted UniFrac at 2,000 samples against 100 plain
#    calls on the same table (5,000-tip tree).
# The depth is the 10th percentile of the sample totals; the samples below it
# are left out (by avgdist() too).
# Run with: Rscript bench/bench_rarefied.R [draws at 10,000 samples, default 100]
suppressPackageStartupMessages({
  library(vornix)
  library(Matrix)
  library(vegan)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
big_draws <- if (length(args)) as.integer(args[1]) else 100L
cpus <- 2
depth_of <- function(x) as.integer(quantile(colSums(x), 0.1, type = 1))
quiet <- function(expr) suppressMessages(suppressWarnings(expr))

# ---- 1. per draw against vegan::avgdist() ----
set.seed(1)
x <- skewed_counts(1000, 5000, 300)  # samples as columns
depth <- depth_of(x)
dense <- as.matrix(t(x))             # samples as rows, as vegan takes them
vegan_draws <- 3
vornix_draws <- 100
t_vegan <- median_time(function() quiet(avgdist(dense, sample = depth, iterations = vegan_draws,
                                                dmethod = "bray")), 2)
t_vornix <- median_time(function() quiet(beta_div(x, "bray", margin = 2, depth = depth,
                                                  iterations = vornix_draws, seed = 1,
                                                  cpus = cpus)), 3)
per_vegan <- t_vegan / vegan_draws
per_vornix <- t_vornix / vornix_draws
cat(sprintf("1. 1,000 x 5,000 (%.0f stored values), depth %d, Bray-Curtis, %d threads\n",
            length(x@x), depth, cpus))
cat(sprintf("   seconds per draw (medians): vegan::avgdist %.3f (%d draws a call), vornix %.4f (%d draws a call)\n",
            per_vegan, vegan_draws, per_vornix, vornix_draws))
cat(sprintf("   ratio avgdist / vornix per draw: %.0fx (target >= 150x: %s)\n\n",
            per_vegan / per_vornix, if (per_vegan / per_vornix >= 150) "met" else "NOT met"))
rm(dense)

# ---- 2. Bray-Curtis at 10,000 samples: time and memory ----
set.seed(2)
x <- skewed_counts(10000, 5000, 300)
depth <- depth_of(x)
n_kept <- sum(colSums(x) >= depth)
result_bytes <- 8 * n_kept * (n_kept - 1) / 2
table_bytes <- as.numeric(object.size(x))
tp <- time_and_peak(function() quiet(beta_div(x, "bray", margin = 2, depth = depth,
                                               iterations = big_draws, seed = 1, cpus = cpus)))
plain <- median_time(function() beta_div(x, "bray", margin = 2, cpus = cpus), 2)
bound <- result_bytes + table_bytes + 200 * 2^20
cat(sprintf("2. 10,000 x 5,000 (%d kept at depth %d), %d draws of Bray-Curtis, %d threads\n",
            n_kept, depth, big_draws, cpus))
cat(sprintf("   %.0f s (%.2f s per draw; a plain call on the whole table %.2f s, median); target %d draws in 600 s: %s\n",
            tp[["time"]], tp[["time"]] / big_draws, plain, 100L,
            if (tp[["time"]] * 100 / big_draws <= 600) "met" else "NOT met"))
cat(sprintf("   peak memory %.0f MB above the start; result %.0f MB + table %.0f MB + 200 MB = %.0f MB: %s\n",
            tp[["peak"]] / 2^20, result_bytes / 2^20, table_bytes / 2^20, bound / 2^20,
            if (tp[["peak"]] <= bound) "within" else "NOT within"))
rm(x)
# Two blocks of pairs per draw: the bits of the loop.
set.seed(3)
x <- skewed_counts(5000, 5000, 300)
depth <- depth_of(x)
got <- quiet(beta_div(x, "bray", margin = 2, depth = depth, iterations = 2, seed = 5, cpus = cpus))
ref <- 0
for (i in 1:2) ref <- ref + beta_div(quiet(rarefy_counts(x, depth, margin = 2, seed = 4 + i)),
                                     "bray", margin = 2, cpus = cpus)
ref <- ref / 2
cat(sprintf("   5,000 samples, 2 draws, two blocks of pairs each: bitwise the loop: %s\n\n",
            identical(as.vector(got), as.vector(ref))))
rm(x, got, ref)

# ---- 3. unweighted UniFrac at 2,000 samples against 100 plain calls ----
set.seed(4)
x <- skewed_counts(2000, 5000, 300)
tree <- ape::rtree(5000, tip.label = rownames(x))
depth <- depth_of(x)
draws <- 100
t_draws <- system.time(quiet(unifrac(x, tree, margin = 2, depth = depth, iterations = draws,
                                     seed = 1, cpus = cpus)))[["elapsed"]]
one <- vapply(seq_len(draws), function(i)
  system.time(unifrac(x, tree, margin = 2, cpus = cpus))[["elapsed"]], 0)
drawn <- quiet(rarefy_counts(x, depth, margin = 2, seed = 1))
one_drawn <- vapply(seq_len(10), function(i)
  system.time(unifrac(drawn, tree, margin = 2, cpus = cpus))[["elapsed"]], 0)
cat(sprintf("3. 2,000 x 5,000, 5,000-tip tree, depth %d, unweighted UniFrac, %d threads\n", depth, cpus))
cat(sprintf("   %d draws %.1f s; %d plain calls on the table %.1f s (median %.3f s a call); a plain call on one drawn table: median %.3f s\n",
            draws, t_draws, draws, sum(one), median(one), median(one_drawn)))
cat(sprintf("   ratio draws / plain calls: %.2f (median-based %.2f; target <= 1.2: %s); against calls on drawn tables: %.2f\n",
            t_draws / sum(one), t_draws / (draws * median(one)),
            if (t_draws / (draws * median(one)) <= 1.2) "met" else "NOT met",
            t_draws / (draws * median(one_drawn))))
