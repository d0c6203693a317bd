# Checks shared by the tests on distances (permanova(), dispersion_test(),
# mantel_test()).

# A "dist" object of doubles with valid "Size", no missing and no negative
# values (as vegan requires), at least 3 samples; the one-line error names
# `arg`. `what` says where the distances were given. `finite`: no infinite
# distances either; `squared`: none at or above dist_max (for the tests
# that sum squares of distances).
check_test_dist <- function(d, arg, what = "must be a \"dist\" object", finite = TRUE,
                            squared = finite) {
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
  # negative ones, one of max() infinite and too large ones, without a
  # temporary vector of the size of the distances (a "dist" of 50,000
  # samples holds 1.25e9 values; anyNA() on a classed object would make one
  # through is.na()).
  check_values(if (length(d)) min(d) else 0,
               if (finite && length(d)) max(d), arg, squared)
  if (!is.double(d)) storage.mode(d) <- "double"
  d
}

# The distances of a test that needs them all in memory and finite (ANOSIM
# ranks them, MRPP averages them): a file of distances read into memory
# (dist_in_memory()), checked by check_test_dist(); no squares are summed.
check_group_dist <- function(d, arg, who)
  check_test_dist(dist_in_memory(d, arg, who), arg, squared = FALSE)

# The largest distance the tests take when they sum squares. PERMANOVA,
# the distances to centroids and the Pearson Mantel statistic sum squares
# (or products) of distances over all pairs; below 1e140 such a sum stays
# below 1e280 times the number of pairs (under 2^62 for any number of
# samples an R vector can hold), which leaves room for the factor 2^27 + 1
# of the exact products of the double-double sums: no sum overflows. A
# distance of 1e154 or more would overflow on its own once squared, and
# give F = NaN or a Mantel statistic of 0.
dist_max <- 1e140

# The smallest and (unless NULL) the largest of some distances checked: no
# missing (`low` is then NA) and no negative distances, as vegan requires;
# no infinite ones, and with `squared` none of dist_max or more.
check_values <- function(low, high, arg, squared = TRUE) {
  if (is.na(low)) stop_arg(arg, "holds missing distances.")
  if (low < -sqrt(.Machine$double.eps))
    stop_arg(arg, "holds negative distances; dissimilarities must be non-negative.")
  if (is.null(high)) return(invisible())
  if (is.infinite(high)) stop_arg(arg, "holds infinite distances.")
  if (squared && high >= dist_max)
    stop_arg(arg, "holds distances too large for sums of their squares (up to ",
             format(high, digits = 3), "; the tests take them below ", format(dist_max),
             "); divide them by a constant first.")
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
# another order, which would silently pair the wrong samples). `fix`: the
# call that puts them in order (`data[labels(d), ]`), suggested when the
# names are the labels in another order.
check_labels <- function(d, names, arg, what, fix = NULL)
  check_names_match(test_labels(d), names, arg, what, fix)

check_names_match <- function(lab, names, arg, what, fix = NULL) {
  if (is.null(lab) || is.null(names)) return(invisible())
  lab <- as.character(lab)
  names <- as.character(names)
  if (identical(lab, names)) return(invisible())
  i <- which(lab != names)[1L]
  reordered <- length(names) == length(lab) && !anyDuplicated(names) && all(names %in% lab)
  stop_arg(arg, "has ", what, " that do not match the labels of the distances (sample ", i,
           ": \"", names[i], "\" against \"", lab[i], "\"); ",
           if (reordered && !is.null(fix))
             paste0("they are the same samples in another order: put them in the order of ",
                    "the distances with ", fix, ".")
           else "put them in the same order.")
}

# How the user wrote an argument, for suggested calls: the name of the
# variable given (`expr`, from substitute()), else `default`.
arg_text <- function(expr, default) if (is.name(expr)) as.character(expr) else default

# Sample data (a data frame, one row per sample) paired with the samples of
# distances labelled `labels`, in the one way every test pairs them: by row
# names when the data frame has row names of its own (they must then be the
# labels, see check_names_match()), else by position, as adonis2() pairs
# them. Paired by position, a character or factor column that holds the
# labels in another order most likely names the samples, and the rows are
# then in another order than the distances: a one-line warning says so.
# `labels_text`: how the user writes the labels (`labels(d)`), for the
# suggested calls.
check_sample_rows <- function(data, labels, arg, labels_text = "labels(d)") {
  if (is.null(labels) || is.null(data)) return(invisible())
  if (.row_names_info(data) > 0L)
    return(check_names_match(labels, rownames(data), arg, "row names",
                             sprintf("%s[%s, ]", arg, labels_text)))
  labels <- as.character(labels)
  if (anyDuplicated(labels)) return(invisible())
  for (v in names(data)) {
    x <- data[[v]]
    if (!(is.character(x) || is.factor(x)) || !is.null(dim(x)) || length(x) != length(labels))
      next
    x <- as.character(x)
    if (identical(x, labels) || anyDuplicated(x) || anyNA(match(x, labels))) next
    column <- if (identical(make.names(v), v)) paste0(arg, "$", v)
      else sprintf("%s[[\"%s\"]]", arg, v)
    warning(sprintf(paste0(
      "`%s` has no row names, so its rows are paired with the samples by position, but its ",
      "column `%s` holds the sample labels in another order; if it names the samples, put the ",
      "rows in their order with %s[match(%s, %s), ]."),
      arg, v, arg, labels_text, column), call. = FALSE)
    break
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
