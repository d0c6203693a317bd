# Two samples over four taxa: sample 1 stores taxa 1 and 3 (values 1, 3),
# sample 2 taxa 2 and 3 (values 2, 1); taxon 4 is stored in neither.
worked <- matrix(c(1, 0, 3, 0,
                   0, 2, 1, 0), nrow = 2, byrow = TRUE)

# The union terms are (1, 0), (0, 2), (3, 1).
worked_expected <- list(
  bhattacharyya = -log(sqrt(3)), bray = 5 / 7, canberra = 2.5, chebyshev = 2,
  clark = 1.5, divergence = 4.5, euclidean = 3, gower = 0.75, hamming = 2,
  horn = 49 / 85, jaccard = 2 / 3,
  jsd = log(2) + 1.5 * log(1.5), lorentzian = log(2) + 2 * log(3), manhattan = 5,
  minkowski = 17^(1 / 3), morisita = 0.4, motyka = 6 / 7, ochiai = 0.5,
  ruzicka = 5 / 6, sorensen = 0.5, squared_chisq = 4, squared_chord = 7 - 2 * sqrt(3),
  wave_hedges = 8 / 3
)

# A small count table with empty samples, shared and unshared taxa, and
# taxa stored nowhere.
small_table <- function(n = 20, taxa = 40, seed = 3) {
  set.seed(seed)
  x <- matrix(rpois(n * taxa, 0.6) * rpois(n * taxa, 4), n, taxa,
              dimnames = list(paste0("s", seq_len(n)), paste0("t", seq_len(taxa))))
  x[2, ] <- 0
  x[, 5] <- 0
  x
}

# Every metric once, by its own name; Aitchison distances are Euclidean.
metric_names <- setdiff(measure_names("beta"), c("aitchison", "robust_aitchison"))

test_that("the worked example gives the published value under every code", {
  expect_setequal(names(worked_expected), metric_names)
  for (name in names(worked_expected)) {
    d <- beta_div(worked, name, normalize = "none", power = 3, cpus = 1)
    expect_equal(as.vector(d), worked_expected[[name]], tolerance = 1e-14, info = name)
  }
  # Exact where the arithmetic is exact.
  expect_identical(as.vector(beta_div(worked, "bray")), 5 / 7)
  expect_identical(as.vector(beta_div(worked, "hamming")), 2)
  expect_identical(as.vector(beta_div(worked, "euclidean")), 3)
})

test_that("codes are reachable by name, alias and partial name", {
  expect_identical(beta_div(worked, "morisita_horn"), beta_div(worked, "horn"))
  expect_identical(beta_div(worked, "jensen_shannon"), beta_div(worked, "jsd"))
  expect_identical(beta_div(worked, "eucl"), beta_div(worked, "euclidean"))
  expect_identical(beta_div(worked, "wave"), beta_div(worked, "wave_hedges"))
})

test_that("the result is a dist object with the expected attributes", {
  x <- small_table(5)
  d <- beta_div(x, "bray", cpus = 1)
  expect_s3_class(d, "dist")
  expect_identical(names(attributes(d)),
                   c("class", "Size", "Diag", "Upper", "Labels", "method", "call"))
  expect_identical(attr(d, "Size"), 5L)
  expect_false(attr(d, "Diag"))
  expect_false(attr(d, "Upper"))
  expect_identical(attr(d, "Labels"), rownames(x))
  expect_null(attr(beta_div(unname(x), "bray"), "Labels"))
  expect_identical(attr(beta_div(t(x), "bray", margin = 2), "Labels"), rownames(x))
  for (n in 0:1) {
    d <- beta_div(x[seq_len(n), , drop = FALSE], "bray")
    expect_s3_class(d, "dist")
    expect_length(d, 0)
    expect_identical(attr(d, "Size"), n)
    expect_false(attr(d, "Diag"))
    expect_false(attr(d, "Upper"))
  }
})

test_that("the result says what it is, as vegan::vegdist() does", {
  x <- small_table(4)
  d <- beta_div(x, "bray", cpus = 1)
  expect_identical(attr(d, "method"), "bray")
  expect_identical(attr(d, "call"), quote(beta_div(x = x, metric = "bray", cpus = 1)))
  # the metric's own name, whatever spelling asked for it
  expect_identical(attr(beta_div(x, "morisita_horn"), "method"), "horn")
  expect_identical(attr(beta_div(x, "robust_aitchison"), "method"), "robust_aitchison")
  skip_if_not_installed("vegan")
  for (m in c("bray", "jaccard", "euclidean", "manhattan", "canberra", "gower", "horn"))
    expect_identical(attr(beta_div(x, m), "method"), attr(suppressWarnings(vegan::vegdist(x, m)), "method"),
                     info = m)
})

test_that("measures that assume non-negative values warn once about negative ones", {
  x <- small_table(4)
  x[2, 3] <- -1
  signed <- c("euclidean", "manhattan", "minkowski", "chebyshev", "gower", "hamming",
              "lorentzian")
  for (m in setdiff(names(vornix:::measures("beta")$choices), signed)) {
    w <- character()
    withCallingHandlers(suppressMessages(beta_div(x, m)), warning = function(c) {
      w <<- c(w, conditionMessage(c))
      invokeRestart("muffleWarning")
    })
    expect_identical(w, sprintf(
      "results may be meaningless because data have negative entries in method \"%s\"",
      vornix:::measures("beta")$choices[[m]]),
      info = m)
  }
  for (m in signed) expect_no_warning(beta_div(x, m))
  # sparse tables are checked through their stored values only
  skip_if_not_installed("Matrix")
  for (tab in table_classes_of(x)[-1])
    expect_warning(beta_div(tab, "bray"), "negative entries", info = class(tab)[1])
  expect_no_warning(beta_div(table_classes_of(abs(x))$dgCMatrix, "bray"))
})

test_that("labelling a large result does not copy it", {
  skip_if(nzchar(Sys.getenv("VORNIX_SANITIZE")), "memory accounting under ASan")
  x <- matrix(rpois(1500 * 4, 3), 1500)  # 1,124,250 pairs: 9 MB
  size <- 8 * 1500 * 1499 / 2
  gc(reset = TRUE)
  before <- gc()[2, 2]
  d <- beta_div(x, "bray", cpus = 2)
  peak <- gc()[2, 6] - before  # Mb of R vector heap
  expect_lt(peak * 2^20, 1.5 * size)
  expect_identical(attr(d, "method"), "bray")
})

test_that("listed pairs fill their own elements and leave NA elsewhere", {
  x <- small_table(4)
  all <- beta_div(x, "bray")
  d <- beta_div(x, "bray", pairs = c(6L, 1L))
  expect_identical(d[c(1, 6)], all[c(1, 6)])
  expect_true(all(is.na(d[2:5])))
  expect_identical(as.vector(d)[1], as.vector(beta_div(x[1:2, ], "bray")))
  expect_identical(as.vector(d)[6], as.vector(beta_div(x[3:4, ], "bray")))
  # Sample indices and sample names, in either order, name the same pairs.
  expect_identical(beta_div(x, "bray", pairs = rbind(c(4, 3), c(1, 2))), d)
  expect_identical(beta_div(x, "bray", pairs = rbind(c("s3", "s4"), c("s2", "s1"))), d)
  # A pair listed twice, doubles as numbers, and an empty list.
  expect_identical(beta_div(x, "bray", pairs = c(6, 1, 6)), d)
  expect_true(all(is.na(beta_div(x, "bray", pairs = integer(0)))))
})

test_that("results are bitwise the same for 1, 2 and 7 threads in both modes", {
  x <- small_table(20)  # 190 pairs: enough items to start threads
  set.seed(9)
  listed <- sample(190L)
  # Morisita after "clr" warns of non-integer data, as it should.
  withCallingHandlers(for (name in metric_names) {
    for (norm in c("none", "clr")) {
      one <- beta_div(x, name, normalize = norm, power = 1.5, cpus = 1)
      info <- paste(name, norm)
      for (cpus in c(2, 7)) {
        expect_identical(beta_div(x, name, normalize = norm, power = 1.5, cpus = cpus), one,
                         info = info)
        expect_identical(beta_div(x, name, normalize = norm, power = 1.5, cpus = cpus,
                                  pairs = listed), one, info = info)
      }
      expect_identical(beta_div(x, name, normalize = norm, power = 1.5, cpus = 1,
                                pairs = listed), one, info = info)
    }
  }, warning = function(w) {
    if (grepl("non-integer data in method \"morisita\"", conditionMessage(w)))
      invokeRestart("muffleWarning")
  })
})

test_that("all five input classes and both margins give the same distances", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("slam")
  x <- small_table(8, 12)
  tables <- list(
    matrix = x,
    dgCMatrix = methods::as(x, "CsparseMatrix"),
    dgTMatrix = methods::as(x, "TsparseMatrix"),
    dgeMatrix = methods::as(Matrix::Matrix(x, sparse = FALSE), "generalMatrix"),
    simple_triplet_matrix = slam::as.simple_triplet_matrix(x)
  )
  expect_s4_class(tables$dgeMatrix, "dgeMatrix")
  for (name in c("bray", "gower", "jaccard", "aitchison", "jsd")) {
    ref <- beta_div(x, name, cpus = 1)
    for (cls in names(tables)) {
      info <- paste(name, cls)
      expect_identical(beta_div(tables[[cls]], name, cpus = 1), ref, info = info)
      tt <- if (cls == "simple_triplet_matrix") t(tables[[cls]]) else Matrix::t(tables[[cls]])
      expect_identical(beta_div(tt, name, margin = 2, cpus = 1), ref, info = info)
    }
  }
})

# Straightforward R versions of the value metrics, summing over the taxa
# stored in either sample, or over all taxa when absent taxa have a value.
reference_terms <- list(
  bhattacharyya = function(x, y) -log(sum(sqrt(x * y))),
  bray = function(x, y) sum(abs(x - y)) / sum(x + y),
  canberra = function(x, y) sum(abs(x - y) / (x + y)),
  chebyshev = function(x, y) max(abs(x - y)),
  clark = function(x, y) sqrt(sum(((x - y) / (x + y))^2)),
  divergence = function(x, y) 2 * sum((x - y)^2 / (x + y)^2),
  euclidean = function(x, y) sqrt(sum((x - y)^2)),
  horn = function(x, y) 1 - 2 * sum(x * y) / ((sum(x^2) / sum(x)^2 + sum(y^2) / sum(y)^2) *
                                              sum(x) * sum(y)),
  lorentzian = function(x, y) sum(log(1 + abs(x - y))),
  manhattan = function(x, y) sum(abs(x - y)),
  minkowski = function(x, y) sum(abs(x - y)^1.5)^(1 / 1.5),
  motyka = function(x, y) sum(pmax(x, y)) / sum(x + y),
  ruzicka = function(x, y) 1 - sum(pmin(x, y)) / sum(pmax(x, y)),
  squared_chisq = function(x, y) sum((x - y)^2 / (x + y))
)

reference_dist <- function(dense, stored, f, all_taxa) {
  n <- nrow(dense)
  out <- numeric(0)
  for (a in seq_len(n - 1)) for (b in (a + 1):n) {
    keep <- if (all_taxa) rep(TRUE, ncol(dense)) else stored[a, ] | stored[b, ]
    out <- c(out, f(dense[a, keep], dense[b, keep]))
  }
  out
}

test_that("value metrics match a direct computation, with and without log-ratios", {
  x <- small_table(6, 15)
  x[4, ] <- c(rep(0, 14), 2)  # one taxon only, so that many taxa are absent
  stored <- x != 0
  # Centred log-ratios of x + 1 over all taxa: absent taxa take ln(1 / g).
  clr_dense <- t(apply(x + 1, 1, function(v) log(v) - mean(log(v))))
  for (name in names(reference_terms)) {
    f <- reference_terms[[name]]
    expect_equal(as.vector(beta_div(x, name, normalize = "none", power = 1.5)),
                 reference_dist(x, stored, f, FALSE), tolerance = 1e-12, info = name)
    # Log-ratios sum to 0 and can be negative: only the metrics of
    # differences are well conditioned on them.
    if (!name %in% c("chebyshev", "euclidean", "lorentzian", "manhattan", "minkowski")) next
    expect_equal(as.vector(beta_div(x, name, normalize = "clr", pseudocount = 1, power = 1.5)),
                 reference_dist(clr_dense, stored, f, TRUE), tolerance = 1e-12,
                 info = paste(name, "clr"))
  }
})

test_that("taxa stored in neither sample add one term each after log-ratios", {
  # Both samples store taxon 1 only; taxa 2 to 4 are absent from both.
  x <- matrix(c(1, 0, 0, 0,
                3, 0, 0, 0), nrow = 2, byrow = TRUE)
  za <- log(1 / exp(log(2) / 4))  # absent value of sample 1: ln(d / g)
  zb <- log(1 / exp(log(4) / 4))
  xa <- log(2 / exp(log(2) / 4))
  xb <- log(4 / exp(log(4) / 4))
  expect_equal(as.vector(beta_div(x, "manhattan", normalize = "clr")),
               abs(xa - xb) + 3 * abs(za - zb), tolerance = 1e-14)
  expect_equal(as.vector(beta_div(x, "aitchison")),
               sqrt((xa - xb)^2 + 3 * (za - zb)^2), tolerance = 1e-14)
  # Without log-ratios the absent taxa contribute nothing.
  expect_identical(as.vector(beta_div(x, "manhattan")), 2)
  # Two empty samples next to a non-empty one: presence metrics are unchanged
  # by normalization, value metrics see only the absent values.
  y <- rbind(x, 0, 0)
  expect_identical(beta_div(y, "jaccard", normalize = "clr"), beta_div(y, "jaccard"))
  expect_identical(beta_div(y, "hamming", normalize = "clr"), beta_div(y, "hamming"))
})

test_that("edge cases of the metrics", {
  same <- matrix(c(1, 0, 3, 2,
                   1, 0, 3, 2), nrow = 2, byrow = TRUE)
  for (name in c("canberra", "chebyshev", "clark", "divergence", "euclidean", "gower",
                 "hamming", "jaccard", "manhattan", "lorentzian", "ochiai", "ruzicka",
                 "sorensen", "squared_chisq", "squared_chord", "wave_hedges", "bray"))
    expect_identical(as.vector(beta_div(same, name, normalize = "none")), 0, info = name)
  expect_identical(as.vector(beta_div(same, "motyka")), 0.5)
  disjoint <- matrix(c(1, 0, 3, 0,
                       0, 2, 0, 5), nrow = 2, byrow = TRUE)
  expect_identical(as.vector(beta_div(disjoint, "bhattacharyya", normalize = "none")), Inf)
  expect_identical(as.vector(beta_div(disjoint, "jaccard")), 1)
  expect_identical(as.vector(beta_div(disjoint, "hamming")), 4)
  expect_identical(as.vector(beta_div(disjoint, "canberra")), 4)
  expect_identical(as.vector(beta_div(disjoint, "wave_hedges")), 4)
  expect_equal(as.vector(beta_div(disjoint, "jsd")), log(2), tolerance = 1e-15)
  empty <- matrix(0, 2, 4)
  expect_true(is.nan(beta_div(empty, "bray")))
  expect_identical(as.vector(beta_div(empty, "chebyshev")), 0)
  expect_identical(as.vector(beta_div(empty, "manhattan")), 0)
  # A NaN makes the Chebyshev pair NaN, as in every other quantitative
  # metric, wherever it stands among the terms.
  expect_identical(as.vector(beta_div(rbind(c(NaN, 1, 5), c(1, 3, 4)), "chebyshev")), NaN)
  expect_identical(as.vector(beta_div(rbind(c(1, NaN, 3), c(2, 2, 2)), "chebyshev")), NaN)
  expect_identical(as.vector(beta_div(rbind(c(9, 1, NaN), c(1, 3, 0)), "chebyshev")), NaN)
  # ... also a NaN that normalization makes: clr of a negative value, and
  # the clr value of the absent taxa of that sample.
  signed <- rbind(c(-1, 2, 3), c(2, 2, 2), c(1, 0, 4))
  expect_identical(is.nan(as.vector(suppressWarnings(beta_div(signed, "chebyshev",
                                                              normalize = "clr")))),
                   c(TRUE, TRUE, FALSE))
  # A taxon of range 0 (the first: equal in every sample; the last: stored
  # nowhere) adds nothing but still counts in the divisor.
  flat <- matrix(c(2, 1, 0,
                   2, 3, 0), nrow = 2, byrow = TRUE)
  expect_identical(as.vector(beta_div(flat, "gower")), 1 / 3)
  # Minkowski of order 1 is Manhattan, to the last bit.
  x <- small_table(6)
  expect_identical(unlabelled(beta_div(x, "minkowski", power = 1)),
                   unlabelled(beta_div(x, "manhattan")))
})

test_that("jsd and bhattacharyya use relative abundances by default", {
  x <- small_table(5)
  expect_identical(beta_div(x, "jsd"), beta_div(x, "jsd", normalize = "percent"))
  expect_identical(beta_div(x, "bhattacharyya"),
                   beta_div(x, "bhattacharyya", normalize = "percent"))
  expect_identical(beta_div(x, "bray"), beta_div(x, "bray", normalize = "none"))
  expect_identical(unlabelled(beta_div(x, "aitchison", pseudocount = 0.5)),
                   unlabelled(beta_div(x, "euclidean", normalize = "clr", pseudocount = 0.5)))
  expect_identical(unlabelled(beta_div(x, "robust_aitchison")),
                   unlabelled(beta_div(x, "euclidean", normalize = "rclr")))
})

test_that("distances agree with vegan where the definitions coincide", {
  skip_if_not_installed("vegan")
  data("dune", package = "vegan", envir = environment())
  data("BCI", package = "vegan", envir = environment())
  for (tab in list(dune = as.matrix(dune), BCI = as.matrix(BCI))) {
    same <- function(ours, method, ...)
      expect_equal(as.vector(ours), as.vector(vegan::vegdist(tab, method, ...)),
                   tolerance = 1e-12, info = method)
    same(beta_div(tab, "bray"), "bray")
    same(beta_div(tab, "jaccard"), "jaccard", binary = TRUE)
    same(beta_div(tab, "sorensen"), "bray", binary = TRUE)
    same(beta_div(tab, "euclidean"), "euclidean")
    same(beta_div(tab, "manhattan"), "manhattan")
    same(beta_div(tab, "gower"), "gower")
    same(beta_div(tab, "horn"), "horn")
    same(beta_div(tab, "aitchison", pseudocount = 1), "aitchison", pseudocount = 1)
    same(beta_div(tab, "robust_aitchison"), "robust.aitchison")
    # vegan sets negative Morisita values to 0.
    same(pmax(beta_div(tab, "morisita"), 0), "morisita")
    # vegan divides Canberra by the number of taxa that are not double zeros.
    st <- tab > 0
    pairs_nz <- unlist(lapply(seq_len(nrow(tab) - 1), function(a)
      vapply((a + 1):nrow(tab), function(b) sum(st[a, ] | st[b, ]), 0)))
    same(beta_div(tab, "canberra") / pairs_nz, "canberra")
  }
})

test_that("distances agree with stats::dist where the definitions coincide", {
  skip_if_not_installed("vegan")  # its varespec table
  data("varespec", package = "vegan", envir = environment())
  tab <- as.matrix(varespec)
  expect_equal(as.vector(beta_div(tab, "chebyshev")), as.vector(dist(tab, "maximum")),
               tolerance = 1e-12)
  expect_equal(as.vector(beta_div(tab, "minkowski", power = 3)),
               as.vector(dist(tab, "minkowski", p = 3)), tolerance = 1e-12)
  expect_equal(as.vector(beta_div(tab, "euclidean")), as.vector(dist(tab)), tolerance = 1e-12)
})

test_that("the result works with the usual downstream tools", {
  skip_if_not_installed("vegan")
  data("dune", package = "vegan", envir = environment())
  data("dune.env", package = "vegan", envir = environment())
  d <- beta_div(as.matrix(dune), "bray")
  expect_identical(dim(as.matrix(d)), c(20L, 20L))
  expect_s3_class(stats::hclust(d), "hclust")
  expect_identical(dim(stats::cmdscale(d, k = 2)), c(20L, 2L))
  fit <- vegan::adonis2(d ~ Management, data = dune.env, permutations = 9)
  expect_s3_class(fit, "anova")
})

test_that("bad arguments raise one-line errors naming the argument", {
  x <- small_table(4)
  expect_error(beta_div(x, "braycurtus"), "^`metric` .*did you mean \"bray\"")
  expect_error(beta_div(x, "m"), "`metric`")  # ambiguous
  expect_error(beta_div(x, 2), "`metric`")
  expect_error(beta_div(x, "bray", normalize = "log"), "`normalize`")
  expect_error(beta_div(x, "aitchison", normalize = "percent"), "`normalize`")
  expect_error(beta_div(x, "bray", pairs = "s1"), "`pairs`")
  expect_error(beta_div(x, "bray", pairs = cbind(1, 2, 3)), "`pairs`")
  expect_error(beta_div(x, "bray", pairs = cbind("s1", "s9")), "`pairs`")
  expect_error(beta_div(x, "bray", pairs = cbind(1, 5)), "`pairs`")
  expect_error(beta_div(x, "bray", pairs = cbind(2, 2)), "`pairs`")
  expect_error(beta_div(x, "bray", pairs = list(1, 2)), "`pairs`")
  for (p in list(0, -1, NA, 7, 1.5)) expect_error(beta_div(x, "bray", pairs = p), "`pairs`")
  for (p in list("a", c(1, 2), NA_real_, NULL, Inf))
    expect_error(beta_div(x, "minkowski", power = p), "`power`")
  expect_error(beta_div(x, "aitchison", pseudocount = -1), "`pseudocount`")
  expect_error(beta_div(x, "bray", margin = 3), "`margin`")
  expect_error(beta_div(x, "bray", cpus = 0), "`cpus`")
  expect_error(beta_div(data.frame(x, site = "a"), "bray"), "`x` has a non-numeric column")
})

test_that("the native entry rejects bad codes and pair numbers before any work", {
  x <- small_table(4)
  call <- function(code, pairs = NULL, table = x)
    .Call(vornix:::C_beta_div, code, table, 1L, code_of("normalize", "none"), pairs, 2L, 1, 2)
  for (code in invalid_codes("beta"))
    expect_error(call(code), "Invalid beta diversity algorithm.", fixed = TRUE)
  bray <- code_of("beta", "bray")
  expect_error(call(bray, table = list(1)), "Unrecognized matrix format.", fixed = TRUE)
  for (p in list(0L, -3L, NA_integer_, 7L, c(1L, 7L), 0, 7, NA_real_, NaN, 1.5, Inf))
    expect_error(call(bray, p), "Pair numbers must lie between 1 and the number of pairs.",
                 fixed = TRUE)
  expect_error(call(bray, "1"), "Pair numbers must be a numeric vector.", fixed = TRUE)
  # Pair numbers arrive as doubles once they pass the integer range.
  expect_identical(call(bray, c(6, 1)), unlabelled(beta_div(x, "bray", pairs = c(6L, 1L))))
})

test_that("a pair range gives exactly those elements of the all-pairs result", {
  # 150 samples (11,175 pairs) of 300 taxa: the pairs are computed in many
  # blocks, so ranges start and end inside blocks and columns.
  set.seed(11)
  x <- matrix(rpois(150 * 300, 2) * rlnorm(150 * 300), 150, 300)
  x[7, ] <- 0
  n <- 150 * 149 / 2
  col <- cumsum(c(1, 149:2))  # first pair number of every column
  ranges <- list(c(1, n), c(1, 1), c(n, n), c(col[2] - 1, col[2]), c(col[3], col[3]),
                 c(col[140], n), c(2, n - 1), c(500, 4321))
  range_of <- function(r) structure(as.double(r), class = "vornix_pair_range")
  call <- function(code, norm, pairs, cpus)
    .Call(vornix:::C_beta_div, code, x, 1L, norm, pairs, cpus, 1, 1.5)
  for (code in code_of("beta", c("bray", "gower", "jaccard", "minkowski", "ochiai")))
  for (norm in code_of("normalize", c("none", "clr"))) {
    all <- as.vector(call(code, norm, NULL, 2L))
    for (r in ranges) for (cpus in c(1L, 2L)) {
      expect_identical(call(code, norm, range_of(r), cpus), all[r[1]:r[2]],
                       info = paste(code, norm, r[1], r[2], cpus))
      # The same pairs listed in order, as integers or doubles: that range,
      # in the full result.
      run <- as.vector(call(code, norm, if (cpus == 1L) as.double(seq(r[1], r[2])) else
        as.integer(seq(r[1], r[2])), cpus))
      expect_identical(run[r[1]:r[2]], all[r[1]:r[2]], info = paste(code, r[1], r[2]))
      expect_true(all(is.na(run[-(r[1]:r[2])])))
    }
    # Listed pairs that form blocks, with repeats, in any order.
    listed <- c(rev(seq_len(col[6] - 1)), 9000:9100, 17, 9050)
    d <- call(code, norm, listed, 2L)
    expect_identical(as.vector(d)[-listed], rep(NA_real_, n - length(unique(listed))))
    expect_identical(as.vector(d)[listed], all[listed])
  }
  for (r in list(c(0, 3), c(3, 2), c(1, n + 1), c(1.5, 3), c(NA, 3), 5, c(1, 2, 3)))
    expect_error(call(2L, 0L, range_of(r), 1L), 
                 "^(Pair numbers must lie between 1 and the number of pairs|A pair range must be two pair numbers)\\.$")
})

# The metrics computed in vector lanes over tiles of pairs where that pays,
# with their terms as sequential R arithmetic: one IEEE operation each, in
# ascending taxon order over the taxa stored in either sample.
sequential_terms <- list(
  bhattacharyya = list(init = 0, add = function(a, x, y, t) a + sqrt(x * y),
                       end = function(a) -log(a)),
  bray = list(init = c(0, 0), add = function(a, x, y, t) c(a[1] + abs(x - y), a[2] + (x + y)),
              end = function(a) a[1] / a[2]),
  chebyshev = list(init = 0, add = function(a, x, y, t) {
    d <- abs(x - y)
    if (is.nan(a) || is.nan(d)) NaN else if (d > a) d else a
  }, end = function(a) a),
  euclidean = list(init = 0, add = function(a, x, y, t) a + (x - y) * (x - y), end = sqrt),
  manhattan = list(init = 0, add = function(a, x, y, t) a + abs(x - y), end = function(a) a),
  morisita_horn = list(init = rep(0, 5),
                       add = function(a, x, y, t) a + c(x, y, x * x, y * y, x * y),
                       end = function(a) {
                         d <- ((a[3] / (a[1] * a[1]) + a[4] / (a[2] * a[2])) * a[1]) * a[2]
                         1 - (a[5] + a[5]) / d
                       }),
  morisita = list(init = rep(0, 5),
                  add = function(a, x, y, t) a + c(x, y, x * y, x * (x - 1), y * (y - 1)),
                  end = function(a) {
                    la <- a[4] / ((a[1] - 1) * a[1])
                    lb <- a[5] / ((a[2] - 1) * a[2])
                    1 - (a[3] + a[3]) / (((la + lb) * a[1]) * a[2])
                  }),
  motyka = list(init = c(0, 0), add = function(a, x, y, t) c(a[1] + (if (y > x) y else x),
                                                         a[2] + (x + y)),
                end = function(a) a[1] / a[2]),
  ruzicka = list(init = c(0, 0), add = function(a, x, y, t) {
    if (x < y) c(a[1] + x, a[2] + y) else c(a[1] + y, a[2] + x)
  }, end = function(a) 1 - a[1] / a[2]),
  canberra = list(init = 0, add = function(a, x, y, t) a + abs(x - y) / (x + y),
                  end = function(a) a),
  clark = list(init = 0, add = function(a, x, y, t) { d <- (x - y) / (x + y); a + d * d },
               end = sqrt),
  divergence = list(init = 0, add = function(a, x, y, t) a + ((x - y) * (x - y)) / ((x + y) * (x + y)),
                    end = function(a) a + a),
  squared_chisq = list(init = 0, add = function(a, x, y, t) a + (x - y) * (x - y) / (x + y),
                       end = function(a) a),
  lorentzian = list(init = 0, add = function(a, x, y, t) a + log(abs(x - y) + 1),
                    end = function(a) a),
  squared_chord = list(init = 0, add = function(a, x, y, t) a + (sqrt(x) - sqrt(y)) * (sqrt(x) - sqrt(y)),
                       end = function(a) a),
  wave_hedges = list(init = 0, add = function(a, x, y, t) a + if (y < x) (x - y) / x else (y - x) / y,
                     end = function(a) a)
)

# Gower's terms need the table: each taxon's range over all samples (absent
# ones 0) and the number of taxa.
gower_terms <- function(x) {
  range <- apply(x, 2, max) - apply(x, 2, min)
  list(init = 0, add = function(a, x, y, t) if (range[t] != 0) a + abs(x - y) / range[t] else a,
       end = function(a) a / ncol(x))
}

# `stored`: which values the table stores (by default those not 0).
sequential_dist <- function(x, f, stored = x != 0 | is.na(x)) {
  n <- nrow(x)
  out <- numeric(0)
  for (a in seq_len(n - 1)) for (b in (a + 1):n) {
    acc <- f$init
    for (t in which(stored[a, ] | stored[b, ])) acc <- f$add(acc, x[a, t], x[b, t], t)
    out <- c(out, f$end(acc))
  }
  out
}

test_that("tiled metrics add each pair's terms in taxon order, on dense and sparse tables", {
  # 41 samples of 300 taxa (two tiles of samples, two windows of taxa, a
  # partial panel, an empty sample) and a very sparse wide table, where
  # each pair is merged instead. Signed, fractional values; square roots
  # see non-negative ones.
  set.seed(21)
  mixed <- matrix(round(rnorm(41 * 300, 3, 2), 2) * (runif(41 * 300) < 0.15), 41, 300)
  mixed[5, ] <- 0
  mixed <- mixed + 0  # a rounded -0 is not stored; Wave Hedges divides by it
  wide <- matrix(0, 41, 20000)
  for (i in 1:41) wide[i, sample.int(20000, 5)] <- rexp(5)
  wide[, 19999] <- 1
  for (x in list(mixed, wide)) for (name in c(names(sequential_terms), "gower")) {
    v <- if (name %in% c("bhattacharyya", "morisita", "squared_chord")) abs(x) else x
    terms <- if (name == "gower") gower_terms(v) else sequential_terms[[name]]
    expected <- sequential_dist(v, terms)
    for (cpus in c(1, 3)) {
      expect_identical(suppressWarnings(as.vector(beta_div(v, name, normalize = "none",
                                                            cpus = cpus))),
                       expected, info = paste(ncol(x), name, cpus))
    }
  }
  # A NaN or an infinity makes a lone square-root term NaN: Bhattacharyya
  # then visits every taxon of the pair.
  v <- abs(mixed)
  v[3, 7] <- NaN
  v[9, 8] <- Inf
  expect_identical(as.vector(beta_div(v, "bhattacharyya", normalize = "none")),
                   suppressWarnings(sequential_dist(v, sequential_terms$bhattacharyya)))
  # Lorentzian reads ln(d + 1) of small whole differences from a table:
  # differences at and past its end, and fractional ones, are computed.
  big <- (abs(mixed) > 0) * matrix(sample(c(1, 4095, 4096, 4097, 1e4, 2.5), 41 * 300, TRUE), 41)
  expect_identical(as.vector(beta_div(big, "lorentzian", normalize = "none")),
                   sequential_dist(big, sequential_terms$lorentzian))
  # Metrics whose term for two absent values is 0 / 0 take a value of 0 for
  # an absent taxon in tiles; a stored 0 (rclr of a sample with one taxon)
  # is a taxon of the pair all the same.
  x <- abs(mixed)
  x[6, ] <- 0
  x[6, 10] <- 4
  v <- x
  for (i in seq_len(nrow(x))) {
    s <- x[i, ] != 0
    if (any(s)) v[i, s] <- log(x[i, s]) - Reduce(`+`, log(x[i, s])) / sum(s)
  }
  expect_true(any(v[x != 0] == 0))
  for (name in c("canberra", "clark", "lorentzian", "wave_hedges")) {
    expect_identical(as.vector(beta_div(x, name, normalize = "rclr")),
                     sequential_dist(v, sequential_terms[[name]], stored = x != 0), info = name)
  }
})

test_that("the portable and AVX2 kernels give the bits of the widest kernel", {
  set.seed(4)
  x <- matrix(rpois(75 * 400, 0.4) * rpois(75 * 400, 9), 75, 400)
  x[40, ] <- 0
  # The metrics of dense and masked tiles, by their codes.
  tiled <- setdiff(metric_names, c("hamming", "jaccard", "jsd", "minkowski", "ochiai",
                                   "sorensen"))
  codes <- setNames(code_of("beta", tiled), tiled)
  none <- code_of("normalize", "none")
  run_all <- function(x, codes, none) {
    n <- nrow(x) * (nrow(x) - 1) / 2
    range <- structure(c(30, n - 100), class = "vornix_pair_range")
    listed <- c(2000L, 3:900, 7L, 3L)
    out <- list()
    for (name in names(codes)) {
      call <- function(p) .Call(vornix:::C_beta_div, codes[[name]], x, 1L, none, p, 2L, 1, 2)
      out[[name]] <- list(call(NULL), call(range), call(listed))
    }
    out
  }
  here <- run_all(x, codes, none)
  for (env in narrower_kernels)
    expect_identical(in_kernel_child(run_all, list(x = x, codes = codes, none = none), env), here,
                     info = env)
})

test_that("a NaN makes the Chebyshev pair NaN in every kernel, class and thread count", {
  # A tiled table (41 samples, two tiles of samples) and a wide sparse one
  # whose pairs are merged; NaN values stored in one sample of a pair or in
  # both, before and after the largest difference, and a sample without NaN.
  set.seed(22)
  tiled <- matrix(round(rexp(41 * 300), 2) * (runif(41 * 300) < 0.2), 41, 300)
  tiled[3, 1] <- NaN
  tiled[7, 299] <- NaN
  tiled[c(10, 11), 150] <- NaN
  tiled[20, 12] <- 50  # the largest difference, before a NaN of the pair
  tiled[20, 200] <- NaN
  wide <- matrix(0, 41, 20000)
  for (i in 1:41) wide[i, sample.int(20000, 5)] <- rexp(5)
  wide[5, 3] <- NaN
  wide[c(8, 9), 19000] <- NaN
  chebyshev <- code_of("beta", "chebyshev")
  none <- code_of("normalize", "none")
  run_all <- function(x, code = chebyshev, norm = none) {
    lapply(c(1L, 2L), function(cpus) .Call(vornix:::C_beta_div, code, x, 1L, norm, NULL, cpus, 1, 2))
  }
  for (x in list(tiled, wide)) {
    has_nan <- apply(is.nan(x), 1, any)
    expected <- sequential_dist(x, sequential_terms$chebyshev)
    pair_nan <- outer(has_nan, has_nan, `|`)[lower.tri(diag(41))]
    expect_identical(is.nan(expected), pair_nan)
    expect_true(any(pair_nan) && !all(pair_nan))
    for (tab in table_classes_of(x)) for (cpus in c(1, 2)) {
      expect_identical(as.vector(beta_div(tab, "chebyshev", cpus = cpus)), expected,
                       info = paste(ncol(x), class(tab)[1], cpus))
    }
    here <- run_all(x)
    expect_identical(as.vector(here[[1]]), expected)
    expect_identical(here[[2]], here[[1]])
    for (env in narrower_kernels)
      expect_identical(in_kernel_child(run_all, list(x = x, code = chebyshev, norm = none), env), here,
                       info = env)
  }
})

test_that("pair numbers outside the pairs or not whole are refused", {
  x <- matrix(1:20, 4)  # 6 pairs
  for (p in list(1.5, 0L, 7, Inf, -1, c(2, NA)))
    expect_error(beta_div(x, "bray", pairs = p), "`pairs` must hold pair numbers", info = p)
  expect_identical(as.vector(beta_div(x, "bray", pairs = numeric(0))), rep(NA_real_, 6))
  expect_identical(as.vector(beta_div(x, "bray", pairs = c(3, 2)))[2:3],
                   as.vector(beta_div(x, "bray"))[2:3])
})

test_that("presence metrics count shared taxa exactly on narrow and wide tables", {
  # A narrow table (counted through bit sets) and a wide sparse one (counted
  # by merging the runs): the same exact formulas of the counts.
  set.seed(5)
  narrow <- matrix(rbinom(40 * 150, 1, 0.3) * 3, 40, 150)
  wide <- matrix(0, 40, 5000)
  for (i in 1:39) wide[i, sample.int(5000, 1 + i %% 7)] <- 1
  wide[, 4999] <- 2  # one taxon everywhere, in the last word
  for (x in list(narrow, wide)) {
    p <- x != 0
    shared <- tcrossprod(p * 1)
    n <- rowSums(p)
    lower <- lower.tri(shared)
    c <- shared[lower]
    na <- matrix(n, 40, 40, byrow = TRUE)[lower]  # the lower sample index
    nb <- matrix(n, 40, 40)[lower]
    t <- na + nb
    expected <- list(hamming = na + nb - 2 * c, jaccard = (t - 2 * c) / (t - c),
                     ochiai = 1 - c / sqrt(na * nb), sorensen = 1 - (c + c) / (na + nb))
    for (name in names(expected)) for (cpus in c(1, 2)) {
      expect_identical(as.vector(beta_div(x, name, cpus = cpus)), expected[[name]],
                       info = paste(ncol(x), name, cpus))
    }
  }
})

test_that("the bit-set counts of every kernel are exact across any number of words", {
  # Bit sets are counted a word, two words or a run of words at a time,
  # depending on the kernel: tables of half-full words whose ends fall at
  # every offset of those runs (the last word partly used), against the
  # exact formulas of the counts.
  set.seed(9)
  widths <- c(1, 64, 65, 64 * 3 + 1, 64 * 4, 64 * 61 + 7, 64 * 62, 64 * 124 + 63)
  tables <- lapply(widths, function(p) {
    x <- matrix(rbinom(12 * p, 1, 0.5) * 2, 12, p)
    x[1, ] <- 1  # one sample holds every taxon: its words are all ones
    x
  })
  expected <- lapply(tables, function(x) {
    p <- x != 0
    shared <- tcrossprod(p * 1)
    n <- rowSums(p)
    lower <- lower.tri(shared)
    c <- shared[lower]
    na <- matrix(n, 12, 12, byrow = TRUE)[lower]
    nb <- matrix(n, 12, 12)[lower]
    list(jaccard = (na + nb - 2 * c) / (na + nb - c), sorensen = 1 - (c + c) / (na + nb))
  })
  run_all <- function(tables) {
    lapply(tables, function(x) list(jaccard = as.vector(vornix::beta_div(x, "jaccard", cpus = 2)),
                                    sorensen = as.vector(vornix::beta_div(x, "sorensen"))))
  }
  expect_identical(run_all(tables), expected)
  for (env in narrower_kernels)
    expect_identical(in_kernel_child(run_all, list(tables = tables), env), expected, info = env)
})

test_that("Gower's ranges are those of the stored taxa on tables of many more taxa", {
  # 2^15 taxa, a few stored per sample, none in every sample: each range is
  # the largest stored value (1, 2 or 4), so every term and the division by
  # the taxa are exact, and the reference is exact in any order. With this
  # many more taxa than stored values the ranges are taken by sorting the
  # entries; with few taxa, by an array per taxon: both give these bits.
  set.seed(11)
  n_taxa <- 2^15
  taxa <- c(3, 700, 701, 5000, 16384, 30000, n_taxa)
  x <- matrix(0, 9, n_taxa)
  for (i in 1:9) x[i, sample(taxa, 1 + i %% 4)] <- sample(c(1, 2, 4), 1 + i %% 4, TRUE)
  x[, taxa[1]] <- c(0, rep(2, 8))  # stored by all but one sample
  stored <- x[, colSums(x != 0) > 0, drop = FALSE]
  r <- apply(stored, 2, max)
  ref <- outer(1:9, 1:9, Vectorize(function(a, b) sum(abs(stored[a, ] - stored[b, ]) / r) / n_taxa))
  want <- ref[lower.tri(ref)]
  narrow <- cbind(stored, matrix(0, 9, 1))  # the same terms over fewer taxa
  ref_narrow <- ref * n_taxa / ncol(narrow)
  for (cls in list(identity, function(z) methods::as(z, "CsparseMatrix"))) for (cpus in c(1, 2)) {
    expect_identical(as.vector(beta_div(cls(x), "gower", cpus = cpus)), want)
    expect_equal(as.vector(beta_div(cls(narrow), "gower", cpus = cpus)),
                 ref_narrow[lower.tri(ref_narrow)])
    expect_identical(as.vector(beta_div(cls(x), "gower", pairs = c(36, 2, 9), cpus = cpus))[c(2, 9, 36)],
                     want[c(2, 9, 36)])
  }
})

test_that("pair numbers decode in closed form for every position", {
  for (n in c(2L, 3L, 4L, 7L, 30L)) {
    x <- diag(n) * seq_len(n)  # sample i stores taxon i only
    d <- beta_div(x, "manhattan", cpus = 1)
    idx <- which(lower.tri(matrix(0, n, n)), arr.ind = TRUE)
    expected <- idx[, 1] + idx[, 2]  # |i - 0| + |0 - j|
    expect_identical(as.vector(d), as.double(expected), info = n)
    expect_identical(beta_div(x, "manhattan", pairs = rev(seq_along(d)), cpus = 1), d)
  }
})

test_that("options(vornix.verbose = TRUE) tells the path a distance call takes", {
  old <- options(vornix.verbose = TRUE)
  on.exit(options(old))
  set.seed(3)
  dense <- matrix(rpois(40 * 60, 3), 40, 60)
  sparse <- matrix(0, 40, 20000)
  sparse[cbind(1:40, sample.int(20000, 40))] <- 1
  said <- function(expr) paste(capture.output(v <- expr), collapse = "\n")
  out <- said(beta_div(dense, "bray", cpus = 2))
  expect_match(out, "beta_div\\(\\): bray on 40 samples x 60 taxa")
  expect_match(out, "pairs: all 780 of 40 samples")
  expect_match(out, "path: dense tiles of 32 x 32 samples, .* (portable|AVX2|AVX-512) kernel, 2 workers")
  expect_match(said(beta_div(dense, "canberra", pairs = 3:9)), "pairs: 7 listed, one run.*masked dense")
  expect_match(said(beta_div(sparse, "bray", pairs = c(9, 2))),
               "pairs: 2 listed \\(distinct\\)\n  path: merge of the two samples' runs")
  expect_match(said(beta_div(dense, "jaccard")), "path: bit sets of the taxa")
  # The option changes nothing in the result, and without it nothing is said.
  said(with_verbose <- beta_div(dense, "bray"))
  options(vornix.verbose = NULL)
  expect_identical(said(without <- beta_div(dense, "bray")), "")
  expect_identical(with_verbose, without)
  options(vornix.verbose = TRUE)
  skip_if_not_installed("ape")
  tree <- ape::rtree(60)
  colnames(dense) <- tree$tip.label
  expect_match(said(unifrac(dense, tree, "unweighted", cpus = 2)),
               "unifrac\\(\\): unweighted UniFrac on 40 samples, a tree of 118 edges.*tiles of 128 x 128")
})
