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

test_that("Kendall's tau and missing distances equal vegan::mantel(), to the bit", {
  varespec <- vegan_data("varespec")
  varechem <- vegan_data("varechem")
  x <- vegan::vegdist(varespec)
  y <- stats::dist(scale(varechem))
  # Ties in y (rounded distances), missing distances in x and in y.
  yt <- round(y)
  xna <- replace(x, c(3, 50, 51, 200), NA)
  yna <- replace(yt, c(7, 50, 120), NA)
  cases <- list(
    list(x = x, y = y, m = "kendall", na.rm = FALSE),
    list(x = x, y = yt, m = "kendall", na.rm = FALSE),
    list(x = xna, y = yna, m = "kendall", na.rm = TRUE),
    list(x = xna, y = y, m = "pearson", na.rm = TRUE),
    list(x = x, y = yna, m = "spearman", na.rm = TRUE),
    list(x = xna, y = yna, m = "spearman", na.rm = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    info <- paste(i, cs$m)
    set.seed(22)
    ref <- vegan::mantel(cs$x, cs$y, method = cs$m, permutations = 99, na.rm = cs$na.rm)
    set.seed(22)
    r <- mantel_test(cs$x, cs$y, method = cs$m, permutations = 99, na.rm = cs$na.rm,
                     cpus = 2)
    expect_identical(r$statistic, ref$statistic, info = info)
    expect_identical(r$perm, ref$perm, info = info)
    expect_identical(r$signif, ref$signif, info = info)
    expect_identical(r$method, ref$method, info = info)
  }
})

test_that("square matrices are distances too, and the result prints as vegan's", {
  varespec <- vegan_data("varespec")
  varechem <- vegan_data("varechem")
  x <- vegan::vegdist(varespec)
  y <- stats::dist(scale(varechem))
  set.seed(5)
  a <- mantel_test(x, y, permutations = 49)
  set.seed(5)
  b <- mantel_test(as.matrix(x), as.data.frame(as.matrix(y)), permutations = 49)
  a$call <- b$call <- NULL
  expect_identical(b, a)
  set.seed(5)
  r <- mantel_test(x, y, method = "spearman", permutations = 49)
  set.seed(5)
  ref <- vegan::mantel(x, y, method = "spearman", permutations = 49)
  expect_identical(r$call, quote(mantel_test(x = x, y = y, method = "spearman",
                                             permutations = 49)))
  out <- capture.output(print(r))
  expect_true("Upper quantiles of permutations (null model):" %in% out)
  expect_true("Permutation: free" %in% out)
  expect_true("Call:" %in% out)
  # The quantiles block is vegan's.
  vout <- capture.output(print(ref))
  at <- function(o) o[which(o == "Upper quantiles of permutations (null model):") + 0:2]
  expect_identical(at(out), at(vout))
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
    list(quote(mantel_test(x, y, method = "tau")), "`method` must be one of"),
    list(quote(mantel_test(xl, yl)), "`y` has labels that do not match"),
    list(quote(mantel_test(x, list(y))), "`y` must be a \"dist\" object or a square matrix"),
    list(quote(mantel_test(x, matrix(1, 10, 3))), "`y` is a 10 x 3 matrix"),
    list(quote(mantel_test(replace(x, 1, NA), y)), "`x` holds missing distances; na.rm"),
    list(quote(mantel_test(x, replace(y, 1:45, NA), na.rm = TRUE)),
         "`y` holds only missing distances"),
    list(quote(mantel_test(replace(x, 2, -1), replace(y, 1, NA), na.rm = TRUE)),
         "`x` holds negative distances"),
    list(quote(mantel_test(x, y, na.rm = 1)), "`na.rm` must be TRUE or FALSE"))
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]))
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_false(grepl("\n", conditionMessage(err)))
  }
})
