# Argument checks and conversions shared by the user-facing functions.
# Every check raises a one-line error that names the offending argument.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

cache <- new.env(parent = emptyenv())

# Number of threads: an explicit value, else the "vornix.cpus" option, else
# the cores this session may use (default_cpus()). A bad option is named as
# such: the user never passed `cpus`.
check_cpus <- function(cpus) {
  arg <- "cpus"
  if (is.null(cpus)) {
    cpus <- getOption("vornix.cpus", NULL)
    if (is.null(cpus)) cpus <- default_cpus() else arg <- "options(vornix.cpus)"
  }
  if (!is.numeric(cpus) || length(cpus) != 1L || is.na(cpus) || cpus < 1 ||
      cpus != floor(cpus) || cpus > 1024)
    stop_arg(arg, "must be a single whole number between 1 and 1024.")
  as.integer(cpus)
}

check_margin <- function(margin) {
  if (!is.numeric(margin) || length(margin) != 1L || is.na(margin) ||
      !(margin %in% c(1, 2)))
    stop_arg("margin", "must be 1 (samples are rows) or 2 (samples are columns).")
  as.integer(margin)
}

# Matches `value` against the names of `choices` and returns the matching
# element of `choices`. Case is ignored, and ".", "-" and spaces count as "_"
# (so vegan's "robust.aitchison" is "robust_aitchison"). An exact name or
# alias wins; otherwise `value` must be the start of names that all mean one
# choice, or of one name and longer names that extend it ("simp" is
# "simpson", not the later "simpson_e", so that adding a name never takes a
# start away from the name it extends). `aliases` maps other spellings users know from peers (matched
# exactly, after the same folding) to names of `choices`. A name that is not
# a choice gets the nearest names as "did you mean" suggestions; a prefix of
# several choices is reported as ambiguous, with its candidates.
match_choice <- function(value, choices, arg, aliases = character()) {
  keys <- names(choices)
  listing <- paste(dQuote(keys, FALSE), collapse = ", ")
  if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(value))
    stop_arg(arg, "must be one of: ", listing, ".")
  key <- fold_name(value)
  if (key %in% names(aliases)) key <- aliases[[key]]
  if (key %in% keys) return(choices[[key]])
  hit <- keys[startsWith(keys, key)]
  if (length(hit) && length(unique(choices[hit])) == 1L) return(choices[[hit[1L]]])
  base <- hit[which.min(nchar(hit))]
  if (length(hit) && all(startsWith(hit, base))) return(choices[[base]])
  if (length(hit))
    stop_arg(arg, dQuote(value, FALSE), " is ambiguous: it starts ",
             or_list(hit, "and"), "; give more letters.")
  near <- near_names(key, keys, aliases)
  if (length(near))
    stop_arg(arg, dQuote(value, FALSE), " is not a choice; did you mean ",
             or_list(near, "or"), "? Choices: ", listing, ".")
  stop_arg(arg, "must be one of: ", listing, "; got ", dQuote(value, FALSE), ".")
}

fold_name <- function(x) gsub("[.[:space:]-]", "_", tolower(x))

# "a", "b" or "c"
or_list <- function(x, word) {
  x <- dQuote(x, FALSE)
  if (length(x) < 2L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), word, x[length(x)])
}

# The choices whose name or alias is closest to `key` by edit distance
# (utils::adist), if that distance is small for the length of `key`: at most
# 2, or a third of its letters. Returned as the choices' own names.
near_names <- function(key, keys, aliases) {
  spellings <- c(keys, names(aliases))
  target <- c(keys, unname(aliases))
  d <- drop(utils::adist(key, spellings))
  best <- min(d)
  if (best > max(2, nchar(key) %/% 3)) return(character())
  unique(target[d == best])
}

# Tells a user once per session, in one line, that a name means something
# else here than the same name in vegan or phyloseq (for instance "jaccard",
# quantitative in vegan::vegdist()). options(vornix.quiet = TRUE) or
# suppressMessages() silence it.
note_peer_name <- function(name, notes) {
  if (!name %in% names(notes) || isTRUE(getOption("vornix.quiet"))) return(invisible())
  note <- notes[[name]]
  if (note %in% cache$noted) return(invisible())
  cache$noted <- c(cache$noted, note)
  message(structure(class = c("vornix_peer_note", "message", "condition"),
                    list(message = paste0(note, " (Shown once per session.)\n"),
                         call = NULL)))
  invisible()
}

norm_codes <- c(none = 0L, percent = 1L, clr = 2L, unit = 3L, binary = 4L, rclr = 5L)

# vegan::decostand()'s names for the same transformations.
norm_aliases <- c(total = "percent", pa = "binary", normalize = "unit")

norm_code <- function(normalize)
  match_choice(normalize, norm_codes, "normalize", aliases = norm_aliases)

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
#   anything else must be a table itself, oriented by `margin`.
# Other classes get an error naming what is accepted.
as_table <- function(x, margin = 1, arg = "x") {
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
  if (is.matrix(x) || inherits(x, table_classes))
    return(list(table = x, margin = check_margin(margin), tree = NULL, kind = "table"))
  stop_arg(arg, "must be ", accepted_tables, "; got an object of class \"",
           class(x)[1L], "\".")
}

# Puts `table` (the table of `tab`, with the same taxa, holding the samples
# flagged by `keep`) back into the container `tab` came from. Every other
# component is kept; per-sample components keep the samples flagged by `keep`.
restore_table <- function(tab, table, keep) {
  switch(tab$kind,
    table = table,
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

# TRUE if a table holds a value that is not a whole number (NA aside).
has_fractions <- function(x) {
  v <- stored_values(x)
  is.double(v) && .Call(C_first_fraction, v) > 0
}

# The stored values of any accepted table class, without copying: the matrix
# itself, the "v" element of a triplet list, the "x" slot of a Matrix class.
stored_values <- function(x) {
  if (is.matrix(x)) x
  else if (inherits(x, "simple_triplet_matrix")) x$v
  else if (isS4(x) && methods::.hasSlot(x, "x")) methods::slot(x, "x")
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

taxa_names_of <- function(x, margin) table_dims(x)$dimnames[[3L - margin]]

# Pair numbers of R's "dist" order: pair (i, j), 1-based, i < j, of n samples
# is (i - 1) n - (i - 1) i / 2 + (j - i).
pair_number <- function(i, j, n) {
  lo <- pmin(i, j) - 1
  hi <- pmax(i, j) - 1
  lo * n - lo * (lo + 1) / 2 + (hi - lo)
}

# `pairs` checked against the table of `as_table()`. A malformed table has no
# sample count: the native loader then reports it.
table_pairs <- function(pairs, tab) {
  n <- n_samples_of(tab$table, tab$margin)
  if (is.na(n)) return(NULL)
  check_pairs(pairs, n, sample_names_of(tab$table, tab$margin))
}

# `pairs`: NULL (all pairs), a vector of pair numbers, or a two-column matrix
# of sample indices or sample names. Returns NULL or pair numbers (integer
# while they fit, double beyond).
check_pairs <- function(pairs, n, sample_names) {
  if (is.null(pairs)) return(NULL)
  n_pairs <- n * (n - 1) / 2
  if (is.matrix(pairs) || is.data.frame(pairs)) {
    pairs <- as.matrix(pairs)
    if (ncol(pairs) != 2L)
      stop_arg("pairs", "must be NULL, pair numbers, or a two-column matrix of samples.")
    if (is.character(pairs)) {
      if (is.null(sample_names))
        stop_arg("pairs", "names samples, but the table has no sample names.")
      idx <- match(pairs, sample_names)
      if (anyNA(idx))
        stop_arg("pairs", "names samples that are not in the table: ",
                 paste(utils::head(unique(pairs[is.na(idx)]), 5), collapse = ", "), ".")
      idx <- matrix(idx, ncol = 2L)
    } else if (is.numeric(pairs)) {
      idx <- pairs
      if (anyNA(idx) || any(idx < 1 | idx > n | idx != floor(idx)))
        stop_arg("pairs", "must hold sample indices between 1 and ", n, ".")
    } else {
      stop_arg("pairs", "must be NULL, pair numbers, or a two-column matrix of samples.")
    }
    if (any(idx[, 1] == idx[, 2]))
      stop_arg("pairs", "pairs a sample with itself.")
    p <- pair_number(idx[, 1], idx[, 2], n)
  } else if (is.numeric(pairs)) {
    p <- as.vector(pairs)
    # One pass for the bounds, without temporary vectors: a listed block of
    # pairs may hold millions.
    r <- if (length(p) && !anyNA(p)) range(p) else c(1, 1)
    if (anyNA(p) || r[1] < 1 || r[2] > n_pairs || (is.double(p) && any(p != floor(p))))
      stop_arg("pairs", "must hold pair numbers between 1 and ", format(n_pairs), ".")
  } else {
    stop_arg("pairs", "must be NULL, pair numbers, or a two-column matrix of samples.")
  }
  if (n_pairs <= .Machine$integer.max) as.integer(p) else as.double(p)
}

# A "dist" object as R's own functions and vegan make it: n = attr "Size"
# samples, n (n - 1) / 2 numeric distances, and "Labels" either absent or
# one per sample. Checked before any work: a wrong "Labels" would otherwise
# only fail once the result is labelled. Returns n.
check_dist <- function(d, arg = "d") {
  if (!inherits(d, "dist"))
    stop_arg(arg, "must be a \"dist\" object (from beta_div(), unifrac(), ",
             "vegan::vegdist() or stats::dist()).")
  n <- attr(d, "Size")
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 ||
      length(d) != n * (n - 1) / 2)
    stop_arg(arg, "is not a valid \"dist\" object: its length does not match ",
             "its \"Size\" attribute.")
  labels <- attr(d, "Labels")
  if (!is.null(labels) && length(labels) != n)
    stop_arg(arg, "is not a valid \"dist\" object: it has ", length(labels),
             " labels (its \"Labels\" attribute) for ", n, " samples.")
  if (!is.numeric(d)) stop_arg(arg, "must hold numeric distances.")
  n
}
