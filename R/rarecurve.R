#' Rarefaction curves
#'
#' The expected number of taxa in a random subsample of `depth` individuals of
#' each sample, drawn without replacement, and its standard error, for a
#' series of depths: the rarefaction curves of every amplicon study, computed
#' exactly rather than by repeated subsampling.
#'
#' For a sample of \eqn{N} individuals in which taxon \eqn{i} has \eqn{N_i},
#' the expected richness of a subsample of \eqn{n} is (Hurlbert 1971)
#' \deqn{E[S_n] = \sum_i \left(1 - \binom{N - N_i}{n} \Big/ \binom{N}{n}\right)}
#' and its standard error is the square root of the variance of Heck, van
#' Belle and Simberloff (1975). These are the numbers of
#' [vegan::rarefy()]`(x, depth, se = TRUE)`. The binomial ratios are computed
#' in log-gamma arithmetic arranged so that no digits are lost to
#' cancellation, also for samples of millions of reads.
#'
#' Depths: with `depth`, every sample at those depths; a depth larger than a
#' sample's total has no subsample and gives `NA`. Without it, each sample
#' gets the grid that [vegan::rarecurve()] draws, `seq(1, total, by = step)`
#' followed by the total itself, from `step` when given (as in
#' `vegan::rarecurve(x, step = step)`) and otherwise with
#' `step = ceiling(total / 100)`, about 100 points per curve whatever the
#' sample's depth (rarecurve's own default, `step = 1`, computes a point for
#' every read: hundreds of thousands per sample of a deep study). Empty
#' samples have no curve, as in rarecurve.
#'
#' At depths 0 and 1 the standard error is exactly 0 (a subsample of one
#' individual holds one taxon); vegan returns the rounding noise of its sum
#' there (up to about 1e-5).
#'
#' Counts must be whole non-negative numbers, as for vegan::rarefy().
#' Sparse tables are read as they are, without densifying them; the result is
#' identical for every value of `cpus` and every class of the table.
#'
#' @inheritParams vornix-params
#' @param depth `NULL` (each sample's own grid, see Details) or a vector of
#'   subsample sizes, whole numbers from 0 up.
#' @param step for the default grid: the distance between depths, a whole
#'   number from 1 up, or `NULL` to choose it per sample. Not used with
#'   `depth`.
#' @param se whether to compute the standard errors (the richness alone is
#'   cheaper on samples with many taxa).
#' @return A data frame of class "vornix_rarecurve" with one row per sample
#'   and depth, in the order of the samples (and of `depth`): `sample` (a
#'   factor whose levels are the sample names in table order), `depth`,
#'   `richness` (the expected number of taxa) and, with `se = TRUE`, `se`.
#'   It goes to ggplot2 as it is, e.g.
#'   `ggplot(curves, aes(depth, richness, colour = sample)) + geom_line()`,
#'   and its [plot()][plot.vornix_rarecurve] method draws the curves.
#' @references Hurlbert, S. H. (1971) The nonconcept of species diversity: a
#'   critique and alternative parameters. *Ecology* 52, 577-586.
#'
#'   Heck, K. L., van Belle, G. and Simberloff, D. (1975) Explicit
#'   calculation of the rarefaction diversity measurement and the
#'   determination of sufficient sample size. *Ecology* 56, 1459-1461.
#' @examples
#' counts <- matrix(c(10, 5, 0, 1, 30,
#'                     3, 3, 4, 0, 2,
#'                     0, 1, 1, 1, 9), nrow = 3, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2", "s3"), paste0("t", 1:5)))
#' rarefaction_curve(counts, depth = c(5, 10, 12))
#' curves <- rarefaction_curve(counts)
#' plot(curves, depth = 12)
#' @export
rarefaction_curve <- function(x, depth = NULL, margin = 1, step = NULL, se = TRUE,
                              cpus = NULL) {
  tab <- as_table(x, margin)
  table <- tab$table
  margin <- tab$margin
  check_sample_count(table, margin)
  check_counts(table, margin)
  if (!is.null(depth)) {
    if (!is.numeric(depth) || !length(depth) || anyNA(depth) || any(depth < 0) ||
        any(depth != floor(depth)) || any(!is.finite(depth)))
      stop_arg("depth", "must be NULL or whole numbers from 0 up.")
    if (!is.null(step)) stop_arg("step", "sets the default grid; it cannot be combined with `depth`.")
    depth <- as.double(depth)
  }
  check_scalar(step, "step", "whole", lo = 1, null = TRUE)
  check_scalar(se, "se", "flag")
  cpus <- check_cpus(cpus)
  res <- with_progress(
    .Call(C_rarecurve, table, margin, depth, as.double(if (is.null(step)) 0 else step), se,
          cpus),
    "Rarefaction curves")
  names <- sample_names_of(table, margin)
  if (is.null(names)) names <- as.character(seq_len(n_samples_of(table, margin)))
  out <- list(sample = factor(names[res$sample], levels = unique(names)), depth = res$depth,
              richness = res$richness)
  if (se) out$se <- res$se
  structure(out, class = c("vornix_rarecurve", "data.frame"),
            row.names = .set_row_names(length(res$depth)))
}

# Stored values of a table must be whole, non-negative counts (rarefaction
# draws individuals). Reads the stored values only, never densifies.
check_counts <- function(table, margin, arg = "x") {
  v <- stored_values(table)
  if (!is.numeric(v) && !is.logical(v)) return(invisible())  # the native loader names the fault
  if (anyNA(v)) stop_arg(arg, "holds NA values; rarefaction needs counts.")
  if (length(v) && min(v) < 0) stop_arg(arg, "holds negative values; rarefaction needs counts.")
  f <- first_fraction(table, margin)
  if (!is.null(f))
    stop_arg(arg, "must hold whole-number counts (rarefaction draws individuals); it holds ",
             describe_fraction(f), ".")
  invisible()
}

#' Draw rarefaction curves
#'
#' Draws the curves of [rarefaction_curve()] with base graphics, one line per
#' sample, as [vegan::rarecurve()] does.
#'
#' @param x the result of [rarefaction_curve()].
#' @param depth `NULL`, or the depth a table was (or will be) rarefied to:
#'   it is marked by a vertical line, and the richness each curve reaches
#'   there by a horizontal line, as in `vegan::rarecurve(x, sample = depth)`.
#' @param col,lty colours and line types of the curves, recycled over the
#'   samples.
#' @param xlab,ylab axis labels.
#' @param label whether to write each sample's name at the end of its curve.
#' @param ... further graphical parameters for [plot()].
#' @return `x`, invisibly.
#' @examples
#' counts <- matrix(c(10, 5, 0, 1, 30, 3, 3, 4, 0, 2), nrow = 2, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2"), paste0("t", 1:5)))
#' plot(rarefaction_curve(counts), depth = 12)
#' @export
plot.vornix_rarecurve <- function(x, depth = NULL, col = NULL, lty = 1,
                                  xlab = "Sample size", ylab = "Taxa", label = FALSE, ...) {
  check_scalar(depth, "depth", null = TRUE, must = "NULL or a single depth")
  ok <- !is.na(x$richness)
  curves <- split(data.frame(depth = x$depth[ok], richness = x$richness[ok]),
                  droplevels(x$sample[ok]))
  if (is.null(col)) col <- graphics::par("col")
  col <- rep_len(col, length(curves))
  lty <- rep_len(lty, length(curves))
  xr <- range(c(0, x$depth[ok], depth), finite = TRUE)
  yr <- range(c(0, x$richness[ok]), finite = TRUE)
  graphics::plot(xr, yr, type = "n", xlab = xlab, ylab = ylab, ...)
  for (k in seq_along(curves))
    graphics::lines(curves[[k]]$depth, curves[[k]]$richness, col = col[k], lty = lty[k])
  if (!is.null(depth)) {
    graphics::abline(v = depth)
    reached <- vapply(curves, function(cv)
      if (nrow(cv) > 1L) stats::approx(cv$depth, cv$richness, xout = depth)$y else NA_real_, 0)
    graphics::abline(h = reached[!is.na(reached)], lwd = 0.5)
  }
  if (label && length(curves)) {
    ends <- vapply(curves, function(cv) nrow(cv), 0L) > 0L
    graphics::text(vapply(curves[ends], function(cv) cv$depth[nrow(cv)], 0),
                   vapply(curves[ends], function(cv) cv$richness[nrow(cv)], 0),
                   names(curves)[ends], pos = 4, cex = 0.7, xpd = TRUE)
  }
  invisible(x)
}
