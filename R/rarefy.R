#' Rarefy an abundance table
#'
#' Subsamples every sample whose total count exceeds `depth`, without
#' replacement, down to exactly `depth` individuals, and returns the table in
#' the class it came in.
#'
#' Sparse tables are rarefied as they are, without densifying them, and the
#' result stores no zeros (explicit zeros of the input are dropped as well).
#' The result keeps the class, dimension names and, for an integer matrix,
#' the integer storage of `x`; `x` itself is never modified. A phyloseq
#' object comes back as a phyloseq object whose table is rarefied and whose
#' other components (tree, taxonomy, sample data, reference sequences) are
#' kept; a SummarizedExperiment comes back with its assay "counts" (or its
#' first) rarefied and its other assays and annotations kept. Samples dropped
#' for being too small (see `drop`) leave every component, sample data
#' included. Taxa are never dropped, even when rarefaction leaves them empty.
#' A data frame comes back as a data frame, with its row names, column names
#' and integer columns (where [vegan::rrarefy()] returns a matrix).
#'
#' Each drawn sample has its own random stream, derived from `seed` and the
#' sample's position in `x`, so the result depends only on `x`, `depth` and
#' `seed`: it is identical for every value of `cpus`, and `drop` does not
#' change the draws of the samples that are kept. A base matrix, a
#' "dgeMatrix" and a "dgCMatrix" holding the same counts give the same draws;
#' a "simple_triplet_matrix" numbers its samples from 1 and so gives other
#' (equally valid) draws for the same seed.
#'
#' `depth` must lie between 1 and the largest sample total: a depth below 1
#' or above every sample is an error that gives the smallest and largest
#' totals, raised before anything is drawn or a container rebuilt. A table
#' of proportions or relative abundances (whose totals lie below 1, as in
#' phyloseq's `enterotype`) cannot be rarefied: rarefaction draws whole
#' reads, so it needs counts.
#'
#' Counts should be whole numbers, and a table holding another value gives a
#' warning (vegan's `rrarefy()` refuses such a table). Whole reads are drawn
#' from it all the same, and not in proportion to the values: a value
#' `v > 0` offers `ceiling(v)` reads (3 for 2.5, 1 for 0.3), while the
#' sample's total, with which `depth` is compared and from which the chance
#' of each read is reckoned, is its sum rounded down in a base matrix or a
#' "dgeMatrix", and the sum of its values each rounded down in the sparse
#' classes (values 0.5 and 0.5 total 1 and 0). Reads beyond that total, in
#' the order the sample's values are stored, are never drawn. The result
#' holds whole numbers. Round the table first (`round(x)`) when its counts
#' carry rounding noise.
#'
#' This is the subsampling of [vegan::rrarefy()], and that of
#' [phyloseq::rarefy_even_depth()] with `replace = FALSE`; phyloseq's default,
#' `replace = TRUE`, draws with replacement, which this function never does
#' (vegan's `rarefy()` computes rarefied richness instead).
#'
#' @inheritParams vornix-params
#' @param depth number of individuals every sample keeps, from 1 to the
#'   largest sample total. The default is the smallest total of a sample that
#'   is not empty, so that no sample other than an empty one falls below it.
#' @param seed a whole number that fixes the draws. The default `NULL` takes
#'   one from R's random number generator, so that `set.seed()` makes the call
#'   reproducible.
#' @param drop what to do with samples whose total is below `depth`, which
#'   cannot be rarefied: `TRUE` (the default, as in phyloseq) removes them
#'   from the result with a message naming them; `FALSE` returns them
#'   unchanged (as [vegan::rrarefy()] does). Samples whose total equals
#'   `depth` are always kept unchanged.
#' @return A table of the class of `x` in which every sample kept sums to
#'   `depth`.
#' @examples
#' counts <- matrix(c(10, 5, 0, 1,
#'                     3, 3, 4, 0,
#'                     0, 1, 1, 1), nrow = 3, byrow = TRUE,
#'                  dimnames = list(c("s1", "s2", "s3"), c("a", "b", "c", "d")))
#' rarefy_counts(counts, seed = 1)              # every sample down to 3 individuals
#' rarefy_counts(counts, depth = 5, seed = 1)   # s3 has only 3 individuals: dropped
#' rarefy_counts(counts, depth = 5, seed = 1, drop = FALSE)
#' @export
rarefy_counts <- function(x, depth = NULL, margin = 1, seed = NULL, drop = TRUE,
                          cpus = NULL) {
  tab <- as_table(x, margin, given = !missing(margin))
  table <- tab$table
  margin <- tab$margin
  check_sample_count(table, margin)
  check_scalar(drop, "drop", "flag")
  cpus <- check_cpus(cpus)
  seed <- rarefy_seed(seed)

  depth <- rarefy_input(table, margin, depth)
  totals <- attr(depth, "totals")
  attr(depth, "totals") <- NULL
  res <- with_progress(.Call(C_rarefy, table, depth, seed, margin, cpus), "Rarefying")

  shallow <- drop & !is.na(totals) & totals < depth
  if (any(shallow)) {
    note_dropped(table, margin, shallow, depth, "rarefy_counts")
    res <- keep_samples(res, !shallow, margin)
  }
  restore_table(tab, res, !shallow)
}

# The checks of a table and a depth before anything is drawn: numeric
# values, the warning for values that are not whole, the depth against the
# sample totals. Returns the depth, with the totals as attribute "totals".
# All checks come before the draw, so a container is never rebuilt from a
# table that cannot be.
rarefy_input <- function(table, margin, depth) {
  # The native core reads values stored as doubles or as integers (a base
  # matrix, the "v" of a triplet list) as they are, and returns them so.
  values <- if (inherits(table, "simple_triplet_matrix")) table$v else if (is.matrix(table)) table
  if (!is.null(values) && !is.numeric(values))
    stop_arg("x", "must hold numeric counts, not ", typeof(values), " values.")
  fraction <- first_fraction(table, margin)
  # Sample totals serve the default depth, the check of the depth against
  # them and the dropping of shallow samples.
  totals <- sample_totals(table, margin)
  depth <- rarefy_depth(depth, totals)
  if (!is.null(fraction))
    warning("`x` holds non-integer values (e.g. ", describe_fraction(fraction),
            "); rarefaction draws whole reads: a value v > 0 offers ceiling(v) reads, ",
            "out of a sample total rounded down, so the draw does not follow the values ",
            "(see ?rarefy_counts); round() counts first.", call. = FALSE)
  structure(depth, totals = totals)
}

# The message naming the samples below the depth that `caller` dropped.
note_dropped <- function(table, margin, shallow, depth, caller) {
  names <- sample_names_of(table, margin)
  which_ones <- if (is.null(names)) which(shallow) else names[shallow]
  n <- sum(shallow)
  message(sprintf("%s(): dropped %s %s with fewer than %s %s (the rarefaction depth): %s%s",
                  caller, format(n, big.mark = ","), if (n == 1) "sample" else "samples",
                  format(depth, big.mark = ","), if (depth == 1) "read" else "reads",
                  paste(which_ones[seq_len(min(10L, length(which_ones)))], collapse = ", "),
                  if (n > 10) ", ..." else "."))
}

rarefy_seed <- function(seed) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1L))
  check_scalar(seed, "seed", "whole", -.Machine$integer.max, .Machine$integer.max,
               must = "a single whole number (not NA)")
  as.integer(seed)
}

# The depth, checked against the sample totals: at least 1 and not above
# every sample. The default is the smallest total of a sample that is not
# empty, which must reach 1: a table of proportions cannot be rarefied.
rarefy_depth <- function(depth, totals) {
  # Depths below 1 get the sample totals in their error, below.
  check_scalar(depth, "depth", "whole", hi = .Machine$integer.max, null = TRUE,
               must = "a single whole number, at least 1")
  known <- totals[!is.na(totals)]
  # A table without samples has nothing to draw or to check.
  if (!length(totals)) return(if (is.null(depth)) 0L else as.integer(max(depth, 0)))
  # Seven digits, or as many as show that a fraction is not a whole number
  # (a proportions total of 0.9999999999 is not 1).
  fmt <- function(v) {
    s <- format(v, digits = 7, scientific = 10)
    if (is.finite(v) && v != round(v) && grepl("^-?[0-9]+$", s))
      s <- format(v, digits = 15, scientific = 10)
    s
  }
  range_text <- if (length(known))
    sprintf("sample totals range from %s to %s", fmt(min(known)), fmt(max(known)))
  else "every sample total is NA"
  if (!is.null(depth) && depth < 1)
    stop_arg("depth", "must be at least 1 (", range_text, "); depth ", fmt(depth),
             " would empty every sample.")
  present <- known[known > 0]
  if (!length(present))
    stop_arg("x", "has no sample with a positive total (", range_text, "): nothing to rarefy.")
  if (max(present) < 1)
    stop_arg("x", "has no sample total of 1 or more (", range_text, "): rarefaction draws ",
             "whole reads, so it needs counts, not proportions or relative abundances.")
  if (is.null(depth)) {
    if (min(present) < 1)
      stop_arg("x", "has a sample total below 1 (", range_text, "), so the default `depth`, ",
               "the smallest total rounded down, would be 0: rarefaction draws whole reads, ",
               "so it needs counts, not proportions or relative abundances.")
    return(as.integer(min(floor(present), .Machine$integer.max)))
  }
  if (depth > max(known))
    stop_arg("depth", "is ", fmt(depth), ", above the total of every sample (", range_text,
             "), so no sample could be kept; choose a depth from 1 to ",
             fmt(floor(max(known))), ".")
  as.integer(depth)
}
