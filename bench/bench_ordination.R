# Ordinations: vornix::nmds_dist() against vegan::metaMDS(), and
# vornix::dbrda_dist() + anova(by = "terms") against vegan::dbrda() +
# anova.cca(), on the Bray-Curtis distances of a community table with
# structure, as survey data have it: 5,000 taxa with unimodal responses to
# two environmental gradients (Gaussian response surfaces, overdispersed
# counts),
# about 250 taxa per sample.
#
#   NMDS, 20 random starts after the metric one (metaMDS's default), 2
#   threads: vornix and vegan side by side at 1,000 samples (vegan
#   single-threaded, as metaMDS runs by default, and with parallel = 2);
#   vornix alone at 10,000 samples.
#   db-RDA of two terms (a factor of 4 levels and a gradient) with
#   anova(by = "terms", permutations = 999): side by side at 1,000
#   samples; vornix alone at 20,000.
#
#   Best stress of 20 tries against metaMDS's best (same seeds) on vegan's
#   dune, varespec, mite and BCI (Bray-Curtis), over several seeds.
#
# Environment: VORNIX_BENCH_CPUS (2), VORNIX_BENCH_PART ("nmds", "stress",
# "dbrda" or "all"), VORNIX_BENCH_REPS (3) repeats of the side-by-side runs
# (vornix and vegan alternate; medians are printed), VORNIX_BENCH_SEEDS (5)
# seeds of the stress comparison, VORNIX_BENCH_LARGE=0 skips the runs at
# 10,000 and 20,000 samples, VORNIX_BENCH_SMALL=0 those at 1,000,
# VORNIX_BENCH_PEERS=0 the peers. Times are elapsed (wall-clock) seconds; the
# CPU seconds of the large runs (all threads) are printed beside them.
suppressPackageStartupMessages({
  library(Matrix)
  library(vornix)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "common.R"))

cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))
part <- Sys.getenv("VORNIX_BENCH_PART", "all")
large <- Sys.getenv("VORNIX_BENCH_LARGE", "1") == "1"
small <- Sys.getenv("VORNIX_BENCH_SMALL", "1") == "1"
peers <- Sys.getenv("VORNIX_BENCH_PEERS", "1") == "1" && requireNamespace("vegan", quietly = TRUE)
reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "3"))
seeds <- as.integer(Sys.getenv("VORNIX_BENCH_SEEDS", "5"))

# n samples (rows) of a community of `taxa` taxa along two gradients g1, g2
# in [0, 1]: taxon j has optimum (o1, o2), tolerance t_j and maximum a_j;
# counts are negative binomial (size 0.5: overdispersed, as survey counts
# are) with mean a_j exp(-|g - o_j|^2 / (2 t_j^2)), drawn
# where that mean exceeds 0.01. Returns the table (a "dgCMatrix", samples
# as rows) and the sample data: the gradients and a factor of 4 blocks of
# g1.
gradient_community <- function(n, taxa = 5000) {
  g <- matrix(stats::runif(2 * n), n)
  o <- matrix(stats::runif(2 * taxa, -0.1, 1.1), taxa)
  tol <- stats::runif(taxa, 0.05, 0.15)
  amax <- ceiling(stats::rlnorm(taxa, 2, 1))
  rows <- cols <- vals <- vector("list", ceiling(n / 500))
  for (b in seq_along(rows)) {
    i <- ((b - 1) * 500 + 1):min(n, b * 500)
    d2 <- outer(g[i, 1], o[, 1], "-")^2 + outer(g[i, 2], o[, 2], "-")^2
    mu <- sweep(exp(-sweep(d2, 2, 2 * tol^2, "/")), 2, amax, "*")
    nz <- which(mu > 0.01)
    x <- stats::rnbinom(length(nz), mu = mu[nz], size = 0.5)
    keep <- x > 0
    rows[[b]] <- i[(nz[keep] - 1) %% length(i) + 1]
    cols[[b]] <- (nz[keep] - 1) %/% length(i) + 1
    vals[[b]] <- x[keep]
  }
  tab <- Matrix::sparseMatrix(i = unlist(rows), j = unlist(cols), x = as.double(unlist(vals)),
                              dims = c(n, taxa),
                              dimnames = list(paste0("S", seq_len(n)), paste0("t", seq_len(taxa))))
  empty <- Matrix::rowSums(tab) == 0
  if (any(empty)) tab[which(empty), 1] <- 1
  list(table = tab, env = data.frame(g1 = g[, 1], g2 = g[, 2],
                                     block = factor(cut(g[, 1], 4, labels = FALSE)),
                                     row.names = rownames(tab)))
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]
# Elapsed and CPU seconds (all threads) of expr.
timed <- function(expr) {
  t <- system.time(expr)
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
line <- function(...) cat(sprintf(...), "\n", sep = "")

if (part %in% c("nmds", "all")) {
  line("NMDS: 20 random starts after the metric one; %d threads for vornix", cpus)
}
if (part %in% c("nmds", "all") && small) {
  set.seed(1)
  com <- gradient_community(1000)
  d <- beta_div(com$table, "bray", cpus = cpus)
  # vornix, metaMDS and metaMDS(parallel) alternate within each repeat, all
  # from the same seed.
  t <- matrix(NA_real_, 3, reps, dimnames = list(c("vornix", "metaMDS", "parallel"), NULL))
  for (r in seq_len(reps)) {
    set.seed(42)
    t["vornix", r] <- elapsed(vx <- nmds_dist(d, k = 2, tries = 20, cpus = cpus))
    if (peers) {
      set.seed(42)
      t["metaMDS", r] <- elapsed(vg <- vegan::metaMDS(d, k = 2, try = 20, trymax = 20,
                                                       trace = 0))
      set.seed(42)
      t["parallel", r] <- elapsed(vg2 <- vegan::metaMDS(d, k = 2, try = 20, trymax = 20,
                                                         trace = 0, parallel = cpus))
    }
  }
  m <- apply(t, 1, median)
  line("  1,000 samples, medians of %d: vornix %.2f s (best stress %.4f, %d repeats, iterations of the best %d)",
       reps, m[["vornix"]], vx$stress, vx$converged, vx$iters)
  if (peers) {
    line("                 metaMDS %.1f s (best stress %.4f)  ratio %.1fx", m[["metaMDS"]],
         vg$stress, m[["metaMDS"]] / m[["vornix"]])
    line("                 metaMDS(parallel = %d) %.1f s (best stress %.4f)  ratio %.1fx", cpus,
         m[["parallel"]], vg2$stress, m[["parallel"]] / m[["vornix"]])
    line("                 per-repeat ratios to metaMDS: %s",
         paste(sprintf("%.1f", t["metaMDS", ] / t["vornix", ]), collapse = ", "))
  }
}
if (part %in% c("nmds", "all") && large) {
  set.seed(2)
  com <- gradient_community(10000)
  d <- beta_div(com$table, "bray", cpus = cpus)
  rm(com)
  set.seed(42)
  t_big <- timed(big <- nmds_dist(d, k = 2, tries = 20, cpus = cpus))
  line("  10,000 samples: vornix %.1f s (%.1f min; CPU %.0f s; best stress %.4f, stops %s)",
       t_big[1], t_big[1] / 60, t_big[2], big$stress,
       paste(tabulate(big$stops, 4), collapse = "/"))
  rm(d, big)
  invisible(gc())
}

if (part %in% c("stress", "all") && peers) {
  line("Best stress of 20 tries, vornix - metaMDS (same seed; Bray-Curtis), %d seeds", seeds)
  e <- new.env()
  utils::data(list = c("dune", "varespec", "mite", "BCI"), package = "vegan", envir = e)
  for (nm in c("dune", "varespec", "mite", "BCI")) {
    d <- vegan::vegdist(e[[nm]])
    diff <- vapply(seq_len(seeds), function(s) {
      set.seed(s)
      vg <- vegan::metaMDS(d, k = 2, try = 20, trymax = 20, trace = 0)
      set.seed(s)
      vx <- nmds_dist(d, k = 2, tries = 20, cpus = cpus)
      vx$stress - vg$stress
    }, 0)
    line("  %-8s largest %+.5f, median %+.5f (target: at most +0.002)", nm, max(diff),
         median(diff))
  }
}

if (part %in% c("dbrda", "all")) {
  line("db-RDA of d ~ block + g2, then anova(by = \"terms\", permutations = 999); %d threads", cpus)
}
if (part %in% c("dbrda", "all") && small) {
  set.seed(3)
  com <- gradient_community(1000)
  d <- beta_div(com$table, "bray", cpus = cpus)
  env <- com$env
  t <- matrix(NA_real_, 2, reps, dimnames = list(c("vornix", "vegan"), NULL))
  for (r in seq_len(reps)) {
    set.seed(7)
    t["vornix", r] <- elapsed({
      m <- dbrda_dist(d ~ block + g2, data = env, cpus = cpus)
      a <- anova(m, by = "terms", permutations = 999, cpus = cpus)
    })
    if (peers) {
      set.seed(7)
      t["vegan", r] <- elapsed({
        vm <- vegan::dbrda(d ~ block + g2, data = env)
        va <- vegan::anova.cca(vm, by = "terms", permutations = 999)
      })
    }
  }
  m <- apply(t, 1, median)
  line("  1,000 samples, medians of %d: vornix %.2f s (F %s)", reps, m[["vornix"]],
       paste(format(a$F[1:2], digits = 5), collapse = ", "))
  if (peers) {
    line("                 vegan %.1f s (F %s; same p-values: %s)  ratio %.0fx", m[["vegan"]],
         paste(format(va$F[1:2], digits = 5), collapse = ", "),
         identical(va[["Pr(>F)"]], a[["Pr(>F)"]]), m[["vegan"]] / m[["vornix"]])
    line("                 per-repeat ratios: %s",
         paste(sprintf("%.0f", t["vegan", ] / t["vornix", ]), collapse = ", "))
  }
}
if (part %in% c("dbrda", "all") && large) {
  set.seed(4)
  com <- gradient_community(20000)
  d <- beta_div(com$table, "bray", cpus = cpus)
  env <- com$env
  rm(com)
  invisible(gc())
  set.seed(7)
  t_fit <- timed(m <- dbrda_dist(d ~ block + g2, data = env, cpus = cpus))
  t_test <- timed(a <- anova(m, by = "terms", permutations = 999, cpus = cpus))
  line("  20,000 samples: vornix %.1f s (%.1f min; CPU %.0f s): fit %.1f s, test %.1f s",
       t_fit[1] + t_test[1], (t_fit[1] + t_test[1]) / 60, t_fit[2] + t_test[2], t_fit[1],
       t_test[1])
}
