# Rarefaction curves: vegan's numbers, one result for every thread count and
# table class, exact arithmetic on deep samples, errors for tables that are
# not counts.

# vegan::rarefy(x, depths, se = TRUE) as two samples x depths matrices.
vegan_rarefy <- function(x, depths) {
  v <- suppressWarnings(vegan::rarefy(x, depths, se = TRUE))
  v <- matrix(v, ncol = length(depths))
  list(richness = v[seq(1, nrow(v), 2), , drop = FALSE], se = v[seq(2, nrow(v), 2), , drop = FALSE])
}

curve_matrix <- function(curve, column, n_depths) matrix(curve[[column]], ncol = n_depths,
                                                         byrow = TRUE)

test_that("richness and its standard error are vegan::rarefy()'s", {
  skip_if_not_installed("vegan")
  data("BCI", package = "vegan", envir = environment())
  data("dune", package = "vegan", envir = environment())
  tables <- list(BCI = as.matrix(BCI), dune = as.matrix(dune))
  if (requireNamespace("phyloseq", quietly = TRUE)) {
    data("GlobalPatterns", package = "phyloseq", envir = environment())
    otu <- methods::as(phyloseq::otu_table(GlobalPatterns), "matrix")
    top <- order(rowSums(otu), decreasing = TRUE)[1:400]
    tables$GlobalPatterns <- t(otu[top, ])
  }
  for (nm in names(tables)) {
    x <- tables[[nm]]
    low <- min(rowSums(x))
    # GlobalPatterns' samples hold 10^5 to 10^6 reads: depths up to 2000.
    depths <- unique(pmin(c(1, 2, 5, 20, floor(low / 3), low), if (nm == "GlobalPatterns") 2000 else low))
    ours <- rarefaction_curve(x, depths, cpus = 2)
    ref <- vegan_rarefy(x, depths)
    expect_equal(curve_matrix(ours, "richness", length(depths)), ref$richness,
                 tolerance = 1e-10, ignore_attr = TRUE, info = nm)
    # At depth 1 the variance is exactly 0, and vegan's is rounding noise.
    se <- curve_matrix(ours, "se", length(depths))
    expect_true(all(se[, 1] == 0) && all(ref$se[, 1] < 1e-4), info = nm)
    # On samples of 10^5 reads and more, vegan's standard error is off by
    # up to 1e-8 (a sum of near-cancelling terms built from rounded
    # differences of lchoose()); the depth-2 and deep-sample tests below
    # check vornix against exact values there.
    expect_equal(se[, -1], ref$se[, -1], ignore_attr = TRUE, info = nm,
                 tolerance = if (nm == "GlobalPatterns") 1e-8 else 1e-10)
    expect_identical(levels(ours$sample), rownames(x))
  }
})

test_that("at depth 2 the curve is the closed form on deep samples", {
  # S_2 is 1 when both reads come from one taxon, which has probability
  # pi = sum x_i (x_i - 1) / (N (N - 1)): E = 2 - pi, Var = pi (1 - pi).
  skip_if_not_installed("phyloseq")
  data("GlobalPatterns", package = "phyloseq", envir = environment())
  otu <- methods::as(phyloseq::otu_table(GlobalPatterns), "matrix")
  x <- t(otu[order(rowSums(otu), decreasing = TRUE)[1:400], ])
  ours <- rarefaction_curve(x, 2)
  pi <- apply(x, 1, function(r) { N <- sum(r); sum(r * (r - 1)) / (N * (N - 1)) })
  expect_equal(ours$richness, unname(2 - pi), tolerance = 1e-13)
  expect_equal(ours$se, unname(sqrt(pi * (1 - pi))), tolerance = 1e-9)
})

test_that("the default grid is vegan::rarecurve()'s, with a step per sample", {
  skip_if_not_installed("vegan")
  data("dune", package = "vegan", envir = environment())
  x <- as.matrix(dune)
  grDevices::pdf(NULL)  # rarecurve() asks par() for colours even when it draws nothing
  ref <- vegan::rarecurve(x, step = 3, tidy = TRUE)
  grDevices::dev.off()
  ours <- rarefaction_curve(x, step = 3, se = FALSE)
  expect_identical(ours$depth, as.double(ref$Sample))
  expect_equal(ours$richness, ref$Species, tolerance = 1e-12)
  expect_identical(as.character(ours$sample), as.character(ref$Site))
  expect_named(ours, c("sample", "depth", "richness"))
  # Without a step, about 100 points per sample up to its total, and between
  # 1 and 1 + step the whole numbers nearest to (1 + step)^(j / 16), where
  # the curve rises fastest.
  deep <- rbind(a = c(2000, 1500, 700, 3), b = c(5, 1, 1, 0), c = c(60, 50, 40, 0))
  grid <- rarefaction_curve(deep)
  head_a <- c(2, 3, 4, 5, 7, 8, 11, 13, 17, 22, 27, 35)  # step 43
  expect_identical(grid$depth[grid$sample == "a"], c(1, head_a, seq(44, 4203, by = 43), 4203))
  expect_identical(unique(round(44^((1:15) / 16))), c(1, head_a))
  expect_identical(grid$depth[grid$sample == "b"], as.double(1:7))
  expect_identical(grid$depth[grid$sample == "c"], c(1, 2, seq(3, 149, by = 2), 150))
  # the head is the curve at those depths, as given depths compute it
  at <- rarefaction_curve(deep["a", , drop = FALSE], depth = c(1, head_a, 44))
  expect_identical(grid[grid$sample == "a", ][1:14, c("depth", "richness", "se")],
                   at[c("depth", "richness", "se")])
})

test_that("depths beyond a sample's total are NA, depth 0 is empty, empty samples have no curve", {
  x <- rbind(a = c(3, 2, 1), b = c(0, 0, 0), c = c(10, 0, 1))
  r <- rarefaction_curve(x, c(0, 6, 7))
  expect_identical(r$richness[r$sample == "a"], c(0, 3, NA))
  expect_identical(r$se[r$sample == "a"], c(0, 0, NA))
  expect_identical(r$richness[r$sample == "b"], c(0, NA, NA))
  expect_false("b" %in% as.character(rarefaction_curve(x)$sample))
  expect_identical(levels(rarefaction_curve(x)$sample), c("a", "b", "c"))
})

test_that("every thread count and table class gives the same bits", {
  skip_if_not_installed("Matrix")
  set.seed(3)
  n <- 150
  x <- matrix(0, n, 60, dimnames = list(paste0("s", 1:n), paste0("t", 1:60)))
  cells <- sample.int(length(x), 2000)
  x[cells] <- ceiling(rlnorm(length(cells), 2, 1.5))
  x[5, ] <- 0
  depths <- c(0, 1, 10, 50, 200)
  ref <- rarefaction_curve(x, depths, cpus = 1)
  grid <- rarefaction_curve(x, cpus = 1)
  dgc <- methods::as(x, "CsparseMatrix")
  forms <- list(
    list(x, 1), list(t(x), 2), list(dgc, 1), list(Matrix::t(dgc), 2),
    list(methods::as(dgc, "TsparseMatrix"), 1), list(Matrix::Matrix(x, sparse = FALSE), 1),
    list(`storage.mode<-`(x, "integer"), 1))
  if (requireNamespace("slam", quietly = TRUE))
    forms <- c(forms, list(list(slam::as.simple_triplet_matrix(x), 1)))
  if (requireNamespace("phyloseq", quietly = TRUE))
    forms <- c(forms, list(list(phyloseq::phyloseq(phyloseq::otu_table(t(x), taxa_are_rows = TRUE)), 1)))
  for (f in forms) for (cpus in 1:3) {
    expect_identical(rarefaction_curve(f[[1]], depths, margin = f[[2]], cpus = cpus), ref,
                     info = paste(class(f[[1]])[1], cpus))
    expect_identical(rarefaction_curve(f[[1]], margin = f[[2]], cpus = cpus), grid,
                     info = paste(class(f[[1]])[1], cpus))
  }
})

test_that("deep samples are exact to rounding", {
  # One sample of a million reads; the reference sums ln(1 - K / (N - i))
  # over the smaller of the two counts, term by term.
  x <- c(4e5, 2e5, 1e5, 5e4, 1e4, 5e3, 1e3, 500, 100, 50, 10, 5, 1, 1, 1)
  x <- c(x, 1e6 - sum(x))
  N <- sum(x)
  exact <- function(n) {
    sum(vapply(x, function(xi) {
      k <- min(xi, n); K <- max(xi, n)
      if (xi > N - n) return(1)
      -expm1(sum(log1p(-K / (N - seq_len(k) + 1))))
    }, 0))
  }
  depths <- c(1, 7, 100, 1e4, 3e5, 999999)
  ours <- rarefaction_curve(matrix(x, 1), depths)
  expect_equal(ours$richness, vapply(depths, exact, 0), tolerance = 1e-13)
  # The standard error from the same exact terms, as Heck et al. sum them.
  q <- function(m, n) {
    if (m > N - n) return(0)
    k <- min(m, n); K <- max(m, n)
    exp(sum(log1p(-K / (N - seq_len(k) + 1))))
  }
  exact_se <- function(n) {
    p <- vapply(x, q, 0, n = n)
    v <- sum(p * (1 - p))
    for (i in seq_along(x)) for (j in seq_len(i - 1)) v <- v + 2 * (q(x[i] + x[j], n) - p[i] * p[j])
    sqrt(max(v, 0))
  }
  for (k in 3:5)
    expect_equal(ours$se[k], exact_se(depths[k]), tolerance = 1e-10, info = depths[k])
  skip_if_not_installed("vegan")
  expect_equal(ours$richness, as.vector(vegan::rarefy(matrix(x, 1), depths)),
               tolerance = 1e-10)
})

test_that("tables that are not counts, and bad arguments, get one-line errors", {
  x <- rbind(a = c(3, 2, 1), b = c(1, 1, 4))
  cases <- list(
    list(quote(rarefaction_curve(x / 2)), "`x` must hold whole-number counts .* 1.5"),
    list(quote(rarefaction_curve(-x)), "`x` holds negative values"),
    list(quote(rarefaction_curve(`[<-`(x, 1, 1, NA))), "`x` holds NA values"),
    list(quote(rarefaction_curve(x, depth = 2.5)), "`depth` must be NULL or whole numbers"),
    list(quote(rarefaction_curve(x, depth = -1)), "`depth` must be NULL or whole numbers"),
    list(quote(rarefaction_curve(x, depth = 2, step = 1)), "`step` .* cannot be combined"),
    list(quote(rarefaction_curve(x, step = 0)), "`step` must be NULL or a single whole number"),
    list(quote(rarefaction_curve(x, se = NA)), "`se` must be TRUE or FALSE"))
  if (requireNamespace("Matrix", quietly = TRUE))
    cases <- c(cases, list(list(quote(rarefaction_curve(methods::as(x / 4, "CsparseMatrix"))),
                                "`x` must hold whole-number counts")))
  for (case in cases) {
    err <- expect_error(eval(case[[1]]))
    expect_match(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
    expect_false(grepl("\n", conditionMessage(err)))
  }
  # a numeric data frame is read as the matrix it holds
  expect_identical(rarefaction_curve(as.data.frame(x))[c("depth", "richness", "se")],
                   rarefaction_curve(x)[c("depth", "richness", "se")])
})

test_that("the result is a long data frame that plots", {
  x <- rbind(a = c(30, 20, 1, 1), b = c(1, 1, 4, 0))
  r <- rarefaction_curve(x, c(2, 5))
  expect_s3_class(r, c("vornix_rarecurve", "data.frame"), exact = TRUE)
  expect_identical(dim(r), c(4L, 4L))
  expect_identical(as.character(r$sample), c("a", "a", "b", "b"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(rarefaction_curve(x), depth = 6, label = TRUE), rarefaction_curve(x))
  expect_error(plot(r, depth = "a"), "`depth` must be NULL or a single depth")
  skip_if_not_installed("ggplot2")
  p <- ggplot2::ggplot(r, ggplot2::aes(depth, richness, colour = sample)) + ggplot2::geom_line()
  expect_s3_class(ggplot2::ggplot_build(p), "ggplot_built")
})
