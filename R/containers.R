# Tables and their containers: the classes the native core reads, the
# containers users hold tables in (phyloseq, SummarizedExperiment, data
# frames) and their rebuilding around a new table, and what can be read off
# any accepted table without densifying it (dimensions, names, stored
# values, sample totals).

table_classes <- c("simple_triplet_matrix", "dgCMatrix", "dgTMatrix", "dgeMatrix")

accepted_tables <- paste(
  "a numeric matrix, a \"dgCMatrix\", \"dgTMatrix\" or \"dgeMatrix\" (Matrix),",
  "a \"simple_triplet_matrix\" (slam), a phyloseq object or a SummarizedExperiment")

need_pkg <- function(pkg, arg) {
  if (!requireNamespace(pkg, quietly = TRUE))
    stop_arg(arg, "is a ", pkg, " object, but package ", pkg, " is not installed.")
}

# The one place that knows the containers users hold their tables in. Returns
# a list: `table`, in a class the native core reads (base matrix or one of
# `table_classes`; a table of those classes is passed on as it is, never
# densified or copied); `margin`, 1 if samples are its rows and 2 if
# columns; `tree`, the phylogeny the container carries (or NULL); and what
# restore_table() needs to put a new table back into the container.
#   phyloseq object or otu_table: read through phyloseq's accessors; the
#     orientation is taxa_are_rows(), so `margin` is not used.
#   SummarizedExperiment (and its subclasses): the assay "counts", else the
#     first; samples are columns, so `margin` is not used. Sparse assays are
#     passed on as they are.
#   data frame (vegan's data sets are data frames): its numeric (or
#     logical) columns become a matrix, oriented by `margin`, with its row
#     and column names; a column of any other type is named in the error.
#   anything else must be a table itself, oriented by `margin`, unless it
#     carries its orientation (table_orientation(): the tables of
#     read_biom_table()). That orientation is used, and a `margin` the
#     user gave (`given`) that contradicts it gets a one-line warning.
# Other classes get an error naming what is accepted.
as_table <- function(x, margin = 1, arg = "x", given = TRUE) {
  if (is.null(x)) stop_arg(arg, "must be an abundance table, not NULL.")
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) (is.numeric(col) || is.logical(col)) && is.null(dim(col)), NA)
    if (!all(ok)) {
      bad <- names(x)[!ok]
      stop_arg(arg, "has ", if (length(bad) == 1L) "a non-numeric column " else "non-numeric columns ",
               paste(dQuote(utils::head(bad, 5), FALSE), collapse = ", "),
               if (length(bad) > 5) ", ..." else "",
               "; keep only the abundance columns, e.g. ", arg, "[, sapply(", arg,
               ", is.numeric)], and hold the others as sample data.")
    }
    return(list(table = as.matrix(x), margin = check_margin(margin), tree = NULL,
                kind = "data.frame", object = x))
  }
  if (inherits(x, c("phyloseq", "otu_table"))) {
    need_pkg("phyloseq", arg)
    otu <- phyloseq::otu_table(x)
    tree <- if (inherits(x, "phyloseq")) phyloseq::phy_tree(x, errorIfNULL = FALSE)
    return(list(table = methods::as(otu, "matrix"),
                margin = if (phyloseq::taxa_are_rows(otu)) 2L else 1L,
                tree = tree, kind = "phyloseq", object = x))
  }
  if (inherits(x, "SummarizedExperiment")) {
    need_pkg("SummarizedExperiment", arg)
    if (length(SummarizedExperiment::assays(x)) == 0L)
      stop_arg(arg, "is a SummarizedExperiment without any assay.")
    which <- if ("counts" %in% SummarizedExperiment::assayNames(x)) "counts" else 1L
    tab <- SummarizedExperiment::assay(x, which, withDimnames = TRUE)
    if (!(is.matrix(tab) || inherits(tab, table_classes)))
      stop_arg(arg, "has an assay of class \"", class(tab)[1L], "\"; vornix reads ",
               "assays that are numeric matrices or \"dgCMatrix\", \"dgTMatrix\", ",
               "\"dgeMatrix\" or \"simple_triplet_matrix\" tables.")
    values <- if (is.matrix(tab)) tab else if (inherits(tab, "simple_triplet_matrix")) tab$v
    if (!is.null(values) && !is.numeric(values) && !is.logical(values))
      stop_arg(arg, "has an assay of ", typeof(values), " values; vornix reads numeric assays.")
    return(list(table = tab, margin = 2L, tree = NULL, kind = "se", object = x,
                assay = which))
  }
  if (is.matrix(x) || inherits(x, table_classes)) {
    known <- table_orientation(x)
    if (!is.na(known)) {
      if (given && check_margin(margin) != known) warn_orientation(arg, margin, known)
      margin <- known
    }
    return(list(table = x, margin = check_margin(margin), tree = NULL, kind = "table",
                orientation = known))
  }
  stop_arg(arg, "must be ", accepted_tables, "; got an object of class \"",
           class(x)[1L], "\".")
}

# Puts `table` (the table of `tab`, with the same taxa, holding the samples
# flagged by `keep`) back into the container `tab` came from. Every other
# component is kept; per-sample components keep the samples flagged by `keep`.
restore_table <- function(tab, table, keep) {
  switch(tab$kind,
    table = mark_orientation(table, tab$orientation),
    data.frame = {
      # The data frame itself, with its columns (or rows) and attributes;
      # integer columns stay integer.
      obj <- tab$object
      if (!all(keep)) obj <- if (tab$margin == 1L) obj[keep, , drop = FALSE] else obj[, keep, drop = FALSE]
      for (j in seq_along(obj))
        obj[[j]] <- if (is.integer(obj[[j]])) as.integer(table[, j]) else as.vector(table[, j])
      obj
    },
    phyloseq = {
      otu <- phyloseq::otu_table(table, taxa_are_rows = tab$margin == 2L)
      obj <- tab$object
      if (inherits(obj, "otu_table")) return(otu)
      if (!all(keep)) obj <- phyloseq::prune_samples(keep, obj)
      phyloseq::`otu_table<-`(obj, value = otu)
    },
    se = {
      obj <- tab$object
      if (!all(keep)) obj <- obj[, keep]
      SummarizedExperiment::`assay<-`(obj, tab$assay, withDimnames = TRUE, value = table)
    })
}

# A table that knows its orientation: read_biom_table() marks the tables it
# returns with the attribute "taxa_are_rows" (phyloseq's word), TRUE or
# FALSE, and the functions then need no `margin`. An attribute of a
# "dgCMatrix" survives what keeps the orientation (arithmetic on the values,
# scaling, round(), `dimnames<-`) and is lost by what may change it or the
# samples (t(), crossprod(), subsetting, cbind()), so a mark that is present
# is right; a table without one is read by `margin`, whose default (samples
# as rows) is the orientation read_biom_table() returns by default.
# NA when `x` carries no mark, else the margin of its samples.
table_orientation <- function(x) {
  mark <- attr(x, "taxa_are_rows", exact = TRUE)
  if (!is.logical(mark) || length(mark) != 1L || is.na(mark)) return(NA_integer_)
  if (mark) 2L else 1L
}

# `x` marked with the orientation `margin` (NA: left as it is).
mark_orientation <- function(x, margin) {
  if (!is.null(margin) && !is.na(margin)) attr(x, "taxa_are_rows") <- margin == 2L
  x
}

warn_orientation <- function(arg, margin, known) {
  side <- function(m) if (m == 1L) "rows" else "columns"
  warning(sprintf(paste0(
    "`margin = %d` ignored: `%s` has samples as %s, as marked by read_biom_table(), so it ",
    "is read with margin = %d; leave `margin` out, or transpose `%s` with t() to read it ",
    "the other way."), as.integer(margin), arg, side(known), known, arg), call. = FALSE)
}

# Subset of the samples of a table, in its own class.
keep_samples <- function(x, keep, margin) {
  if (inherits(x, "simple_triplet_matrix")) {
    if (!requireNamespace("slam", quietly = TRUE))
      stop_arg("x", "is a simple_triplet_matrix, but package slam is not installed.")
  } else if (isS4(x)) {
    requireNamespace("Matrix", quietly = TRUE)
  }
  if (margin == 1L) x[keep, , drop = FALSE] else x[, keep, drop = FALSE]
}

# Dimensions and dimension names of any accepted table class, without
# densifying it.
table_dims <- function(x) {
  if (is.matrix(x)) return(list(dim = dim(x), dimnames = dimnames(x)))
  if (inherits(x, "simple_triplet_matrix"))
    return(list(dim = c(as.integer(x$nrow), as.integer(x$ncol)), dimnames = x$dimnames))
  if (isS4(x) && inherits(x, table_classes))
    return(list(dim = methods::slot(x, "Dim"), dimnames = methods::slot(x, "Dimnames")))
  list(dim = NULL, dimnames = NULL)
}

n_samples_of <- function(x, margin) {
  d <- table_dims(x)$dim
  if (is.null(d)) return(NA_integer_)
  as.integer(d[margin])
}

# The native core counts samples, and the n + 1 offsets of n samples, in
# 32-bit ints. Checked before any work sized by the number of samples.
check_sample_count <- function(x, margin, arg = "x") {
  n <- n_samples_of(x, margin)
  if (!is.na(n) && n > .Machine$integer.max - 1)
    stop_arg(arg, "has ", format(n), " samples; at most ", .Machine$integer.max - 1,
             " are supported.")
  invisible(n)
}

sample_names_of <- function(x, margin) table_dims(x)$dimnames[[margin]]

# The samples a computation on `tab` (from as_table()) sees: those of its
# table, or the ones kept (tab$kept, their positions) when samples below a
# rarefaction depth are left out.
tab_n_samples <- function(tab) {
  if (!is.null(tab$kept)) length(tab$kept) else n_samples_of(tab$table, tab$margin)
}
tab_sample_names <- function(tab) {
  names <- sample_names_of(tab$table, tab$margin)
  if (is.null(tab$kept) || is.null(names)) names else names[tab$kept]
}

taxa_names_of <- function(x, margin) table_dims(x)$dimnames[[3L - margin]]

# The stored values of any accepted table class, without copying: the matrix
# itself, the "v" element of a triplet list, the "x" slot of a Matrix class.
stored_values <- function(x) {
  if (is.matrix(x)) x
  else if (inherits(x, "simple_triplet_matrix")) x$v
  else if (isS4(x) && methods::.hasSlot(x, "x")) methods::slot(x, "x")
}

# Sum of each sample's values, without densifying sparse tables and without
# work or memory sized by the number of taxa: triplets are summed by their
# sample index (Matrix's sums of a "dgTMatrix" would first compress it). A
# large base matrix is summed in blocks of samples of some 2^21 values, with
# a check for an interrupt between them (rowSums() and colSums() check for
# none); each sample's sum is the one of rowSums() (colSums()) on the whole
# matrix.
sample_totals <- function(x, margin) {
  if (is.matrix(x)) {
    sums <- if (margin == 1L) rowSums else colSums
    n <- dim(x)[margin]
    step <- max(1, floor(2^21 / max(1, dim(x)[3L - margin])))
    if (n <= step) return(sums(x))
    totals <- numeric(n)
    for (first in seq(1, n, by = step)) {
      .Call(C_check_interrupt)
      at <- first:min(n, first + step - 1)
      totals[at] <- sums(if (margin == 1L) x[at, , drop = FALSE] else x[, at, drop = FALSE])
    }
    names(totals) <- dimnames(x)[[margin]]
    return(totals)
  }
  slam <- inherits(x, "simple_triplet_matrix")
  if (slam || inherits(x, "dgTMatrix")) {
    idx <- if (slam) (if (margin == 1L) x$i else x$j)
           else methods::slot(x, if (margin == 1L) "i" else "j") + 1L
    v <- if (slam) x$v else methods::slot(x, "x")
    n <- as.integer(if (!slam) methods::slot(x, "Dim")[margin]
                    else if (margin == 1L) x$nrow else x$ncol)
    totals <- numeric(n)
    if (length(idx)) {
      sums <- rowsum(as.double(v), idx)
      at <- as.integer(rownames(sums))
      ok <- !is.na(at) & at >= 1L & at <= n
      totals[at[ok]] <- sums[ok, 1]
    }
    return(totals)
  }
  if (!requireNamespace("Matrix", quietly = TRUE))
    stop_arg("x", "is a Matrix table, but package Matrix is not installed.")
  if (margin == 1L) Matrix::rowSums(x) else Matrix::colSums(x)
}

# TRUE if a table holds a value that is not a whole number (NA aside).
has_fractions <- function(x) {
  v <- stored_values(x)
  is.double(v) && .Call(C_first_fraction, v) > 0
}

# The first stored value that is a number but not a whole number, and its
# sample: NULL when there is none. NA and NaN are not counted (they are not
# fractions), nor are infinities. Integer and logical storage hold whole
# numbers only and are not read; double values are scanned natively, in one
# pass that stops at the first fraction.
first_fraction <- function(x, margin) {
  v <- stored_values(x)
  if (!is.double(v)) return(NULL)
  k <- .Call(C_first_fraction, v)
  if (k == 0) return(NULL)
  sample <- if (is.matrix(x) || inherits(x, "dgeMatrix")) {
    nr <- table_dims(x)$dim[1L]
    if (margin == 1L) (k - 1) %% nr + 1 else (k - 1) %/% nr + 1
  } else if (inherits(x, "simple_triplet_matrix")) {
    if (margin == 1L) x$i[k] else x$j[k]
  } else if (inherits(x, "dgCMatrix") && margin != 1L) {
    findInterval(k - 1, methods::slot(x, "p"))
  } else {
    methods::slot(x, if (margin == 1L) "i" else "j")[k] + 1L
  }
  names <- sample_names_of(x, margin)
  list(value = v[[k]],
       sample = if (!is.null(names) && !is.na(sample) && sample <= length(names))
         dQuote(names[[sample]], FALSE) else format(sample))
}

# "0.25 in sample \"s1\"": where a fraction of first_fraction() was found.
describe_fraction <- function(f) {
  sprintf("%s in sample %s", format(f$value, digits = 7), f$sample)
}

# Warns, as vegan::vegdist() does, when a measure that assumes non-negative
# abundances is given a negative value. Reads the stored values once, without
# densifying a sparse table.
warn_negative <- function(x, method) {
  v <- stored_values(x)
  if (!is.numeric(v) || !length(v)) return(invisible())
  if (isTRUE(suppressWarnings(min(v, na.rm = TRUE)) < 0))  # all NA: Inf
    warning("results may be meaningless because data have negative entries in method \"",
            method, "\"", call. = FALSE)
  invisible()
}
