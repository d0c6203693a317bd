#' Fit environmental vectors and factors onto an ordination
#'
#' `vegan::envfit()` for the ordinations of vornix: every numeric variable
#' of `env` is regressed on the site scores of the ordination (its direction
#' is the unit vector of the regression coefficients, its goodness of fit
#' the squared correlation of fitted and observed values, r2), and every
#' factor gets the centroids of its levels and the share of the variation
#' of the scores between them (r2); both are tested by permuting the rows of
#' `env`. The permutations are drawn as `envfit()` draws them (one set the
#' vectors, another the factors, after the one `envfit()` draws and does
#' not use), so after the same `set.seed()` the p-values are the same.
#'
#' The site scores are those vegan's `envfit()` reads: the points of a
#' [pcoa_dist()] or [nmds_dist()] result, and for a [dbrda_dist()] result
#' vegan's `scores(display = "sites")` under its default scaling 2 (the
#' weighted-average site scores of the constrained axes, then the
#' unconstrained axes).
#'
#' @param ord an ordination: a result of [pcoa_dist()], [nmds_dist()] or
#'   [dbrda_dist()], or a numeric matrix of site scores (one row per
#'   sample).
#' @param env a data frame of variables with one row per sample (numeric
#'   columns are fitted as vectors, factors, characters and logicals as
#'   factors), or a numeric matrix or vector. Row names of its own, when set,
#'   must be the sample labels of the ordination, in its order; without them
#'   rows pair with the samples by position (a column that holds the labels
#'   in another order is named in a warning).
#' @param permutations a number of permutations, a `permute::how()` design or
#'   a matrix of permutations (one per row); 0 for no tests.
#' @param strata a grouping within which samples are permuted.
#' @param choices the axes to fit onto.
#' @param na.rm drop the samples with missing scores or variables (else they
#'   are an error).
#' @return A list of class "vornix_envfit" with `envfit()`'s fields:
#'   `vectors` (`arrows`: unit directions, `r`: r2, `permutations`, `pvals`,
#'   `control`) and `factors` (`centroids`, `r`, `permutations`, `pvals`,
#'   `var.id`, `control`), each `NULL` when `env` has no such variables, and
#'   `scores`, the site scores the variables were fitted onto (for the
#'   plots). `print()`, `plot()` (which adds the arrows and centroids to an
#'   ordination plot, as vegan's does) and `ggplot2::autoplot()` methods.
#' @seealso [dbrda_dist()], [nmds_dist()], [pcoa_dist()].
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(400, 4), 20)
#' env <- data.frame(ph = runif(20, 5, 8), depth = rexp(20),
#'                   site = rep(c("a", "b"), 10))
#' ord <- pcoa_dist(beta_div(counts, "bray"), k = 2)
#' fit <- envfit_ord(ord, env, permutations = 99)
#' fit
#' plot(ord)
#' plot(fit)
#' @export
envfit_ord <- function(ord, env, permutations = 999, strata = NULL, choices = c(1, 2),
                       na.rm = FALSE) {
  X <- ordination_scores(ord, choices)
  n <- nrow(X)
  if (is.null(dim(env)) && is.numeric(env)) env <- data.frame(env = env)
  if (is.matrix(env)) env <- as.data.frame(env)
  if (!is.data.frame(env))
    stop_arg("env", "must be a data frame (or a numeric matrix) of variables.")
  if (nrow(env) != n)
    stop_arg("env", "has ", nrow(env), " rows, but the ordination has ", n, " samples.")
  what <- arg_text(substitute(ord), "ord")
  check_sample_rows(env, rownames(X), "env",
                    if (inherits(ord, "vornix_dbrda")) paste0(what, "$labels")
                    else if (inherits(ord, c("vornix_pcoa", "vornix_nmds")))
                      paste0("rownames(", what, "$points)")
                    else paste0("rownames(", what, ")"))
  if (!ncol(env)) stop_arg("env", "has no variables.")
  check_scalar(na.rm, "na.rm", "flag")
  keep <- stats::complete.cases(X) & stats::complete.cases(env)
  na_action <- NULL
  if (!all(keep)) {
    if (!na.rm) stop_arg("env", "has missing values; use na.rm = TRUE to drop those samples.")
    X <- X[keep, , drop = FALSE]
    env <- droplevels(env[keep, , drop = FALSE], exclude = NA)
    na_action <- structure(which(!keep), class = "omit")
    n <- nrow(X)
    if (!is.null(strata)) strata <- strata[keep]
  }
  numeric_var <- vapply(env, is.numeric, logical(1L))
  # envfit() draws one set of permutations that it does not use, then one
  # for the vectors and one for the factors.
  permutation_matrix(permutations, n, strata)
  vectors <- if (any(numeric_var))
    fit_vectors(X, as.matrix(env[, numeric_var, drop = FALSE]),
                permutation_matrix(permutations, n, strata))
  factors <- if (any(!numeric_var))
    fit_factors(X, env[, !numeric_var, drop = FALSE],
                permutation_matrix(permutations, n, strata))
  out <- list(vectors = vectors, factors = factors, scores = X)
  if (!is.null(na_action)) out$na.action <- na_action
  class(out) <- "vornix_envfit"
  out
}

# The site scores of an ordination, axes `choices`, named as vegan names
# them.
ordination_scores <- function(ord, choices) {
  if (!is.numeric(choices) || !length(choices) || anyNA(choices) || any(choices < 1) ||
      any(choices != round(choices)))
    stop_arg("choices", "must be axis numbers.")
  X <- if (inherits(ord, "vornix_dbrda")) dbrda_scores(ord, "sites", choices)
  else if (inherits(ord, "vornix_nmds")) {
    p <- ord$points[, choices[choices <= ncol(ord$points)], drop = FALSE]
    colnames(p) <- paste0("NMDS", choices[choices <= ncol(ord$points)])
    p
  } else if (inherits(ord, "vornix_pcoa")) ord$points[, choices[choices <= ncol(ord$points)],
                                                     drop = FALSE]
  else if (is.matrix(ord) && is.numeric(ord) || is.data.frame(ord)) {
    ord <- as.matrix(ord)
    if (!is.numeric(ord)) stop_arg("ord", "must hold numeric scores.")
    ord[, choices[choices <= ncol(ord)], drop = FALSE]
  } else {
    stop_arg("ord", "must be a result of pcoa_dist(), nmds_dist() or dbrda_dist(), or a ",
             "matrix of site scores.")
  }
  if (!ncol(X)) stop_arg("choices", "names no axis of the ordination.")
  if (is.null(colnames(X))) colnames(X) <- paste0("Dim", seq_len(ncol(X)))
  X
}

# vegan's vectorfit(): the directions (unit vectors of the regression
# coefficients of the centred variables on the centred scores) and r2
# (squared correlation of the fitted and observed values); permuted r2 from
# the orthonormal basis Q of the scores: r2 = |Q't|^2 / |t|^2 for a
# centred variable t.
fit_vectors <- function(X, P, perm) {
  eps <- sqrt(.Machine$double.eps)
  Xw <- scale(X, scale = FALSE)
  Pw <- scale(P, scale = FALSE)
  attr(Pw, "scaled:center") <- NULL
  Q <- qr(Xw)
  H <- qr.fitted(Q, Pw)
  heads <- qr.coef(Q, Pw)
  r <- suppressWarnings(diag(stats::cor(H, Pw)^2))
  r[is.na(r)] <- 0
  heads <- sweep(heads, 2L, sqrt(colSums(heads^2)), "/")
  heads <- t(heads)
  colnames(heads) <- colnames(X)
  rownames(heads) <- colnames(P)
  names(r) <- colnames(P)
  nperm <- nrow(perm)
  pvals <- NULL
  if (nperm) {
    Qx <- qr.Q(Q)[, seq_len(Q$rank), drop = FALSE]
    ss <- colSums(Pw^2)
    hits <- numeric(ncol(P))
    valid <- numeric(ncol(P))
    for (p in seq_len(nperm)) {
      rp <- colSums(crossprod(Qx, Pw[perm[p, ], , drop = FALSE])^2) / ss
      ok <- is.finite(rp)
      valid <- valid + ok
      hits <- hits + (ok & rp >= r - eps)
    }
    pvals <- (hits + 1) / (valid + 1)
    names(pvals) <- colnames(P)
  }
  structure(list(arrows = heads, r = r, permutations = nperm, pvals = pvals,
                 control = attr(perm, "control")), class = "vectorfit")
}

# vegan's factorfit(): the centroids of the levels of every factor and r2,
# one less the within-level sum of squares of the scores over their total.
fit_factors <- function(X, P, perm) {
  eps <- sqrt(.Machine$double.eps)
  P <- droplevels(as.data.frame(lapply(P, function(v) if (is.factor(v)) v else factor(v))),
                  exclude = NA)
  Xc <- scale(X, scale = FALSE)
  total <- sum(Xc^2)
  ones <- rep(1, nrow(Xc))
  within <- function(g) {
    g <- as.integer(g)
    total - sum(rowsum(Xc, g)^2 / rowsum(ones, g)[, 1L])
  }
  centroids <- factor_centroids(X, P)
  nperm <- nrow(perm)
  r <- pvals <- numeric(0)
  for (v in names(P)) {
    g <- P[[v]]
    rv <- 1 - within(g) / total
    r <- c(r, rv)
    if (nperm) {
      rp <- vapply(seq_len(nperm), function(p) 1 - within(g[perm[p, ]]) / total, numeric(1L))
      pvals <- c(pvals, (sum(rp >= rv - eps) + 1) / (nperm + 1))
    }
  }
  names(r) <- names(P)
  if (nperm) names(pvals) <- names(P) else pvals <- NULL
  structure(list(centroids = centroids, r = r, permutations = nperm, pvals = pvals,
                 var.id = rep(names(P), vapply(P, nlevels, integer(1L))),
                 control = attr(perm, "control")), class = "factorfit")
}

#' @export
print.vornix_envfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  stars <- function(p) if (is.null(p)) NULL else
    stats::symnum(p, corr = FALSE, na = FALSE, cutpoints = c(0, 0.001, 0.01, 0.05, 0.1, 1),
                  symbols = c("***", "**", "*", ".", " "))
  if (!is.null(x$vectors)) {
    cat("\n***VECTORS\n\n")
    v <- x$vectors
    tab <- data.frame(v$arrows, r2 = v$r, check.names = FALSE)
    if (!is.null(v$pvals)) tab[["Pr(>r)"]] <- v$pvals
    stats::printCoefmat(as.matrix(tab), digits = digits, na.print = "",
                        has.Pvalue = !is.null(v$pvals), P.values = !is.null(v$pvals),
                        signif.legend = FALSE)
    if (v$permutations) cat("Permutations:", v$permutations, "\n")
  }
  if (!is.null(x$factors)) {
    cat("\n***FACTORS:\n\nCentroids:\n")
    f <- x$factors
    print(round(f$centroids, digits))
    cat("\nGoodness of fit:\n")
    tab <- data.frame(r2 = f$r, check.names = FALSE)
    if (!is.null(f$pvals)) tab[["Pr(>r)"]] <- f$pvals
    stats::printCoefmat(as.matrix(tab), digits = digits, has.Pvalue = !is.null(f$pvals),
                        P.values = !is.null(f$pvals), signif.legend = FALSE)
    if (f$permutations) cat("Permutations:", f$permutations, "\n")
  }
  if (!is.null(x$vectors$pvals) || !is.null(x$factors$pvals))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  if (!is.null(x$na.action)) cat("\n", length(x$na.action), " samples dropped (missing values)\n",
                                 sep = "")
  invisible(x)
}

#' Draw fitted environmental variables
#'
#' `plot()` adds the vectors (arrows of length proportional to the square
#' root of r2, scaled to fill the plot) and factor centroids of an
#' [envfit_ord()] result to the current ordination plot, as vegan's
#' `plot.envfit()` does; with `add = FALSE` it first draws the site scores.
#' `ggplot2::autoplot()` draws the site scores with the arrows and
#' centroids.
#'
#' @param x,object a "vornix_envfit" object.
#' @param add add to the current plot.
#' @param p.max draw only the variables whose p-value is at most this (all
#'   when there were no permutations).
#' @param col,col.factors colours of the arrows and of the centroids.
#' @param group for `autoplot()` (and `plot()` with `add = FALSE`): a
#'   grouping of the samples, drawn as colours.
#' @param data optional sample data for `group`, matched to the samples by
#'   row names, as for [plot.vornix_pcoa()].
#' @param ... passed to \code{\link[graphics]{plot}} when `add = FALSE`.
#' @return `plot()`: `x` invisibly; `autoplot()`: a "ggplot" object.
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(400, 4), 20)
#' env <- data.frame(ph = runif(20, 5, 8), site = rep(c("a", "b"), 10))
#' ord <- nmds_dist(beta_div(counts, "bray"), tries = 2)
#' fit <- envfit_ord(ord, env, permutations = 99)
#' plot(ord)
#' plot(fit)
#' if (requireNamespace("ggplot2", quietly = TRUE)) ggplot2::autoplot(fit)
#' @export
plot.vornix_envfit <- function(x, add = TRUE, p.max = 1, col = "navy", col.factors = "darkred",
                               group = NULL, data = NULL, ...) {
  pts <- x$scores[, 1:2, drop = FALSE]
  if (!add) {
    grp <- figure_group(group, substitute(group), data, rownames(pts), nrow(pts), parent.frame())
    plot_scores(pts, grp, col = NULL, pch = 19, xlab = colnames(pts)[1],
                ylab = colnames(pts)[2], main = "", legend = "topright", asp = 1, ...)
  }
  parts <- envfit_parts(x, p.max)
  if (!is.null(parts$arrows) && nrow(parts$arrows)) {
    mul <- arrow_multiplier(parts$arrows, pts)
    a <- parts$arrows * mul
    graphics::arrows(0, 0, a[, 1], a[, 2], length = 0.08, col = col)
    graphics::text(a[, 1] * 1.1, a[, 2] * 1.1, rownames(a), col = col, cex = 0.8)
  }
  if (!is.null(parts$centroids) && nrow(parts$centroids)) {
    cn <- parts$centroids
    graphics::points(cn[, 1], cn[, 2], pch = 4, col = col.factors)
    graphics::text(cn[, 1], cn[, 2], rownames(cn), pos = 3, col = col.factors, cex = 0.8)
  }
  invisible(x)
}

# The arrows (direction times sqrt(r2)) and centroids to draw, of the
# variables with p-values at most p.max, on the first two axes.
envfit_parts <- function(x, p.max) {
  out <- list()
  v <- x$vectors
  if (!is.null(v) && ncol(v$arrows) >= 2L) {
    keep <- if (is.null(v$pvals)) rep(TRUE, length(v$r)) else v$pvals <= p.max
    out$arrows <- (v$arrows * sqrt(v$r))[keep, 1:2, drop = FALSE]
  }
  f <- x$factors
  if (!is.null(f) && ncol(f$centroids) >= 2L) {
    keep <- if (is.null(f$pvals)) rep(TRUE, length(f$var.id)) else
      f$var.id %in% names(f$pvals)[f$pvals <= p.max]
    out$centroids <- f$centroids[keep, 1:2, drop = FALSE]
  }
  out
}

#' @rdname plot.vornix_envfit
#' @exportS3Method ggplot2::autoplot
autoplot.vornix_envfit <- function(object, group = NULL, p.max = 1, data = NULL, ...) {
  pts <- object$scores[, 1:2, drop = FALSE]
  grp <- figure_group(group, substitute(group), data, rownames(pts), nrow(pts), parent.frame())
  p <- ordination_autoplot(pts, c(1, 2), grp, colnames(pts), NULL, data)
  parts <- envfit_parts(object, p.max)
  p <- add_arrows_layer(p, parts$arrows, pts, "navy")
  add_centroid_layer(p, parts$centroids, "darkred")
}
