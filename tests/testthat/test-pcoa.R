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
