alpha_codes <- c(
  ace = 1L, berger_parker = 2L, brillouin = 3L, chao1 = 4L, chao1_bc = 15L,
  faith = 5L, fisher = 6L, inv_simpson = 7L, margalef = 8L, mcintosh = 9L,
  menhinick = 10L, observed = 11L, shannon = 12L, simpson = 13L,
  squares = 14L
)

# vegan's and phyloseq's spellings (matched after lower-casing). vegan's
# estimateR() and phyloseq's estimate_richness() report the bias-corrected
# Chao1 as "S.chao1".
alpha_aliases <- c(invsimpson = "inv_simpson", gini_simpson = "simpson",
                   richness = "observed", pd = "faith", s.chao1 = "chao1_bc",
                   s.obs = "observed", s.ace = "ace", chao = "chao1")

# Indices of relative abundance: relative-abundance normalization by default.
alpha_relative <- c("berger_parker", "inv_simpson", "shannon", "simpson")

#' Alpha diversity of every sample
#'
#' Computes one or several alpha-diversity indices for every sample of an
#' abundance table.
#'
#' Indices (partial names are accepted, as in vegan; vegan's "invsimpson",
#' "S.obs", "S.chao1" and "S.ACE" and the names "gini_simpson", "richness" and
#' "pd" work too):
#' \describe{
#'   \item{"shannon"}{Shannon index \eqn{-\sum p_i \log p_i}, logarithm to
#'     `base` (natural by default).}
#'   \item{"simpson"}{Gini-Simpson index \eqn{1 - \sum p_i^2}.}
#'   \item{"inv_simpson"}{inverse Simpson index \eqn{1 / \sum p_i^2}.}
#'   \item{"berger_parker"}{largest relative abundance.}
#'   \item{"brillouin"}{Brillouin index \eqn{(\ln N! - \sum \ln x_i!) / N}.}
#'   \item{"margalef"}{\eqn{(S - 1) / \ln N}.}
#'   \item{"mcintosh"}{\eqn{(N - \sqrt{\sum x_i^2}) / (N - \sqrt{N})}.}
#'   \item{"menhinick"}{\eqn{S / \sqrt{N}}.}
#'   \item{"observed"}{number of taxa present (non-zero values).}
#'   \item{"chao1"}{classic Chao1 richness estimator \eqn{S + F_1^2 / (2
#'     F_2)}, infinite when there are singletons but no doubletons.}
#'   \item{"chao1_bc"}{bias-corrected Chao1 \eqn{S + F_1 (F_1 - 1) / (2 (F_2 +
#'     1))}, always finite: the "S.chao1" of [vegan::estimateR()] and the
#'     "Chao1" of [phyloseq::estimate_richness()].}
#'   \item{"ace"}{abundance-based coverage estimator, taxa with at most
#'     `cutoff` individuals counting as rare.}
#'   \item{"squares"}{Alroy's squares richness estimator.}
#'   \item{"fisher"}{Fisher's alpha, the \eqn{\alpha} that solves \eqn{S =
#'     \alpha \ln(1 + N / \alpha)}; to full double precision, or to `digits`
#'     decimal places.}
#'   \item{"faith"}{Faith's phylogenetic diversity over `tree`.}
#' }
#' \eqn{p_i} are the values of a sample after normalization, \eqn{x_i} its
#' counts, \eqn{S} the number of taxa present, \eqn{N} the sample total and
#' \eqn{F_1}, \eqn{F_2} the numbers of taxa seen once and twice. The indices of
#' relative abundance ("shannon", "simpson", "inv_simpson", "berger_parker")
#' normalize each sample to relative abundance by default, so that they agree
#' with [vegan::diversity()]; the other indices use the values as given.
#' Samples without any non-zero value give `NA`.
#'
#' @inheritParams vornix-params
#' @param index name of the index, or a vector of names (see Details).
#' @param cutoff for "ace": the largest abundance that counts as rare, a
#'   whole number from 1 to 1e6 (default 10, as in [vegan::estimateR()]).
#'   Values count by their ceiling (0.3 is a singleton). A sample holding a
#'   value of -1 or less, or `NA`/`NaN`, has no abundance class for it and
#'   gives `NaN`.
#' @param tree for "faith": the tree (see [unifrac()], which also says how
#'   taxa are matched to tips and how the root is taken). `NULL` takes the
#'   tree of a phyloseq object `x`.
#' @param digits for "fisher": `NULL` (the default) for full precision (the
#'   bisection runs until its bounds are neighbouring doubles, and the bound
#'   that solves the equation more closely is returned), or the number of
#'   decimal places of the result, a whole number from 0 to 15.
#' @param base for "shannon": the base of the logarithm (default `exp(1)`,
#'   the natural logarithm; 2 gives bits), as in [vegan::diversity()].
#' @return For one index, a numeric vector with one value per sample, named
#'   by sample. For several, a data frame with one row per sample (row names
#'   the sample names) and one column per index, named by the index.
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 2, 7), nrow = 2, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2"), c("a", "b", "c")))
#' alpha_div(counts, "shannon")
#' alpha_div(counts, "shannon", base = 2)
#' alpha_div(counts, c("observed", "shannon", "chao1_bc"))
#' @export
alpha_div <- function(x, index = "shannon", margin = 1, normalize = NULL,
                      tree = NULL, cutoff = 10, digits = NULL, base = exp(1),
                      cpus = NULL) {
  tab <- as_table(x, margin)
  if (!is.character(index) || length(index) == 0L)
    stop_arg("index", "must be one or more of: ",
             paste(dQuote(names(alpha_codes), FALSE), collapse = ", "), ".")
  codes <- vapply(index, match_choice, 0L, choices = alpha_codes, arg = "index",
                  aliases = alpha_aliases, USE.NAMES = FALSE)
  names <- names(alpha_codes)[match(codes, alpha_codes)]
  if (!is.null(normalize)) norm_code(normalize)
  if (!is.numeric(base) || length(base) != 1L || !is.finite(base) || base <= 0 ||
      base == 1)
    stop_arg("base", "must be a single positive number other than 1.")
  cpus <- check_cpus(cpus)
  one <- function(code, name) {
    norm <- norm_code(if (!is.null(normalize)) normalize
                      else if (name %in% alpha_relative) "percent" else "none")
    extra <- alpha_extra(name, tab, cutoff = cutoff, tree = tree, digits = digits)
    res <- with_progress(.Call(C_alpha_div, code, tab$table, tab$margin, norm, cpus, extra),
                         "Alpha diversity")
    # As vegan::diversity(): log_b(x) = ln(x) / ln(b); the natural logarithm
    # is left untouched.
    if (name == "shannon" && base != exp(1)) res <- res / log(base)
    res
  }
  if (length(codes) == 1L) return(one(codes, names))
  # Several indices: the table is loaded once, in one native call, and each
  # index gets the value it would get alone.
  norms <- vapply(names, function(name)
    norm_code(if (!is.null(normalize)) normalize
              else if (name %in% alpha_relative) "percent" else "none"), 0L)
  extras <- lapply(names, alpha_extra, tab = tab, cutoff = cutoff, tree = tree, digits = digits)
  cols <- with_progress(.Call(C_alpha_div_many, codes, tab$table, tab$margin, unname(norms),
                              cpus, extras), "Alpha diversity")
  shannon <- names == "shannon"
  if (base != exp(1)) cols[shannon] <- lapply(cols[shannon], function(v) v / log(base))
  names(cols) <- names
  samples <- sample_names_of(tab$table, tab$margin)
  out <- data.frame(cols, check.names = FALSE)
  row.names(out) <- if (is.null(samples)) NULL else samples
  out
}

# Extra argument of the estimators that take one; NULL for the others. For
# Faith's PD, the tree in the form the native code takes, its tips renumbered
# to the table's taxa (the table itself is passed unchanged).
alpha_extra <- function(name, tab, cutoff = 10, tree = NULL, digits = NULL) {
  whole <- function(v, lo, hi, arg) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v != floor(v) ||
        v < lo || v > hi)
      stop_arg(arg, "must be a whole number from ", format(lo), " to ",
               format(hi, scientific = FALSE), ".")
    as.integer(v)
  }
  switch(name,
    ace = whole(cutoff, 1, 1e6, "cutoff"),
    # NA asks the native code for full precision.
    fisher = if (is.null(digits)) NA_integer_ else whole(digits, 0, 15, "digits"),
    faith = {
      if (is.null(tree)) tree <- tab$tree
      if (is.null(tree))
        stop_arg("tree", "is needed for Faith's phylogenetic diversity.")
      tree_for_table(tree, tab$table, tab$margin, table_arg = "x")
    },
    NULL
  )
}
