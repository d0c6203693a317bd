#' Parameters shared by vornix's functions
#'
#' The functions of vornix take their common arguments under the same names,
#' in the same order and with the same meaning.
#'
#' @param x abundance table of taxa in samples: a base numeric, integer or
#'   logical matrix; a "dgCMatrix", "dgTMatrix" or "dgeMatrix" (package
#'   Matrix); a "simple_triplet_matrix" (package slam); a phyloseq object (or
#'   its `otu_table`); or a SummarizedExperiment, whose assay "counts" (else
#'   its first assay) is used; or a data frame of numeric columns, such as
#'   vegan's data sets, taken as the matrix [as.matrix()] makes of it (its
#'   row and column names become sample and taxa names; a column of another
#'   type is an error that names it). Sparse tables are used as they are, without
#'   densifying them. A cell stored more than once counts as the sum of its
#'   entries (as in Matrix and slam), and a stored zero as an absent taxon:
#'   every class gives the numbers of the dense table.
#' @param margin 1 if samples are rows (the default, as in vegan), 2 if
#'   samples are columns. Not used for phyloseq objects, whose
#'   `taxa_are_rows()` gives the orientation, nor for SummarizedExperiment
#'   objects, whose samples are columns, nor for a table that carries its
#'   orientation (as [read_biom_table()] returns it, and [rarefy_counts()]
#'   of it; subsetting drops the mark): a `margin` that contradicts that
#'   orientation is ignored with a warning.
#' @param normalize normalization applied to each sample first: "none",
#'   "percent" (relative abundance), "clr" (centred log-ratio), "unit" (unit
#'   length), "binary" (presence/absence) or "rclr" (robust centred
#'   log-ratio). `NULL` (the default) chooses by measure (see Details).
#'   Names are matched ignoring case; [vegan::decostand()]'s "total", "pa"
#'   and "normalize" name the same transformations as "percent", "binary"
#'   and "unit".
#' @param tree rooted tree with branch lengths whose tips are the table's
#'   taxa: a "phylo" object (from [read_newick()] or ape) or Newick text
#'   (or the path of a Newick file), read with [read_newick()], keeping
#'   underscores when only that matches the tips to the taxa.
#'   `NULL` takes the tree of a phyloseq object `x` (see [phyloseq::phy_tree()]).
#' @param pairs `NULL` for all pairs of samples; otherwise the pairs to
#'   compute, as pair numbers (positions in the result, in R's "dist" order)
#'   or as a two-column matrix of sample indices or sample names. The other
#'   pairs are `NA`.
#' @param chunks `NULL` to compute all pairs in this R process, or a number
#'   of blocks: the pairs are then split into that many blocks of near-equal
#'   size, computed under the current `future::plan()` (package future) and
#'   assembled into the same "dist", bit for bit. Cannot be combined with
#'   `pairs`. See [vornix_large].
#' @param cpus number of threads; defaults to `getOption("vornix.cpus")`, else
#'   the cores this session may use ([parallelly::availableCores()], which
#'   honours cgroup quotas, SLURM/PBS/SGE allocations and `mc.cores`).
#'   Results do not depend on it.
#' @param depth `NULL` (the default) to use the table as it is; otherwise a
#'   number of reads: the result is then the mean over `iterations` draws
#'   of the table rarefied to `depth` reads per sample (see "Rarefied
#'   draws" in [beta_div()]). Samples below `depth` are left out, with a
#'   message naming them.
#' @param iterations with `depth`: the number of rarefied draws averaged, a
#'   positive whole number; 100 by default.
#' @param seed with `depth`: a whole number that fixes the draws, draw i
#'   being `rarefy_counts(x, depth, seed = seed + i - 1)`. The default
#'   `NULL` takes one from R's random number generator, so that
#'   `set.seed()` makes the call reproducible.
#' @name vornix-params
#' @keywords internal
NULL
