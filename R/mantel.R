#' Mantel test between two distance matrices
#'
#' The Mantel statistic, the correlation between the distances of two
#' distance matrices over the same samples, with a permutation test that
#' permutes the samples of the first: `vegan::mantel()`'s statistic and,
#' given the same permutations (or the same `set.seed()`), its p-value.
#'
#' `method = "pearson"` and `"spearman"` (the Pearson correlation of the
#' ranks, ties getting their mean rank as in `cor()`): neither distance
#' matrix is expanded to n x n; the permuted cross-products are computed by
#' multithreaded native code on the packed distances, with working memory of
#' a few rows of n per thread. The ranks of each "dist" are computed once
#' and take as much memory as the distances themselves.
#'
#' `method = "kendall"`: Kendall's rank correlation tau-b, as `cor(method =
#' "kendall")`, by Knight's algorithm, in \eqn{O(m \log m)}{O(m log m)} time
#' per permutation for m pairs of distances where `cor()` takes
#' \eqn{O(m^2)}{O(m^2)}. Every permutation is computed whole by one thread,
#' which needs some 12 bytes per pair of distances, besides a dense
#' matrix of n x n integers shared by all.
#'
#' `na.rm = TRUE` leaves out the pairs where either distance is missing, as
#' `mantel(na.rm = TRUE)` does (`cor(use = "complete.obs")`): as the
#' missing distances of x move with each permutation, the pairs kept, their
#' means and their ranks are those of each permutation, computed as for
#' Kendall's tau (8 bytes per pair and thread). The statistic is then
#' `cor()`'s to the bit.
#'
#' @param x,y the distances of the same samples in the same order: "dist"
#'   objects (from [beta_div()], [unifrac()], `vegan::vegdist()` or
#'   `stats::dist()`), square matrices of distances (their lower triangle is
#'   used, as `as.dist()` uses it), or handles of files of distances (see
#'   [vornix_disk]). The Mantel test reads a file into memory, when its
#'   distances fit there: each permutation pairs every distance with one from
#'   anywhere in the other matrix, which no pass over a file in order can
#'   serve.
#' @param method `"pearson"` (default), `"spearman"` or `"kendall"`.
#' @param permutations a number of permutations, a `permute::how()` design or
#'   a matrix with one permutation of the samples per row; 0 for no test.
#' @param strata a grouping within which samples are permuted.
#' @param na.rm `TRUE` to leave out the pairs of samples with a missing
#'   distance in `x` or `y`; `FALSE` (default) refuses missing distances.
#' @inheritParams vornix-params
#' @return A list of class "vornix_mantel", as `vegan::mantel()` returns:
#'   `call`, `method` (the correlation's name), `statistic` (the Mantel r),
#'   `signif` (the permutation p-value: the share of permuted statistics at
#'   least as large, the observed one included), `perm` (the permuted
#'   statistics), `permutations` (their number) and `control` (the
#'   permutation design). `print()` shows the upper quantiles of the
#'   permuted statistics, as vegan's does.
#' @references Mantel, N. (1967) The detection of disease clustering and a
#'   generalized regression approach. Cancer Research 27, 209-220.
#'
#'   Knight, W. R. (1966) A computer method for calculating Kendall's tau
#'   with ungrouped data. Journal of the American Statistical Association
#'   61, 436-439.
#' @examples
#' set.seed(1)
#' x <- matrix(rexp(60), 12, dimnames = list(paste0("s", 1:12), NULL))
#' d1 <- beta_div(x, "bray")
#' d2 <- stats::dist(x[, 1:2])
#' mantel_test(d1, d2, permutations = 99)
#' mantel_test(d1, as.matrix(d2), method = "kendall", permutations = 99)
#' @export
mantel_test <- function(x, y, method = "pearson", permutations = 999, strata = NULL,
                        na.rm = FALSE, cpus = NULL) {
  call <- match.call()
  method <- match_choice(method, c(pearson = "pearson", spearman = "spearman",
                                   kendall = "kendall"), "method")
  check_scalar(na.rm, "na.rm", "flag")
  # The call that puts y in the order of x, for a mismatch of labels.
  fix <- if (inherits(y, c("dist", "vornix_dist_file")))
    sprintf("dist_subset(%s, labels(%s))", arg_text(substitute(y), "y"),
            arg_text(substitute(x), "x"))
  # Ranks do not overflow: only Pearson's statistic bounds the distances.
  x <- mantel_dist(x, "x", na.rm, method == "pearson")
  y <- mantel_dist(y, "y", na.rm, method == "pearson")
  n <- attr(x, "Size")
  if (attr(y, "Size") != n)
    stop_arg("y", "holds distances between ", attr(y, "Size"), " samples, but `x` between ",
             n, ".")
  check_labels(x, attr(y, "Labels"), "y", "labels", fix)
  cpus <- check_cpus(cpus)
  perm <- permutation_matrix(permutations, n, strata)
  if (method == "kendall" || isTRUE(attr(x, "missing")) || isTRUE(attr(y, "missing"))) {
    r <- mantel_gathered(x, y, method, perm, cpus)
  } else {
    if (method == "spearman") {
      x <- structure(rank(x), class = "dist", Size = n)
      y <- structure(rank(y), class = "dist", Size = n)
    }
    means <- c(mean(x), mean(y))
    cross <- with_progress(
      .Call(C_mantel_cross, x, y, means, perm, cpus), "Mantel test")
    r <- as.vector(cross) / sqrt(attr(cross, "sxx") * attr(cross, "syy"))
  }
  stat <- r[1L]
  perm_r <- r[-1L]
  # vegan::mantel() reports no significance without permutations.
  structure(list(call = call,
                 method = switch(method, pearson = "Pearson's product-moment correlation",
                                 spearman = "Spearman's rank correlation rho",
                                 kendall = "Kendall's rank correlation tau"),
                 statistic = stat,
                 signif = if (nrow(perm)) perm_p_value(stat, perm_r) else NA_real_,
                 perm = if (nrow(perm)) perm_r, permutations = nrow(perm),
                 control = attr(perm, "control")),
            class = "vornix_mantel")
}

#' @export
print.vornix_mantel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nMantel statistic based on", x$method, "\n")
  if (!is.null(x$call)) cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("\nMantel statistic r: ", formatC(x$statistic, digits = digits), "\n", sep = "")
  if (x$permutations) {
    cat("      Significance:", format.pval(x$signif), "\n\n")
    cat("Upper quantiles of permutations (null model):\n")
    print(stats::quantile(x$perm, c(0.9, 0.95, 0.975, 0.99), na.rm = TRUE), digits = 3)
    cat(permutation_heading(x$control))
  }
  cat("\n")
  invisible(x)
}

# The distances given to mantel_test() as a checked "dist" of doubles: a
# "dist", a square matrix (its lower triangle, as as.dist() takes it) or a
# file read into memory. With na.rm = TRUE missing distances are allowed,
# and attribute "missing" says there are some. `squared`: distances are
# bounded as for sums of their squares.
mantel_dist <- function(d, arg, na.rm, squared) {
  d <- mantel_input(d, arg)
  if (is.matrix(d) || is.data.frame(d)) {
    if (nrow(d) != ncol(d))
      stop_arg(arg, "is a ", nrow(d), " x ", ncol(d), " matrix; a matrix of distances must ",
               "be square.")
    d <- stats::as.dist(as.matrix(d))
  }
  what <- "must be a \"dist\" object or a square matrix of distances"
  if (!inherits(d, "dist") || !is.numeric(d) || !length(d) || !is.na(min(d)))
    return(check_test_dist(d, arg, what, squared = squared))
  if (!na.rm)
    stop_arg(arg, "holds missing distances; na.rm = TRUE leaves out the pairs where either ",
             "is missing.")
  if (all(is.na(d))) stop_arg(arg, "holds only missing distances.")
  # The other checks, on the distances that are there.
  check_test_dist(replace(d, is.na(d), 0), arg, what, squared = squared)
  if (!is.double(d)) storage.mode(d) <- "double"
  attr(d, "missing") <- TRUE
  d
}

# A file of distances given to mantel_test() is read into memory: every
# permutation pairs each distance of `y` with a distance of `x` anywhere in
# the matrix, which a pass over the file in order cannot serve.
mantel_input <- function(d, arg) dist_in_memory(d, arg, "the Mantel test")

# The distances of a file (a "vornix_dist_file" handle; anything else is
# returned as it is) read into a "dist" for `who`, which needs them in
# memory; one-line errors name `arg` when they do not fit or the file is
# incomplete.
dist_in_memory <- function(d, arg, who) {
  if (!inherits(d, "vornix_dist_file")) return(d)
  short <- memory_shortfall(d$size)
  if (!is.null(short))
    stop_arg(arg, "is a file of distances that ", who, " must hold in memory, but ", short,
             ".")
  read_whole(d, arg)
}

# The Mantel statistics of Kendall's tau, or of any method with missing
# distances left out, natively (C_mantel_gather): the distances as codes
# (their positions among the increasing distinct values, NA for missing),
# the first value unpermuted.
mantel_gathered <- function(x, y, method, perm, cpus) {
  n <- attr(x, "Size")
  m <- n * (n - 1) / 2
  if (m >= .Machine$integer.max)
    stop_arg("method", "\"", method, "\" with missing distances or Kendall's tau handles up ",
             "to 65,536 samples; here there are ", format(n, big.mark = ","), ".")
  workers <- min(cpus, nrow(perm) + 1)
  need <- 4 * n^2 + 8 * m + workers * m * if (method == "kendall") 12 else 8
  free <- available_memory()
  if (need >= 2^28 && is.finite(free) && need > free)
    stop_arg("cpus", "is ", cpus, ": the Mantel test by ", method, " correlation of ",
             format(n, big.mark = ","), " samples then needs about ", format_bytes(need),
             " of memory, but only ", format_bytes(free), " are available; use fewer `cpus`.")
  # Plain vectors: match() would compare a classed object as text.
  x <- as.vector(x)
  y <- as.vector(y)
  ux <- sort(unique(x))
  uy <- sort(unique(y))
  code <- c(pearson = 1L, spearman = 2L, kendall = 3L)[[method]]
  with_progress(.Call(C_mantel_gather, n, match(x, ux), match(y, uy), ux, uy, code, perm,
                      cpus), "Mantel test")
}
