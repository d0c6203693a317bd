# Distances and alpha diversity averaged over rarefied draws: bitwise the
# loop over rarefy_counts() and the plain call, for every thread count and
# table class; pairs, chunks and files as for one call; the dropping of
# shallow samples; the standard deviation over draws; one-line errors.

skip_if_not_installed("Matrix")

# 160 samples (threads start from 100) of 90 taxa, about a third present,
# with two samples below the depth (dropped), one at it (kept as it is) and
# one empty.
rarefied_fixture <- function(n = 160, taxa = 90, density = 0.35, seed = 11) {
  set.seed(seed)
  x <- matrix(rpois(n * taxa, 6) * rbinom(n * taxa, 1, density), n, taxa,
              dimnames = list(paste0("S", seq_len(n)), paste0("t", seq_len(taxa))))
  x[5, ] <- 0
  x[5, 1:3] <- c(4, 2, 1)
  x[9, ] <- 0
  x[9, 2] <- 29
  x[12, ] <- 0
  x[20, ] <- 0
  x[20, 1:4] <- c(20, 5, 3, 2)  # total 30: the depth
  list(x = x, depth = 30)
}

as_class <- function(x, cls) {
  switch(cls,
    matrix = x,
    dgCMatrix = Matrix::Matrix(x, sparse = TRUE),
    simple_triplet_matrix = slam::as.simple_triplet_matrix(x),
    dgTMatrix = methods::as(Matrix::Matrix(x, sparse = TRUE), "TsparseMatrix"))
}

# The mean of `plain` over the draws rarefy_counts() makes with seeds seed,
# seed + 1, ...: summed in draw order, divided once.
loop_mean <- function(x, depth, draws, seed, plain, margin = 1) {
  sum <- 0
  for (i in seq_len(draws))
    sum <- sum + plain(suppressMessages(rarefy_counts(x, depth, margin, seed = seed + i - 1)))
  sum / draws
}

values_of <- function(d) {
  if (is.data.frame(d)) return(as.matrix(d))
  as.vector(unclass(d))
}

test_that("averaged draws are bitwise the loop over rarefy_counts() and the plain call", {
  f <- rarefied_fixture()
  tree <- if (requireNamespace("ape", quietly = TRUE)) {
    set.seed(2)
    ape::rtree(ncol(f$x), tip.label = colnames(f$x))
  }
  cases <- list(
    bray = function(x, ...) beta_div(x, "bray", ...),
    jaccard = function(x, ...) beta_div(x, "jaccard", ...),
    aitchison = function(x, ...) beta_div(x, "aitchison", ...),
    gower = function(x, ...) beta_div(x, "gower", ...),
    jsd = function(x, ...) beta_div(x, "jsd", ...),
    unweighted = function(x, ...) unifrac(x, tree, "unweighted", ...),
    generalized = function(x, ...) unifrac(x, tree, "generalized", ...),
    shannon = function(x, ...) alpha_div(x, "shannon", ...),
    several = function(x, ...) alpha_div(x, c("observed", "chao1", "shannon", "simpson"),
                                         base = 2, ...)
  )
  for (cls in c("matrix", "dgCMatrix", "simple_triplet_matrix")) {
    if (cls == "simple_triplet_matrix" && !requireNamespace("slam", quietly = TRUE)) next
    x <- as_class(f$x, cls)
    for (name in names(cases)) {
      if (name %in% c("unweighted", "generalized") && is.null(tree)) next
      ref <- loop_mean(x, f$depth, 3, 40, function(t) cases[[name]](t, cpus = 1))
      for (cpus in c(1, 2)) {
        got <- suppressMessages(cases[[name]](x, depth = f$depth, iterations = 3, seed = 40,
                                              cpus = cpus))
        info <- paste(cls, name, cpus)
        expect_identical(values_of(got), values_of(ref), info = info)
        expect_identical(if (is.data.frame(got)) row.names(got) else
                           if (inherits(got, "dist")) labels(got) else names(got),
                         if (is.data.frame(ref)) row.names(ref) else
                           if (inherits(ref, "dist")) labels(ref) else names(ref), info = info)
      }
    }
  }
})

test_that("every class, storage and orientation gives the loop's bits", {
  f <- rarefied_fixture(n = 120, taxa = 50)
  x <- f$x
  storage.mode(x) <- "integer"
  tables <- list(
    integer_matrix = list(x, 1),
    data_frame = list(as.data.frame(f$x), 1),
    dgeMatrix = list(methods::as(Matrix::Matrix(f$x, sparse = FALSE), "generalMatrix"), 1),
    dgTMatrix = list(as_class(f$x, "dgTMatrix"), 1),
    columns_matrix = list(t(f$x), 2),
    columns_dgCMatrix = list(Matrix::Matrix(t(f$x), sparse = TRUE), 2),
    columns_dgTMatrix = list(as_class(t(f$x), "dgTMatrix"), 2))
  for (name in names(tables)) {
    tb <- tables[[name]][[1]]
    margin <- tables[[name]][[2]]
    ref <- loop_mean(tb, f$depth, 2, 17, function(t) beta_div(t, "bray", margin = margin), margin)
    got <- suppressMessages(beta_div(tb, "bray", margin = margin, depth = f$depth,
                                     iterations = 2, seed = 17, cpus = 2))
    expect_identical(values_of(got), values_of(ref), info = name)
    expect_identical(labels(got), labels(ref), info = name)
    a_ref <- loop_mean(tb, f$depth, 2, 17, function(t) alpha_div(t, "chao1", margin = margin),
                       margin)
    a <- suppressMessages(alpha_div(tb, "chao1", margin = margin, depth = f$depth,
                                    iterations = 2, seed = 17, cpus = 2))
    expect_identical(a, a_ref, info = name)
  }
})

test_that("dense tiles, bit sets and a triplet table in any order give the loop's bits", {
  skip_if_not_installed("slam")
  # Samples sharing most taxa: the dense tiles of Bray-Curtis and the bit
  # sets of Jaccard.
  set.seed(5)
  x <- matrix(rpois(150 * 40, 20), 150, 40, dimnames = list(NULL, paste0("t", 1:40)))
  for (metric in c("bray", "jaccard", "manhattan")) {
    ref <- loop_mean(x, 500, 2, 9, function(t) beta_div(t, metric))
    got <- beta_div(x, metric, depth = 500, iterations = 2, seed = 9, cpus = 2)
    expect_identical(values_of(got), values_of(ref), info = metric)
  }
  # Triplets shuffled: rarefy_counts() visits them in storage order.
  f <- rarefied_fixture(n = 60)
  st <- slam::as.simple_triplet_matrix(f$x)
  o <- sample(length(st$v))
  st$i <- st$i[o]
  st$j <- st$j[o]
  st$v <- st$v[o]
  ref <- loop_mean(st, f$depth, 3, 1, function(t) beta_div(t, "bray"))
  got <- suppressMessages(beta_div(st, "bray", depth = f$depth, iterations = 3, seed = 1))
  expect_identical(values_of(got), values_of(ref))
  a_ref <- loop_mean(st, f$depth, 3, 1, function(t) alpha_div(t, "observed"))
  a <- suppressMessages(alpha_div(st, "observed", depth = f$depth, iterations = 3, seed = 1))
  expect_identical(a, a_ref)
})

test_that("shallow samples are dropped with rarefy_counts()' message and checks", {
  f <- rarefied_fixture(n = 30)
  expect_message(d <- beta_div(f$x, "bray", depth = f$depth, iterations = 2, seed = 1),
                 "^beta_div\\(\\): dropped 3 samples with fewer than 30 reads \\(the rarefaction depth\\): S5, S9, S12\\.")
  expect_identical(attr(d, "Size"), 27L)
  expect_false(any(c("S5", "S9", "S12") %in% labels(d)))
  expect_true("S20" %in% labels(d))
  expect_identical(attr(d, "method"), "bray")
  expect_message(a <- alpha_div(f$x, "observed", depth = f$depth, iterations = 2, seed = 1),
                 "alpha_div\\(\\): dropped 3 samples")
  expect_identical(names(a), labels(d))
  # A sample at the depth is not drawn: the same in every draw.
  expect_identical(a[["S20"]], 4)
  # The depth is checked against the totals, as by rarefy_counts().
  expect_one_line_error(function() beta_div(f$x, depth = 1e6), "`depth` is 1000000, above the total")
  expect_one_line_error(function() unifrac(f$x, ape::rtree(90, tip.label = colnames(f$x)),
                                           depth = 0), "`depth` must be at least 1")
  # Values that are not whole: rarefy_counts()' warning.
  y <- f$x
  y[1, 1] <- y[1, 1] + 0.5
  expect_warning(suppressMessages(beta_div(y, depth = f$depth, iterations = 1, seed = 1)),
                 "holds non-integer values")
})

test_that("pairs, chunks and files hold the mean of one in-memory call", {
  f <- rarefied_fixture(n = 120)
  run <- function(...) suppressMessages(beta_div(f$x, "bray", depth = f$depth, iterations = 3,
                                                 seed = 3, ...))
  whole <- run()
  m <- as.matrix(whole)
  # Pairs by name, and pair numbers of the kept samples.
  p <- cbind(c("S1", "S40", "S7"), c("S2", "S41", "S100"))
  d <- run(pairs = p)
  expect_identical(as.vector(as.matrix(d)[p]), m[p])
  expect_identical(sum(!is.na(unclass(d))), 3L)
  expect_identical(values_of(run(pairs = 1:500))[1:500], values_of(whole)[1:500])
  # Blocks computed as futures.
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(values_of(run(chunks = 4)), values_of(whole))
  # A file, and its resumption after a failed run.
  skip_if_not_installed("rhdf5")
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path), add = TRUE)
  opt <- options(vornix.disk_block_written = function(k) if (k == 2) stop("stopped here"))
  expect_error(run(file = dist_file(path, block_memory = 16000)), "stopped here")
  options(opt)
  written <- integer()
  opt <- options(vornix.disk_block_written = function(k) written <<- c(written, k))
  h <- run(file = dist_file(path, block_memory = 16000))
  options(opt)
  expect_false(1L %in% written)
  expect_gt(length(written), 0)
  expect_identical(values_of(as.dist(h)), values_of(whole))
  # Other draws are another computation: the file is not resumed with them.
  expect_error(suppressMessages(beta_div(f$x, "bray", depth = f$depth, iterations = 4, seed = 3,
                                         file = dist_file(path, block_memory = 16000))))
})

test_that("the standard deviation over draws comes as columns next to the means", {
  f <- rarefied_fixture(n = 40)
  draws <- lapply(0:4, function(i)
    alpha_div(suppressMessages(rarefy_counts(f$x, f$depth, seed = 8 + i)), c("shannon", "observed")))
  a <- suppressMessages(alpha_div(f$x, c("shannon", "observed"), depth = f$depth,
                                  iterations = 5, seed = 8, sd = TRUE))
  expect_identical(names(a), c("shannon", "shannon_sd", "observed", "observed_sd"))
  for (index in c("shannon", "observed")) {
    v <- sapply(draws, `[[`, index)
    expect_equal(a[[paste0(index, "_sd")]], apply(v, 1, stats::sd), tolerance = 1e-12,
                 info = index)
  }
  one <- suppressMessages(alpha_div(f$x, "observed", depth = f$depth, iterations = 5, seed = 8,
                                    sd = TRUE))
  expect_identical(names(one), c("observed", "observed_sd"))
  expect_identical(one$observed, a$observed)
  # One draw has no spread.
  one <- suppressMessages(alpha_div(f$x, "observed", depth = f$depth, iterations = 1, seed = 8,
                                    sd = TRUE))
  expect_true(all(is.na(one$observed_sd)))
})

test_that("a phyloseq object is averaged over draws with its own tree", {
  skip_if_not_installed("phyloseq")
  skip_if_not_installed("ape")
  f <- rarefied_fixture(n = 40)
  set.seed(4)
  tree <- ape::rtree(ncol(f$x), tip.label = colnames(f$x))
  ps <- phyloseq::phyloseq(phyloseq::otu_table(f$x, taxa_are_rows = FALSE),
                           phyloseq::phy_tree(tree))
  ref <- loop_mean(ps, f$depth, 2, 5, function(t) unifrac(t))
  got <- suppressMessages(unifrac(ps, depth = f$depth, iterations = 2, seed = 5))
  expect_identical(values_of(got), values_of(ref))
})

test_that("bad iterations, seeds and a missing depth are one-line errors naming them", {
  f <- rarefied_fixture(n = 20)
  x <- f$x
  cases <- list(
    list(function() beta_div(x, depth = 30, iterations = 0), "`iterations` must be a positive whole"),
    list(function() beta_div(x, depth = 30, iterations = 2.5), "`iterations` must be a positive whole"),
    list(function() alpha_div(x, depth = 30, iterations = NA), "`iterations` must be a positive whole"),
    list(function() unifrac(x, ape::rtree(90, tip.label = colnames(x)), depth = 30,
                            iterations = "10"), "`iterations` must be a positive whole"),
    list(function() beta_div(x, iterations = 10), "`depth` is needed with `iterations`"),
    list(function() alpha_div(x, iterations = 10), "`depth` is needed with `iterations`"),
    list(function() beta_div(x, seed = 1), "`depth` is needed with `seed`"),
    list(function() beta_div(x, depth = 30, seed = 1.5), "`seed` must be a single whole number"),
    list(function() alpha_div(x, depth = 30, seed = NA), "`seed` must be a single whole number"),
    list(function() beta_div(x, depth = 30, iterations = 10, seed = .Machine$integer.max),
         "`seed` must be a single whole number (not NA) from"),
    list(function() alpha_div(x, sd = TRUE), "`sd` is the standard deviation over rarefied draws"),
    list(function() alpha_div(x, depth = 30, sd = NA), "`sd` must be TRUE or FALSE")
  )
  for (k in seq_along(cases))
    suppressMessages(expect_one_line_error(cases[[k]][[1]], cases[[k]][[2]], info = k))
  # iterations defaults to 100 draws.
  d100 <- suppressMessages(beta_div(x, depth = 30, seed = 2))
  expect_identical(values_of(d100),
                   values_of(suppressMessages(beta_div(x, depth = 30, seed = 2, iterations = 100))))
})

test_that("one progress bar covers all draws", {
  skip_if_not_installed("cli")
  seen <- new.env()
  seen$total <- numeric()
  seen$current <- numeric()
  note <- function(bar, .envir) {
    seen$total <- c(seen$total, bar$total)
    seen$current <- c(seen$current, bar$current)
  }
  restore <- draw_progress_with("record", list(create = note, add = note, set = note,
                                               complete = function(bar, .envir, result) NULL))
  on.exit(restore())
  set.seed(1)
  # The bar is updated between draws, however short they are.
  x <- matrix(rpois(300 * 100, 2), 300, 100)
  d <- beta_div(x, "bray", depth = 100, iterations = 5, seed = 1, cpus = 2)
  expect_gt(length(seen$total), 0)
  expect_true(all(seen$total == 5 * 1000))
  expect_true(all(diff(seen$current) >= 0))
})

test_that("every kernel gives the same averaged bits", {
  skip_if_not_installed("ape")
  f <- rarefied_fixture(n = 120, taxa = 60)
  set.seed(6)
  tree <- ape::rtree(ncol(f$x), tip.label = colnames(f$x))
  run <- function(x, tree, depth) {
    suppressMessages(list(
      bray = vornix::beta_div(x, "bray", depth = depth, iterations = 2, seed = 3, cpus = 2),
      canberra = vornix::beta_div(x, "canberra", depth = depth, iterations = 2, seed = 3, cpus = 2),
      unifrac = vornix::unifrac(x, tree, "weighted", depth = depth, iterations = 2, seed = 3,
                                cpus = 2)))
  }
  ref <- run(f$x, tree, f$depth)
  for (env in narrower_kernels)
    expect_identical(in_kernel_child(run, list(f$x, tree, f$depth), env), ref, info = env)
})

test_that("permanova() of a table with a depth tests the distances averaged over the draws", {
  f <- rarefied_fixture(n = 30)
  env <- data.frame(g = gl(3, 10), z = seq_len(30) / 3, row.names = rownames(f$x))
  kept <- setdiff(rownames(f$x), c("S5", "S9", "S12"))
  for (m in c("bray", "unweighted")) {
    tree <- if (m == "unweighted")
      read_newick(paste0("(", paste0(colnames(f$x), ":1", collapse = ","), ");"))
    set.seed(4)
    r <- suppressMessages(permanova(f$x ~ g + z, data = env, method = m, tree = tree,
                                    depth = f$depth, iterations = 3, seed = 7,
                                    strata = rep(1:2, 15), permutations = 49))
    d <- suppressMessages(if (m == "bray") beta_div(f$x, m, depth = f$depth, iterations = 3,
                                                    seed = 7)
                          else unifrac(f$x, tree, m, depth = f$depth, iterations = 3, seed = 7))
    set.seed(4)
    ref <- permanova(d ~ g + z, data = env[kept, ], strata = rep(1:2, 15)[-c(5, 9, 12)],
                     permutations = 49)
    attr(r, "heading") <- attr(ref, "heading") <- NULL
    expect_identical(r, ref, info = m)
  }
  # Without row names, the rows cannot be matched to the samples kept.
  expect_one_line_error(function() suppressMessages(
    permanova(f$x ~ g, data = data.frame(g = gl(3, 10)), depth = f$depth, iterations = 2,
              seed = 1)), "`data` has 30 rows, but 27 samples reach the rarefaction `depth`")
})
