# alpha_div(): the nine basic indices, their defaults, input classes,
# orientation, thread counts and argument checks.

basic <- c("berger_parker", "brillouin", "inv_simpson", "margalef", "mcintosh",
           "menhinick", "observed", "shannon", "simpson")
relative <- c("berger_parker", "inv_simpson", "shannon", "simpson")

# Reference formulas on the non-zero values x of one sample (p = x / N for
# the indices of relative abundance, which normalize by default).
reference <- list(
  berger_parker = function(x) max(x / sum(x)),
  brillouin = function(x) (lgamma(sum(x) + 1) - sum(lgamma(x + 1))) / sum(x),
  inv_simpson = function(x) 1 / sum((x / sum(x))^2),
  margalef = function(x) (length(x) - 1) / log(sum(x)),
  mcintosh = function(x) (sum(x) - sqrt(sum(x^2))) / (sum(x) - sqrt(sum(x))),
  menhinick = function(x) length(x) / sqrt(sum(x)),
  observed = function(x) length(x),
  shannon = function(x) -sum(x / sum(x) * log(x / sum(x))),
  simpson = function(x) 1 - sum((x / sum(x))^2)
)

set.seed(42)
tab <- matrix(rpois(12 * 9, 2) * (runif(12 * 9) < 0.6), 12, 9,
              dimnames = list(paste0("s", 1:12), paste0("t", 1:9)))
tab[4, ] <- 0

test_that("each basic index matches its formula, with NA for empty samples", {
  for (index in basic) {
    want <- apply(tab, 1, function(r) if (any(r != 0)) reference[[index]](r[r != 0]) else NA)
    got <- alpha_div(tab, index, cpus = 1)
    expect_equal(got, want, tolerance = 1e-14, info = index)
    expect_identical(is.na(got), c(s4 = TRUE, setNames(rep(FALSE, 11), rownames(tab)[-4]))[names(got)],
                     info = index)
  }
})

test_that("a sample with counts 3 and 3, with and without normalization", {
  x <- matrix(c(3, 3), 1)
  a <- function(index, ...) alpha_div(x, index, cpus = 1, ...)
  expect_identical(a("simpson"), 0.5)
  expect_identical(a("inv_simpson"), 2)
  expect_equal(a("shannon"), log(2), tolerance = 1e-15)
  expect_identical(a("berger_parker"), 0.5)
  expect_identical(a("simpson", normalize = "none"), -17)
  expect_identical(a("inv_simpson", normalize = "none"), 1 / 18)
  expect_equal(a("shannon", normalize = "none"), -6 * log(3))
  expect_identical(a("berger_parker", normalize = "none"), 3)
  expect_equal(a("brillouin"), log(20) / 6)
  expect_equal(a("margalef"), 1 / log(6))
  expect_equal(a("mcintosh"), (6 - sqrt(18)) / (6 - sqrt(6)))
  expect_equal(a("menhinick"), 2 / sqrt(6))
  expect_identical(a("observed"), 2)
  # Count-based indices do not normalize unless asked to.
  expect_identical(a("observed", normalize = "percent"), 2)
  expect_identical(a("menhinick", normalize = "percent"), 2)
})

test_that("edge results follow the formulas", {
  expect_identical(alpha_div(matrix(c(-1, -2), 1), "berger_parker", normalize = "none"), 0)
  expect_identical(alpha_div(matrix(c(1, 0), 1), "margalef"), NaN)
  expect_identical(alpha_div(matrix(c(0.5, 0.5), 1), "margalef"), Inf)
  expect_identical(alpha_div(matrix(c(-4, 1), 1), "menhinick"), NaN)
  # No samples at all.
  expect_identical(alpha_div(matrix(numeric(0), 0, 4), "shannon"), numeric(0))
  # Every index is NA for an all-zero sample, observed richness included.
  for (index in basic)
    expect_identical(alpha_div(matrix(0, 2, 3), index), c(NA_real_, NA_real_), info = index)
})

test_that("margin 2 reads samples from columns and names come from the margin", {
  for (index in basic) {
    rows <- alpha_div(tab, index, cpus = 1)
    expect_identical(alpha_div(t(tab), index, margin = 2, cpus = 1), rows, info = index)
  }
  expect_named(alpha_div(tab), rownames(tab))
  expect_named(alpha_div(tab, margin = 2), colnames(tab))
  expect_named(alpha_div(unname(tab)), NULL)
  expect_named(alpha_div(`rownames<-`(tab, NULL), margin = 2), colnames(tab))
})

test_that("integer, logical and double tables agree; NA and -0.0 are handled", {
  int <- tab
  storage.mode(int) <- "integer"
  lgl <- tab != 0
  for (index in basic) {
    expect_identical(alpha_div(int, index), alpha_div(tab, index), info = index)
    expect_identical(alpha_div(lgl, index), alpha_div((tab != 0) + 0, index), info = index)
  }
  neg0 <- tab
  neg0[neg0 == 0] <- -0
  expect_identical(alpha_div(neg0, "observed"), alpha_div(tab, "observed"))
  # NA is a stored value: it counts, and poisons the sums.
  na <- rbind(c(1, NA, 2), c(2, 2, 0))
  expect_identical(alpha_div(na, "observed"), c(3, 2))
  expect_identical(is.na(alpha_div(na, "shannon")), c(TRUE, FALSE))
  na_int <- rbind(c(1L, NA, 2L), c(2L, 2L, 0L))
  expect_identical(alpha_div(na_int, "observed"), c(3, 2))
})

test_that("all five classes, both margins, give identical results", {
  for (margin in 1:2) {
    obj <- if (margin == 1) tab else t(tab)
    tabs <- table_classes_of(obj)
    for (index in basic) {
      want <- alpha_div(obj, index, margin = margin, cpus = 1)
      for (cls in names(tabs)[-1])
        expect_identical(alpha_div(tabs[[cls]], index, margin = margin, cpus = 1), want,
                         info = sprintf("%s, %s, margin %d", index, cls, margin))
    }
  }
})

test_that("results are bitwise identical for 1, 2 and 7 threads", {
  set.seed(7)
  big <- matrix(rpois(300 * 60, 0.8), 300, 60, dimnames = list(paste0("s", 1:300), NULL))
  big[c(3, 150), ] <- 0
  dgc <- table_classes_of(t(big))$dgCMatrix
  for (index in basic) {
    one <- alpha_div(big, index, cpus = 1)
    for (cpus in c(2, 7)) {
      expect_identical(alpha_div(big, index, cpus = cpus), one, info = index)
      expect_identical(alpha_div(dgc, index, margin = 2, cpus = cpus), one, info = index)
    }
  }
  for (norm in c("percent", "unit", "rclr")) {
    one <- alpha_div(big, "shannon", normalize = norm, cpus = 1)
    expect_identical(alpha_div(big, "shannon", normalize = norm, cpus = 7), one, info = norm)
  }
})

test_that("Shannon, Simpson and inverse Simpson agree with vegan", {
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data("BCI", "dune", package = "vegan", envir = env)
  for (name in c("BCI", "dune")) {
    x <- as.matrix(env[[name]])
    for (index in c("shannon", "simpson", "invsimpson")) {
      ours <- alpha_div(x, if (index == "invsimpson") "inv_simpson" else index, cpus = 2)
      expect_equal(ours, vegan::diversity(x, index), tolerance = 1e-12,
                   info = paste(name, index))
      expect_equal(alpha_div(t(x), if (index == "invsimpson") "inv_simpson" else index,
                             margin = 2),
                   vegan::diversity(x, index), tolerance = 1e-12)
    }
  }
})

test_that("normalization is chosen by name", {
  x <- rbind(c(3, 1, 0, 4), c(0, 2, 2, 0), c(0, 0, 0, 0))
  # Unit length: the squares sum to 1.
  expect_equal(alpha_div(x, "inv_simpson", normalize = "unit"), c(1, 1, NA))
  # Presence: inverse Simpson of ones is 1 / S.
  expect_identical(alpha_div(x, "inv_simpson", normalize = "binary"), c(1 / 3, 1 / 2, NA))
  expect_identical(alpha_div(x, "shannon", normalize = "perc"), alpha_div(x, "shannon"))
  expect_identical(alpha_div(x / rowSums(x), "shannon", normalize = "none")[1:2],
                   alpha_div(x, "shannon")[1:2])
  # Robust clr of 1 and e: -0.5 and 0.5.
  expect_equal(alpha_div(rbind(c(1, 0, exp(1))), "berger_parker", normalize = "rclr"), 0.5)
  # clr with pseudocount 0: no finite value, but no error either.
  expect_length(alpha_div(x, "observed", normalize = "clr"), 3)
  expect_identical(alpha_div(x, "observed", normalize = "clr"), c(3, 2, NA))
})

test_that("index names match exactly, ignoring case, or by unique prefix", {
  expect_identical(alpha_div(tab, "Shannon"), alpha_div(tab, "shannon"))
  expect_identical(alpha_div(tab, "sh"), alpha_div(tab, "shannon"))
  expect_identical(alpha_div(tab, "inv"), alpha_div(tab, "inv_simpson"))
  expect_identical(alpha_div(tab, "obs"), alpha_div(tab, "observed"))
  expect_identical(alpha_div(tab, "simpson"), alpha_div(tab, "simp"))
  expect_identical(alpha_div(tab), alpha_div(tab, "shannon"))
})

test_that("wrong arguments get a one-line error naming the argument", {
  cases <- list(
    list(quote(alpha_div(tab, "nope")), "`index`"),
    list(quote(alpha_div(tab, "s")), "`index`"),
    list(quote(alpha_div(tab, 12)), "`index`"),
    list(quote(alpha_div(tab, c("shannon", "nope"))), "`index`"),
    list(quote(alpha_div(tab, character(0))), "`index`"),
    list(quote(alpha_div(tab, base = 1)), "`base`"),
    list(quote(alpha_div(tab, base = -2)), "`base`"),
    list(quote(alpha_div(tab, base = c(2, 10))), "`base`"),
    list(quote(alpha_div(tab, NA_character_)), "`index`"),
    list(quote(alpha_div(data.frame(tab, site = "a"))), "`x` has a non-numeric column"),
    list(quote(alpha_div(NULL)), "`x`"),
    list(quote(alpha_div(tab, margin = 0)), "`margin`"),
    list(quote(alpha_div(tab, margin = 3)), "`margin`"),
    list(quote(alpha_div(tab, margin = NA)), "`margin`"),
    list(quote(alpha_div(tab, margin = "1")), "`margin`"),
    list(quote(alpha_div(tab, margin = 1:2)), "`margin`"),
    list(quote(alpha_div(tab, cpus = -1)), "`cpus`"),
    list(quote(alpha_div(tab, cpus = 0)), "`cpus`"),
    list(quote(alpha_div(tab, cpus = NA)), "`cpus`"),
    list(quote(alpha_div(tab, cpus = 1.5)), "`cpus`"),
    list(quote(alpha_div(tab, cpus = "2")), "`cpus`"),
    list(quote(alpha_div(tab, normalize = "log")), "`normalize`"),
    list(quote(alpha_div(tab, normalize = NA)), "`normalize`")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    msg <- conditionMessage(err)
    expect_true(startsWith(msg, case[[2]]), info = deparse(case[[1]]))
    expect_false(grepl("\n", msg), info = deparse(case[[1]]))
  }
  old <- options(vornix.cpus = "two")
  on.exit(options(old))
  expect_error(alpha_div(tab), "`options(vornix.cpus)`", fixed = TRUE)
  options(vornix.cpus = 2)
  expect_identical(alpha_div(tab), alpha_div(tab, cpus = 1))
})

test_that("tables the core cannot read get its own messages", {
  expect_error(alpha_div(matrix(letters[1:6], 2)), "^Input must be numeric$")
  expect_error(alpha_div(structure(list(), class = "simple_triplet_matrix")),
               "simple_triplet_matrix")
  # The table is checked before the algorithm code.
  expect_error(.Call(vornix:::C_alpha_div, invalid_codes("alpha")[1], list(1), 1L,
                     code_of("normalize", "none"), 1L, NULL),
               "^Unrecognized matrix format\\.$")
  for (code in c(invalid_codes("alpha"), -1L))
    expect_error(.Call(vornix:::C_alpha_div, code, tab, 1L, code_of("normalize", "none"), 1L, NULL),
                 "^Invalid alpha diversity algorithm\\.$")
})

test_that("peers' index names are accepted as aliases", {
  m <- matrix(c(3, 3, 0, 1, 2, 7), 2, byrow = TRUE)
  cases <- list(c("invsimpson", "inv_simpson"), c("gini_simpson", "simpson"),
                c("richness", "observed"), c("InvSimpson", "inv_simpson"))
  for (cs in cases)
    expect_identical(alpha_div(m, cs[1], cpus = 1), alpha_div(m, cs[2], cpus = 1))
  # a prefix shared by a name and an alias is still the name's
  expect_identical(alpha_div(m, "inv", cpus = 1), alpha_div(m, "inv_simpson", cpus = 1))
})

test_that("several indices give a data frame, one column per index", {
  x <- rbind(s1 = c(3, 3, 0, 1), s2 = c(1, 2, 7, 0), s3 = c(0, 0, 0, 0))
  df <- alpha_div(x, c("observed", "shannon", "chao1", "simpson"), cpus = 1)
  expect_s3_class(df, "data.frame")
  expect_identical(row.names(df), c("s1", "s2", "s3"))
  expect_identical(names(df), c("observed", "shannon", "chao1", "simpson"))
  for (i in names(df)) expect_identical(df[[i]], unname(alpha_div(x, i, cpus = 1)), info = i)
  # aliases and partial names are reported under the index's own name
  expect_identical(names(alpha_div(x, c("richness", "invsimpson", "S.chao1"))),
                   c("observed", "inv_simpson", "chao1_bc"))
  # a given normalization applies to every index; each has its own default otherwise
  both <- alpha_div(x, c("observed", "shannon"), normalize = "binary")
  expect_identical(both$shannon, unname(alpha_div(x, "shannon", normalize = "binary")))
  # samples without names get R's row numbers
  expect_identical(row.names(alpha_div(unname(x), c("observed", "shannon"))), c("1", "2", "3"))
})

test_that("several indices from one load give each index's own values, bitwise", {
  skip_if_not_installed("ape")
  set.seed(8)
  x <- matrix(rpois(150 * 60, 0.7) * rpois(150 * 60, 6), 150, 60,
              dimnames = list(paste0("s", 1:150), paste0("t", 1:60)))
  x[4, ] <- 0
  x[9, 3] <- 250
  tree <- ape::rtree(60, tip.label = paste0("t", 1:60))
  # ACE alone releases the taxa it does not read; Faith's PD after it reads them.
  idx <- c("ace", "faith", "shannon", "observed", "chao1", "simpson", "fisher", "berger_parker")
  for (tab in table_classes_of(x)) for (cpus in c(1, 2)) {
    info <- paste(class(tab)[1], cpus)
    df <- alpha_div(tab, idx, tree = tree, cpus = cpus)
    for (i in idx)
      expect_identical(df[[i]], unname(alpha_div(tab, i, tree = tree, cpus = cpus)), info = paste(info, i))
    df <- alpha_div(tab, c("shannon", "observed", "shannon"), base = 2, normalize = "percent", cpus = cpus)
    expect_identical(df[[1]], unname(alpha_div(tab, "shannon", base = 2, normalize = "percent")))
    expect_identical(df[[2]], unname(alpha_div(tab, "observed", normalize = "percent")))
  }
  # The native entry: one normalization for the normalized indices, and
  # one code, normalization and extra argument per index.
  call <- function(codes, norms, extras) .Call(vornix:::C_alpha_div_many, codes, x, 1L, norms, 1L, extras)
  codes <- code_of("alpha", c("observed", "shannon"))
  norms <- code_of("normalize", c("none", "percent", "clr"))
  expect_identical(call(codes, norms[1:2], list(NULL, NULL))[[2]],
                   .Call(vornix:::C_alpha_div, codes[2], x, 1L, norms[2], 1L, NULL))
  expect_error(call(codes, norms[3:2], list(NULL, NULL)), "share their normalization")
  expect_error(call(codes, norms[1], list(NULL, NULL)), "one per index")
  expect_error(call(c(codes[1], invalid_codes("alpha")[1]), norms[c(1, 1)], list(NULL, NULL)),
               "Invalid alpha diversity algorithm.")
})

test_that("Shannon takes a log base as vegan::diversity() does", {
  x <- rbind(s1 = c(3, 3, 0, 1), s2 = c(1, 2, 7, 0))
  h <- alpha_div(x, "shannon")
  expect_identical(alpha_div(x, "shannon", base = exp(1)), h)
  expect_identical(alpha_div(x, "shannon", base = 2), h / log(2))
  # base concerns Shannon only
  expect_identical(alpha_div(x, "simpson", base = 2), alpha_div(x, "simpson"))
  skip_if_not_installed("vegan")
  for (b in c(2, 10, exp(1)))
    expect_equal(alpha_div(x, "shannon", base = b), vegan::diversity(x, base = b),
                 tolerance = 1e-14, info = b)
})
