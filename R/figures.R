# Figures of samples: sample data matched to the samples of a result, the
# grouping that colours a figure, its colours, and the drawing of two score
# columns (an ordination's points) with base graphics and with ggplot2. Each
# helper knows only "scores with one row per sample, named by the sample
# labels", so every ordination (principal coordinates, NMDS, db-RDA...) and
# every per-sample figure (rarefaction curves) calls the same ones.

# Per-sample values put in the order of the samples `labels`: `value` is a
# vector or factor (one value per sample) or a data frame (one row per
# sample). Values pair with samples by name when both have names, as
# phyloseq's sample data pairs with its samples: the names of a vector, the
# row names of a data frame that has row names of its own (not the automatic
# 1..n). Every sample must then be found among the names; names of other
# samples are ignored, so the sample data of a whole study serves a figure
# of some of its samples. Without names on either side, by position, and
# `value` must then have exactly one value per sample. `n`: the number of
# samples (needed when `labels` is NULL). Errors name `arg`.
match_samples <- function(value, labels, arg, n = length(labels)) {
  frame <- is.data.frame(value)
  keys <- if (!frame) names(value) else if (.row_names_info(value) > 0L) rownames(value)
  size <- if (frame) nrow(value) else length(value)
  what <- if (frame) "row" else "value"
  if (is.null(keys) || is.null(labels)) {
    if (size != n)
      stop_arg(arg, "must have one ", what, " per sample (", n, ")",
               if (!is.null(labels)) paste0(", or ", if (frame) "row names" else "names",
                                            " that are the sample labels"), "; it has ",
               size, ".")
    return(value)
  }
  labels <- as.character(labels)
  dup <- unique(keys[duplicated(keys) & keys %in% labels])
  if (length(dup))
    stop_arg(arg, "names samples more than once (", quote_some(dup),
             "); give one value per sample.")
  at <- match(labels, keys)
  if (anyNA(at)) {
    miss <- labels[is.na(at)]
    stop_arg(arg, "has no ", what, " for ", length(miss), " of the ", length(labels),
             " samples (", quote_some(miss), "): its ", if (frame) "row names" else "names",
             " must be the sample labels", if (all(is.na(at))) paste0(
               " (it has ", quote_some(keys), ")"), ".")
  }
  if (frame) value[at, , drop = FALSE] else value[at]
}

# "a", "b", "c" and 4 more
quote_some <- function(x, most = 3L) {
  shown <- paste(dQuote(utils::head(x, most), FALSE), collapse = ", ")
  if (length(x) > most) paste0(shown, " and ", length(x) - most, " more") else shown
}

# Sample data as a plain data frame: phyloseq's sample_data() and
# Bioconductor's DataFrame (colData()) are converted, keeping their row
# names.
sample_frame <- function(data, arg = "data") {
  if (identical(class(data), "data.frame")) return(data)
  # as.data.frame() of a sample_data() keeps its S4 class; as() drops it.
  out <- if (isS4(data) && methods::is(data, "data.frame")) methods::as(data, "data.frame")
    else tryCatch(as.data.frame(data, stringsAsFactors = FALSE), error = function(e) NULL)
  if (!is.data.frame(out) || isS4(out))
    stop_arg(arg, "must be a data frame of sample data, one row per sample.")
  out
}

# The scores of a result as a data frame: a column "sample" (the labels, or
# 1..n without labels), the columns of `points` (a matrix with one row per
# sample and the labels as row names), then the columns of `data` matched to
# the samples by match_samples() (columns named as one already there are
# left out). The row names are the labels.
scores_frame <- function(points, data = NULL) {
  labels <- rownames(points)
  out <- data.frame(sample = if (is.null(labels)) seq_len(nrow(points)) else labels,
                    points, row.names = labels, check.names = FALSE,
                    stringsAsFactors = FALSE)
  if (!is.null(data)) {
    data <- match_samples(sample_frame(data), labels, "data", nrow(points))
    extra <- data[setdiff(names(data), names(out))]
    if (length(extra)) {
      row.names(extra) <- NULL
      out <- cbind(out, extra)
    }
  }
  out
}

# The grouping of a figure of n samples labelled `labels`: `group` is a vector
# or factor of one value per sample (matched by match_samples()) or, with
# `data`, the name of one of its columns. `expr` is the expression the caller
# gave as `group` (substitute(group)), which names the legend; a column
# taken from a data frame with row names (`env$Management`, see
# source_frame()) is matched by those row names. `env`: the frame where
# `expr` was written (the caller of the method). Returns NULL
# without a group, else a list:
#   values  a factor in the order of the samples; levels not used dropped,
#           missing values kept as NA (drawn in `na`);
#   title   the legend's title: the column's name, or the expression given
#           (NULL when it names nothing, see group_title());
#   column  the column of `data` named, or NULL;
#   colours one per level (group_colours()); na the colour of NA.
figure_group <- function(group, expr, data, labels, n, env = parent.frame(2L)) {
  if (is.null(group)) return(NULL)
  column <- NULL
  if (!is.null(data) && is.character(group) && length(group) == 1L && !is.na(group)) {
    data <- match_samples(sample_frame(data), labels, "data", n)
    if (!group %in% names(data))
      stop_arg("group", dQuote(group, FALSE), " is not a column of `data` (columns: ",
               quote_some(names(data), 6L), ").")
    values <- data[[group]]
    column <- title <- group
  } else {
    if (!(is.atomic(group) || is.factor(group)) || is.matrix(group))
      stop_arg("group", "must be a vector or factor of one value per sample",
               if (!is.null(data)) " or the name of a column of `data`", ".")
    frame <- source_frame(group, expr, env)
    values <- if (is.null(frame)) match_samples(group, labels, "group", n)
      else match_samples(frame, labels, "group", n)[[as.character(expr[[3L]])]]
    title <- group_title(expr)
  }
  # factor() of a factor keeps its order of levels and drops the unused ones
  # (and an explicit NA level: NA is drawn apart, in grey).
  values <- factor(unname(values))
  list(values = values, title = title, column = column,
       colours = group_colours(nlevels(values)), na = na_colour)
}

# The data frame that a group without names was taken from, when `expr`
# takes a column of a variable (`env$Management`, `env[["Management"]]`)
# and that variable, found from `env`, is a data frame with row names of its
# own whose column is `group` itself; else NULL. Its row names then pair the
# values with the samples: a column's values carry no names, and a sample
# data frame in another order than the samples would otherwise colour them
# by position, silently wrong. Only a variable is looked up (never a call,
# which could do anything when evaluated again).
source_frame <- function(group, expr, env) {
  if (!is.null(names(group)) || !is.call(expr) || length(expr) != 3L ||
      !(identical(expr[[1L]], as.name("$")) || identical(expr[[1L]], as.name("[["))) ||
      !is.name(expr[[2L]]) || !(is.name(expr[[3L]]) || is.character(expr[[3L]])))
    return(NULL)
  frame <- tryCatch(get(as.character(expr[[2L]]), envir = env), error = function(e) NULL)
  if (!is.data.frame(frame) || .row_names_info(frame) <= 0L) return(NULL)
  column <- as.character(expr[[3L]])
  if (!identical(frame[[column]], group)) return(NULL)
  frame
}

# The legend title for the expression `expr` given as `group`: a column
# taken by `env$Management` or `env[["Management"]]` is "Management", a
# variable its name, a short expression as written (as ggplot2 titles
# `aes(colour = factor(cyl))`); NULL for a long one, such as the values
# written out (`c("gut", "gut", "soil", ...)`), which names nothing.
group_title <- function(expr) {
  if (is.call(expr) && length(expr) == 3L &&
      (identical(expr[[1L]], as.name("$")) || identical(expr[[1L]], as.name("[["))) &&
      (is.name(expr[[3L]]) || is.character(expr[[3L]])))
    return(as.character(expr[[3L]]))
  if (is.name(expr)) return(as.character(expr))
  if (!is.call(expr)) return(NULL)
  text <- paste(deparse(expr, width.cutoff = 500L), collapse = " ")
  if (nchar(text) <= 30L) text
}

# Colours of n groups. Up to 8: Okabe and Ito's colour-blind-safe
# qualitative palette (grDevices::palette.colors(), "Okabe-Ito") without its
# grey, which is kept for missing groups (`na_colour`). More than 8 groups
# cannot be told apart by hue alone, least of all by colour-blind readers:
# they take the viridis scale, whose colours differ in lightness as well, so
# that they stay ordered for every kind of colour vision (as ggplot2's
# scale_colour_viridis_d()).
group_colours <- function(n) {
  if (n <= 8L) unname(grDevices::palette.colors(n, palette = "Okabe-Ito"))
  else grDevices::hcl.colors(n, "viridis")
}

# The colour of samples whose group is missing: Okabe and Ito's grey, apart
# from every colour of group_colours().
na_colour <- "#999999"

# The two-axis figure of `xy` (a matrix of two score columns, one row per
# sample) with base graphics, coloured by the grouping `grp` of
# figure_group(): samples of a missing group in grey, listed last in the
# legend as "NA". `col`: one colour per group (or of every point without
# groups); `legend`: its position or NULL.
plot_scores <- function(xy, grp, col, pch, xlab, ylab, main, legend, asp, ...) {
  if (is.null(grp)) {
    graphics::plot(xy[, 1L], xy[, 2L], col = if (is.null(col)) "black" else col, pch = pch,
                   xlab = xlab, ylab = ylab, main = main, asp = asp, ...)
    return(invisible())
  }
  lev <- levels(grp$values)
  if (is.null(col)) col <- grp$colours
  if (length(col) < length(lev))
    stop_arg("col", "must give one colour per group (", length(lev), ").")
  at <- as.integer(grp$values)
  point_col <- ifelse(is.na(at), grp$na, col[at])
  graphics::plot(xy[, 1L], xy[, 2L], col = point_col, pch = pch, xlab = xlab, ylab = ylab,
                 main = main, asp = asp, ...)
  if (!is.null(legend)) {
    na <- anyNA(at)
    graphics::legend(legend, legend = c(lev, if (na) "NA"),
                     col = c(col[seq_along(lev)], if (na) grp$na), pch = pch, bty = "n",
                     title = grp$title)
  }
  invisible()
}

# The colour scale of a grouping in a ggplot: one colour per level, missing
# groups in grey. Its name is left to labs() (the default title is set by
# the caller's labs(colour = ...), which the user's own labs() replaces).
# The levels are exactly those present, so the colours pair with them in
# order; named values would leave NA out of the legend.
group_scale <- function(grp, aesthetics = "colour") {
  ggplot2::scale_colour_manual(values = grp$colours, na.value = grp$na,
                               aesthetics = aesthetics)
}

# The two-axis ggplot of the score columns `cols` of the data frame `df`
# (from scores_frame()), points coloured by the grouping `grp`, axes drawn
# to the same scale and labelled `xlab`, `ylab`. The grouping goes into
# `df` as its column of `data` (when `group` named one) or as "group".
scores_ggplot <- function(df, cols, grp, xlab, ylab) {
  mapping <- list(x = as.name(cols[1L]), y = as.name(cols[2L]))
  if (!is.null(grp)) {
    at <- if (is.null(grp$column)) "group" else grp$column
    df[[at]] <- grp$values
    mapping$colour <- as.name(at)
  }
  p <- ggplot2::ggplot(df, do.call(ggplot2::aes, mapping)) +
    ggplot2::geom_point() +
    ggplot2::coord_equal() +
    ggplot2::labs(x = xlab, y = ylab)
  if (!is.null(grp)) p <- p + group_scale(grp) + ggplot2::labs(colour = legend_title(grp))
  p
}

# The title of a ggplot legend of groups: "group" when the grouping has no
# name.
legend_title <- function(grp) if (is.null(grp$title)) "group" else grp$title

# Centres for text labels of height `h`, moved along y only so that no two
# overlap: labels whose x-extents [x0, x1] overlap (directly or through
# others) form one column, and within a column each run of labels closer
# than `h` is spaced by `h` around the mean of their heights `y`, runs that
# then touch being merged, until none overlaps (the usual one-dimensional
# placement of direct labels). Returns the centres in the order of `y`.
spread_labels <- function(y, h, x0 = numeric(length(y)), x1 = x0) {
  out <- y
  o <- order(x0)
  column <- cumsum(c(TRUE, x0[o][-1L] > cummax(x1[o])[-length(o)]))
  for (c in unique(column)) {
    i <- o[column == c]
    out[i] <- spread_1d(y[i], h)
  }
  out
}

spread_1d <- function(y, h) {
  o <- order(y)
  t <- y[o]
  first <- seq_along(t)
  size <- rep(1L, length(t))
  low <- t  # the lowest centre of each run
  k <- 1L
  while (k < length(first)) {
    if (low[k] + size[k] * h > low[k + 1L]) {
      m <- first[k] + seq_len(size[k] + size[k + 1L]) - 1L
      size[k] <- length(m)
      low[k] <- mean(t[m]) - (size[k] - 1L) * h / 2
      first <- first[-(k + 1L)]
      size <- size[-(k + 1L)]
      low <- low[-(k + 1L)]
      k <- max(1L, k - 1L)  # the wider run may now reach the one below
    } else {
      k <- k + 1L
    }
  }
  out <- numeric(length(t))
  for (b in seq_along(first))
    out[o[first[b] + seq_len(size[b]) - 1L]] <- low[b] + (seq_len(size[b]) - 1L) * h
  out
}
