# "dist" results record the call that made them (attribute "call"), and calls
# that must give the same numbers differ (another thread count, a listed pair
# order, a spelling of the metric). expect_identical() and expect_equal()
# compare such results without that attribute; everything else, bits and
# other attributes, must still be identical.
uncalled <- function(x) {
  if (inherits(x, "dist")) attr(x, "call") <- NULL
  x
}

# A "dist" result without the attributes that name how it was computed, for
# comparing two measures that must give the same numbers.
unlabelled <- function(x) {
  attr(x, "method") <- NULL
  uncalled(x)
}

expect_identical <- function(object, expected, info = NULL, label = NULL,
                             expected.label = NULL, ...) {
  testthat::expect_identical(
    uncalled(object), uncalled(expected), info = info,
    label = if (is.null(label)) deparse1(substitute(object)) else label,
    expected.label = if (is.null(expected.label)) deparse1(substitute(expected))
                     else expected.label, ...)
}

expect_equal <- function(object, expected, ..., info = NULL, label = NULL,
                         expected.label = NULL) {
  testthat::expect_equal(
    uncalled(object), uncalled(expected), ..., info = info,
    label = if (is.null(label)) deparse1(substitute(object)) else label,
    expected.label = if (is.null(expected.label)) deparse1(substitute(expected))
                     else expected.label)
}
