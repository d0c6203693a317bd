#' PERMANOVA between every pair of groups
#'
#' A one-factor PERMANOVA for each pair of groups on the samples of the
#' pair, as the widely used loop of `vegan::adonis2()` over pairs
#' (pairwiseAdonis) makes it, with p-values adjusted for the number of
#' pairs. Each pair's Df, SumOfSqs, F and R2 are those of `adonis2()` on the
#' distances of its samples, and its p-value too given the same
#' permutations: after one `set.seed()`, the permutations of each pair's
#' samples are drawn in turn, pair after pair (in the order of
#' `combn(unique(group), 2)`, groups in the order they first appear), as
#' the loop's calls of `adonis2()` draw them.
#'
#' The distances are read where they are: no "dist" of the pair's samples is
#' formed. The one-factor kernel of [permanova()] runs on the pair's samples
#' alone, reading their distances in the packed triangle as it squares them,
#' with sums in double-double as [permanova()] computes them.
#'
#' @param d a "dist" object (from [beta_div()], [unifrac()],
#'   `vegan::vegdist()` or `stats::dist()`) or the handle of a file of
#'   distances (see [vornix_disk]), streamed once per pair.
#' @param group the group of every sample (a factor, or values taken as
#'   one); at least 2 groups.
#' @param permutations a number of permutations or a `permute::how()`
#'   design, applied to the samples of each pair in turn.
#' @param strata a grouping of the samples within which they are permuted
#'   (its values for the pair's samples, in each pair).
#' @param p.adjust the adjustment of the p-values for multiple pairs: one of
#'   `stats::p.adjust.methods` (default `"holm"`, as pairwiseAdonis).
#' @inheritParams vornix-params
#' @return A data frame with a row per pair of groups: `pairs` ("a vs b"),
#'   `Df`, `SumOfSqs`, `F`, `R2`, `p.value` and `p.adjusted`.
#' @seealso [permanova()].
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5, 1, 2, 7, 0, 0, 0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2, 2, 2, 2, 2, 2, 5, 1, 0, 0, 3,
#'                    1, 4, 4, 0, 2, 0, 5, 3, 1, 1), nrow = 8, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:8), letters[1:5]))
#' d <- beta_div(counts, "bray")
#' set.seed(1)
#' permanova_pairwise(d, rep(c("x", "y", "z", "x"), each = 2), permutations = 99)
#' @export
permanova_pairwise <- function(d, group, permutations = 999, strata = NULL, p.adjust = "holm",
                               cpus = NULL) {
  d <- check_test_input(d, "d")
  n <- test_size(d)
  g <- check_groups(group, n, "group", singletons = TRUE)
  check_labels(d, names(group), "group", "names")
  # Names are matched without regard to case ("BH" or "bh").
  adjust <- match_choice(p.adjust, stats::setNames(stats::p.adjust.methods,
                                                   tolower(stats::p.adjust.methods)), "p.adjust")
  if (is.matrix(permutations))
    stop_arg("permutations", "must be a number of permutations or a permute::how() design: ",
             "each pair permutes its own samples.")
  if (!is.null(strata) && length(strata) != n)
    stop_arg("strata", "must have one value per sample (", n, "), not ", length(strata), ".")
  cpus <- check_cpus(cpus)
  # Pairs in the order of first appearance of their groups, as pairwiseAdonis
  # forms them.
  pairs <- utils::combn(unique(as.character(g)), 2L)
  rows <- lapply(seq_len(ncol(pairs)), function(k) {
    inside <- which(g %in% pairs[, k])
    m <- length(inside)
    if (m < 3L)
      stop_arg("group", "has groups \"", pairs[1L, k], "\" and \"", pairs[2L, k],
               "\" with ", m, " samples together; a pair needs at least 3.")
    perm <- permutation_matrix(permutations, m, if (!is.null(strata)) strata[inside])
    # Group 0: left out (the permutations are of the pair's samples).
    code <- integer(n)
    code[inside] <- match(as.character(g[inside]), pairs[, k])
    ss <- if (inherits(d, "vornix_dist_file"))
      permanova_file(d, NULL, code, perm, cpus, "d")
    else with_progress(.Call(C_permanova_ss, d, NULL, code, perm, cpus), "Pairwise PERMANOVA")
    total <- attr(ss, "total")
    f <- ss[, 1L] / ((total - ss[, 1L]) / (m - 2))
    data.frame(pairs = paste(pairs[1L, k], "vs", pairs[2L, k]), Df = 1, SumOfSqs = ss[1L, 1L],
               F = f[1L], R2 = ss[1L, 1L] / total,
               p.value = if (nrow(perm)) perm_p_value(f[1L], f[-1L]) else NA_real_)
  })
  out <- do.call(rbind, rows)
  out$p.adjusted <- stats::p.adjust(out$p.value, method = adjust)
  out
}
