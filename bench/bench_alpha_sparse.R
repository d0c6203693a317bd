# Alpha diversity on a large sparse table that stays sparse: a "dgCMatrix"
# with samples as columns (20,000 samples x 5,000 taxa, 3% non-zero counts)
# is read in place by vornix::alpha_div, while vegan::diversity needs the
# densified table. In one run this script reports
#   - the extra peak memory of each call against the input's size: the peak
#     resident set (/proc/self/status VmHWM) of a fresh R process that loads
#     the table and makes the call, minus that of one that only loads it;
#   - the median time of alpha_div on the "dgCMatrix" against
#     vegan::diversity on the densified table, and their ratio.
#
# Environment: VORNIX_BENCH_REPS (default 5), VORNIX_BENCH_CPUS (default 2),
# VORNIX_BENCH_SAMPLES / VORNIX_BENCH_TAXA to change the table's size.
suppressPackageStartupMessages({
  library(Matrix)
  library(vornix)
  library(vegan)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "5"))
cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))
n_samples <- as.integer(Sys.getenv("VORNIX_BENCH_SAMPLES", "20000"))
n_taxa <- as.integer(Sys.getenv("VORNIX_BENCH_TAXA", "5000"))

set.seed(42)
# Taxa are rows, samples are columns.
x <- random_counts(n_taxa, n_samples, 0.03)
nnz <- length(x@x)
input_mb <- (object.size(x@i) + object.size(x@p) + object.size(x@x)) / 2^20

# ---- peak memory, one fresh process per tool ----

data_file <- tempfile(fileext = ".rds")
saveRDS(x, data_file, compress = FALSE)
child <- tempfile(fileext = ".R")
writeLines(c(
  'args <- commandArgs(trailingOnly = TRUE)',
  'suppressPackageStartupMessages({ library(Matrix); library(vornix); library(vegan) })',
  'x <- readRDS(args[1]); cpus <- as.integer(args[3])',
  '# Warm-up on a tiny table, so that every process has run the same code.',
  'invisible(alpha_div(matrix(2, 200, 3), "shannon", cpus = cpus))',
  'invisible(diversity(matrix(2, 200, 3), "shannon"))',
  'invisible(gc())',
  'r <- switch(args[2],',
  '  baseline = NULL,',
  '  vornix_observed = alpha_div(x, "observed", margin = 2, cpus = cpus),',
  '  vornix_shannon = alpha_div(x, "shannon", margin = 2, cpus = cpus),',
  '  vegan_shannon = diversity(t(as.matrix(x)), "shannon"))',
  'l <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)',
  'cat(as.numeric(gsub("[^0-9]", "", l)) / 1024, "\\n")'
), child)
rscript <- file.path(R.home("bin"), "Rscript")
peak_mb <- function(tool) {
  out <- system2(rscript, c(child, data_file, tool, cpus), stdout = TRUE)
  as.numeric(out[length(out)])
}
tools <- c("baseline", "vornix_observed", "vornix_shannon", "vegan_shannon")
peak <- vapply(tools, peak_mb, 0)
mem <- peak[-1] - peak[["baseline"]]
unlink(c(data_file, child))

# ---- time, in this process on the same data ----

dense <- t(as.matrix(x))  # samples as rows, as vegan wants them
stopifnot(isTRUE(all.equal(unname(alpha_div(x, "shannon", margin = 2, cpus = cpus)),
                           unname(diversity(dense, "shannon")))))
t_vornix <- median_time(function() alpha_div(x, "shannon", margin = 2, cpus = cpus), reps)
t_vornix_dense <- median_time(function() alpha_div(dense, "shannon", cpus = cpus), reps)
peer_reps <- max(1L, min(reps, 3L))
t_vegan <- median_time(function() diversity(dense, "shannon"), peer_reps)

cat(sprintf("table: %d taxa x %d samples, %d stored values (dgCMatrix, samples as columns)\n",
            n_taxa, n_samples, nnz))
cat(sprintf("input arrays (i, p, x): %.1f MB; densified: %.1f MB; %d reps, %d threads\n",
            input_mb, object.size(dense) / 2^20, reps, cpus))
cat(sprintf("peak memory of a process that loads the table: %.1f MB; extra peak of the call, against the input's size:\n",
            peak[["baseline"]]))
cat(sprintf("  alpha_div(x, \"observed\", margin = 2): %7.1f MB = %5.2f x input\n",
            mem[["vornix_observed"]], mem[["vornix_observed"]] / input_mb))
cat(sprintf("  alpha_div(x, \"shannon\", margin = 2):  %7.1f MB = %5.2f x input  (one copy of the values for the relative-abundance step)\n",
            mem[["vornix_shannon"]], mem[["vornix_shannon"]] / input_mb))
cat(sprintf("  vegan::diversity(t(as.matrix(x)), \"shannon\"): %7.1f MB = %5.1f x input\n",
            mem[["vegan_shannon"]], mem[["vegan_shannon"]] / input_mb))
cat(sprintf("shannon: vegan::diversity on the densified table / vornix on the dgCMatrix = %6.1fx\n",
            t_vegan / t_vornix))
cat(sprintf("shannon: vornix on the densified table / vornix on the dgCMatrix = %6.1fx\n",
            t_vornix_dense / t_vornix))
