# A table gives the same numbers however it is stored. The sparse classes
# may hold one cell more than once (Matrix and slam define the cell as the
# sum of its entries), explicit zeros, and entries out of order; every class
# and both margins must then give exactly what the plain dense matrix gives.

# The cells of a 5 x 6 table (samples as rows) as stored entries, in a
# shuffled storage order: repeated cells, explicit zeros (also in cells that
# hold a value), a pair of entries that cancel out, and negative and
# fractional values. All values are multiples of 1/4, so that every sum is
# exact in any order and the dense reference is exact too.
# `kind`: "signed" as above, "positive" (absolute values, for UniFrac's
# abundance weights), "whole" (whole counts, for rarefaction) or "rounded"
# (signed whole numbers, for the estimators that refuse fractions; the
# cancelling pair still cancels).
storage_fixture <- function(kind = "signed") {
  e <- rbind(
    c(1, 1, 3), c(1, 2, 0.5), c(1, 1, 1.25), c(1, 4, 0), c(1, 6, 2),
    c(2, 2, 4), c(2, 3, -0.75), c(2, 2, 0), c(2, 5, 1.5), c(2, 5, -1.5), c(2, 6, 0.25),
    c(3, 3, 5), c(3, 3, 2), c(3, 1, 0), c(3, 4, 0.75), c(3, 3, 0.5),
    c(4, 6, 0), c(4, 2, 0), # a sample with nothing but zeros
    c(5, 1, 2), c(5, 4, -1), c(5, 6, 3), c(5, 4, 2.5), c(5, 2, 1)
  )
  if (kind != "signed") e[, 3] <- abs(e[, 3])
  if (kind == "whole") e[, 3] <- ceiling(e[, 3])
  if (kind == "rounded") e[, 3] <- round(e[, 3])
  set.seed(5)
  e <- e[sample(nrow(e)), ]
  dense <- matrix(0, 5, 6, dimnames = list(paste0("s", 1:5), paste0("t", 1:6)))
  for (k in seq_len(nrow(e))) dense[e[k, 1], e[k, 2]] <- dense[e[k, 1], e[k, 2]] + e[k, 3]
  list(i = as.integer(e[, 1]), j = as.integer(e[, 2]), v = e[, 3], dense = dense)
}

# The stored entries in every class, oriented for `margin` (margin 2: the
# transposed table). The sparse objects are built slot by slot so that they
# keep the repeats, zeros and order of the entries.
stored_classes <- function(f, margin) {
  skip_if_not_installed("Matrix")
  i <- f$i; j <- f$j; d <- f$dense
  if (margin == 2) { t <- i; i <- j; j <- t; d <- t(d) }
  dims <- dim(d); dn <- dimnames(d)
  dgt <- methods::new("dgTMatrix", i = i - 1L, j = j - 1L, x = f$v, Dim = dims, Dimnames = dn)
  o <- order(j, method = "radix")  # by column, storage order within a column
  dgc <- methods::new("dgCMatrix", p = integer(dims[2] + 1), Dim = dims, Dimnames = dn)
  attr(dgc, "i") <- i[o] - 1L  # slot by slot: the class would refuse repeats
  attr(dgc, "p") <- c(0L, cumsum(tabulate(j, dims[2])))
  attr(dgc, "x") <- f$v[o]
  list(
    base = d,
    dgeMatrix = methods::as(methods::as(methods::as(d, "dMatrix"), "generalMatrix"), "unpackedMatrix"),
    dgCMatrix = dgc,
    dgTMatrix = dgt,
    simple_triplet_matrix = structure(list(i = i, j = j, v = f$v, nrow = dims[1], ncol = dims[2],
                                           dimnames = dn), class = "simple_triplet_matrix")
  )
}

# The fixtures hold negative values on purpose: the warning for metrics that
# assume non-negative values is not what this file tests.
outcome <- function(expr) {
  tryCatch(suppressWarnings(expr), error = function(e) paste("error:", conditionMessage(e)))
}

test_that("every class and margin gives what the dense table gives", {
  f <- storage_fixture()
  alpha <- setdiff(measure_names("alpha"), "faith")
  metrics <- names(vornix:::measures("beta")$choices)
  tree <- ape::read.tree(text = "((t1:1,t2:2):0.5,((t3:1,t4:0.25):1,(t5:3,t6:1):0.5):2);")
  for (margin in 1:2) {
    tabs <- stored_classes(f, margin)
    pos_tabs <- stored_classes(storage_fixture("positive"), margin)
    # The estimators of whole counts refuse fractions: they read whole numbers.
    whole_tabs <- stored_classes(storage_fixture("rounded"), margin)
    alpha_tabs <- function(a) if (vornix:::measures("alpha")$whole[[a]]) whole_tabs else tabs
    d <- tabs$base
    # The dense table is the reference; its NA pattern must not hide much.
    want_a <- lapply(alpha, function(a) outcome(alpha_div(alpha_tabs(a)$base, a, margin = margin,
                                                          cpus = 1)))
    want_b <- lapply(metrics, function(b) lapply(list(NULL, "clr", "rclr"), function(n)
      outcome(beta_div(d, b, margin = margin, normalize = n, cpus = 1))))
    want_u <- lapply(measure_names("unifrac"), function(u)
      outcome(unifrac(pos_tabs$base, tree, u, margin = margin, cpus = 1)))
    want_pd <- alpha_div(pos_tabs$base, "faith", margin = margin, tree = tree, cpus = 1)
    for (cls in names(tabs)) {
      x <- tabs[[cls]]
      info <- sprintf("%s, margin %d", cls, margin)
      for (k in seq_along(alpha))
        expect_identical(outcome(alpha_div(alpha_tabs(alpha[k])[[cls]], alpha[k], margin = margin,
                                           cpus = 1)), want_a[[k]], info = paste(info, alpha[k]))
      for (k in seq_along(metrics)) for (n in 1:3) {
        norm <- list(NULL, "clr", "rclr")[[n]]
        expect_identical(outcome(beta_div(x, metrics[k], margin = margin, normalize = norm, cpus = 1)),
                         want_b[[k]][[n]], info = paste(info, metrics[k], format(norm)))
      }
      # UniFrac weighs branches by abundances: positive values.
      xa <- pos_tabs[[cls]]
      for (k in seq_along(want_u))
        expect_identical(outcome(unifrac(xa, tree, measure_names("unifrac")[k], margin = margin,
                                         cpus = 1)), want_u[[k]], info = paste(info, "unifrac", k))
      expect_identical(alpha_div(xa, "faith", margin = margin, tree = tree, cpus = 1), want_pd,
                       info = paste(info, "faith"))
    }
  }
  # Worked values: the repeated cells sum, the cancelling pair and the
  # zeros leave nothing (sample 4 is empty).
  expect_identical(alpha_div(f$dense, "observed"), c(s1 = 3, s2 = 3, s3 = 2, s4 = NA, s5 = 4))
})

test_that("Gower's range is that of the values compared, absent taxa included", {
  f <- storage_fixture()
  x <- f$dense[-4, ]  # no empty sample, so that every log-ratio is defined
  gower_ref <- function(z) {
    r <- apply(z, 2, function(v) max(v) - min(v))
    n <- nrow(z)
    d <- matrix(0, n, n)
    for (a in 1:n) for (b in 1:n) d[a, b] <- sum(ifelse(r == 0, 0, abs(z[a, ] - z[b, ]) / r)) / ncol(z)
    as.dist(d)
  }
  # Negative values, no normalization: absent taxa compare as 0.
  expect_equal(as.vector(beta_div(x, "gower")), as.vector(gower_ref(x)))
  # clr with pseudocount 1: absent taxa take log(1 / g) of their sample.
  z <- t(apply(abs(x), 1, function(v) log(v + 1) - mean(log(v + 1))))
  expect_equal(as.vector(beta_div(abs(x), "gower", normalize = "clr")), as.vector(gower_ref(z)))
  # Robust clr: stored values centred on their own mean log, absent ones 0.
  z <- t(apply(abs(x), 1, function(v) ifelse(v > 0, log(v) - mean(log(v[v > 0])), 0)))
  expect_equal(as.vector(beta_div(abs(x), "gower", normalize = "rclr")), as.vector(gower_ref(z)))
  # A range-scaled term never exceeds 1.
  expect_true(all(beta_div(x - 1, "gower") <= 1))
  for (n in c("clr", "rclr")) expect_true(all(beta_div(abs(x), "gower", normalize = n) <= 1))
})

# The dense table of any class, summing repeated cells. Read from the parts
# of each object: Matrix's own conversions take a dgCMatrix's entries to be
# distinct and would keep only one of a repeated cell.
dense_of <- function(x) {
  if (is.matrix(x)) return(x)
  if (isS4(x) && methods::is(x, "dgeMatrix")) return(as.matrix(x))
  d <- if (isS4(x)) x@Dim else c(x$nrow, x$ncol)
  if (is.list(x) && !isS4(x)) { i <- x$i; j <- x$j; v <- x$v }
  else if (methods::is(x, "dgTMatrix")) { i <- x@i + 1L; j <- x@j + 1L; v <- x@x }
  else { i <- x@i + 1L; j <- rep(seq_len(d[2]), diff(x@p)); v <- x@x }
  m <- matrix(0, d[1], d[2])
  for (k in seq_along(v)) m[i[k], j[k]] <- m[i[k], j[k]] + v[k]
  m
}

test_that("rarefaction keeps every class's sample totals of the dense table", {
  f <- storage_fixture("whole")
  for (margin in 1:2) {
    tabs <- stored_classes(f, margin)
    total <- function(r) unname((if (margin == 1) rowSums else colSums)(dense_of(r)))
    want <- total(rarefy_counts(tabs$base, depth = 4, seed = 3, margin = margin, drop = FALSE, cpus = 1))
    expect_identical(want, ifelse(total(tabs$base) > 4, 4, total(tabs$base)))
    for (cls in names(tabs)) {
      x <- tabs[[cls]]
      r <- rarefy_counts(x, depth = 4, seed = 3, margin = margin, drop = FALSE, cpus = 1)
      expect_identical(total(r), want, info = sprintf("%s, margin %d", cls, margin))
      expect_true(all(dense_of(r) >= 0 & dense_of(r) <= dense_of(x)), info = cls)
    }
  }
})

test_that("a pair listed twice is computed once, in every class", {
  f <- storage_fixture()
  tree <- ape::read.tree(text = "((t1:1,t2:2):0.5,((t3:1,t4:0.25):1,(t5:3,t6:1):0.5):2);")
  pos_tabs <- stored_classes(storage_fixture("positive"), 1)
  for (cls in names(pos_tabs)) {
    x <- stored_classes(f, 1)[[cls]]
    all_b <- beta_div(x, "gower", normalize = "clr", cpus = 2)
    d <- beta_div(x, "gower", normalize = "clr", pairs = c(7, 2, 7, 7), cpus = 2)
    expect_identical(d[c(2, 7)], all_b[c(2, 7)])
    expect_true(all(is.na(d[-c(2, 7)])))
    xa <- pos_tabs[[cls]]
    all_u <- unifrac(xa, tree, "weighted", cpus = 2)
    u <- unifrac(xa, tree, "weighted", pairs = c(7, 2, 7, 2), cpus = 2)
    expect_identical(u[c(2, 7)], all_u[c(2, 7)])
    expect_true(all(is.na(u[-c(2, 7)])))
  }
})

test_that("the object given is never written", {
  f <- storage_fixture()
  for (margin in 1:2) for (x in stored_classes(f, margin)) {
    kept <- deep_copy(x)
    alpha_div(x, "observed", margin = margin, cpus = 1)
    beta_div(x, "gower", normalize = "clr", margin = margin, cpus = 1)
    expect_identical(x, kept)
  }
})

test_that("a table of 2^31 - 1 samples gets a clear error, and its transpose a result", {
  skip_if_not_installed("callr")
  skip_if_not_installed("Matrix")
  skip_if_not_installed("ape")
  # In a child process: a crash there fails this test instead of the suite.
  out <- callr::r(function() {
    suppressPackageStartupMessages({ library(vornix); library(Matrix) })
    n <- .Machine$integer.max
    dn <- list(NULL, c("a", "b", "c"))
    tabs <- list(
      dgCMatrix = methods::new("dgCMatrix", i = c(0L, 4L, n - 1L), p = 0:3, x = c(1, 2, 3),
                               Dim = c(n, 3L), Dimnames = dn),
      dgTMatrix = methods::new("dgTMatrix", i = c(0L, 4L, n - 1L), j = 0:2, x = c(1, 2, 3),
                               Dim = c(n, 3L), Dimnames = dn),
      simple_triplet_matrix = structure(list(i = c(1L, 5L, n), j = 1:3, v = c(1, 2, 3), nrow = n,
                                             ncol = 3L, dimnames = dn),
                                        class = "simple_triplet_matrix"))
    tree <- ape::read.tree(text = "((a:1,b:1):1,c:2);")
    res <- character()
    for (cls in names(tabs)) for (margin in 1:2) {
      x <- tabs[[cls]]
      calls <- list(
        alpha_div = function() alpha_div(x, "shannon", margin = margin, cpus = 2),
        beta_div = function() beta_div(x, "bray", margin = margin, pairs = 1:3, cpus = 2),
        unifrac = function() unifrac(x, tree, margin = margin, pairs = 1:2, cpus = 2),
        # Sample totals are taken from the stored values, never densified.
        rarefy = function() rarefy_counts(x, depth = 1, seed = 1, margin = margin, drop = FALSE,
                                   cpus = 2))
      for (f in names(calls))
        res[paste(cls, margin, f)] <- tryCatch({
          v <- calls[[f]]()
          if (f == "rarefy") v <- if (is.list(v) && !isS4(v)) v$v else v@x
          paste("result", paste(signif(as.vector(v), 4), collapse = " "))
        }, error = function(e) paste("error:", conditionMessage(e)))
    }
    # Every metric on the three samples: nothing is spent per taxon (Gower
    # once sized arrays by the taxa, 16 bytes each). Not Aitchison: the
    # centred log-ratio gives every taxon of every sample a value.
    x <- tabs$dgCMatrix
    metrics <- setdiff(vornix:::measures("beta")$choices, "aitchison")
    took <- system.time(for (m in metrics)
      res[paste("every", m)] <- paste(signif(as.vector(suppressMessages(suppressWarnings(
        beta_div(x, m, margin = 2, cpus = 2)))), 4), collapse = " "))[["elapsed"]]
    c(res, took = took)
  })
  took <- as.numeric(out[["took"]])
  out <- out[names(out) != "took"]
  every <- out[startsWith(names(out), "every ")]
  out <- out[!startsWith(names(out), "every ")]
  expect_lt(took, 20)
  # Samples storing one taxon each, 1, 2 and 3: Gower adds a range-scaled 1
  # for each of the two taxa of a pair over all 2^31 - 1 taxa.
  expect_identical(unname(every[c("every bray", "every jaccard", "every gower")]),
                   c("1 1 1", "1 1 1", paste(rep(signif(2 / .Machine$integer.max, 4), 3),
                                            collapse = " ")))
  expect_identical(unname(every["every euclidean"]), "2.236 3.162 3.606")
  by_rows <- out[grepl(" 1 ", names(out))]
  # A distance result of that many samples is refused before any work, for
  # want of memory; the other functions refuse the sample count itself.
  expect_true(all(grepl(paste0("^error: (.*at most 2147483646 are supported|",
                               "Not enough memory for the result: the distances between ",
                               "2,147,483,647 samples need)"), by_rows)), info = by_rows)
  # Samples as columns: three samples of 2^31 - 1 taxa.
  expect_identical(unname(out[grepl(" 2 alpha_div", names(out))]), rep("result 0 0 0", 3))
  expect_identical(unname(out[grepl(" 2 beta_div", names(out))]), rep("result 1 1 1", 3))
  expect_identical(unname(out[grepl(" 2 rarefy", names(out))]), rep("result 1 1 1", 3))
  expect_true(all(grepl("^(result|error: )", out)))
})
