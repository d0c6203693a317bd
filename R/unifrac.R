unifrac_codes <- c(
  unweighted = 1L, weighted = 2L, normalized = 3L, generalized = 4L,
  variance_adjusted = 5L
)

# The "method" attribute of the result.
unifrac_labels <- c(
  unweighted = "unweighted UniFrac", weighted = "weighted UniFrac",
  normalized = "normalized weighted UniFrac", generalized = "generalized UniFrac",
  variance_adjusted = "variance-adjusted weighted UniFrac"
)

#' UniFrac distances between samples
#'
#' Computes one of five UniFrac distances between every pair of samples (or
#' the listed pairs) of an abundance table over a rooted phylogenetic tree
#' whose tips are the table's taxa.
#'
#' Methods (partial names are accepted):
#' \describe{
#'   \item{"unweighted"}{unweighted UniFrac (Lozupone and Knight 2005): the
#'     branch length observed in exactly one of the two samples over the
#'     branch length observed in either.}
#'   \item{"weighted"}{weighted UniFrac, unnormalized (Lozupone et al.
#'     2007): the sum over branches of the length times the absolute
#'     difference of the two samples' relative abundances below it.}
#'   \item{"normalized"}{weighted UniFrac normalized to lie between 0 and 1:
#'     the unnormalized distance divided by the sum of both samples' mean
#'     tip-to-root distances. `phyloseq::UniFrac(weighted = TRUE)` and
#'     GUniFrac's `d_1` compute this one.}
#'   \item{"generalized"}{generalized UniFrac (Chen et al. 2012) with
#'     exponent `alpha`: `alpha = 1` gives "normalized", `alpha = 0` weighs
#'     every observed branch by its length alone. GUniFrac's `d_0.5` is
#'     `alpha = 0.5`.}
#'   \item{"variance_adjusted"}{variance-adjusted weighted UniFrac (Chang et
#'     al. 2011), GUniFrac's `d_VAW`.}
#' }
#'
#' Taxa are matched to tips by name: the table's taxa names against the
#' tree's `tip.label`. A phyloseq object brings its own tree, which is used
#' when `tree` is `NULL`. Taxa may come in any order, and tips that the table
#' lacks are taxa absent from every sample; a table taxon that the tree lacks
#' is an error. A table without taxa names must have exactly the tree's tips,
#' in tip order.
#'
#' The tree is used as it is rooted: its root is the node the tree was
#' written around (the outermost parentheses of its Newick text, node
#' `Ntip + 1` of a "phylo" object). An unrooted tree (a basal multifurcation)
#' is therefore taken as rooted at that node, as GUniFrac and Striped
#' UniFrac do; vornix never picks a root at random. UniFrac depends on the
#' root, so root the tree deliberately first if it matters, for instance
#' with `phangorn::midpoint()` or `ape::root()`. Branch lengths must be
#' present and finite; negative lengths (from neighbour-joining, for
#' instance) are used as given, and distances may then leave the range 0-1.
#'
#' A sample without any non-zero value observes no branch. Two such samples
#' are `NaN` apart under every method but "weighted" (0). Such a sample is 1
#' apart from any other under "unweighted" and "generalized" (and under
#' "normalized" up to rounding), and `NaN` apart under "variance_adjusted",
#' as is a pair of samples that hold one and the same single taxon.
#'
#' Negative abundances make no sense to UniFrac: a table holding one gives a
#' warning, as [vegan::vegdist()] gives for its measures. `chunks` is reserved
#' for computing the pairs block by block; it must be `NULL` for now.
#'
#' @inheritParams vornix-params
#' @param method one of "unweighted", "weighted", "normalized",
#'   "generalized" and "variance_adjusted" (see Details).
#' @param alpha exponent of the generalized UniFrac (a single number; used
#'   only by `method = "generalized"`).
#' @return A "dist" object labelled by the table's sample names, with the
#'   attributes "method" (for instance "weighted UniFrac") and "call", as
#'   [vegan::vegdist()] sets them.
#' @references
#' Lozupone C, Knight R (2005) UniFrac: a new phylogenetic method for
#' comparing microbial communities. Appl Environ Microbiol 71:8228-8235.
#'
#' Lozupone CA, Hamady M, Kelley ST, Knight R (2007) Quantitative and
#' qualitative beta diversity measures lead to different insights into
#' factors that structure microbial communities. Appl Environ Microbiol
#' 73:1576-1585.
#'
#' Chang Q, Luan Y, Sun F (2011) Variance adjusted weighted UniFrac. BMC
#' Bioinformatics 12:118.
#'
#' Chen J, Bittinger K, Charlson ES, et al. (2012) Associating microbiome
#' composition with environmental covariates using generalized UniFrac
#' distances. Bioinformatics 28:2106-2113.
#' @examples
#' tree <- list(edge = matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 3L), ncol = 2),
#'              edge.length = c(3, 1, 2, 4), Nnode = 2L,
#'              tip.label = c("a", "b", "c"))
#' class(tree) <- "phylo"
#' counts <- matrix(c(1, 3, 0, 2, 0, 2), nrow = 2, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2"), c("a", "b", "c")))
#' unifrac(counts, tree)
#' unifrac(counts, tree, method = "normalized")
#' unifrac(counts, tree, method = "generalized", alpha = 0.5)
#' @export
unifrac <- function(x, tree = NULL, method = "unweighted", margin = 1,
                    alpha = 0.5, pairs = NULL, chunks = NULL, cpus = NULL) {
  tab <- as_table(x, margin)
  code <- match_choice(method, unifrac_codes, "method")
  name <- names(unifrac_codes)[code]
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha))
    stop_arg("alpha", "must be a single finite number.")
  chunks <- check_chunks(chunks)
  threads <- check_cpus(cpus)
  if (is.character(tree) && length(tree) == 1L && !is.na(tree) &&
      !is.na(pmatch(tolower(tree), names(unifrac_codes))) && !file.exists(tree))
    stop_arg("tree", "is \"", tree, "\", a method name, not a tree; pass it as `method = \"",
             tree, "\"`.")
  if (is.null(tree)) tree <- tab$tree
  if (is.null(tree))
    stop_arg("tree", "is needed: a \"phylo\" tree or Newick text (or a phyloseq ",
             "object that holds a tree as `x`).")
  tree <- tree_for_table(tree, tab$table, tab$margin)
  pairs <- table_pairs(pairs, tab)
  label <- unifrac_labels[[name]]
  if (name == "generalized") label <- sprintf("%s (alpha = %s)", label, format(alpha))
  warn_negative(tab$table, label)
  dist_result(label, match.call(), "C_unifrac",
              list(code = code, x = tab$table, tree = tree, margin = tab$margin,
                   pairs = pairs, cpus = threads, alpha = as.double(alpha)),
              tab, chunks, cpus, "UniFrac")
}

# The tree as the native code takes it: a list of "edge" (integer matrix),
# "edge.length" (double) and "Nnode", with the tips renumbered so that tip k
# is taxon k of the table. Tips that the table lacks come after its taxa, in
# their tree order; as absent taxa they change nothing. Renumbering the tips
# instead of reordering the table leaves the table untouched, whatever its
# class.
tree_for_table <- function(tree, x, margin, arg = "tree", table_arg = "x") {
  if (is.character(tree)) {
    if (length(tree) != 1L || is.na(tree))
      stop_arg(arg, "must be a \"phylo\" tree or Newick text (a single string).")
    tree <- read_newick(tree)
  }
  if (!inherits(tree, "phylo") || !is.list(tree))
    stop_arg(arg, "must be a \"phylo\" tree or Newick text.")
  edge <- tree$edge
  if (!is.numeric(edge) || !is.matrix(edge) || ncol(edge) != 2L)
    stop_arg(arg, "is malformed: its \"edge\" element must be a two-column matrix.")
  len <- tree$edge.length
  if (is.null(len)) stop_arg(arg, "has no branch lengths.")
  if (!is.numeric(len) || length(len) != nrow(edge))
    stop_arg(arg, "is malformed: it needs one branch length per edge.")
  if (!all(is.finite(len))) stop_arg(arg, "has missing or infinite branch lengths.")
  nnode <- tree$Nnode
  if (!is.numeric(nnode) || length(nnode) != 1L || is.na(nnode))
    stop_arg(arg, "is malformed: its \"Nnode\" element must be a single number.")
  tips <- tree$tip.label
  n_tips <- nrow(edge) + 1L - as.integer(nnode)
  if (nnode < 1 || n_tips < 0)
    stop_arg(arg, "is malformed: its \"Nnode\" does not fit its edges.")
  if (!is.null(tips) && length(tips) != n_tips)
    stop_arg(arg, "is malformed: it has ", length(tips), " tip labels but ",
             n_tips, " tips.")
  edge <- matrix(as.integer(edge), ncol = 2L)

  taxa <- taxa_names_of(x, margin)
  d <- table_dims(x)$dim
  n_taxa <- if (is.null(d)) NA_integer_ else as.integer(d[3L - margin])
  if (!is.null(taxa)) {
    if (is.null(tips)) stop_arg(arg, "has no tip labels to match the table's taxa names.")
    if (anyDuplicated(tips))
      stop_arg(arg, "has duplicated tip labels, e.g. ", dQuote(tips[anyDuplicated(tips)], FALSE), ".")
    if (anyDuplicated(taxa))
      stop_arg(table_arg, "has duplicated taxa names, e.g. ",
               dQuote(taxa[anyDuplicated(taxa)], FALSE), ".")
    tip_of <- match(taxa, tips)
    if (anyNA(tip_of)) {
      miss <- taxa[is.na(tip_of)]
      stop_arg(arg, "lacks ", length(miss), " of the table's taxa: ",
               paste(utils::head(miss, 5), collapse = ", "),
               if (length(miss) > 5) ", ..." else "", ".")
    }
    if (length(tip_of) < n_tips || any(tip_of != seq_along(tip_of))) {
      # new number of each old tip: the table's taxa first, then the rest
      renum <- integer(n_tips)
      renum[tip_of] <- seq_along(tip_of)
      rest <- renum == 0L
      renum[rest] <- length(tip_of) + seq_len(sum(rest))
      child <- edge[, 2L]
      is_tip <- !is.na(child) & child >= 1L & child <= n_tips
      edge[is_tip, 2L] <- renum[child[is_tip]]
    }
  } else if (!is.na(n_taxa) && n_taxa != n_tips) {
    stop_arg(table_arg, "has no taxa names, so its ", n_taxa,
             " taxa must be the tree's ", n_tips, " tips in tip order.")
  }
  list(edge = edge, edge.length = as.double(len), Nnode = as.integer(nnode))
}
