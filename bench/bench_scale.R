# Scale benchmark: all pairs of large, realistic sparse tables.
#
#   Rscript bench/bench_scale.R                       # the full run (hours on 2 cores)
#   Rscript bench/bench_scale.R 5000,10000 bray,unweighted
#   Rscript bench/bench_scale.R 50000 bray
#   VORNIX_BENCH_LARGE=1 Rscript bench/bench_scale.R 50000 unweighted
#
# Tables come from skewed_counts() (bench/common.R): 20,000 taxa, about 300
# per sample, taxon prevalence strongly skewed; samples as columns, as in a
# BIOM file. UniFrac runs over a random 20,000-tip tree (ape::rtree).
# Sizes: 5,000, 10,000 and 20,000 samples for every measure, and 50,000 for
# Bray-Curtis (1.25e9 pairs, a 10 GB "dist"); UniFrac at 50,000 samples runs
# only with env VORNIX_BENCH_LARGE=1 (about an hour per measure on 2 cores).
# Env VORNIX_BENCH_SSU=0 leaves out the peer.
#
# Every call runs once, in a fresh R process of its own, on `threads`
# threads (2 by default; env VORNIX_BENCH_THREADS): wall time, CPU time (on
# a shared machine the wall time includes waiting for the CPU), pairs per
# second and the peak resident memory of the process during the call (the
# kernel's high-water mark, reset after the table is loaded, so it includes
# the table and the result). Striped UniFrac's `ssu` (the newest build in
# /work/shared/peers, else one on the PATH) runs the same UniFrac variants in
# double precision (_fp64) at the same thread count, through /usr/bin/time;
# its time and memory include reading the BIOM table and the tree and
# writing the full matrix as HDF5. On a busy machine compare CPU seconds. Ratios are ssu / vornix (above 1: vornix
# is faster or smaller).
suppressPackageStartupMessages({
  library(Matrix)
  library(ape)
})
args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "common.R"))

sizes <- if (length(args) >= 1) as.numeric(strsplit(args[1], ",")[[1]]) else c(5000, 10000, 20000, 50000)
measures <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else
  c("bray", "jaccard", "unweighted", "weighted")
threads <- as.integer(Sys.getenv("VORNIX_BENCH_THREADS", "2"))
# Taxa per sample (env VORNIX_BENCH_PER_SAMPLE; 300 by default). A small
# value gives a quick check that a size fits into memory at all.
per_sample <- as.numeric(Sys.getenv("VORNIX_BENCH_PER_SAMPLE", "300"))
# Sizes from which only Bray-Curtis runs, unless VORNIX_BENCH_LARGE=1.
bray_only_from <- if (Sys.getenv("VORNIX_BENCH_LARGE") == "1") Inf else 50000

ssu_bin <- local({
  peers <- "/work/shared/peers"
  builds <- sort(list.files(peers, pattern = "^ssu-", full.names = TRUE), decreasing = TRUE)
  v4 <- any(grepl("avx512f", readLines("/proc/cpuinfo", warn = FALSE)))
  pick <- builds[grepl(if (v4) "x86-64-v4" else "generic", builds)]
  bin <- file.path(c(pick, builds), "bin", "ssu")
  bin <- bin[file.exists(bin)]
  if (Sys.getenv("VORNIX_BENCH_SSU") == "0") "" else if (length(bin)) bin[1] else Sys.which("ssu")
})
ssu_methods <- c(unweighted = "unweighted_fp64", weighted = "weighted_unnormalized_fp64")

# One vornix call in a fresh R process: list(seconds, peak bytes).
run_vornix <- function(data_file, measure, threads) {
  callr::r(function(data_file, measure, threads) {
    suppressPackageStartupMessages(library(vornix))
    d <- readRDS(data_file)
    invisible(gc())
    # Reset the peak-memory mark: what follows is the call's own peak.
    try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
    tm <- system.time({
      r <- if (measure %in% c("unweighted", "weighted"))
        unifrac(d$x, d$tree, measure, margin = 2, cpus = threads)
      else beta_div(d$x, measure, margin = 2, cpus = threads)
    })
    st <- readLines("/proc/self/status")
    hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", st, value = TRUE))) * 1024
    list(seconds = tm[["elapsed"]], cpu = tm[["user.self"]] + tm[["sys.self"]], peak = hwm)
  }, args = list(data_file, measure, threads), env = c(callr::rcmd_safe_env(),
    R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
}

# One ssu call: list(seconds, peak bytes).
run_ssu <- function(biom, tree_file, method, threads, out) {
  log <- tempfile()
  st <- system2("/usr/bin/time", c("-f", "'%e %M %U %S'", "-o", log, ssu_bin, "-i", biom,
                                   "-t", tree_file, "-m", method, "-o", out,
                                   "--pcoa", "0", "-r", "hdf5_fp64"),
                stdout = FALSE, stderr = FALSE, env = sprintf("OMP_NUM_THREADS=%d", threads))
  unlink(out)
  if (st != 0) return(list(seconds = NA, peak = NA, cpu = NA))
  v <- scan(log, quiet = TRUE)
  list(seconds = v[1], peak = v[2] * 1024, cpu = v[3] + v[4])
}

cat(sprintf("Scale benchmark: %d threads; ssu: %s\n", threads,
            if (nzchar(ssu_bin)) ssu_bin else "not found"))
dir <- tempfile("bench_scale")
dir.create(dir)
set.seed(2024)
tree <- rtree(20000, tip.label = paste0("t", seq_len(20000)))
tree_file <- file.path(dir, "tree.nwk")
rows <- NULL
for (n in sizes) {
  x <- skewed_counts(n, per_sample = per_sample)
  data_file <- file.path(dir, "data.rds")
  saveRDS(list(x = x, tree = tree), data_file, compress = FALSE)
  todo <- if (n >= bray_only_from) intersect(measures, "bray") else measures
  n_pairs <- n * (n - 1) / 2
  cat(sprintf("\n%s samples: %.0f stored values (%.0f per sample), %.3g pairs\n",
              format(n, big.mark = ","), length(x@x), length(x@x) / n, n_pairs))
  biom <- NULL
  for (m in todo) {
    v <- run_vornix(data_file, m, threads)
    row <- data.frame(samples = n, measure = m, vornix_s = v$seconds, vornix_cpu_s = v$cpu,
                      vornix_Mpairs_s = n_pairs / v$seconds / 1e6,
                      vornix_peak_GB = v$peak / 2^30, ssu_s = NA, ssu_cpu_s = NA,
                      ssu_peak_GB = NA)
    if (m %in% names(ssu_methods) && nzchar(ssu_bin)) {
      if (is.null(biom)) {
        biom <- write_biom(x, file.path(dir, "table.biom"))
        write.tree(tree, tree_file, digits = 17)
      }
      s <- run_ssu(biom, tree_file, ssu_methods[[m]], threads, file.path(dir, "out.h5"))
      row$ssu_s <- s$seconds
      row$ssu_cpu_s <- s$cpu
      row$ssu_peak_GB <- s$peak / 2^30
    }
    print(row, digits = 3, row.names = FALSE)
    rows <- rbind(rows, row)
  }
}
unlink(dir, recursive = TRUE)
rows$time_ratio <- rows$ssu_s / rows$vornix_s
rows$cpu_ratio <- rows$ssu_cpu_s / rows$vornix_cpu_s
rows$memory_ratio <- rows$ssu_peak_GB / rows$vornix_peak_GB
cat("\nAll runs (seconds: one run each; ratios ssu / vornix):\n")
print(rows, digits = 3, row.names = FALSE)
