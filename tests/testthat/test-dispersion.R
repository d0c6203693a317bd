test_that("dispersion_test() equals betadisper(type = \"centroid\") and its permutest()", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  mite <- vegan_data("mite")
  mite.env <- vegan_data("mite.env")
  cases <- list(
    list(d = vegan::vegdist(dune), g = env$Management),
    list(d = vegan::vegdist(dune, "jaccard"), g = env$Use),
    list(d = stats::dist(dune), g = env$Moisture),
    list(d = vegan::vegdist(mite), g = mite.env$Topo),
    list(d = vegan::vegdist(mite, "canberra"), g = mite.env$Shrub))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    ref <- suppressWarnings(vegan::betadisper(cs$d, cs$g, type = "centroid"))
    set.seed(11)
    pref <- vegan::permutest(ref, permutations = 199)
    set.seed(11)
    r <- suppressWarnings(dispersion_test(cs$d, cs$g, permutations = 199, cpus = 2))
    info <- paste("case", i)
    expect_equal(r$distances, ref$distances, tolerance = 1e-10, info = info)
    expect_equal(r$group.distances, ref$group.distances, tolerance = 1e-10, info = info)
    expect_equal(r$tab$F[1], pref$tab$F[1], tolerance = 1e-10, info = info)
    expect_identical(r$tab[["Pr(>F)"]], pref$tab[["Pr(>F)"]], info = info)
    expect_equal(r$tab$Df, pref$tab$Df, info = info)
    expect_equal(unname(r$F.perm), unname(pref$perm), tolerance = 1e-10, info = info)
  }
  # The same permutation matrix.
  set.seed(4)
  p <- permute::shuffleSet(20, 99)
  ref <- vegan::permutest(vegan::betadisper(vegan::vegdist(dune), env$Management,
                                            type = "centroid"), permutations = p)
  r <- dispersion_test(vegan::vegdist(dune), env$Management, permutations = p)
  expect_identical(r$tab[["Pr(>F)"]], ref$tab[["Pr(>F)"]])
})

test_that("dispersion_test() is bitwise the same for any number of threads", {
  set.seed(2)
  d <- stats::dist(matrix(rexp(600 * 4), 600))
  g <- gl(4, 150)
  runs <- lapply(1:3, function(cpus) {
    set.seed(1)
    dispersion_test(d, g, permutations = 49, cpus = cpus)
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
})

test_that("dispersion_test() rejects bad groups and distances with a one-line error", {
  dune <- vegan_data("dune")
  d <- vegan::vegdist(dune)
  g <- rep(c("a", "b"), 10)
  named <- stats::setNames(g, rev(rownames(dune)))
  dd <- d
  dd[2] <- NA
  cases <- list(
    list(quote(dispersion_test(d, c(rep("a", 19), "b"))), "`group` has groups with a single"),
    list(quote(dispersion_test(d, replace(g, 3, NA))), "`group` has missing values"),
    list(quote(dispersion_test(d, rep("a", 20))), "`group` must have at least 2 groups"),
    list(quote(dispersion_test(d, g[-1])), "`group` must give a group for each"),
    list(quote(dispersion_test(d, named)), "`group` has names that do not match"),
    list(quote(dispersion_test(dd, g)), "`d` holds missing distances"),
    list(quote(dispersion_test(as.matrix(d), g)), "`d` must be a \"dist\" object"))
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]))
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_false(grepl("\n", conditionMessage(err)))
  }
})
