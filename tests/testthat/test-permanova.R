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
    list(quote(permanova(dune ~ Management, data = env)), "`formula` must have a \"dist\""),
    list(quote(permanova(dd ~ Management, data = env)), "`formula` holds missing distances"),
    list(quote(permanova(dn ~ Management, data = env)), "`formula` holds negative"),
    list(quote(permanova(dc ~ Management, data = env)), "`formula` must hold numeric"),
    list(quote(permanova(~ Management, data = env)), "`formula` must be a two-sided"),
    list(quote(permanova(d ~ Management, data = env, by = "axis")), "`by` must be one of"),
    list(quote(permanova(d ~ Management, data = env, permutations = -1)), "`permutations`"),
    list(quote(permanova(d ~ Management, data = env, permutations = matrix(1L, 3, 20))),
         "`permutations` row 1 is not a permutation"),
    list(quote(permanova(d ~ Management, data = env, strata = 1:3)), "`strata` must have"))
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
    list(quote(permanova_pairwise(as.matrix(d), g)), "`d` must be a \"dist\" object"))
  for (cs in cases) expect_one_line_error(function() eval(cs[[1]]), cs[[2]], deparse(cs[[1]]))
})
