# Normalization of a table's stored values, read back through the native
# harness; the effect on alpha_div() is covered in test-alpha.R.

norm_of <- function(h, x, code, margin = 1L, threads = 1L, pc = 0)
  h$normalize(x, margin, code, threads, pc, NA_real_)

# A "dgCMatrix" with samples as columns (its values are borrowed).
dgc_cols <- function(m) table_classes_of(t(m))$dgCMatrix

test_that("relative abundance leaves a table of proportions untouched and borrowed", {
  h <- frame_harness()
  p <- rbind(c(0.25, 0.75, 0), c(0.1, 0.2, 0.7 + 5e-7), c(0, 0, 1))
  x <- dgc_cols(p)
  r <- norm_of(h, x, 1L, margin = 2L)
  expect_true(r$val_borrowed)
  expect_true(r$val_is_input)
  expect_identical(r$val, x@x)
  # Outside [0, 1] or off by more than 1e-6: every sample is divided.
  for (bad in list(replace(p, 8, 0.7 + 2e-6), rbind(p, c(0.5, 0.5, 0.5)),
                   rbind(p, c(-0.5, 1.5, 0)))) {
    r <- norm_of(h, dgc_cols(bad), 1L, margin = 2L)
    expect_false(r$val_borrowed)
    expect_equal(tapply(r$val, rep(seq_len(nrow(bad)), rowSums(bad != 0)), sum),
                 rep(1, nrow(bad)), ignore_attr = TRUE, tolerance = 1e-15)
  }
})

test_that("relative abundance divides every sample by its total", {
  h <- frame_harness()
  # First value 0.5 (check runs), second sample sums to 2.
  m <- rbind(c(0.5, 0.5, 0), c(1.5, 0, 0.5), c(0, 0, 0), c(3, 1, 0))
  r <- norm_of(h, m, 1L)
  expect_identical(r$pos, c(0L, 2L, 4L, 4L, 6L))
  expect_equal(r$val, c(0.5, 0.5, 0.75, 0.25, 0.75, 0.25))
  # An empty sample fails the check, and stays empty.
  r <- norm_of(h, rbind(c(0.5, 0.5), c(0, 0)), 1L)
  expect_identical(r$pos, c(0L, 2L, 2L))
  expect_false(r$val_borrowed)
  # A total of 0 is not guarded: +-Inf.
  expect_identical(norm_of(h, rbind(c(2, -2)), 1L)$val, c(Inf, -Inf))
  # A table without stored values is left as it is.
  r <- norm_of(h, matrix(0, 2, 3), 1L)
  expect_identical(r[c("nnz", "pos")], list(nnz = 0L, pos = c(0L, 0L, 0L)))
  r <- norm_of(h, dgc_cols(matrix(0, 2, 3)), 1L, margin = 2L)
  expect_identical(r$nnz, 0L)
})

test_that("centred log-ratio fills the value of absent taxa", {
  h <- frame_harness()
  m <- rbind(c(1, 0, 3, 0), c(0, 0, 0, 0), c(1, 2, 3, 4))
  r <- norm_of(h, m, 2L, pc = 1)
  l2 <- log(2)
  expect_equal(r$val[1:2], c(0.25 * l2, 1.25 * l2))
  expect_equal(r$clr[1], -0.75 * l2)
  expect_equal(sum(r$val[1:2]) + 2 * r$clr[1], 0)
  # An empty sample gets only its absent-taxon value: ln(1 / 1) = 0.
  expect_identical(r$clr[2], 0)
  # No absent taxa: the log-ratios sum to 0.
  expect_equal(sum(r$val[3:6]), 0)
  expect_equal(r$val[3:6], log(2:5) - mean(log(2:5)))
  # Pseudocount 0: nothing finite, a sample without absent taxa is NaN.
  r <- norm_of(h, m, 2L, pc = 0)
  expect_false(any(is.finite(c(r$val, r$clr))))
  expect_true(all(is.nan(r$val[3:6])))
})

test_that("unit length, presence and robust log-ratio transform stored values", {
  h <- frame_harness()
  expect_equal(norm_of(h, rbind(c(3, 0, 4)), 3L)$val, c(0.6, 0.8))
  # Presence: NaN becomes 1 as well; a stored zero is no stored value.
  s <- structure(list(i = 1:3, j = 1:3, v = c(0, NaN, 7), nrow = 3L, ncol = 3L,
                      dimnames = NULL), class = "simple_triplet_matrix")
  expect_identical(norm_of(h, s, 4L)[c("pos", "val")], list(pos = c(0L, 0L, 1L, 2L), val = c(1, 1)))
  r <- norm_of(h, rbind(c(1, exp(1)), c(0, 0), c(2, 0)), 5L)
  expect_equal(r$val, c(-0.5, 0.5, 0))
  expect_identical(r$pos, c(0L, 2L, 2L, 3L))
  expect_null(r$clr)
})

test_that("normalization is bitwise identical for 1, 2 and 7 threads", {
  h <- frame_harness()
  set.seed(11)
  m <- matrix(rpois(240 * 30, 0.7) * runif(240 * 30), 240, 30)
  m[5, ] <- 0
  p <- m / pmax(rowSums(m), 1)
  for (code in 1:5) {
    for (x in list(m, p)) {
      one <- norm_of(h, x, code, threads = 1L, pc = 0.5)
      for (threads in c(2L, 7L))
        expect_identical(norm_of(h, x, code, threads = threads, pc = 0.5), one,
                         info = sprintf("code %d, %d threads", code, threads))
    }
  }
  # A table of proportions passes the check with every thread count.
  expect_true(norm_of(h, dgc_cols(p[-5, ]), 1L, margin = 2L, threads = 7L)$val_borrowed)
})

test_that("normalized calls leave the caller's sparse objects unchanged", {
  skip_if_not_installed("Matrix")
  set.seed(3)
  m <- matrix(rpois(150 * 20, 1), 150, 20)
  tabs <- table_classes_of(t(m))
  for (cls in names(tabs)) {
    x <- tabs[[cls]]
    kept <- deep_copy(x)
    for (norm in c("percent", "clr", "unit", "binary", "rclr"))
      alpha_div(x, "shannon", margin = 2, normalize = norm, cpus = 2)
    expect_identical(x, kept, info = cls)
  }
})
