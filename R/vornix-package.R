#' vornix: fast community diversity statistics on sparse abundance tables
#'
#' Alpha diversity ([alpha_div()]), beta dissimilarities ([beta_div()]),
#' UniFrac distances ([unifrac()]), rarefaction ([rarefy_counts()]) and a Newick
#' tree reader ([read_newick()]) for tables of taxa counts in samples. Tables may
#' be base matrices, the sparse classes of Matrix and slam, phyloseq objects or
#' SummarizedExperiment objects; computations
#' run on several threads and give the same bits whatever their number.
#'
#' Option `vornix.cpus`: the default number of threads of every function
#' (else the cores this session may use, `parallelly::availableCores()`).
#' Option `vornix.progress`: progress bars for long calls (default: in
#' interactive sessions only). See \link{vornix_large}. Option `vornix.quiet`:
#' `TRUE` silences the one-line notes on names that mean something else in
#' vegan or phyloseq (see [beta_div()], [alpha_div()] and [unifrac()]).
#' Option `vornix.verbose`: `TRUE` makes distance calls print the path they
#' take (see \link{vornix_large}).
#'
#' @keywords internal
#' @useDynLib vornix, .registration = TRUE
"_PACKAGE"
