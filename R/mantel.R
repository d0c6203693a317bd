#' Mantel test between two distance matrices
#'
#' The Mantel statistic, the correlation between the distances of two
#' "dist" objects over the same samples, with a permutation test that
#' permutes the samples of the first: `vegan::mantel()`'s statistic and,
#' given the same permutations (or the same `set.seed()`), its p-value.
#' Neither distance matrix is expanded to n x n: the permuted
#' cross-products are computed by multithreaded native code on the packed
#' distances, with working memory of a few rows of n per thread.
#'
#' `method = "spearman"` correlates the ranks of the distances (ties get
#' their mean rank, as in `cor()`); the ranks of each "dist" are computed
#' once and take as much memory as the distances themselves.
#'
#' @param x,y "dist" objects of the same samples in the same order (from
#'   [beta_div()], [unifrac()], `vegan::vegdist()` or `stats::dist()`), or
#'   handles of files of distances (see [vornix_disk]). The Mantel test
#'   reads a file into memory, when its distances fit there: each
#'   permutation pairs every distance with one from anywhere in the other
#'   matrix, which no pass over a file in order can serve.
#' @param method `"pearson"` (default) or `"spearman"`.
#' @param permutations a number of permutations, a `permute::how()` design or
#'   a matrix with one permutation of the samples per row; 0 for no test.
#' @param strata a grouping within which samples are permuted.
#' @inheritParams vornix-params
#' @return A list of class "vornix_mantel": `statistic` (the Mantel r),
#'   `signif` (the permutation p-value: the share of permuted statistics at
#'   least as large, the observed one included), `perm` (the permuted
#'   statistics), `permutations` (their number), `method` and `control`.
#' @references Mantel, N. (1967) The detection of disease clustering and a
#'   generalized regression approach. Cancer Research 27, 209-220.
#' @examples
#' set.seed(1)
#' x <- matrix(rexp(60), 12, dimnames = list(paste0("s", 1:12), NULL))
#' d1 <- beta_div(x, "bray")
#' d2 <- stats::dist(x[, 1:2])
#' mantel_test(d1, d2, permutations = 99)
#' @export
mantel_test <- function(x, y, method = "pearson", permutations = 999, strata = NULL,
                        cpus = NULL) {
  method <- match_choice(method, c(pearson = "pearson", spearman = "spearman"), "method")
  x <- check_test_dist(mantel_input(x, "x"), "x")
  y <- check_test_dist(mantel_input(y, "y"), "y")
  n <- attr(x, "Size")
  if (attr(y, "Size") != n)
    stop_arg("y", "holds distances between ", attr(y, "Size"), " samples, but `x` between ",
             n, ".")
  check_labels(x, attr(y, "Labels"), "y", "labels")
  cpus <- check_cpus(cpus)
  if (method == "spearman") {
    x <- structure(rank(x), class = "dist", Size = n)
    y <- structure(rank(y), class = "dist", Size = n)
  }
  perm <- permutation_matrix(permutations, n, strata)
  means <- c(mean(x), mean(y))
  cross <- with_progress(
    .Call(C_mantel_cross, x, y, means, perm, cpus), "Mantel test")
  r <- as.vector(cross) / sqrt(attr(cross, "sxx") * attr(cross, "syy"))
  stat <- r[1L]
  perm_r <- r[-1L]
  # vegan::mantel() reports no significance without permutations.
  structure(list(statistic = stat,
                 signif = if (nrow(perm)) perm_p_value(stat, perm_r) else NA_real_,
                 perm = if (nrow(perm)) perm_r, permutations = nrow(perm),
                 method = switch(method, pearson = "Pearson's product-moment correlation",
                                 spearman = "Spearman's rank correlation rho"),
                 control = attr(perm, "control")),
            class = "vornix_mantel")
}

#' @export
print.vornix_mantel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nMantel statistic based on", x$method, "\n\n")
  cat("Mantel statistic r: ", formatC(x$statistic, digits = digits), "\n")
  cat("      Significance:", format.pval(x$signif), "\n\n")
  cat(permutation_heading(x$control), "\n", sep = "")
  invisible(x)
}

# A file of distances given to mantel_test() is read into memory: every
# permutation pairs each distance of `y` with a distance of `x` anywhere in
# the matrix, which a pass over the file in order cannot serve.
mantel_input <- function(d, arg) {
  if (!inherits(d, "vornix_dist_file")) return(d)
  short <- memory_shortfall(d$size)
  if (!is.null(short))
    stop_arg(arg, "is a file of distances that the Mantel test must hold in memory, but ",
             short, ".")
  as.dist(d)
}
