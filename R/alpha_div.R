#' Alpha diversity of every sample
#'
#' Computes one or several alpha-diversity indices for every sample of an
#' abundance table.
#'
#' Indices. Names are matched ignoring case (phyloseq's "Shannon" is
#' "shannon"), with "." and "-" read as "_", and a unique start of a name is
#' enough ("simp" is "simpson", which "simpson_e" only extends); vegan's "invsimpson", "specnumber", "fisher.alpha", "S.obs",
#' "S.chao1" and "S.ACE", abdiv's and scikit-bio's "mcintosh_d",
#' "berger_parker_d" and "brillouin_d", and the names "inverse_simpson",
#' "gini_simpson", "richness", "pd" and "faith_pd" work too. An unknown name
#' gets the nearest names as suggestions.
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
#'   \item{"hill"}{Hill number of order `q` (Hill 1973), the effective number
#'     of taxa \eqn{(\sum p_i^q)^{1/(1-q)}}: `q = 0` is "observed", `q = 1`
#'     (the default, the limit of the formula) \eqn{e^H} with \eqn{H} the
#'     Shannon index, `q = 2` "inv_simpson" and `q = Inf` \eqn{1 / \max p_i},
#'     each computed as that index is, so equal to it to the bit. scikit-bio's
#'     `hill()`, and vegan's `renyi(x, scales = q, hill = TRUE)`. Several
#'     orders at once give a column per order (see `q`).}
#'   \item{"pielou_e"}{Pielou's evenness \eqn{J = H / \ln S} (Pielou 1966);
#'     `NaN` (0/0) for a sample of one taxon, as in abdiv.}
#'   \item{"simpson_e"}{Simpson's evenness \eqn{(1 / \sum p_i^2) / S}, the
#'     inverse Simpson index over richness (Smith & Wilson 1996).}
#'   \item{"heip_e"}{Heip's evenness \eqn{(e^H - 1) / (S - 1)} (Heip 1974);
#'     `NaN` (0/0) for a sample of one taxon, as in abdiv.}
#'   \item{"mcintosh_e"}{McIntosh's evenness \eqn{\sqrt{\sum x_i^2} /
#'     \sqrt{(N - S + 1)^2 + S - 1}} (Pielou 1975; Smith & Wilson 1996), on
#'     counts.}
#'   \item{"strong"}{Strong's dominance \eqn{\max_i (b_i / N - i / S)},
#'     \eqn{b_i} the sum of the \eqn{i} largest values (Strong 2002).}
#'   \item{"goods_coverage"}{Good's coverage \eqn{1 - F_1 / N}, the estimated
#'     share of the community's individuals that belong to taxa seen in the
#'     sample (Good 1953), as scikit-bio's `goods_coverage()` defines it (abdiv
#'     has none).}
#' }
#' \eqn{p_i} are the values of a sample after normalization, \eqn{x_i} its
#' counts, \eqn{S} the number of taxa present, \eqn{N} the sample total and
#' \eqn{F_1}, \eqn{F_2} the numbers of taxa seen once and twice. The indices of
#' relative abundance ("shannon", "simpson", "inv_simpson", "berger_parker",
#' "hill", "pielou_e", "simpson_e", "heip_e") normalize each sample to
#' relative abundance by default, so that they agree with
#' [vegan::diversity()]; the other indices use the values as given ("strong"
#' divides by \eqn{N} itself). Samples without any non-zero value give `NA`.
#' "pielou_e", "simpson_e", "heip_e", "mcintosh_e", "strong" and "mcintosh"
#' (as "mcintosh_d") equal the functions of those names in abdiv, and "hill"
#' vegan's `renyi(hill = TRUE)`, to 1e-12 on vegan's BCI, dune and mite data,
#' as the tests check.
#'
#' The estimators "chao1", "chao1_bc", "ace", "squares" and "fisher", and
#' Good's coverage, count whole individuals (singletons, doubletons,
#' abundance classes), so, as
#' [vegan::estimateR()] and [vegan::fisher.alpha()] do, they refuse a table
#' holding a value that is not a whole number, such as relative abundances,
#' and a `normalize` other than "none" or "binary". `NA` and `NaN` values
#' are not taken for fractions.
#'
#' With `depth`, each index is the mean over `iterations` draws of the
#' table rarefied to `depth` reads per sample: bit for bit the sum, in draw
#' order, of this function's values on the tables that
#' `rarefy_counts(x, depth, seed = seed + i - 1)` returns, divided by the
#' number of draws (see "Rarefied draws" in [beta_div()]). Samples below
#' `depth` are left out, with a message naming them. Drawn tables hold whole
#' counts, so the estimators of whole individuals accept any table then.
#'
#' @section vegan's and phyloseq's names:
#' phyloseq's "Chao1" is the bias-corrected form, "chao1_bc" here; "chao1"
#' is the classic one, and its first use in a session says so in a one-line
#' message (`options(vornix.quiet = TRUE)` or [suppressMessages()] silence
#' it). The calls below give the peers' numbers (samples as rows of `x`); the
#' tests check each on vegan's and phyloseq's data sets.
#'
#' | vegan or phyloseq | vornix |
#' |---|---|
#' | `diversity(x)`; `estimate_richness(ps, measures = "Shannon")` | `alpha_div(x, "shannon")` |
#' | `diversity(x, "simpson")`; "Simpson" | `alpha_div(x, "simpson")` |
#' | `diversity(x, "invsimpson")`; "InvSimpson" | `alpha_div(x, "inv_simpson")` |
#' | `specnumber(x)`, `estimateR(x)["S.obs", ]`; "Observed" | `alpha_div(x, "observed")` |
#' | `estimateR(x)["S.chao1", ]`; "Chao1" | `alpha_div(x, "chao1_bc")` |
#' | `estimateR(x)["S.ACE", ]`; "ACE" | `alpha_div(x, "ace")` |
#' | `fisher.alpha(x)`; "Fisher" | `alpha_div(x, "fisher")` (vegan solves to about 1e-5; vornix to full precision) |
#' | `renyi(x, scales = q, hill = TRUE)` | `alpha_div(x, "hill", q = q)` (columns "hill_0", "hill_0.5"... for several orders) |
#' | `diversity(x) / log(specnumber(x))` (Pielou's J) | `alpha_div(x, "pielou_e")` |
#'
#' @inheritParams vornix-params
#' @param index name of the index, or a vector of names (see Details).
#' @param cutoff for "ace": the largest abundance that counts as rare, a
#'   whole number from 1 to 1e6 (default 10, as in [vegan::estimateR()]).
#'   A sample holding a value of -1 or less, or `NA`/`NaN`, has no
#'   abundance class for it and gives `NaN`.
#' @param tree for "faith": the tree (see [unifrac()], which also says how
#'   taxa are matched to tips, how underscores are read and how the root is
#'   taken; an unrooted tree gives a warning, as Faith's PD counts the
#'   branches up to the root). `NULL` takes the tree of a phyloseq object
#'   `x`.
#' @param digits for "fisher": `NULL` (the default) for full precision (the
#'   bisection runs until its bounds are neighbouring doubles, and the bound
#'   that solves the equation more closely is returned), or the number of
#'   decimal places of the result, a whole number from 0 to 15.
#' @param base for "shannon": the base of the logarithm (default `exp(1)`,
#'   the natural logarithm; 2 gives bits), as in [vegan::diversity()].
#' @param q for "hill": the order, a number of at least 0 (`Inf` allowed),
#'   or several distinct orders for a diversity profile; default 1. Several
#'   orders give one column per order, named "hill_" and the order as
#'   `as.character()` writes it: `q = c(0, 0.5, 1, 2, Inf)` gives "hill_0",
#'   "hill_0.5", "hill_1", "hill_2" and "hill_Inf", the columns "0", "0.5",
#'   ... of `vegan::renyi(x, scales = q, hill = TRUE)`. The table is read
#'   once for all orders.
#' @param sd with `depth`: `TRUE` adds, after the column of each index, a
#'   column "<index>_sd" holding its standard deviation over the draws (`NA`
#'   for a single draw); the result is then a data frame, also for one
#'   index.
#' @references
#' Good, I. J. (1953) The population frequencies of species and the
#' estimation of population parameters. *Biometrika* 40, 237--264.
#'
#' Heip, C. (1974) A new index measuring evenness. *Journal of the Marine
#' Biological Association of the UK* 54, 555--557.
#'
#' Hill, M. O. (1973) Diversity and evenness: a unifying notation and its
#' consequences. *Ecology* 54, 427--432.
#'
#' Pielou, E. C. (1966) The measurement of diversity in different types of
#' biological collections. *Journal of Theoretical Biology* 13, 131--144.
#'
#' Pielou, E. C. (1975) *Ecological Diversity*. Wiley, New York.
#'
#' Smith, B. and Wilson, J. B. (1996) A consumer's guide to evenness
#' indices. *Oikos* 76, 70--82.
#'
#' Strong, W. L. (2002) Assessing species abundance unevenness within and
#' between plant communities. *Community Ecology* 3, 237--246.
#' @return For one index (and one order `q`), a numeric vector with one
#'   value per sample, named by sample. For several, a data frame with one
#'   row per sample (row names the sample names) and one column per index,
#'   named by the index ("hill_0", "hill_1", ... for several orders of
#'   "hill"). With `depth`, the means over the draws, for the samples kept.
#' @examples
#' counts <- matrix(c(3, 3, 0, 1, 2, 7), nrow = 2, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2"), c("a", "b", "c")))
#' alpha_div(counts, "shannon")
#' alpha_div(counts, "shannon", base = 2)
#' alpha_div(counts, c("observed", "shannon", "chao1_bc"))
#' alpha_div(counts, "hill", q = 2)  # inverse Simpson
#' alpha_div(counts, "hill", q = c(0, 0.5, 1, 2, Inf))  # a diversity profile
#' alpha_div(counts, c("pielou_e", "simpson_e", "strong", "goods_coverage"))
#' # Means and standard deviations over 50 draws of 6 reads per sample.
#' alpha_div(counts, c("observed", "shannon"), depth = 6, iterations = 50, seed = 1, sd = TRUE)
#' @export
alpha_div <- function(x, index = "shannon", margin = 1, normalize = NULL,
                      tree = NULL, cutoff = 10, digits = NULL, base = exp(1),
                      q = 1, cpus = NULL, depth = NULL, iterations = NULL, seed = NULL,
                      sd = FALSE) {
  tab <- as_table(x, margin, given = !missing(margin))
  f <- measures("alpha")
  if (!is.character(index) || length(index) == 0L)
    stop_arg("index", "must be one or more of: ",
             paste(dQuote(names(f$choices), FALSE), collapse = ", "), ".")
  names <- vapply(index, match_measure, "", family = "alpha", arg = "index", USE.NAMES = FALSE)
  codes <- unname(f$code[names])
  if (!is.null(normalize)) norm_code(normalize)
  check_scalar(sd, "sd", "flag")
  rf <- rarefied_draws(tab, depth, iterations, seed, "alpha_div")
  if (sd && is.null(rf))
    stop_arg("sd", "is the standard deviation over rarefied draws: it needs `depth`.")
  whole <- names[f$whole[names]]
  # Rarefied draws hold whole counts.
  if (length(whole) && is.null(rf)) check_whole_counts(tab, unique(whole), normalize)
  # Several orders of Hill numbers: one column per order, "hill_<q>".
  columns <- names
  orders <- NULL
  if ("hill" %in% names) {
    q <- check_orders(q)
    if (length(q) > 1L) {
      at <- rep(seq_along(names), ifelse(names == "hill", length(q), 1L))
      names <- names[at]
      codes <- codes[at]
      orders <- rep(q[1L], length(names))
      orders[names == "hill"] <- q
      columns <- ifelse(names == "hill", paste0("hill_", as.character(orders)), names)
    }
  }
  check_scalar(base, "base", lo = 0, above = TRUE, finite = TRUE, not = 1)
  cpus <- check_cpus(cpus)
  for (name in names) note_peer_name(name, "alpha")
  one <- function(code, name) {
    norm <- norm_code(if (!is.null(normalize)) normalize else f$normalize[[name]])
    extra <- alpha_extra(name, tab, cutoff = cutoff, tree = tree, digits = digits, q = q)
    res <- with_progress(.Call(C_alpha_div, code, tab$table, tab$margin, norm, cpus, extra),
                         "Alpha diversity")
    # As vegan::diversity(): log_b(x) = ln(x) / ln(b); the natural logarithm
    # is left untouched.
    if (name == "shannon" && base != exp(1)) res <- res / log(base)
    res
  }
  if (!is.null(rf))
    return(alpha_rarefied(tab, rf, names, columns, codes, orders, normalize, cutoff, tree,
                          digits, base, q, cpus, sd, index))
  if (length(codes) == 1L) return(one(codes, names))
  # Several indices: the table is loaded once, in one native call, and each
  # index gets the value it would get alone.
  per <- alpha_per_index(names, tab, normalize, cutoff, tree, digits, q, orders)
  cols <- with_progress(.Call(C_alpha_div_many, codes, tab$table, tab$margin, per$norms,
                              cpus, per$extras), "Alpha diversity")
  shannon <- names == "shannon"
  if (base != exp(1)) cols[shannon] <- lapply(cols[shannon], function(v) v / log(base))
  names(cols) <- columns
  samples <- sample_names_of(tab$table, tab$margin)
  out <- data.frame(cols, check.names = FALSE)
  row.names(out) <- if (is.null(samples)) NULL else samples
  out
}

# Extra argument of the indices that take one (the "extra" of the name
# table), checked against the table's range; NULL for the others. For
# Faith's PD, the tree in the form the native code takes, its tips renumbered
# to the table's taxa (the table itself is passed unchanged).
# The normalization code and the extra argument of each of several indices
# computed in one native call (each as it would be alone; `orders`, when
# given, the Hill order of each).
alpha_per_index <- function(names, tab, normalize, cutoff, tree, digits, q, orders) {
  f <- measures("alpha")
  list(norms = unname(vapply(names, function(name)
         norm_code(if (!is.null(normalize)) normalize else f$normalize[[name]]), 0L)),
       extras = lapply(seq_along(names), function(i)
         alpha_extra(names[i], tab = tab, cutoff = cutoff, tree = tree, digits = digits,
                     q = if (is.null(orders)) q else orders[i])))
}

alpha_extra <- function(name, tab, cutoff = 10, tree = NULL, digits = NULL, q = 1) {
  f <- measures("alpha")
  arg <- f$extra[[name]]
  if (is.na(arg)) return(NULL)
  if (arg == "tree") {
    if (is.null(tree)) tree <- tab$tree
    if (is.null(tree))
      stop_arg("tree", "is needed for Faith's phylogenetic diversity.")
    return(tree_for_table(tree, tab$table, tab$margin, table_arg = "x", kind = tab$kind,
                          use = "Faith's PD"))
  }
  value <- list(cutoff = cutoff, digits = digits, q = q)[[arg]]
  # NULL, for an argument without a default value, asks the native code for
  # its own choice (full precision for Fisher's alpha).
  if (is.null(value) && is.na(f$extra_default[[name]])) return(NA_integer_)
  whole <- f$extra_whole[[name]]
  check_scalar(value, arg, if (whole) "whole" else "number", f$extra_min[[name]],
               f$extra_max[[name]], hint = alpha_extra_hints[names(alpha_extra_hints) == arg])
  if (whole) as.integer(value) else as.double(value)
}

# What the error for a bad extra argument adds to its range.
alpha_extra_hints <- c(q = "the order of the Hill number")

# The orders `q` of Hill numbers: one or more distinct numbers of at least 0
# (Inf allowed), as doubles.
check_orders <- function(q) {
  if (!is.numeric(q) || !length(q) || anyNA(q) || any(q < 0) || anyDuplicated(q))
    stop_arg("q", "must be one or more distinct numbers of at least 0 (Inf allowed), ",
             "the orders of the Hill numbers.")
  as.double(q)
}

# The whole-count estimators `whole` need whole numbers: a normalization that
# makes fractions, or a table that holds one, is an error naming them.
check_whole_counts <- function(tab, whole, normalize) {
  which_ones <- paste(dQuote(whole, FALSE), collapse = ", ")
  need <- if (length(whole) == 1L) "needs" else "need"
  if (!is.null(normalize)) {
    nrm <- norm_name(normalize)
    if (!measures("normalize")$whole[[nrm]])
      stop_arg("normalize", "= ", dQuote(nrm, FALSE),
               " turns counts into fractions, but ", which_ones, " ", need,
               " whole counts; leave `normalize` NULL for ", if (length(whole) == 1L) "it" else "them", ".")
    if (nrm != "none") return(invisible())
  }
  f <- first_fraction(tab$table, tab$margin)
  if (!is.null(f))
    stop_arg("x", "holds non-integer values (e.g. ", describe_fraction(f), "), but ",
             which_ones, " ", need, " whole counts (singletons, doubletons, individuals), ",
             "as in vegan::estimateR(); give raw counts, not relative abundances.")
  invisible()
}

# alpha_div() over rarefied draws (see R/rarefied.R): the mean of each index
# over the draws, as a vector for one index, else a data frame; with `sd`,
# a data frame with a column "<index>_sd" after each index.
alpha_rarefied <- function(tab, rf, names, columns, codes, orders, normalize, cutoff, tree,
                           digits, base, q, cpus, sd, index) {
  samples <- tab_sample_names(rarefied_tab(tab, rf))
  if (rf$native) {
    per <- alpha_per_index(names, tab, normalize, cutoff, tree, digits, q, orders)
    # The plain call divides Shannon by ln(base) in R, draw by draw.
    divisors <- ifelse(names == "shannon" & base != exp(1), log(base), NA_real_)
    a <- rf$args
    res <- with_progress(.Call(C_alpha_rarefied, codes, tab$table, tab$margin, per$norms,
                               cpus, per$extras, as.double(divisors), a$depth, a$iterations,
                               a$seed, a$kept), "Alpha diversity")
    means <- res[[1L]]
    sds <- res[[2L]]
  } else {
    plain <- function(t) {
      v <- alpha_div(t, index, margin = tab$margin, normalize = normalize,
                     tree = if (is.null(tree)) tab$tree else tree,
                     cutoff = cutoff, digits = digits, base = base, q = q, cpus = cpus)
      if (is.data.frame(v)) as.matrix(v) else matrix(v, ncol = 1L)
    }
    m <- rarefied_loop(plain, tab, rf, cpus, sd = TRUE)
    means <- lapply(seq_len(ncol(m)), function(j) stats::setNames(m[, j], samples))
    sds <- lapply(seq_len(ncol(m)), function(j) stats::setNames(attr(m, "sd")[, j], samples))
  }
  if (length(columns) == 1L && !sd) return(means[[1L]])
  cols <- if (sd) {
    out <- list()
    for (j in seq_along(columns)) {
      out[[columns[j]]] <- unname(means[[j]])
      out[[paste0(columns[j], "_sd")]] <- unname(sds[[j]])
    }
    out
  } else {
    stats::setNames(lapply(means, unname), columns)
  }
  out <- data.frame(cols, check.names = FALSE)
  row.names(out) <- if (is.null(samples)) NULL else samples
  out
}
