# Hill numbers, evenness indices, Strong's dominance and Good's coverage:
# worked values, the indices Hill numbers must equal, abdiv's and
# scikit-bio's numbers, edge samples, threads and classes, bad input.

new_indices <- c("hill", "pielou_e", "simpson_e", "heip_e", "mcintosh_e", "strong",
                 "goods_coverage")
a1 <- function(x, index, ...) unname(alpha_div(x, index, cpus = 1, ...))
rows <- function(...) {
  v <- list(...)
  m <- matrix(0, length(v), max(lengths(v)))
  for (i in seq_along(v)) m[i, seq_along(v[[i]])] <- v[[i]]
  m
}

test_that("worked values of each index", {
  x <- rows(c(3, 3), c(1, 2, 7), c(1, 1, 2, 5))
  p2 <- c(1, 2, 7) / 10
  cases <- list(
    # (sum p^q)^(1 / (1 - q))
    list("hill", list(q = 3), c(2, sum(p2^3)^(-1 / 2), sum((c(1, 1, 2, 5) / 9)^3)^(-1 / 2))),
    list("hill", list(q = 0.5), c(2, sum(sqrt(p2))^2, sum(sqrt(c(1, 1, 2, 5) / 9))^2)),
    list("pielou_e", list(), c(1, -sum(p2 * log(p2)) / log(3), NA)),
    list("simpson_e", list(), c(1, 1 / sum(p2^2) / 3, NA)),
    list("heip_e", list(), c(1, (exp(-sum(p2 * log(p2))) - 1) / 2, NA)),
    # sqrt(sum x^2) / sqrt((N - S + 1)^2 + S - 1)
    list("mcintosh_e", list(), c(sqrt(18 / 26), sqrt(54 / 66), sqrt(31 / 39))),
    # sorted 7, 2, 1 of 10: max(0.7 - 1/3, 0.9 - 2/3, 1 - 1)
    list("strong", list(), c(0, 0.7 - 1 / 3, 5 / 9 - 1 / 4)),
    list("goods_coverage", list(), c(1, 0.9, 7 / 9)))
  for (cs in cases) {
    got <- do.call(a1, c(list(x, cs[[1]]), cs[[2]]))
    keep <- !is.na(cs[[3]])
    expect_equal(got[keep], cs[[3]][keep], tolerance = 1e-14, info = cs[[1]])
  }
})

test_that("Hill numbers of order 0, 1, 2 and Inf are the indices they equal, to the bit", {
  set.seed(23)
  x <- matrix(rpois(40 * 25, 1.5) * rpois(40 * 25, 4), 40, 25,
              dimnames = list(paste0("s", 1:40), NULL))
  x[5, ] <- 0
  x[6, ] <- c(9, rep(0, 24))
  sets <- list(random = x)
  if (requireNamespace("vegan", quietly = TRUE))
    for (d in c("BCI", "dune", "mite")) sets[[d]] <- as.matrix(peer_data(d, "vegan"))
  for (nm in names(sets)) {
    m <- sets[[nm]]
    for (norm in list(NULL, "binary", "none")) {
      a <- function(i, ...) alpha_div(m, i, normalize = norm, cpus = 2, ...)
      info <- paste(nm, if (is.null(norm)) "default" else norm)
      expect_identical(a("hill", q = 0), a("observed"), info = info)
      expect_identical(a("hill"), exp(a("shannon")), info = info)  # q = 1 by default
      expect_identical(a("hill", q = 2), a("inv_simpson"), info = info)
      expect_identical(a("hill", q = Inf), 1 / a("berger_parker"), info = info)
    }
    # and so in one call with other indices
    df <- alpha_div(m, c("hill", "observed", "shannon"), q = 0, cpus = 2)
    expect_identical(df$hill, df$observed, info = nm)
  }
  # near the special orders the general formula takes over, continuously
  h <- a1(x, "hill", q = 1 + 1e-7)
  expect_equal(h, a1(x, "hill", q = 1), tolerance = 1e-5)
  expect_equal(a1(x, "hill", q = 2 + 1e-9), a1(x, "hill", q = 2), tolerance = 1e-7)
})

test_that("each index equals abdiv's function on BCI, dune and mite", {
  skip_if_not_installed("vegan")
  skip_if_not_installed("abdiv")
  # vornix index, the peer's function of one sample
  cases <- list(
    list("pielou_e", abdiv::pielou_e), list("simpson_e", abdiv::simpson_e),
    list("heip_e", abdiv::heip_e), list("mcintosh_e", abdiv::mcintosh_e),
    list("strong", abdiv::strong), list("mcintosh_d", abdiv::mcintosh_d),
    list("berger_parker_d", abdiv::berger_parker_d), list("brillouin_d", abdiv::brillouin_d),
    # abdiv has no Good's coverage: scikit-bio's goods_coverage, 1 - F1 / N
    list("goods_coverage", function(x) 1 - sum(x == 1) / sum(x)),
    # nor Hill numbers: vegan's renyi(hill = TRUE), and Hill's formula
    list("hill", function(x) sum((x / sum(x))^0.5)^2, q = 0.5),
    list("hill", function(x) sum((x / sum(x))^3)^(-1 / 2), q = 3))
  for (set in c("BCI", "dune", "mite")) {
    x <- as.matrix(peer_data(set, "vegan"))
    for (cs in cases) {
      args <- if (length(cs) > 2) list(q = cs[[3]]) else list()
      ours <- unname(do.call(alpha_div, c(list(x, cs[[1]], cpus = 2), args)))
      expect_equal(ours, unname(apply(x, 1, cs[[2]])), tolerance = 1e-12,
                   info = paste(set, cs[[1]], unlist(args)))
    }
    for (q in c(0, 0.5, 1, 2, 3, Inf))
      expect_equal(unname(alpha_div(x, "hill", q = q)),
                   as.vector(vegan::renyi(x, scales = q, hill = TRUE)), tolerance = 1e-12,
                   info = paste(set, "renyi", q))
    # Pielou's J as vegan users write it
    expect_equal(alpha_div(x, "pielou_e"),
                 vegan::diversity(x) / log(vegan::specnumber(x)), tolerance = 1e-12, info = set)
  }
})

test_that("several orders of Hill numbers are renyi()'s profile, each order as alone", {
  skip_if_not_installed("vegan")
  q <- c(0, 0.5, 1, 2, 3, Inf)
  for (set in c("BCI", "dune", "mite")) {
    x <- as.matrix(peer_data(set, "vegan"))
    got <- alpha_div(x, "hill", q = q, cpus = 2)
    expect_s3_class(got, "data.frame")
    expect_named(got, c("hill_0", "hill_0.5", "hill_1", "hill_2", "hill_3", "hill_Inf"))
    expect_identical(rownames(got), rownames(x))
    ref <- vegan::renyi(x, scales = q, hill = TRUE)
    expect_equal(unname(as.matrix(got)), unname(as.matrix(ref)), tolerance = 1e-12, info = set)
    # each column is the single order's result to the bit, at any thread count
    for (j in seq_along(q))
      expect_identical(got[[j]], unname(alpha_div(x, "hill", q = q[j], cpus = 1)),
                       info = paste(set, q[j]))
    expect_identical(alpha_div(x, "hill", q = q, cpus = 1), got, info = set)
  }
  # with other indices, in the order given; the orders in the order given
  x <- rows(c(3, 3), c(1, 2, 7), c(1, 1, 2, 5))
  mixed <- alpha_div(x, c("shannon", "hill", "observed"), q = c(2, 0.25), cpus = 1)
  expect_named(mixed, c("shannon", "hill_2", "hill_0.25", "observed"))
  expect_identical(mixed$hill_2, a1(x, "inv_simpson"))
  expect_identical(mixed$hill_0.25, a1(x, "hill", q = 0.25))
  expect_identical(mixed$shannon, a1(x, "shannon"))
  # one order keeps the vector and the column "hill"
  expect_identical(names(alpha_div(x, c("hill", "observed"), q = 2)), c("hill", "observed"))
  expect_null(dim(alpha_div(x, "hill", q = 2)))
})

test_that("a sample of one taxon gives abdiv's values; an empty one NA", {
  x <- rows(c(5, 0, 0), c(0, 0, 0), c(1, 0, 0))
  got <- alpha_div(x, new_indices, cpus = 1)
  # Pielou's J and Heip's e are 0/0
  want <- data.frame(hill = c(1, NA, 1), pielou_e = c(NaN, NA, NaN), simpson_e = c(1, NA, 1),
                     heip_e = c(NaN, NA, NaN), mcintosh_e = c(1, NA, 1), strong = c(0, NA, 0),
                     goods_coverage = c(1, NA, 0))
  expect_identical(got, want)
  for (ix in new_indices) expect_identical(a1(x, ix), want[[ix]], info = ix)
  for (q in c(0, 0.5, 2, 7, Inf))
    expect_identical(a1(x, "hill", q = q), c(1, NA, 1), info = q)
  skip_if_not_installed("abdiv")
  for (ix in c("pielou_e", "simpson_e", "heip_e", "mcintosh_e", "strong"))
    expect_identical(want[[ix]][1], getExportedValue("abdiv", ix)(c(5, 0, 0)), info = ix)
})

test_that("defaults: relative abundance for the indices of proportions", {
  x <- rows(c(3, 1, 0, 4), c(0, 2, 2, 9), c(5, 5, 1, 1))
  for (ix in c("hill", "pielou_e", "simpson_e", "heip_e"))
    expect_identical(a1(x, ix), a1(x, ix, normalize = "percent"), info = ix)
  # on counts: McIntosh's evenness and Good's coverage; Strong divides by N itself
  expect_false(isTRUE(all.equal(a1(x, "mcintosh_e"), a1(x, "mcintosh_e", normalize = "percent"))))
  expect_identical(a1(x, "goods_coverage"), a1(x, "goods_coverage", normalize = "none"))
  expect_equal(a1(x, "strong"), a1(x, "strong", normalize = "percent"), tolerance = 1e-14)
  # ties do not change Strong's dominance; NA poisons it as it does the sum
  expect_identical(a1(rows(c(2, 5, 2, 5)), "strong"), a1(rows(c(5, 5, 2, 2)), "strong"))
  expect_identical(is.na(a1(rbind(c(1, NA, 3), c(1, 2, 3)), "strong")), c(TRUE, FALSE))
})

test_that("bitwise identical across threads, classes, margins and the many-index path", {
  set.seed(5)
  x <- matrix(rpois(260 * 50, 0.9) * rpois(260 * 50, 3), 260, 50,
              dimnames = list(paste0("s", 1:260), paste0("t", 1:50)))
  x[c(2, 200), ] <- 0
  x[3, ] <- c(4, rep(0, 49))
  tabs <- table_classes_of(t(x))
  for (ix in new_indices) for (q in if (ix == "hill") c(0.5, 1, 3) else 1) {
    info <- paste(ix, q)
    ref <- alpha_div(x, ix, q = q, cpus = 1)
    for (cpus in c(2, 7)) {
      expect_identical(alpha_div(x, ix, q = q, cpus = cpus), ref, info = info)
      for (cls in names(tabs))
        expect_identical(alpha_div(tabs[[cls]], ix, margin = 2, q = q, cpus = cpus), ref,
                         info = paste(info, cls, cpus))
    }
  }
  all <- c(new_indices, "shannon", "ace", "observed", "mcintosh")
  for (cpus in c(1, 3)) for (tab in list(x, tabs$dgCMatrix)) {
    df <- alpha_div(tab, all, margin = if (is.matrix(tab)) 1 else 2, q = 2.5, cpus = cpus)
    for (ix in all)
      expect_identical(df[[ix]], unname(alpha_div(x, ix, q = 2.5, cpus = 1)), info = paste(ix, cpus))
  }
})

test_that("bad q, fractions for Good's coverage and the native entry's own checks", {
  x <- rows(c(1, 2, 3))
  for (v in list(-1, NA, NaN, "2", c(1, 1), c(0, NA), NULL, -Inf, numeric())) {
    msg <- tryCatch({alpha_div(x, "hill", q = v); ""}, error = conditionMessage)
    expect_match(msg, "^`q` must be one or more distinct numbers of at least 0",
                 info = format(v))
    expect_false(grepl("\n", msg))
  }
  # q concerns Hill numbers only
  expect_no_error(alpha_div(x, "shannon", q = -1))
  expect_identical(a1(x, "hill", q = 2L), a1(x, "hill", q = 2))
  props <- x / 6
  expect_error(alpha_div(props, "goods_coverage"),
               "^`x` holds non-integer values .*\"goods_coverage\" needs whole counts")
  expect_error(alpha_div(x, "goods_coverage", normalize = "percent"),
               "^`normalize` = \"percent\" turns counts into fractions")
  expect_no_error(alpha_div(props, c("hill", "pielou_e", "strong", "mcintosh_e")))
  for (v in list(-1, NA_real_))
    expect_error(native_alpha("hill", x, v, norm = "percent"), "order of Hill numbers")
  for (code in invalid_codes("alpha"))
    expect_error(.Call(vornix:::C_alpha_div, code, x, 1L, code_of("normalize", "none"), 1L, NULL),
                 "^Invalid alpha diversity algorithm\\.$")
})

test_that("abdiv's and scikit-bio's spellings and unique starts", {
  x <- rows(c(3, 1, 0, 4), c(0, 2, 2, 9))
  cases <- list(c("mcintosh_d", "mcintosh"), c("berger_parker_d", "berger_parker"),
                c("brillouin_d", "brillouin"), c("Pielou_e", "pielou_e"),
                c("pielou", "pielou_e"), c("heip", "heip_e"), c("goods", "goods_coverage"),
                c("Hill", "hill"), c("str", "strong"), c("McIntosh_E", "mcintosh_e"))
  for (cs in cases) expect_identical(a1(x, cs[1]), a1(x, cs[2]), info = cs[1])
  expect_identical(names(alpha_div(x, c("mcintosh_d", "pielou", "simpson_e"))),
                   c("mcintosh", "pielou_e", "simpson_e"))
})
