#' Homogeneity of group dispersions: distances to group centroids and their
#' permutation F-test
#'
#' The multivariate dispersion test of Anderson (2006) in its centroid form:
#' the distance of every sample to the centroid of its group in the
#' principal-coordinate space of the distances, and a permutation test of
#' whether the mean distance differs between groups. PERMANOVA
#' ([permanova()]) assumes equal dispersions; a significant difference here
#' means that a significant PERMANOVA may reflect spread rather than
#' location.
#'
#' The distances equal `vegan::betadisper(d, group, type = "centroid")$distances`
#' and the test equals `vegan::permutest()` of that object (F and, given the
#' same permutations, the p-value), but no eigen-decomposition and no n x n
#' matrix are made. The squared distance of sample i to the centroid of its
#' group g of \eqn{n_g}{n_g} samples follows from the distances alone:
#' \deqn{z_i^2 = \frac{1}{n_g}\sum_{k \in g} d_{ik}^2 - \frac{1}{n_g^2}\sum_{k<l \in g} d_{kl}^2,}{z_i^2 = (1/n_g) sum_{k in g} d_ik^2 - (1/n_g^2) sum_{k<l in g} d_kl^2,}
#' which is the positive axes' part less the negative axes' part of
#' `betadisper()`; as there, a negative value (possible with non-Euclidean
#' distances) gives a distance of 0, with a warning. One multithreaded pass
#' over the packed distances computes all of them.
#'
#' **Centroid, not spatial median.** `betadisper()` measures by default the
#' distance to the spatial median of each group, which needs an iterative
#' search in the full principal-coordinate space (all n axes, hence the
#' eigen-decomposition of the n x n matrix). The centroid has the closed form
#' above, so it scales to the sizes of the other vornix functions; it is the
#' form of Anderson's original PERMDISP (and `type = "centroid"` of
#' `betadisper()`). The two differ little unless groups hold outliers, to
#' which the median is less sensitive.
#'
#' @param d a "dist" object (from [beta_div()], [unifrac()],
#'   `vegan::vegdist()` or `stats::dist()`), or the handle of a file of
#'   distances (see [vornix_disk]), which is read in one pass, a block of
#'   distances at a time (1 GiB by default, `options(vornix.block_memory)`);
#'   the result is the same, bit for bit, as from the "dist".
#' @param group the group of each sample (a factor, or a vector turned into
#'   one), in the order of the distances; every group needs 2 samples or
#'   more. When `group` has names, they must be the labels of `d`.
#' @param permutations a number of permutations, a `permute::how()` design or
#'   a matrix with one permutation of the samples per row, drawn as
#'   `vegan::permutest()` draws them; 0 for no test.
#' @param strata a grouping within which samples are permuted.
#' @inheritParams vornix-params
#' @return A list of class "vornix_dispersion":
#'   \item{distances}{the distance of each sample to its group centroid,
#'     named by the labels of `d`.}
#'   \item{group}{the groups, as a factor.}
#'   \item{group.distances}{the mean distance to the centroid per group.}
#'   \item{tab}{the analysis of variance table of the distances with the
#'     permutation p-value, as `permutest()` gives it: rows "Groups" and
#'     "Residuals", columns Df, Sum Sq, Mean Sq, F, N.Perm and Pr(>F).}
#'   \item{F.perm}{the permuted F values.}
#' @references Anderson, M. J. (2006) Distance-based tests for homogeneity of
#'   multivariate dispersions. Biometrics 62, 245-253.
#' @seealso [permanova()].
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5, 1, 2, 7, 0, 0, 0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2, 2, 2, 2, 2, 2, 5, 1, 0, 0, 3), nrow = 6, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:6), letters[1:5]))
#' d <- beta_div(counts, "bray")
#' dispersion_test(d, c("a", "a", "a", "b", "b", "b"), permutations = 99)
#' @export
dispersion_test <- function(d, group, permutations = 999, strata = NULL, cpus = NULL) {
  d <- check_test_input(d, "d")
  n <- test_size(d)
  group <- check_groups(group, n, "group")
  check_labels(d, names(group), "group", "names")
  cpus <- check_cpus(cpus)
  z2 <- if (inherits(d, "vornix_dist_file"))
    centroid_dist_file(d, as.integer(group), cpus, "d")
  else with_progress(.Call(C_centroid_dist, d, as.integer(group), cpus),
                     "Distances to centroids")
  if (any(z2 < 0)) {
    warning("some squared distances are negative and changed to zero", call. = FALSE)
    z2[z2 < 0] <- 0
  }
  z <- sqrt(z2)
  names(z) <- test_labels(d)
  perm <- permutation_matrix(permutations, n, strata)
  test <- group_f_test(z, group, perm, cpus)
  structure(list(distances = z, group = group,
                 group.distances = tapply(z, group, mean),
                 tab = test$tab, F.perm = test$f_perm, control = attr(perm, "control")),
            class = "vornix_dispersion")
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

#' @export
print.vornix_dispersion <- function(x, digits = max(getOption("digits") - 3L, 3L), ...) {
  cat("Homogeneity of multivariate dispersions (distances to group centroids)\n\n")
  cat("Average distance to centroid:\n")
  print(x$group.distances, digits = digits)
  cat("\nPermutation test for homogeneity of multivariate dispersions\n")
  cat(permutation_heading(x$control), "\n", sep = "")
  stats::printCoefmat(x$tab, digits = digits, na.print = "", cs.ind = NULL, tst.ind = 4L,
                      zap.ind = integer(), P.values = TRUE, has.Pvalue = TRUE)
  invisible(x)
}
