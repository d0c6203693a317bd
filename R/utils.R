# Argument checks and conversions shared by the user-facing functions.
# Every check raises a one-line error that names the offending argument.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

cache <- new.env(parent = emptyenv())

# Number of threads: an explicit value, else the "vornix.cpus" option, else
# the cores this session may use (default_cpus()).
check_cpus <- function(cpus) {
  if (is.null(cpus)) {
    cpus <- getOption("vornix.cpus", NULL)
    if (is.null(cpus)) cpus <- default_cpus()
  }
  if (!is.numeric(cpus) || length(cpus) != 1L || is.na(cpus) || cpus < 1 ||
      cpus != floor(cpus) || cpus > 1024)
    stop_arg("cpus", "must be a single whole number between 1 and 1024.")
  as.integer(cpus)
}

check_margin <- function(margin) {
  if (!is.numeric(margin) || length(margin) != 1L || is.na(margin) ||
      !(margin %in% c(1, 2)))
    stop_arg("margin", "must be 1 (samples are rows) or 2 (samples are columns).")
  as.integer(margin)
}

# Matches `value` against the names of `choices` (exact, then unique partial
# match) and returns the matching element of `choices`. `aliases` maps other
# spellings users know from peers (matched exactly) to names of `choices`.
match_choice <- function(value, choices, arg, aliases = character()) {
  keys <- names(choices)
  if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(value))
    stop_arg(arg, "must be one of: ", paste(dQuote(keys, FALSE), collapse = ", "), ".")
  value <- tolower(value)
  if (value %in% names(aliases)) value <- aliases[[value]]
  i <- pmatch(value, keys)
  if (is.na(i))
    stop_arg(arg, "must be one of: ", paste(dQuote(keys, FALSE), collapse = ", "),
             "; got ", dQuote(value, FALSE), ".")
  choices[[i]]
}

norm_codes <- c(none = 0L, percent = 1L, clr = 2L, unit = 3L, binary = 4L, rclr = 5L)

norm_code <- function(normalize) match_choice(normalize, norm_codes, "normalize")

table_classes <- c("simple_triplet_matrix", "dgCMatrix", "dgTMatrix", "dgeMatrix")

# Rejects what is plainly not a table with an R error naming the argument;
# other objects go to the native loader, whose own messages ("Input must be
# numeric", "Unrecognized matrix format.") describe them.
check_table <- function(x, arg = "x") {
  if (is.data.frame(x))
    stop_arg(arg, "is a data frame; convert it with as.matrix() first.")
  if (is.null(x)) stop_arg(arg, "must be an abundance table, not NULL.")
  invisible(x)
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

sample_names_of <- function(x, margin) table_dims(x)$dimnames[[margin]]

taxa_names_of <- function(x, margin) table_dims(x)$dimnames[[3L - margin]]

# Pair numbers of R's "dist" order: pair (i, j), 1-based, i < j, of n samples
# is (i - 1) n - (i - 1) i / 2 + (j - i).
pair_number <- function(i, j, n) {
  lo <- pmin(i, j) - 1
  hi <- pmax(i, j) - 1
  lo * n - lo * (lo + 1) / 2 + (hi - lo)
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
    if (anyNA(p) || any(p < 1 | p > n_pairs | p != floor(p)))
      stop_arg("pairs", "must hold pair numbers between 1 and ", format(n_pairs), ".")
  } else {
    stop_arg("pairs", "must be NULL, pair numbers, or a two-column matrix of samples.")
  }
  if (n_pairs <= .Machine$integer.max) as.integer(p) else as.double(p)
}
