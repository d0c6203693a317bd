#' Principal coordinates analysis of a distance matrix
#'
#' Computes the first `k` principal coordinates (metric multidimensional
#' scaling, Gower 1966) of a "dist" object, as \code{\link[stats]{cmdscale}}
#' does, without ever forming the n x n matrix: the eigenvectors of the
#' double-centred matrix \eqn{B = -\frac{1}{2} (I - 11'/n) D^2 (I - 11'/n)}{B =
#' -1/2 (I - 11'/n) D^2 (I - 11'/n)} (\eqn{D^2}{D^2} the squared distances) are
#' found by a Lanczos eigensolver (package RSpectra) whose only access to
#' \eqn{B} is a multithreaded product of the packed distances with a vector.
#' Samples at equal distances (presence-only tables, rarefied replicates, a
#' metric that saturates) give repeated eigenvalues on which Lanczos breaks
#' down; the solution is then dense for up to 500 samples and otherwise comes
#' from a block Lanczos solver started from seeded random vectors (the
#' session's random numbers are left alone).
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
#' `points` has a column for each positive eigenvalue among the `k` largest
#' only. When `k` is given and fewer than `k` of them are positive, a warning
#' says so (as `cmdscale(d, k)` does); with the default `k` there is none,
#' since those axes were not asked for. Eigenvalues within \eqn{\sqrt{\epsilon}}{sqrt(eps)} (about
#' 1.5e-8) of 0, relative to the largest one, are rounding noise of a zero
#' eigenvalue: they are reported as 0 and give no axis.
#'
#' @param d a "dist" object of n samples, or the handle of a file of
#'   distances (from [beta_div()] or [unifrac()] with `file =`, see
#'   [vornix_disk]): read into memory when they take at most half the
#'   available memory, otherwise streamed from the file.
#' @param k number of axes: a whole number between 1 and n - 1. The default
#'   is 10, or n - 1 for fewer than 11 samples.
#' @inheritParams vornix-params
#' @return A list of class "vornix_pcoa":
#'   \item{points}{n x k matrix of coordinates (fewer columns when fewer
#'     eigenvalues are positive), row names the labels of `d`, columns
#'     "Axis.1", "Axis.2", ...}
#'   \item{eig}{the `k` largest eigenvalues of \eqn{B}, decreasing.}
#'   \item{share}{`eig` over `trace`: the share of the total variation
#'     (inertia) of each axis.}
#'   \item{trace}{the trace of \eqn{B}, the sum of all its eigenvalues:
#'     \eqn{\sum_{i<j} d_{ij}^2 / n}{sum(d^2) / n}.}
#'   It has `print()`, `plot()` and `as.data.frame()` methods and, when
#'   ggplot2 is installed, `ggplot2::autoplot()` and `ggplot2::fortify()`
#'   methods (so `ggplot(ord)` works too).
#' @seealso \code{\link{plot.vornix_pcoa}}, \code{\link{as.data.frame.vornix_pcoa}};
#'   \code{\link[stats]{cmdscale}}.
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
#' as.data.frame(ord)
#' plot(ord, group = c("a", "a", "b", "b", "b"))
#' if (requireNamespace("ggplot2", quietly = TRUE))
#'   ggplot2::autoplot(ord, group = c("a", "a", "b", "b", "b"))
#' @export
pcoa_dist <- function(d, k = 10, cpus = NULL) {
  if (inherits(d, "vornix_dist_file")) return(pcoa_dist_file(d, if (!missing(k)) k, cpus))
  pcoa_memory(d, if (!missing(k)) k, cpus)
}

# pcoa_dist() of a "dist" in memory. `k` NULL: the default number of axes,
# of which only those with positive eigenvalues are kept without a warning
# (the user asked for none of them); an explicit `k` warns when some of its
# axes have none.
pcoa_memory <- function(d, k, cpus) {
  n <- check_dist(d)
  if (n < 2) stop_arg("d", "must hold at least 2 samples.")
  asked <- !is.null(k)
  k <- check_axes_count(if (asked) k else min(10, n - 1), n)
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
  pcoa_result(e, attr(d, "Labels"), centring$trace, warn = asked)
}

# `k`, the number of axes of n samples: a whole number from 1 to n - 1.
check_axes_count <- function(k, n) {
  check_scalar(k, "k", "whole", 1, n - 1, must = paste0(
    "a whole number between 1 and ", n - 1, " (the number of samples less one)"))
  as.integer(k)
}

# The "vornix_pcoa" result of the k largest eigenpairs `e` of B (values and
# unit vectors), given the sample labels and the trace of B. `warn`: whether
# k was asked for, so that axes without a positive eigenvalue deserve a
# warning (as cmdscale(d, k) gives).
pcoa_result <- function(e, labels, trace, warn = TRUE) {
  vals <- e$values
  vecs <- e$vectors
  n <- nrow(vecs)
  k <- length(vals)
  # Eigenvalues that are zero up to rounding (a Euclidean configuration of
  # fewer than k dimensions) are set to 0 and give no axis, as in ape::pcoa().
  vals[abs(vals) <= sqrt(.Machine$double.eps) * max(abs(vals))] <- 0
  # Orientation: the coordinate of largest magnitude of every axis positive.
  for (j in seq_len(k)) {
    if (vecs[which.max(abs(vecs[, j])), j] < 0) vecs[, j] <- -vecs[, j]
  }
  pos <- vals > 0
  if (warn && !all(pos)) {
    warning(sprintf("only %d of the first %d eigenvalues are > 0; points has %d axes",
                    sum(pos), k, sum(pos)), call. = FALSE)
  }
  points <- vecs[, pos, drop = FALSE] * rep(sqrt(vals[pos]), each = n)
  dimnames(points) <- list(labels, if (any(pos)) paste0("Axis.", which(pos)) else NULL)
  structure(list(points = points, eig = vals, share = vals / trace, trace = trace),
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
#
# Lanczos breaks down when B has fewer distinct eigenvalues than the basis
# has vectors: equidistant samples (B = J, one eigenvalue of multiplicity
# n - 1) or a few blocks of equal distances, as presence-only tables,
# rarefied replicates and saturated metrics give. The Krylov space of any
# start vector is then invariant after a few steps, whatever the start, and
# RSpectra stops ("TridiagEigen: eigen decomposition failed"). The fixed
# start stays the first attempt, so every solution that it finds is kept to
# the bit; after a failure, small problems (n <= `dense_max`) are solved
# densely and larger ones by a block solver (block_eigen) that needs no
# distinct eigenvalues.
pcoa_eigen <- function(op, n, k, dense_max = 500L) {
  ncv <- max(2L * k + 1L, 20L)
  if (n <= ncv) return(dense_eigen(op, n, k))
  # A fixed start, orthogonal to 1 like every eigenvector of B with a non-zero
  # eigenvalue, so results never depend on the session's random numbers.
  start <- sin(seq_len(n) * 1.618034)
  start <- start - mean(start)
  # Only the solver's own failures lead to the fallback: an error of a
  # product (an interrupt, a bad distance) ends the call as it is.
  in_product <- FALSE
  guarded <- function(x, args) {
    in_product <<- TRUE
    y <- op(x, args)
    in_product <<- FALSE
    y
  }
  e <- tryCatch(
    RSpectra::eigs_sym(guarded, k, which = "LA", n = n,
                       opts = list(ncv = ncv, tol = 1e-12, maxitr = 5000,
                                   initvec = start)),
    error = function(err) if (in_product) stop(err) else NULL)
  if (!is.null(e) && e$nconv >= k && all(is.finite(e$values)))
    return(list(values = e$values, vectors = e$vectors))
  if (n <= dense_max) dense_eigen(op, n, k) else block_eigen(op, n, k)
}

# The k largest eigenpairs of B, built from its products with the unit
# vectors and solved by eigen().
dense_eigen <- function(op, n, k) {
  B <- matrix(0, n, n)
  for (j0 in seq(1L, n, by = 32L)) {
    cols <- j0:min(n, j0 + 31L)
    unit <- matrix(0, n, length(cols))
    unit[cbind(cols, seq_along(cols))] <- 1
    B[, cols] <- op(unit, NULL)
  }
  e <- eigen(B, symmetric = TRUE)
  list(values = e$values[seq_len(k)], vectors = e$vectors[, seq_len(k), drop = FALSE])
}

# The k largest eigenpairs of B by a restarted block Lanczos method with full
# reorthogonalisation (Golub & Underwood 1977). A block of p > k vectors
# holds up to p vectors of any one eigenvalue, so repeated eigenvalues are
# found with their multiplicity. When the new block is (partly) spanned by
# the basis, the basis holds an invariant subspace: the dependent directions
# are replaced by fresh random ones (a restart on breakdown), and when none
# is left the basis is solved as it is. Each round ends with a Rayleigh-Ritz
# step; the p best Ritz vectors start the next round until the k largest
# have residuals within `tol` of the largest eigenvalue.
#
# The random vectors come from R's default generator with a fixed seed; the
# session's own random numbers are left untouched, so results are
# reproducible and do not depend on the number of threads.
block_eigen <- function(op, n, k, tol = 1e-12, max_rounds = 200L) {
  p <- min(k + 8L, n - 1L)
  max_cols <- min(n - 1L, max(4L * p, 40L))
  draws <- 0L
  fresh <- function(m, basis) {
    draws <<- draws + 1L
    random_start(n, m, basis, 20261215L + draws)
  }
  V <- fresh(p, NULL)
  for (round in seq_len(max_rounds)) {
    Q <- V
    W <- op(Q, NULL)
    last <- seq_len(ncol(Q))
    while (ncol(Q) < max_cols) {
      R <- W[, last, drop = FALSE]
      for (pass in 1:2) R <- R - Q %*% crossprod(Q, R)
      s <- svd(R)
      scale <- max(sqrt(colSums(W * W)))
      r <- sum(s$d > 1e-10 * scale)
      if (r == 0L) break  # the basis spans an invariant subspace
      new <- s$u[, seq_len(r), drop = FALSE]
      m <- min(p, max_cols - ncol(Q))
      if (r < m) new <- cbind(new, fresh(m - r, cbind(Q, new)))
      new <- new[, seq_len(min(ncol(new), m)), drop = FALSE]
      last <- ncol(Q) + seq_len(ncol(new))
      Q <- cbind(Q, new)
      W <- cbind(W, op(new, NULL))
    }
    H <- crossprod(Q, W)
    e <- eigen((H + t(H)) / 2, symmetric = TRUE)
    take <- seq_len(min(p, ncol(Q)))
    X <- Q %*% e$vectors[, take, drop = FALSE]
    BX <- W %*% e$vectors[, take, drop = FALSE]
    res <- sqrt(colSums((BX - X * rep(e$values[take], each = n))^2))
    if (all(res[seq_len(k)] <= tol * max(abs(e$values))))
      return(list(values = e$values[seq_len(k)], vectors = X[, seq_len(k), drop = FALSE]))
    V <- qr.Q(qr(X))
  }
  stop(sprintf("the eigensolver did not converge to %d axes; try a smaller `k`.", k),
       call. = FALSE)
}

# m orthonormal vectors of n values from R's default generator seeded with
# `seed`, orthogonal to 1 (as every eigenvector of B with a non-zero
# eigenvalue is) and to the columns of `basis` (NULL: none).
random_start <- function(n, m, basis, seed) {
  v <- matrix(seeded_runif(n * m, seed) - 0.5, n)
  v <- v - rep(colMeans(v), each = n)
  for (pass in 1:2) if (!is.null(basis)) v <- v - basis %*% crossprod(basis, v)
  qr.Q(qr(v))
}

# n uniform numbers from R's default generator seeded with `seed`, leaving
# the session's generator, its kind and its state as they were.
seeded_runif <- function(n, seed) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1], kind[2], kind[3])
    if (had) assign(".Random.seed", old, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  })
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(seed)
  stats::runif(n)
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
#' total variation of each, with base graphics. Both axes are drawn to the
#' same scale (`asp = 1`), so that distances on the plot are the distances of
#' the ordination.
#'
#' Groups take Okabe and Ito's colour-blind-safe palette
#' ([grDevices::palette.colors()]) for up to 8 groups and the viridis scale
#' (`grDevices::hcl.colors(n, "viridis")`) for more; groups not present
#' among the samples are left out, and samples whose group is `NA` are drawn
#' in grey and listed as "NA" in the legend. The legend's title is the
#' grouping's name: the column of `data` named by `group`, or the expression
#' given as `group` (`env$Management` gives "Management").
#'
#' Groups are paired with samples by name when both have names: the names of
#' `group`, or the row names of `data` (unless they are the automatic 1 to
#' n), must then include every sample label, in any order (other samples are
#' ignored); a sample missing from them is an error. A column taken from a
#' data frame variable, `group = env$Management`, is paired by the row names
#' of `env` in the same way. Without names, by position, one value per
#' sample.
#'
#' @param x a "vornix_pcoa" object from \code{\link{pcoa_dist}}.
#' @param axes the two axes to draw.
#' @param group optional grouping of the samples: a factor or a vector of
#'   one value per sample (matched by its names when it has names), or, with
#'   `data`, the name of a column of `data`. Points are coloured by group and
#'   a legend is drawn.
#' @param data optional sample data: a data frame with one row per sample
#'   (matched by its row names, see Details), whose column named by `group`
#'   colours the points. phyloseq's `sample_data()` is taken as it is.
#' @param col colours: one per group when `group` is given, else of the
#'   points.
#' @param asp the aspect ratio y/x (see \code{\link[graphics]{plot.window}}):
#'   1 draws both axes to the same scale.
#' @param pch,xlab,ylab,main,... passed to \code{\link[graphics]{plot}}.
#' @param legend where to put the legend (see
#'   \code{\link[graphics]{legend}}), or `NULL` for none.
#' @return `x`, invisibly.
#' @seealso [as.data.frame.vornix_pcoa()] for the points as a data frame,
#'   which `ggplot2::autoplot()` and `ggplot2::ggplot()` draw as well.
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5,
#'                    1, 2, 7, 0, 0,
#'                    0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2,
#'                    2, 2, 2, 2, 2), nrow = 5, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:5), letters[1:5]))
#' ord <- pcoa_dist(beta_div(counts, "bray"))
#' plot(ord)
#' plot(ord, group = c("gut", "gut", "soil", "soil", "soil"), main = "Bray-Curtis")
#' plot(ord, axes = c(1, 3), legend = NULL)
#' # sample data in another order is matched by its row names
#' env <- data.frame(habitat = c("soil", "gut", "soil", "gut", NA),
#'                   row.names = c("s5", "s2", "s4", "s1", "s3"))
#' plot(ord, group = "habitat", data = env)
#' @export
plot.vornix_pcoa <- function(x, axes = c(1, 2), group = NULL, col = NULL, pch = 19,
                             xlab = NULL, ylab = NULL, main = "PCoA",
                             legend = "topright", asp = 1, data = NULL, ...) {
  p <- x$points
  check_axes(axes, p)
  if (is.null(xlab)) xlab <- pcoa_axis_label(x, axes[1])
  if (is.null(ylab)) ylab <- pcoa_axis_label(x, axes[2])
  grp <- figure_group(group, substitute(group), data, rownames(p), nrow(p), parent.frame())
  plot_scores(p[, axes, drop = FALSE], grp, col = col, pch = pch, xlab = xlab, ylab = ylab,
              main = main, legend = legend, asp = asp, ...)
  invisible(x)
}

# "PCoA 1 (39.9%)": axis j and its share of the total variation.
pcoa_axis_label <- function(x, j) sprintf("PCoA %d (%.1f%%)", j, 100 * x$share[j])

check_axes <- function(axes, points) {
  if (!is.numeric(axes) || length(axes) != 2L || anyNA(axes) ||
      any(axes < 1 | axes > ncol(points) | axes != floor(axes)))
    stop_arg("axes", "must be two axes between 1 and ", ncol(points),
             " (the axes with positive eigenvalues).")
}

#' Principal coordinates as a data frame
#'
#' The points of a \code{\link{pcoa_dist}} result as a data frame: a column
#' "sample" with the sample labels (the labels of the "dist"; 1 to n if it
#' had none), then one column per axis ("Axis.1", "Axis.2", ...); the row
#' names are the labels as well. `ggplot2::fortify()` gives the same frame,
#' with the columns of `data` (sample data) appended, so that
#' `ggplot2::ggplot(ord, aes(Axis.1, Axis.2))` draws the ordination;
#' `ggplot2::autoplot()` draws it at once. These two methods are registered
#' when ggplot2 is installed.
#'
#' Sample data are paired with the samples by name, as phyloseq pairs
#' them: when `data` has row names of its own (not the automatic 1 to n)
#' and the distances had labels, each sample takes the row named by its
#' label, whatever the order of the rows; rows of other samples are left
#' out, and a sample without a row is an error. A named `group` is matched
#' by its names the same way, and a column taken from a data frame variable
#' (`group = env$Management`) by the row names of `env`. Without names, rows
#' and values pair with samples by position and must be one per sample.
#'
#' `autoplot()` colours the points by `group` with Okabe and Ito's
#' colour-blind-safe palette (the viridis scale beyond 8 groups); samples of
#' a missing group are grey, groups without samples are left out. The
#' legend's title is the name of the column of `data` named by `group`, or
#' the expression given as `group` (`env$Management` gives "Management");
#' `+ labs(colour = "...")` replaces it.
#'
#' @param x,model,object a "vornix_pcoa" object from \code{\link{pcoa_dist}}.
#' @param row.names,optional not used (the row names are the sample labels).
#' @param data sample data: a data frame with one row per sample, matched to
#'   the samples by row names (see Details); its columns are appended by
#'   `fortify()` and available to `group` in `autoplot()`. phyloseq's
#'   `sample_data()` is taken as it is.
#' @param axes for `autoplot()`: the two axes to draw.
#' @param group for `autoplot()`: optional grouping of the samples, drawn as
#'   the colour of the points: a factor or a vector of one value per sample
#'   (matched by its names when it has names), or the name of a column of
#'   `data`.
#' @param ... not used.
#' @return `as.data.frame()` and `fortify()`: a data frame with one row per
#'   sample. `autoplot()`: a "ggplot" object, its axes drawn to the same scale
#'   (`coord_equal()`) and labelled with their share of the total variation.
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5,
#'                    1, 2, 7, 0, 0,
#'                    0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2), nrow = 4, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:4), letters[1:5]))
#' ord <- pcoa_dist(beta_div(counts, "bray"))
#' as.data.frame(ord)
#' env <- data.frame(site = c("soil", "gut", "gut", "soil"),
#'                   row.names = c("s4", "s2", "s1", "s3"))
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::fortify(ord, data = env)  # rows matched by sample name
#'   ggplot2::autoplot(ord, data = env, group = "site")
#'   ggplot2::autoplot(ord, group = c("gut", "gut", "soil", "soil")) +
#'     ggplot2::labs(colour = "Habitat")
#' }
#' @export
as.data.frame.vornix_pcoa <- function(x, row.names = NULL, optional = FALSE, ...) {
  scores_frame(x$points)
}

#' @rdname as.data.frame.vornix_pcoa
#' @exportS3Method ggplot2::fortify
fortify.vornix_pcoa <- function(model, data = NULL, ...) {
  scores_frame(model$points, data)
}

#' @rdname as.data.frame.vornix_pcoa
#' @exportS3Method ggplot2::autoplot
autoplot.vornix_pcoa <- function(object, axes = c(1, 2), group = NULL, data = NULL, ...) {
  p <- object$points
  check_axes(axes, p)
  grp <- figure_group(group, substitute(group), data, rownames(p), nrow(p), parent.frame())
  scores_ggplot(scores_frame(p, data), colnames(p)[axes], grp,
                xlab = pcoa_axis_label(object, axes[1]),
                ylab = pcoa_axis_label(object, axes[2]))
}
