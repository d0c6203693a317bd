# Principal coordinates: vornix::pcoa_dist() against stats::cmdscale() and
# ape::pcoa() on Bray-Curtis distances of a sparse amplicon-like table
# (20,000 taxa, about 300 per sample, Zipf-like prevalence), 10 axes, at
# 2,000 and 5,000 samples; then pcoa_dist() alone at 20,000 and 50,000
# samples, where the peers' n x n copies no longer fit. Time (median) and
# peak memory above the "dist" itself, measured in this one run.
#
# The 50,000-sample case needs a 10 GB "dist" (and computing it takes a
# while): it runs only with VORNIX_BENCH_LARGE=1 and enough free memory.
# VORNIX_BENCH_PEERS=0 skips the comparison with the peers.
suppressPackageStartupMessages({
  library(Matrix)
  library(vornix)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "3"))
cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))
large <- Sys.getenv("VORNIX_BENCH_LARGE", "0") == "1"
peers <- Sys.getenv("VORNIX_BENCH_PEERS", "1") == "1"
k <- 10
gb <- function(bytes) bytes / 2^30

# Median time and the largest peak of `r` calls.
measure <- function(f, r) {
  m <- vapply(seq_len(r), function(i) time_and_peak(f), c(time = 0, peak = 0))
  c(time = median(m["time", ]), peak = max(m["peak", ]))
}

# Largest difference of the points after orienting every axis alike.
orient <- function(p) {
  p <- unname(as.matrix(p))
  for (j in seq_len(ncol(p))) if (p[which.max(abs(p[, j])), j] < 0) p[, j] <- -p[, j]
  p
}

if (peers)
  cat(sprintf("pcoa_dist (%d threads) vs cmdscale and ape::pcoa, k = %d; peak memory above the dist\n",
              cpus, k))
for (n in if (peers) c(2000, 5000)) {
  set.seed(n)
  d <- beta_div(sparse_community(n), "bray", cpus = cpus)
  peer_reps <- if (n > 2000) 1L else reps
  v <- measure(function() pcoa_dist(d, k, cpus = cpus), reps)
  cm <- measure(function() cmdscale(d, k, eig = TRUE), peer_reps)
  ap <- measure(function() ape::pcoa(d), peer_reps)
  err <- max(abs(orient(pcoa_dist(d, k, cpus = cpus)$points) - orient(cmdscale(d, k))))
  cat(sprintf(paste0("n = %5d (dist %.2f GB): pcoa_dist %7.2f s %6.3f GB | cmdscale %7.2f s %6.2f GB",
                     " | ape::pcoa %7.2f s %6.2f GB | cmdscale / pcoa_dist = %5.1fx,",
                     " ape / pcoa_dist = %5.1fx; max |points difference| %.1e\n"),
              n, gb(object.size(d)), v[["time"]], gb(v[["peak"]]), cm[["time"]], gb(cm[["peak"]]),
              ap[["time"]], gb(ap[["peak"]]), cm[["time"]] / v[["time"]],
              ap[["time"]] / v[["time"]], err))
  rm(d)
}

sizes <- 20000
if (large) {
  avail <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                          grep("^MemAvailable", readLines("/proc/meminfo"), value = TRUE))) * 1024
  need <- 50000 * 49999 / 2 * 8 + 3 * 2^30
  if (avail > need) sizes <- c(sizes, 50000)
  else cat(sprintf("skipping 50,000 samples: %.1f GB available, %.1f GB needed\n",
                   gb(avail), gb(need)))
}
cat(sprintf("pcoa_dist alone (%d threads), k = %d\n", cpus, k))
for (n in sizes) {
  set.seed(n)
  x <- sparse_community(n)
  t_dist <- system.time(d <- beta_div(x, "bray", cpus = cpus))[["elapsed"]]
  rm(x)
  v <- measure(function() pcoa_dist(d, k, cpus = cpus), 1L)
  cat(sprintf("n = %5d: dist %.2f GB (beta_div %.0f s); pcoa_dist %.1f s, peak %.3f GB above the dist\n",
              n, gb(object.size(d)), t_dist, v[["time"]], gb(v[["peak"]])))
  rm(d)
  invisible(gc())
}
