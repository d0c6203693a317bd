#' Principal coordinates analysis of a distance matrix
#'
#' Computes the first `k` principal coordinates (metric multidimensional
#' scaling, Gower 1966) of a "dist" object, as \code{\link[stats]{cmdscale}}
#' does, without ever forming the n x n matrix: the eigenvectors of the
#' double-centred matrix \eqn{B = -\frac{1}{2} (I - 11'/n) D^2 (I - 11'/n)}{B =
#' -1/2 (I - 11'/n) D^2 (I - 11'/n)} (\eqn{D^2}{D^2} the squared distances) are
#' found by a Lanczos eigensolver (package RSpectra) whose only access to
#' \eqn{B} is a multithreaded product of the packed distances with a vector.
#' Memory is the "dist" itself plus some 100 vectors of length n, so 50,000
#' samples fit where `cmdscale()` and `ape::pcoa()` need several n x n
#' copies.
#'
#' Any "dist" object is accepted: from \code{\link{beta_div}} or
#' \code{\link{unifrac}}, from
#' `vegan::vegdist()` or from `stats::dist()`, also one with more than
#' \eqn{2^{31}}{2^31} distances. It is read where it is, never copied (a "dist"
#' stored as integers is converted to doubles first).
#'
#' The eigenvalues are those of `cmdscale(d, k, eig = TRUE)` and `ape::pcoa()`
#' and the points equal `cmdscale()`'s up to the sign of each axis. Here each
#' axis is oriented so that its coordinate of largest magnitude is positive,
#' which makes the result reproducible.
#'
#' Non-Euclidean distances (Bray-Curtis, for instance) give negative
#' eigenvalues. They are reported, not hidden: `eig` holds the `k` largest
#' eigenvalues whatever their sign, and `share` is each eigenvalue over the
#' trace of \eqn{B} (the sum of all n eigenvalues, negative ones included),
#' as `Relative_eig` of `ape::pcoa()`. With negative eigenvalues the trace is
#' smaller than the sum of the positive eigenvalues, so the shares of the
#' positive axes can sum past 1. No Lingoes or Cailliez correction is made.
#'
#' If fewer than `k` of the `k` largest eigenvalues are positive, a warning
#' says so (as `cmdscale()` does) and `points` has a column for each positive
#' eigenvalue only. Eigenvalues within \eqn{\sqrt{\epsilon}}{sqrt(eps)} (about
#' 1.5e-8) of 0, relative to the largest one, are rounding noise of a zero
#' eigenvalue: they are reported as 0 and give no axis.
#'
#' @param d a "dist" object of n samples.
#' @param k number of axes: a whole number between 1 and n - 1.
#' @param cpus number of threads; defaults to `getOption("vornix.cpus")`, else
#'   all cores. Results do not depend on it.
#' @return A list of class "vornix_pcoa":
#'   \item{points}{n x k matrix of coordinates (fewer columns when fewer
#'     eigenvalues are positive), row names the labels of `d`, columns
#'     "Axis.1", "Axis.2", ...}
#'   \item{eig}{the `k` largest eigenvalues of \eqn{B}, decreasing.}
#'   \item{share}{`eig` over `trace`: the share of the total variation
#'     (inertia) of each axis.}
#'   \item{trace}{the trace of \eqn{B}, the sum of all its eigenvalues:
#'     \eqn{\sum_{i<j} d_{ij}^2 / n}{sum(d^2) / n}.}
#'   It has `print()` and `plot()` methods.
#' @seealso \code{\link{plot.vornix_pcoa}}; \code{\link[stats]{cmdscale}}.
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5,
#'                    1, 2, 7, 0, 0,
#'                    0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2,
#'                    2, 2, 2, 2, 2), nrow = 5, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:5), letters[1:5]))
#' ord <- pcoa_dist(beta_div(counts, "bray"), k = 2)
#' ord
#' ord$points
#' plot(ord, group = c("a", "a", "b", "b", "b"))
#' @export
pcoa_dist <- function(d, k = 10, cpus = NULL) {
  n <- check_dist(d)
  if (n < 2) stop_arg("d", "must hold at least 2 samples.")
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1 || k > n - 1 ||
      k != floor(k))
    stop_arg("k", "must be a whole number between 1 and ", n - 1,
             " (the number of samples less one).")
  k <- as.integer(k)
  cpus <- check_cpus(cpus)
  if (!is.double(d)) storage.mode(d) <- "double"

  centring <- .Call(C_pcoa_dist, d, NULL, NULL, cpus)
  if (!all(is.finite(centring$row_means))) {
    # Finite distances beyond about 1e154 overflow once squared.
    if (anyNA(d) || any(is.infinite(d))) stop_arg("d", "holds missing or infinite distances.")
    stop_arg("d", "holds distances so large (up to ", format(max(abs(d)), digits = 3),
             ") that their squares overflow; divide them by a constant first.")
  }
  # One progress bar for the whole solve, counting its products with the
  # matrix (their number is not known in advance); each product is one
  # native call, which the user can interrupt.
  bar <- progress_start("Principal coordinates", native = FALSE)
  on.exit(progress_stop(bar))
  products <- 0
  op <- function(x, args) {
    y <- .Call(C_pcoa_dist, d, x, centring, cpus)
    products <<- products + 1
    progress_update(bar, products)
    y
  }
  e <- pcoa_eigen(op, n, k)

  vals <- e$values
  vecs <- e$vectors
  # Eigenvalues that are zero up to rounding (a Euclidean configuration of
  # fewer than k dimensions) are set to 0 and give no axis, as in ape::pcoa().
  vals[abs(vals) <= sqrt(.Machine$double.eps) * max(abs(vals))] <- 0
  # Orientation: the coordinate of largest magnitude of every axis positive.
  for (j in seq_len(k)) {
    if (vecs[which.max(abs(vecs[, j])), j] < 0) vecs[, j] <- -vecs[, j]
  }
  pos <- vals > 0
  if (!all(pos)) {
    warning(sprintf("only %d of the first %d eigenvalues are > 0; points has %d axes",
                    sum(pos), k, sum(pos)), call. = FALSE)
  }
  points <- vecs[, pos, drop = FALSE] * rep(sqrt(vals[pos]), each = n)
  dimnames(points) <- list(attr(d, "Labels"),
                           if (any(pos)) paste0("Axis.", which(pos)) else NULL)
  structure(list(points = points, eig = vals, share = vals / centring$trace,
                 trace = centring$trace),
            class = "vornix_pcoa")
}

# The k largest eigenpairs of the symmetric operator op (n x n).
#
# Every product streams the whole "dist" from memory, so the cost of a
# solution is its number of products. Measured on the Bray-Curtis distances
# of 2,000 samples of a sparse table like bench/bench_pcoa.R's, to the
# accuracy below: RSpectra's implicitly restarted Lanczos (eigs_sym, largest
# algebraic eigenvalues) took 37 products for k = 2 and 56 for k = 10; irlba's
# restarted Lanczos bidiagonalisation took 44 and 76. irlba also computes
# singular values, the eigenvalues of largest magnitude, so with the negative
# eigenvalues of non-Euclidean distances it could return a negative axis in
# place of a positive one. Hence RSpectra.
#
# Block size: one vector per product. A product with a block of 10 vectors
# cost as much as 10 single products here (the triangle is then streamed
# once per vector; it is far larger than any cache at the sizes that matter),
# so a block method would pay only if it needed a tenth of Lanczos's
# products, which subspace iterations do not.
# Lanczos basis: ncv = max(2k + 1, 20), RSpectra's default; 40 or 60 vectors
# took as many or more products (65 and 60 for k = 10).
#
# tol = 1e-12 makes the points agree with cmdscale()'s to about 1e-13 at
# little cost (56 against 49 products at the default 1e-10).
#
# When the basis would hold all n samples (small tables, or k of n / 2 or
# more) the solution is dense: B is built from its products with the unit
# vectors, 32 at a time (each product keeps a buffer per chunk of the
# triangle and vector), and given to eigen(), as cmdscale() does.
pcoa_eigen <- function(op, n, k) {
  ncv <- max(2L * k + 1L, 20L)
  if (n <= ncv) {
    B <- matrix(0, n, n)
    for (j0 in seq(1L, n, by = 32L)) {
      cols <- j0:min(n, j0 + 31L)
      unit <- matrix(0, n, length(cols))
      unit[cbind(cols, seq_along(cols))] <- 1
      B[, cols] <- op(unit, NULL)
    }
    e <- eigen(B, symmetric = TRUE)
    return(list(values = e$values[seq_len(k)],
                vectors = e$vectors[, seq_len(k), drop = FALSE]))
  }
  # A fixed start, orthogonal to 1 like every eigenvector of B with a non-zero
  # eigenvalue, so results never depend on the session's random numbers.
  start <- sin(seq_len(n) * 1.618034)
  start <- start - mean(start)
  e <- RSpectra::eigs_sym(op, k, which = "LA", n = n,
                          opts = list(ncv = ncv, tol = 1e-12, maxitr = 5000,
                                      initvec = start))
  if (e$nconv < k)
    stop(sprintf("the eigensolver found only %d of %d axes; try a smaller `k`.",
                 e$nconv, k), call. = FALSE)
  list(values = e$values, vectors = e$vectors)
}

#' @export
print.vornix_pcoa <- function(x, digits = 4, ...) {
  k <- length(x$eig)
  n <- nrow(x$points)
  cat(sprintf("Principal coordinates of %d samples: %d axes\n", n, k))
  tab <- data.frame(eigenvalue = x$eig, share = x$share, cumulative = cumsum(x$share),
                    row.names = paste0("Axis.", seq_len(k)))
  print(signif(tab, digits))
  cat(sprintf("Trace (sum of all eigenvalues): %s\n", format(x$trace, digits = digits)))
  if (any(x$eig < 0))
    cat("Negative eigenvalues among the first axes: the distances are not Euclidean.\n")
  invisible(x)
}

#' Plot principal coordinates
#'
#' Draws two axes of a \code{\link{pcoa_dist}} result, labelled with the share of the
#' total variation of each, with base graphics.
#'
#' @param x a "vornix_pcoa" object from \code{\link{pcoa_dist}}.
#' @param axes the two axes to draw.
#' @param group optional grouping of the samples (a factor or a vector of
#'   n values); points are coloured by group and a legend is drawn.
#' @param col colours: one per group when `group` is given, else of the
#'   points.
#' @param pch,xlab,ylab,main,... passed to \code{\link[graphics]{plot}}.
#' @param legend where to put the legend (see
#'   \code{\link[graphics]{legend}}), or `NULL` for none.
#' @return `x`, invisibly.
#' @export
plot.vornix_pcoa <- function(x, axes = c(1, 2), group = NULL, col = NULL, pch = 19,
                             xlab = NULL, ylab = NULL, main = "PCoA",
                             legend = "topright", ...) {
  p <- x$points
  if (!is.numeric(axes) || length(axes) != 2L || anyNA(axes) ||
      any(axes < 1 | axes > ncol(p) | axes != floor(axes)))
    stop_arg("axes", "must be two axes between 1 and ", ncol(p),
             " (the axes with positive eigenvalues).")
  label <- function(j) sprintf("PCoA %d (%.1f%%)", j, 100 * x$share[j])
  if (is.null(xlab)) xlab <- label(axes[1])
  if (is.null(ylab)) ylab <- label(axes[2])
  if (!is.null(group)) {
    if (length(group) != nrow(p))
      stop_arg("group", "must have one value per sample (", nrow(p), ").")
    group <- as.factor(group)
    lev <- levels(group)
    if (is.null(col)) col <- grDevices::hcl.colors(max(length(lev), 2L), "Dark 3")
    if (length(col) < length(lev))
      stop_arg("col", "must give one colour per group (", length(lev), ").")
    graphics::plot(p[, axes[1]], p[, axes[2]], col = col[as.integer(group)], pch = pch,
                   xlab = xlab, ylab = ylab, main = main, ...)
    if (!is.null(legend))
      graphics::legend(legend, legend = lev, col = col[seq_along(lev)], pch = pch,
                       bty = "n")
  } else {
    if (is.null(col)) col <- "black"
    graphics::plot(p[, axes[1]], p[, axes[2]], col = col, pch = pch,
                   xlab = xlab, ylab = ylab, main = main, ...)
  }
  invisible(x)
}
