#' Analysis of similarities (ANOSIM) on distances
#'
#' Clarke's ANOSIM statistic \eqn{R = (\bar r_B - \bar r_W) / (m / 2)}{R =
#' (rB - rW) / (m / 2)}, where \eqn{\bar r_B}{rB} and \eqn{\bar r_W}{rW} are
#' the mean ranks of the distances between and within groups and m the
#' number of pairs, with a permutation test: `vegan::anosim()`'s statistic
#' and, after the same `set.seed()` (or with the same matrix of
#' permutations), its p-value.
#'
#' The distances are ranked once (ties take their mean rank, as `rank()`
#' gives them). Every permutation only moves the group labels, and the sum
#' of the ranks within groups decides R; these sums are computed by
#' multithreaded native code on the packed ranks, a block of up to 256
#' permutations per pass, with working memory of some bytes per sample and
#' permutation of a block. Results do not depend on `cpus`.
#'
#' A group may hold a single sample (it has no pairs within), as in vegan;
#' at least one group must hold two.
#'
#' @param d a "dist" object (from [beta_div()], [unifrac()],
#'   `vegan::vegdist()` or `stats::dist()`), or the handle of a file of
#'   distances (see [vornix_disk]), read into memory when it fits there.
#' @param group the group of every sample, in the order of the distances
#'   (a factor, or values turned into one); at least 2 groups, no missing
#'   values.
#' @param permutations a number of permutations, a `permute::how()` design or
#'   a matrix with one permutation of the samples (1..n) per row; 0 for no
#'   test.
#' @param strata a grouping of the samples within which they are permuted
#'   (the blocks of a `permute::how()` design that has none).
#' @inheritParams vornix-params
#' @return A list of class "vornix_anosim" with the fields of
#'   `vegan::anosim()`'s result: `call`, `statistic` (R), `signif` (the
#'   p-value: the share of permuted statistics at least as large, the
#'   observed one included), `perm` (the permuted statistics), `permutations`,
#'   `class.vec` (a factor giving, for every distance, "Between" or the group
#'   it lies within), `dis.rank` (the ranks of the distances), `dissimilarity`
#'   (the distances' "method") and `control` (the permutation design).
#'   `summary()` adds the quantiles of the ranks within each group and
#'   between groups; `plot()` draws them as vegan's box plot.
#' @references Clarke, K. R. (1993) Non-parametric multivariate analysis of
#'   changes in community structure. Australian Journal of Ecology 18,
#'   117-143.
#' @seealso [mrpp_test()], [permanova()], [simper_taxa()].
#' @examples
#' set.seed(1)
#' x <- matrix(rpois(120, 4), 12, dimnames = list(paste0("s", 1:12), NULL))
#' d <- beta_div(x, "bray")
#' site <- rep(c("a", "b", "c"), each = 4)
#' res <- anosim_test(d, site, permutations = 99)
#' res
#' summary(res)
#' @export
anosim_test <- function(d, group, permutations = 999, strata = NULL, cpus = NULL) {
  call <- match.call()
  d <- check_group_dist(d, "d", "ANOSIM")
  n <- attr(d, "Size")
  group <- check_groups(group, n, "group", singletons = TRUE)
  size <- tabulate(group, nlevels(group))
  within <- sum(size * (size - 1) / 2)
  if (within == 0)
    stop_arg("group", "has no group of 2 or more samples; ANOSIM compares the distances ",
             "within groups with those between.")
  cpus <- check_cpus(cpus)
  perm <- permutation_matrix(permutations, n, strata)
  ranks <- rank_dist(d)
  sums <- with_progress(.Call(C_group_sums, ranks, n, as.integer(group),
                              rep(1, nlevels(group)), inverse_permutations(perm), cpus),
                        "ANOSIM")
  # R from the within-group sum of ranks: the ranks of all m pairs sum to
  # m (m + 1) / 2.
  m <- length(ranks)
  w <- as.vector(sums)
  r <- ((m * (m + 1) / 2 - w) / (m - within) - w / within) / (m / 2)
  stat <- r[1L]
  np <- nrow(perm)
  structure(list(call = call,
                 signif = if (np) perm_p_value(stat, r[-1L]) else NA,
                 perm = if (np) r[-1L] else NA, permutations = np, statistic = stat,
                 class.vec = anosim_classes(group, n), dis.rank = ranks,
                 dissimilarity = attr(d, "method"), control = attr(perm, "control")),
            class = "vornix_anosim")
}

# For every pair of samples of a "dist" of n samples (in its order): the
# factor "Between", or the group both samples are in.
anosim_classes <- function(group, n) {
  code <- as.integer(group)
  a <- code[rep.int(seq_len(n - 1L), (n - 1L):1L)]
  b <- code[sequence((n - 1L):1L, from = 2:n)]
  structure(ifelse(a == b, a + 1L, 1L), levels = c("Between", levels(group)),
            class = "factor")
}

#' @export
print.vornix_anosim <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n")
  cat(deparse(x$call), "\n")
  cat("Dissimilarity:", x$dissimilarity, "\n\n")
  cat("ANOSIM statistic R: ")
  cat(formatC(x$statistic, digits = digits), "\n")
  if (x$permutations) {
    cat("      Significance:", format.pval(x$signif), "\n\n")
    cat(permutation_heading(x$control))
  }
  cat("\n")
  invisible(x)
}

#' @export
summary.vornix_anosim <- function(object, ...) {
  q <- tapply(object$dis.rank, object$class.vec, stats::quantile)
  ranks <- matrix(NA_real_, length(q), 5L,
                  dimnames = list(names(q), names(stats::quantile(0))))
  for (i in seq_along(q)) if (!is.null(q[[i]])) ranks[i, ] <- q[[i]]
  ranks <- cbind(ranks, N = as.vector(table(object$class.vec)))
  structure(list(anosim = object, ranks = ranks,
                 perm_quantiles = if (object$permutations)
                   stats::quantile(object$perm, c(0.9, 0.95, 0.975, 0.99))),
            class = "summary.vornix_anosim")
}

#' @export
print.summary.vornix_anosim <- function(x, ...) {
  print(x$anosim)
  if (!is.null(x$perm_quantiles)) {
    cat("Upper quantiles of permutations (null model):\n")
    print(x$perm_quantiles, digits = 3)
  }
  cat("\nDissimilarity ranks between and within classes:\n")
  print(x$ranks)
  cat("\n")
  invisible(x)
}

#' @export
plot.vornix_anosim <- function(x, title = NULL, ...) {
  graphics::boxplot(x$dis.rank ~ x$class.vec, notch = TRUE, varwidth = TRUE, ...)
  graphics::title(title)
  pval <- if (x$permutations) format.pval(x$signif) else "not assessed"
  graphics::mtext(paste("R = ", round(x$statistic, 3), ", ", "P = ", pval), 3)
  invisible()
}

#' Multi-response permutation procedure (MRPP) on distances
#'
#' Mielke's MRPP: the observed delta, the weighted mean of the mean
#' distances within groups, its expectation (the mean of all distances), the
#' chance-corrected within-group agreement \eqn{A = 1 - \delta /
#' E(\delta)}{A = 1 - delta / E(delta)}, and a permutation test of delta:
#' `vegan::mrpp()`'s numbers and, after the same `set.seed()` (or with the
#' same matrix of permutations), its p-value.
#'
#' The permuted deltas are weighted sums of the distances within groups,
#' computed by multithreaded native code on the packed distances, a block
#' of permutations per pass; results do not depend on `cpus`. A group of a
#' single sample has no mean distance within (its `classdelta` is NaN) and
#' is left out of delta, as in vegan.
#'
#' @inheritParams anosim_test
#' @param weight.type the weights of the groups in delta, as vegan's: 1 (the
#'   default) n, 2 n - 1, 3 the pairs of samples within the group, n (n - 1)
#'   / 2 (printed "n(n-1)", as vegan prints it), n being the samples of a
#'   group.
#' @return A list of class "vornix_mrpp" with the fields of `vegan::mrpp()`:
#'   `call`, `delta`, `E.delta`, `CS` (NA), `n` (samples per group),
#'   `classdelta` (the mean distance within each group), `Pvalue` (the share
#'   of permuted deltas at most the observed one, the observed one
#'   included), `A`, `distance` (the distances' "method"), `weight.type`,
#'   `boot.deltas` (the permuted deltas), `permutations` and `control`. As in
#'   vegan, `A` and `Pvalue` are NA without permutations.
#' @references Mielke, P. W. & Berry, K. J. (2001) Permutation Methods: A
#'   Distance Function Approach. Springer.
#' @seealso [anosim_test()], [permanova()].
#' @examples
#' set.seed(1)
#' x <- matrix(rpois(120, 4), 12, dimnames = list(paste0("s", 1:12), NULL))
#' d <- beta_div(x, "bray")
#' mrpp_test(d, rep(c("a", "b", "c"), each = 4), permutations = 99)
#' @export
mrpp_test <- function(d, group, permutations = 999, strata = NULL, weight.type = 1,
                      cpus = NULL) {
  call <- match.call()
  d <- check_group_dist(d, "d", "MRPP")
  n <- attr(d, "Size")
  group <- check_groups(group, n, "group", singletons = TRUE)
  check_scalar(weight.type, "weight.type", "whole", 1, 3,
               must = "1 (n), 2 (n - 1) or 3 (n (n - 1) / 2)")
  ncl <- tabulate(group, nlevels(group))
  names(ncl) <- levels(group)
  if (all(ncl < 2L))
    stop_arg("group", "has no group of 2 or more samples; MRPP averages the distances ",
             "within groups.")
  cpus <- check_cpus(cpus)
  perm <- permutation_matrix(permutations, n, strata)
  w <- switch(weight.type, ncl, ncl - 1, ncl * (ncl - 1) / 2)
  pairs <- ncl * (ncl - 1) / 2
  used <- pairs > 0
  # delta of a permutation: sum_g w_g / sum(w) * (sum of its distances) /
  # (its pairs), over the groups with pairs.
  weight <- ifelse(used, w / sum(w[used]) / pmax(pairs, 1), 0)
  sums <- with_progress(.Call(C_group_sums, as.vector(d), n, as.integer(group),
                              as.double(weight), inverse_permutations(perm), cpus),
                        "MRPP")
  classdel <- attr(sums, "class_sums") / pairs
  names(classdel) <- levels(group)
  del <- stats::weighted.mean(classdel, w = w, na.rm = TRUE)
  e_del <- mean(d)
  np <- nrow(perm)
  m_ds <- as.vector(sums)[-1L]
  eps <- sqrt(.Machine$double.eps)
  structure(list(call = call, delta = del, E.delta = e_del, CS = NA, n = ncl,
                 classdelta = classdel,
                 Pvalue = if (np) (1 + sum(del + eps >= m_ds)) / (np + 1) else NA,
                 A = if (np) 1 - del / e_del else NA, distance = attr(d, "method"),
                 weight.type = weight.type, boot.deltas = if (np) m_ds else NA,
                 permutations = if (np) np else 0, control = attr(perm, "control")),
            class = "vornix_mrpp")
}

#' @export
print.vornix_mrpp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n")
  cat(deparse(x$call), "\n\n")
  cat("Dissimilarity index:", x$distance, "\n")
  cat("Weights for groups: ", switch(x$weight.type, "n", "n-1", "n(n-1)"), "\n\n")
  cat("Class means and counts:\n\n")
  print(noquote(rbind(delta = formatC(x$classdelta, digits = digits),
                      n = formatC(x$n, digits = 0))))
  cat("\n")
  cat("Chance corrected within-group agreement A: ")
  if (!is.na(x$A)) cat(formatC(x$A, digits = digits), "\n") else cat("NA\n")
  cat("Based on observed delta", formatC(x$delta), "and expected delta",
      formatC(x$E.delta), "\n\n")
  if (x$permutations) cat("Significance of delta:", format.pval(x$Pvalue), "\n")
  cat(permutation_heading(x$control))
  cat("\n")
  invisible(x)
}

#' Contributions of taxa to the dissimilarity between groups (SIMPER)
#'
#' Clarke's similarity percentages: the Bray-Curtis dissimilarity of a pair
#' of samples i, j is the sum over the taxa of \eqn{|x_{ik} - x_{jk}| / (X_i
#' + X_j)}{|x_ik - x_jk| / (X_i + X_j)} (X the sample totals); for every
#' pair of groups, the mean of each taxon's contribution over the pairs of
#' samples that straddle the two groups, its standard deviation and their
#' ratio, the mean abundances in each group, and (with permutations) the
#' share of permutations of the groups in which the mean contribution is at
#' least as large. The fields and numbers of `vegan::simper()`, and, after
#' the same `set.seed()`, its p-values.
#'
#' Computed natively from the values the table stores (every table class,
#' as [beta_div()] reads it; a sparse table is never densified), in
#' multithreaded passes over the pairs of samples that keep per-taxon sums
#' only: memory grows with the number of taxa times the number of pairs of
#' groups, not with the pairs of samples times the taxa that `simper()`
#' holds. Results do not depend on `cpus`.
#'
#' As in `simper()`, groups are paired in the order they first appear in
#' `group`, and the permutations of each pair of groups are drawn in turn.
#'
#' @param x an abundance table of non-negative values (see [beta_div()] for
#'   the classes accepted), samples on `margin`.
#' @param group the group of every sample, in the order of the table's
#'   samples; at least 2 groups, no missing values.
#' @param permutations 0 (the default) for no test, a number of
#'   permutations, a `permute::how()` design or a matrix with one permutation
#'   of the samples per row.
#' @param strata a grouping of the samples within which they are permuted.
#' @inheritParams vornix-params
#' @return A list of class "vornix_simper" with one element per pair of
#'   groups, named "A_B" as in `simper()`, each a list of `species` (the
#'   names of the taxa), `average` (mean contributions, named by taxon),
#'   `overall` (their sum: the mean Bray-Curtis dissimilarity between the
#'   groups), `sd`, `ratio` (average / sd), `ava` and `avb` (mean abundances
#'   in the two groups), `ord` (the taxa by decreasing contribution), `cusum`
#'   (cumulative shares of the ordered contributions) and `p` (NULL without
#'   permutations). Attributes "permutations" and "control". `summary()`
#'   gives a table per pair of groups ordered by contribution, as vegan's.
#' @references Clarke, K. R. (1993) Non-parametric multivariate analysis of
#'   changes in community structure. Australian Journal of Ecology 18,
#'   117-143.
#' @seealso [anosim_test()], [permanova()].
#' @examples
#' set.seed(1)
#' x <- matrix(rpois(120, 4), 12, dimnames = list(paste0("s", 1:12), paste0("t", 1:10)))
#' res <- simper_taxa(x, rep(c("a", "b", "c"), each = 4))
#' res
#' summary(res)$a_b
#' @export
simper_taxa <- function(x, group, permutations = 0, strata = NULL, margin = 1,
                        cpus = NULL) {
  tab <- as_table(x, margin)
  check_sample_count(tab$table, tab$margin)
  check_simper_values(tab$table)
  n <- n_samples_of(tab$table, tab$margin)
  check_groups(group, n, "group", singletons = TRUE)
  cpus <- check_cpus(cpus)
  # Groups in the order they first appear, as simper() pairs them.
  group <- as.character(group)
  lev <- unique(group)
  code <- match(group, lev)
  comp <- utils::combn(length(lev), 2L)
  perms <- lapply(seq_len(ncol(comp)), function(i) permutation_matrix(permutations, n, strata))
  nperm <- nrow(perms[[1L]])
  control <- attr(perms[[length(perms)]], "control")
  res <- with_progress(.Call(C_simper, tab$table, tab$margin, code,
                             if (nperm) perms,
                             cpus), "SIMPER")
  taxa <- taxa_names_of(tab$table, tab$margin)
  size <- tabulate(code, length(lev))
  named <- function(v) { names(v) <- taxa; v }
  out <- lapply(seq_len(ncol(comp)), function(P) {
    a <- comp[1L, P]
    b <- comp[2L, P]
    m <- res$pairs[P]
    average <- named(res$sum[, P] / m)
    overall <- sum(average)
    # The sd of a single pair is NA, as sd() gives it.
    sdi <- named(if (m > 1) sqrt(pmax((res$sumsq[, P] - res$sum[, P] * average) / (m - 1), 0))
                 else rep(NA_real_, length(average)))
    ord <- order(average, decreasing = TRUE)
    list(species = taxa, average = average, overall = overall, sd = sdi,
         ratio = average / sdi, ava = named(res$group_sum[, a] / size[a]),
         avb = named(res$group_sum[, b] / size[b]), ord = ord,
         cusum = cumsum(average[ord]) / overall,
         p = if (nperm) named((res$count[, P] + 1) / (nperm + 1)))
  })
  names(out) <- paste(lev[comp[1L, ]], lev[comp[2L, ]], sep = "_")
  structure(out, permutations = nperm, control = control, class = "vornix_simper")
}

# The values of a table for SIMPER: numbers, none missing or infinite, none
# negative (contributions are shares of Bray-Curtis dissimilarities).
check_simper_values <- function(x) {
  v <- stored_values(x)
  if (!is.numeric(v) && !is.logical(v))
    stop_arg("x", "must hold numeric abundances.")
  if (!length(v)) return(invisible())
  r <- suppressWarnings(range(v))
  if (anyNA(r)) stop_arg("x", "holds missing values.")
  if (!all(is.finite(r))) stop_arg("x", "holds infinite values.")
  if (r[1L] < 0)
    stop_arg("x", "holds negative values; SIMPER splits Bray-Curtis dissimilarities, ",
             "which need non-negative abundances.")
  invisible()
}

#' @export
print.vornix_simper <- function(x, ...) {
  cat("cumulative contributions of most influential species:\n\n")
  out <- lapply(x, function(z) {
    cs <- z$cusum
    names(cs) <- z$species[z$ord]
    cs[seq_len(min(which(cs >= 0.7), length(cs)))]
  })
  print(out)
  invisible(x)
}

#' @export
summary.vornix_simper <- function(object, ordered = TRUE,
                                  digits = max(3L, getOption("digits") - 3L), ...) {
  out <- lapply(object, function(z) {
    tab <- data.frame(average = z$average, sd = z$sd, ratio = z$ratio, ava = z$ava,
                      avb = z$avb, row.names = if (is.null(z$species)) NULL else z$species)
    if (ordered) {
      tab <- tab[z$ord, , drop = FALSE]
      tab$cumsum <- z$cusum
      if (!is.null(z$p)) tab$p <- z$p[z$ord]
    } else if (!is.null(z$p)) {
      tab$p <- z$p
    }
    tab
  })
  attr(out, "digits") <- digits
  attr(out, "permutations") <- attr(object, "permutations")
  attr(out, "control") <- attr(object, "control")
  class(out) <- "summary.vornix_simper"
  out
}

#' @export
print.summary.vornix_simper <- function(x, digits = attr(x, "digits"), ...) {
  for (nm in names(x)) {
    cat("\nContrast:", nm, "\n\n")
    stats::printCoefmat(x[[nm]], digits = digits, has.Pvalue = TRUE,
                        zap.ind = seq_len(ncol(x[[nm]])), ...)
  }
  if (isTRUE(attr(x, "permutations") > 0)) cat(permutation_heading(attr(x, "control")))
  invisible(x)
}
