# The one checker of scalar arguments: every scalar argument of the
# user-facing functions gets a one-line error that names it and says what is
# wanted, and a good value passes unchanged.

test_that("bad scalar arguments get one-line errors naming them", {
  x <- rbind(s1 = c(a = 3, b = 3, c = 0), s2 = c(1, 2, 7), s3 = c(0, 4, 2))
  tree <- "((a:1,b:2):1,c:1);"
  d <- beta_div(x, cpus = 1)
  cases <- list(
    list(function(v) beta_div(x, pseudocount = v), list(-1, Inf, NA, "1", c(1, 2)),
         "`pseudocount` must be a single non-negative number."),
    list(function(v) beta_div(x, "minkowski", power = v), list(Inf, NA, "2", NULL),
         "`power` must be a single finite number."),
    list(function(v) unifrac(x, tree, "generalized", alpha = v), list(NaN, -Inf, TRUE),
         "`alpha` must be a single finite number."),
    list(function(v) alpha_div(x, base = v), list(0, -2, 1, Inf, "e"),
         "`base` must be a single positive number other than 1."),
    list(function(v) alpha_div(x, "hill", q = v), list(-0.5, NA, "1", c(1, 1), c(2, -1)),
         "`q` must be one or more distinct numbers of at least 0 (Inf allowed), the orders"),
    list(function(v) alpha_div(x, "ace", cutoff = v), list(0, 1e6 + 1, 2.5, Inf),
         "`cutoff` must be a whole number from 1 to 1000000."),
    list(function(v) alpha_div(x, "fisher", digits = v), list(-1, 16, 0.5),
         "`digits` must be a whole number from 0 to 15."),
    list(function(v) beta_div(x, chunks = v), list(0, 0.5, 1e6 + 1, NA),
         "`chunks` must be NULL or a single whole number of blocks (1 to 1e6)."),
    list(function(v) beta_div(x, cpus = v), list(0, 1025, 1.5, NA, "2"),
         "`cpus` must be a single whole number between 1 and 1024."),
    list(function(v) beta_div(x, margin = v), list(0, 3, 1.5, NA, "1"),
         "`margin` must be 1 (samples are rows) or 2 (samples are columns)."),
    list(function(v) rarefy_counts(x, drop = v), list(NA, 1, "yes", c(TRUE, FALSE)),
         "`drop` must be TRUE or FALSE."),
    list(function(v) rarefy_counts(x, seed = v), list(NA, 1.5, 2^31, "1"),
         "`seed` must be a single whole number (not NA)."),
    list(function(v) rarefaction_curve(x, step = v), list(0, 1.5, Inf, NA),
         "`step` must be NULL or a single whole number, at least 1."),
    list(function(v) rarefaction_curve(x, se = v), list(NA, "TRUE"),
         "`se` must be TRUE or FALSE."),
    list(function(v) pcoa_dist(d, k = v), list(0, 3, 1.5),
         "`k` must be a whole number between 1 and 2 (the number of samples less one)."),
    list(function(v) read_newick(tree, keep_underscores = v), list(NA, 1),
         "`keep_underscores` must be TRUE or FALSE."),
    list(function(v) read_newick(file = v), list(NA_character_, "", 1, c("a", "b")),
         "`file` must be the path of a file, a single character string.")
  )
  for (cs in cases) for (v in cs[[2]])
    expect_one_line_error(function() cs[[1]](v), cs[[3]], info = paste(cs[[3]], format(v)))
})

test_that("the checker passes good values unchanged and says what it wants", {
  check <- vornix:::check_scalar
  expect_identical(check(3L, "k", "whole", 1, 5), 3L)
  expect_identical(check(Inf, "q", lo = 0), Inf)
  expect_null(check(NULL, "step", "whole", lo = 1, null = TRUE))
  expect_identical(check("a", "file", "string"), "a")
  msg <- function(...) tryCatch(check(...), error = conditionMessage)
  expect_identical(msg(NA, "v", "whole", 1, 9), "`v` must be a whole number from 1 to 9.")
  expect_identical(msg(0, "v", "whole", lo = 1, null = TRUE),
                   "`v` must be NULL or a single whole number, at least 1.")
  expect_identical(msg(-1, "v", lo = 0, finite = TRUE), "`v` must be a single non-negative number.")
  expect_identical(msg(2, "v", lo = 0, hi = 1), "`v` must be a single number from 0 to 1.")
  expect_identical(msg(1, "v", lo = 0, above = TRUE, not = 1),
                   "`v` must be a single positive number other than 1.")
  expect_identical(msg(1, "v", "flag"), "`v` must be TRUE or FALSE.")
  expect_identical(msg(1, "v", "string", hint = "a name"),
                   "`v` must be a single character string, a name.")
})
