# Beta diversity against the fastest peers on a microbiome-like table:
# vornix::beta_div against proxyC (sparse, Armadillo + TBB), parallelDist
# (dense, RcppParallel) and vegan::vegdist, on every metric a peer shares
# with vornix, all at the same thread count. Tables from sparse_community() (bench/common.R):
# 1,000 and 4,000 samples x 5,000 taxa, about 300 taxa per sample, taxon
# prevalence strongly skewed; "dgCMatrix" for vornix and proxyC, dense for
# parallelDist and vegan (converting is part of what their users pay).
# Prints medians and peer / vornix ratios measured in this one run; peers
# that are not installed are skipped.
#
# Environment: VORNIX_BENCH_REPS (default 3), VORNIX_BENCH_CPUS (2),
# VORNIX_BENCH_SIZES (default "1000,4000"), VORNIX_BENCH_METRICS (comma-separated
# metric names; default all), VORNIX_BENCH_SLOW (default 1: run parallelDist
# and vegan; 0 skips them). The slow peers run once per
# metric (parallelDist takes tens of seconds a metric at 1,000 samples) and
# only at 1,000 samples.
suppressPackageStartupMessages({
  library(Matrix)
  library(vornix)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "3"))
cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))
sizes <- as.integer(strsplit(Sys.getenv("VORNIX_BENCH_SIZES", "1000,4000"), ",")[[1]])
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)
options(proxyC.threads = cpus)
if (has("RcppParallel")) RcppParallel::setThreadOptions(numThreads = cpus)

presence <- function(x) { x@x[] <- 1; x }
# vornix metric -> the peer's call on the sparse table x (NULL: not shared).
# proxyC's "maximum" is Chebyshev; its Jaccard and Dice are similarities on
# presence. parallelDist's "binary" is the Jaccard distance, "soergel" the
# Ruzicka distance, "wave" Wave Hedges.
proxyc_calls <- list(
  euclidean = function(x) proxyC::dist(x, method = "euclidean"),
  manhattan = function(x) proxyC::dist(x, method = "manhattan"),
  chebyshev = function(x) proxyC::dist(x, method = "maximum"),
  canberra = function(x) proxyC::dist(x, method = "canberra"),
  minkowski = function(x) proxyC::dist(x, method = "minkowski", p = 3),
  hamming = function(x) proxyC::dist(presence(x), method = "hamming"),
  jaccard = function(x) proxyC::simil(presence(x), method = "jaccard"),
  sorensen = function(x) proxyC::simil(presence(x), method = "dice")
)
pardist_calls <- list(
  euclidean = function(m) parallelDist::parDist(m, "euclidean", threads = cpus),
  manhattan = function(m) parallelDist::parDist(m, "manhattan", threads = cpus),
  bray = function(m) parallelDist::parDist(m, "bray", threads = cpus),
  jaccard = function(m) parallelDist::parDist(m, "binary", threads = cpus),
  chebyshev = function(m) parallelDist::parDist(m, "maximum", threads = cpus),
  canberra = function(m) parallelDist::parDist(m, "canberra", threads = cpus),
  ruzicka = function(m) parallelDist::parDist(m, "soergel", threads = cpus),
  wave_hedges = function(m) parallelDist::parDist(m, "wave", threads = cpus)
)
vegan_calls <- list(
  bray = function(m) vegan::vegdist(m, "bray"),
  jaccard = function(m) vegan::vegdist(m, "jaccard", binary = TRUE),
  euclidean = function(m) vegan::vegdist(m, "euclidean"),
  manhattan = function(m) vegan::vegdist(m, "manhattan"),
  horn = function(m) vegan::vegdist(m, "horn")
)
metrics <- with(vornix:::measures("beta"), names(code)[!fixed])
if (nzchar(Sys.getenv("VORNIX_BENCH_METRICS")))
  metrics <- intersect(metrics, strsplit(Sys.getenv("VORNIX_BENCH_METRICS"), ",")[[1]])
run_slow <- Sys.getenv("VORNIX_BENCH_SLOW", "1") != "0"
vornix_args <- function(metric) if (metric == "minkowski") list(power = 3) else list()

cat(sprintf("vornix against proxyC / parallelDist / vegan, %d threads, median of %d (vornix, proxyC), 1 (parallelDist, vegan)\n",
            cpus, reps))
for (n in sizes) {
  set.seed(42)
  x <- sparse_community(n, n_taxa = 5000)
  dense <- as.matrix(x)
  slow_peers <- n <= 1000 && run_slow
  cat(sprintf("\ntable: %d samples x %d taxa, %.0f taxa per sample (dgCMatrix)\n",
              n, ncol(x), length(x@x) / n))
  cat(sprintf("%-14s %9s %9s %8s %9s %8s %9s %8s\n", "metric", "vornix", "proxyC", "ratio",
              "parDist", "ratio", "vegan", "ratio"))
  for (metric in metrics) {
    t_v <- median_time(function() do.call(beta_div, c(list(x, metric, cpus = cpus),
                                                      vornix_args(metric))), reps)
    peer <- function(calls, data, r, ok) {
      if (!ok || is.null(calls[[metric]])) return(NA_real_)
      median_time(function() calls[[metric]](data), r)
    }
    # proxyC's presence similarities are slow enough to run only once, and
    # only at 1,000 samples.
    presence_metric <- metric %in% c("jaccard", "sorensen", "hamming")
    t_p <- peer(proxyc_calls, x, if (presence_metric) 1L else reps,
                has("proxyC") && (slow_peers || !presence_metric))
    t_d <- peer(pardist_calls, dense, 1L, has("parallelDist") && slow_peers)
    t_g <- peer(vegan_calls, dense, 1L, has("vegan") && slow_peers)
    fmt <- function(t) if (is.na(t)) sprintf("%9s", "-") else sprintf("%9.3f", t)
    rat <- function(t) if (is.na(t)) sprintf("%8s", "-") else sprintf("%7.1fx", t / t_v)
    cat(sprintf("%-14s %s %s %s %s %s %s %s\n", metric, fmt(t_v), fmt(t_p), rat(t_p),
                fmt(t_d), rat(t_d), fmt(t_g), rat(t_g)))
  }
  # Listed pairs that form a block (all pairs of the first tenth of the
  # samples against all samples): cost per pair against all pairs.
  k <- n %/% 10
  block <- seq_len(k * n - k * (k + 1) / 2)
  t_all <- median_time(function() beta_div(x, "bray", cpus = cpus), reps)
  t_block <- median_time(function() beta_div(x, "bray", pairs = block, cpus = cpus), reps)
  cat(sprintf("listed block of %d pairs: cost per pair / all pairs' = %.2f\n", length(block),
              (t_block / length(block)) / (t_all / (n * (n - 1) / 2))))
}
