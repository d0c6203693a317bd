# Checks shared by the tests on distances (permanova(), dispersion_test(),
# mantel_test()).

# A "dist" object of doubles with valid "Size", no missing and no negative
# values (as vegan requires), at least 2 samples; the one-line error names
# `arg`. `what` says where the distances were given.
check_test_dist <- function(d, arg, what = "must be a \"dist\" object") {
  if (!inherits(d, "dist"))
    stop_arg(arg, what, " (from beta_div(), unifrac(), vegan::vegdist() or ",
             "stats::dist(), or a file of distances); got an object of class \"",
             class(d)[1L], "\".")
  if (!is.numeric(d)) stop_arg(arg, "must hold numeric distances.")
  n <- attr(d, "Size")
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 ||
      length(d) != n * (n - 1) / 2)
    stop_arg(arg, "is not a valid \"dist\" object: its length does not match its ",
             "\"Size\" attribute.")
  if (n < 3) stop_arg(arg, "must hold distances between at least 3 samples.")
  # One pass of min() finds missing values (its result is then NA or NaN) and
  # negative ones, without a temporary vector of the size of the distances
  # (a "dist" of 50,000 samples holds 1.25e9 values; anyNA() on a classed
  # object would make one through is.na()).
  check_low(if (length(d)) min(d) else 0, arg)
  if (!is.double(d)) storage.mode(d) <- "double"
  d
}

# The distances of a test that needs them all in memory and finite (ANOSIM
# ranks them, MRPP averages them): a file of distances read into memory
# (dist_in_memory()), checked by check_test_dist(), with no infinite
# distance.
check_group_dist <- function(d, arg, who) {
  d <- check_test_dist(dist_in_memory(d, arg, who), arg)
  if (length(d) && !is.finite(max(d)))
    stop_arg(arg, "holds infinite distances.")
  d
}

# The smallest of some distances (NA when any is missing) checked: no
# missing and no negative distances, as vegan requires.
check_low <- function(low, arg) {
  if (is.na(low)) stop_arg(arg, "holds missing distances.")
  if (low < -sqrt(.Machine$double.eps))
    stop_arg(arg, "holds negative distances; dissimilarities must be non-negative.")
  invisible()
}

# The distances given to a test: a "dist" object checked by
# check_test_dist(), or the handle of a file of distances (see
# vornix_disk), which the test streams.
check_test_input <- function(d, arg, what = "must be a \"dist\" object") {
  if (inherits(d, "vornix_dist_file")) return(check_test_file(d, arg))
  check_test_dist(d, arg, what)
}

# The number of samples and the labels of check_test_input()'s result.
test_size <- function(d) if (inherits(d, "vornix_dist_file")) d$size else attr(d, "Size")
test_labels <- function(d) if (inherits(d, "vornix_dist_file")) d$labels else attr(d, "Labels")

# A grouping of the n samples of a "dist": a factor without unused levels,
# no missing values, at least 2 groups, and (when `singletons` is FALSE)
# no group with a single sample.
check_groups <- function(group, n, arg, singletons = FALSE) {
  if (is.null(group) || !is.atomic(group) || length(group) != n)
    stop_arg(arg, "must give a group for each of the ", n, " samples.")
  if (anyNA(group)) stop_arg(arg, "has missing values.")
  group <- droplevels(as.factor(group))
  tab <- table(group)
  if (length(tab) < 2L) stop_arg(arg, "must have at least 2 groups.")
  if (!singletons && any(tab < 2L))
    stop_arg(arg, "has groups with a single sample: ",
             paste(utils::head(names(tab)[tab < 2L], 5L), collapse = ", "), ".")
  group
}

# Sample labels of a "dist" and names of another per-sample object must
# agree when both are given (a mismatch usually means the rows are in
# another order, which would silently pair the wrong samples).
check_labels <- function(d, names, arg, what) {
  lab <- test_labels(d)
  if (is.null(lab) || is.null(names)) return(invisible())
  if (!identical(as.character(lab), as.character(names))) {
    i <- which(as.character(lab) != as.character(names))[1L]
    stop_arg(arg, "has ", what, " that do not match the labels of the distances (sample ", i, ": \"",
             names[i], "\" against \"", lab[i], "\"); put them in the same order.")
  }
  invisible()
}

# The ranks of distances, ties taking their mean rank: rank()'s numbers (to
# the bit: the means of whole ranks are exact), from one radix sort and a
# native pass over the runs of equal values, some ten times faster than
# rank() on millions of distances.
rank_dist <- function(d) {
  d <- as.vector(d)
  if (!is.double(d)) storage.mode(d) <- "double"
  .Call(C_rank_ties, d, order(d, method = "radix"))
}
