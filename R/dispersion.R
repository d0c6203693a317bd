#' Homogeneity of group dispersions: distances to group medians or centroids
#' and their permutation test
#'
#' The multivariate dispersion test of Anderson (2006), as
#' `vegan::betadisper()` and `vegan::permutest()` make it: the distance of
#' every sample to the spatial median (by default) or the centroid of its
#' group in the principal-coordinate space of the distances, and a
#' permutation F-test of whether the mean distance differs between groups,
#' with optional pairwise t-tests between groups. PERMANOVA ([permanova()])
#' assumes equal dispersions; a significant difference here means that a
#' significant PERMANOVA may reflect spread rather than location.
#'
#' **The default is the spatial median**, as in `betadisper()`. Earlier
#' versions of `dispersion_test()` measured distances to centroids only:
#' `type = "centroid"` gives those results unchanged, bit for bit, while the
#' default now gives other distances and p-values (those of
#' `betadisper(d, group)`).
#'
#' Both give `betadisper()`'s distances (to 1e-10, and in practice to the
#' bit), and the test `permutest()`'s F, permuted F values and, given the
#' same permutations (or the same `set.seed()`), its p-values.
#'
#' **Spatial median** (`type = "median"`). The distances are positioned in all
#' their principal axes, those of negative eigenvalues (non-Euclidean
#' distances) included: the double-centred matrix \eqn{-\frac{1}{2} J D^2
#' J}{-1/2 J D^2 J} is formed and fully decomposed by `eigen()`, as
#' `betadisper()` does. The median of each group is found among the axes of
#' positive and among those of negative eigenvalues separately, and the
#' squared distance of a sample to its group's median is its part in the
#' positive axes less that in the negative ones. Each median is searched as
#' `betadisper()` searches it: by the BFGS quasi-Newton method of R's
#' `optim()` from the coordinatewise median, with optim's defaults (a
#' relative change of the summed distances below \eqn{\sqrt{\epsilon}}{
#' sqrt(eps)}, at most 100 iterations), which stops short of the exact
#' median by some 1e-7: the same search here (R's own minimiser, on the same
#' function evaluated in the same arithmetic, multithreaded) stops at the
#' same point. The eigen-decomposition takes \eqn{O(n^3)}{O(n^3)} time and
#' some \eqn{32 n^2}{32 n^2} bytes of memory (25 s and 130 MB for 2,000
#' samples with R's reference LAPACK), so `type = "median"` is limited to
#' 10,000 samples; larger sets need `type = "centroid"`.
#'
#' **Centroid** (`type = "centroid"`). No eigen-decomposition and no n x n
#' matrix are made. The squared distance of sample i to the centroid of its
#' group g of \eqn{n_g}{n_g} samples follows from the distances alone:
#' \deqn{z_i^2 = \frac{1}{n_g}\sum_{k \in g} d_{ik}^2 - \frac{1}{n_g^2}\sum_{k<l \in g} d_{kl}^2,}{z_i^2 = (1/n_g) sum_{k in g} d_ik^2 - (1/n_g^2) sum_{k<l in g} d_kl^2,}
#' which is the positive axes' part less the negative axes' part of
#' `betadisper()`. One multithreaded pass over the packed distances (or over
#' a file of them) computes all of them, so the centroid scales to the sizes
#' of the other vornix functions. It is the form of Anderson's original
#' PERMDISP; the median is less sensitive to outlying samples.
#'
#' With either type, a negative squared distance (possible with
#' non-Euclidean distances) gives a distance of 0, with a warning, as in
#' `betadisper()`.
#'
#' Samples whose group is missing (`NA`) are left out, with a message, as
#' `betadisper()` leaves them out: the distances, the test and the
#' permutations are those of the other samples.
#'
#' @param d a "dist" object (from [beta_div()], [unifrac()],
#'   `vegan::vegdist()` or `stats::dist()`), or the handle of a file of
#'   distances (see [vornix_disk]). With `type = "centroid"` a file is read
#'   in one pass, a block of distances at a time (1 GiB by default,
#'   `options(vornix.block_memory)`), and gives the same result, bit for
#'   bit, as the "dist"; with `type = "median"` it is read into memory.
#' @param group the group of each sample (a factor, or a vector turned into
#'   one), in the order of the distances; every group needs 2 samples or
#'   more. When `group` has names, they must be the labels of `d`. Samples
#'   with a missing group are left out.
#' @param type `"median"` (default): distances to the spatial median of each
#'   group; `"centroid"`: to its centroid.
#' @param bias.adjust `TRUE` to multiply the distances by
#'   \eqn{\sqrt{n_g / (n_g - 1)}}{sqrt(n_g / (n_g - 1))}, the small-sample
#'   correction of Stier et al. (2013), as `betadisper()` does.
#' @param pairwise `TRUE` to compare every two groups as
#'   `permutest(pairwise = TRUE)` does: the t statistic of their distances
#'   (pooled variance), its p-value from the t distribution and its
#'   permutation p-value (the share of permutations whose |t| is at least the
#'   observed |t|, the observed one included).
#' @param permutations a number of permutations, a `permute::how()` design or
#'   a matrix with one permutation of the samples per row, drawn as
#'   `vegan::permutest()` draws them; 0 for no test.
#' @param strata a grouping within which samples are permuted.
#' @inheritParams vornix-params
#' @return A list of class "vornix_dispersion", with `betadisper()`'s and
#'   `permutest()`'s names:
#'   \item{distances}{the distance of each sample to its group's median or
#'     centroid, named by the labels of `d`.}
#'   \item{group}{the groups, as a factor.}
#'   \item{group.distances}{the mean distance per group.}
#'   \item{tab}{the analysis of variance table of the distances with the
#'     permutation p-value: rows "Groups" and "Residuals", columns Df,
#'     Sum Sq, Mean Sq, F, N.Perm and Pr(>F).}
#'   \item{F.perm}{the permuted F values.}
#'   \item{pairwise}{with `pairwise = TRUE`, a list of two vectors named by
#'     the pairs of groups ("A-B"): `observed` (p-values of the t
#'     distribution) and `permuted` (permutation p-values); else `NULL`.}
#'   \item{statistic}{the F statistic ("Overall (F)") and, with `pairwise =
#'     TRUE`, the t statistic of every pair ("A-B (t)").}
#'   \item{T.perm}{with `pairwise = TRUE`, the permuted t statistics, one
#'     column per pair.}
#'   \item{eig}{`type = "median"`: the eigenvalues of all principal axes
#'     (those within \eqn{\sqrt{\epsilon}}{sqrt(eps)} of 0 left out, as in
#'     `betadisper()`).}
#'   \item{vectors, centroids}{`type = "median"`: the coordinates of the
#'     samples and of the group medians on the first (up to 10) axes, for
#'     [plot()][plot.vornix_dispersion] (`betadisper()` keeps all axes).}
#'   \item{type, bias.adjust, method, call, control}{the type, the
#'     correction, the distance measure (attribute "method" of `d`), the
#'     call and the permutation design.}
#'   \item{dist, keep}{`type = "centroid"`: `d` as given (not a copy) and the
#'     samples kept (`NULL` for all), from which `plot()` computes the
#'     principal axes.}
#'   The result has `print()`, [anova()][anova.vornix_dispersion],
#'   [TukeyHSD()][anova.vornix_dispersion], [plot()][plot.vornix_dispersion]
#'   and [boxplot()][plot.vornix_dispersion] methods.
#' @references Anderson, M. J. (2006) Distance-based tests for homogeneity of
#'   multivariate dispersions. Biometrics 62, 245-253.
#'
#'   Anderson, M. J., Ellingsen, K. E. and McArdle, B. H. (2006) Multivariate
#'   dispersion as a measure of beta diversity. Ecology Letters 9, 683-693.
#'
#'   Stier, A. C., Geange, S. W., Hanson, K. M. and Bolker, B. M. (2013)
#'   Predator density and timing of arrival affect reef fish community
#'   assembly. Ecology 94, 1057-1068.
#' @seealso [permanova()].
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5, 1, 2, 7, 0, 0, 0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2, 2, 2, 2, 2, 2, 5, 1, 0, 0, 3), nrow = 6, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:6), letters[1:5]))
#' d <- beta_div(counts, "bray")
#' g <- c("a", "a", "a", "b", "b", "b")
#' disp <- dispersion_test(d, g, permutations = 99)
#' disp
#' anova(disp)
#' dispersion_test(d, g, type = "centroid", pairwise = TRUE, permutations = 99)
#' @export
dispersion_test <- function(d, group, permutations = 999, strata = NULL, type = "median",
                            bias.adjust = FALSE, pairwise = FALSE, cpus = NULL) {
  call <- match.call()
  what <- substitute(d)
  type <- match_choice(type, c(median = "median", centroid = "centroid"), "type")
  check_scalar(bias.adjust, "bias.adjust", "flag")
  check_scalar(pairwise, "pairwise", "flag")
  d <- check_test_input(d, "d")
  n <- test_size(d)
  # Samples without a group are left out, as betadisper() leaves them out
  # (an NA level of a factor counts as missing there too).
  if (is.factor(group)) group <- droplevels(group, exclude = NA)
  keep <- NULL
  if (is.atomic(group) && length(group) == n && anyNA(group)) {
    keep <- !is.na(group)
    dropped <- sum(!keep)
    message(sprintf("dispersion_test(): left out %d sample%s whose `group` is missing (NA).",
                    dropped, if (dropped == 1) "" else "s"))
    if (!is.null(strata) && length(strata) == n) strata <- strata[keep]
  }
  labels <- test_labels(d)
  g <- check_groups(if (is.null(keep)) group else group[keep],
                    if (is.null(keep)) n else sum(keep), "group")
  check_labels(d, names(group), "group", "names",
               sprintf("group[labels(%s)]", arg_text(what, "d")))
  cpus <- check_cpus(cpus)
  med <- NULL
  if (type == "centroid") {
    # Samples left out form a group of their own, whose distances are not
    # used: the sums of the other groups do not change.
    code <- as.integer(g)
    if (!is.null(keep)) code <- replace(rep(nlevels(g) + 1L, n), keep, code)
    z2 <- if (inherits(d, "vornix_dist_file"))
      centroid_dist_file(d, code, cpus, "d")
    else with_progress(.Call(C_centroid_dist, d, code, cpus), "Distances to centroids")
    if (!is.null(keep)) z2 <- z2[keep]
  } else {
    med <- spatial_medians(median_input(d, keep), g, cpus)
    z2 <- med$z2
  }
  if (any(z2 < 0)) {
    warning("some squared distances are negative and changed to zero", call. = FALSE)
    z2[z2 < 0] <- 0
  }
  z <- sqrt(z2)
  if (bias.adjust) {
    n.group <- as.vector(table(g))
    z <- z * sqrt(n.group[g] / (n.group[g] - 1))
  }
  names(z) <- if (is.null(keep)) labels else labels[keep]
  perm <- permutation_matrix(permutations, length(z), strata)
  test <- group_f_test(z, g, perm, cpus)
  pw <- if (pairwise) pairwise_t_test(z, g, perm, cpus)
  statistic <- c(`Overall (F)` = test$tab$F[1L], pw$statistic)
  structure(list(distances = z, group = g, group.distances = tapply(z, g, mean),
                 tab = test$tab, F.perm = test$f_perm, pairwise = pw$pairwise,
                 statistic = statistic, T.perm = pw$perm,
                 eig = med$eig, vectors = med$vectors, centroids = med$centroids,
                 type = type, bias.adjust = bias.adjust,
                 method = if (inherits(d, "vornix_dist_file")) d$method else attr(d, "method"),
                 call = call, control = attr(perm, "control"),
                 # For plot() of the centroids: the distances as given (not a
                 # copy), and the samples kept.
                 dist = if (type == "centroid") d, keep = keep),
            class = "vornix_dispersion")
}

# The largest number of samples for type = "median": its eigen-decomposition
# takes O(n^3) time (about an hour at 10,000 samples with R's reference
# LAPACK) and some 32 n^2 bytes (3.2 GB at 10,000 samples).
median_max_samples <- 10000

# The distances of the samples kept, in memory, for the spatial medians:
# within the limit of samples, and with the memory the decomposition needs.
median_input <- function(d, keep) {
  n <- if (is.null(keep)) test_size(d) else sum(keep)
  if (n > median_max_samples)
    stop_arg("type", "\"median\" needs the eigen-decomposition of an n x n matrix, made for ",
             "up to ", format(median_max_samples, big.mark = ","), " samples (here ",
             format(n, big.mark = ","), "); type = \"centroid\" has no such limit.")
  need <- 32 * n^2 + if (inherits(d, "vornix_dist_file")) 4 * n^2 else 0
  free <- available_memory()
  if (need >= 2^28 && is.finite(free) && need > free)
    stop_arg("type", "\"median\" needs about ", format_bytes(need), " of memory for the ",
             "eigen-decomposition of ", format(n, big.mark = ","), " samples, but only ",
             format_bytes(free), " are available; type = \"centroid\" needs none.")
  d <- if (!is.null(keep)) dist_subset(d, keep)
    else dist_in_memory(d, "d", "type = \"median\"")
  # A file's distances are checked as they are read in memory.
  check_test_dist(d, "d")
}

# The squared distances of the samples of "dist" d to the spatial medians of
# their groups g, as vegan::betadisper() computes them: the principal axes
# of the double-centred matrix (formed natively with betadisper()'s
# arithmetic, so that eigen() gives its vectors), the medians searched
# natively (see C_spatial_median). Returns list(z2, eig, vectors,
# centroids), the last two on the first (up to 10) axes.
spatial_medians <- function(d, g, cpus) {
  n <- attr(d, "Size")
  B <- .Call(C_gower_matrix, d, cpus)
  e <- eigen(B, symmetric = TRUE)
  rm(B)
  tol <- sqrt(.Machine$double.eps)
  want <- abs(e$values) > max(tol, tol * e$values[1L])
  eig <- e$values[want]
  scale <- sqrt(abs(eig))
  res <- .Call(C_spatial_median, e$vectors, which(want), scale, sum(eig > 0),
               as.integer(g), cpus)
  axes <- seq_len(min(10L, length(eig)))
  names(eig) <- paste0("PCoA", seq_along(eig))
  vectors <- e$vectors[, which(want)[axes], drop = FALSE] * rep(scale[axes], each = n)
  dimnames(vectors) <- list(attr(d, "Labels"), names(eig)[axes])
  centroids <- res[[2L]][, axes, drop = FALSE]
  dimnames(centroids) <- list(levels(g), names(eig)[axes])
  list(z2 = res[[1L]], eig = eig, vectors = vectors, centroids = centroids)
}

# One-way analysis of variance of `y` by `group` and its permutation test as
# vegan::permutest.betadisper() makes it: the residuals from the group means
# are permuted and refitted (natively, a block of permutations per worker).
group_f_test <- function(y, group, perm, cpus = 1L) {
  n <- length(y)
  g <- nlevels(group)
  means <- as.vector(tapply(y, group, mean))
  fitted <- means[group]
  resid <- y - fitted
  mss0 <- sum((fitted - mean(y))^2)
  rss0 <- sum(resid^2)
  df1 <- g - 1
  df2 <- n - g
  f0 <- (mss0 / df1) / (rss0 / df2)
  nperm <- nrow(perm)
  f_perm <- if (nperm > 0)
    .Call(C_group_f_perm, as.double(resid), as.integer(group), perm, cpus)
  else numeric(0)
  p <- perm_p_value(f0, f_perm)
  tab <- data.frame(Df = c(df1, df2), `Sum Sq` = c(mss0, rss0),
                    `Mean Sq` = c(mss0 / df1, rss0 / df2), F = c(f0, NA),
                    N.Perm = c(nperm, NA), `Pr(>F)` = c(p, NA), check.names = FALSE,
                    row.names = c("Groups", "Residuals"))
  list(tab = tab, f_perm = f_perm)
}

# The pairwise comparisons of permutest(pairwise = TRUE): for every two
# groups, the t statistic of their distances with pooled variance, its
# p-value from the t distribution, and its permutation p-value from the
# permuted distances (not residuals, as in vegan), compared without a
# tolerance as vegan compares them. The means and variances of the groups
# under each permutation are computed natively, with the arithmetic of
# mean() and var(), so the permuted t values are vegan's to the bit.
pairwise_t_test <- function(z, group, perm, cpus) {
  lev <- levels(group)
  combin <- utils::combn(lev, 2L)
  i1 <- match(combin[1L, ], lev)
  i2 <- match(combin[2L, ], lev)
  size <- tabulate(group, length(lev))
  t_stat <- function(xbar, ybar, xvar, yvar, m, n) {
    pooled <- sqrt(((m - 1) * xvar + (n - 1) * yvar) / (m + n - 2))
    (xbar - ybar) / (pooled * sqrt(1 / m + 1 / n))
  }
  means <- vapply(lev, function(l) mean(z[group == l]), 0)
  vars <- vapply(lev, function(l) stats::var(z[group == l]), 0)
  t0 <- t_stat(means[i1], means[i2], vars[i1], vars[i2], size[i1], size[i2])
  tnames <- apply(combin, 2L, paste, collapse = "-")
  names(t0) <- tnames
  mom <- if (nrow(perm)) .Call(C_group_moments, as.double(z), as.integer(group), perm, cpus)
    else list(matrix(0, 0L, length(lev)), matrix(0, 0L, length(lev)))
  tperm <- matrix(0, nrow(perm), length(t0), dimnames = list(NULL, tnames))
  for (j in seq_along(t0))
    tperm[, j] <- t_stat(mom[[1L]][, i1[j]], mom[[1L]][, i2[j]], mom[[2L]][, i1[j]],
                         mom[[2L]][, i2[j]], size[i1[j]], size[i2[j]])
  df <- size[i1] + size[i2] - 2L
  permuted <- (colSums(sweep(abs(tperm), 2L, abs(t0), ">=")) + 1) / (nrow(tperm) + 1)
  observed <- stats::setNames(2 * stats::pt(-abs(t0), df), tnames)
  list(statistic = stats::setNames(t0, paste(tnames, "(t)")),
       pairwise = list(observed = observed, permuted = permuted), perm = tperm)
}

#' @export
print.vornix_dispersion <- function(x, digits = max(getOption("digits") - 3L, 3L), ...) {
  to <- if (identical(x$type, "centroid")) "centroid" else "median"
  cat(sprintf("Homogeneity of multivariate dispersions (distances to group %ss%s)\n\n", to,
              if (isTRUE(x$bias.adjust)) ", adjusted for small groups" else ""))
  if (!is.null(x$call))
    cat(strwrap(paste("Call:", paste(deparse(x$call), collapse = " "))), "", sep = "\n")
  if (!is.null(x$eig))
    cat(sprintf("No. of positive eigenvalues: %d\nNo. of negative eigenvalues: %d\n\n",
                sum(x$eig > 0), sum(x$eig < 0)))
  cat("Average distance to ", to, ":\n", sep = "")
  print(x$group.distances, digits = digits)
  cat("\nPermutation test for homogeneity of multivariate dispersions\n")
  cat(permutation_heading(x$control), "\n", sep = "")
  cat("Response: Distances\n")
  stats::printCoefmat(x$tab, digits = digits, na.print = "", cs.ind = NULL, tst.ind = 4L,
                      zap.ind = integer(), P.values = TRUE, has.Pvalue = TRUE)
  if (!is.null(x$pairwise)) {
    cat("\nPairwise comparisons:\n",
        "(Observed p-value below diagonal, permuted p-value above diagonal)\n", sep = "")
    lev <- levels(x$group)
    mat <- matrix(NA_real_, length(lev), length(lev), dimnames = list(lev, lev))
    mat[lower.tri(mat)] <- x$pairwise$observed
    mat <- t(mat)
    mat[lower.tri(mat)] <- x$pairwise$permuted
    stats::printCoefmat(t(mat), na.print = "", digits = digits)
  }
  invisible(x)
}

#' Analyses and figures of a dispersion test
#'
#' `betadisper()`'s methods for a [dispersion_test()] result: `anova()`, the
#' parametric analysis of variance of the distances by group (the F-test of
#' `anova(betadisper(...))`); `TukeyHSD()`, Tukey's honest significant
#' differences between the mean distances of the groups; `boxplot()`, the
#' distances by group; `plot()`, the samples and the medians or centroids of
#' their groups on two principal axes, each sample joined to its group's
#' median or centroid, with the convex hull (or a confidence ellipse) of
#' every group.
#'
#' `plot()` draws the axes of the principal coordinates of the distances:
#' for `type = "median"` those of the test (kept in the result, the first
#' 10), for `type = "centroid"` those of [pcoa_dist()] of the distances
#' (computed when drawn; the centroid of a group on two axes is the mean of
#' its samples there). An axis may point the other way than in
#' `vegan::plot.betadisper()`: the sign of an eigenvector is arbitrary.
#' Groups take the colour-blind-safe Okabe-Ito palette, as in
#' [plot.vornix_pcoa()].
#'
#' @param object,x a "vornix_dispersion" result of [dispersion_test()].
#' @param which,ordered,conf.level as for [stats::TukeyHSD()].
#' @param axes the two principal axes to draw.
#' @param cex,pch,col size, symbols and colours of the samples (one per
#'   group).
#' @param lty,lwd line type and width of the hulls and ellipses.
#' @param hull draw the convex hull of each group.
#' @param ellipse draw a covariance ellipse around each group's median or
#'   centroid; `conf` sets its coverage under a bivariate normal (one
#'   standard deviation without it).
#' @param conf the confidence level of the ellipses, e.g. 0.95.
#' @param segments join each sample to its group's median or centroid.
#' @param seg.col,seg.lty,seg.lwd colour, type and width of those segments.
#' @param label label the medians or centroids with their group.
#' @param label.cex size of the labels.
#' @param xlab,ylab,main,sub axis labels and titles.
#' @param ... passed to [stats::anova()] (`anova()`), [stats::TukeyHSD()],
#'   [graphics::boxplot()] or [graphics::plot()].
#' @return `anova()`: an "anova" table. `TukeyHSD()`: a "TukeyHSD" object.
#'   `boxplot()`: the statistics of [graphics::boxplot()], invisibly.
#'   `plot()`: a list of the coordinates drawn (`sites`, `centroids`),
#'   invisibly.
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5, 1, 2, 7, 0, 0, 0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2, 2, 2, 2, 2, 2, 5, 1, 0, 0, 3,
#'                    1, 1, 4, 2, 0, 0, 5, 3, 1, 2), nrow = 8, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:8), letters[1:5]))
#' disp <- dispersion_test(beta_div(counts, "bray"), rep(c("a", "b"), each = 4),
#'                         permutations = 99)
#' anova(disp)
#' TukeyHSD(disp)
#' boxplot(disp)
#' plot(disp)
#' @importFrom stats anova
#' @export
anova.vornix_dispersion <- function(object, ...) {
  model <- data.frame(Distances = object$distances, Groups = object$group)
  stats::anova(stats::lm(Distances ~ Groups, data = model), ...)
}

#' @rdname anova.vornix_dispersion
#' @importFrom stats TukeyHSD
#' @export
TukeyHSD.vornix_dispersion <- function(x, which = "group", ordered = FALSE, conf.level = 0.95,
                                       ...) {
  model <- data.frame(distances = x$distances, group = x$group)
  fit <- stats::aov(distances ~ group, data = model)
  stats::TukeyHSD(fit, which = which, ordered = ordered, conf.level = conf.level, ...)
}

#' @rdname anova.vornix_dispersion
#' @importFrom graphics boxplot
#' @export
boxplot.vornix_dispersion <- function(x, ylab = NULL, ...) {
  if (is.null(ylab))
    ylab <- paste("Distance to", if (identical(x$type, "centroid")) "centroid" else "median")
  model <- data.frame(distances = x$distances, group = x$group)
  invisible(graphics::boxplot(distances ~ group, data = model, ylab = ylab, ...))
}

#' @rdname anova.vornix_dispersion
#' @export
plot.vornix_dispersion <- function(x, axes = c(1, 2), cex = 0.7, pch = NULL, col = NULL,
                                   lty = "solid", lwd = 1, hull = TRUE, ellipse = FALSE,
                                   conf = NULL, segments = TRUE, seg.col = "grey",
                                   seg.lty = lty, seg.lwd = lwd, label = TRUE,
                                   label.cex = 1, xlab = NULL, ylab = NULL, main = NULL,
                                   sub = NULL, ...) {
  if (is.null(main)) main <- deparse1(substitute(x))
  if (is.null(sub) && !is.null(x$method)) sub <- sprintf("method = \"%s\"", x$method)
  sc <- dispersion_scores(x, axes)
  lev <- levels(x$group)
  ng <- length(lev)
  gi <- as.integer(x$group)
  if (is.null(col)) col <- group_colours(ng)
  col <- rep_len(col, ng)
  if (is.null(pch)) pch <- seq_len(ng)
  pch <- rep_len(pch, ng)
  seg.col <- rep_len(seg.col, ng)
  if (is.null(xlab)) xlab <- paste("PCoA", axes[1L])
  if (is.null(ylab)) ylab <- paste("PCoA", axes[2L])
  sites <- sc$sites
  cen <- sc$centroids
  graphics::plot(rbind(sites, cen), asp = 1, type = "n", xlab = xlab, ylab = ylab,
                 main = main, sub = sub, ...)
  scale <- if (is.null(conf)) 1 else sqrt(stats::qchisq(conf, df = 2))
  for (j in seq_len(ng)) {
    take <- gi == j
    s <- sites[take, , drop = FALSE]
    if (segments)
      graphics::segments(cen[j, 1L], cen[j, 2L], s[, 1L], s[, 2L], col = seg.col[j],
                         lty = seg.lty, lwd = seg.lwd)
    if (hull && nrow(s) > 1L) {
      h <- grDevices::chull(s)
      graphics::polygon(s[h, , drop = FALSE], border = col[j], lty = lty, lwd = lwd)
    }
    if (ellipse && nrow(s) > 1L)
      graphics::lines(covariance_ellipse(s, cen[j, ], scale), col = col[j], lty = lty,
                      lwd = lwd)
    graphics::points(cen[j, 1L], cen[j, 2L], pch = 16, cex = 1, col = col[j])
  }
  graphics::points(sites, pch = pch[gi], cex = cex, col = col[gi])
  if (label) boxed_labels(cen, lev, col, label.cex)
  invisible(sc)
}

# The coordinates plot() draws: the samples and their groups' medians or
# centroids on two axes.
dispersion_scores <- function(x, axes) {
  if (!is.null(x$vectors)) {
    check_axes(axes, x$vectors)
    return(list(sites = x$vectors[, axes, drop = FALSE],
                centroids = x$centroids[, axes, drop = FALSE]))
  }
  d <- x$dist
  if (is.null(d)) stop_arg("x", "holds no distances to draw.")
  if (!is.null(x$keep)) d <- dist_subset(d, x$keep)
  if (!is.numeric(axes) || length(axes) != 2L || anyNA(axes) || any(axes < 1) ||
      max(axes) > test_size(d) - 1)
    stop_arg("axes", "must be two axes between 1 and ", test_size(d) - 1, ".")
  ord <- suppressWarnings(pcoa_dist(d, k = max(axes)))
  check_axes(axes, ord$points)
  sites <- ord$points[, axes, drop = FALSE]
  centroids <- rowsum(sites, x$group) / as.vector(table(x$group))
  list(sites = sites, centroids = centroids)
}

# The points of the covariance ellipse of the rows of `s` around `centre`,
# `scale` standard deviations wide.
covariance_ellipse <- function(s, centre, scale, points = 100) {
  cv <- stats::cov.wt(s, center = centre)$cov
  theta <- (0:points) * 2 * pi / points
  circle <- cbind(cos(theta), sin(theta))
  e <- eigen(cv, symmetric = TRUE)
  root <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), 2L) %*% t(e$vectors)
  sweep(scale * circle %*% root, 2L, centre, "+")
}

# Labels in white boxes framed in their colour, at the points xy.
boxed_labels <- function(xy, labels, col, cex) {
  w <- graphics::strwidth(labels, cex = cex) * 0.6 + graphics::strwidth("m", cex = cex) * 0.3
  h <- graphics::strheight(labels, cex = cex) * 0.6 + graphics::strheight("x", cex = cex) * 0.4
  graphics::rect(xy[, 1L] - w, xy[, 2L] - h, xy[, 1L] + w, xy[, 2L] + h, col = "white",
                 border = col)
  graphics::text(xy[, 1L], xy[, 2L], labels, col = col, cex = cex)
}
