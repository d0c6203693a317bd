# Abundance matrix: the loaders of the five table classes, their borrowing
# rules and the validation of index vectors. The record that new_vxmatrix
# builds is read back through the native harness.

# 3 samples x 4 taxa, samples as rows; sample "s2" is empty.
counts <- matrix(c(0, 5, 0, 2,
                   0, 0, 0, 0,
                   7, 1, 3, 0), nrow = 3, byrow = TRUE,
                 dimnames = list(c("s1", "s2", "s3"), paste0("t", 1:4)))

record_of <- function(h, x, margin) h$load(x, margin)

# A "simple_triplet_matrix" built directly, so that it may hold repeated
# (i, j) pairs, which slam's constructor refuses.
stm <- function(i, j, v, nrow, ncol, dimnames = NULL)
  structure(list(i = i, j = j, v = v, nrow = nrow, ncol = ncol, dimnames = dimnames),
            class = "simple_triplet_matrix")

test_that("a base matrix loads by rows with margin 1 and by columns with margin 2", {
  h <- frame_harness()
  r <- record_of(h, counts, 1L)
  expect_identical(r[c("n_samples", "n_otus", "nnz")], list(n_samples = 3L, n_otus = 4L, nnz = 5L))
  expect_identical(r$pos, c(0L, 2L, 2L, 5L))
  expect_identical(r$otu, c(1L, 3L, 0L, 1L, 2L))
  expect_identical(r$val, c(5, 2, 7, 1, 3))
  expect_identical(r$sample_names, c("s1", "s2", "s3"))

  r <- record_of(h, counts, 2L)
  expect_identical(r[c("n_samples", "n_otus", "nnz")], list(n_samples = 4L, n_otus = 3L, nnz = 5L))
  expect_identical(r$pos, c(0L, 1L, 3L, 4L, 5L))
  expect_identical(r$otu, c(2L, 0L, 2L, 2L, 0L))
  expect_identical(r$val, c(7, 5, 1, 3, 2))
  expect_identical(r$sample_names, paste0("t", 1:4))

  expect_null(record_of(h, unname(counts), 1L)$sample_names)
  expect_null(record_of(h, `dimnames<-`(counts, list(NULL, colnames(counts))), 1L)$sample_names)
  # Any margin other than 1 means samples are columns.
  expect_identical(record_of(h, counts, 5L)$pos, c(0L, 1L, 3L, 4L, 5L))
})

test_that("dense values: zeros of either sign dropped, NA and NaN kept, ints converted", {
  h <- frame_harness()
  d <- matrix(c(-0, 1.5, NA, 0, NaN, -2), nrow = 2)
  r <- record_of(h, d, 1L)
  expect_identical(r$pos, c(0L, 2L, 4L))
  expect_identical(r$otu, c(1L, 2L, 0L, 2L))
  expect_identical(r$val, c(NA, NaN, 1.5, -2))

  r <- record_of(h, matrix(c(0L, NA, 3L, 0L), 2), 1L)
  expect_identical(r$val, c(3, -2147483648))
  expect_identical(r$otu, c(1L, 0L))

  r <- record_of(h, matrix(c(TRUE, FALSE, NA, TRUE), 2), 2L)
  expect_identical(r$pos, c(0L, 1L, 3L))
  expect_identical(r$val, c(1, -2147483648, 1))

  # Empty tables.
  r <- record_of(h, matrix(numeric(0), 0, 3), 1L)
  expect_identical(r[c("n_samples", "nnz", "pos")], list(n_samples = 0L, nnz = 0L, pos = 0L))
  r <- record_of(h, matrix(numeric(0), 2, 0), 1L)
  expect_identical(r$pos, c(0L, 0L, 0L))
})

test_that("objects that are not numeric tables are refused", {
  h <- frame_harness()
  expect_error(record_of(h, matrix(letters[1:4], 2), 1L), "^Input must be numeric$")
  expect_error(record_of(h, matrix(list(1, 2, 3, 4), 2), 1L), "^Input must be numeric$")
  expect_error(record_of(h, matrix(1i, 2, 2), 1L), "^Input must be numeric$")
  for (x in list(data.frame(a = 1:2), list(1, 2), 1:4, NULL, "a"))
    expect_error(record_of(h, x, 1L), "^Unrecognized matrix format\\.$")
  # A list that merely claims a class.
  expect_error(record_of(h, structure(list(), class = "dgCMatrix"), 1L),
               "^Unrecognized matrix format\\.$")
})

test_that("all five classes give the same record, with both margins", {
  h <- frame_harness()
  for (named in c(TRUE, FALSE)) for (margin in 1:2) {
    obj <- if (margin == 1) counts else t(counts)
    if (!named) obj <- unname(obj)
    want <- record_of(h, obj, margin)
    for (cls in names(tabs <- table_classes_of(obj))) {
      got <- record_of(h, tabs[[cls]], margin)
      info <- sprintf("%s, margin %d, named %s", cls, margin, named)
      for (f in c("n_samples", "n_otus", "nnz", "pos", "otu", "val", "sample_names"))
        expect_identical(got[[f]], want[[f]], info = paste(info, f))
    }
  }
})

test_that("sparse inputs are borrowed where nothing has to change", {
  h <- frame_harness()
  # Samples as columns of a dgCMatrix: values used in place.
  tabs <- table_classes_of(t(counts))
  r <- record_of(h, tabs$dgCMatrix, 2L)
  expect_true(r$val_borrowed)
  expect_true(r$val_is_input)
  # dgTMatrix from a dgCMatrix is in column order: in order for margin 2.
  r <- record_of(h, tabs$dgTMatrix, 2L)
  expect_true(r$val_is_input)
  # slam's triplets are column-major too.
  r <- record_of(h, tabs$simple_triplet_matrix, 2L)
  expect_true(r$val_is_input)
  # Out of order for margin 1: sorted on a private copy.
  r <- record_of(h, table_classes_of(counts)$dgTMatrix, 1L)
  expect_false(r$val_borrowed)
  # Dense input always builds its own arrays.
  expect_false(record_of(h, counts, 1L)$val_borrowed)
})

test_that("integer and logical sparse values are converted into an owned copy", {
  h <- frame_harness()
  s <- stm(i = c(1L, 2L), j = c(1L, 3L), v = c(4L, NA), nrow = 2L, ncol = 3L)
  r <- record_of(h, s, 1L)
  expect_identical(r$val, c(4, -2147483648))
  expect_false(r$val_borrowed)
  s$v <- c(TRUE, FALSE)
  expect_identical(record_of(h, s, 1L)[c("pos", "val")], list(pos = c(0L, 1L, 1L), val = 1))
  s$v <- c("a", "b")
  expect_error(record_of(h, s, 1L), "^Input must be numeric$")

  dgc <- table_classes_of(t(counts))$dgCMatrix
  attr(dgc, "x") <- as.integer(dgc@x)  # bypasses the class's validity check
  r <- record_of(h, dgc, 2L)
  expect_identical(r$val, record_of(h, t(counts), 2L)$val)
  expect_false(r$val_borrowed)
  attr(dgc, "x") <- as.character(dgc@x)
  expect_error(record_of(h, dgc, 2L), "^Input must be numeric$")
})

test_that("triplets sort by (sample, taxon); a repeated cell is summed in storage order", {
  h <- frame_harness()
  # (0, 2), (0, 1), (1, 0), (0, 1) with values a, b, c, d = 1, 2, 3, 4.
  tm <- methods::new("dgTMatrix", i = c(0L, 0L, 1L, 0L), j = c(2L, 1L, 0L, 1L),
                     x = c(1, 2, 3, 4), Dim = c(2L, 3L))
  r <- record_of(h, tm, 1L)
  expect_identical(r[c("nnz", "pos", "otu", "val")],
                   list(nnz = 3L, pos = c(0L, 2L, 3L), otu = c(1L, 2L, 0L), val = c(6, 1, 3)))
  expect_identical(tm@x, c(1, 2, 3, 4))
  expect_identical(alpha_div(tm, "observed", cpus = 1), c(2, 1))
  # Storage order of the repeats fixes the rounding of their sum; a sum of 0
  # and stored zeros leave nothing; NaN stays a stored value.
  tm <- methods::new("dgTMatrix", i = c(0L, 1L, 0L, 1L, 0L, 1L, 1L, 0L),
                     j = c(0L, 1L, 0L, 1L, 0L, 2L, 0L, 2L),
                     x = c(0.1, 2, 0.2, -2, 0.3, 0, NaN, 0), Dim = c(2L, 3L))
  tm2 <- record_of(h, tm, 1L)
  expect_identical(tm2[c("pos", "otu", "val")],
                   list(pos = c(0L, 1L, 2L), otu = c(0L, 0L), val = c((0.1 + 0.2) + 0.3, NaN)))
  expect_false(identical((0.1 + 0.2) + 0.3, 0.1 + (0.2 + 0.3)))

  # The same through slam, 1-based: i = 1, j = 1 is sample 0, taxon 0.
  s <- stm(i = c(1L, 1L, 2L, 1L), j = c(3L, 2L, 1L, 2L), v = c(1, 2, 3, 4),
           nrow = 2L, ncol = 3L)
  r2 <- record_of(h, s, 1L)
  expect_identical(r2[c("pos", "otu")], r[c("pos", "otu")])
  expect_null(r2$sample_names)
  r <- record_of(h, stm(1L, 1L, 9, nrow = 2L, ncol = 2L), 1L)
  expect_identical(r[c("pos", "otu", "val")], list(pos = c(0L, 1L, 1L), otu = 0L, val = 9))

  # dimnames whose element for the margin is NULL.
  s$dimnames <- list(NULL, c("a", "b", "c"))
  expect_null(record_of(h, s, 1L)$sample_names)
  expect_identical(record_of(h, s, 2L)$sample_names, c("a", "b", "c"))
})

test_that("a dgCMatrix with samples as rows is transposed in taxon order", {
  h <- frame_harness()
  # 3 rows; non-zeros at row 2 of column 0 and row 0 of column 1.
  cm <- methods::new("dgCMatrix", i = c(2L, 0L), p = c(0L, 1L, 2L), x = c(5, 6),
                     Dim = c(3L, 2L))
  r <- record_of(h, cm, 1L)
  expect_identical(r$pos, c(0L, 1L, 1L, 2L))
  expect_identical(r$otu, c(1L, 0L))
  expect_identical(r$val, c(6, 5))
})

test_that("large reversed triplets sort correctly", {
  h <- frame_harness()
  n <- 50000L
  # Descending keys, plus a run of one repeated key.
  i <- c(rev(seq_len(n)) %% 100L, rep(7L, 200))
  j <- c(rev(seq_len(n)) %/% 100L, rep(3L, 200))
  v <- seq_along(i) + 0
  s <- stm(i + 1L, j + 1L, v, nrow = 100L, ncol = max(j) + 1L)
  r <- record_of(h, s, 1L)
  key <- rep(seq_len(100) - 1L, diff(r$pos)) * 1e6 + r$otu
  # One entry per distinct (sample, taxon), in order, holding the sum.
  sums <- tapply(v, i * 1e6 + j, sum)
  expect_identical(key, as.numeric(names(sums)))
  expect_identical(r$val, as.vector(sums))
})

test_that("a dgCMatrix with unsorted rows in a column is sorted on a copy", {
  h <- frame_harness()
  good <- table_classes_of(t(counts))$dgCMatrix  # samples are columns
  bad <- good
  # Column 3 (sample s3) holds rows 0, 1, 2: reverse them in place.
  k <- (good@p[3] + 1):good@p[4]
  bad@i[k] <- rev(good@i[k])
  bad@x[k] <- rev(good@x[k])
  kept <- deep_copy(bad)
  r <- record_of(h, bad, 2L)
  expect_identical(r[c("pos", "otu", "val")], record_of(h, good, 2L)[c("pos", "otu", "val")])
  expect_false(r$val_borrowed)
  expect_identical(bad, kept)
  for (index in c("shannon", "observed", "brillouin"))
    expect_identical(alpha_div(bad, index, margin = 2, cpus = 1),
                     alpha_div(good, index, margin = 2, cpus = 1))
})

test_that("index vectors outside the table are refused with a clear error", {
  h <- frame_harness()
  dgc <- table_classes_of(t(counts))$dgCMatrix
  dgt <- table_classes_of(t(counts))$dgTMatrix
  stm <- table_classes_of(t(counts))$simple_triplet_matrix
  dge <- table_classes_of(t(counts))$dgeMatrix
  hack <- function(x, part, value) {
    if (is.list(x) && !isS4(x)) x[[part]] <- value else attr(x, part) <- value
    x
  }
  cases <- list(
    list(dgc, "i", replace(dgc@i, 1, 4L), "'i' holds an index outside"),
    list(dgc, "i", replace(dgc@i, 1, -1L), "'i' holds an index outside"),
    list(dgc, "i", replace(dgc@i, 1, NA), "'i' holds an index outside"),
    list(dgc, "i", dgc@i[-1], "'i' and the values differ in length"),
    list(dgc, "p", replace(dgc@p, 2, 4L), "'p' must be non-decreasing"),
    list(dgc, "p", dgc@p + 1L, "'p' must run from 0"),
    list(dgc, "p", replace(dgc@p, 4, 99L), "'p' must"),
    list(dgc, "p", dgc@p[-1], "'p' must have one more element"),
    list(dgc, "i", as.double(dgc@i), "'i' must be an integer vector"),
    list(dgt, "j", replace(dgt@j, 2, 3L), "'j' holds an index outside"),
    list(dgt, "i", replace(dgt@i, 2, NA), "'i' holds an index outside"),
    list(dgt, "j", dgt@j[-1], "'j' and the values differ in length"),
    list(stm, "i", replace(stm$i, 1, 0L), "'i' holds an index outside"),
    list(stm, "j", replace(stm$j, 1, 4L), "'j' holds an index outside"),
    list(stm, "i", replace(stm$i, 1, NA), "'i' holds an index outside"),
    list(stm, "v", stm$v[-1], "'i' and the values differ in length"),
    list(stm, "nrow", NA_integer_, "'nrow' must be a non-negative"),
    list(stm, "ncol", NULL, "'ncol' must be a single number"),
    list(dge, "x", dge@x[-1], "Matrix data do not match its dimensions."),
    list(dge, "Dim", c(4L, NA), "'Dim' must hold two non-negative integers")
  )
  for (case in cases) {
    bad <- hack(case[[1]], case[[2]], case[[3]])
    for (margin in 1:2)
      expect_error(record_of(h, bad, margin), case[[4]], fixed = TRUE,
                   info = paste(class(case[[1]])[1], case[[2]], margin))
  }
  # The user's door gives the same messages.
  expect_error(alpha_div(hack(dgc, "i", replace(dgc@i, 1, 99L)), "observed", margin = 2),
               "Invalid dgCMatrix: 'i' holds an index outside the dimensions.", fixed = TRUE)
})

test_that("rw_val_vec copies a borrowed array once and then returns it", {
  h <- frame_harness()
  dgc <- table_classes_of(t(counts))$dgCMatrix
  x0 <- dgc@x
  expect_identical(h$rw_twice(dgc, 2L), c(TRUE, TRUE, TRUE))
  expect_identical(dgc@x, x0)
  # Already owned: the same block, no copy.
  expect_identical(h$rw_twice(counts, 1L), c(TRUE, TRUE, FALSE))
})
