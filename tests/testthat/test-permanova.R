vegan_data <- function(name) {
  skip_if_not_installed("vegan")
  e <- new.env()
  utils::data(list = name, package = "vegan", envir = e)
  e[[name]]
}

# The statistics and p-values of two adonis2-shaped tables.
expect_same_test <- function(r, ref, info) {
  expect_identical(rownames(r), rownames(ref), info = info)
  expect_identical(names(r), names(ref), info = info)
  expect_equal(r$Df, ref$Df, info = info)
  for (col in c("SumOfSqs", "R2", "F"))
    expect_equal(r[[col]], ref[[col]], tolerance = 1e-10, info = paste(info, col))
  expect_identical(r[["Pr(>F)"]], ref[["Pr(>F)"]], info = info)
}

permanova_cases <- function() {
  skip_if_not_installed("vegan")
  dune <- vegan_data("dune")
  dune.env <- vegan_data("dune.env")
  varespec <- vegan_data("varespec")
  varechem <- vegan_data("varechem")
  mite <- vegan_data("mite")
  mite.env <- vegan_data("mite.env")
  list(
    list(d = vegan::vegdist(dune), data = dune.env, f = ~ Management),
    list(d = vegan::vegdist(dune), data = dune.env, f = ~ Management + Use),
    list(d = vegan::vegdist(dune, "jaccard"), data = dune.env, f = ~ Management * Use),
    list(d = vegan::vegdist(dune), data = dune.env, f = ~ Management + A1),
    list(d = vegan::vegdist(dune), data = dune.env, f = ~ Management * A1),
    list(d = vegan::vegdist(varespec), data = varechem, f = ~ N + P + K),
    list(d = stats::dist(varespec), data = varechem, f = ~ Al * pH + Baresoil),
    list(d = vegan::vegdist(mite), data = mite.env,
         f = ~ SubsDens + WatrCont + Substrate + Shrub + Topo))
}

test_that("permanova() equals vegan::adonis2() for every `by`, after the same set.seed()", {
  for (cs in permanova_cases()) {
    d <- cs$d
    f <- stats::as.formula(paste("d", deparse(cs$f)))
    environment(f) <- environment()
    for (by in list("terms", "margin", "onedf", NULL)) {
      info <- paste(deparse(f), if (is.null(by)) "NULL" else by)
      set.seed(7)
      ref <- vegan::adonis2(f, data = cs$data, by = by, permutations = 199)
      set.seed(7)
      r <- permanova(f, data = cs$data, by = by, permutations = 199, cpus = 2)
      expect_same_test(r, ref, info)
      expect_s3_class(r, c("anova", "data.frame"), exact = TRUE)
    }
  }
})

test_that("permutations are drawn as vegan draws them", {
  skip_if_not_installed("vegan")
  strata <- gl(3, 10)
  cases <- list(list(999, 30), list(permute::how(nperm = 99), 12), list(49, 7),
                list(permute::how(nperm = 99, blocks = strata), 30),
                list(permute::how(nperm = 99, within = permute::Within("series")), 30),
                list(permute::how(nperm = 99, complete = TRUE), 6),
                # Indices of more than 16 bits take two uniforms each.
                list(2, 70000))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    set.seed(i)
    ref <- vegan:::getPermuteMatrix(cs[[1]], cs[[2]])
    set.seed(i)
    r <- vornix:::permutation_matrix(cs[[1]], cs[[2]])
    expect_identical(unclass(r)[seq_len(nrow(r)), , drop = FALSE],
                     matrix(as.integer(ref), nrow = nrow(ref)), info = paste("case", i))
    expect_identical(.Random.seed, {set.seed(i); invisible(vegan:::getPermuteMatrix(
      cs[[1]], cs[[2]])); .Random.seed}, info = paste("stream, case", i))
  }
  # The heading names the design, as vegan's does.
  r <- permanova(stats::dist(1:30) ~ strata, permutations = 19)
  expect_match(attr(r, "heading")[1], "Permutation: free\nNumber of permutations: 19",
               fixed = TRUE)
  set.seed(5)
  ref <- vegan:::getPermuteMatrix(99, 30, strata = strata)
  set.seed(5)
  r <- vornix:::permutation_matrix(99, 30, strata = strata)
  expect_identical(as.vector(r), as.vector(ref))
})

test_that("free permutations follow every random number generator as sample.int() does", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  kinds <- list(c("Mersenne-Twister", "Inversion", "Rejection"),
                c("L'Ecuyer-CMRG", "Inversion", "Rejection"),
                c("Mersenne-Twister", "Inversion", "Rounding"),
                c("Wichmann-Hill", "Box-Muller", "Rejection"))
  for (k in kinds) {
    suppressWarnings(RNGkind(k[1], k[2], k[3]))
    set.seed(3)
    ref <- t(replicate(40, sample.int(300)))
    after <- .Random.seed
    set.seed(3)
    r <- vornix:::draw_free(300, 40)
    expect_identical(r, ref, info = k[1])
    expect_identical(.Random.seed, after, info = paste(k, collapse = " "))
  }
})

test_that("p-values equal adonis2's given the same permutation matrix, a design or strata", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  set.seed(1)
  perm <- permute::shuffleSet(20, 499)
  ref <- vegan::adonis2(d ~ Management + A1, data = env, permutations = perm)
  r <- permanova(d ~ Management + A1, data = env, permutations = perm, cpus = 1)
  expect_same_test(r, ref, "matrix")
  # Strata, and a design with blocks.
  set.seed(2)
  ref <- vegan::adonis2(d ~ A1, data = env, strata = env$Management, by = "margin")
  set.seed(2)
  r <- permanova(d ~ A1, data = env, strata = env$Management, by = "margin")
  expect_same_test(r, ref, "strata")
  h <- permute::how(nperm = 299, blocks = env$Use)
  set.seed(3)
  ref <- vegan::adonis2(d ~ Management, data = env, permutations = h)
  set.seed(3)
  r <- permanova(d ~ Management, data = env, permutations = h)
  expect_same_test(r, ref, "how")
  # The permuted F values are adonis2's too.
  expect_equal(unname(attr(r, "F.perm")), unname(attr(ref, "F.perm")), tolerance = 1e-10)
})

test_that("without permutations the tests report what vegan reports", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  expect_same_test(permanova(d ~ Management, data = env, permutations = 0),
                   vegan::adonis2(d ~ Management, data = env, permutations = 0), "none")
  # (vegan's permutest() of betadisper fails without permutations.)
  r <- dispersion_test(d, env$Management, permutations = 0)
  expect_identical(r$tab[["Pr(>F)"]], c(1, NA))
  m <- mantel_test(d, stats::dist(env$A1), permutations = 0)
  ref <- vegan::mantel(d, stats::dist(env$A1), permutations = 0)
  expect_equal(m$statistic, ref$statistic, tolerance = 1e-12)
  expect_true(is.na(m$signif) && is.na(ref$signif))
})

test_that("permanova() is bitwise the same for any number of threads and input class", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- beta_div(as.matrix(dune), "bray")
  runs <- lapply(1:3, function(cpus) {
    set.seed(5)
    permanova(d ~ Management * A1, data = env, cpus = cpus)
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
  # A larger design, spread over many blocks and tiles.
  set.seed(9)
  x <- matrix(rexp(700 * 5), 700)
  big <- stats::dist(x)
  g <- data.frame(g = gl(3, 1, 700), z = rnorm(700))
  p <- permute::shuffleSet(700, 70)
  a <- permanova(big ~ g + z, data = g, permutations = p, cpus = 1)
  b <- permanova(big ~ g + z, data = g, permutations = p, cpus = 2)
  c3 <- permanova(big ~ g + z, data = g, permutations = p, cpus = 3)
  # The heading records the call, which names the thread count.
  unheaded <- function(x) `attr<-`(x, "heading", NULL)
  expect_identical(unheaded(a), unheaded(b))
  expect_identical(unheaded(a), unheaded(c3))
  skip_if_not_installed("vegan")
  ref <- vegan::adonis2(big ~ g + z, data = g, permutations = p)
  expect_same_test(a, ref, "700 samples")
})

test_that("bad input gets a one-line error naming the argument", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  env_na <- env
  env_na$A1[3] <- NA
  env_named <- env
  rownames(env_named) <- rev(rownames(env))
  env_one <- env
  env_one$one <- factor("a")
  dd <- d
  dd[4] <- NA
  dn <- d
  dn[4] <- -1
  dc <- structure(as.character(d), class = "dist", Size = 20L)
  lab <- rownames(dune)
  tree <- read_newick(paste0("(", paste0(colnames(dune), ":1", collapse = ","), ");"))
  cases <- list(
    list(quote(permanova(d ~ Management, data = env_na[, c("Management", "A1")] |>
                           transform(Management = replace(Management, 2, NA)))),
         "`data` has missing values in `Management`"),
    list(quote(permanova(d ~ A1, data = env_na)), "`data` has missing values in `A1`"),
    list(quote(permanova(d ~ Management + Nope, data = env)),
         "`formula` names variables that are not in `data`: Nope"),
    list(quote(permanova(d ~ Management, data = env_named)), "`data` has row names that do not match"),
    list(quote(permanova(d ~ one, data = env_one)), "`data` variable `one` has fewer than 2"),
    list(quote(permanova(d ~ Management, data = env[1:10, ])), "`data` has 10 rows"),
    list(quote(permanova(lab ~ Management, data = env)),
         "`formula` must have a \"dist\" object or an abundance table on its left side"),
    list(quote(permanova(dd ~ Management, data = env)), "`formula` holds missing distances"),
    list(quote(permanova(dn ~ Management, data = env)), "`formula` holds negative"),
    list(quote(permanova(dc ~ Management, data = env)), "`formula` must hold numeric"),
    list(quote(permanova(~ Management, data = env)), "`formula` must be a two-sided"),
    list(quote(permanova(d ~ Management, data = env, by = "axis")), "`by` must be one of"),
    list(quote(permanova(d ~ Management, data = env, permutations = -1)), "`permutations`"),
    list(quote(permanova(d ~ Management, data = env, permutations = matrix(1L, 3, 20))),
         "`permutations` row 1 is not a permutation"),
    list(quote(permanova(d ~ Management, data = env, strata = 1:3)), "`strata` must have"),
    # The arguments of a table on the left, and adonis2()'s names.
    list(quote(permanova(dune ~ Management, data = env, method = "brey")),
         "`method` \"brey\" is not a choice; did you mean \"bray\"?"),
    list(quote(permanova(dune ~ Management, data = env, method = "w")),
         "`method` \"w\" is ambiguous: it starts \"wave_hedges\" and \"weighted\""),
    list(quote(permanova(dune ~ Management, data = env, method = "unweighted")),
         "`tree` is needed"),
    list(quote(permanova(dune ~ Management, data = env, tree = tree)),
         "`tree` is given, but `method` \"bray\" is not a UniFrac variant"),
    list(quote(permanova(dune ~ Management, data = env, binary = TRUE)),
         "`binary` is not an argument of this test"),
    list(quote(permanova(dune ~ Management, data = env, alpha = 0.5)),
         "`alpha` is not an argument of beta_div()"),
    list(quote(permanova(d ~ Management, data = env, sqrt.dist = "yes")),
         "`sqrt.dist` must be TRUE or FALSE"),
    list(quote(permanova(d ~ Management, data = env, add = "cailez")),
         "`add` \"cailez\" is not a choice; did you mean \"cailliez\"?"),
    list(quote(permanova(d ~ Management, data = env, na.action = "na.nothing")),
         "`na.action` must be a function such as na.fail or na.omit"),
    list(quote(permanova(d ~ A1, data = env_na, na.action = na.fail)),
         "`data` has missing values in `A1`; na.action = na.omit leaves those samples out."),
    list(quote(permanova(d ~ A1, data = env_na, na.action = na.pass)),
         "`data` has missing values in `A1`"),
    list(quote(permanova(d ~ Management, data = env, parallel = 2, cpus = 1)),
         "`parallel` and `cpus` both give the number of threads"),
    list(quote(permanova(d ~ Management, data = env, parallel = 0)),
         "`parallel` must be a single whole number of threads"),
    list(quote(permanova(d ~ Management, data = env, parallel = structure(list(), class = "cluster"))),
         "`parallel` is a cluster of processes"))
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]), class = "error")
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_false(grepl("\n", conditionMessage(err)), info = deparse(cs[[1]]))
  }
})

test_that("permanova() gives the same bits with every kernel, for byte and wider group labels", {
  set.seed(12)
  x <- matrix(rexp(700 * 4), 700)
  d <- stats::dist(x)
  env <- data.frame(g = gl(3, 1, 700), many = factor(sample(300, 700, TRUE)), z = rnorm(700))
  p <- permute::shuffleSet(700, 130)
  run_all <- function(d, env, p) {
    lapply(list(d ~ g, d ~ many, d ~ g + z), function(f) {
      environment(f) <- environment()
      r <- vornix::permanova(f, data = env, permutations = p, cpus = 2)
      list(r$F, attr(r, "F.perm"), r[["Pr(>F)"]])
    })
  }
  here <- run_all(d, env, p)
  for (env_var in narrower_kernels)
    expect_identical(in_kernel_child(run_all, list(d = d, env = env, p = p), env_var), here,
                     info = env_var)
  # More than 256 groups take labels wider than a byte; the statistics are
  # still adonis2's.
  skip_if_not_installed("vegan")
  ref <- vegan::adonis2(d ~ many, data = env, permutations = p)
  r <- permanova(d ~ many, data = env, permutations = p, cpus = 2)
  expect_same_test(r, ref, "300 groups")
})

# adonis2() calls with a community table on the left and the permanova()
# call with the same arguments: vornix names for vegan's methods where they
# differ ("jaccard" of vegdist() is "ruzicka" here).
table_cases <- function() {
  dune <- vegan_data("dune")
  dune.env <- vegan_data("dune.env")
  varespec <- vegan_data("varespec")
  varechem <- vegan_data("varechem")
  mite <- vegan_data("mite")
  mite_na <- vegan_data("mite.env")
  mite_na$SubsDens[c(3, 20, 41)] <- NA
  mite_na$Topo[c(20, 55)] <- NA
  list(
    list(x = dune, data = dune.env, f = ~ Management + A1, args = list()),
    list(x = as.matrix(dune), data = dune.env, f = ~ Management * A1, by = "margin",
         args = list(method = "jaccard"), ours = list(method = "ruzicka")),
    list(x = dune, data = dune.env, f = ~ Management + Use, by = "onedf",
         args = list(method = "euclidean", sqrt.dist = TRUE)),
    list(x = dune, data = dune.env, f = ~ Management, args = list(method = "horn", add = TRUE)),
    list(x = varespec, data = varechem, f = ~ N + P + K, args = list(add = "lingoes")),
    list(x = varespec, data = varechem, f = ~ Al + pH, by = NULL,
         args = list(method = "manhattan", add = "cailliez")),
    list(x = varespec, data = varechem, f = ~ N, args = list(sqrt.dist = TRUE, add = "cailliez")),
    list(x = mite, data = mite_na, f = ~ SubsDens + WatrCont + Substrate,
         args = list(na.action = quote(na.omit))),
    list(x = mite, data = mite_na, f = ~ Topo, args = list(na.action = quote(na.omit), add = "lingoes")),
    list(x = mite, data = mite_na, f = ~ SubsDens * Topo, by = "margin",
         args = list(na.action = quote(na.exclude), sqrt.dist = TRUE)))
}

test_that("permanova() of a table equals adonis2() with the same arguments", {
  for (cs in table_cases()) {
    x <- cs$x
    f <- stats::as.formula(paste("x", deparse(cs$f)))
    environment(f) <- environment()
    by <- if ("by" %in% names(cs)) cs$by else "terms"
    info <- paste(deparse(f), deparse(cs$args), collapse = " ")
    # The data by name, so that the calls recorded in the headings stay short.
    data <- cs$data
    set.seed(11)
    ref <- eval(as.call(c(quote(vegan::adonis2), list(f, data = quote(data), by = by,
                                                      permutations = 199), cs$args)))
    ours <- utils::modifyList(cs$args, if (is.null(cs$ours)) list() else cs$ours)
    set.seed(11)
    r <- eval(as.call(c(quote(permanova), list(f, data = quote(data), by = by,
                                               permutations = 199, cpus = 2), ours)))
    expect_same_test(r, ref, info)
    expect_equal(unname(attr(r, "F.perm")), unname(attr(ref, "F.perm")), tolerance = 1e-10,
                 info = info)
  }
})

unheaded <- function(x) `attr<-`(x, "heading", NULL)

test_that("a table on the left gives the bits of its distances, for every class and thread count", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  m <- as.matrix(dune)
  d <- beta_div(m, "bray")
  run <- function(lhs, ...) {
    set.seed(4)
    unheaded(permanova(lhs ~ Management + A1, data = env, permutations = 99, ...))
  }
  ref <- run(d, cpus = 1)
  classes <- list(frame = dune, matrix = m, dgC = Matrix::Matrix(m, sparse = TRUE),
                  stm = slam::as.simple_triplet_matrix(m))
  for (k in names(classes))
    for (cpus in 1:3) expect_identical(run(classes[[k]], cpus = cpus), ref, info = paste(k, cpus))
  # Samples as columns, vegan's parallel for cpus, and a square symmetric
  # matrix taken as distances (as adonis2() takes it).
  expect_identical(run(t(m), margin = 2, cpus = 1), ref)
  expect_identical(run(m, parallel = 2), ref)
  expect_identical(run(as.matrix(d), cpus = 1), ref)
  set.seed(4)
  expect_same_test(permanova(as.matrix(d) ~ Management, data = env),
                   {set.seed(4); vegan::adonis2(as.matrix(d) ~ Management, data = env)}, "square")
  # Arguments of the distance function pass through.
  expect_identical(run(m, method = "aitchison", pseudocount = 0.5, cpus = 1),
                   run(beta_div(m, "aitchison", pseudocount = 0.5), cpus = 1))
  # A "dist" on the left is used as it is: the results of today, bit for bit.
  set.seed(4)
  plain <- permanova(d ~ Management + A1, data = env, permutations = 99, cpus = 1)
  expect_identical(unheaded(plain), ref)
})

test_that("samples dropped by na.omit give the test of the remaining samples, from memory or file", {
  mite <- vegan_data("mite")
  env <- vegan_data("mite.env")
  env$WatrCont[c(2, 30, 31, 70)] <- NA
  d <- beta_div(mite, "bray")
  keep <- !is.na(env$WatrCont)
  p <- permute::shuffleSet(sum(keep), 99)
  ref <- permanova(dist_subset(d, keep) ~ WatrCont + Topo, data = env[keep, ], permutations = p,
                   cpus = 1)
  for (cpus in 1:2) {
    r <- permanova(d ~ WatrCont + Topo, data = env, na.action = na.omit, permutations = p,
                   cpus = cpus)
    expect_identical(unheaded(r), unheaded(ref), info = cpus)
    r <- permanova(d ~ WatrCont + Topo, data = env, na.action = "na.omit", permutations = p,
                   cpus = cpus)
    expect_identical(unheaded(r), unheaded(ref), info = cpus)
  }
  # Strata of all samples are taken for the samples kept.
  set.seed(8)
  a <- permanova(d ~ WatrCont, data = env, na.action = na.omit, strata = env$Topo,
                 permutations = 49)
  set.seed(8)
  b <- permanova(dist_subset(d, keep) ~ WatrCont, data = env[keep, ],
                 strata = env$Topo[keep], permutations = 49)
  expect_identical(unheaded(a), unheaded(b))
  skip_if_not_installed("rhdf5")
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(mite, "bray", file = path)
  r <- permanova(h ~ WatrCont + Topo, data = env, na.action = na.omit, permutations = p)
  expect_identical(unheaded(r), unheaded(ref))
  r <- permanova(h ~ WatrCont + Topo, data = env, na.action = na.omit, permutations = p,
                 sqrt.dist = TRUE, add = "lingoes")
  expect_identical(unheaded(r), unheaded(
    permanova(d ~ WatrCont + Topo, data = env, na.action = na.omit, permutations = p,
              sqrt.dist = TRUE, add = "lingoes")))
})

test_that("a phyloseq object on the left brings its tree and its sample data", {
  skip_if_not_installed("phyloseq")
  skip_if_not_installed("vegan")
  gp <- peer_data("GlobalPatterns", "phyloseq")
  gp <- phyloseq::prune_taxa(phyloseq::taxa_names(gp)[1:300], gp)
  gp <- phyloseq::prune_samples(phyloseq::sample_sums(gp) > 0, gp)
  sd <- phyloseq::sample_data(gp)
  frame <- methods::as(sd, "data.frame")
  cases <- list(list("unifrac", FALSE), list("unweighted", FALSE), list("wunifrac", TRUE))
  for (cs in cases) {
    set.seed(6)
    ref <- vegan::adonis2(phyloseq::UniFrac(gp, weighted = cs[[2]]) ~ SampleType, data = frame,
                          permutations = 99)
    set.seed(6)
    r <- permanova(gp ~ SampleType, data = sd, method = cs[[1]], permutations = 99)
    expect_same_test(r, ref, cs[[1]])
    # Without `data`, the object's own sample data.
    set.seed(6)
    expect_identical(unheaded(permanova(gp ~ SampleType, method = cs[[1]], permutations = 99)),
                     unheaded(r), info = cs[[1]])
  }
  set.seed(6)
  ref <- vegan::adonis2(phyloseq::distance(gp, "bray") ~ SampleType, data = frame,
                        permutations = 99)
  set.seed(6)
  expect_same_test(permanova(gp ~ SampleType, data = sd, permutations = 99), ref, "bray")
  skip_if_not_installed("SummarizedExperiment")
  counts <- methods::as(phyloseq::otu_table(gp), "matrix")
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = counts), colData = frame)
  set.seed(6)
  expect_identical(unheaded(permanova(se ~ SampleType, permutations = 99)), unheaded(
    {set.seed(6); permanova(t(counts) ~ SampleType, data = frame, permutations = 99)}))
})

test_that("data without row names pairs by position, and a column of the labels in another order is named", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- beta_div(as.matrix(dune), "bray")
  plain <- env
  rownames(plain) <- NULL
  shuffled <- transform(plain, site = rev(rownames(dune)))
  kept <- transform(plain, site = rownames(dune), code = factor(rev(rownames(dune))),
                    num = rev(seq_len(20)))
  p <- permute::shuffleSet(20, 19)
  ref <- permanova(d ~ Management, data = env, permutations = p)
  # By position, silently, when nothing suggests another order.
  expect_silent(r <- permanova(d ~ Management, data = kept[, -7], permutations = p))
  expect_identical(unheaded(r), unheaded(ref))
  warned <- list(
    list(quote(permanova(d ~ Management, data = shuffled, permutations = p)),
         "data[match(labels(d), data$site), ]"),
    list(quote(permanova(dune ~ Management, data = shuffled, permutations = p)),
         "data[match(rownames(dune), data$site), ]"),
    list(quote(permanova(d ~ Management, data = kept, permutations = p)),
         "data[match(labels(d), data$code), ]"),
    list(quote(dbrda_dist(d ~ Management, data = shuffled)),
         "data[match(labels(d), data$site), ]"),
    list(quote(envfit_ord(pcoa_dist(d, k = 2), shuffled["site"], permutations = 0)),
         "env[match(rownames(ord$points), env$site), ]"))
  for (cs in warned) {
    w <- NULL
    withCallingHandlers(eval(cs[[1]]), warning = function(x) {
      w <<- conditionMessage(x)
      invokeRestart("muffleWarning")
    })
    expect_match(w, "has no row names, so its rows are paired with the samples by position",
                 fixed = TRUE, info = deparse(cs[[1]]))
    expect_match(w, cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_false(grepl("\n", w))
  }
  # Row names in another order are refused, with the call that reorders them.
  ord <- pcoa_dist(d, k = 2)
  back <- env[20:1, ]
  g <- stats::setNames(env$Management, rev(rownames(env)))
  refused <- list(
    list(quote(permanova(d ~ Management, data = back)), "`data` has row names",
         "put them in the order of the distances with data[labels(d), ]."),
    list(quote(permanova(dune ~ Management, data = back)), "`data` has row names",
         "put them in the order of the distances with data[rownames(dune), ]."),
    list(quote(dbrda_dist(d ~ Management, data = back)), "`data` has row names",
         "with data[labels(d), ]."),
    list(quote(envfit_ord(ord, back, permutations = 0)), "`env` has row names",
         "with env[rownames(ord$points), ]."),
    list(quote(dispersion_test(d, g, permutations = 0)), "`group` has names",
         "with group[labels(d)]."),
    list(quote(mantel_test(d, dist_subset(d, 20:1), permutations = 0)), "`y` has labels",
         "with dist_subset(y, labels(d))."))
  for (cs in refused) {
    err <- expect_error(eval(cs[[1]]))
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_match(conditionMessage(err), cs[[3]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_false(grepl("\n", conditionMessage(err)))
  }
  # Other samples than the distances' get no such suggestion.
  other <- env
  rownames(other) <- paste0("x", 1:20)
  err <- expect_error(permanova(d ~ Management, data = other))
  expect_match(conditionMessage(err), "put them in the same order.$")
})

test_that("without permutations the printed tables say the permutations are free", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- beta_div(as.matrix(dune), "bray")
  ref <- vegan::adonis2(d ~ Management, data = env, permutations = 0)
  r <- permanova(d ~ Management, data = env, permutations = 0)
  expect_identical(sub("^[^\n]*\n", "", attr(r, "heading")[1]),
                   sub("^[^\n]*\n", "", attr(ref, "heading")[1]))
  outputs <- list(
    capture.output(print(r)),
    capture.output(print(dispersion_test(d, env$Management, permutations = 0))),
    capture.output(print(anova(dbrda_dist(d ~ Management, data = env), permutations = 0))))
  for (out in outputs) {
    expect_true("Permutation: free" %in% out)
    expect_false(any(grepl("supplied matrix", out)))
  }
})

test_that("the one-factor sum of squares keeps its digits when the groups explain little", {
  # The model's sum of squares is the total less the within-group sum, a
  # thousandth of it here: summed in doubles, the difference lost three
  # digits (7e-12 relative). The reference sums every term in R's long
  # double accumulator.
  set.seed(7)
  n <- 600
  g <- factor(rep(c("a", "b"), length.out = n))
  x <- matrix(rnorm(n * 4), n)
  x[, 1] <- x[, 1] + 0.02 * (g == "b")
  d <- stats::dist(x)
  i <- rep(seq_len(n - 1), (n - 1):1)
  j <- sequence((n - 1):1, 2:n)
  same <- g[i] == g[j]
  sq <- as.vector(d)^2
  size <- as.vector(table(g))
  ref <- sum(c(sq / n, -sq[same] / size[g[i][same]]))
  expect_lt(ref / sum(sq / n), 2e-3)
  r <- permanova(d ~ g, data = data.frame(g = g), permutations = 0)
  expect_lt(abs(r$SumOfSqs[1] - ref) / ref, 1e-13)
  expect_lt(abs(r$SumOfSqs[3] - sum(sq / n)) / sum(sq / n), 1e-15)
  # The general path (one contrast) agrees.
  r1 <- permanova(d ~ g, data = data.frame(g = g), permutations = 0, by = "onedf")
  expect_lt(abs(r1$SumOfSqs[1] - ref) / ref, 1e-13)
})

test_that("distances that are infinite, too large to square or leave no residual are refused", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  g <- env$Management
  d_inf <- replace(d, 4, Inf)
  d_big <- d * 1e200
  d_edge <- replace(d, 4, 1e140)
  cases <- list(
    list(quote(permanova(d_inf ~ Management, data = env)), "`formula` holds infinite distances"),
    list(quote(permanova(d_big ~ Management, data = env)),
         "`formula` holds distances too large for sums of their squares (up to 1e+200"),
    list(quote(permanova(d_edge ~ Management + A1, data = env)), "`formula` holds distances too large"),
    list(quote(dispersion_test(d_inf, g)), "`d` holds infinite distances"),
    list(quote(dispersion_test(d_big, g, type = "centroid")), "`d` holds distances too large"),
    list(quote(mantel_test(d, d_inf)), "`y` holds infinite distances"),
    list(quote(mantel_test(d_big, d)), "`x` holds distances too large"),
    list(quote(mantel_test(d, d_inf, method = "spearman")), "`y` holds infinite distances"),
    list(quote(mantel_test(replace(d_big, 2, NA), d, na.rm = TRUE)), "`x` holds distances too large"),
    list(quote(permanova(d ~ site, data = data.frame(site = factor(1:20)))),
         "`formula` leaves no residual degrees of freedom: its model has all 19 degrees"),
    list(quote(permanova(d ~ a * b, data = data.frame(a = factor(rep(1:10, 2)),
                                                       b = factor(rep(1:2, each = 10))))),
         "`formula` leaves no residual degrees of freedom"))
  for (cs in cases) expect_one_line_error(function() eval(cs[[1]]), cs[[2]], deparse(cs[[1]]))
  # Ranks do not overflow: the rank correlations take large distances, and
  # distances below the bound are tested as usual.
  set.seed(1)
  expect_equal(mantel_test(d_big, d, method = "spearman", permutations = 9)$statistic, 1)
  ok <- permanova(d * 1e130 ~ Management, data = env, permutations = 0)
  expect_equal(ok$R2, permanova(d ~ Management, data = env, permutations = 0)$R2)
})

# The pairwiseAdonis loop: adonis2() on the distances of each pair's
# samples, pair after pair, groups in the order they first appear.
adonis2_pairs <- function(d, f, permutations) {
  f <- as.character(f)
  co <- utils::combn(unique(f), 2L)
  do.call(rbind, lapply(seq_len(ncol(co)), function(k) {
    keep <- f %in% co[, k]
    sub <- stats::as.dist(as.matrix(d)[keep, keep])
    fk <- f[keep]
    r <- vegan::adonis2(sub ~ fk, permutations = permutations)
    data.frame(pairs = paste(co[1L, k], "vs", co[2L, k]), Df = r$Df[1L],
               SumOfSqs = r$SumOfSqs[1L], F = r$F[1L], R2 = r$R2[1L],
               p.value = r[["Pr(>F)"]][1L])
  }))
}

test_that("permanova_pairwise() equals a loop of adonis2() over the pairs, after one set.seed()", {
  dune <- vegan_data("dune")
  dune.env <- vegan_data("dune.env")
  mite <- vegan_data("mite")
  mite.env <- vegan_data("mite.env")
  cases <- list(
    list(d = vegan::vegdist(dune), g = dune.env$Management, adjust = "holm"),
    list(d = vegan::vegdist(dune, "jaccard"), g = dune.env$Use, adjust = "BH"),
    list(d = vegan::vegdist(mite), g = mite.env$Shrub, adjust = "bonferroni"),
    list(d = stats::dist(mite), g = mite.env$Topo, adjust = "none"))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    set.seed(40 + i)
    ref <- adonis2_pairs(cs$d, cs$g, 199)
    set.seed(40 + i)
    r <- permanova_pairwise(cs$d, cs$g, permutations = 199, p.adjust = cs$adjust, cpus = 2)
    expect_identical(r$pairs, ref$pairs, info = i)
    expect_equal(r[, c("Df", "SumOfSqs", "F", "R2")], ref[, c("Df", "SumOfSqs", "F", "R2")],
                 tolerance = 1e-12, info = i)
    expect_identical(r$p.value, ref$p.value, info = i)
    expect_identical(r$p.adjusted, stats::p.adjust(ref$p.value, cs$adjust), info = i)
  }
  # Strata: the pair's part of them, as adonis2(strata =) on the pair.
  st <- factor(rep(1:2, 10))
  set.seed(3)
  r <- permanova_pairwise(vegan::vegdist(dune), dune.env$Management, permutations = 99,
                          strata = st)
  set.seed(3)
  keep <- dune.env$Management %in% c("SF", "BF")
  sub <- stats::as.dist(as.matrix(vegan::vegdist(dune))[keep, keep])
  fk <- droplevels(dune.env$Management[keep])
  ref <- vegan::adonis2(sub ~ fk, permutations = 99, strata = st[keep])
  expect_identical(r$p.value[1], ref[["Pr(>F)"]][1])
  # The formula form, with strata named as a column of data, gives the
  # same table.
  d <- vegan::vegdist(dune)
  env <- cbind(dune.env, st = st)
  set.seed(3)
  f <- permanova_pairwise(d ~ Management, data = env, permutations = 99, strata = "st")
  expect_identical(f, r)
  set.seed(3)
  expect_identical(permanova_pairwise(d ~ Management, env, permutations = 99, strata = "st"), r)
})

test_that("permanova_pairwise() is bitwise the same for any thread count, kernel and from a file", {
  set.seed(8)
  x <- matrix(rexp(400 * 5), 400)
  d <- stats::dist(x)
  g <- sample(c("a", "b", "c", "d"), 400, TRUE)
  run <- function(d, g, cpus) {
    set.seed(9)
    vornix::permanova_pairwise(d, g, permutations = 150, cpus = cpus)
  }
  one <- run(d, g, 1)
  expect_identical(run(d, g, 2), one)
  expect_identical(run(d, g, 3), one)
  for (env_var in narrower_kernels)
    expect_identical(in_kernel_child(run, list(d = d, g = g, cpus = 2), env_var), one,
                     info = env_var)
  skip_if_not_installed("rhdf5")
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  tab <- t(x)
  dimnames(tab) <- list(paste0("t", 1:5), paste0("s", 1:400))
  h <- beta_div(tab, "euclidean", margin = 2, file = dist_file(path, block_memory = 16000))
  dm <- beta_div(tab, "euclidean", margin = 2)
  expect_identical(run(h, g, 2), run(dm, g, 2))
})

test_that("permanova_pairwise() refuses bad input with a one-line error naming the argument", {
  dune <- vegan_data("dune")
  env <- vegan_data("dune.env")
  d <- vegan::vegdist(dune)
  g <- env$Management
  cases <- list(
    list(quote(permanova_pairwise(d, rep("a", 20))), "`group` must have at least 2 groups"),
    list(quote(permanova_pairwise(d, replace(g, 3, NA))), "`group` has missing values"),
    list(quote(permanova_pairwise(d, g[-1])), "`group` must give a group for each of the 20"),
    list(quote(permanova_pairwise(d, c("a", "b", rep("c", 18)))),
         "`group` has groups \"a\" and \"b\" with 2 samples together"),
    list(quote(permanova_pairwise(d, g, p.adjust = "nope")), "`p.adjust` \"nope\" is not a choice"),
    list(quote(permanova_pairwise(d, g, permutations = matrix(1L, 3, 20))),
         "`permutations` must be a number of permutations or a permute::how() design"),
    list(quote(permanova_pairwise(d, g, strata = 1:3)), "`strata` must have one value per sample"),
    list(quote(permanova_pairwise(replace(d, 2, Inf), g)), "`d` holds infinite distances"),
    list(quote(permanova_pairwise(as.matrix(d), g)), "`d` must be a \"dist\" object"),
    list(quote(permanova_pairwise(d)), "`group` is missing"),
    list(quote(permanova_pairwise(d ~ Management + Use, data = env)),
         "`d` must have one grouping variable on its right side"),
    list(quote(permanova_pairwise(d ~ nothere, data = env)), "`d` names a grouping `nothere`"),
    list(quote(permanova_pairwise(d ~ Management, data = env, strata = "nothere")),
         "`strata` names a column \"nothere\""),
    list(quote(permanova_pairwise(d ~ Management, data = env[20:1, ])),
         "`data` has row names that do not match"))
  for (cs in cases) expect_one_line_error(function() eval(cs[[1]]), cs[[2]], deparse(cs[[1]]))
})
