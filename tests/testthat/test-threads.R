# Every entry and every method on 2 and 4 threads: the bits of one thread.
# The tables are small but have enough samples (and pairs) for the workers
# to run on threads of their own, through every worker kind: per-sample
# passes, normalization, merged sparse pairs, dense tiles, log-ratio values
# of absent taxa, listed pairs and ranges of pairs. tools/test.sh --tsan runs
# this file under ThreadSanitizer.

thread_tables <- function() {
  skip_if_not_installed("ape")
  skip_if_not_installed("Matrix")
  set.seed(20)
  n <- 160
  # dense: every taxon in most samples (tiled paths); sparse: a few taxa of
  # many per sample (merged paths), with an empty sample.
  dense <- matrix(rpois(n * 24, 3), n, 24)
  sparse <- matrix(0, n, 300)
  nz <- sample(length(sparse), 0.03 * length(sparse))
  sparse[nz] <- rpois(length(nz), 4) + 1
  sparse[7, ] <- 0
  tree <- ape::rtree(300, tip.label = paste0("t", 1:300))
  colnames(sparse) <- tree$tip.label
  list(dense = dense, sparse = sparse, tree = tree,
       sparse_dgc = Matrix::Matrix(sparse, sparse = TRUE))
}

expect_same_bits <- function(f, info) {
  one <- f(1)
  for (cpus in c(2, 4)) expect_identical(f(cpus), one, info = paste(info, "cpus", cpus))
}

test_that("every alpha index gives the bits of one thread on 2 and 4", {
  tb <- thread_tables()
  for (index in setdiff(measure_names("alpha"), "faith"))
    for (tab in c("dense", "sparse_dgc"))
      expect_same_bits(function(cpus) alpha_div(tb[[tab]], index, cpus = cpus),
                       paste(index, tab))
  expect_same_bits(function(cpus) alpha_div(tb$sparse, "faith", tree = tb$tree, cpus = cpus),
                   "faith")
})

test_that("every beta metric and normalization gives the bits of one thread on 2 and 4", {
  tb <- thread_tables()
  metrics <- measure_names("beta")
  for (metric in metrics)
    for (tab in c("dense", "sparse_dgc"))
      expect_same_bits(function(cpus) beta_div(tb[[tab]], metric, cpus = cpus),
                       paste(metric, tab))
  for (norm in setdiff(measure_names("normalize"), "none"))
    expect_same_bits(function(cpus) beta_div(tb$sparse_dgc, "manhattan", normalize = norm,
                                             cpus = cpus), paste("normalize", norm))
  # listed pairs (in and out of order) and a range of pairs, both paths
  set.seed(21)
  listed <- sample(choose(nrow(tb$dense), 2), 3000)
  for (tab in c("dense", "sparse_dgc")) {
    for (metric in c("bray", "jaccard", "squared_chord")) {
      expect_same_bits(function(cpus) beta_div(tb[[tab]], metric, pairs = listed, cpus = cpus),
                       paste("listed", metric, tab))
      expect_same_bits(function(cpus) beta_div(tb[[tab]], metric, pairs = 2001:9000,
                                               cpus = cpus), paste("run", metric, tab))
    }
  }
})

test_that("every UniFrac variant gives the bits of one thread on 2 and 4", {
  tb <- thread_tables()
  for (method in measure_names("unifrac")) {
    expect_same_bits(function(cpus) unifrac(tb$sparse_dgc, tb$tree, method, cpus = cpus),
                     method)
  }
  expect_same_bits(function(cpus) unifrac(tb$sparse, tb$tree, "weighted", pairs = 500:4000,
                                          cpus = cpus), "weighted, listed")
})

test_that("rarefaction and principal coordinates give the bits of one thread on 2 and 4", {
  tb <- thread_tables()
  for (tab in c("dense", "sparse", "sparse_dgc"))
    expect_same_bits(function(cpus) rarefy_counts(tb[[tab]], 12, seed = 3, drop = FALSE,
                                                  cpus = cpus), paste("rarefy", tab))
  d <- beta_div(tb$dense, "bray", cpus = 1)
  expect_same_bits(function(cpus) pcoa_dist(d, 4, cpus = cpus), "pcoa")
})

test_that("averages over rarefied draws give the bits of one thread on 2 and 4", {
  tb <- thread_tables()
  draws <- function(f) function(cpus) suppressMessages(f(cpus))
  for (tab in c("dense", "sparse_dgc")) {
    depth <- if (tab == "dense") 60 else 20
    expect_same_bits(draws(function(cpus) beta_div(tb[[tab]], "bray", depth = depth,
                                                   iterations = 2, seed = 1, cpus = cpus)),
                     paste("rarefied bray", tab))
    expect_same_bits(draws(function(cpus) alpha_div(tb[[tab]], c("shannon", "chao1"),
                                                    depth = depth, iterations = 2, seed = 1,
                                                    sd = TRUE, cpus = cpus)),
                     paste("rarefied alpha", tab))
  }
  expect_same_bits(draws(function(cpus) unifrac(tb$sparse, tb$tree, "weighted", depth = 20,
                                                iterations = 2, seed = 1, cpus = cpus)),
                   "rarefied unifrac")
  expect_same_bits(draws(function(cpus) beta_div(tb$sparse, "jaccard", depth = 20,
                                                 iterations = 2, seed = 1, pairs = 1:3000,
                                                 cpus = cpus)),
                   "rarefied listed pairs")
})

test_that("NMDS gives the bits of one thread on 2 and 4, in both of its parallel modes", {
  # 300 samples: several chunks of pairs, so that one run spreads over the
  # threads (tries = 0); with tries = 3 the runs go one per thread. Rounded
  # distances: tied runs, sorted by every iteration.
  set.seed(6)
  d <- beta_div(matrix(rpois(300 * 20, 2), 300), "bray", cpus = 1)
  d[] <- round(d, 2)
  for (tries in c(0, 3))
    expect_same_bits(function(cpus) {
      set.seed(2)
      nmds_dist(d, tries = tries, maxit = 8, cpus = cpus)
    }, paste("nmds, tries", tries))
  ord <- nmds_dist(d, tries = 0, maxit = 2, cpus = 1)
  expect_same_bits(function(cpus) nmds_shepard(ord, d, cpus = cpus), "shepard")
})

test_that("db-RDA and each of its tests give the bits of one thread on 2 and 4", {
  # 300 samples: the Gower products and the permutation sums run in several
  # chunks; by = "axis" refits on every permutation.
  set.seed(8)
  x <- matrix(rpois(300 * 20, 2), 300)
  d <- beta_div(x, "bray", cpus = 1)
  env <- data.frame(g = factor(rep(1:3, 100)), z = rnorm(300), w = rnorm(300))
  # Bray-Curtis: negative eigenvalues; Euclidean (largest distance above 4):
  # adjusted, and all eigenvalues positive, so that by = "axis" applies.
  de <- stats::dist(x)
  fb <- d ~ g + z + w
  fe <- de ~ g + z + w
  expect_same_bits(function(cpus) dbrda_dist(fb, data = env, cpus = cpus), "dbrda, bray")
  expect_same_bits(function(cpus) dbrda_dist(fe, data = env, cpus = cpus), "dbrda, euclidean")
  m <- dbrda_dist(fe, data = env, cpus = 1)
  for (by in list(NULL, "terms", "margin", "axis"))
    expect_same_bits(function(cpus) {
      set.seed(3)
      anova(m, by = by, permutations = 49, cpus = cpus)
    }, paste("dbrda anova, by", if (is.null(by)) "NULL" else by))
})

test_that("the dispersion and Mantel tests give the bits of one thread on 2 and 4", {
  set.seed(23)
  counts <- matrix(rpois(500 * 40, 2), 500)
  d <- beta_div(counts, "bray", cpus = 1)
  # Groups of 250 samples in some 250 axes: the median searches run on threads.
  g <- gl(2, 250)
  expect_same_bits(function(cpus) {
    set.seed(1)
    dispersion_test(d, g, pairwise = TRUE, permutations = 199, cpus = cpus)
  }, "dispersion, median")
  x <- beta_div(counts[1:60, ], "bray", cpus = 1)
  y <- stats::dist(counts[1:60, 1:2])
  for (m in c("kendall", "spearman"))
    expect_same_bits(function(cpus) {
      set.seed(2)
      mantel_test(x, replace(y, 5:9, NA), method = m, permutations = 99, na.rm = TRUE,
                  cpus = cpus)
    }, paste("Mantel", m))
})

test_that("ANOSIM, MRPP and SIMPER give the bits of one thread on 2 and 4", {
  tabs <- thread_tables()
  d <- beta_div(tabs$dense, "bray", cpus = 1)
  g <- gl(3, 1, 160)
  for (test in c("anosim_test", "mrpp_test"))
    expect_same_bits(function(cpus) {
      set.seed(3)
      do.call(test, list(d, g, permutations = 99, cpus = cpus))[-1L]
    }, test)
  # Sparse samples (one of them empty), blocks of taxa on every thread, and
  # the permutations of each pair of groups.
  expect_same_bits(function(cpus) {
    set.seed(4)
    unclass(simper_taxa(tabs$sparse_dgc, g, permutations = 9, cpus = cpus))
  }, "SIMPER")
})

test_that("subsets of distances and PERMANOVA of a table with samples dropped give the bits of one thread on 2 and 4", {
  tb <- thread_tables()
  d <- beta_div(tb$dense, "bray", cpus = 1)
  pick <- c(160:90, seq(1, 80, by = 2))
  expect_same_bits(function(cpus) dist_subset(d, pick, cpus = cpus), "dist_subset")
  env <- data.frame(g = gl(4, 40), z = replace(seq_len(160) / 7, c(3, 50, 99), NA))
  expect_same_bits(function(cpus) {
    set.seed(4)
    permanova(tb$sparse_dgc ~ g + z, data = env, na.action = na.omit, permutations = 99,
              cpus = cpus)
  }, "permanova of a table, na.omit")
})
