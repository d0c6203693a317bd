# Ordinations beyond PCoA: nmds_dist() against vegan's monoMDS()/metaMDS(),
# dbrda_dist() and its anova() against vegan's dbrda()/anova.cca(), and
# envfit_ord() against vegan's envfit(), on vegan's data sets.

ord_data <- function() {
  skip_if_not_installed("vegan")
  e <- new.env()
  utils::data(list = c("dune", "dune.env", "varespec", "varechem", "mite", "mite.env",
                       "BCI", "BCI.env"), package = "vegan", envir = e)
  e
}

# Two matrices equal up to the sign of each column.
expect_equal_axes <- function(a, b, tol = 1e-10, info = NULL) {
  a <- unname(as.matrix(a))
  b <- unname(as.matrix(b))
  expect_identical(dim(a), dim(b), info = info)
  for (j in seq_len(ncol(a))) {
    s <- if (sum(a[, j] * b[, j]) < 0) -1 else 1
    expect_equal(a[, j], s * b[, j], tolerance = tol, info = paste(info, "column", j))
  }
}

test_that("nmds_dist() from a start reaches monoMDS()'s stress from that start", {
  e <- ord_data()
  cases <- list(dune = vegan::vegdist(e$dune), varespec = vegan::vegdist(e$varespec),
                mite = vegan::vegdist(e$mite), BCI = vegan::vegdist(e$BCI),
                dune_jaccard = vegan::vegdist(e$dune, "jaccard", binary = TRUE),
                varespec_k3 = vegan::vegdist(e$varespec))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    n <- attr(d, "Size")
    k <- if (nm == "varespec_k3") 3 else 2
    set.seed(7)
    init <- matrix(stats::runif(n * k), n, k)
    ref <- vegan::monoMDS(d, y = init, k = k)
    ord <- nmds_dist(d, k = k, tries = 0, init = init, cpus = 1)
    expect_lt(abs(ord$stress - ref$stress), 1e-3)
    expect_identical(ord$tries, 0L)
    # The reported stress is the stress-1 of the returned points.
    expect_equal(attr(nmds_shepard(ord, d), "stress"),
                 ord$stress, tolerance = 1e-10, info = nm)
  }
})

test_that("nmds_dist() with 20 tries is at most 0.002 above metaMDS()'s best", {
  e <- ord_data()
  for (nm in c("dune", "varespec", "mite", "BCI")) {
    d <- vegan::vegdist(e[[nm]])
    set.seed(11)
    ref <- vegan::metaMDS(d, k = 2, try = 20, trymax = 20, trace = 0)
    set.seed(11)
    ord <- nmds_dist(d, k = 2, tries = 20, cpus = 2)
    expect_lte(ord$stress, ref$stress + 0.002)
    expect_identical(ord$tries, 20L)
    expect_length(ord$stresses, 21L)
    expect_identical(ord$stress, unname(ord$stresses[ord$bestry + 1L]))
  }
})

test_that("nmds_dist() draws metaMDS()'s starts and post-processes as metaMDS()", {
  e <- ord_data()
  # varespec: the same best run; its configuration, centred, rotated and
  # scaled by metaMDS's postMDS(), equals metaMDS()'s up to the signs.
  d <- vegan::vegdist(e$varespec)
  set.seed(3)
  ref <- vegan::metaMDS(d, trace = 0)
  set.seed(3)
  ord <- nmds_dist(d, cpus = 2)
  expect_identical(ord$bestry, as.integer(ref$bestry))
  expect_identical(ord$converged, as.integer(ref$converged))
  expect_equal_axes(ord$points, ref$points, tol = 1e-6)
  expect_identical(attr(ord$points, "halfchange"), attr(ref$points, "halfchange"))
  expect_equal(attr(ord$points, "internalscaling"), attr(ref$points, "internalscaling"),
               tolerance = 1e-6)
  # Without "maxdist" the largest ordination distance is the largest
  # dissimilarity.
  d2 <- stats::dist(e$varespec)
  ord2 <- nmds_dist(d2, tries = 1, cpus = 1)
  expect_false(attr(ord2$points, "halfchange"))
  expect_equal(max(stats::dist(ord2$points)), max(d2), tolerance = 1e-12)
  # The Shepard diagram: vegan's fitted values of the same points.
  sh <- nmds_shepard(ord, d)
  expect_equal(sort(sh$dhat), sort(ref$dhat), tolerance = 1e-6)
  expect_equal(sort(sh$dist), sort(ref$dist), tolerance = 1e-6)
  expect_equal(attr(sh, "r2_nonmetric"), 1 - ord$stress^2)
})

test_that("nmds_dist() gives the same bits on 1, 2 and 4 threads", {
  set.seed(5)
  x <- matrix(stats::rpois(300 * 40, 2), 300)
  d <- beta_div(x, "bray", cpus = 1)
  d[] <- round(d, 2)  # many tied dissimilarities
  for (tries in c(0, 3)) {
    fits <- lapply(c(1, 2, 4), function(cpus) {
      set.seed(1)
      nmds_dist(d, tries = tries, maxit = 30, cpus = cpus)
    })
    expect_identical(fits[[2]], fits[[1]], info = paste("tries", tries))
    expect_identical(fits[[3]], fits[[1]], info = paste("tries", tries))
  }
})

test_that("nmds_dist() refuses bad input with one-line errors naming the argument", {
  d <- stats::dist(matrix(c(1, 2, 4, 7, 11, 3, 5, 8, 1, 2), 5))
  bad_na <- d
  bad_na[2] <- NA
  bad_inf <- d
  bad_inf[3] <- Inf
  zero <- d
  zero[] <- 0
  expect_one_line_error(function() nmds_dist(bad_na), "`d` holds missing")
  expect_one_line_error(function() nmds_dist(bad_inf), "`d` holds infinite")
  expect_one_line_error(function() nmds_dist(zero), "`d` holds only zero")
  expect_one_line_error(function() nmds_dist(d, k = 5), "`k` must be")
  expect_one_line_error(function() nmds_dist(d, tries = -1), "`tries` must be")
  expect_one_line_error(function() nmds_dist(d, tries = 1.5), "`tries` must be")
  expect_one_line_error(function() nmds_dist(d, init = matrix(0, 4, 2)), "`init` must be")
  expect_one_line_error(function() nmds_dist(d, k = 3, init = matrix(0, 5, 2)), "`init` must be")
  expect_one_line_error(function() nmds_dist(1:10), "`d` must be")
})

dbrda_cases <- function(e) {
  list(
    list(d = vegan::vegdist(e$dune), data = e$dune.env, f = ~ Management + A1),
    list(d = vegan::vegdist(e$dune), data = e$dune.env, f = ~ Management * A1),
    list(d = vegan::vegdist(e$varespec), data = e$varechem, f = ~ N + P + K + Al),
    # Euclidean distances above 4: vegan's adjustment by sqrt(n - 1).
    list(d = stats::dist(e$varespec), data = e$varechem, f = ~ Al + pH),
    list(d = vegan::vegdist(e$mite), data = e$mite.env, f = ~ SubsDens + WatrCont + Topo),
    list(d = vegan::vegdist(e$BCI), data = e$BCI.env, f = ~ Habitat + EnvHet))
}

test_that("dbrda_dist() equals vegan::dbrda()", {
  e <- ord_data()
  for (cs in dbrda_cases(e)) {
    info <- deparse(cs$f)
    d <- cs$d
    f <- stats::update(cs$f, d ~ .)
    environment(f) <- environment()
    ref <- vegan::dbrda(f, data = cs$data)
    m <- dbrda_dist(f, data = cs$data, cpus = 2)
    expect_equal(m$tot.chi, ref$tot.chi, tolerance = 1e-10, info = info)
    expect_equal(m$adjust, ref$adjust, info = info)
    expect_equal(m$CCA$eig, ref$CCA$eig, tolerance = 1e-10, info = info)
    expect_equal(m$CA$eig, ref$CA$eig, tolerance = 1e-10, info = info)
    expect_equal(m$CCA$tot.chi, ref$CCA$tot.chi, tolerance = 1e-10, info = info)
    expect_equal(m$CA$tot.chi, ref$CA$tot.chi, tolerance = 1e-10, info = info)
    expect_identical(c(m$CCA$rank, m$CCA$qrank, m$CA$rank, m$CA$poseig),
                     c(ref$CCA$rank, ref$CCA$qrank, ref$CA$rank, ref$CA$poseig), info = info)
    expect_equal_axes(m$CCA$u, ref$CCA$u, info = paste(info, "u"))
    expect_equal_axes(m$CCA$wa, ref$CCA$wa, info = paste(info, "wa"))
    expect_equal_axes(m$CCA$biplot, ref$CCA$biplot, info = paste(info, "biplot"))
    expect_equal_axes(m$CA$u, ref$CA$u, tol = 1e-8, info = paste(info, "CA u"))
    if (!is.null(ref$CCA$centroids))
      expect_equal_axes(m$CCA$centroids, ref$CCA$centroids, info = paste(info, "centroids"))
    expect_identical(rownames(m$CCA$biplot), rownames(ref$CCA$biplot))
    expect_identical(names(m$CCA$eig), names(ref$CCA$eig))
    expect_identical(names(m$CA$eig), names(ref$CA$eig))
  }
})

test_that("anova() of dbrda_dist() equals vegan's anova.cca() for every `by`", {
  e <- ord_data()
  for (cs in dbrda_cases(e)) {
    d <- cs$d
    f <- stats::update(cs$f, d ~ .)
    environment(f) <- environment()
    ref_m <- vegan::dbrda(f, data = cs$data)
    m <- dbrda_dist(f, data = cs$data, cpus = 2)
    for (by in list(NULL, "terms", "margin", "axis")) {
      info <- paste(deparse(cs$f), if (is.null(by)) "NULL" else by)
      if (identical(by, "axis") && any(ref_m$CCA$eig < 0)) {
        expect_one_line_error(function() anova(m, by = "axis", permutations = 9), "`by`")
        next
      }
      set.seed(21)
      ref <- vegan::anova.cca(ref_m, by = by, permutations = 99)
      set.seed(21)
      r <- anova(m, by = by, permutations = 99, cpus = 2)
      expect_identical(rownames(r), rownames(ref), info = info)
      expect_identical(names(r), names(ref), info = info)
      expect_equal(r$Df, ref$Df, info = info)
      expect_equal(r[[2]], ref[[2]], tolerance = 1e-10, info = info)
      expect_equal(r$F, ref$F, tolerance = 1e-10, info = info)
      expect_identical(r[["Pr(>F)"]], ref[["Pr(>F)"]], info = info)
    }
  }
})

test_that("dbrda_dist() of many samples computes the leading unconstrained axes", {
  e <- ord_data()
  set.seed(4)
  x <- matrix(stats::rpois(520 * 30, 3), 520)
  d <- vegan::vegdist(x)
  env <- data.frame(g = factor(rep(1:4, 130)), z = stats::rnorm(520))
  ref <- vegan::dbrda(d ~ g + z, data = env)
  m <- dbrda_dist(d ~ g + z, data = env, axes = 5, cpus = 2)
  expect_false(m$CA$complete)
  expect_equal(unname(m$CA$eig), unname(ref$CA$eig[1:5]), tolerance = 1e-8)
  expect_equal(m$CA$tot.chi, ref$CA$tot.chi, tolerance = 1e-10)
  expect_equal(m$CCA$eig, ref$CCA$eig, tolerance = 1e-10)
  expect_equal_axes(m$CA$u, ref$CA$u[, 1:5], tol = 1e-6)
  one <- dbrda_dist(d ~ g + z, data = env, axes = 5, cpus = 1)
  one$call <- m$call
  expect_identical(one, m)
})

test_that("dbrda_dist() refuses bad input with one-line errors naming the argument", {
  e <- ord_data()
  d <- vegan::vegdist(e$dune)
  env <- e$dune.env
  bad <- d
  bad[4] <- NA
  expect_one_line_error(function() dbrda_dist(d ~ Management + nothere, data = env), "`formula`")
  expect_one_line_error(function() dbrda_dist(bad ~ Management, data = env), "`formula`")
  expect_one_line_error(function() dbrda_dist(d ~ Management + Condition(A1), data = env),
                        "`formula`")
  expect_one_line_error(function() dbrda_dist(d ~ Management, data = env[1:10, ]), "`data`")
  m <- dbrda_dist(d ~ Management, data = env)
  expect_one_line_error(function() anova(m, by = "nope"), "`by`")
})

test_that("envfit_ord() equals vegan::envfit() on PCoA, NMDS and db-RDA", {
  e <- ord_data()
  d <- vegan::vegdist(e$varespec)
  env <- e$varechem[, c("N", "P", "K", "Al", "pH")]
  env$grp <- factor(rep(c("a", "b", "c"), 8))
  set.seed(3)
  nm <- nmds_dist(d, tries = 2, cpus = 1)
  pc <- pcoa_dist(d, k = 3)
  db <- dbrda_dist(d ~ N + P + K, data = e$varechem)
  ref_db <- vegan::dbrda(d ~ N + P + K, data = e$varechem)
  cases <- list(
    list(ord = nm, ref = structure(list(points = nm$points, ndim = 2), class = c("metaMDS", "monoMDS"))),
    list(ord = pc, ref = pc$points),
    list(ord = db, ref = ref_db),
    list(ord = unclass(nm$points), ref = unclass(nm$points)))
  for (i in seq_along(cases)) {
    set.seed(8)
    ref <- vegan::envfit(cases[[i]]$ref, env, permutations = 99)
    set.seed(8)
    fit <- envfit_ord(cases[[i]]$ord, env, permutations = 99)
    info <- paste("case", i)
    expect_equal(unname(fit$vectors$r), unname(ref$vectors$r), tolerance = 1e-10, info = info)
    expect_equal_axes(fit$vectors$arrows, ref$vectors$arrows, info = info)
    expect_identical(unname(fit$vectors$pvals), unname(ref$vectors$pvals), info = info)
    expect_equal(unname(fit$factors$r), unname(ref$factors$r), tolerance = 1e-10, info = info)
    expect_equal_axes(fit$factors$centroids, ref$factors$centroids, info = info)
    expect_identical(rownames(fit$factors$centroids), rownames(ref$factors$centroids))
    expect_identical(unname(fit$factors$pvals), unname(ref$factors$pvals), info = info)
  }
  # Numeric variables only, and a matrix of permutations.
  perm <- permute::shuffleSet(24, 19)
  ref <- vegan::envfit(pc$points, env[1:3], permutations = perm)
  fit <- envfit_ord(pc, env[1:3], permutations = perm)
  expect_null(fit$factors)
  expect_identical(unname(fit$vectors$pvals), unname(ref$vectors$pvals))
  expect_one_line_error(function() envfit_ord(pc, env[1:5, ]), "`env`")
  env$N[2] <- NA
  expect_one_line_error(function() envfit_ord(pc, env), "`env`")
  expect_identical(envfit_ord(pc, env, permutations = 0, na.rm = TRUE)$na.action[1], 2L)
  expect_one_line_error(function() envfit_ord(list(), env), "`ord`")
})

test_that("ordination methods print, plot and give data frames", {
  e <- ord_data()
  d <- vegan::vegdist(e$dune)
  set.seed(1)
  nm <- nmds_dist(d, tries = 2, cpus = 1)
  db <- dbrda_dist(d ~ Management + A1, data = e$dune.env)
  fit <- envfit_ord(db, e$dune.env[c("A1", "Moisture")], permutations = 9)
  expect_output(print(nm), "Stress")
  expect_output(print(db), "Constrained")
  expect_output(print(fit), "VECTORS")
  df <- as.data.frame(nm)
  expect_identical(names(df), c("sample", "MDS1", "MDS2"))
  expect_identical(df$sample, rownames(e$dune))
  expect_identical(names(as.data.frame(db))[1:3], c("sample", "dbRDA1", "dbRDA2"))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(nm, group = e$dune.env$Management))
  expect_invisible(plot(db, group = e$dune.env$Management))
  expect_invisible(plot(fit))
  expect_invisible(plot(nmds_shepard(nm, d)))
  skip_if_not_installed("ggplot2")
  for (p in list(ggplot2::autoplot(nm, group = e$dune.env$Management), ggplot2::autoplot(db),
                 ggplot2::autoplot(fit)))
    expect_s3_class(p, "ggplot")
  expect_identical(names(ggplot2::fortify(nm, data = e$dune.env))[1:4],
                   c("sample", "MDS1", "MDS2", "A1"))
})

test_that("envfit_ord() equals vegan::envfit() on dune and mite, vectors and factors", {
  e <- ord_data()
  cases <- list(
    list(name = "dune, NMDS", d = vegan::vegdist(e$dune), env = e$dune.env, ord = "nmds"),
    list(name = "dune, PCoA, axes 1 and 3", d = vegan::vegdist(e$dune), env = e$dune.env,
         ord = "pcoa", choices = c(1, 3)),
    list(name = "mite, NMDS", d = vegan::vegdist(e$mite), env = e$mite.env, ord = "nmds"),
    list(name = "mite, db-RDA", d = vegan::vegdist(e$mite), env = e$mite.env, ord = "dbrda"))
  for (cs in cases) {
    d <- cs$d
    choices <- if (is.null(cs$choices)) c(1, 2) else cs$choices
    if (cs$ord == "nmds") {
      set.seed(2)
      ord <- nmds_dist(d, tries = 2, cpus = 1)
      ref_ord <- ord$points
    } else if (cs$ord == "pcoa") {
      ord <- pcoa_dist(d, k = 3)
      ref_ord <- ord$points
    } else {
      ord <- dbrda_dist(d ~ SubsDens + WatrCont, data = cs$env)
      ref_ord <- vegan::dbrda(d ~ SubsDens + WatrCont, data = cs$env)
    }
    set.seed(13)
    ref <- vegan::envfit(ref_ord, cs$env, permutations = 199, choices = choices)
    set.seed(13)
    fit <- envfit_ord(ord, cs$env, permutations = 199, choices = choices)
    expect_identical(rownames(fit$vectors$arrows), rownames(ref$vectors$arrows), info = cs$name)
    expect_equal(unname(fit$vectors$r), unname(ref$vectors$r), tolerance = 1e-10, info = cs$name)
    expect_equal_axes(fit$vectors$arrows, ref$vectors$arrows, info = cs$name)
    expect_identical(unname(fit$vectors$pvals), unname(ref$vectors$pvals), info = cs$name)
    expect_identical(names(fit$factors$r), names(ref$factors$r), info = cs$name)
    expect_equal(unname(fit$factors$r), unname(ref$factors$r), tolerance = 1e-10, info = cs$name)
    expect_equal_axes(fit$factors$centroids, ref$factors$centroids, info = cs$name)
    expect_identical(rownames(fit$factors$centroids), rownames(ref$factors$centroids),
                     info = cs$name)
    expect_identical(unname(fit$factors$pvals), unname(ref$factors$pvals), info = cs$name)
    expect_identical(fit$factors$var.id, ref$factors$var.id, info = cs$name)
  }
})

test_that("nmds_dist() and dbrda_dist() read a file of distances as its \"dist\"", {
  skip_if_not_installed("rhdf5")
  e <- ord_data()
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(e$dune, "bray", file = dist_file(path))
  d <- as.dist(h)
  set.seed(4)
  from_dist <- nmds_dist(d, tries = 3, cpus = 2)
  set.seed(4)
  from_file <- nmds_dist(h, tries = 3, cpus = 2)
  from_file$call <- from_dist$call
  expect_identical(from_file, from_dist)
  env <- e$dune.env
  a <- dbrda_dist(d ~ Management + A1, data = env)
  b <- dbrda_dist(h ~ Management + A1, data = env)
  expect_identical(b$CCA, a$CCA)
  expect_identical(b$CA, a$CA)
  set.seed(5)
  ta <- anova(a, by = "terms", permutations = 99)
  set.seed(5)
  tb <- anova(b, by = "terms", permutations = 99)
  expect_identical(unclass(tb)[1:4], unclass(ta)[1:4])
})

test_that("dbrda_dist() and nmds_dist() refuse infinite distances and bad sizes", {
  e <- ord_data()
  d <- vegan::vegdist(e$dune)
  env <- e$dune.env
  bad <- d
  bad[4] <- Inf
  expect_one_line_error(function() dbrda_dist(bad ~ Management, data = env), "`formula`")
  expect_one_line_error(function() dbrda_dist(d ~ Management, data = env, axes = 0), "`axes`")
  expect_one_line_error(function() nmds_dist(d, k = 20), "`k` must be")
  expect_one_line_error(function() nmds_dist(d, k = 0), "`k` must be")
  expect_one_line_error(function() nmds_dist(d, init = matrix(0, 20, 3)), "`init` must be")
  expect_one_line_error(function() nmds_dist(d, init = matrix(NA_real_, 20, 2)), "`init` must")
  expect_one_line_error(function() nmds_dist(d, tries = NA), "`tries` must be")
  expect_one_line_error(function() nmds_dist(d, tries = "20"), "`tries` must be")
})

test_that("nmds_dist() from a start gives monoMDS()'s points, post-processed as postMDS()", {
  e <- ord_data()
  # Runs that take the same iterations as monoMDS() from the same start:
  # the same configuration, centred, rotated and scaled as vegan's
  # postMDS() does it (half-change scaling where the "dist" has "maxdist").
  cases <- list(list("dune", 2), list("varespec", 2), list("BCI", 2), list("dune", 3),
                list("BCI", 3), list("varespec", 2, euclidean = TRUE))
  for (cs in cases) {
    x <- e[[cs[[1]]]]
    k <- cs[[2]]
    d <- if (isTRUE(cs$euclidean)) stats::dist(x) else vegan::vegdist(x)
    info <- paste(cs[[1]], k, if (isTRUE(cs$euclidean)) "euclidean")
    n <- attr(d, "Size")
    set.seed(7)
    init <- matrix(stats::runif(n * k), n, k)
    ref <- vegan::monoMDS(d, y = init, k = k)
    post <- vegan::postMDS(ref$points, d)
    ord <- nmds_dist(d, k = k, tries = 0, init = init, cpus = 1)
    expect_identical(ord$iters, as.integer(ref$iters), info = info)
    expect_identical(ord$icause, as.integer(ref$icause), info = info)
    expect_equal(ord$stress, ref$stress, tolerance = 1e-8, info = info)
    expect_equal_axes(ord$points, post, tol = 1e-5, info = info)
    expect_identical(attr(ord$points, "halfchange"), attr(post, "halfchange"), info = info)
    expect_equal(attr(ord$points, "internalscaling"), attr(post, "internalscaling"),
                 tolerance = 1e-6, info = info)
  }
})
