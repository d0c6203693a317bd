#' Distance-based redundancy analysis
#'
#' Constrained ordination of a "dist" object on the terms of a model
#' (Legendre & Anderson 1999; McArdle & Anderson 2001): the results of
#' `vegan::dbrda()`, computed without forming the n x n matrix where it can
#' be. With \eqn{G = -\frac{1}{2}JD^2J}{G = -1/2 J D^2 J} the Gower-centred
#' matrix of the distances and \eqn{Q}{Q} an orthonormal basis of the
#' centred design columns, the constrained eigenvalues and axes come from
#' the eigenproblem of \eqn{Q'GQ}{Q'GQ}, whose size is the rank of the
#' model; \eqn{GQ}{GQ} is one multithreaded pass over the packed distances
#' per design column (as in [pcoa_dist()]). The unconstrained axes are the
#' eigenvectors of the residual \eqn{(I - QQ')G(I - QQ')}{(I - QQ')G(I -
#' QQ')}: all of them (as vegan gives them) for up to 500 samples, else the
#' `axes` largest by a Lanczos eigensolver whose every step is such a pass.
#' The total and unconstrained inertia are exact either way.
#'
#' As in `dbrda()`, distances whose largest value is 4 or more are divided
#' by \eqn{\sqrt{n - 1}}{sqrt(n - 1)} first (`adjust`), so that the inertia
#' is their mean square. Negative eigenvalues (non-Euclidean distances) are
#' kept, under vegan's names ("idbRDA1", "iMDS1", ...), and their axes are
#' in `imaginary.u`.
#'
#' Its [anova()][anova.vornix_dbrda] gives `vegan::anova.cca()`'s
#' permutation tests. Partial models (`Condition()` terms) are not
#' supported.
#'
#' @param formula a formula such as `d ~ Management + A1`, with a "dist"
#'   object (or the handle of a file of distances that fit in memory) on the
#'   left and terms of `data` on the right, as in [permanova()].
#' @param data a data frame with one row per sample, in the order of the
#'   distances (row names, when set, must be their labels).
#' @param axes number of unconstrained axes to compute for more than 500
#'   samples (default 10); `NULL` or for up to 500 samples: all.
#' @inheritParams vornix-params
#' @return A list of class "vornix_dbrda" with `vegan::dbrda()`'s fields:
#'   `tot.chi` (total inertia), `CCA` (the constrained part: `eig`, `poseig`,
#'   `u` (site constraints, unit vectors), `wa` (site scores), `biplot`,
#'   `centroids`, `rank`, `qrank`, `tot.chi`, `QR`, `envcentre`, `alias`,
#'   `imaginary.u`), `CA` (the unconstrained part: `eig`, `poseig`, `u`,
#'   `rank`, `tot.chi`, `imaginary.u`, and `complete`: whether `eig` holds
#'   all eigenvalues), `adjust`, `inertia`, `method` ("dbrda"), `terms`,
#'   `terminfo` and `call`. It has `print()`, `anova()`, `plot()`,
#'   `scores()`-like [as.data.frame()][as.data.frame.vornix_dbrda] and, with
#'   ggplot2, `autoplot()` and `fortify()` methods.
#' @references Legendre, P. & Anderson, M. J. (1999) Distance-based
#'   redundancy analysis: testing multispecies responses in multifactorial
#'   ecological experiments. Ecological Monographs 69, 1-24.
#' @seealso [anova.vornix_dbrda()], [envfit_ord()], [permanova()].
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(400, 4), 20, dimnames = list(paste0("s", 1:20), NULL))
#' env <- data.frame(site = rep(c("a", "b"), 10), ph = runif(20, 5, 8),
#'                   row.names = rownames(counts))
#' d <- beta_div(counts, "bray")
#' m <- dbrda_dist(d ~ site + ph, data = env)
#' m
#' anova(m, by = "terms", permutations = 99)
#' @export
dbrda_dist <- function(formula, data = NULL, axes = 10, cpus = NULL) {
  call <- match.call()
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop_arg("formula", "must be a two-sided formula such as `d ~ group + x`, ",
             "with a \"dist\" object on the left.")
  if ("Condition" %in% all.names(formula[[3L]]))
    stop_arg("formula", "has a Condition() term: partial db-RDA is not supported.")
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  d <- tryCatch(eval(formula[[2L]], env), error = function(e)
    stop_arg("formula", "has a left side that cannot be evaluated: ", conditionMessage(e)))
  if (inherits(d, "vornix_dist_file")) d <- as.dist(d)
  d <- check_test_dist(d, "formula", "must have a \"dist\" object on its left side")
  if (any(is.infinite(range(d)))) stop_arg("formula", "has infinite distances on its left side.")
  n <- attr(d, "Size")
  if (!is.null(axes)) check_scalar(axes, "axes", "whole", 1, n - 1)
  cpus <- check_cpus(cpus)
  design <- permanova_design(formula, data, env, n, d)
  design$frame <- stats::model.frame(design$terms, if (is.null(data)) env else data,
                                     na.action = stats::na.pass)
  adjust <- if (max(d) >= 4 + .Machine$double.eps) sqrt(n - 1) else 1
  op <- gower_operator(d, cpus, adjust)
  fit <- dbrda_fit(op, design, n, if (is.null(axes) || n <= 500) NULL else axes)
  fit$call <- call
  fit$adjust <- adjust
  fit$method <- "dbrda"
  method <- attr(d, "method")
  method <- if (is.null(method)) "unknown" else method
  fit$inertia <- paste0(if (adjust != 1) "mean ", "squared ",
                        paste0(toupper(substr(method, 1, 1)), substring(method, 2)),
                        " distance")
  fit$terms <- design$terms
  fit$terminfo <- list(terms = design$terms, assign = design$assign)
  fit$design <- design
  fit$dist <- d
  fit$labels <- attr(d, "Labels")
  class(fit) <- "vornix_dbrda"
  fit
}

# The Gower-centred matrix G = -1/2 J D2 J of the "dist" d (divided by
# adjust^2) as an operator: op$prod(X) is G X for an n x m matrix X (one
# pass over the distances per column), op$trace its trace.
gower_operator <- function(d, cpus, adjust = 1) {
  centring <- .Call(C_pcoa_dist, d, NULL, NULL, cpus)
  if (!all(is.finite(centring$row_means)))
    stop_arg("formula", "has distances so large that their squares overflow.")
  s <- 1 / adjust^2
  list(n = attr(d, "Size"), trace = centring$trace * s,
       prod = function(X) .Call(C_pcoa_dist, d, X, centring, cpus) * s)
}

# The db-RDA of the operator `op` on the design of permanova_design():
# the constrained part from the eigenproblem of Q'GQ, the unconstrained
# one from the residual operator (all axes densely, or the `axes` largest).
dbrda_fit <- function(op, design, n, axes) {
  zero <- sqrt(.Machine$double.eps)
  qx <- design$qr
  rank <- qx$rank
  Q <- qr.Q(qx)[, seq_len(rank), drop = FALSE]
  W <- op$prod(Q)
  M <- crossprod(Q, W)
  e <- eigen((M + t(M)) / 2, symmetric = TRUE)
  lambda <- e$values
  keep <- abs(lambda) >= max(zero, zero * lambda[1L])
  lambda <- lambda[keep]
  V <- e$vectors[, keep, drop = FALSE]
  u <- Q %*% V
  posev <- lambda > 0
  labels <- dbrda_labels(lambda, "dbRDA")
  names(lambda) <- labels
  wa <- W %*% V[, posev, drop = FALSE] %*% diag(1 / lambda[posev], sum(posev))
  xx <- design$X[, qx$pivot[seq_len(rank)], drop = FALSE]
  bp <- (1 / sqrt(colSums(xx^2))) * crossprod(xx, u[, posev, drop = FALSE])
  dimnames(u) <- list(NULL, labels)
  colnames(wa) <- colnames(bp) <- labels[posev]
  cca <- list(eig = lambda, poseig = sum(posev), u = u[, posev, drop = FALSE],
              v = matrix(NA, 0, sum(posev)), wa = wa,
              alias = if (length(qx$pivot) > rank) colnames(qx$qr)[-seq_len(rank)],
              biplot = bp, rank = length(lambda), qrank = rank, tot.chi = sum(lambda),
              QR = qx, envcentre = attr(design$X, "scaled:center"))
  if (any(!posev)) cca$imaginary.u <- u[, !posev, drop = FALSE]
  cca$centroids <- dbrda_centroids(cca$u, design)

  # Unconstrained: the residual (I - QQ')G(I - QQ').
  resid <- function(X) X - Q %*% crossprod(Q, X)
  rop <- function(X, args) resid(op$prod(resid(as.matrix(X))))
  ca_total <- op$trace - cca$tot.chi
  if (is.null(axes)) {
    R <- rop(diag(n), NULL)
    e <- eigen((R + t(R)) / 2, symmetric = TRUE)
    complete <- TRUE
  } else {
    e <- pcoa_eigen(rop, n, min(axes, n - 1L - rank))
    complete <- FALSE
  }
  lam <- e$values
  keep <- abs(lam) >= max(zero, zero * lam[1L])
  lam <- lam[keep]
  U <- e$vectors[, keep, drop = FALSE]
  for (j in seq_len(ncol(U))) if (U[which.max(abs(U[, j])), j] < 0) U[, j] <- -U[, j]
  pos <- lam > 0
  lab <- dbrda_labels(lam, "MDS")
  names(lam) <- lab
  colnames(U) <- lab
  ca <- list(eig = lam, poseig = sum(pos), u = U[, pos, drop = FALSE],
             v = matrix(NA, 0, sum(pos)), rank = length(lam),
             tot.chi = if (complete) sum(lam) else ca_total, complete = complete)
  if (any(!pos)) ca$imaginary.u <- U[, !pos, drop = FALSE]
  list(tot.chi = op$trace, pCCA = NULL, CCA = cca, CA = ca)
}

# vegan's names of axes: prefix1, prefix2, ... for the positive
# eigenvalues, "i" prefix1, ... for the negative ones.
dbrda_labels <- function(lambda, prefix) {
  pos <- lambda > 0
  c(paste0(prefix, seq_len(sum(pos))), if (any(!pos)) paste0("i", prefix, seq_len(sum(!pos))))
}

# Centroids of the site constraints for the levels of every factor of the
# model (vegan's centroids.cca()), without repeated rows and rows of
# squared length 1e-4 or less.
dbrda_centroids <- function(u, design) {
  out <- factor_centroids(u, design$frame)
  if (is.null(out)) return(NULL)
  out <- unique(out)
  out <- out[rowSums(out^2) > 1e-4, , drop = FALSE]
  if (!nrow(out)) NULL else out
}

# The means of the rows of x for every level of every factor (or character
# column) of the data frame mf, rows named variable and level as
# model.matrix() names them; NULL without factors.
factor_centroids <- function(x, mf) {
  facts <- vapply(mf, function(v) is.factor(v) || is.character(v), logical(1L))
  if (!any(facts)) return(NULL)
  out <- NULL
  for (v in names(mf)[facts]) {
    f <- droplevels(as.factor(mf[[v]]))
    m <- rowsum(x, f, reorder = TRUE) / as.vector(table(f))
    rownames(m) <- paste0(v, levels(f))
    out <- rbind(out, m)
  }
  colnames(out) <- colnames(x)
  out
}

#' @export
print.vornix_dbrda <- function(x, digits = max(1L, getOption("digits") - 3L), ...) {
  cat("Distance-based redundancy analysis of", nrow(x$CCA$u), "samples\n")
  cat("Call:", deparse(x$call, width.cutoff = 500L), "\n\n")
  rank <- c("", x$CCA$rank, if (isTRUE(x$CA$complete)) x$CA$rank else "")
  tab <- data.frame(Inertia = format(c(x$tot.chi, x$CCA$tot.chi, x$CA$tot.chi), digits = digits),
                    Proportion = format(c(1, x$CCA$tot.chi / x$tot.chi, x$CA$tot.chi / x$tot.chi),
                                        digits = digits),
                    Rank = rank, row.names = c("Total", "Constrained", "Unconstrained"))
  print(tab, quote = FALSE, right = TRUE)
  cat("Inertia is", x$inertia, "\n\n")
  cat("Eigenvalues for constrained axes:\n")
  print(zapsmall(x$CCA$eig, digits + 2L), digits = digits)
  cat(if (isTRUE(x$CA$complete)) "\nEigenvalues for unconstrained axes:\n"
      else "\nEigenvalues for the first unconstrained axes:\n")
  print(utils::head(zapsmall(x$CA$eig, digits + 2L), 16L), digits = digits)
  invisible(x)
}

#' Permutation tests of a db-RDA
#'
#' `vegan::anova.cca()`'s tests of a [dbrda_dist()] model: of the whole model
#' (`by = NULL`), of every term added in sequence (`"terms"`), of every term
#' given all others (`"margin"`), or of every constrained axis in turn
#' (`"axis"`, each conditioned on the axes before it). The samples are
#' permuted as vegan permutes them (the permutations are drawn once, as
#' `anova.cca()` draws them: after the same `set.seed()` the p-values are
#' the same).
#'
#' The pseudo-F of a term is PERMANOVA's: the statistics of `"terms"`,
#' `"margin"` and `NULL` are those of [permanova()] on the same model and
#' are computed by its native code (the packed distances, squared on the
#' fly, a block of permutations per pass). For `"axis"` every permutation
#' refits the design residualised on the permuted earlier axes, and the
#' statistic is the largest eigenvalue of the fitted part, from its small
#' eigenproblem.
#'
#' @param object a "vornix_dbrda" object.
#' @param ... not used.
#' @param by `NULL` (default), `"terms"`, `"margin"` or `"axis"`.
#' @param permutations a number of permutations, a `permute::how()` design or
#'   a matrix of permutations (one per row).
#' @param strata a grouping within which samples are permuted.
#' @param cutoff for `by = "axis"`: stop testing axes after one whose p-value
#'   exceeds it.
#' @inheritParams vornix-params
#' @return An analysis of variance table (class `c("anova", "data.frame")`)
#'   with `anova.cca()`'s columns `Df`, `SumOfSqs` (`Variance` when the
#'   distances were adjusted), `F` and `Pr(>F)`, and attributes "heading",
#'   "F.perm" and "control".
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(400, 4), 20)
#' env <- data.frame(site = rep(c("a", "b"), 10), ph = runif(20, 5, 8))
#' m <- dbrda_dist(beta_div(counts, "bray") ~ site + ph, data = env)
#' anova(m, permutations = 99)
#' anova(m, by = "margin", permutations = 99)
#' @export
anova.vornix_dbrda <- function(object, ..., by = NULL, permutations = 999, strata = NULL,
                               cutoff = 1, cpus = NULL) {
  if (!is.null(by))
    by <- match_choice(by, c(terms = "terms", margin = "margin", axis = "axis"), "by")
  check_scalar(cutoff, "cutoff", "number", 0, 1)
  cpus <- check_cpus(cpus)
  d <- object$dist
  n <- attr(d, "Size")
  perm <- permutation_matrix(permutations, n, strata)
  varname <- if (object$adjust == 1) "SumOfSqs" else "Variance"
  if (identical(by, "axis")) {
    tab <- dbrda_axis_test(object, perm, cutoff, cpus)
    head_by <- "Forward tests for axes\n"
  } else {
    sets <- permanova_sets(object$design, by)
    q <- if (is.null(sets$groups)) sets$q
    ss <- with_progress(.Call(C_permanova_ss, d, q, sets$groups, perm, cpus), "db-RDA test")
    pt <- permanova_table(ss, sets, attr(ss, "total"), n, object$design$rank, nrow(perm))
    t0 <- pt$table[-nrow(pt$table), , drop = FALSE]
    tab <- data.frame(Df = t0$Df, SS = t0$SumOfSqs / object$adjust^2, F = t0$F,
                      P = t0[["Pr(>F)"]], row.names = rownames(t0))
    attr(tab, "F.perm") <- pt$f_perm
    head_by <- switch(if (is.null(by)) "none" else by,
                      terms = "Terms added sequentially (first to last)\n",
                      margin = "Marginal effects of terms\n", none = "")
  }
  f_perm <- attr(tab, "F.perm")
  names(tab) <- c("Df", varname, "F", "Pr(>F)")
  head <- paste0("Permutation test for dbrda under reduced model\n", head_by,
                 permutation_heading(attr(perm, "control")))
  structure(tab, heading = c(head, paste("Model:", deparse(object$call, width.cutoff = 500L))),
            F.perm = f_perm, control = attr(perm, "control"),
            class = c("anova", "data.frame"))
}

# anova.cca(by = "axis"): axis i is tested in the model conditioned on the
# site constraints of axes 1 .. i - 1 (Z, orthonormal, in the span of the
# design X). As vegan permutes such a partial model, the residual matrix
# E = (I - H_Z) G (I - H_Z) is permuted, residualised on Z again and fitted
# on the design: the statistic is the largest eigenvalue (the last axis:
# the trace) of Q' (I - H_Z) E[p, p] (I - H_Z) Q, Q an orthonormal basis of
# the part of X orthogonal to Z. For the vectors q of Q and z of Z,
# permuted back (w[p] = q) and residualised on Z (v = w - Z Z'w), these are
# PERMANOVA's quadratic forms v'Gv (and, for the cross terms, those of the
# sums of two vectors); the residual trace is trace(E) less those of the
# permuted z and the fitted part.
dbrda_axis_test <- function(object, perm, cutoff, cpus) {
  eig <- object$CCA$eig
  if (any(eig < 0))
    stop_arg("by", "\"axis\" cannot be used when the constraints have negative eigenvalues.")
  d <- object$dist
  n <- attr(d, "Size")
  nperm <- nrow(perm)
  s <- 1 / object$adjust^2
  X <- object$design$X
  rank <- object$design$rank
  LC <- object$CCA$u
  ca <- object$CA$tot.chi
  resdf <- n - length(eig) - 1
  Fstat <- eig / ca * resdf
  r <- n - rank - 1
  pvals <- rep(NA_real_, length(eig))
  f_perm <- matrix(NA_real_, nperm, length(eig))
  for (i in seq_along(eig)) {
    first <- i < length(eig)
    Z <- LC[, seq_len(i - 1L), drop = FALSE]
    qr_r <- qr(if (ncol(Z)) X - Z %*% crossprod(Z, X) else X)
    Q <- qr.Q(qr_r)[, seq_len(qr_r$rank), drop = FALSE]
    trace_e <- object$tot.chi - sum(eig[seq_len(i - 1L)])
    st <- axis_perm_stats(d, Q, Z, perm, first, cpus) * s
    q <- if (first) 1 else ncol(Q)
    f0 <- if (first) eig[i] / (ca / r) else (sum(eig[i:length(eig)]) / q) / (ca / r)
    fp <- (st[, 1L] / q) / ((trace_e - st[, 3L] - st[, 2L]) / r)
    f_perm[, i] <- fp
    pvals[i] <- perm_p_value(f0, fp)
    if (pvals[i] > cutoff) break
  }
  tab <- data.frame(Df = c(rep(1, length(eig)), resdf), SS = c(eig, ca), F = c(Fstat, NA),
                    P = c(pvals, NA), row.names = c(names(eig), "Residual"))
  colnames(f_perm) <- names(eig)
  attr(tab, "F.perm") <- f_perm
  tab
}

# For every permutation (row of perm), unscaled: the statistic (largest
# eigenvalue of V'GV when `first`, else its trace), the trace of V'GV and
# the sum of y'Gy over the permuted conditions, where V holds the columns
# of Q and y those of Z, permuted back and residualised on Z.
axis_perm_stats <- function(d, Q, Z, perm, first, cpus) {
  n <- nrow(Q)
  k <- ncol(Q)
  kz <- ncol(Z)
  nperm <- nrow(perm)
  pairs <- if (first && k > 1L) utils::combn(k, 2L)
  width <- k + kz + if (is.null(pairs)) 0L else ncol(pairs)
  cols <- matrix(0, n, width * nperm)
  for (p in seq_len(nperm)) {
    w <- matrix(0, n, k + kz)
    w[perm[p, ], ] <- cbind(Q, Z)
    if (kz) w <- w - Z %*% crossprod(Z, w)
    v <- w[, seq_len(k), drop = FALSE]
    if (!is.null(pairs)) w <- cbind(w, v[, pairs[1L, ], drop = FALSE] + v[, pairs[2L, ], drop = FALSE])
    cols[, (p - 1L) * width + seq_len(width)] <- sweep(w, 2L, colMeans(w))
  }
  none <- matrix(integer(0), 0L, n)
  forms <- numeric(ncol(cols))
  for (j0 in seq(1L, ncol(cols), by = 4000L)) {
    j <- j0:min(ncol(cols), j0 + 3999L)
    forms[j] <- .Call(C_permanova_ss, d, cols[, j, drop = FALSE], NULL, none, cpus)[1L, ]
  }
  forms <- matrix(forms, width)
  out <- matrix(0, nperm, 3L)
  for (p in seq_len(nperm)) {
    f <- forms[, p]
    diagonal <- f[seq_len(k)]
    tz <- sum(f[k + seq_len(kz)])
    stat <- if (!first) sum(diagonal) else if (k == 1L) diagonal else {
      M <- diag(diagonal, k)
      cross <- (f[-seq_len(k + kz)] - diagonal[pairs[1L, ]] - diagonal[pairs[2L, ]]) / 2
      M[t(pairs)] <- cross
      M[t(pairs[2:1, , drop = FALSE])] <- cross
      eigen(M, symmetric = TRUE, only.values = TRUE)$values[1L]
    }
    out[p, ] <- c(stat, sum(diagonal), tz)
  }
  out
}

# Site scores of a db-RDA as vegan's scores.rda() gives them under its
# default scaling 2 ("species"): `display` "sites" (weighted averages of
# the constrained axes, then the unconstrained axes), "lc" (site
# constraints), "bp" (biplot scores of the constraints) or "cn"
# (centroids), for the axes `choices`.
dbrda_scores <- function(x, display = "sites", choices = c(1, 2)) {
  eig <- c(x$CCA$eig[x$CCA$eig > 0], x$CA$eig[x$CA$eig > 0])
  n <- nrow(x$CCA$u)
  const <- sqrt(sqrt((n - 1) * x$tot.chi))
  rnk <- x$CCA$poseig
  choices <- choices[choices <= length(eig)]
  out <- switch(display,
    sites = cbind(x$CCA$wa, x$CA$u)[, choices, drop = FALSE] * const,
    lc = cbind(x$CCA$u, x$CA$u)[, choices, drop = FALSE] * const,
    bp = {
      b <- matrix(0, nrow(x$CCA$biplot), length(choices),
                  dimnames = list(rownames(x$CCA$biplot), names(eig)[choices]))
      b[, choices <= rnk] <- x$CCA$biplot[, choices[choices <= rnk]]
      b
    },
    cn = if (!is.null(x$CCA$centroids)) {
      b <- matrix(0, nrow(x$CCA$centroids), length(choices),
                  dimnames = list(rownames(x$CCA$centroids), names(eig)[choices]))
      b[, choices <= rnk] <- x$CCA$centroids[, choices[choices <= rnk]]
      b * const
    })
  if (display %in% c("sites", "lc")) rownames(out) <- x$labels
  out
}

#' db-RDA scores as a data frame, and plots
#'
#' `as.data.frame()` gives the site scores of a [dbrda_dist()] result as
#' vegan's `scores(display = "sites")` gives them (scaling 2): a column
#' "sample", then one per axis. `plot()` draws them with the constraints as
#' arrows (biplot scores, scaled to fill the plot as vegan's `plot.cca()`
#' scales them) and factor centroids; `ggplot2::autoplot()` draws the same
#' with ggplot2, and `ggplot2::fortify()` appends the columns of `data`.
#'
#' @param x,model,object a "vornix_dbrda" object.
#' @param row.names,optional not used.
#' @param axes the two axes to draw.
#' @param group optional grouping of the samples, drawn as colours: a
#'   vector of one value per sample (matched by its names when it has
#'   names), or the name of a column of `data`, as for [plot.vornix_pcoa()].
#' @param arrows draw the constraints as arrows.
#' @param data sample data, one row per sample, matched by row names: its
#'   columns are appended by `fortify()` and available to `group`.
#' @param col,pch,legend,asp as for [plot.vornix_pcoa()].
#' @param main,... title and, for `plot()`, arguments passed to
#'   \code{\link[graphics]{plot}}.
#' @return `as.data.frame()`, `fortify()`: a data frame; `plot()`: `x`
#'   invisibly; `autoplot()`: a "ggplot" object.
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(400, 4), 20)
#' env <- data.frame(site = rep(c("a", "b"), 10), ph = runif(20, 5, 8))
#' m <- dbrda_dist(beta_div(counts, "bray") ~ site + ph, data = env)
#' head(as.data.frame(m))
#' plot(m, group = env$site)
#' @export
as.data.frame.vornix_dbrda <- function(x, row.names = NULL, optional = FALSE, ...) {
  as.data.frame.vornix_pcoa(list(points = dbrda_scores(x, "sites", seq_len(ncol(x$CCA$u) +
                                                                           ncol(x$CA$u)))))
}

#' @rdname as.data.frame.vornix_dbrda
#' @exportS3Method ggplot2::fortify
fortify.vornix_dbrda <- function(model, data = NULL, ...) {
  pts <- dbrda_scores(model, "sites", seq_len(ncol(model$CCA$u) + ncol(model$CA$u)))
  fortify.vornix_pcoa(list(points = pts), data = data, ...)
}

#' @rdname as.data.frame.vornix_dbrda
#' @export
plot.vornix_dbrda <- function(x, axes = c(1, 2), group = NULL, arrows = TRUE,
                              main = "db-RDA", data = NULL, col = NULL, pch = 19,
                              legend = "topright", asp = 1, ...) {
  pts <- dbrda_scores(x, "sites", axes)
  grp <- figure_group(group, substitute(group), data, rownames(pts), nrow(pts), parent.frame())
  plot_scores(pts, grp, col = col, pch = pch, xlab = colnames(pts)[1], ylab = colnames(pts)[2],
              main = main, legend = legend, asp = asp, ...)
  if (arrows) draw_constraints(x, axes, pts)
  invisible(x)
}

# The biplot arrows of the numeric constraints and the centroids of the
# factor levels on the current plot, arrows scaled to fill it.
draw_constraints <- function(x, axes, pts) {
  bp <- dbrda_scores(x, "bp", axes)
  cn <- dbrda_scores(x, "cn", axes)
  if (!is.null(cn)) bp <- bp[!rownames(bp) %in% rownames(cn), , drop = FALSE]
  if (nrow(bp)) {
    mul <- arrow_multiplier(bp, pts)
    graphics::arrows(0, 0, bp[, 1] * mul, bp[, 2] * mul, length = 0.08, col = "navy")
    graphics::text(bp[, 1] * mul * 1.1, bp[, 2] * mul * 1.1, rownames(bp), col = "navy",
                   cex = 0.8)
  }
  if (!is.null(cn)) {
    graphics::points(cn[, 1], cn[, 2], pch = 4, col = "darkred")
    graphics::text(cn[, 1], cn[, 2], rownames(cn), pos = 3, col = "darkred", cex = 0.8)
  }
}

# The factor that makes arrows fill 75% of the range of the points (as
# vegan's ordiArrowMul() does for a plot of those points).
arrow_multiplier <- function(arrows, pts, fill = 0.75) {
  u <- c(range(pts[, 1]), range(pts[, 2]))
  r <- c(range(arrows[, 1], na.rm = TRUE), range(arrows[, 2], na.rm = TRUE))
  rev <- sign(c(-1, 1, -1, 1))
  ratio <- (rev * u) / (rev * r)
  ratio <- ratio[is.finite(ratio) & ratio > 0]
  if (!length(ratio)) return(1)
  fill * min(ratio)
}

#' @rdname as.data.frame.vornix_dbrda
#' @exportS3Method ggplot2::autoplot
autoplot.vornix_dbrda <- function(object, axes = c(1, 2), group = NULL, arrows = TRUE,
                                  data = NULL, ...) {
  pts <- dbrda_scores(object, "sites", axes)
  grp <- figure_group(group, substitute(group), data, rownames(pts), nrow(pts), parent.frame())
  p <- ordination_autoplot(pts, c(1, 2), grp, colnames(pts), "db-RDA", data)
  if (!arrows) return(p)
  bp <- dbrda_scores(object, "bp", axes)
  cn <- dbrda_scores(object, "cn", axes)
  if (!is.null(cn)) bp <- bp[!rownames(bp) %in% rownames(cn), , drop = FALSE]
  p <- add_arrows_layer(p, bp, pts, "navy")
  if (!is.null(cn)) p <- add_centroid_layer(p, cn, "darkred")
  p
}

# ggplot2 layers of labelled arrows from the origin (scaled to the points)
# and of labelled centroids.
add_arrows_layer <- function(p, arrows, pts, colour) {
  if (is.null(arrows) || !nrow(arrows)) return(p)
  mul <- arrow_multiplier(arrows, pts)
  a <- data.frame(x = 0, y = 0, xend = arrows[, 1] * mul, yend = arrows[, 2] * mul,
                  label = rownames(arrows))
  p + ggplot2::geom_segment(data = a, do.call(ggplot2::aes, list(
        x = as.name("x"), y = as.name("y"), xend = as.name("xend"), yend = as.name("yend"))),
        inherit.aes = FALSE, colour = colour,
        arrow = ggplot2::arrow(length = ggplot2::unit(0.15, "cm"))) +
    ggplot2::geom_text(data = a, do.call(ggplot2::aes, list(
        x = quote(xend * 1.1), y = quote(yend * 1.1), label = as.name("label"))),
        inherit.aes = FALSE, colour = colour, size = 3)
}

add_centroid_layer <- function(p, cn, colour) {
  if (is.null(cn) || !nrow(cn)) return(p)
  a <- data.frame(x = cn[, 1], y = cn[, 2], label = rownames(cn))
  p + ggplot2::geom_point(data = a, do.call(ggplot2::aes, list(x = as.name("x"),
                                                                y = as.name("y"))),
                          inherit.aes = FALSE, shape = 4, colour = colour) +
    ggplot2::geom_text(data = a, do.call(ggplot2::aes, list(
        x = as.name("x"), y = as.name("y"), label = as.name("label"))),
        inherit.aes = FALSE, colour = colour, size = 3, vjust = -0.6)
}
