test_that("mantel_test() equals vegan::mantel(): statistic, permuted statistics, p-value", {
  varespec <- vegan_data("varespec")
  varechem <- vegan_data("varechem")
  mite <- vegan_data("mite")
  mite.xy <- vegan_data("mite.xy")
  env <- vegan_data("mite.env")
  cases <- list(
    list(x = vegan::vegdist(varespec), y = stats::dist(scale(varechem))),
    list(x = vegan::vegdist(mite), y = stats::dist(mite.xy)),
    list(x = vegan::vegdist(mite, "jaccard"), y = vegan::vegdist(mite)))
  for (i in seq_along(cases)) {
    for (m in c("pearson", "spearman")) {
      cs <- cases[[i]]
      info <- paste(i, m)
      set.seed(21)
      ref <- vegan::mantel(cs$x, cs$y, method = m, permutations = 199)
      set.seed(21)
      r <- mantel_test(cs$x, cs$y, method = m, permutations = 199, cpus = 2)
      expect_equal(r$statistic, ref$statistic, tolerance = 1e-12, info = info)
      expect_equal(r$perm, ref$perm, tolerance = 1e-10, info = info)
      expect_identical(r$signif, ref$signif, info = info)
    }
  }
  # The same permutation matrix, and strata.
  x <- cases[[2]]$x
  y <- cases[[2]]$y
  set.seed(8)
  p <- permute::shuffleSet(70, 99)
  expect_identical(mantel_test(x, y, permutations = p)$signif,
                   vegan::mantel(x, y, permutations = p)$signif)
  set.seed(9)
  ref <- vegan::mantel(x, y, strata = env$Topo, permutations = 99)
  set.seed(9)
  r <- mantel_test(x, y, strata = env$Topo, permutations = 99)
  expect_equal(r$perm, ref$perm, tolerance = 1e-10)
  expect_identical(r$signif, ref$signif)
})

test_that("mantel_test() is bitwise the same for any number of threads", {
  set.seed(3)
  m <- matrix(rexp(300 * 4), 300)
  x <- stats::dist(m)
  y <- stats::dist(m[, 1:2] + rnorm(600))
  runs <- lapply(1:3, function(cpus) {
    set.seed(1)
    mantel_test(x, y, permutations = 99, cpus = cpus)
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
})

test_that("mantel_test() rejects bad input with a one-line error naming the argument", {
  x <- stats::dist(matrix(1:40 + 0, 10))
  y <- stats::dist(matrix(sqrt(1:40), 10))
  y8 <- stats::dist(matrix(sqrt(1:32), 8))
  yl <- y
  attr(yl, "Labels") <- letters[10:1]
  xl <- x
  attr(xl, "Labels") <- letters[1:10]
  cases <- list(
    list(quote(mantel_test(x, y8)), "`y` holds distances between 8 samples"),
    list(quote(mantel_test(x, y, method = "kendall")), "`method` must be one of"),
    list(quote(mantel_test(xl, yl)), "`y` has labels that do not match"),
    list(quote(mantel_test(x, as.matrix(y))), "`y` must be a \"dist\""),
    list(quote(mantel_test(replace(x, 1, NA), y)), "`x` holds missing distances"))
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]))
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_false(grepl("\n", conditionMessage(err)))
  }
})
