# Accuracy of the sums of the tests on distances against a reference in
# long double with compensated summation (bench/accuracy_reference.c):
# PERMANOVA's model sum of squares of one factor (the fast path, and the
# same factor fitted by the general path, d ~ g + z), of a covariate alone
# (d ~ z), the total sum of squares, and the squared distances to group
# centroids of dispersion_test(), for vornix and (up to VORNIX_BENCH_VEGAN_MAX
# samples, default 2000: adonis2() forms n x n matrices) vegan. The design
# has a small effect (R2 about 0.001): Euclidean distances of Gaussian
# points in 5 dimensions, two groups whose means differ slightly, so that
# the model sum of squares is a thousandth of the total.
#
# Usage (from the package root, vornix installed):
#   Rscript bench/bench_accuracy.R [sizes] [cpus]   (default 2000,20000 and 2)
suppressPackageStartupMessages(library(vornix))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1) as.numeric(strsplit(args[1], ",")[[1]]) else c(2000, 20000)
cpus <- if (length(args) >= 2) as.integer(args[2]) else 2L
vegan_max <- as.numeric(Sys.getenv("VORNIX_BENCH_VEGAN_MAX", "2000"))
options(vornix.progress = FALSE)

build <- tempfile("ref")
dir.create(build)
file.copy(file.path(here, "accuracy_reference.c"), build)
so <- file.path(build, paste0("accuracy_reference", .Platform$dynlib.ext))
local({
  old <- setwd(build)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "accuracy_reference.c"),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop(paste(out, collapse = "\n"))
})
dll <- dyn.load(so)

rel <- function(x, ref) abs(x - ref) / abs(ref)
rows <- list()
for (n in sizes) {
  set.seed(1)
  g <- factor(sample(c("a", "b"), n, replace = TRUE))
  x <- matrix(rnorm(n * 5), n)
  # Between-group SS about n delta^2 / 4 of a total of 5 n, plus about 1 / n
  # of the total by chance: R2 near 0.001 at any size.
  x[, 1] <- x[, 1] + sqrt(20 * max(0.001 - 1 / n, 2e-4)) * (g == "b")
  d <- stats::dist(x)
  env <- data.frame(g = g, z = rnorm(n))
  ref <- .Call(dll$ref_permanova, d, as.integer(g) - 1L, 2L, env$z)
  cat(sprintf("\n== %d samples: R2 = %.2e, total %.6g\n", n, ref[3] / ref[1], ref[1]))
  one <- permanova(d ~ g, data = env, permutations = 0, cpus = cpus)
  two <- permanova(d ~ g + z, data = env, permutations = 0, cpus = cpus)
  cov <- permanova(d ~ z, data = env, permutations = 0, cpus = cpus)
  z2 <- dispersion_test(d, g, type = "centroid", permutations = 0, cpus = cpus)$distances^2
  zref <- .Call(dll$ref_centroid, d, as.integer(g) - 1L, 2L)
  r <- data.frame(n = n, tool = "vornix",
                  model_one_factor = rel(one$SumOfSqs[1], ref[3]),
                  model_general = rel(two$SumOfSqs[1], ref[3]),
                  covariate = rel(cov$SumOfSqs[1], ref[4]),
                  total = rel(one$SumOfSqs[3], ref[1]),
                  centroid_max = max(rel(z2, zref)))
  if (n <= vegan_max && requireNamespace("vegan", quietly = TRUE)) {
    v1 <- vegan::adonis2(d ~ g, data = env, permutations = 0)
    v2 <- vegan::adonis2(d ~ g + z, data = env, permutations = 0)
    vc <- vegan::adonis2(d ~ z, data = env, permutations = 0)
    vz <- vegan::betadisper(d, g, type = "centroid")$distances^2
    r <- rbind(r, data.frame(n = n, tool = "vegan",
                             model_one_factor = rel(v1$SumOfSqs[1], ref[3]),
                             model_general = rel(v2$SumOfSqs[1], ref[3]),
                             covariate = rel(vc$SumOfSqs[1], ref[4]),
                             total = rel(v1$SumOfSqs[3], ref[1]),
                             centroid_max = max(rel(vz, zref))))
  }
  print(r, row.names = FALSE, digits = 2)
  rows[[length(rows) + 1L]] <- r
  rm(d)
  gc()
}
cat("\nRelative errors against the long-double reference:\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 2)
