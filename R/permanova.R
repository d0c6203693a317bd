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
#' The left side may also be an abundance table, as in `adonis2()`: the
#' distances between its samples are then computed with `method` (any
#' [beta_div()] metric, or a UniFrac variant with `tree`: [unifrac()]), by
#' those functions, before the test. As in vegan, samples are the rows of a
#' matrix or data frame (`margin = 1`; give `margin = 2` for samples as
#' columns); phyloseq and SummarizedExperiment objects know their
#' orientation, and a phyloseq object brings its own tree and, when `data`
#' is not given, its sample data. A square symmetric matrix on the left is
#' taken as distances, as `adonis2()` takes it.
#'
#' `sqrt.dist`, `add` and `na.action` act as in `adonis2()`, in its order:
#' the distances of all samples are square-rooted, then made Euclidean by a
#' constant (`add`), and then the samples that `na.action` drops are left
#' out of the distances (a native copy of the pairs kept, without an n x n
#' matrix) and of the data. Lingoes' and Cailliez' constants need the
#' eigenvalues of an n x n (Cailliez: 2n x 2n) matrix, \eqn{O(n^3)}{O(n^3)}
#' time, as in vegan.
#'
#' Rows of `data` pair with the samples by their row names, which must then
#' be the labels of the distances (a data frame in another order is refused,
#' with the call that reorders it). A data frame without row names of its
#' own pairs by position, as in `adonis2()`; when one of its columns holds
#' the labels of the distances in another order, a warning says so.
#'
#' @param formula a formula such as `d ~ Management + A1`, with distances or
#'   an abundance table on the left and terms of `data` on the right:
#'   factors, numeric covariates and their interactions. The distances are a
#'   "dist" object (from [beta_div()], [unifrac()], `vegan::vegdist()` or
#'   `stats::dist()`), or the handle of a file of distances (see
#'   [vornix_disk]): the file is read once, a block of distances at a time
#'   (1 GiB by default, `options(vornix.block_memory)`), every block serving
#'   all permutations, and the result is the same, bit for bit, as from the
#'   "dist". A table is one of the classes [beta_div()] reads (a matrix, a
#'   data frame of numeric columns, a "dgCMatrix" and the other sparse
#'   classes, a phyloseq or SummarizedExperiment object).
#' @param data a data frame with one row per sample, in the order of the
#'   distances (row names, when set, must be the labels of the distances);
#'   phyloseq's `sample_data()` and Bioconductor's `DataFrame` are taken as
#'   data frames. Variables not in `data` are looked up in the formula's
#'   environment. `NULL` with a phyloseq (SummarizedExperiment) object on the
#'   left: its `sample_data()` (`colData()`).
#' @param permutations a number of permutations, a `permute::how()` design, or
#'   a matrix with one permutation of the samples (1..n) per row.
#' @param strata a grouping of the samples within which they are permuted
#'   (the blocks of a `permute::how()` design that has none).
#' @param by `"terms"` (default): terms added sequentially, first to last;
#'   `"margin"`: the marginal effect of each term given all others (terms
#'   that are part of an interaction are not tested alone); `"onedf"`: every
#'   design column in turn; `NULL`: the whole model.
#' @param method for a table on the left: the name of a [beta_div()] metric
#'   (default `"bray"`, as in `adonis2()`) or of a UniFrac variant
#'   ("unweighted", "weighted", "normalized", "generalized",
#'   "variance_adjusted", and the names [unifrac()] accepts, such as
#'   phyloseq's "unifrac" and "wunifrac"). Not used for distances.
#' @param tree for a UniFrac `method`: the tree (see [unifrac()]); `NULL`
#'   takes the tree of a phyloseq object.
#' @param sqrt.dist `TRUE` to take the square roots of the distances first.
#' @param add `FALSE`, or a constant that makes the distances Euclidean:
#'   `"lingoes"` (`TRUE`, as in vegan) adds twice the magnitude of the
#'   largest negative eigenvalue of \eqn{-\frac{1}{2}JD^2J}{-1/2 J D^2 J} to
#'   the squared distances; `"cailliez"` adds the smallest constant that
#'   makes the distances Euclidean to the distances (Cailliez 1983).
#' @param na.action what to do with samples that have missing values in the
#'   variables of the model: [na.fail()] (default, as in `adonis2()`) is an
#'   error; [na.omit()] (or [na.exclude()]) leaves them out of the
#'   distances, the data and the permutations.
#' @param parallel `adonis2()`'s name for the number of threads: the same as
#'   `cpus` (a cluster of processes is not used: vornix runs on threads).
#' @param ... for a table on the left: the other arguments of the distance
#'   function, by name: `margin`, `normalize`, `pseudocount` and `power` of
#'   [beta_div()], `margin` and `alpha` of [unifrac()]; and `depth`,
#'   `iterations` and `seed` of both, for the distances averaged over
#'   rarefied draws (see [beta_div()]). The test is then that of the averaged
#'   distances, as `vegan::avgdist()` followed by `adonis2()` makes it, and
#'   the rows of `data` are those of the samples that reach the depth,
#'   matched by row name.
#' @inheritParams vornix-params
#' @return An analysis of variance table of class `c("anova", "data.frame")`
#'   with columns `Df`, `SumOfSqs`, `R2`, `F` and `Pr(>F)`, a row per tested
#'   term and rows `Residual` and `Total`, as `adonis2()` returns it. Its
#'   attribute "heading" describes the test; "F.perm" holds the permuted F
#'   values (a row per permutation, a column per term).
#' @references McArdle, B. H. & Anderson, M. J. (2001) Fitting multivariate
#'   models to community data: a comment on distance-based redundancy
#'   analysis. Ecology 82, 290-297.
#'
#'   Cailliez, F. (1983) The analytical solution of the additive constant
#'   problem. Psychometrika 48, 305-308.
#'
#'   Legendre, P. & Anderson, M. J. (1999) Distance-based redundancy
#'   analysis: testing multispecies responses in multifactorial ecological
#'   experiments. Ecological Monographs 69, 1-24.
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
#' # The table on the left, as with adonis2():
#' permanova(counts ~ site + ph, data = env, method = "bray", permutations = 99)
#' permanova(counts ~ site, data = env, method = "jaccard", add = "lingoes",
#'           permutations = 99)
#' @export
permanova <- function(formula, data = NULL, permutations = 999, strata = NULL,
                      by = "terms", cpus = NULL, method = "bray", tree = NULL,
                      sqrt.dist = FALSE, add = FALSE, na.action = stats::na.fail,
                      parallel = NULL, ...) {
  call <- match.call()
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop_arg("formula", "must be a two-sided formula such as `d ~ group + x`, ",
             "with distances or an abundance table on the left.")
  if (!is.null(by))
    by <- match_choice(by, c(terms = "terms", margin = "margin", onedf = "onedf"), "by")
  check_scalar(sqrt.dist, "sqrt.dist", "flag")
  add <- check_add(add)
  na.action <- check_na_action(na.action)
  cpus <- check_cpus(threads_from(cpus, parallel))
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  lhs <- tryCatch(eval(formula[[2L]], env), error = function(e)
    stop_arg("formula", "has a left side that cannot be evaluated: ", conditionMessage(e)))
  if (is.null(data)) data <- container_data(lhs)
  d <- formula_dist(lhs, method, tree, cpus, ...)
  d <- check_test_input(d, "formula",
                        "must have a \"dist\" object or an abundance table on its left side")
  n <- test_size(d)
  if (!is.null(list(...)$depth) && !inherits(lhs, c("dist", "vornix_dist_file"))) {
    # Rarefied draws leave out the samples below the depth: the rows of
    # `data` (and strata) of the samples kept, by name.
    kept <- rarefied_rows(data, d)
    if (!is.null(kept)) {
      if (!is.null(strata) && length(strata) == nrow(data)) strata <- strata[kept]
      data <- data[kept, , drop = FALSE]
    }
  }

  design <- permanova_design(formula, data, env, n, d, na.action,
                             labels_text(lhs, formula[[2L]], list(...)))
  d <- adjust_dist(d, sqrt.dist, add, design$keep, cpus)
  if (!is.null(design$keep)) {
    n <- sum(design$keep)
    if (!is.null(strata) && length(strata) == length(design$keep)) strata <- strata[design$keep]
  }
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

# ---- the left side of a test's formula ----

# The distances on the left of a formula: distances as they are (a "dist"
# or a file handle), a square symmetric matrix as distances (as adonis2()
# takes it), and an abundance table turned into distances by beta_div() or
# unifrac() with `method`, `tree` and the distance function's arguments
# `...`. Anything else is returned as it is, for the caller's check.
formula_dist <- function(lhs, method, tree, cpus, ...) {
  check_dots(list(...))
  if (inherits(lhs, c("dist", "vornix_dist_file"))) return(lhs)
  if ((is.matrix(lhs) || is.data.frame(lhs)) && nrow(lhs) == ncol(lhs) && nrow(lhs) > 0L &&
      (if (is.matrix(lhs)) is.numeric(lhs) else all(vapply(lhs, is.numeric, NA))) &&
      isSymmetric(unname(as.matrix(lhs))))
    return(stats::as.dist(as.matrix(lhs)))
  if (!(is.matrix(lhs) || is.data.frame(lhs) ||
        inherits(lhs, c(table_classes, "phyloseq", "otu_table", "SummarizedExperiment"))))
    return(lhs)
  m <- table_method(method)
  check_dots(list(...), m$family)
  if (m$family == "unifrac") return(unifrac(lhs, tree, m$name, ..., cpus = cpus))
  if (!is.null(tree))
    stop_arg("tree", "is given, but `method` \"", m$name, "\" is not a UniFrac variant; ",
             "give method = \"unweighted\" (or another UniFrac variant) for UniFrac.")
  beta_div(lhs, m$name, ..., cpus = cpus)
}

# The rows of `data` of the samples that remain after rarefied draws left
# out those below the depth (`d` holds the distances of the others): NULL
# when every sample remains; by row names, which must then name the samples.
rarefied_rows <- function(data, d) {
  if (is.null(data)) return(NULL)
  if (!is.data.frame(data) || isS4(data)) data <- sample_frame(data, "data")
  n <- test_size(d)
  if (nrow(data) == n) return(NULL)
  kept <- match(test_labels(d), rownames(data))
  if (.row_names_info(data) < 0L || anyNA(kept))
    stop_arg("data", "has ", nrow(data), " rows, but ", n, " samples reach the rarefaction ",
             "`depth`; the rows are matched to the samples kept by their row names, which ",
             "must then be the sample names of the table.")
  kept
}

# The measure `method` names among the beta_div() metrics and the UniFrac
# variants together, matched as match_choice() matches names (a start of a
# name that fits both families is ambiguous): list(family, name).
table_method <- function(method) {
  beta <- measures("beta")
  uni <- measures("unifrac")
  choices <- c(stats::setNames(paste0("beta:", beta$choices), names(beta$choices)),
               stats::setNames(paste0("unifrac:", uni$choices), names(uni$choices)))
  hit <- match_choice(method, choices, "method", aliases = c(beta$aliases, uni$aliases))
  parts <- strsplit(hit, ":", fixed = TRUE)[[1L]]
  list(family = parts[1L], name = parts[2L])
}

# The arguments of the distance functions that a test passes on from its
# `...`, by family (NULL: any of them).
dots_args <- list(beta = c("margin", "normalize", "pseudocount", "power", "depth",
                           "iterations", "seed"),
                  unifrac = c("margin", "alpha", "depth", "iterations", "seed"))

check_dots <- function(dots, family = NULL) {
  if (!length(dots)) return(invisible())
  nms <- names(dots)
  if (is.null(nms) || any(!nzchar(nms)))
    stop_arg("...", "must be arguments of the distance function given by name (margin, ",
             "normalize, pseudocount, power, alpha, depth, iterations or seed).")
  known <- if (is.null(family)) unique(unlist(dots_args)) else dots_args[[family]]
  bad <- setdiff(nms, known)
  if (!length(bad)) return(invisible())
  if (is.null(family))
    stop_arg(bad[1L], "is not an argument of this test; for a table on the left of the ",
             "formula it takes margin, normalize, pseudocount and power (beta_div()), ",
             "margin and alpha (unifrac()), and depth, iterations and seed (both).")
  fun <- if (family == "unifrac") "unifrac()" else "beta_div()"
  stop_arg(bad[1L], "is not an argument of ", fun, ", which computes the distances of ",
           "this `method`.")
}

# The sample data a container on the left brings, used when `data` is not
# given: a phyloseq object's sample_data(), a SummarizedExperiment's
# colData() (NULL when it has none).
container_data <- function(lhs) {
  out <- if (inherits(lhs, "phyloseq")) {
    need_pkg("phyloseq", "formula")
    phyloseq::sample_data(lhs, errorIfNULL = FALSE)
  } else if (inherits(lhs, "SummarizedExperiment")) {
    need_pkg("SummarizedExperiment", "formula")
    SummarizedExperiment::colData(lhs)
  }
  if (is.null(out) || !ncol(out)) return(NULL)
  sample_frame(out, "data")
}

# How a user writes the labels of the samples of the left side `expr` (for
# suggested calls): labels(d) of distances, the sample names of a table.
labels_text <- function(lhs, expr, dots) {
  x <- arg_text(expr, "x")
  if (inherits(lhs, c("dist", "vornix_dist_file")) || !is.name(expr))
    return(sprintf("labels(%s)", arg_text(expr, "d")))
  if (inherits(lhs, c("phyloseq", "otu_table"))) return(sprintf("phyloseq::sample_names(%s)", x))
  if (inherits(lhs, "SummarizedExperiment")) return(sprintf("colnames(%s)", x))
  sprintf("%s(%s)", if (identical(dots$margin, 2) || identical(dots$margin, 2L)) "colnames"
          else "rownames", x)
}

# `parallel`, vegan's name for the number of workers, as `cpus`.
threads_from <- function(cpus, parallel) {
  if (is.null(parallel)) return(cpus)
  if (inherits(parallel, "cluster"))
    stop_arg("parallel", "is a cluster of processes; vornix runs on threads of this process: ",
             "give their number.")
  check_scalar(parallel, "parallel", "whole", 1, 1024,
               must = "a single whole number of threads between 1 and 1024")
  if (!is.null(cpus) && !identical(as.integer(cpus), as.integer(parallel)))
    stop_arg("parallel", "and `cpus` both give the number of threads; give one of them.")
  parallel
}

check_add <- function(add) {
  if (isFALSE(add)) return(NULL)
  if (isTRUE(add)) return("lingoes")
  match_choice(add, c(lingoes = "lingoes", cailliez = "cailliez"), "add")
}

# na.action: a function (na.fail, na.omit, na.exclude...) or its name.
check_na_action <- function(na.action) {
  if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action))
    na.action <- tryCatch(match.fun(na.action), error = function(e) NULL)
  if (!is.function(na.action))
    stop_arg("na.action", "must be a function such as na.fail or na.omit, or its name.")
  na.action
}

# The distances of a test after adonis2()'s steps, in its order: square
# roots (sqrt.dist), an additive constant computed on all samples (add),
# and the samples kept (keep: logical, or NULL for all). A file of
# distances is read into memory for these steps (only the samples kept,
# when no constant is added); untouched otherwise.
adjust_dist <- function(d, sqrt.dist, add, keep, cpus) {
  if (!sqrt.dist && is.null(add) && is.null(keep)) return(d)
  if (!is.null(add)) {
    d <- dist_in_memory(d, "formula", "`add`")
    if (sqrt.dist) d <- sqrt(d)
    d <- euclidean_dist(d, add, cpus)
  }
  # Square roots commute with taking a subset, which is the smaller.
  if (!is.null(keep)) d <- dist_subset(d, keep, cpus)
  if (inherits(d, "vornix_dist_file")) d <- dist_in_memory(d, "formula", "`sqrt.dist`")
  if (sqrt.dist && is.null(add)) d <- sqrt(d)
  d
}

# Distances made Euclidean by an additive constant (Legendre & Anderson
# 1999), as vegan's adonis2() and dbrda() add it. With G = -1/2 J D2 J the
# Gower matrix of the distances and lambda_min its smallest eigenvalue,
# Lingoes' constant c = max(-lambda_min, 0) is added twice to every squared
# distance, sqrt(d^2 + 2c); Cailliez' constant is the largest real
# eigenvalue of the 2n x 2n matrix [0, 2G; -I, -4 G1] (G1 the Gower matrix
# of the distances themselves, -1/2 J D J), added to every distance.
euclidean_dist <- function(d, add, cpus) {
  n <- attr(d, "Size")
  G <- .Call(C_gower_matrix, d, cpus)
  if (add == "lingoes") {
    low <- min(eigen(G, symmetric = TRUE, only.values = TRUE)$values)
    return(sqrt(d^2 + 2 * max(-low, 0)))
  }
  # -4 G1 = J (2D) J, double-centred as vegan centres it: column means
  # first, then row means.
  D2 <- 2 * as.matrix(d)
  D2 <- sweep(D2, 2L, colMeans(D2), check.margin = FALSE)
  D2 <- sweep(D2, 1L, rowMeans(D2), check.margin = FALSE)
  lo <- seq_len(n)
  hi <- n + lo
  z <- matrix(0, 2L * n, 2L * n)
  z[lo, hi] <- 2 * G
  rm(G)
  diag(z[hi, lo]) <- -1
  z[hi, hi] <- D2
  rm(D2)
  e <- eigen(z, symmetric = FALSE, only.values = TRUE)$values
  d + max(Re(e), 0)
}

# The model of a permanova() formula, fitted as adonis2() fits it: the model
# frame of the right side (variables from `data`, else the formula's
# environment), the design without intercept, centred, and its QR
# decomposition. `na_action` (NULL: missing values are an error) may drop
# samples with missing values in the model's variables: `keep` then flags
# the samples kept (NULL when all are). `labels_text`: how the user writes
# the labels of the distances, for the suggested calls.
permanova_design <- function(formula, data, env, n, d, na_action = NULL,
                             labels_text = "labels(d)") {
  if (!is.null(data)) {
    if (!is.data.frame(data) || isS4(data)) {
      if (is.list(data) || isS4(data)) data <- sample_frame(data, "data")
      else stop_arg("data", "must be a data frame with one row per sample.")
    }
    if (nrow(data) != n)
      stop_arg("data", "has ", nrow(data), " rows, but the distances are between ", n,
               " samples.")
    check_sample_rows(data, test_labels(d), "data", labels_text)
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
  keep <- NULL
  if (!is.null(na_action) && anyNA(mf)) {
    dropped <- tryCatch(attr(na_action(mf), "na.action"), error = function(e) NULL)
    if (length(dropped)) {
      keep <- !seq_len(n) %in% dropped
      if (sum(keep) < 3L)
        stop_arg("data", "has missing values in all but ", sum(keep), " samples; at least 3 ",
                 "must remain.")
      mf <- mf[keep, , drop = FALSE]
    }
  }
  for (v in names(mf)) {
    x <- mf[[v]]
    if (anyNA(x))
      stop_arg("data", "has missing values in `", v, "`",
               if (!is.null(na_action)) "; na.action = na.omit leaves those samples out", ".")
    if ((is.factor(x) || is.character(x) || is.logical(x)) &&
        length(unique(x)) < 2L)
      stop_arg("data", "variable `", v, "` has fewer than 2 groups.")
  }
  X <- stats::model.matrix(rhs, mf)
  assign <- attr(X, "assign")
  keep_cols <- assign > 0
  X <- scale(X[, keep_cols, drop = FALSE], center = TRUE, scale = FALSE)
  assign <- assign[keep_cols]
  qx <- qr(X)
  if (qx$rank == 0L) stop_arg("formula", "has no terms that vary between samples.")
  x1 <- mf[[1L]]
  is_factor <- ncol(mf) == 1L && (is.factor(x1) || is.character(x1) || is.logical(x1))
  list(terms = rhs, X = X, assign = assign, qr = qx, rank = qx$rank,
       labels = attr(rhs, "term.labels"), factor = is_factor,
       group = if (is_factor) factor(x1), keep = keep)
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
