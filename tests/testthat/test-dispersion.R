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
    r <- suppressWarnings(dispersion_test(cs$d, cs$g, type = "centroid", permutations = 199,
                                          cpus = 2))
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
  r <- dispersion_test(vegan::vegdist(dune), env$Management, type = "centroid",
                       permutations = p)
  expect_identical(r$tab[["Pr(>F)"]], ref$tab[["Pr(>F)"]])
})

test_that("dispersion_test() equals betadisper() and permutest(pairwise = TRUE) by default", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  mite <- vegan_data("mite")
  mite.env <- vegan_data("mite.env")
  # Euclidean (no negative axes), Bray-Curtis and Canberra (negative axes),
  # groups of 2 to 40 samples, with and without the small-group correction.
  cases <- list(
    list(d = vegan::vegdist(dune), g = env$Management, bias = FALSE),
    list(d = vegan::vegdist(dune, "jaccard"), g = env$Use, bias = TRUE),
    list(d = stats::dist(dune), g = env$Moisture, bias = FALSE),
    list(d = vegan::vegdist(mite), g = mite.env$Topo, bias = TRUE),
    list(d = vegan::vegdist(mite, "canberra"), g = mite.env$Shrub, bias = FALSE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    info <- paste("case", i)
    ref <- suppressWarnings(vegan::betadisper(cs$d, cs$g, bias.adjust = cs$bias))
    set.seed(12)
    pref <- vegan::permutest(ref, pairwise = TRUE, permutations = 199)
    set.seed(12)
    r <- suppressWarnings(dispersion_test(cs$d, cs$g, bias.adjust = cs$bias, pairwise = TRUE,
                                          permutations = 199, cpus = 2))
    expect_identical(r$type, "median")
    expect_equal(r$distances, ref$distances, tolerance = 1e-10, info = info)
    expect_equal(r$group.distances, ref$group.distances, tolerance = 1e-10, info = info)
    expect_equal(r$eig, ref$eig, tolerance = 1e-10, info = info)
    k <- ncol(r$centroids)
    expect_equal(r$centroids, ref$centroids[, seq_len(k), drop = FALSE], tolerance = 1e-10,
                 info = info)
    expect_equal(r$tab$F[1], pref$tab$F[1], tolerance = 1e-10, info = info)
    expect_identical(r$tab[["Pr(>F)"]], pref$tab[["Pr(>F)"]], info = info)
    expect_equal(unname(r$F.perm), unname(pref$perm[, 1]), tolerance = 1e-10, info = info)
    expect_equal(r$statistic, pref$statistic, tolerance = 1e-10, info = info)
    expect_equal(unname(r$T.perm), unname(pref$perm[, -1, drop = FALSE]), tolerance = 1e-10,
                 info = info)
    expect_identical(r$pairwise$permuted, pref$pairwise$permuted, info = info)
    expect_equal(r$pairwise$observed, pref$pairwise$observed, tolerance = 1e-10, info = info)
  }
})

test_that("groups that are missing are left out, as betadisper() leaves them out", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  g <- env$Management
  g[c(3, 11)] <- NA
  for (type in c("median", "centroid")) {
    ref <- suppressMessages(vegan::betadisper(d, g, type = type))
    set.seed(1)
    pref <- vegan::permutest(ref, permutations = 99)
    set.seed(1)
    expect_message(r <- dispersion_test(d, g, type = type, permutations = 99),
                   "left out 2 samples whose `group` is missing")
    expect_equal(r$distances, ref$distances, tolerance = 1e-10, info = type)
    expect_identical(names(r$distances), rownames(dune)[-c(3, 11)])
    expect_identical(r$tab[["Pr(>F)"]], pref$tab[["Pr(>F)"]], info = type)
  }
  # Strata of all samples are cut to the samples kept.
  set.seed(2)
  r <- suppressMessages(dispersion_test(d, g, permutations = 19, strata = env$Use))
  expect_identical(r$tab$N.Perm[1], 19L)
})

test_that("anova(), TukeyHSD() and boxplot() of the result are betadisper()'s", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  for (type in c("median", "centroid")) {
    ref <- vegan::betadisper(d, env$Management, type = type)
    r <- dispersion_test(d, env$Management, type = type, permutations = 0)
    expect_equal(anova(r), anova(ref), tolerance = 1e-10, info = type)
    expect_equal(TukeyHSD(r)$group, TukeyHSD(ref)$group, tolerance = 1e-10, info = type)
    grDevices::pdf(NULL)
    a <- boxplot(r)
    b <- boxplot(ref)
    drawn <- plot(r, ellipse = TRUE, conf = 0.9)
    grDevices::dev.off()
    expect_equal(a$stats, b$stats, tolerance = 1e-10, info = type)
    # The axes of the plot, up to the sign of each.
    sites <- vegan::scores(ref, display = "sites")
    expect_equal(abs(unname(drawn$sites)), abs(unname(sites)), tolerance = 1e-8, info = type)
    expect_equal(abs(unname(drawn$centroids)),
                 abs(unname(vegan::scores(ref, display = "centroids"))), tolerance = 1e-8,
                 info = type)
  }
  out <- capture.output(print(dispersion_test(d, env$Management, pairwise = TRUE,
                                              permutations = 9)))
  expect_true(any(grepl("Average distance to median", out)))
  expect_true(any(grepl("Pairwise comparisons", out)))
})

test_that("the spatial medians of a file are those of the dist", {
  skip_if_not_installed("rhdf5")
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(as.matrix(dune), "bray", file = path)
  d <- beta_div(as.matrix(dune), "bray")
  g <- env$Management
  g[5] <- NA
  for (grp in list(env$Management, g)) {
    set.seed(3)
    a <- suppressWarnings(suppressMessages(dispersion_test(d, grp, permutations = 49)))
    set.seed(3)
    b <- suppressWarnings(suppressMessages(dispersion_test(h, grp, permutations = 49)))
    a$call <- b$call <- NULL
    expect_identical(b, a)
  }
})

test_that("dispersion_test() is bitwise the same for any number of threads", {
  set.seed(2)
  d <- stats::dist(matrix(rexp(600 * 4), 600))
  g <- gl(4, 150)
  runs <- lapply(1:3, function(cpus) {
    set.seed(1)
    dispersion_test(d, g, type = "centroid", permutations = 49, cpus = cpus)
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
  big <- structure(list(size = 20000L, labels = NULL, file = "none"),
                   class = "vornix_dist_file")
  cases <- list(
    list(quote(dispersion_test(d, c(rep("a", 19), "b"))), "`group` has groups with a single"),
    list(quote(suppressMessages(dispersion_test(d, replace(g, 1:19, NA)))),
         "`group` must have at least 2 groups"),
    list(quote(dispersion_test(d, rep("a", 20))), "`group` must have at least 2 groups"),
    list(quote(dispersion_test(d, g[-1])), "`group` must give a group for each"),
    list(quote(dispersion_test(d, named)), "`group` has names that do not match"),
    list(quote(dispersion_test(dd, g)), "`d` holds missing distances"),
    list(quote(dispersion_test(as.matrix(d), g)), "`d` must be a \"dist\" object"),
    list(quote(dispersion_test(d, g, type = "mean")),
         "`type` \"mean\" is not a choice; did you mean \"median\"?"),
    list(quote(dispersion_test(d, g, bias.adjust = NA)), "`bias.adjust` must be TRUE or FALSE"),
    list(quote(dispersion_test(d, g, pairwise = "yes")), "`pairwise` must be TRUE or FALSE"),
    list(quote(dispersion_test(big, rep(1:2, 10000))),
         "`type` \"median\" needs the eigen-decomposition"))
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]))
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_false(grepl("\n", conditionMessage(err)))
  }
})
