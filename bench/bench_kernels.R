# The kernels and compilers side by side: the workloads of bench_beta.R,
# bench_unifrac.R and bench_stats.R timed under several builds of vornix and
# kernel choices, in one run. Each configuration is a library and optional
# environment settings ("name=library[:VAR=value,...]"); every round runs
# each configuration once in a fresh R process, in turn, so that all of them
# meet the same load of the machine; the figures are medians over rounds of
# each call's median in its process, and ratios are to the first
# configuration.
#
#   Rscript bench/bench_kernels.R 'avx512=/lib/gcc' 'avx2=/lib/gcc:VORNIX_NO_AVX512=1' \
#     'portable=/lib/gcc:VORNIX_PORTABLE_KERNEL=1' 'clang=/lib/clang'
#
# VORNIX_BENCH_ROUNDS (default 3), VORNIX_BENCH_REPS (calls per process,
# default 3), VORNIX_BENCH_CPUS (default 2).
args <- commandArgs(TRUE)
if (length(args) == 2L && args[1] == "--child") {
  # One configuration's process: times each call, writes them as an RDS.
  suppressPackageStartupMessages({ library(vornix); library(Matrix); library(ape) })
  options(vornix.quiet = TRUE)
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  source(file.path(here, "common.R"))
  options(vornix.progress = FALSE)
  reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "3"))
  cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))
  t <- function(f) median_time(f, reps)
  set.seed(42)
  x <- random_counts(1500, 5000, 0.06)
  out <- list()
  for (m in c("bray", "manhattan", "euclidean", "jaccard", "canberra"))
    out[[m]] <- t(function() beta_div(x, m, cpus = cpus))
  set.seed(2024)
  tree <- rtree(2000)
  u <- matrix(0, 600, 2000, dimnames = list(sprintf("S%04d", 1:600), tree$tip.label))
  nz <- sample(length(u), round(0.05 * length(u)))
  u[nz] <- rpois(length(nz), 20) + 1
  for (m in c("unweighted", "weighted", "normalized", "generalized", "variance_adjusted"))
    out[[paste("unifrac", m)]] <- t(function() unifrac(u, tree, m, alpha = 0.5, cpus = cpus))
  set.seed(1)
  d <- beta_div(skewed_counts(2000, 5000, 300), "bray", margin = 2, cpus = cpus)
  d2 <- beta_div(skewed_counts(2000, 5000, 200), "jaccard", margin = 2, cpus = cpus)
  env <- data.frame(g = factor(sample(c("a", "b", "c"), 2000, replace = TRUE)), z = rnorm(2000))
  out[["permanova one factor"]] <- t(function() {
    set.seed(3); permanova(d ~ g, data = env, cpus = cpus) })
  out[["permanova factor + cov."]] <- t(function() {
    set.seed(3); permanova(d ~ g + z, data = env, cpus = cpus) })
  out[["dispersion (centroid)"]] <- t(function() {
    set.seed(3); dispersion_test(d, env$g, type = "centroid", cpus = cpus) })
  out[["mantel"]] <- t(function() { set.seed(3); mantel_test(d, d2, cpus = cpus) })
  saveRDS(unlist(out), args[2])
  quit(save = "no")
}

if (!length(args)) stop("give configurations as name=library[:VAR=value,...]")
rounds <- as.integer(Sys.getenv("VORNIX_BENCH_ROUNDS", "3"))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
conf <- lapply(args, function(a) {
  name <- sub("=.*", "", a)
  rest <- strsplit(sub("^[^=]*=", "", a), ":", fixed = TRUE)[[1]]
  list(name = name, lib = rest[1],
       env = if (length(rest) > 1) strsplit(rest[2], ",", fixed = TRUE)[[1]] else character())
})
names(conf) <- vapply(conf, `[[`, "", "name")
times <- list()
for (r in seq_len(rounds)) for (k in conf) {
  f <- tempfile(fileext = ".rds")
  env <- c(paste0("R_LIBS=", k$lib), "VORNIX_NO_AVX512=", "VORNIX_PORTABLE_KERNEL=", k$env)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child", f), env = env)
  if (status != 0) stop("configuration ", k$name, " failed")
  times[[k$name]] <- rbind(times[[k$name]], readRDS(f))
  unlink(f)
}
med <- sapply(times, function(m) apply(m, 2, median))
tab <- data.frame(call = rownames(med), check.names = FALSE)
for (k in colnames(med)) tab[[paste(k, "(s)")]] <- sprintf("%.3f", med[, k])
for (k in colnames(med)[-1])
  tab[[paste0(k, " / ", colnames(med)[1])]] <- sprintf("%.2fx", med[, k] / med[, 1])
cat(sprintf("%d rounds, medians; %s threads\n", rounds, Sys.getenv("VORNIX_BENCH_CPUS", "2")))
print(tab, row.names = FALSE, right = FALSE)
