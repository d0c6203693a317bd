#' Non-metric multidimensional scaling of a distance matrix
#'
#' Kruskal's non-metric multidimensional scaling (NMDS) of a "dist" object,
#' with the definitions of `vegan::monoMDS()` and the procedure of
#' `vegan::metaMDS()`: the global model, stress formula 1, tied
#' dissimilarities free to take different fitted distances (the primary
#' approach, monoMDS's "weak" ties), a first run from the metric solution
#' (principal coordinates) and `tries` runs from random starts, of which the
#' one of least stress is kept.
#'
#' Each run is monoMDS's steepest descent (Kruskal 1964b; Minchin's step
#' size rules and stopping criteria). The pairs of samples are sorted once by
#' dissimilarity; every iteration then streams them in that order through
#' native code that computes the distances of the configuration, their
#' monotone regression on the dissimilarities (the pool-adjacent-violators
#' algorithm, which orders tied dissimilarities by distance only as far as
#' the regression needs) and the gradient, without forming any n x n
#' matrix. The runs are spread over the threads (one run per thread); a
#' single run spreads its distances and gradient over the threads instead
#' (its regression, a sequence of merges, is one thread's). Results are the
#' same, bit for bit, for every number of threads, and the random starts are
#' drawn as `metaMDS()` draws them (`runif()`, one configuration per try),
#' so after the same `set.seed()` both start their tries from the same
#' configurations.
#'
#' A run stops, as in monoMDS, after `maxit` iterations, or when the stress
#' falls below `smin`, or when the ratio of successive stresses and its
#' running average both lie in \[`sratmax`, 1\] (the stress no longer
#' falls), or when the scale factor of the gradient falls to `sfgrmin`.
#'
#' The best solution counts as repeated when a later run reaches a stress
#' within 0.0005 of it whose configuration, after a symmetric Procrustes
#' rotation (`vegan::procrustes(symmetric = TRUE)`), has a root mean squared
#' residual below 0.005 and no residual above 0.01: metaMDS's criteria.
#' `converged` counts those repetitions.
#'
#' The configuration returned is post-processed as `metaMDS()` does by
#' default (its `postMDS()`): centred, rotated to its principal components,
#' then scaled. When the "dist" carries a numeric attribute "maxdist" (the
#' largest value its dissimilarity can take, as `vegan::vegdist()` sets it)
#' the scaling is half-change scaling: one unit of the ordination is the
#' distance at which the dissimilarity is half-way between its value for
#' replicates and its maximum, from the line of the dissimilarities below
#' 0.8 of the maximum on their ordination distances. Otherwise the largest
#' ordination distance is made equal to the largest dissimilarity. The
#' stress is unchanged by these steps: it is the stress-1 of the returned
#' points. Species scores (`wascores`) are not computed: the input is a
#' "dist".
#'
#' @param d a "dist" object (from [beta_div()], [unifrac()],
#'   `vegan::vegdist()` or `stats::dist()`) of at least 3 samples, with no
#'   missing, infinite or negative values, not all zero; or the handle of a
#'   file of distances ([vornix_disk]) whose distances fit in memory.
#' @param k number of dimensions, from 1 to n - 1 (at most 16).
#' @param tries number of runs from random starts after the first run, as
#'   metaMDS's `try` (20 by default); 0 runs only from the start.
#' @param init the first run's start, an n x k matrix (or data frame) of
#'   coordinates; `NULL` (default) for the metric solution, the first `k`
#'   principal coordinates ([pcoa_dist()]). With `tries = 0` the result is
#'   the run of `monoMDS(d, y = init, k = k)`.
#' @param maxit,smin,sfgrmin,sratmax monoMDS's stopping rules (its
#'   defaults): the largest number of iterations of a run, the stress below
#'   which it stops, the scale factor of the gradient below which it stops
#'   and the stress ratio above which it stops.
#' @inheritParams vornix-params
#' @return A list of class "vornix_nmds" with `metaMDS()`'s fields:
#'   \item{points}{n x k matrix of the post-processed configuration, columns
#'     "MDS1", "MDS2", ..., with attributes "centre", "pc", "halfchange" and
#'     "internalscaling" as metaMDS sets them.}
#'   \item{stress}{stress-1 of `points`.}
#'   \item{converged}{the number of times the best solution was repeated.}
#'   \item{tries, bestry}{the number of random starts and the run that gave
#'     the best solution (0: the first run).}
#'   \item{ndim}{`k`.}
#'   \item{iters, icause}{iterations of the best run and why it stopped: 1
#'     maxit reached, 2 stress below smin, 3 stress ratio above sratmax, 4
#'     scale factor of the gradient below sfgrmin.}
#'   \item{stresses, stops}{stress and stop cause of every run, the first
#'     run first.}
#'   \item{distance}{the method of the dissimilarities, if known.}
#'   It has `print()`, `plot()`, `as.data.frame()` and, with ggplot2,
#'   `autoplot()` and `fortify()` methods; [nmds_shepard()] gives its
#'   Shepard diagram.
#' @references Kruskal, J. B. (1964) Nonmetric multidimensional scaling: a
#'   numerical method. Psychometrika 29, 115-129.
#'
#'   Minchin, P. R. (1987) An evaluation of relative robustness of techniques
#'   for ecological ordinations. Vegetatio 69, 89-107.
#' @seealso [nmds_shepard()], [envfit_ord()] for environmental vectors on
#'   the ordination, [pcoa_dist()].
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(300, 3), 20, dimnames = list(paste0("s", 1:20), NULL))
#' d <- beta_div(counts, "bray")
#' set.seed(2)
#' ord <- nmds_dist(d, k = 2, tries = 5)
#' ord
#' head(as.data.frame(ord))
#' plot(ord, group = rep(c("a", "b"), 10))
#' @export
nmds_dist <- function(d, k = 2, tries = 20, init = NULL, maxit = 200, smin = 1e-4,
                      sfgrmin = 1e-7, sratmax = 0.999999, cpus = NULL) {
  d <- nmds_input(d)
  n <- attr(d, "Size")
  k <- check_axes_count(k, n)
  if (k > 16) stop_arg("k", "must be at most 16.")
  check_scalar(tries, "tries", "whole", 0, 1e5,
               must = "a whole number of random starts, at least 0")
  check_scalar(maxit, "maxit", "whole", 0, 1e6)
  check_scalar(smin, "smin", "number", 0, finite = TRUE)
  check_scalar(sfgrmin, "sfgrmin", "number", 0, finite = TRUE)
  check_scalar(sratmax, "sratmax", "number", 0, 1)
  cpus <- check_cpus(cpus)
  start <- if (is.null(init)) metric_start(d, k, cpus) else check_init(init, n, k)
  # metaMDS's random starts: runif(n * k) per try, in order.
  starts <- array(c(start, stats::runif(n * k * tries)), c(n, k, tries + 1L))
  fit <- with_progress(.Call(C_nmds, d, starts, c(maxit, smin, sfgrmin, sratmax), cpus),
                       "NMDS")
  best <- nmds_best(fit)
  if (fit$stress[best$run] < 0.001)
    warning("stress is (nearly) zero: you may have insufficient data", call. = FALSE)
  pts <- fit$points[, , best$run, drop = FALSE]
  dim(pts) <- c(n, k)
  points <- nmds_scale(pts, d)
  dimnames(points) <- list(attr(d, "Labels"), paste0("MDS", seq_len(k)))
  runs <- seq_len(tries + 1L) - 1L
  structure(list(points = points, stress = fit$stress[best$run],
                 converged = best$converged, tries = as.integer(tries),
                 bestry = best$run - 1L, ndim = k, iters = fit$iters[best$run],
                 icause = fit$cause[best$run],
                 stresses = stats::setNames(fit$stress, runs),
                 stops = stats::setNames(fit$cause, runs),
                 distance = attr(d, "method"), model = "global", isform = 1L, ities = 1L,
                 maxits = as.integer(maxit), call = match.call()),
            class = "vornix_nmds")
}

# The dissimilarities of nmds_dist(): a "dist" (a file read into memory)
# with no missing, infinite or negative values, not all zero.
nmds_input <- function(d, arg = "d") {
  if (inherits(d, "vornix_dist_file")) d <- as.dist(d)
  d <- check_test_dist(d, arg, squared = FALSE)
  if (!any(d > 0)) stop_arg(arg, "holds only zero distances (all samples are identical).")
  d
}

# The first run's start: the metric solution. Axes without a positive
# eigenvalue (a "dist" of fewer dimensions than k) start at small fixed
# values, so that they can still move.
metric_start <- function(d, k, cpus) {
  p <- suppressWarnings(pcoa_dist(d, k, cpus = cpus))$points
  n <- nrow(p)
  if (ncol(p) < k) {
    fill <- matrix(sin(seq_len(n * (k - ncol(p))) * 1.618034) * 1e-3, n)
    p <- cbind(p, fill)
  }
  unname(p)
}

check_init <- function(init, n, k) {
  if (is.data.frame(init)) init <- as.matrix(init)
  if (!is.matrix(init) || !is.numeric(init) || nrow(init) != n || ncol(init) != k)
    stop_arg("init", "must be a numeric matrix of ", n, " rows (samples) and ", k,
             " columns (dimensions).")
  if (!all(is.finite(init))) stop_arg("init", "must hold finite coordinates.")
  init <- unname(init)
  storage.mode(init) <- "double"
  init
}

# metaMDS's choice among the runs: the first run is the best so far; a run
# whose stress is at most 0.0005 above the best is compared to it by a
# symmetric Procrustes rotation and becomes the best if its stress is
# lower; it counts as a repetition of the best when its root mean squared
# residual is below 0.005 and its largest residual below 0.01.
nmds_best <- function(fit) {
  runs <- length(fit$stress)
  best <- 1L
  converged <- 0L
  for (r in seq_len(runs)[-1L]) {
    if (fit$stress[best] - fit$stress[r] > -5e-4) {
      pro <- procrustes_residuals(fit$points[, , best], fit$points[, , r])
      if (fit$stress[r] < fit$stress[best]) {
        best <- r
        converged <- 0L
      }
      if (pro$rmse < 0.005 && max(pro$resid) < 0.01) converged <- converged + 1L
    }
  }
  list(run = best, converged = converged)
}

# The residuals of the symmetric Procrustes rotation of Y onto X (both
# centred and scaled to unit sum of squares; Y rotated and scaled), as
# vegan::procrustes(X, Y, symmetric = TRUE) gives them, and their root mean
# square.
procrustes_residuals <- function(X, Y) {
  X <- matrix(X, nrow(X))
  Y <- matrix(Y, nrow(Y))
  X <- sweep(X, 2L, colMeans(X))
  Y <- sweep(Y, 2L, colMeans(Y))
  X <- X / sqrt(sum(X^2))
  Y <- Y / sqrt(sum(Y^2))
  s <- svd(crossprod(X, Y))
  A <- s$v %*% t(s$u)
  c <- sum(s$d)
  Yrot <- c * Y %*% A
  ss <- sum(X^2) + c * c * sum(Y^2) - 2 * c * sum(s$d)
  list(resid = sqrt(rowSums((Yrot - X)^2)), rmse = sqrt(ss / nrow(X)))
}

# metaMDS's post-processing (postMDS with its defaults): centring, rotation
# to principal components, then half-change scaling when the "dist" tells
# its largest possible value ("maxdist"), else scaling of the largest
# ordination distance to the largest dissimilarity.
nmds_scale <- function(x, d) {
  x <- sweep(x, 2L, colMeans(x))
  x <- x %*% svd(x, nu = 0L)$v
  maxdist <- attr(d, "maxdist")
  half <- is.numeric(maxdist) && length(maxdist) == 1L && !is.na(maxdist)
  threshold <- if (half) 0.8 * maxdist else 0.8
  s <- .Call(C_nmds_scale, d, x, threshold)
  hc <- NA
  if (half && s[1L] < 10) {
    warning("skipping half-change scaling: too few points below threshold", call. = FALSE)
    half <- FALSE
  }
  if (half) {
    hc <- (1 - s[2L]) / 2 / s[3L]
  } else {
    hc <- s[4L] / max(d)
  }
  x <- x / hc
  attr(x, "centre") <- TRUE
  attr(x, "pc") <- TRUE
  attr(x, "halfchange") <- half
  attr(x, "internalscaling") <- hc
  x
}

#' Shepard diagram of an NMDS
#'
#' The data of the Shepard diagram of a [nmds_dist()] result, as
#' `vegan::stressplot()` draws it: for every pair of samples, its
#' dissimilarity, its distance in the ordination and the fitted distance of
#' the monotone regression, in increasing dissimilarity. `plot()` draws the
#' diagram (points and the step line of the fit) with the two R-squared
#' values of `stressplot()`: non-metric fit \eqn{1 - S^2}{1 - S^2} and
#' linear fit, the squared correlation of the fitted and the ordination
#' distances.
#'
#' @param x a "vornix_nmds" object.
#' @param d the "dist" object `x` was computed from.
#' @param max_pairs the largest number of pairs returned: beyond it, an
#'   evenly spaced subset of the pairs (in increasing dissimilarity) is
#'   kept, enough for a diagram. `Inf` for all pairs.
#' @inheritParams vornix-params
#' @return A data frame of class "vornix_shepard" with columns `diss`,
#'   `dist` and `dhat`, and attributes "stress", "r2_nonmetric" and
#'   "r2_linear" (over all pairs).
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(300, 3), 20)
#' d <- beta_div(counts, "bray")
#' ord <- nmds_dist(d, tries = 2)
#' sh <- nmds_shepard(ord, d)
#' head(sh)
#' plot(sh)
#' @export
nmds_shepard <- function(x, d, max_pairs = 1e5, cpus = NULL) {
  if (!inherits(x, "vornix_nmds")) stop_arg("x", "must be a result of nmds_dist().")
  d <- nmds_input(d)
  if (attr(d, "Size") != nrow(x$points))
    stop_arg("d", "holds distances between ", attr(d, "Size"), " samples, but the ordination ",
             "has ", nrow(x$points), ".")
  check_scalar(max_pairs, "max_pairs", "number", 1)
  cpus <- check_cpus(cpus)
  p <- unname(x$points)
  attributes(p) <- list(dim = dim(p))
  fit <- .Call(C_nmds_fit, d, p, cpus)
  o <- order(d, fit$dist)
  r2 <- stats::cor(fit$dist, fit$dhat)^2
  keep <- if (length(o) > max_pairs) o[unique(round(seq(1, length(o), length.out = max_pairs)))]
          else o
  structure(data.frame(diss = as.vector(d)[keep], dist = fit$dist[keep], dhat = fit$dhat[keep]),
            stress = fit$stress, r2_nonmetric = 1 - fit$stress^2, r2_linear = r2,
            class = c("vornix_shepard", "data.frame"))
}

#' @export
plot.vornix_shepard <- function(x, pch = NULL, col = "blue", lcol = "red",
                                xlab = "Observed dissimilarity",
                                ylab = "Ordination distance", ...) {
  if (is.null(pch)) pch <- if (nrow(x) > 5000) "." else 1
  graphics::plot(x$diss, x$dist, pch = pch, col = col, xlab = xlab, ylab = ylab, ...)
  graphics::lines(x$diss, x$dhat, type = "S", col = lcol, lwd = 2)
  lab <- c(sprintf("Non-metric fit, R2 = %s", format(attr(x, "r2_nonmetric"), digits = 3)),
           sprintf("Linear fit, R2 = %s", format(attr(x, "r2_linear"), digits = 3)))
  graphics::legend("topleft", legend = lab, bty = "n")
  invisible(x)
}

#' @export
print.vornix_nmds <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n <- nrow(x$points)
  cat(sprintf("Non-metric multidimensional scaling of %d samples: %d dimensions\n", n,
              x$ndim))
  if (!is.null(x$distance)) cat("Distance:", x$distance, "\n")
  cat("Stress:   ", format(x$stress, digits = digits), "(stress-1, weak ties)\n")
  if (x$converged > 0) {
    cat(sprintf("Best solution was repeated %d time%s in %d tries\n", x$converged,
                if (x$converged == 1) "" else "s", x$tries))
  } else {
    cat(sprintf("Best solution was not repeated after %d tries\n", x$tries))
  }
  cat("The best solution was from try", x$bestry,
      if (x$bestry == 0) "(metric scaling or given start)\n" else "(random start)\n")
  causes <- c("no. of iterations >= maxit", "stress < smin", "stress ratio > sratmax",
              "scale factor of the gradient < sfgrmin")
  cat(sprintf("Its run stopped after %d iterations: %s\n", x$iters, causes[x$icause]))
  z <- x$points
  scal <- c(if (isTRUE(attr(z, "centre"))) "centring", if (isTRUE(attr(z, "pc"))) "PC rotation",
            if (isTRUE(attr(z, "halfchange"))) "halfchange scaling")
  cat("Scaling:", paste(scal, collapse = ", "), "\n")
  invisible(x)
}

#' Plot an NMDS
#'
#' Draws two dimensions of a [nmds_dist()] result with base graphics, to
#' the same scale, as [plot.vornix_pcoa()] draws principal coordinates
#' (groups in the Okabe-Ito palette, a legend).
#'
#' @param x a "vornix_nmds" object.
#' @param axes the two dimensions to draw.
#' @param group optional grouping of the samples, drawn as colours: a
#'   vector of one value per sample (matched by its names when it has
#'   names), or the name of a column of `data`, as for
#'   [plot.vornix_pcoa()].
#' @param data optional sample data, matched to the samples by row names.
#' @param col,pch,legend,asp as for [plot.vornix_pcoa()].
#' @param xlab,ylab axis labels; default the names of the dimensions.
#' @param main title.
#' @param ... passed to \code{\link[graphics]{plot}}.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(300, 3), 20)
#' ord <- nmds_dist(beta_div(counts, "bray"), tries = 2)
#' plot(ord, group = rep(c("a", "b"), each = 10))
#' @export
plot.vornix_nmds <- function(x, axes = c(1, 2), group = NULL, col = NULL, pch = 19,
                             xlab = NULL, ylab = NULL, main = "NMDS", legend = "topright",
                             asp = 1, data = NULL, ...) {
  p <- x$points
  check_axes(axes, p)
  if (is.null(xlab)) xlab <- colnames(p)[axes[1]]
  if (is.null(ylab)) ylab <- colnames(p)[axes[2]]
  grp <- figure_group(group, substitute(group), data, rownames(p), nrow(p), parent.frame())
  plot_scores(p[, axes, drop = FALSE], grp, col = col, pch = pch, xlab = xlab, ylab = ylab,
              main = main, legend = legend, asp = asp, ...)
  invisible(x)
}

#' NMDS points as a data frame
#'
#' The points of a [nmds_dist()] result as a data frame, as for principal
#' coordinates ([as.data.frame.vornix_pcoa()]): a column "sample", then one
#' per dimension. `ggplot2::fortify()` appends the columns of `data`;
#' `ggplot2::autoplot()` draws the points, coloured by `group`.
#'
#' @inheritParams as.data.frame.vornix_pcoa
#' @param x,model,object a "vornix_nmds" object.
#' @return `as.data.frame()` and `fortify()`: a data frame with one row per
#'   sample; `autoplot()`: a "ggplot" object.
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(300, 3), 20)
#' ord <- nmds_dist(beta_div(counts, "bray"), tries = 2)
#' head(as.data.frame(ord))
#' if (requireNamespace("ggplot2", quietly = TRUE))
#'   ggplot2::autoplot(ord, group = rep(c("a", "b"), each = 10))
#' @export
as.data.frame.vornix_nmds <- function(x, row.names = NULL, optional = FALSE, ...) {
  as.data.frame.vornix_pcoa(x, row.names = row.names, optional = optional, ...)
}

#' @rdname as.data.frame.vornix_nmds
#' @exportS3Method ggplot2::fortify
fortify.vornix_nmds <- function(model, data = NULL, ...) {
  fortify.vornix_pcoa(model, data = data, ...)
}

#' @rdname as.data.frame.vornix_nmds
#' @exportS3Method ggplot2::autoplot
autoplot.vornix_nmds <- function(object, axes = c(1, 2), group = NULL, data = NULL, ...) {
  p <- object$points
  check_axes(axes, p)
  grp <- figure_group(group, substitute(group), data, rownames(p), nrow(p), parent.frame())
  ordination_autoplot(p, axes, grp, colnames(p)[axes],
                      sprintf("NMDS, stress %.3f", object$stress), data)
}

# A ggplot of two axes of the scores of an ordination (rows named by
# sample), coloured by the grouping `grp` of figure_group(), with the given
# axis labels and title (used by the NMDS, db-RDA and fitted-vector plots).
ordination_autoplot <- function(points, axes, grp, labels, title = NULL, data = NULL) {
  scores_ggplot(scores_frame(points, data), colnames(points)[axes], grp, labels[1], labels[2]) +
    ggplot2::labs(title = title)
}
