# Alpha estimators: ACE, Chao1, Faith's PD, Fisher's alpha, the squares
# estimator. Worked values, peers, identity across threads and classes, bad
# input.

a1 <- function(x, index, ...) unname(alpha_div(x, index, cpus = 1, ...))
rows <- function(...) {
  v <- list(...)
  m <- matrix(0, length(v), max(lengths(v)))
  for (i in seq_along(v)) m[i, seq_along(v[[i]])] <- v[[i]]
  m
}
# ((X, Y), Z) with all edges of length 1.
xyz <- structure(list(edge = matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 3L), ncol = 2),
                      edge.length = c(1, 1, 1, 1), Nnode = 2L,
                      tip.label = c("X", "Y", "Z")), class = "phylo")

test_that("worked values of Chao1, the squares estimator and ACE", {
  expect_identical(a1(rows(c(1, 1, 2, 5), c(1, 3), c(3, 4)), "chao1"), c(6, Inf, NaN))
  expect_identical(a1(rows(c(1, 1, 2), 1), "squares"), c(5.4, Inf))
  # rare 1, 2, 3 and abundant 20: gamma^2 clamped to 0
  expect_equal(a1(rows(c(1, 2, 3, 20)), "ace"), 4.6, tolerance = 1e-15)
  # all values above the cutoff: C_ace = 0/0
  expect_identical(a1(rows(c(11, 12)), "ace"), NaN)
  # rare values all singletons: C_ace = 0
  expect_false(is.finite(a1(rows(c(1, 1, 1)), "ace")))
  # non-integral values count by their ceiling in the native core: 0.3 is a
  # singleton (alpha_div() refuses such tables)
  expect_identical(native_alpha("ace", rows(c(0.3, 2, 3, 20)), 10L),
                   a1(rows(c(1, 2, 3, 20)), "ace"))
  # the cutoff decides what is rare
  expect_identical(a1(rows(c(1, 2, 3, 20)), "ace", cutoff = 2), a1(rows(c(1, 2, 30, 20)), "ace", cutoff = 2))
  # empty samples are NA for every estimator
  for (ix in c("ace", "chao1", "fisher", "squares"))
    expect_identical(a1(rows(0, 1), ix)[1], NA_real_, info = ix)
})

test_that("bias-corrected Chao1: worked values and vegan::estimateR() to the bit", {
  # S + F1 (F1 - 1) / (2 (F2 + 1)): 4 + 2/4, 2 + 0, 2 + 0, and finite without doubletons
  expect_identical(a1(rows(c(1, 1, 2, 5), c(1, 3), c(3, 4), c(1, 1, 1)), "chao1_bc"),
                   c(4.5, 2, 2, 6))
  expect_identical(a1(rows(0, 1), "chao1_bc"), c(NA, 1))
  x <- rows(c(1, 1, 2, 5), c(2, 3))
  for (alias in c("S.chao1", "s.chao1", "chao1_b"))
    expect_identical(a1(x, alias), a1(x, "chao1_bc"), info = alias)
  # "chao" stays the classic form it named before the bias-corrected one existed
  expect_identical(a1(x, "chao"), a1(x, "chao1"))
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data("BCI", "dune", package = "vegan", envir = env)
  for (d in list(env$BCI, env$dune)) {
    ref <- suppressWarnings(vegan::estimateR(d))["S.chao1", ]
    expect_identical(alpha_div(as.matrix(d), "chao1_bc", cpus = 2), ref)
  }
})

test_that("ACE gives NaN for values without an abundance class", {
  got <- a1(rows(c(1, 2, -3), c(1, 2, NA), c(1, NaN), c(1, 2, 3, 1e12), c(1, 2, 3, 20)), "ace")
  expect_true(all(is.nan(got[1:3])))
  # a value beyond the 32-bit range is abundant
  expect_identical(got[4], got[5])
})

test_that("Faith's PD: worked values, tip matching and a reference walk", {
  x <- rbind(c(X = 1, Y = 0, Z = 0), c(1, 1, 0), c(1, 1, 1), c(0, 0, 0))
  expect_identical(a1(x, "faith", tree = xyz), c(2, 3, 4, NA))
  # taxa matched by name, in any order and subset
  expect_identical(a1(x[, c("Z", "X")], "faith", tree = xyz), c(2, 2, 3, NA))
  skip_if_not_installed("ape")
  set.seed(3)
  tree <- ape::rtree(30)
  m <- matrix(rpois(10 * 30, 0.4), 10, dimnames = list(NULL, sample(tree$tip.label)))
  # reference: total length of the edges on the paths from present tips to the root
  ref <- apply(m, 1, function(r) {
    tips <- match(colnames(m)[r > 0], tree$tip.label)
    if (!length(tips)) return(NA_real_)
    root <- length(tree$tip.label) + 1
    nodes <- unique(unlist(lapply(tips, function(tp) ape::nodepath(tree, from = root, to = tp))))
    sum(tree$edge.length[tree$edge[, 2] %in% nodes])
  })
  expect_equal(a1(m, "faith", tree = tree), ref, tolerance = 1e-12)
  skip_if(inherits(try(read_newick("(a:1,b:1);"), silent = TRUE), "try-error"))
  expect_identical(a1(x, "faith", tree = "((X:1,Y:1):1,Z:1);"), c(2, 3, 4, NA))
})

test_that("Fisher's alpha: digits, infinity and vegan::fisher.alpha", {
  expect_identical(a1(rows(c(1, 1, 1)), "fisher"), Inf)
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data("BCI", package = "vegan", envir = env)
  x <- as.matrix(env$BCI)[1:12, ]
  ref <- unname(vegan::fisher.alpha(x))
  d0 <- a1(x, "fisher", digits = 0)
  expect_identical(d0, round(d0))
  expect_true(all(abs(d0 - ref) <= 0.5 + 1e-4))
  d3 <- a1(x, "fisher", digits = 3)
  expect_equal(d3 * 1000, round(d3 * 1000), tolerance = 1e-9)
  expect_true(all(abs(d3 - ref) <= 5e-4 + 1e-4))
  # many digits still end (the bisection stops when the midpoint stops moving)
  expect_equal(a1(x, "fisher", digits = 15), ref, tolerance = 1e-6)
  expect_identical(unname(native_alpha("fisher", x[1:2, ], 400L)), c(NaN, NaN))
})

test_that("Fisher's alpha is at full precision by default", {
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data("BCI", "dune", package = "vegan", envir = env)
  for (d in list(as.matrix(env$BCI), as.matrix(env$dune))) {
    full <- a1(d, "fisher")
    # vegan's uniroot() stops at its default tolerance (about 1e-4 absolute)
    expect_equal(full, unname(vegan::fisher.alpha(d)), tolerance = 1e-5)
    # the same root, solved to the last bits
    n <- rowSums(d)
    s <- rowSums(d > 0)
    tight <- mapply(function(n, s)
      stats::uniroot(function(a) a * log(1 + n / a) - s, c(1, 50), extendInt = "upX",
                     tol = 1e-15)$root, n, s)
    expect_equal(full, unname(tight), tolerance = 1e-13)
    # no neighbouring double solves the equation more closely
    f <- function(a) abs(log(n / a + 1) * a - s)
    expect_true(all(f(full) <= f(full * (1 + 2^-52)) & f(full) <= f(full * (1 - 2^-52))))
  }
  expect_identical(a1(rows(c(1, 1, 1)), "fisher"), Inf)
  # digits = NULL is the default; a number of digits still rounds
  expect_identical(a1(d, "fisher", digits = NULL), a1(d, "fisher"))
})

test_that("ACE agrees with vegan::estimateR; Chao1 where no singletons make them differ", {
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data("BCI", package = "vegan", envir = env)
  x <- as.matrix(env$BCI)[1:15, ]
  est <- vegan::estimateR(x)
  expect_equal(a1(x, "ace"), unname(est["S.ACE", ]), tolerance = 1e-12)
  # vegan's Chao1 is the bias-corrected form; it coincides without singletons
  y <- rows(c(2, 2, 5, 3), c(4, 2, 7))
  expect_equal(a1(y, "chao1"), unname(vegan::estimateR(y)["S.chao1", ]), tolerance = 1e-15)
})

test_that("results are bitwise identical across threads and input classes", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("slam")
  skip_if_not_installed("ape")
  set.seed(11)
  tree <- ape::rtree(40)
  x <- matrix(rpois(130 * 40, 0.8), 130, dimnames = list(NULL, tree$tip.label))
  x[7, ] <- 0
  tx <- t(x)
  inputs <- list(
    list(x = tx, margin = 2),
    list(x = methods::as(Matrix::Matrix(tx, sparse = TRUE), "CsparseMatrix"), margin = 2),
    list(x = slam::as.simple_triplet_matrix(x), margin = 1)
  )
  for (ix in c("ace", "chao1", "faith", "fisher", "squares")) {
    ref <- alpha_div(x, ix, tree = tree, cpus = 1)
    expect_identical(alpha_div(x, ix, tree = tree, cpus = 2), ref, info = ix)
    expect_identical(alpha_div(x, ix, tree = tree, cpus = 3), ref, info = ix)
    for (inp in inputs)
      expect_identical(alpha_div(inp$x, ix, margin = inp$margin, tree = tree, cpus = 2), ref,
                       info = paste(ix, class(inp$x)[1]))
  }
  # thread counts below 1 (native entry) still get one scratch row
  expect_identical(native_alpha("ace", x, 10L, cpus = 0L), alpha_div(x, "ace", cpus = 1))
})

test_that("bad arguments get one-line errors naming the argument", {
  x <- rows(c(1, 2, 3))
  for (v in list(0, -1, NA, 2.5, 1e7, "10", c(1, 2)))
    expect_error(alpha_div(x, "ace", cutoff = v), "`cutoff` must be a whole number from 1 to 1000000",
                 info = format(v))
  for (v in list(-1, 16, NA, 1.5, "3"))
    expect_error(alpha_div(x, "fisher", digits = v), "`digits` must be a whole number from 0 to 15",
                 info = format(v))
  expect_error(alpha_div(x, "faith"), "`tree` is needed")
  named <- matrix(1, 1, 2, dimnames = list(NULL, c("X", "Q")))
  expect_error(alpha_div(named, "faith", tree = xyz), "`tree` lacks 1 of the table's taxa: Q")
  expect_error(alpha_div(x, "faith", tree = 3), "`tree` must be")
  expect_error(alpha_div(matrix(1, 1, 4), "faith", tree = xyz), "`x` has no taxa names")
})

test_that("the native entry rejects bad cutoffs and tables wider than the tree", {
  x <- rows(c(1, 2, 3, 4))
  for (v in list(0L, -3L, NA_integer_))
    expect_error(native_alpha("ace", x, v), "ACE cutoff")
  tr <- unclass(xyz)[c("edge", "edge.length", "Nnode")]
  expect_error(native_alpha("faith", x, tr), "4 taxa but the tree only 3 tips")
  bad <- tr
  bad$edge[4, 2] <- 9L
  expect_error(native_alpha("faith", x[, 1:3, drop = FALSE], bad), "outside 1 to 5")
})

# ---- estimators of whole counts ----

# Proportions `m` (samples as rows) in every class a table can come in.
table_in_classes <- function(m) {
  out <- list(matrix = m, data.frame = as.data.frame(m))
  if (requireNamespace("Matrix", quietly = TRUE)) {
    out$dgCMatrix <- methods::as(m, "CsparseMatrix")
    out$dgTMatrix <- methods::as(out$dgCMatrix, "TsparseMatrix")
    out$dgeMatrix <- methods::as(methods::as(m, "unpackedMatrix"), "generalMatrix")
  }
  if (requireNamespace("slam", quietly = TRUE))
    out$simple_triplet_matrix <- slam::as.simple_triplet_matrix(m)
  if (requireNamespace("phyloseq", quietly = TRUE))
    out$phyloseq <- phyloseq::otu_table(t(m), taxa_are_rows = TRUE)
  if (requireNamespace("SummarizedExperiment", quietly = TRUE))
    out$SummarizedExperiment <- SummarizedExperiment::SummarizedExperiment(
      list(counts = methods::as(t(m), "CsparseMatrix")))
  out
}

test_that("whole-count estimators refuse non-integer tables of every class, naming the index", {
  counts <- rows(c(4, 1, 2, 0), c(0, 3, 1, 1), c(2, 2, 0, 5))
  dimnames(counts) <- list(c("s1", "s2", "s3"), c("a", "b", "c", "d"))
  props <- counts / rowSums(counts)
  whole <- c("chao1", "chao1_bc", "ace", "fisher", "squares")
  for (cls in names(tabs <- table_in_classes(props))) for (ix in whole) {
    expect_error(alpha_div(tabs[[cls]], ix),
                 sprintf("^`x` holds non-integer values \\(e\\.g\\. 0\\.[0-9]+ in sample \"s[123]\"\\), but \"%s\" needs whole counts", ix),
                 info = paste(cls, ix))
  }
  # the same tables of counts give the numbers of the matrix
  for (cls in names(tabs <- table_in_classes(counts)))
    expect_identical(alpha_div(tabs[[cls]], whole), alpha_div(counts, whole), info = cls)
  # several estimators are named together; the other indices still take fractions
  expect_error(alpha_div(props, c("shannon", "ace", "fisher")), "\"ace\", \"fisher\" need whole counts")
  expect_no_error(alpha_div(props, c("shannon", "simpson", "observed")))
  # one fraction in one sample is enough, and is named with its sample
  one_off <- counts
  one_off[2, 4] <- 1.5
  expect_error(alpha_div(one_off, "chao1"), "e.g. 1.5 in sample \"s2\"")
  expect_error(alpha_div(t(one_off), "chao1", margin = 2), "e.g. 1.5 in sample \"s2\"")
  # a normalization that makes fractions is refused for them; "binary" is whole
  for (nm in c("percent", "clr", "rclr", "unit"))
    expect_error(alpha_div(counts, "chao1", normalize = nm),
                 sprintf("^`normalize` = \"%s\" turns counts into fractions, but \"chao1\" needs whole counts", nm),
                 info = nm)
  expect_identical(alpha_div(counts, "chao1", normalize = "binary"),
                   alpha_div((counts > 0) * 1, "chao1"))
  # NA and NaN are no evidence of fractions: the estimators give their NA/NaN as before
  with_na <- counts
  with_na[1, 2] <- NA
  expect_no_error(alpha_div(with_na, whole))
  # integer storage is whole by type, and matches double storage bit for bit
  int <- counts
  storage.mode(int) <- "integer"
  expect_identical(alpha_div(int, whole), alpha_div(counts, whole))
})

test_that("proportions of real data sets: refused as vegan refuses them", {
  skip_if_not_installed("vegan")
  BCI <- peer_data("BCI", "vegan")
  varespec <- peer_data("varespec", "vegan")
  # varespec holds percentage cover, not counts
  expect_error(vegan::estimateR(varespec), "integers")
  expect_error(alpha_div(varespec, "chao1_bc"), "needs whole counts")
  expect_error(vegan::fisher.alpha(BCI / 2), "integers")
  expect_error(alpha_div(BCI / 2, "fisher"), "\"fisher\" needs whole counts")
  expect_identical(alpha_div(BCI, "chao1_bc"), vegan::estimateR(BCI)["S.chao1", ])
  skip_if_not_installed("phyloseq")
  enterotype <- peer_data("enterotype", "phyloseq")
  # was NaN for "chao1" and "ace" and Inf for "fisher", without a word
  for (ix in c("chao1", "ace", "fisher"))
    expect_error(alpha_div(enterotype, ix), sprintf("\"%s\" needs whole counts", ix), info = ix)
})
