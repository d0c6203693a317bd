#' Beta diversity between samples
#'
#' Computes one dissimilarity for every pair of samples of an abundance table,
#' or for listed pairs only.
#'
#' The cost of a pair grows with the values stored for its two samples, not
#' with the number of taxa, so sparse tables are fast.
#'
#' Metrics. Names are matched ignoring case, with "." and "-" read as "_"
#' (vegan's "robust.aitchison" is "robust_aitchison"); a unique start of a
#' name is enough, and "braycurtis", "bray_curtis", "euclidian" (vegan's
#' spelling), "maximum" and "binary" (the names of [stats::dist()]) are
#' accepted too. An unknown name gets the nearest names as suggestions. x and y are the values of a taxon in
#' the two samples, X and Y the sample totals; sums run over the taxa present
#' in either sample. The presence metrics look only at which taxa are present:
#' A and B are the numbers of taxa present in each sample, C the number
#' present in both.
#' \describe{
#'   \item{"bray"}{Bray-Curtis \eqn{\sum |x - y| / \sum (x + y)}.}
#'   \item{"jaccard"}{Jaccard on presence \eqn{(A + B - 2C) / (A + B - C)}.}
#'   \item{"sorensen"}{Sorensen on presence \eqn{1 - 2C / (A + B)} (binary
#'     Bray-Curtis).}
#'   \item{"ochiai"}{Ochiai on presence \eqn{1 - C / \sqrt{AB}}.}
#'   \item{"hamming"}{number of taxa present in exactly one sample.}
#'   \item{"euclidean"}{\eqn{\sqrt{\sum (x - y)^2}}.}
#'   \item{"manhattan"}{\eqn{\sum |x - y|}.}
#'   \item{"minkowski"}{\eqn{(\sum |x - y|^p)^{1/p}}, p = `power`.}
#'   \item{"chebyshev"}{\eqn{\max |x - y|}.}
#'   \item{"canberra"}{\eqn{\sum |x - y| / (x + y)}, not divided by the
#'     number of terms (vegan and \code{stats::dist} rescale it; see below).}
#'   \item{"clark"}{\eqn{\sqrt{\sum ((x - y) / (x + y))^2}}, not rescaled.}
#'   \item{"divergence"}{\eqn{2 \sum (x - y)^2 / (x + y)^2}.}
#'   \item{"gower"}{\eqn{(1/N) \sum |x - y| / r}, r the range (maximum
#'     minus minimum) of the taxon's values over all samples, absent taxa
#'     taking 0 (or their sample's value after "clr"), and N the number of
#'     taxa of the table; taxa of range 0 add nothing.}
#'   \item{"horn"}{Morisita-Horn \eqn{1 - 2 \sum xy / ((\sum x^2 / X^2 +
#'     \sum y^2 / Y^2) X Y)}.}
#'   \item{"morisita"}{Morisita for counts, \eqn{1 - 2 \sum xy /
#'     ((\lambda_x + \lambda_y) X Y)} with \eqn{\lambda_x = \sum x (x - 1) /
#'     (X (X - 1))}; may be negative (vegan sets negative values to 0).}
#'   \item{"jsd"}{Jensen-Shannon divergence \eqn{(1/2) \sum (x \ln(2x / (x
#'     + y)) + y \ln(2y / (x + y)))}, natural logarithm.}
#'   \item{"bhattacharyya"}{\eqn{-\ln \sum \sqrt{xy}}.}
#'   \item{"lorentzian"}{\eqn{\sum \ln(1 + |x - y|)}.}
#'   \item{"motyka"}{\eqn{\sum \max(x, y) / \sum (x + y)}.}
#'   \item{"ruzicka"}{\eqn{1 - \sum \min(x, y) / \sum \max(x, y)}
#'     (quantitative Jaccard).}
#'   \item{"squared_chisq"}{\eqn{\sum (x - y)^2 / (x + y)}.}
#'   \item{"squared_chord"}{\eqn{\sum (\sqrt x - \sqrt y)^2}.}
#'   \item{"wave_hedges"}{\eqn{\sum |x - y| / \max(x, y)}.}
#'   \item{"aitchison"}{Euclidean distance after centred log-ratio
#'     normalization with `pseudocount`.}
#'   \item{"robust_aitchison"}{Euclidean distance after robust centred
#'     log-ratio normalization (logarithms of the non-zero values centred on
#'     their mean; zeros stay zero).}
#' }
#' "jsd" and "bhattacharyya" are defined on probability distributions and
#' normalize each sample to relative abundance by default; every other metric
#' uses the values as given unless `normalize` names a normalization. After
#' "clr" normalization absent taxa take their sample's log-ratio value, so
#' every taxon of the table contributes.
#'
#' Measures that assume non-negative abundances (all but "euclidean",
#' "manhattan", "minkowski", "chebyshev", "gower", "hamming" and
#' "lorentzian") warn once, as [vegan::vegdist()] does, when the table holds a
#' negative value.
#'
#' "morisita" is defined on counts of individuals: values that are not whole
#' numbers, or a normalization other than "binary", give a warning, as
#' [vegan::vegdist()] gives for its count-based measures.
#'
#' @section Rarefied draws:
#' With `depth`, the distances are the mean over `iterations` rarefied
#' draws, as [vegan::avgdist()] computes them: draw i (1, 2, ...) is the
#' table that `rarefy_counts(x, depth, seed = seed + i - 1)` returns, its
#' distances are those of this function on that table, and the result is
#' their sum, in draw order, divided by the number of draws, bit for bit
#' whatever `cpus`. Samples whose total is below `depth` are left out with a
#' message naming them, as [rarefy_counts()] leaves them out, and the result
#' holds the others; a sample whose total equals `depth` is used as it is.
#' Each draw is one native pass that keeps neither the drawn table nor its
#' distances: the memory is that of one result plus at most 64 MB, and the
#' time about that of as many plain calls. `pairs` (of the samples kept),
#' `chunks` and `file` work as without `depth`; a file holds the mean and is
#' completed only by the same call (same depth, draws and seed). vegan's
#' `avgdist()` draws with R's random numbers, and so gives other (equally
#' valid) draws.
#' @section vegan's and phyloseq's names:
#' Some names mean something else in [vegan::vegdist()] (and so in
#' `phyloseq::distance()`, which calls it); the first use of such a name in a
#' session says so in a one-line message (`options(vornix.quiet = TRUE)` or
#' [suppressMessages()] silence it). The calls below give the peers' numbers
#' (samples as rows of `x`); the tests check each on vegan's data sets.
#'
#' | vegan or phyloseq | vornix |
#' |---|---|
#' | `vegdist(x, "bray")`, `"manhattan"`, `"euclidean"`, `"horn"`, `"gower"` | `beta_div(x, "bray")` (and so on: the same names) |
#' | `vegdist(x, "jaccard")`, phyloseq's `"jaccard"` (quantitative) | `beta_div(x, "ruzicka")` |
#' | `vegdist(x, "jaccard", binary = TRUE)`, `dist(x, "binary")` | `beta_div(x, "jaccard")` |
#' | `vegdist(x, "bray", binary = TRUE)` | `beta_div(x, "sorensen")` |
#' | `vegdist(x, method, binary = TRUE)` | the call for `method` in this table, with `normalize = "binary"` |
#' | `vegdist(x, "canberra")` | `beta_div(x, "canberra") / u`, with `u` the number of taxa present in either sample (below) |
#' | `vegdist(x, "clark")` | `beta_div(x, "clark") / sqrt(u)` |
#' | `vegdist(x, "morisita")` (negative values set to 0) | `pmax(beta_div(x, "morisita"), 0)` |
#' | `vegdist(x, "chord")` | `beta_div(x, "euclidean", normalize = "unit")` |
#' | `vegdist(x, "hellinger")` | `sqrt(beta_div(x, "squared_chord", normalize = "percent"))` |
#' | `vegdist(x, "aitchison", pseudocount = 1)` (vegan's default stops on zeros) | `beta_div(x, "aitchison")` (pseudocount 1 by default) |
#' | `vegdist(x, "robust.aitchison")` | `beta_div(x, "robust_aitchison")` |
#' | `dist(x, "maximum")` | `beta_div(x, "chebyshev")` |
#' | phyloseq's `"jsd"` | `beta_div(x, "jsd")` |
#' | phyloseq's `"unifrac"`, `"wunifrac"` | `unifrac(x, tree)`, `unifrac(x, tree, "normalized")` |
#'
#' where `s <- alpha_div(x, "observed")` and `u <- (as.dist(outer(s, s, "+")) +
#' beta_div(x, "hamming")) / 2`. vegdist()'s "kulczynski", "mountford",
#' "raup", "binomial", "chao", "altGower", "cao", "mahalanobis" and "chisq"
#' have no counterpart here.
#'
#' @inheritParams vornix-params
#' @param metric name of the dissimilarity (see Details).
#' @param pseudocount added to every value, absent ones included, before the
#'   logarithms of "clr" normalization; not used otherwise.
#' @param power the exponent p of "minkowski".
#' @param file `NULL`, or where to write all distances instead of returning
#'   them: the path of an HDF5 file, or [dist_file()] to choose the
#'   precision and the block size (see [vornix_disk]). A file that this same
#'   call began is completed.
#' @return A "dist" object, as from [stats::dist()], labelled by sample, with
#'   the attributes "method" (the metric's name) and "call", as
#'   [vegan::vegdist()] sets them. It can be given to `as.matrix()`,
#'   `hclust()`, `cmdscale()` or [vegan::adonis2()]. With `file`, the handle
#'   of the file (class "vornix_dist_file", see [vornix_disk]).
#' @examples
#' counts <- matrix(c(3, 3, 0, 1,
#'                    1, 2, 7, 0,
#'                    0, 4, 2, 2), nrow = 3, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2", "s3"), c("a", "b", "c", "d")))
#' beta_div(counts, "bray")
#' beta_div(counts, "jaccard")
#' beta_div(counts, "aitchison", pseudocount = 1)
#' beta_div(counts, "minkowski", power = 3)
#' beta_div(counts, "bray", pairs = cbind("s1", "s3"))
#' # The mean over 20 draws rarefied to 6 reads per sample.
#' beta_div(counts, "bray", depth = 6, iterations = 20, seed = 1)
#' @export
beta_div <- function(x, metric = "bray", margin = 1, normalize = NULL,
                     pseudocount = 1, power = 2, pairs = NULL, chunks = NULL,
                     cpus = NULL, file = NULL, depth = NULL, iterations = NULL,
                     seed = NULL) {
  tab <- as_table(x, margin, given = !missing(margin))
  f <- measures("beta")
  name <- match_measure(metric, "beta", "metric")
  code <- f$code[[name]]
  # The default normalization, or the one that is part of the measure
  # (Aitchison distances: Euclidean after a fixed normalization).
  implied <- f$normalize[[name]]
  if (f$fixed[[name]] && !is.null(normalize) && norm_name(normalize) != implied)
    stop_arg("normalize", "must be NULL or \"", implied, "\" for metric \"", name, "\".")
  if (is.null(normalize) || f$fixed[[name]]) normalize <- implied
  norm_as <- norm_name(normalize)
  norm <- measures("normalize")$code[[norm_as]]
  check_scalar(pseudocount, "pseudocount", lo = 0, finite = TRUE)
  check_scalar(power, "power", finite = TRUE)
  chunks <- check_chunks(chunks)
  threads <- check_cpus(cpus)
  rf <- rarefied_draws(tab, depth, iterations, seed, "beta_div")
  if (!is.null(rf) && !rf$native) {
    plain <- function(t) beta_div(t, metric, margin = tab$margin, normalize = normalize,
                                  pseudocount = pseudocount, power = power, pairs = pairs,
                                  cpus = cpus)
    return(rarefied_dist(plain, tab, rf, chunks, file, threads, match.call()))
  }
  if (!is.null(rf)) tab <- rarefied_tab(tab, rf)
  pairs <- table_pairs(pairs, tab)
  if (!f$signed[[name]]) warn_negative(tab$table, name)
  # Measures of counts of individuals warn, as vegan::vegdist() does, on
  # values that are not whole: a normalization that leaves fractions, or a
  # table that holds one.
  if (f$counts[[name]] && !(measures("normalize")$whole[[norm_as]] &&
                            (norm_as != "none" || !is.null(rf) || !has_fractions(tab$table))))
    warning("results may be meaningless with non-integer data in method \"", name,
            "\"", call. = FALSE)
  note_peer_name(name, "beta")
  args <- list(code = code, x = tab$table, margin = tab$margin, norm = norm,
               pairs = pairs, cpus = threads, pseudocount = as.double(pseudocount),
               power = as.double(power))
  routine <- "C_beta_div"
  if (!is.null(rf)) {
    args <- c(args, rf$args)
    routine <- "C_beta_rarefied"
  }
  if (!is.null(file))
    return(dist_to_file(file, name, match.call(), routine, args, tab, chunks, cpus,
                        "Beta diversity"))
  dist_result(name, match.call(), routine, args, tab, chunks, cpus, "Beta diversity")
}
