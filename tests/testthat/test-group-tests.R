# ANOSIM, MRPP and SIMPER against vegan's anosim(), mrpp() and simper().

# A permutation design without the call that made it (permute::how() or
# how()).
same_design <- function(h) `[[<-`(h, "call", NULL)

# vegan's data sets with a grouping from their environment tables, and the
# distances the tests run on.
group_cases <- function() {
  skip_if_not_installed("vegan")
  dune <- vegan_data("dune")
  dune.env <- vegan_data("dune.env")
  varespec <- vegan_data("varespec")
  varechem <- vegan_data("varechem")
  mite <- vegan_data("mite")
  mite.env <- vegan_data("mite.env")
  BCI <- vegan_data("BCI")
  BCI.env <- vegan_data("BCI.env")
  list(
    dune = list(x = dune, g = dune.env$Management, d = vegan::vegdist(dune)),
    dune_use = list(x = dune, g = dune.env$Use, d = vegan::vegdist(dune, "jaccard")),
    # Habitats of one and two samples ("Young" has 2, 4 more of 4 to 28).
    BCI = list(x = BCI, g = BCI.env$Habitat, d = vegan::vegdist(BCI)),
    mite = list(x = mite, g = mite.env$Topo, d = vegan::vegdist(mite)),
    mite_shrub = list(x = mite, g = mite.env$Shrub, d = stats::dist(mite)),
    varespec = list(x = varespec, g = cut(varechem$pH, 3), d = vegan::vegdist(varespec)))
}

test_that("anosim_test() equals vegan::anosim(): R, permuted R, p-value, ranks and classes", {
  for (nm in names(cs <- group_cases())) {
    c1 <- cs[[nm]]
    set.seed(11)
    ref <- vegan::anosim(c1$d, c1$g, permutations = 199)
    set.seed(11)
    r <- anosim_test(c1$d, c1$g, permutations = 199, cpus = 2)
    expect_equal(r$statistic, ref$statistic, tolerance = 1e-12, info = nm)
    expect_equal(r$perm, unname(ref$perm), tolerance = 1e-12, info = nm)
    expect_identical(r$signif, ref$signif, info = nm)
    expect_identical(r$dis.rank, ref$dis.rank, info = nm)
    expect_identical(r$class.vec, ref$class.vec, info = nm)
    expect_identical(r$permutations, ref$permutations, info = nm)
    expect_identical(r$dissimilarity, ref$dissimilarity, info = nm)
    expect_identical(same_design(r$control), same_design(ref$control), info = nm)
  }
})

test_that("mrpp_test() equals vegan::mrpp(): deltas, A, class weights and p-value", {
  for (nm in names(cs <- group_cases())) {
    c1 <- cs[[nm]]
    for (wt in 1:3) {
      info <- paste(nm, wt)
      set.seed(12)
      ref <- vegan::mrpp(c1$d, c1$g, permutations = 199, weight.type = wt)
      set.seed(12)
      r <- mrpp_test(c1$d, c1$g, permutations = 199, weight.type = wt, cpus = 2)
      for (f in c("delta", "E.delta", "A", "classdelta", "boot.deltas"))
        expect_equal(r[[f]], ref[[f]], tolerance = 1e-12, info = paste(info, f))
      for (f in c("n", "Pvalue", "permutations", "weight.type", "distance", "CS"))
        expect_identical(r[[f]], ref[[f]], info = paste(info, f))
      expect_identical(same_design(r$control), same_design(ref$control), info = info)
      expect_identical(setdiff(names(ref), "call"), setdiff(names(r), "call"))
    }
  }
})

test_that("simper_taxa() equals vegan::simper(): every field of every pair of groups, and p", {
  for (nm in names(cs <- group_cases())) {
    c1 <- cs[[nm]]
    set.seed(13)
    ref <- vegan::simper(c1$x, c1$g, permutations = 19)
    set.seed(13)
    r <- simper_taxa(c1$x, c1$g, permutations = 19, cpus = 2)
    expect_identical(names(r), names(ref), info = nm)
    for (pair in names(ref)) {
      expect_identical(names(r[[pair]]), names(ref[[pair]]), info = nm)
      for (f in c("average", "overall", "sd", "ratio", "ava", "avb", "cusum"))
        expect_equal(r[[pair]][[f]], ref[[pair]][[f]], tolerance = 1e-10,
                     info = paste(nm, pair, f))
      for (f in c("species", "ord", "p"))
        expect_identical(r[[pair]][[f]], ref[[pair]][[f]], info = paste(nm, pair, f))
    }
    expect_identical(attr(r, "permutations"), attr(ref, "permutations"))
    expect_identical(same_design(attr(r, "control")), same_design(attr(ref, "control")))
  }
  # Groups of one sample: a pair of them has one pair of samples, whose sd
  # is NA.
  dune <- vegan_data("dune")
  g <- rep(c("a", "b", "c", "d"), c(1, 1, 8, 10))
  r <- simper_taxa(dune, g)
  ref <- vegan::simper(dune, g, permutations = 0)
  expect_equal(unclass(r), unclass(ref), tolerance = 1e-10, ignore_attr = TRUE)
  expect_true(all(is.na(r$a_b$sd)) && !any(is.nan(r$a_b$sd)))
  # Without permutations (the default here), p is NULL as in vegan.
  g <- vegan_data("dune.env")$Moisture
  r <- simper_taxa(dune, g)
  ref <- vegan::simper(dune, g, permutations = 0)
  expect_null(r[[1]]$p)
  expect_equal(unclass(r), unclass(ref), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("designs, strata and matrices of permutations give vegan's p-values", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  set.seed(1)
  perm <- permute::shuffleSet(20, 99)
  designs <- list(
    matrix = list(perm = perm),
    strata = list(perm = 199, strata = env$Use),
    how = list(perm = permute::how(nperm = 99, within = permute::Within("series"))),
    blocks = list(perm = permute::how(nperm = 99, blocks = env$Moisture)))
  for (nm in names(designs)) {
    ds <- designs[[nm]]
    set.seed(2)
    ref <- vegan::anosim(d, env$Management, permutations = ds$perm, strata = ds$strata)
    set.seed(2)
    r <- anosim_test(d, env$Management, permutations = ds$perm, strata = ds$strata)
    expect_equal(r$perm, unname(ref$perm), tolerance = 1e-12, info = nm)
    expect_identical(r$signif, ref$signif, info = nm)
    set.seed(3)
    ref <- vegan::mrpp(d, env$Management, permutations = ds$perm, strata = ds$strata)
    set.seed(3)
    r <- mrpp_test(d, env$Management, permutations = ds$perm, strata = ds$strata)
    expect_equal(r$boot.deltas, ref$boot.deltas, tolerance = 1e-12, info = nm)
    expect_identical(r$Pvalue, ref$Pvalue, info = nm)
  }
  # simper() has no strata; its permutations may be a design or a matrix.
  for (p in list(perm, permute::how(nperm = 49, blocks = env$Use))) {
    set.seed(4)
    ref <- vegan::simper(dune, env$Management, permutations = p)
    set.seed(4)
    r <- simper_taxa(dune, env$Management, permutations = p)
    expect_identical(lapply(r, `[[`, "p"), lapply(ref, `[[`, "p"))
  }
  # Without permutations: NA as in vegan.
  r <- anosim_test(d, env$Management, permutations = 0)
  ref <- vegan::anosim(d, env$Management, permutations = 0)
  expect_identical(r[c("signif", "perm", "permutations")], ref[c("signif", "perm", "permutations")])
  r <- mrpp_test(d, env$Management, permutations = 0)
  ref <- vegan::mrpp(d, env$Management, permutations = 0)
  expect_identical(r[c("Pvalue", "A", "boot.deltas", "permutations")],
                   ref[c("Pvalue", "A", "boot.deltas", "permutations")])
})

test_that("results are bitwise the same for any number of threads, kernel and table class", {
  set.seed(21)
  n <- 300
  x <- matrix(rpois(n * 40, rexp(40, 0.3)) * rbinom(n * 40, 1, 0.4), n, byrow = TRUE,
              dimnames = list(paste0("s", 1:n), paste0("t", 1:40)))
  x[7, ] <- 0
  x[8, 1] <- 3
  d <- beta_div(x, "bray")
  g <- factor(sample(c("a", "b", "c", "d"), n, TRUE))
  # More than 256 groups take labels wider than a byte (40 groups of 2, the
  # others of 1).
  many <- factor(rep_len(1:260, n))
  p <- permute::shuffleSet(n, 130)
  runs <- function(d, x, g, many, p, cpus) {
    list(vornix::anosim_test(d, g, p, cpus = cpus)[c("statistic", "perm", "signif")],
         vornix::anosim_test(d, many, p, cpus = cpus)[c("statistic", "perm", "signif")],
         vornix::mrpp_test(d, g, p, cpus = cpus)[c("delta", "boot.deltas", "Pvalue")],
         vornix::mrpp_test(d, many, p, cpus = cpus)[c("delta", "boot.deltas", "Pvalue")],
         unclass(vornix::simper_taxa(x, g, p[1:20, ], cpus = cpus)))
  }
  one <- runs(d, x, g, many, p, 1)
  expect_identical(runs(d, x, g, many, p, 2), one)
  expect_identical(runs(d, x, g, many, p, 4), one)
  for (env_var in narrower_kernels)
    expect_identical(in_kernel_child(runs, list(d = d, x = x, g = g, many = many, p = p,
                                                cpus = 2), env_var)[1:4], one[1:4],
                     info = env_var)
  # 260 groups (labels of two bytes) against vegan.
  ref <- vegan::anosim(d, many, permutations = p[1:9, ])
  r <- anosim_test(d, many, permutations = p[1:9, ])
  expect_equal(r$perm, unname(ref$perm), tolerance = 1e-12)
  ref <- vegan::mrpp(d, many, permutations = p[1:9, ])
  r <- mrpp_test(d, many, permutations = p[1:9, ])
  expect_equal(r$boot.deltas, ref$boot.deltas, tolerance = 1e-12)
  # SIMPER reads every table class, samples as rows or columns, as it is.
  s <- unclass(simper_taxa(x, g, cpus = 2))
  tables <- list(
    dgC = list(methods::as(x, "CsparseMatrix"), 1),
    dgT = list(methods::as(x, "TsparseMatrix"), 1),
    dge = list(Matrix::Matrix(x, sparse = FALSE), 1),
    triplet = list(slam::as.simple_triplet_matrix(x), 1),
    frame = list(as.data.frame(x), 1),
    columns = list(methods::as(t(x), "CsparseMatrix"), 2),
    integer = list(`storage.mode<-`(x, "integer"), 1))
  for (nm in names(tables)) {
    tb <- tables[[nm]]
    if (nm == "triplet") skip_if_not_installed("slam")
    expect_identical(unclass(simper_taxa(tb[[1]], g, margin = tb[[2]], cpus = 2)), s,
                     info = nm)
  }
  # A phyloseq object, taxa as rows: its own orientation.
  skip_if_not_installed("phyloseq")
  ps <- phyloseq::phyloseq(phyloseq::otu_table(t(x), taxa_are_rows = TRUE))
  expect_identical(unclass(simper_taxa(ps, g, cpus = 2)), s)
})

test_that("print(), summary() and plot() show what vegan's show", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  strip <- function(lines) lines[!grepl("^(vegan::)?(anosim|mrpp)", lines)]
  set.seed(5)
  ref <- vegan::anosim(d, env$Management, permutations = 99)
  set.seed(5)
  r <- anosim_test(d, env$Management, permutations = 99)
  expect_identical(strip(capture.output(print(r))), strip(capture.output(print(ref))))
  expect_identical(strip(capture.output(print(summary(r)))),
                   strip(capture.output(summary(ref))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # Notches outside the hinges warn, as vegan's plot() does.
  expect_error(suppressWarnings(plot(r)), NA)
  set.seed(6)
  ref <- vegan::mrpp(d, env$Management, permutations = 99)
  set.seed(6)
  r <- mrpp_test(d, env$Management, permutations = 99)
  expect_identical(strip(capture.output(print(r))), strip(capture.output(print(ref))))
  ref <- vegan::mrpp(d, env$Management, permutations = 0, weight.type = 3)
  r <- mrpp_test(d, env$Management, permutations = 0, weight.type = 3)
  expect_identical(strip(capture.output(print(r))), strip(capture.output(print(ref))))
  set.seed(7)
  ref <- vegan::simper(dune, env$Management, permutations = 19)
  set.seed(7)
  r <- simper_taxa(dune, env$Management, permutations = 19)
  expect_identical(capture.output(print(r)), capture.output(print(ref)))
  expect_identical(capture.output(print(summary(r))), capture.output(print(summary(ref))))
  # summary() orders each pair by contribution, as vegan's.
  s <- summary(r)$BF_HF
  expect_identical(rownames(s), names(sort(r$BF_HF$average, decreasing = TRUE)))
  expect_identical(names(s), c("average", "sd", "ratio", "ava", "avb", "cumsum", "p"))
})

test_that("bad input gets a one-line error naming the argument", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  g <- env$Management
  g_na <- replace(g, 3, NA)
  d_inf <- replace(d, 5, Inf)
  d_na <- replace(d, 5, NA)
  d_neg <- replace(d, 5, -1)
  alone <- factor(1:20)
  neg <- replace(as.matrix(dune), 4, -2)
  dune_na <- replace(as.matrix(dune), 4, NA)
  dune_inf <- replace(as.matrix(dune), 4, Inf)
  cases <- list(
    list(quote(anosim_test(d, rep("a", 20))), "`group` must have at least 2 groups"),
    list(quote(anosim_test(d, g_na)), "`group` has missing values"),
    list(quote(anosim_test(d, g[1:10])), "`group` must give a group for each of the 20"),
    list(quote(anosim_test(d, alone)), "`group` has no group of 2 or more samples"),
    list(quote(anosim_test(d_inf, g)), "`d` holds infinite distances"),
    list(quote(anosim_test(d_na, g)), "`d` holds missing distances"),
    list(quote(anosim_test(d_neg, g)), "`d` holds negative distances"),
    list(quote(anosim_test(dune, g)), "`d` must be a \"dist\" object"),
    list(quote(anosim_test(d, g, permutations = -3)), "`permutations` must be"),
    list(quote(anosim_test(d, g, strata = 1:3)), "`strata` must have one value per sample"),
    list(quote(anosim_test(d, g, cpus = 0)), "`cpus` must be"),
    list(quote(mrpp_test(d, rep(1, 20))), "`group` must have at least 2 groups"),
    list(quote(mrpp_test(d, g_na)), "`group` has missing values"),
    list(quote(mrpp_test(d, alone)), "`group` has no group of 2 or more samples"),
    list(quote(mrpp_test(d_inf, g)), "`d` holds infinite distances"),
    list(quote(mrpp_test(d, g, weight.type = 4)), "`weight.type` must be 1 (n), 2"),
    list(quote(simper_taxa(dune, rep("a", 20))), "`group` must have at least 2 groups"),
    list(quote(simper_taxa(dune, g_na)), "`group` has missing values"),
    list(quote(simper_taxa(dune, g[-1])), "`group` must give a group for each of the 20"),
    list(quote(simper_taxa(neg, g)), "`x` holds negative values"),
    list(quote(simper_taxa(dune_na, g)), "`x` holds missing values"),
    list(quote(simper_taxa(dune_inf, g)), "`x` holds infinite values"),
    list(quote(simper_taxa(list(1), g)), "`x` must be"),
    list(quote(simper_taxa(dune, g, margin = 3)), "`margin` must be"),
    list(quote(simper_taxa(dune, g, permutations = "a")), "`permutations` must be"))
  for (cs in cases) expect_one_line_error(function() eval(cs[[1]]), cs[[2]], deparse(cs[[1]]))
})

test_that("distances are ranked as rank() ranks them, ties by their mean rank", {
  set.seed(8)
  cases <- list(ties = stats::dist(matrix(rpois(200, 2), 40)), distinct = stats::dist(rexp(30)),
                zeros = stats::dist(c(0, 0, 0, 1, -0)), two = stats::dist(1:2),
                one_value = stats::dist(rep(1, 5)))
  for (nm in names(cases))
    expect_identical(vornix:::rank_dist(cases[[nm]]), rank(as.vector(cases[[nm]])), info = nm)
})

test_that("a file of distances gives the results of its \"dist\"", {
  skip_if_not_installed("rhdf5")
  dune <- vegan_data("dune")
  g <- vegan_data("dune.env")$Management
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  f <- beta_div(dune, "bray", file = path)
  d <- beta_div(dune, "bray")
  for (test in list(anosim_test, mrpp_test)) {
    set.seed(9)
    a <- test(f, g, permutations = 99)
    set.seed(9)
    b <- test(d, g, permutations = 99)
    expect_identical(a[names(a) != "call"], b[names(b) != "call"])
  }
})
