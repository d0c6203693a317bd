#' UniFrac distances between samples
#'
#' Computes one of five UniFrac distances between every pair of samples (or
#' the listed pairs) of an abundance table over a rooted phylogenetic tree
#' whose tips are the table's taxa.
#'
#' Methods (names are matched ignoring case, and a unique start of a name is
#' enough; "normalised", "generalised", GUniFrac's "d_UW" and "d_VAW" (or
#' "VAW") and phyloseq's "unifrac" and "wunifrac" work too):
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
#'     GUniFrac's `d_1` compute this one, and so does phyloseq's
#'     `distance(x, "wunifrac")`. "weighted" is not phyloseq's weighted
#'     UniFrac (its first use in a session says so in a one-line message,
#'     silenced by `options(vornix.quiet = TRUE)`).}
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
#' is an error. When the tips match the table's other dimension instead,
#' the error says that the table is the wrong way round and names the
#' `margin` that fixes it. A table without taxa names must have exactly the
#' tree's tips, in tip order.
#'
#' Underscores: the Newick rule reads an unquoted `_` in a label as a space,
#' and [read_newick()] follows it unless `keep_underscores = TRUE`, while
#' most tables keep the underscores of names such as `OTU_12`. When the tips
#' would match the taxa with their spaces turned back into underscores, the
#' error names `read_newick(file = ..., keep_underscores = TRUE)`. A tree
#' given as Newick text (or as the path of a Newick file) is read by the
#' Newick rule, and read again keeping its underscores when only that
#' matches its tips to the taxa: the reading that matches more taxa is used.
#'
#' The tree is used as it is rooted: its root is the node the tree was
#' written around (the outermost parentheses of its Newick text, node
#' `Ntip + 1` of a "phylo" object). UniFrac depends on the root. An unrooted
#' tree (a basal multifurcation: no `root.edge` and more than two children at
#' that node, which is when [ape::is.rooted()] is `FALSE`), as FastTree and
#' most tree builders write, gives a warning that names how to root it, for
#' instance `ape::root(tree, outgroup = "<tip>", resolve.root = TRUE)` or
#' `phangorn::midpoint(tree)`; the distances are computed with that node as
#' the root, as Striped UniFrac does. phyloseq instead roots the tree at a
#' random tip (with a warning), and GUniFrac stops. To take the top node as
#' the root deliberately, without the warning, set `tree$root.edge <- 0`.
#' Branch lengths must be present and finite, and at least one must be
#' positive (otherwise every distance would be 0/0, and that is an error);
#' negative lengths (from neighbour-joining, for instance) are used as given,
#' and distances may then leave the range 0-1.
#'
#' A sample without any non-zero value observes no branch. Two such samples
#' are `NaN` apart under every method but "weighted" (0). Such a sample is 1
#' apart from any other under "unweighted" and "generalized" (and under
#' "normalized" up to rounding), and `NaN` apart under "variance_adjusted",
#' as is a pair of samples that hold one and the same single taxon.
#'
#' Negative abundances make no sense to UniFrac: a table holding one gives a
#' warning, as [vegan::vegdist()] gives for its measures.
#'
#' With `depth`, the distances are the mean over `iterations` draws of the
#' table rarefied to `depth` reads per sample, bit for bit the loop over
#' [rarefy_counts()] and this function (see "Rarefied draws" in
#' [beta_div()]); samples below `depth` are left out.
#'
#' picante's `unifrac(comm, tree)` is unweighted UniFrac of a table with
#' samples as rows, the defaults here: that call gives picante's numbers
#' through this function as well.
#'
#' @inheritParams vornix-params
#' @param method one of "unweighted", "weighted", "normalized",
#'   "generalized" and "variance_adjusted" (see Details).
#' @param alpha exponent of the generalized UniFrac (a single number; used
#'   only by `method = "generalized"`).
#' @param file `NULL`, or where to write all distances instead of returning
#'   them: the path of an HDF5 file, or [dist_file()] (see [vornix_disk]).
#' @return A "dist" object labelled by the table's sample names, with the
#'   attributes "method" (for instance "weighted UniFrac") and "call", as
#'   [vegan::vegdist()] sets them. With `file`, the handle of the file
#'   (class "vornix_dist_file", see [vornix_disk]).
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
#' unifrac(counts, tree, depth = 3, iterations = 10, seed = 1)
#' @export
unifrac <- function(x, tree = NULL, method = "unweighted", margin = 1,
                    alpha = 0.5, pairs = NULL, chunks = NULL, cpus = NULL,
                    file = NULL, depth = NULL, iterations = NULL, seed = NULL) {
  tab <- as_table(x, margin, given = !missing(margin))
  f <- measures("unifrac")
  name <- match_measure(method, "unifrac", "method")
  code <- f$code[[name]]
  check_scalar(alpha, "alpha", finite = TRUE)
  chunks <- check_chunks(chunks)
  threads <- check_cpus(cpus)
  if (is.character(tree) && length(tree) == 1L && !is.na(tree) &&
      !is.na(pmatch(tolower(tree), names(f$choices))) && !file.exists(tree))
    stop_arg("tree", "is \"", tree, "\", a method name, not a tree; pass it as `method = \"",
             tree, "\"`.")
  if (is.null(tree)) tree <- tab$tree
  if (is.null(tree))
    stop_arg("tree", "is needed: a \"phylo\" tree or Newick text (or a phyloseq ",
             "object that holds a tree as `x`).")
  given <- tree
  tree <- tree_for_table(tree, tab$table, tab$margin, kind = tab$kind)
  rf <- rarefied_draws(tab, depth, iterations, seed, "unifrac")
  if (!is.null(rf) && !rf$native) {
    plain <- function(t) unifrac(t, given, method, margin = tab$margin, alpha = alpha,
                                 pairs = pairs, cpus = cpus)
    return(rarefied_dist(plain, tab, rf, chunks, file, threads, match.call()))
  }
  if (!is.null(rf)) tab <- rarefied_tab(tab, rf)
  pairs <- table_pairs(pairs, tab)
  # The "method" attribute, with the value of the variant's parameter.
  label <- f$label[[name]]
  param <- f$param[[name]]
  if (!is.na(param)) label <- sprintf("%s (%s = %s)", label, param, format(alpha))
  warn_negative(tab$table, label)
  note_peer_name(name, "unifrac")
  args <- list(code = code, x = tab$table, tree = tree, margin = tab$margin,
               pairs = pairs, cpus = threads, alpha = as.double(alpha))
  routine <- "C_unifrac"
  if (!is.null(rf)) {
    args <- c(args, rf$args)
    routine <- "C_unifrac_rarefied"
  }
  if (!is.null(file))
    return(dist_to_file(file, label, match.call(), routine, args, tab, chunks, cpus,
                        "UniFrac"))
  dist_result(label, match.call(), routine, args, tab, chunks, cpus, "UniFrac")
}

# The one place that checks a tree and matches its tips to a table's taxa.
# Returns the tree as the native code takes it: a list of "edge" (integer
# matrix), "edge.length" (double) and "Nnode", with the tips renumbered so
# that tip k is taxon k of the table. Tips that the table lacks come after
# its taxa, in their tree order; as absent taxa they change nothing.
# Renumbering the tips instead of reordering the table leaves the table
# untouched, whatever its class.
#   `kind`: the container of the table (as_table()), for the hint when the
#     tips match the table's other dimension.
#   `use`: what the tree is for, "UniFrac" or "Faith's PD". UniFrac divides
#     by branch length, so a tree without a positive length is an error
#     there; Faith's PD of such a tree is 0, which is right.
tree_for_table <- function(tree, x, margin, arg = "tree", table_arg = "x", kind = "table",
                           use = "UniFrac") {
  taxa <- taxa_names_of(x, margin)
  from_text <- is.character(tree)
  if (from_text) {
    if (length(tree) != 1L || is.na(tree))
      stop_arg(arg, "must be a \"phylo\" tree or Newick text (a single string).")
    tree <- read_tree_for_taxa(tree, taxa)
  }
  if (!inherits(tree, "phylo") || !is.list(tree))
    stop_arg(arg, "must be a \"phylo\" tree or Newick text.")
  edge <- tree$edge
  if (!is.numeric(edge) || !is.matrix(edge) || ncol(edge) != 2L)
    stop_arg(arg, "is malformed: its \"edge\" element must be a two-column matrix.")
  # Node numbers are whole: a 4.5 would otherwise be truncated to node 4.
  if (!is.integer(edge) &&
      any(!is.na(edge) & (edge != trunc(edge) | abs(edge) > .Machine$integer.max)))
    stop_arg(arg, "is malformed: its \"edge\" element must hold whole node numbers.")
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
  if (use == "UniFrac" && length(len) && !any(len > 0))
    stop_arg(arg, "has no positive branch length, so every UniFrac distance would be 0/0; ",
             "give a tree with branch lengths.")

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
               if (length(miss) > 5) sprintf(" and %d more", length(miss) - 5L), ".",
               tip_mismatch_hint(taxa, sample_names_of(x, margin), tips, margin, kind,
                                 from_text))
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
  warn_unrooted(edge, n_tips, tree$root.edge, arg, use)
  list(edge = edge, edge.length = as.double(len), Nnode = as.integer(nnode))
}

# Newick text (or the path of a Newick file) given as a tree. It is read by
# the Newick rule, an unquoted `_` standing for a space; when the tips then
# miss taxa names that keeping underscores would match (most tables keep
# them, as ape does), it is read again with keep_underscores = TRUE, and the
# reading that matches more taxa is taken.
read_tree_for_taxa <- function(text, taxa) {
  tree <- read_newick(text)
  if (is.null(taxa) || all(taxa %in% tree$tip.label) ||
      !any(grepl("_", taxa, fixed = TRUE)))
    return(tree)
  kept <- read_newick(text, keep_underscores = TRUE)
  if (sum(taxa %in% kept$tip.label) > sum(taxa %in% tree$tip.label)) kept else tree
}

# The second sentence of the error for taxa the tree lacks: whether the tips
# match the table's other dimension (the table is the wrong way round), or
# would match after the Newick underscore rule (the tree was read with
# underscores turned into spaces), or both. "" when neither helps. Newick
# text keeps its underscores by itself once the table is the right way
# round (read_tree_for_taxa()), so it gets no underscore hint.
tip_mismatch_hint <- function(taxa, others, tips, margin, kind, from_text = FALSE) {
  share <- function(v) if (length(v)) mean(v %in% tips) else 0
  spaced <- function(v) gsub("_", " ", v, fixed = TRUE)
  base <- share(taxa)
  best <- function(v) max(share(v), share(spaced(v)))
  # "All or mostly": at least half of the names, and more than match now.
  fits <- function(s) s >= 0.5 && s > base
  flip <- !is.null(others) && fits(best(others))
  names <- if (flip) others else taxa
  underscores <- !from_text && fits(share(spaced(names))) && share(spaced(names)) > share(names)
  if (!flip && !underscores) return("")
  out <- character()
  if (flip) {
    dim_name <- if (margin == 1L) "rows" else "columns"
    out <- c(out, switch(kind,
      phyloseq = paste0(" Its tips match the table's sample names instead: the otu_table ",
                        "is the wrong way round; check phyloseq::taxa_are_rows()."),
      se = paste0(" Its tips match the assay's column names, which a SummarizedExperiment ",
                  "holds as samples: the assay has taxa as columns; transpose it."),
      paste0(" Its tips match the table's ", dim_name, ", which `margin = ", margin,
             "` takes as samples: the table is the wrong way round; set `margin = ",
             3L - margin, "`.")))
  }
  if (underscores) {
    k <- which(!(names %in% tips) & spaced(names) %in% tips)[1L]
    out <- c(out, sprintf(paste0(
      " Its tips have spaces where the %s names have underscores (\"%s\" for \"%s\"), as ",
      "the Newick rule reads an unquoted `_`: read the tree with ",
      "read_newick(file = ..., keep_underscores = TRUE)."),
      if (flip) "table's" else "taxa", spaced(names[k]), names[k]))
  }
  paste(out, collapse = "")
}

# An unrooted tree, as ape::is.rooted() judges it (no root edge, and more
# than two children at the top node), gets a warning: UniFrac and Faith's PD
# depend on the root, and the top node of an unrooted tree (as FastTree and
# most tree builders write them) is an arbitrary one. vornix takes it as the
# root all the same, rather than picking one at random as phyloseq does or
# stopping as GUniFrac does.
warn_unrooted <- function(edge, n_tips, root_edge, arg, use) {
  if (!is.null(root_edge)) return(invisible())
  n_children <- sum(edge[, 1L] == n_tips + 1L, na.rm = TRUE)
  if (n_children > 2L)
    warning(sprintf(paste0(
      "`%s` is unrooted (its top node has %d children; ape::is.rooted() is FALSE), and %s ",
      "depends on the root: vornix takes the top node as the root. Root the tree first, ",
      "e.g. ape::root(tree, outgroup = \"<tip>\", resolve.root = TRUE) or phangorn::midpoint(tree), ",
      "or set tree$root.edge <- 0 to keep the top node as the root."),
      arg, n_children, use), call. = FALSE)
  invisible()
}
