# Each axis of a principal coordinates solution is defined up to its sign.
orient <- function(p) {
  p <- unname(as.matrix(p))
  for (j in seq_len(ncol(p))) if (p[which.max(abs(p[, j])), j] < 0) p[, j] <- -p[, j]
  p
}

vegan_data <- function(name) {
  skip_if_not_installed("vegan")
  e <- new.env()
  utils::data(list = name, package = "vegan", envir = e)
  e[[name]]
}

# Points n x 2 of a planar configuration: its Euclidean distances have
# exactly two positive eigenvalues.
planar <- function(n) {
  set.seed(3)
  p <- matrix(rnorm(2 * n), n)
  rownames(p) <- paste0("s", seq_len(n))
  stats::dist(p)
}

test_that("pcoa_dist() equals cmdscale() on vegan's data sets", {
  skip_if_not_installed("vegan")
  cases <- expand.grid(data = c("dune", "BCI", "varespec"),
                       metric = c("bray", "jaccard", "euclidean"), k = c(2, 10),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    x <- vegan_data(cs$data)
    d <- vegan::vegdist(x, cs$metric, binary = cs$metric == "jaccard")
    r <- pcoa_dist(d, cs$k, cpus = 2)
    ref <- cmdscale(d, cs$k, eig = TRUE)
    info <- paste(cs$data, cs$metric, cs$k)
    expect_equal(orient(r$points), orient(ref$points), tolerance = 1e-8, info = info)
    expect_equal(r$eig, ref$eig[seq_len(cs$k)], tolerance = 1e-8, info = info)
    expect_identical(rownames(r$points), rownames(x), info = info)
    expect_identical(colnames(r$points), paste0("Axis.", seq_len(cs$k)), info = info)
  }
})

test_that("shares and trace equal ape::pcoa()'s relative eigenvalues", {
  skip_if_not_installed("ape")
  for (metric in c("bray", "euclidean")) {
    d <- vegan::vegdist(vegan_data("varespec"), metric)
    r <- pcoa_dist(d, 5, cpus = 2)
    ref <- ape::pcoa(d)
    expect_equal(r$share, ref$values$Relative_eig[1:5], tolerance = 1e-8, info = metric)
    expect_equal(r$trace, ref$trace, tolerance = 1e-10, info = metric)
    expect_equal(r$share, r$eig / r$trace)
  }
  # Bray-Curtis is not Euclidean: the positive eigenvalues add up to more
  # than the trace, so the shares of all positive axes sum past 1.
  d <- vegan::vegdist(vegan_data("varespec"), "bray")
  all_eig <- ape::pcoa(d)$values$Eigenvalues
  r <- pcoa_dist(d, sum(all_eig > 1e-10), cpus = 1)
  expect_gt(sum(r$share), 1)
})

test_that("any \"dist\" object is accepted: vornix, vegan, stats, integers", {
  x <- vegan_data("varespec")
  ref <- pcoa_dist(vegan::vegdist(x, "euclidean"), 3)
  from_stats <- pcoa_dist(stats::dist(x), 3)
  from_vornix <- pcoa_dist(beta_div(as.matrix(x), "euclidean"), 3)
  expect_equal(from_stats, ref, tolerance = 1e-12)
  expect_equal(from_vornix, ref, tolerance = 1e-12)
  expect_s3_class(ref, "vornix_pcoa")
  # Stored as integers (as.dist() of an integer matrix); no labels.
  m <- matrix(c(0L, 3L, 4L, 5L, 3L, 0L, 5L, 4L, 4L, 5L, 0L, 3L, 5L, 4L, 3L, 0L), 4)
  di <- stats::as.dist(m)
  expect_true(is.integer(di))
  r <- pcoa_dist(di, 2)
  ref <- cmdscale(stats::as.dist(m * 1.0), 2, eig = TRUE)
  expect_equal(orient(r$points), orient(ref$points), tolerance = 1e-10)
  expect_null(rownames(r$points))
})

test_that("k beyond the positive eigenvalues warns and keeps only positive axes", {
  # Dense (10 samples) and Lanczos (60 samples) solutions alike.
  for (n in c(10, 60)) {
    d <- planar(n)
    expect_warning(r <- pcoa_dist(d, 4), "only 2 of the first 4 eigenvalues are > 0")
    expect_identical(dim(r$points), c(as.integer(n), 2L))
    expect_length(r$eig, 4)
    expect_identical(r$eig[3:4], c(0, 0))
    expect_equal(orient(r$points), orient(cmdscale(d, 2)), tolerance = 1e-8)
  }
})

test_that("results are identical for any number of threads", {
  set.seed(5)
  x <- matrix(rpois(150 * 40, 2), 150)
  d <- beta_div(x, "bray")
  r1 <- pcoa_dist(d, 4, cpus = 1)
  expect_identical(pcoa_dist(d, 4, cpus = 2), r1)
  expect_identical(pcoa_dist(d, 4, cpus = 3), r1)
  expect_equal(orient(r1$points), orient(cmdscale(d, 4)), tolerance = 1e-8)
  # k of n / 2 or more: the dense solution, B built 32 columns at a time.
  ref <- suppressWarnings(cmdscale(d, 100, eig = TRUE))
  r1 <- suppressWarnings(pcoa_dist(d, 100, cpus = 1))
  expect_identical(suppressWarnings(pcoa_dist(d, 100, cpus = 2)), r1)
  expect_equal(r1$eig, ref$eig[1:100], tolerance = 1e-8)
  expect_equal(orient(r1$points), orient(ref$points), tolerance = 1e-8)
  # The native product itself, for a block of vectors.
  prod <- function(block, cpus) {
    cen <- .Call(vornix:::C_pcoa_dist, d, NULL, NULL, cpus)
    .Call(vornix:::C_pcoa_dist, d, block, cen, cpus)
  }
  block <- matrix(rnorm(150 * 3), 150)
  p1 <- prod(block, 1L)
  expect_identical(prod(block, 2L), p1)
  expect_identical(prod(block, 7L), p1)
  J <- diag(150) - 1 / 150
  B <- -0.5 * J %*% as.matrix(d)^2 %*% J
  expect_equal(p1, B %*% block, tolerance = 1e-12)
})

# Two groups of samples: equal distances `a` within a group, `b` between.
two_blocks <- function(n1, n2, a, b) {
  g <- rep(1:2, c(n1, n2))
  m <- ifelse(outer(g, g, "=="), a, b)
  diag(m) <- 0
  stats::as.dist(m)
}

# The points of k axes of a repeated eigenvalue are any orthonormal basis of
# part of its eigenspace, scaled: they must be eigenvectors of the
# double-centred matrix B (B X = X diag(eig)), orthogonal, with squared
# lengths the eigenvalues.
expect_eigen_axes <- function(r, d, info) {
  n <- attr(d, "Size")
  J <- diag(n) - 1 / n
  B <- -0.5 * J %*% as.matrix(d)^2 %*% J
  X <- unname(r$points)
  k <- ncol(X)
  expect_equal(B %*% X, X %*% diag(r$eig[seq_len(k)], k), tolerance = 1e-10, info = info)
  expect_equal(crossprod(X), diag(r$eig[seq_len(k)], k), tolerance = 1e-10, info = info)
}

test_that("equidistant and block-equidistant samples give cmdscale()'s eigenvalues", {
  # dist(diag(n)): B is the centring matrix, eigenvalue 1 of multiplicity
  # n - 1, where Lanczos breaks down from any start vector.
  cases <- list(dist(diag(3)), dist(diag(21)), dist(diag(100)), dist(diag(600)),
                two_blocks(30, 40, 1, 2), two_blocks(300, 400, 1, 3))
  for (d in cases) for (k in c(1, 3)) {
    n <- attr(d, "Size")
    if (k >= n) next
    info <- paste(n, k)
    r <- pcoa_dist(d, k, cpus = 1)
    ref <- cmdscale(d, k, eig = TRUE)
    expect_equal(r$eig, ref$eig[seq_len(k)], tolerance = 1e-10, info = info)
    expect_eigen_axes(r, d, info)
    expect_identical(pcoa_dist(d, k, cpus = 2), r, info = info)
    # The axis between the two groups is a single eigenvalue: its points
    # are cmdscale()'s up to the sign.
    if (k == 1 && n %in% c(70, 700))
      expect_equal(orient(r$points), orient(ref$points), tolerance = 1e-10, info = info)
  }
  expect_equal(pcoa_dist(dist(diag(100)), 3)$eig, c(1, 1, 1), tolerance = 1e-12)
})

test_that("after a Lanczos breakdown the dense and the block solvers agree", {
  d <- dist(diag(100))
  cen <- .Call(vornix:::C_pcoa_dist, d, NULL, NULL, 1L)
  op <- function(x, args) .Call(vornix:::C_pcoa_dist, d, x, cen, 1L)
  dense <- vornix:::pcoa_eigen(op, 100L, 3L)
  block <- vornix:::pcoa_eigen(op, 100L, 3L, dense_max = 0L)
  expect_equal(block$values, dense$values, tolerance = 1e-12)
  # The block solver's random start leaves the session's generator alone
  # and is the same in every call.
  set.seed(7)
  before <- .Random.seed
  again <- vornix:::pcoa_eigen(op, 100L, 3L, dense_max = 0L)
  expect_identical(.Random.seed, before)
  expect_identical(again, block)
  # Ordinary distances keep the Lanczos solution whatever the fallback.
  set.seed(6)
  d <- beta_div(matrix(rpois(60 * 30, 3), 60), "bray")
  cen <- .Call(vornix:::C_pcoa_dist, d, NULL, NULL, 1L)
  op <- function(x, args) .Call(vornix:::C_pcoa_dist, d, x, cen, 1L)
  expect_identical(vornix:::pcoa_eigen(op, 60L, 3L, dense_max = 0L),
                   vornix:::pcoa_eigen(op, 60L, 3L))
})

test_that("print() and plot() show the axes and their shares", {
  d <- vegan::vegdist(vegan_data("dune"), "bray")
  r <- pcoa_dist(d, 3)
  out <- capture.output(print(r))
  expect_match(out[1], "Principal coordinates of 20 samples: 3 axes")
  expect_true(any(grepl("^Axis.1 ", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(r, group = rep(c("a", "b"), 10)))
  expect_invisible(plot(r, axes = c(1, 3)))
  expect_error(plot(r, group = 1:3), "`group`")
  expect_error(plot(r, axes = c(1, 4)), "`axes`")
})

test_that("bad arguments get errors that name them", {
  d <- planar(6)
  expect_error(pcoa_dist(as.matrix(d)), "`d` must be a \"dist\" object")
  expect_error(pcoa_dist(structure(c(1, 2), class = "dist", Size = 3L)), "`d` is not a valid")
  expect_error(pcoa_dist(stats::dist(1)), "`d` must hold at least 2 samples")
  dn <- d
  dn[3] <- NA
  expect_error(pcoa_dist(dn, 2), "`d` holds missing or infinite distances")
  for (k in list(0, 6, 2.5, NA, "2", c(1, 2)))
    expect_error(pcoa_dist(d, k), "`k` must be a whole number between 1 and 5")
  expect_error(pcoa_dist(d, 2, cpus = 0), "`cpus`")
})

test_that("a malformed \"dist\" is refused before any work, with a line naming `d`", {
  d <- planar(6)
  relabel <- function(d, labels) `attr<-`(d, "Labels", labels)
  scale_to <- function(d, v) `[<-`(d, 1:3, v)
  # A bad "Labels" is found before the distances are read: the missing
  # distance of the last case is never reported.
  cases <- list(
    list(relabel(d, paste0("s", 1:5)), "`d` is not a valid \"dist\" object: it has 5 labels"),
    list(relabel(d, paste0("s", 1:7)), "`d` is not a valid \"dist\" object: it has 7 labels"),
    list(relabel(d, character()), "`d` is not a valid \"dist\" object: it has 0 labels"),
    list(relabel(`[<-`(d, 2, NA), letters[1:2]), "`d` is not a valid \"dist\" object: it has 2"),
    # finite distances whose squares overflow, and what overflow is not
    list(scale_to(d, 1e200), "`d` holds distances so large (up to 1e+200) that their squares overflow"),
    list(scale_to(d, -1e160), "`d` holds distances so large (up to 1e+160) that their squares overflow"),
    list(`[<-`(scale_to(d, 1e200), 4, Inf), "`d` holds missing or infinite distances"),
    list(`[<-`(scale_to(d, 1e200), 4, NaN), "`d` holds missing or infinite distances")
  )
  for (i in seq_along(cases))
    expect_one_line_error(function() pcoa_dist(cases[[i]][[1]], 2, cpus = 1), cases[[i]][[2]],
                          info = paste("case", i))
  # large distances whose squares still fit are computed
  expect_equal(pcoa_dist(d * 1e150, 2, cpus = 1)$eig, pcoa_dist(d, 2, cpus = 1)$eig * 1e300)
  # labels of the right length, or none, name the rows
  expect_identical(rownames(pcoa_dist(relabel(d, NULL), 2)$points), NULL)
  expect_identical(rownames(pcoa_dist(relabel(d, LETTERS[1:6]), 2)$points), LETTERS[1:6])
})

test_that("a forced progress bar counts the products and changes no result", {
  skip_if_not_installed("callr")
  skip_if_not_installed("vegan")
  out <- tempfile()
  shown <- callr::r(function() {
    library(vornix)
    data("BCI", package = "vegan", envir = environment())
    d <- vegan::vegdist(BCI, "bray")
    plain <- pcoa_dist(d, 3, cpus = 1)
    options(vornix.progress = TRUE, cli.progress_show_after = 0)
    identical(pcoa_dist(d, 3, cpus = 1), plain)
  }, stdout = out, stderr = "2>&1",
  env = c(callr::rcmd_safe_env(), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_true(shown)
  expect_match(paste(readLines(out, warn = FALSE), collapse = "\n"), "Principal coordinates")
})

test_that("the default k is capped at n - 1", {
  cases <- list(list(n = 2, k = 1), list(n = 3, k = 2), list(n = 6, k = 5),
                list(n = 11, k = 10), list(n = 15, k = 10))
  for (cs in cases) {
    d <- planar(cs$n)
    r <- suppressWarnings(pcoa_dist(d))
    expect_length(r$eig, cs$k)
    expect_identical(r, suppressWarnings(pcoa_dist(d, cs$k)), info = cs$n)
  }
  x <- rbind(s1 = c(3, 3, 0), s2 = c(1, 2, 7), s3 = c(0, 4, 2))
  r <- pcoa_dist(beta_div(x, "bray"))
  expect_identical(rownames(r$points), c("s1", "s2", "s3"))
  expect_length(r$eig, 2L)
  # an explicit k is still checked against n - 1
  expect_error(pcoa_dist(beta_div(x, "bray"), 3), "`k` must be a whole number between 1 and 2")
})

test_that("as.data.frame() and fortify() give one row per sample with its label", {
  d <- vegan::vegdist(vegan_data("dune"), "bray")
  r <- pcoa_dist(d, 3)
  df <- as.data.frame(r)
  expect_s3_class(df, "data.frame")
  expect_identical(names(df), c("sample", "Axis.1", "Axis.2", "Axis.3"))
  expect_identical(df$sample, attr(d, "Labels"))
  expect_identical(rownames(df), attr(d, "Labels"))
  expect_identical(unname(as.matrix(df[-1])), unname(r$points))
  # without labels: samples numbered, default row names
  d5 <- planar(5)
  attr(d5, "Labels") <- NULL
  u <- as.data.frame(pcoa_dist(d5, 2))
  expect_identical(u$sample, 1:5)
  expect_identical(rownames(u), as.character(1:5))
  skip_if_not_installed("ggplot2")
  meta <- data.frame(management = vegan_data("dune.env")$Management)
  f <- ggplot2::fortify(r, data = meta)
  expect_identical(f[1:4], df)
  expect_identical(f$management, meta$management)
  expect_identical(ggplot2::fortify(r), df)
  expect_error(ggplot2::fortify(r, data = meta[1:3, , drop = FALSE]), "`data`")
})

test_that("autoplot() and ggplot() draw the ordination when ggplot2 is installed", {
  skip_if_not_installed("ggplot2")
  d <- vegan::vegdist(vegan_data("dune"), "bray")
  r <- pcoa_dist(d, 3)
  g <- ggplot2::autoplot(r)
  expect_s3_class(g, "ggplot")
  expect_s3_class(g$coordinates, "CoordFixed")  # equal axis scales
  expect_match(g$labels$x, "^PCoA 1 \\(")
  grp <- rep(c("a", "b", "c", "d"), 5)
  g2 <- ggplot2::autoplot(r, axes = c(1, 3), group = grp)
  expect_match(g2$labels$y, "^PCoA 3 \\(")
  built <- ggplot2::ggplot_build(g2)
  expect_setequal(unique(built$data[[1]]$colour),
                  unname(grDevices::palette.colors(4, "Okabe-Ito")))
  expect_error(ggplot2::autoplot(r, group = 1:3), "`group`")
  expect_error(ggplot2::autoplot(r, axes = c(1, 4)), "`axes`")
  g3 <- ggplot2::ggplot(r, ggplot2::aes(Axis.1, Axis.2)) + ggplot2::geom_point()
  expect_s3_class(g3, "ggplot")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(print(g))
  expect_no_error(print(g2))
  expect_no_error(print(g3))
})

test_that("plot() draws groups in Okabe-Ito colours with equal axis scales", {
  d <- vegan::vegdist(vegan_data("dune"), "bray")
  r <- pcoa_dist(d, 3)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(r))
  # equal scales: one unit is as long on both axes
  usr <- graphics::par("usr")
  pin <- graphics::par("pin")
  expect_equal((usr[2] - usr[1]) / pin[1], (usr[4] - usr[3]) / pin[2], tolerance = 1e-6)
  expect_no_error(plot(r, group = rep(c("a", "b", "c"), length.out = 20)))
  expect_identical(vornix:::group_colours(3),
                   unname(grDevices::palette.colors(3, "Okabe-Ito")))
  expect_length(unique(vornix:::group_colours(12)), 12)
  # asp can still be set
  expect_no_error(plot(r, asp = NA))
})
