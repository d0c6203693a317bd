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
#' sample's total has no subsample and gives `NA`. With `step`, each sample
#' gets the grid that `vegan::rarecurve(x, step = step)` draws,
#' `seq(1, total, by = step)` followed by the total itself. Without either,
#' each sample gets about 115 depths whatever its depth: that grid with
#' `step = ceiling(total / 100)`, and, between 1 and 1 + step, where a curve
#' rises fastest, up to 15 more depths spaced geometrically (the whole
#' numbers nearest to \eqn{(1 + step)^{j/16}}{(1 + step)^(j/16)}, j = 1 to
#' 15), so that a deep sample's curve does not start with a straight chord
#' from depth 1 to 1 + step. (rarecurve's own default, `step = 1`, computes a
#' point for every read: hundreds of thousands per sample of a deep study.)
#' Empty samples have no curve, as in rarecurve.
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
#'   `ggplot(curves, aes(depth, richness, colour = sample)) + geom_line()`;
#'   its [plot()][plot.vornix_rarecurve] and `ggplot2::autoplot()` methods
#'   draw the curves.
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
  tab <- as_table(x, margin, given = !missing(margin))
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
#' Draws the curves of [rarefaction_curve()], one line per sample, as
#' [vegan::rarecurve()] does: `plot()` with base graphics and, when ggplot2
#' is installed, `ggplot2::autoplot()`.
#'
#' The depth a table was (or will be) rarefied to, `depth`, is marked by one
#' vertical line, and the richness each curve reaches there by a point on
#' it (`vegan::rarecurve(x, sample = depth)` draws a horizontal line across
#' the figure for every sample). Labels (`label = TRUE`) are written at the
#' end of each curve and moved apart vertically where they would overlap,
#' with a thin line to their curve; the horizontal axis is widened to hold
#' them.
#'
#' `group` colours the curves by a grouping of the samples, matched to them
#' as in [plot.vornix_pcoa()]: by the names of `group` or the row names of
#' `data` when they have names (all samples must be found), else by
#' position, one value per sample of the table (in the order of its
#' samples, those without a curve included). Groups take Okabe and Ito's
#' colour-blind-safe palette (viridis beyond 8 groups), missing groups a
#' grey, and the legend is titled with the grouping's name. Without `group`,
#' `autoplot()` tells up to 8 samples apart by colour and draws more in one
#' colour; `plot()` draws them in `col`.
#'
#' @param x,object the result of [rarefaction_curve()].
#' @param depth `NULL`, or the depth a table was (or will be) rarefied to,
#'   marked by a vertical line.
#' @param group optional grouping of the samples: a factor or a vector of one
#'   value per sample (matched by its names when it has names), or the name
#'   of a column of `data`. Curves are coloured by group, with a legend.
#' @param data optional sample data: a data frame with one row per sample,
#'   matched by its row names when it has them (see Details).
#' @param col,lty colours and line types of the curves, recycled over the
#'   samples; with `group`, `col` gives one colour per group.
#' @param xlab,ylab axis labels.
#' @param label whether to write each sample's name at the end of its curve.
#' @param legend where to put the legend of the groups (see
#'   [graphics::legend()]), or `NULL` for none.
#' @param se for `autoplot()`: whether to draw a band of one standard error
#'   around each curve (the result must hold `se`).
#' @param ... `plot()`: further graphical parameters for [plot()];
#'   `autoplot()`: not used.
#' @return `plot()`: `x`, invisibly. `autoplot()`: a "ggplot" object.
#' @examples
#' counts <- matrix(c(10, 5, 0, 1, 30, 3, 3, 4, 0, 2, 50, 1, 1, 1, 40),
#'                  nrow = 3, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2", "s3"), paste0("t", 1:5)))
#' curves <- rarefaction_curve(counts)
#' plot(curves, depth = 12, label = TRUE)
#' plot(curves, group = c(s1 = "gut", s2 = "soil", s3 = "gut"))
#' if (requireNamespace("ggplot2", quietly = TRUE))
#'   ggplot2::autoplot(curves, depth = 12, label = TRUE)
#' @export
plot.vornix_rarecurve <- function(x, depth = NULL, col = NULL, lty = 1,
                                  xlab = "Sample size", ylab = "Taxa", label = FALSE,
                                  group = NULL, data = NULL, legend = "bottomright", ...) {
  check_scalar(depth, "depth", null = TRUE, must = "NULL or a single depth")
  check_scalar(label, "label", "flag")
  samples <- levels(x$sample)
  grp <- figure_group(group, substitute(group), data, samples, length(samples),
                      parent.frame())
  curves <- curve_list(x)
  at <- match(names(curves), samples)
  if (is.null(grp)) {
    col <- rep_len(if (is.null(col)) graphics::par("col") else col, length(curves))
  } else {
    lev <- levels(grp$values)
    if (is.null(col)) col <- grp$colours
    if (length(col) < length(lev))
      stop_arg("col", "must give one colour per group (", length(lev), ").")
    g <- as.integer(grp$values)[at]
    col <- ifelse(is.na(g), grp$na, col[g])
  }
  lty <- rep_len(lty, length(curves))
  ends <- curve_ends(curves)
  xr <- range(c(0, ends$depth, depth), finite = TRUE)
  yr <- range(c(0, vapply(curves, function(cv) max(cv$richness), 0)), finite = TRUE)
  cex <- 0.7
  if (label && length(curves)) {
    # Room on the right for the labels at the curves' ends: the label of a
    # curve ending at depth e, w inches wide, ends at e + w * (range of x) /
    # (plot width), the range being 1.08 times the limits (par xaxs = "r").
    gap <- graphics::strwidth("m", units = "inches", cex = cex)
    w <- (graphics::strwidth(names(curves), units = "inches", cex = cex) + 1.5 * gap) /
      graphics::par("pin")[1L]
    room <- 1.04 - 1.08 * pmin(w, 0.5)
    xr[2L] <- max(xr[2L], (ends$depth - xr[1L] * (1.04 - room)) / room)
  }
  graphics::plot(xr, yr, type = "n", xlab = xlab, ylab = ylab, ...)
  for (k in seq_along(curves))
    graphics::lines(curves[[k]]$depth, curves[[k]]$richness, col = col[k], lty = lty[k])
  if (!is.null(depth)) {
    graphics::abline(v = depth, lty = 2, col = "grey40")
    reached <- curve_reach(curves, depth)
    has <- !is.na(reached)
    graphics::points(rep(depth, sum(has)), reached[has], col = col[has], pch = 19, cex = 0.6)
  }
  if (label && length(curves)) {
    h <- 1.2 * graphics::strheight("Ag", cex = cex)
    off <- graphics::strwidth("m", cex = cex) / 2
    x0 <- ends$depth + off
    y <- spread_labels(ends$richness, h, x0, x0 + graphics::strwidth(names(curves), cex = cex))
    moved <- abs(y - ends$richness) > h / 4
    if (any(moved))
      graphics::segments(ends$depth[moved], ends$richness[moved], x0[moved], y[moved],
                         col = "grey60", lwd = 0.5)
    graphics::text(x0, y, names(curves), pos = 4, offset = 0.15, cex = cex, col = col,
                   xpd = TRUE)
  }
  if (!is.null(grp) && !is.null(legend)) {
    na <- anyNA(grp$values)
    lev <- levels(grp$values)
    graphics::legend(legend, legend = c(lev, if (na) "NA"),
                     col = c(col_of_levels(grp, col, at), if (na) grp$na), lty = 1,
                     bty = "n", title = grp$title)
  }
  invisible(x)
}

# The colour of each group level as drawn (the colour of its first curve).
col_of_levels <- function(grp, col, at) {
  g <- as.integer(grp$values)[at]
  vapply(seq_len(nlevels(grp$values)), function(l) {
    k <- which(g == l)
    if (length(k)) col[k[1L]] else grp$colours[l]
  }, "")
}

# The curves of a "vornix_rarecurve" result: one data frame (depth,
# richness) per sample that has one, named by sample, in sample order.
curve_list <- function(x) {
  ok <- !is.na(x$richness)
  curves <- split(data.frame(depth = x$depth[ok], richness = x$richness[ok]),
                  droplevels(x$sample[ok]))
  curves[vapply(curves, nrow, 0L) > 0L]
}

# The last point of each curve.
curve_ends <- function(curves) {
  data.frame(depth = vapply(curves, function(cv) cv$depth[nrow(cv)], 0),
             richness = vapply(curves, function(cv) cv$richness[nrow(cv)], 0))
}

# The richness each curve reaches at `depth` (interpolated between its
# depths; NA for a curve that ends before it).
curve_reach <- function(curves, depth) {
  vapply(curves, function(cv) {
    if (depth > max(cv$depth) || depth < min(cv$depth)) return(NA_real_)
    if (nrow(cv) == 1L) return(cv$richness)
    stats::approx(cv$depth, cv$richness, xout = depth)$y
  }, 0)
}

#' @rdname plot.vornix_rarecurve
#' @exportS3Method ggplot2::autoplot
autoplot.vornix_rarecurve <- function(object, depth = NULL, group = NULL, data = NULL,
                                      se = FALSE, label = FALSE, ...) {
  check_scalar(depth, "depth", null = TRUE, must = "NULL or a single depth")
  check_scalar(se, "se", "flag")
  check_scalar(label, "label", "flag")
  if (se && is.null(object$se))
    stop_arg("se", "needs standard errors: compute the curves with `se = TRUE`.")
  samples <- levels(object$sample)
  grp <- figure_group(group, substitute(group), data, samples, length(samples),
                      parent.frame())
  ok <- !is.na(object$richness)
  df <- data.frame(sample = droplevels(object$sample[ok]), depth = object$depth[ok],
                   richness = object$richness[ok])
  if (!is.null(object$se)) df$se <- object$se[ok]
  present <- levels(df$sample)
  if (is.null(grp) && length(present) <= 8L) {
    # A few samples: each its own colour, the legend titled "sample".
    grp <- figure_group(present, quote(sample), NULL, NULL, length(present))
    grp$column <- "sample"
    samples <- present
  }
  mapping <- list(x = quote(depth), y = quote(richness), group = quote(sample))
  if (!is.null(grp)) {
    at <- if (is.null(grp$column)) "group" else grp$column
    df[[at]] <- grp$values[match(as.character(df$sample), samples)]
    mapping$colour <- as.name(at)
  }
  p <- ggplot2::ggplot(df, do.call(ggplot2::aes, mapping))
  if (se) {
    band <- list(ymin = quote(richness - se), ymax = quote(richness + se))
    if (!is.null(grp)) band$fill <- mapping$colour
    p <- p + do.call(ggplot2::geom_ribbon,
                     c(list(mapping = do.call(ggplot2::aes, band), alpha = 0.2, colour = NA),
                       if (is.null(grp)) list(fill = "grey50")))
  }
  # Without groups every layer takes one colour.
  one <- if (is.null(grp)) list(colour = "grey20") else list()
  p <- p + do.call(ggplot2::geom_line, one) + ggplot2::labs(x = "Sample size", y = "Taxa")
  if (!is.null(depth)) {
    curves <- curve_list(object)
    reached <- curve_reach(curves, depth)
    marks <- data.frame(sample = factor(names(curves), levels = present), depth = depth,
                        richness = reached)[!is.na(reached), , drop = FALSE]
    if (!is.null(grp))
      marks[[at]] <- grp$values[match(as.character(marks$sample), samples)]
    p <- p + ggplot2::geom_vline(xintercept = depth, linetype = 2, colour = "grey40") +
      do.call(ggplot2::geom_point, c(list(data = marks, size = 1.5), one))
  }
  if (label) {
    ends <- curve_ends(curve_list(object))
    # Text heights and widths are not known before drawing: a label is taken
    # as 4.5% of the richness range high, and 1.8% of the depth range per
    # character wide, about right for the default text size on a figure of
    # 5 to 7 inches.
    yr <- diff(range(c(0, df$richness)))
    xr <- diff(range(c(0, df$depth)))
    x0 <- ends$depth + 0.01 * xr
    text <- data.frame(sample = factor(rownames(ends), levels = present), depth = x0,
                       richness = spread_labels(ends$richness, 0.045 * yr, x0,
                                                x0 + 0.018 * xr * (nchar(rownames(ends)) + 1)),
                       label = rownames(ends))
    if (!is.null(grp))
      text[[at]] <- grp$values[match(as.character(text$sample), samples)]
    p <- p + do.call(ggplot2::geom_text,
                     c(list(data = text, mapping = ggplot2::aes(label = label), hjust = 0,
                            size = 3, show.legend = FALSE), one)) +
      ggplot2::scale_x_continuous(expand = ggplot2::expansion(mult = c(0.05, 0.05)),
                                  limits = c(NA, max(x0 + 0.018 * xr * (nchar(rownames(ends)) + 1))))
  }
  if (!is.null(grp)) {
    p <- p + group_scale(grp, aesthetics = if (se) c("colour", "fill") else "colour") +
      ggplot2::labs(colour = legend_title(grp))
    if (se) p <- p + ggplot2::labs(fill = legend_title(grp))
  }
  p
}
