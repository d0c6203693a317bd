# Names of the measures: the R view of the native name table of each family
# (normalizations, beta dissimilarities, alpha indices, UniFrac variants;
# src/measures.cpp), read once per session, with the other spellings users
# know from peers and the notes on names that mean something else there.

# The lookups of measure family `family` ("normalize", "beta", "alpha" or
# "unifrac"), built from C_measures on first use and kept for the session:
#   choices: every name a user can give (synonyms included), in table order,
#     mapped to the measure's own name, the name that labels results (a
#     synonym's own name is that of the first other row with its code);
#   resolved: the spellings match_measure() has resolved, and their names;
#   aliases, notes: the R-side spellings and notes below;
#   every other column of the table (code, flags, default normalization as a
#     normalization name, ...) as a vector named by the measures' own names.
measures <- function(family) {
  tables <- cache$measures
  if (is.null(tables)) tables <- cache$measures <- measure_lookups(.Call(C_measures))
  tables[[family]]
}

measure_lookups <- function(native) {
  norm <- native$normalize
  lapply(stats::setNames(nm = names(native)), function(family) {
    cols <- native[[family]]
    name <- cols$name
    own <- name
    if (!is.null(cols$synonym))
      for (i in which(cols$synonym))
        own[i] <- name[!cols$synonym & cols$code == cols$code[i]][1L]
    keep <- own == name
    out <- list(choices = stats::setNames(own, name),
                aliases = measure_aliases[[family]], notes = measure_notes[[family]],
                resolved = new.env(parent = emptyenv()))
    for (col in setdiff(names(cols), c("name", "synonym"))) {
      v <- cols[[col]][keep]
      if (col == "normalize") v <- norm$name[match(v, norm$code)]
      out[[col]] <- stats::setNames(v, name[keep])
    }
    out
  })
}

# The measure of `family` that `value` names (see match_choice()), by its
# own name. Every spelling that resolved is remembered for the session
# (`resolved`), so that short calls do not match the same names again.
match_measure <- function(value, family, arg) {
  f <- measures(family)
  key <- is.character(value) && length(value) == 1L && !is.na(value) && nzchar(value)
  if (key && !is.null(hit <- f$resolved[[value]])) return(hit)
  name <- match_choice(value, f$choices, arg, aliases = f$aliases)
  if (key) assign(value, name, envir = f$resolved)
  name
}

# The normalization `normalize` names, and its code for the native core.
norm_name <- function(normalize) match_measure(normalize, "normalize", "normalize")
norm_code <- function(normalize) measures("normalize")$code[[norm_name(normalize)]]

# Tells a user once per session, in one line, that a name means something
# else here than the same name in vegan or phyloseq (for instance "jaccard",
# quantitative in vegan::vegdist()). options(vornix.quiet = TRUE) or
# suppressMessages() silence it.
note_peer_name <- function(name, family) {
  notes <- measures(family)$notes
  if (!name %in% names(notes) || isTRUE(getOption("vornix.quiet"))) return(invisible())
  note <- notes[[name]]
  if (note %in% cache$noted) return(invisible())
  cache$noted <- c(cache$noted, note)
  message(structure(class = c("vornix_peer_note", "message", "condition"),
            list(message = paste0(note, " (Shown once per session.)\n"),
            call = NULL)))
  invisible()
}

# Other spellings of the same measures, matched exactly after the folding of
# match_choice(): names users know from peers.
measure_aliases <- list(
  # vegan::decostand()'s names for the same transformations.
  normalize = c(total = "percent", pa = "binary", normalize = "unit"),
  # vegan::vegdist() accepts "euclidian"; stats::dist()'s
  # "maximum" is Chebyshev and its "binary" Jaccard on presence.
  beta = c(braycurtis = "bray", bray_curtis = "bray", euclidian = "euclidean",
            maximum = "chebyshev", binary = "jaccard"),
  # vegan's estimateR() and phyloseq's estimate_richness()
  # report the bias-corrected Chao1 as "S.chao1"; vegan's specnumber() and
  # fisher.alpha() are "observed" and "fisher"; QIIME calls Faith's PD
  # "faith_pd". abdiv and scikit-bio mark dominance indices with "_d"
  # (McIntosh's D beside McIntosh's evenness "mcintosh_e").
  alpha = c(invsimpson = "inv_simpson", inverse_simpson = "inv_simpson",
            gini_simpson = "simpson", richness = "observed", pd = "faith",
            faith_pd = "faith", s_chao1 = "chao1_bc", s_obs = "observed",
            s_ace = "ace", chao = "chao1", specnumber = "observed",
            fisher_alpha = "fisher", mcintosh_d = "mcintosh",
            berger_parker_d = "berger_parker", brillouin_d = "brillouin"),
  # phyloseq::distance()'s "unifrac" and "wunifrac" (whose
  # UniFrac(weighted = TRUE) is normalized by default), GUniFrac's "d_UW" and
  # "d_VAW", and British spellings.
  unifrac = c(unifrac = "unweighted", wunifrac = "normalized",
            d_uw = "unweighted", d_vaw = "variance_adjusted",
            vaw = "variance_adjusted", normalised = "normalized",
            generalised = "generalized")
)

# Names that mean something else in vegan or phyloseq: the one-line note of
# note_peer_name().
measure_notes <- list(
  # vegan::vegdist() and phyloseq::distance().
  beta = c(
    jaccard = paste('beta_div(): "jaccard" is Jaccard on presence; vegdist()\'s and',
                    'phyloseq\'s "jaccard" (without binary = TRUE) is "ruzicka" here.'),
    canberra = paste('beta_div(): "canberra" is not divided by the number of taxa',
                     'present, as vegdist()\'s is (see ?beta_div).'),
    clark = paste('beta_div(): "clark" is not divided by the root of the number of taxa',
                  'present, as vegdist()\'s is (see ?beta_div).'),
    morisita = paste('beta_div(): "morisita" keeps negative values, which vegdist()',
                     'sets to 0 (see ?beta_div).')
  ),
  # phyloseq.
  alpha = c(
    chao1 = paste('alpha_div(): "chao1" is the classic Chao1; phyloseq\'s "Chao1" and',
                  'vegan\'s "S.chao1" are the bias-corrected "chao1_bc".')
  ),
  # phyloseq.
  unifrac = c(
    weighted = paste('unifrac(): "weighted" is unnormalized weighted UniFrac;',
                     'phyloseq\'s UniFrac(weighted = TRUE) and "wunifrac" are "normalized".')
  )
)
