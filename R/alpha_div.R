alpha_codes <- c(
  ace = 1L, berger_parker = 2L, brillouin = 3L, chao1 = 4L, faith = 5L,
  fisher = 6L, inv_simpson = 7L, margalef = 8L, mcintosh = 9L,
  menhinick = 10L, observed = 11L, shannon = 12L, simpson = 13L,
  squares = 14L
)

# vegan's and phyloseq's spellings
alpha_aliases <- c(invsimpson = "inv_simpson", gini_simpson = "simpson",
                   richness = "observed", pd = "faith")

# Indices of relative abundance: relative-abundance normalization by default.
alpha_relative <- c("berger_parker", "inv_simpson", "shannon", "simpson")

#' Alpha diversity of every sample
#'
#' Computes one alpha-diversity index for every sample of an abundance table.
#'
#' The table may be a base numeric, integer or logical matrix, or a
#' "dgCMatrix", "dgTMatrix" or "dgeMatrix" (package Matrix) or a
#' "simple_triplet_matrix" (package slam); sparse tables are used as they are,
#' without densifying them.
#'
#' Indices (partial names are accepted, as in vegan; vegan's "invsimpson" and
#' the names "gini_simpson", "richness" and "pd" work too):
#' \describe{
#'   \item{"shannon"}{Shannon index \eqn{-\sum p_i \ln p_i}.}
#'   \item{"simpson"}{Gini-Simpson index \eqn{1 - \sum p_i^2}.}
#'   \item{"inv_simpson"}{inverse Simpson index \eqn{1 / \sum p_i^2}.}
#'   \item{"berger_parker"}{largest relative abundance.}
#'   \item{"brillouin"}{Brillouin index \eqn{(\ln N! - \sum \ln x_i!) / N}.}
#'   \item{"margalef"}{\eqn{(S - 1) / \ln N}.}
#'   \item{"mcintosh"}{\eqn{(N - \sqrt{\sum x_i^2}) / (N - \sqrt{N})}.}
#'   \item{"menhinick"}{\eqn{S / \sqrt{N}}.}
#'   \item{"observed"}{number of taxa present (stored values in sparse tables).}
#'   \item{"chao1"}{Chao1 richness estimator \eqn{S + F_1^2 / (2 F_2)}.}
#'   \item{"ace"}{abundance-based coverage estimator, taxa with at most
#'     `cutoff` individuals counting as rare.}
#'   \item{"squares"}{Alroy's squares richness estimator.}
#'   \item{"fisher"}{Fisher's alpha, to `digits` decimal places.}
#'   \item{"faith"}{Faith's phylogenetic diversity over `tree`.}
#' }
#' p_i are the values of a sample after normalization, x_i its counts, S the
#' number of taxa present and N the sample total. The indices of relative
#' abundance ("shannon", "simpson", "inv_simpson", "berger_parker") normalize
#' each sample to relative abundance by default, so that they agree with
#' `vegan::diversity()`; the other indices use the values as given. Samples
#' without any non-zero value give `NA`.
#'
#' @param x abundance table (see Details).
#' @param index name of the index (see Details).
#' @param margin 1 if samples are rows (the default, as in vegan), 2 if
#'   samples are columns.
#' @param normalize normalization applied to each sample first: "none",
#'   "percent" (relative abundance), "clr" (centred log-ratio), "unit" (unit
#'   length), "binary" (presence/absence) or "rclr" (robust centred
#'   log-ratio). The default depends on `index` (see Details).
#' @param cpus number of threads; defaults to `getOption("vornix.cpus")`, else
#'   the cores this session may use (`parallelly::availableCores()`).
#'   Results do not depend on it.
#' @param cutoff for "ace": the largest abundance that counts as rare, a
#'   whole number from 1 to 1e6 (default 10, as in `vegan::estimateR()`).
#'   Values count by their ceiling (0.3 is a singleton). A sample holding a
#'   value of -1 or less, or `NA`/`NaN`, has no abundance class for it and
#'   gives `NaN`.
#' @param tree for "faith": the tree, a "phylo" object (from [read_tree()] or
#'   ape) or Newick text, with branch lengths. Taxa are matched to tips by
#'   name as in [unifrac()], which also says how the root is taken.
#' @param digits for "fisher": the number of decimal places of the result, a
#'   whole number from 0 to 15 (default 3). The bisection stops once the
#'   bounds agree to that many places, or when they can no longer move.
#' @return A numeric vector with one value per sample, named by sample.
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 2, 7), nrow = 2, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2"), c("a", "b", "c")))
#' alpha_div(counts, "shannon")
#' alpha_div(counts, "observed")
#' @export
alpha_div <- function(x, index = "shannon", margin = 1, normalize = NULL,
                      cpus = NULL, cutoff = 10, tree = NULL, digits = 3) {
  check_table(x)
  code <- match_choice(index, alpha_codes, "index", alpha_aliases)
  name <- names(alpha_codes)[alpha_codes == code]
  margin <- check_margin(margin)
  if (is.null(normalize))
    normalize <- if (name %in% alpha_relative) "percent" else "none"
  norm <- norm_code(normalize)
  cpus <- check_cpus(cpus)
  extra <- alpha_extra(name, x, margin, cutoff = cutoff, tree = tree, digits = digits)
  with_progress(.Call(C_alpha_div, code, x, margin, norm, cpus, extra))
}

# Extra argument of the estimators that take one; NULL for the others. For
# Faith's PD, the tree in the form the native code takes, its tips renumbered
# to the table's taxa (the table itself is passed unchanged).
alpha_extra <- function(name, x, margin, cutoff = 10, tree = NULL, digits = 3) {
  whole <- function(v, lo, hi, arg) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v != floor(v) ||
        v < lo || v > hi)
      stop_arg(arg, "must be a whole number from ", format(lo), " to ",
               format(hi, scientific = FALSE), ".")
    as.integer(v)
  }
  switch(name,
    ace = whole(cutoff, 1, 1e6, "cutoff"),
    fisher = whole(digits, 0, 15, "digits"),
    faith = {
      if (is.null(tree)) stop_arg("tree", "is needed for Faith's phylogenetic diversity.")
      tree_for_table(tree, x, margin, table_arg = "x")
    },
    NULL
  )
}
