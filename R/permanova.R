#' Permutational multivariate analysis of variance (PERMANOVA) on distances
#'
#' Partitions the variation of a "dist" object among the terms of a model,
#' with permutation tests of every term: the statistics of
#' `vegan::adonis2()` (McArdle & Anderson 2001), computed without forming the
#' n x n matrix. The distances are read where they are, packed as the
#' "dist" object stores them, by multithreaded native code that squares them
#' on the fly and serves a block of permutations with every pass over them;
#' working memory grows with the number of samples times the block size, not
#' with the number of pairs. 50,000 samples fit in the memory of their
#' distances.
#'
#' The model is fitted as `adonis2()` fits it: the design columns
#' (`model.matrix()` without the intercept, centred) are decomposed by `qr()`;
#' the sum of squares of a set of columns is the trace of their projection
#' of the Gower-centred matrix \eqn{G = -\frac{1}{2}JD^2J}{G = -1/2 J D^2 J}.
#' Df, SumOfSqs, R2 and F are those of `adonis2()` to rounding. The
#' permutations are drawn as vegan draws them (`permute::shuffleSet()`), so
#' that after the same `set.seed()`, or with the same matrix of permutations,
#' the p-values are those of `adonis2()`. Results do not depend on `cpus`.
#'
#' A design of one factor (the most common PERMANOVA) takes a faster path:
#' its model sum of squares is the total less the within-group sum of
#' squares, \eqn{\sum_g \frac{1}{n_g}\sum_{i<j \in g} d_{ij}^2}{sum_g (1/n_g)
#' sum_{i<j in g} d_ij^2}, which needs only the group labels of each
#' permutation. The sums are carried in double-double (about 32 digits), so
#' that a small effect, whose sum of squares is a small difference of two
#' large sums, keeps the digits of `adonis2()`'s (relative errors near
#' 1e-14 where the groups explain a thousandth of the total). As in
#' `adonis2()`, a group may hold a single sample (it adds
#' nothing within groups); groups of one are flagged by
#' [dispersion_test()], where they have no spread.
#'
#' @param formula a formula such as `d ~ Management + A1`, with a "dist"
#'   object on the left (from [beta_div()], [unifrac()],
#'   `vegan::vegdist()` or `stats::dist()`) and terms of `data` on the right:
#'   factors, numeric covariates and their interactions. The left side may
#'   also be the handle of a file of distances (see [vornix_disk]): the file
#'   is read once, a block of distances at a time (1 GiB by default,
#'   `options(vornix.block_memory)`), every block serving all permutations,
#'   and the result is the same, bit for bit, as from the "dist".
#' @param data a data frame with one row per sample, in the order of the
#'   distances (row names, when set, must be the labels of the distances).
#'   Variables not in `data` are looked up in the formula's environment.
#' @param permutations a number of permutations, a `permute::how()` design, or
#'   a matrix with one permutation of the samples (1..n) per row.
#' @param strata a grouping of the samples within which they are permuted
#'   (the blocks of a `permute::how()` design that has none).
#' @param by `"terms"` (default): terms added sequentially, first to last;
#'   `"margin"`: the marginal effect of each term given all others (terms
#'   that are part of an interaction are not tested alone); `"onedf"`: every
#'   design column in turn; `NULL`: the whole model.
#' @inheritParams vornix-params
#' @return An analysis of variance table of class `c("anova", "data.frame")`
#'   with columns `Df`, `SumOfSqs`, `R2`, `F` and `Pr(>F)`, a row per tested
#'   term and rows `Residual` and `Total`, as `adonis2()` returns it. Its
#'   attribute "heading" describes the test; "F.perm" holds the permuted F
#'   values (a row per permutation, a column per term).
#' @references McArdle, B. H. & Anderson, M. J. (2001) Fitting multivariate
#'   models to community data: a comment on distance-based redundancy
#'   analysis. Ecology 82, 290-297.
#' @seealso [dispersion_test()] for the homogeneity of dispersions that
#'   PERMANOVA assumes; [mantel_test()].
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 5, 1, 2, 7, 0, 0, 0, 4, 2, 2, 1,
#'                    6, 0, 1, 3, 2, 2, 2, 2, 2, 2, 5, 1, 0, 0, 3), nrow = 6, byrow = TRUE,
#'                  dimnames = list(paste0("s", 1:6), letters[1:5]))
#' env <- data.frame(site = c("a", "a", "a", "b", "b", "b"), ph = c(5.1, 6, 5.5, 7, 6.8, 7.2),
#'                   row.names = rownames(counts))
#' d <- beta_div(counts, "bray")
#' permanova(d ~ site + ph, data = env, permutations = 99)
#' @export
permanova <- function(formula, data = NULL, permutations = 999, strata = NULL,
                      by = "terms", cpus = NULL) {
  call <- match.call()
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop_arg("formula", "must be a two-sided formula such as `d ~ group + x`, ",
             "with a \"dist\" object on the left.")
  if (!is.null(by))
    by <- match_choice(by, c(terms = "terms", margin = "margin", onedf = "onedf"), "by")
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  d <- tryCatch(eval(formula[[2L]], env), error = function(e)
    stop_arg("formula", "has a left side that cannot be evaluated: ", conditionMessage(e)))
  d <- check_test_input(d, "formula", "must have a \"dist\" object on its left side")
  n <- test_size(d)
  cpus <- check_cpus(cpus)

  design <- permanova_design(formula, data, env, n, d)
  if (n - design$rank - 1 < 1)
    stop_arg("formula", "leaves no residual degrees of freedom: its model has all ", design$rank,
             " degrees of freedom of the ", n, " samples (one sample per group?), so F has ",
             "no denominator.")
  perm <- permutation_matrix(permutations, n, strata)
  sets <- permanova_sets(design, by)

  # Column sums of squares, the observed data first (the native code puts
  # the identity before the permutations).
  # A design of one factor needs only the within-group sums of squares (the
  # native code gives the model's, the total less them).
  q <- if (is.null(sets$groups)) sets$q
  ss <- if (inherits(d, "vornix_dist_file"))
    permanova_file(d, q, sets$groups, perm, cpus, "formula")
  else with_progress(.Call(C_permanova_ss, d, q, sets$groups, perm, cpus), "PERMANOVA")
  total <- attr(ss, "total")
  tab <- permanova_table(ss, sets, total, n, design$rank, nrow(perm))

  head <- paste0("Permutation test for PERMANOVA under reduced model\n",
                 switch(if (is.null(by)) "none" else by,
                        terms = "Terms added sequentially (first to last)\n",
                        margin = "Marginal effects of terms\n",
                        onedf = "Sequential test for contrasts\n", none = ""),
                 permutation_heading(attr(perm, "control")))
  structure(tab$table, heading = c(head, deparse(call, width.cutoff = 500L)),
            F.perm = tab$f_perm, control = attr(perm, "control"),
            class = c("anova", "data.frame"))
}

# The model of a permanova() formula, fitted as adonis2() fits it: the model
# frame of the right side (variables from `data`, else the formula's
# environment), the design without intercept, centred, and its QR
# decomposition.
permanova_design <- function(formula, data, env, n, d) {
  if (!is.null(data)) {
    if (!is.data.frame(data)) {
      if (is.list(data)) data <- as.data.frame(data)
      else stop_arg("data", "must be a data frame with one row per sample.")
    }
    if (nrow(data) != n)
      stop_arg("data", "has ", nrow(data), " rows, but the distances are between ", n,
               " samples.")
    if (.row_names_info(data) > 0L)
      check_labels(d, rownames(data), "data", "row names")
  }
  rhs <- stats::delete.response(stats::terms(formula, data = data))
  vars <- all.vars(rhs)
  known <- vapply(vars, function(v) (!is.null(data) && v %in% names(data)) ||
                    exists(v, envir = env), logical(1L))
  if (!all(known))
    stop_arg("formula", "names variables that are not in `data`: ",
             paste(vars[!known], collapse = ", "), ".")
  if (!length(attr(rhs, "term.labels")))
    stop_arg("formula", "has no terms on its right side.")
  mf <- stats::model.frame(rhs, if (is.null(data)) env else data, na.action = stats::na.pass)
  if (nrow(mf) != n)
    stop_arg("formula", "has variables of length ", nrow(mf), ", but the distances are ",
             "between ", n, " samples.")
  for (v in names(mf)) {
    x <- mf[[v]]
    if (anyNA(x)) stop_arg("data", "has missing values in `", v, "`.")
    if ((is.factor(x) || is.character(x) || is.logical(x)) &&
        length(unique(x)) < 2L)
      stop_arg("data", "variable `", v, "` has fewer than 2 groups.")
  }
  X <- stats::model.matrix(rhs, mf)
  assign <- attr(X, "assign")
  keep <- assign > 0
  X <- scale(X[, keep, drop = FALSE], center = TRUE, scale = FALSE)
  assign <- assign[keep]
  qx <- qr(X)
  if (qx$rank == 0L) stop_arg("formula", "has no terms that vary between samples.")
  x1 <- mf[[1L]]
  is_factor <- ncol(mf) == 1L && (is.factor(x1) || is.character(x1) || is.logical(x1))
  list(terms = rhs, X = X, assign = assign, qr = qx, rank = qx$rank,
       labels = attr(rhs, "term.labels"), factor = is_factor,
       group = if (is_factor) factor(x1))
}

# Orthonormal columns whose sums of squares give the tested effects: the
# basis of the whole model (in the order of the pivoted decomposition), then
# for by = "margin" a basis of each tested term's part orthogonal to all
# other terms. `effects` ends the column runs of the sequential effects.
permanova_sets <- function(design, by) {
  qx <- design$qr
  rank <- design$rank
  q <- qr.Q(qx)[, seq_len(rank), drop = FALSE]
  out <- list(by = if (is.null(by)) "none" else by, rank = rank)
  if (is.null(by)) {
    out$effects <- rank
    out$labels <- "Model"
  } else if (by == "terms") {
    ass <- design$assign[qx$pivot[seq_len(rank)]]
    out$effects <- cumsum(rle(ass)$lengths)
    out$labels <- design$labels[unique(ass)]
  } else if (by == "onedf") {
    out$effects <- seq_len(rank)
    out$labels <- colnames(qx$qr)[seq_len(rank)]
  } else {
    scope <- stats::drop.scope(design$terms)
    tested <- which(design$labels %in% scope)
    out$labels <- design$labels[tested]
    out$df <- integer(length(tested))
    extra <- vector("list", length(tested))
    for (t in seq_along(tested)) {
      i <- tested[t]
      red <- qr(design$X[, design$assign != i, drop = FALSE])
      out$df[t] <- rank - red$rank
      part <- qr.resid(red, design$X[, design$assign == i, drop = FALSE])
      qp <- qr(part)
      extra[[t]] <- qr.Q(qp)[, seq_len(out$df[t]), drop = FALSE]
    }
    out$extra_cols <- vapply(extra, ncol, integer(1L))
    q <- do.call(cbind, c(list(q), extra))
  }
  # Exactly centred, as the identity q'Gq = -1/2 q'D2 q needs.
  out$q <- sweep(q, 2L, colMeans(q))
  # One factor, not split into contrasts: the model's sum of squares is the
  # total less the within-group sum of squares.
  vars <- all.vars(design$terms)
  if (out$by != "onedf" && length(design$labels) == 1L && length(vars) == 1L &&
      design$labels == vars && design$factor)
    out$groups <- as.integer(design$group)
  out
}

permanova_table <- function(ss, sets, total, n, rank, nperm) {
  rdf <- n - rank - 1
  if (!is.null(sets$groups)) {
    num <- ss[, 1L, drop = FALSE]
    resid <- total - num[, 1L]
    df <- rank
  } else {
    model <- rowSums(ss[, seq_len(rank), drop = FALSE])
    resid <- total - model
  }
  if (!is.null(sets$groups)) {
  } else if (sets$by == "margin") {
    ends <- rank + cumsum(sets$extra_cols)
    starts <- ends - sets$extra_cols + 1L
    num <- vapply(seq_along(ends), function(t)
      rowSums(ss[, seq.int(starts[t], length.out = sets$extra_cols[t]), drop = FALSE]),
      numeric(nrow(ss)))
    num <- matrix(num, nrow = nrow(ss))
    df <- sets$df
  } else {
    cum <- vapply(sets$effects, function(e) rowSums(ss[, seq_len(e), drop = FALSE]),
                  numeric(nrow(ss)))
    cum <- matrix(cum, nrow = nrow(ss))
    num <- cum - cbind(0, cum[, -ncol(cum), drop = FALSE])
    df <- diff(c(0L, sets$effects))
  }
  f <- sweep(num, 2L, df, "/") / (resid / rdf)
  f0 <- f[1L, ]
  f_perm <- f[-1L, , drop = FALSE]
  colnames(f_perm) <- sets$labels
  p <- vapply(seq_along(f0), function(j) perm_p_value(f0[j], f_perm[, j]), numeric(1L))
  ssq <- num[1L, ]
  res_ss <- resid[1L]
  table <- data.frame(Df = c(df, rdf, n - 1), SumOfSqs = c(ssq, res_ss, total),
                      R2 = c(ssq, res_ss, total) / total, F = c(f0, NA, NA),
                      `Pr(>F)` = c(p, NA, NA), check.names = FALSE,
                      row.names = c(sets$labels, "Residual", "Total"))
  list(table = table, f_perm = f_perm)
}
