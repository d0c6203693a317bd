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
#'   distances (see [vornix_disk]), streamed once per pair; or a formula
#'   `d ~ group` with those distances on the left and the grouping, a
#'   variable of `data`, on the right (as pairwiseAdonis'
#'   `pairwise.adonis2()` takes it).
#' @param group the group of every sample (a factor, or values taken as
#'   one); at least 2 groups. In the formula form, `data` may be given here.
#' @param permutations a number of permutations or a `permute::how()`
#'   design, applied to the samples of each pair in turn.
#' @param strata a grouping of the samples within which they are permuted
#'   (its values for the pair's samples, in each pair); in the formula form
#'   also the name of a column of `data`.
#' @param p.adjust the adjustment of the p-values for multiple pairs: one of
#'   `stats::p.adjust.methods` (default `"holm"`, as pairwiseAdonis).
#' @param data for the formula form: a data frame with one row per sample,
#'   paired with the samples as in [permanova()] (by row names when it has
#'   them).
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
#' env <- data.frame(site = rep(c("x", "y", "z", "x"), each = 2), row.names = rownames(counts))
#' set.seed(1)
#' permanova_pairwise(d ~ site, data = env, permutations = 99)
#' @export
permanova_pairwise <- function(d, group, permutations = 999, strata = NULL, p.adjust = "holm",
                               cpus = NULL, data = NULL) {
  if (inherits(d, "formula")) {
    # The formula form: the distances on the left, one grouping of `data`
    # on the right; `strata` may name a column of `data`.
    if (is.null(data) && !missing(group) && is.data.frame(group)) data <- group
    parts <- pairwise_formula(d, data, strata)
    d <- parts$d
    group <- parts$group
    strata <- parts$strata
  } else if (missing(group)) {
    stop_arg("group", "is missing: give the group of every sample, or a formula such as ",
             "`d ~ group` with `data`.")
  }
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

# The distances, grouping and strata of permanova_pairwise()'s formula form
# `d ~ group`: the left side evaluated in the formula's environment, the
# one variable of the right side taken from `data` (or that environment),
# its rows paired with the samples as permanova() pairs them; `strata` a
# vector, or the name of a column of `data`.
pairwise_formula <- function(formula, data, strata) {
  if (length(formula) != 3L)
    stop_arg("d", "must be a \"dist\" object or a two-sided formula such as `d ~ group`.")
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame(2L)
  d <- tryCatch(eval(formula[[2L]], env), error = function(e)
    stop_arg("d", "has a left side that cannot be evaluated: ", conditionMessage(e)))
  vars <- all.vars(formula[[3L]])
  if (length(vars) != 1L || !is.name(formula[[3L]]))
    stop_arg("d", "must have one grouping variable on its right side (`d ~ group`), not `",
             deparse(formula[[3L]]), "`.")
  if (!is.null(data)) {
    data <- sample_frame(data, "data")
    if (inherits(d, c("dist", "vornix_dist_file")))
      check_sample_rows(data, test_labels(d), "data")
  }
  group <- if (!is.null(data) && vars %in% names(data)) data[[vars]]
    else if (exists(vars, envir = env)) get(vars, envir = env)
    else stop_arg("d", "names a grouping `", vars, "` that is not in `data`.")
  if (is.character(strata) && length(strata) == 1L && !is.null(data)) {
    if (!strata %in% names(data))
      stop_arg("strata", "names a column \"", strata, "\" that is not in `data`.")
    strata <- data[[strata]]
  }
  list(d = d, group = group, strata = strata)
}
