# Permutations of the tests on distances, drawn as vegan draws them.
#
# vegan's permutation tests (adonis2, anova.cca, permutest.betadisper,
# mantel) turn their `permutations` argument into a matrix with one
# permutation of 1..n per row through the same steps: a count becomes
# permute::how(nperm = count), `strata` become the blocks of a design that
# has none, and a design is drawn by permute::shuffleSet(n, control = design).
# Doing the same here, and nothing else with the random number stream, gives
# the same permutations as vegan after the same set.seed().

# Returns an integer matrix, one permutation of 1..n per row, with attribute
# "control" (the permute::how() design, or a design describing a supplied
# matrix), as vegan's getPermuteMatrix() returns it.
permutation_matrix <- function(permutations, n, strata = NULL) {
  if (!is.null(strata)) {
    if (length(strata) != n)
      stop_arg("strata", "must have one value per sample (", n, "), not ",
               length(strata), ".")
    if (anyNA(strata)) stop_arg("strata", "has missing values.")
  }
  if (is.numeric(permutations) && is.null(dim(permutations)) &&
      length(permutations) == 1L) {
    if (is.na(permutations) || permutations < 0 || permutations != floor(permutations) ||
        permutations > 1e7)
      stop_arg("permutations", "must be a whole number of permutations (0 to 1e7), ",
               "a permute::how() design or a matrix of permutations.")
    permutations <- permute::how(nperm = permutations)
  }
  if (inherits(permutations, "how")) {
    if (!is.null(strata) && is.null(permute::getBlocks(permutations)))
      permute::setBlocks(permutations) <- strata
    if (is_free_design(permutations, n)) {
      # Set on the matrix in place: structure() would copy it (200 MB for 999
      # permutations of 50,000 samples).
      perm <- draw_free(n, permute::getNperm(permutations))
      attr(perm, "control") <- permutations
    } else {
      perm <- permute::shuffleSet(n, control = permutations)
    }
  } else if (is.matrix(permutations) && is.numeric(permutations)) {
    perm <- permutations
    if (!is.null(strata))
      stop_arg("strata", "cannot be combined with a matrix of permutations ",
               "(the matrix already says how samples are permuted).")
  } else {
    stop_arg("permutations", "must be a whole number of permutations, a ",
             "permute::how() design or a matrix of permutations.")
  }
  # A drawn design is a set of permutations already (the native code checks
  # every row again before reading the distances at its indices).
  # No permutations: an empty matrix that keeps the design it was drawn
  # from, so that the heading says "free" as vegan's does.
  if (!length(perm)) perm <- structure(matrix(integer(0), 0L, n), control = attr(perm, "control"))
  check_permutation_rows(perm, n, rows = !inherits(permutations, "how"))
  ctrl <- attr(perm, "control")
  if (is.null(ctrl))
    ctrl <- structure(list(within = list(type = "supplied matrix"), nperm = nrow(perm)),
                      class = "how")
  if (!is.integer(perm) || !is.null(dimnames(perm)))
    perm <- matrix(as.integer(perm), nrow = nrow(perm))
  attributes(perm) <- list(dim = dim(perm), control = ctrl)
  perm
}

# Every row must be a permutation of 1..n: the native tests read the
# distances at these indices.
check_permutation_rows <- function(perm, n, rows = TRUE) {
  if (nrow(perm) == 0L) return(invisible())
  if (ncol(perm) != n)
    stop_arg("permutations", "has ", ncol(perm), " columns, but the distances are ",
             "between ", n, " samples.")
  if (!rows) return(invisible())
  if (anyNA(perm) || any(perm != round(perm)) || any(perm < 1 | perm > n))
    stop_arg("permutations", "must hold whole numbers between 1 and ", n, ".")
  sorted <- apply(perm, 1L, function(p) all(sort.int(p, method = "radix") == seq_len(n)))
  if (!all(sorted))
    stop_arg("permutations", "row ", which(!sorted)[1L], " is not a permutation of 1..", n,
             ".")
  invisible()
}

# p-value of a permutation test as vegan computes it: the share of the
# permuted statistics at least as large as the observed one (less a tolerance
# of sqrt(machine epsilon), so that permutations giving the observed
# statistic again count despite rounding), the observed one included.
# Without permutations this is 1, as in vegan's tests of models.
perm_p_value <- function(stat, perm_stats) {
  eps <- sqrt(.Machine$double.eps)
  (sum(perm_stats >= stat - eps) + 1) / (length(perm_stats) + 1)
}

# The lines vegan prints about a permutation design above a test.
permutation_heading <- function(control) {
  if (is.null(control) || !inherits(control, "how")) return("")
  head <- NULL
  if (!is.null(permute::getBlocks(control)))
    head <- paste0(head, paste("Blocks: ", control$blocks.name, "\n"))
  plots <- permute::getStrata(control, which = "plots")
  if (!is.null(plots)) {
    ptype <- permute::getType(control, which = "plots")
    head <- paste0(head, "Plots: ", permute::getPlots(control)$plots.name, ", ",
                   "plot permutation: ", ptype, "\n")
  }
  type <- permute::getType(control, which = "within")
  head <- paste0(head, "Permutation: ", type)
  paste0(head, "\nNumber of permutations: ", permute::getNperm(control), "\n")
}

# A design that permutes all samples freely (no blocks, no plots, not
# enumerated): permute::shuffleSet() then draws each permutation as
# sample.int(n, n), in order, after checks that use no random numbers. Its
# complete enumeration (all permutations listed, then a sample of them) is
# chosen only when n! is at most the design's `minperm` or the number of
# permutations asked for; both are ruled out here.
is_free_design <- function(h, n) {
  np <- permute::getNperm(h)
  identical(permute::getType(h, which = "within"), "free") &&
    is.null(permute::getBlocks(h)) &&
    identical(permute::getType(h, which = "plots"), "none") &&
    !isTRUE(permute::getComplete(h)) && is.null(permute::getAllperms(h)) &&
    is.numeric(np) && length(np) == 1L && !is.na(np) &&
    lfactorial(n) > log(max(np, permute::getMinperm(h), 1)) + 1
}

# The permutations of a free design as shuffleSet() draws them, without its
# per-permutation overhead (which, at thousands of samples, costs as much as
# the test itself): natively, the same calls of the random number generator
# in the same order as sample.int(n, n) makes them.
draw_free <- function(n, nperm) {
  if (nperm == 0) return(matrix(integer(0), 0L, n))
  .Call(C_draw_permutations, as.integer(n), as.integer(nperm))
}

# The inverse of every row of a matrix of permutations (as from
# permutation_matrix()). vegan's ANOSIM and MRPP give sample i the group of
# sample p[i]; the one-factor kernel puts the group of sample i on sample
# p[i], so those tests hand it the inverses.
inverse_permutations <- function(perm) {
  np <- nrow(perm)
  n <- ncol(perm)
  inv <- perm
  if (np && n)
    inv[cbind(rep.int(seq_len(np), n), as.vector(perm))] <- rep(seq_len(n), each = np)
  inv
}
