# Figures of samples: sample data and groups matched to samples by name,
# the colours and legend of groups, rarefaction curves. Checked on the data
# that the figures draw (ggplot_build() layers, the data frames fortify()
# returns, the calls base graphics records), not on pixels.

dune_data <- function() {
  skip_if_not_installed("vegan")
  e <- new.env()
  utils::data("dune", "dune.env", package = "vegan", envir = e)
  list(x = as.matrix(e$dune), env = e$dune.env)
}

# The low-level calls of a base graphics figure: a list of (name, arguments)
# per recorded call, drawn on a null device. `also` is evaluated on that
# device after the figure (to measure text, say) and returned as "also".
base_calls <- function(expr, also = NULL) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  extra <- also
  calls <- lapply(grDevices::recordPlot()[[1]], function(e) {
    f <- e[[2]][[1]]
    list(name = if (is.list(f)) f$name else "", args = e[[2]][-1])
  })
  structure(calls, also = extra)
}
calls_named <- function(calls, name) Filter(function(cl) cl$name == name, calls)
# The colours of the points drawn (the first points call: the samples).
point_colours <- function(calls) calls_named(calls, "C_plotXY")[[1]]$args[[5]]
# Every string written by text() (labels of curves and legends).
texts_of <- function(calls) unlist(lapply(calls_named(calls, "C_text"), function(cl) cl$args[[2]]))

# Every string of a ggplot's drawn table (axis titles, legend title, keys).
grob_texts <- function(p) {
  grDevices::pdf(NULL)  # ggplotGrob() measures text on a device
  on.exit(grDevices::dev.off())
  g <- ggplot2::ggplotGrob(p)
  out <- character()
  walk <- function(x) {
    # ggplot2 writes the key of missing values as NA, drawn "NA"
    if (inherits(x, "text")) out <<- c(out, ifelse(is.na(x$label), "NA", as.character(x$label)))
    if (inherits(x, "gTree")) for (ch in x$children) walk(ch)
    if (inherits(x, "gtable")) for (ch in x$grobs) walk(ch)
  }
  walk(g)
  out
}

okabe <- unname(grDevices::palette.colors(8, "Okabe-Ito"))

test_that("sample data pair with samples by row names, in any order", {
  d <- dune_data()
  ord <- pcoa_dist(beta_div(d$x, "bray"))
  set.seed(30)
  shuffled <- d$env[sample(nrow(d$env)), ]
  # every sample gets its own row: the values it has in dune.env
  cases <- list(
    list("shuffled", shuffled),
    list("a study's larger table", rbind(shuffled, `99` = shuffled[1, ])),
    list("in order", d$env))
  if (requireNamespace("phyloseq", quietly = TRUE))
    cases <- c(cases, list(list("phyloseq's sample_data()", phyloseq::sample_data(shuffled))))
  for (cs in cases) {
    f <- ggplot2::fortify(ord, data = cs[[2]])
    expect_identical(f$sample, rownames(d$x), info = cs[[1]])
    for (v in names(d$env))
      expect_identical(f[[v]], d$env[[v]], info = paste(cs[[1]], v))
    expect_identical(f[names(as.data.frame(ord))], as.data.frame(ord), info = cs[[1]])
  }
  # without row names of their own (a tibble, a data frame built from
  # columns), rows pair by position
  plain <- data.frame(m = d$env$Management)
  expect_identical(ggplot2::fortify(ord, data = plain)$m, d$env$Management)
  # a distance matrix without labels: by position, whatever the row names
  unlabelled <- ord
  rownames(unlabelled$points) <- NULL
  expect_identical(ggplot2::fortify(unlabelled, data = shuffled)$Management,
                   shuffled$Management)
})

test_that("mismatched sample data and groups are refused in one line naming them", {
  d <- dune_data()
  ord <- pcoa_dist(beta_div(d$x, "bray"))
  env <- d$env
  g <- stats::setNames(as.character(env$Management), rownames(env))
  cases <- list(
    list(function() ggplot2::fortify(ord, data = env[-c(3, 7), ]),
         "`data` has no row for 2 of the 20 samples (\"3\", \"7\")"),
    list(function() ggplot2::fortify(ord, data = data.frame(a = 1:5)),
         "`data` must have one row per sample (20), or row names that are the sample labels"),
    list(function() ggplot2::autoplot(ord, group = g[-1]),
         "`group` has no value for 1 of the 20 samples (\"1\")"),
    list(function() ggplot2::autoplot(ord, group = stats::setNames(g, paste0("s", 1:20))),
         "`group` has no value for 20 of the 20 samples (\"1\", \"2\", \"3\" and 17 more): its names must be the sample labels (it has \"s1\""),
    list(function() ggplot2::autoplot(ord, group = c(g, `1` = "x")),
         "`group` names samples more than once (\"1\")"),
    list(function() ggplot2::autoplot(ord, group = 1:3),
         "`group` must have one value per sample (20)"),
    list(function() ggplot2::autoplot(ord, data = env, group = "Managment"),
         "`group` \"Managment\" is not a column of `data`"),
    list(function() plot(ord, group = g[-2]), "`group` has no value for 1 of the 20"),
    list(function() plot(ord, data = env[-1, ], group = "Use"), "`data` has no row for 1"),
    list(function() plot(ord, group = list(1, 2)), "`group` must be a vector or factor"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (i in seq_along(cases))
    expect_one_line_error(cases[[i]][[1]], cases[[i]][[2]], info = i)
})

test_that("groups colour the right samples, by name, by column or from a data frame", {
  d <- dune_data()
  ord <- pcoa_dist(beta_div(d$x, "bray"))
  want <- okabe[as.integer(d$env$Management)]  # the colour of each sample, in order
  set.seed(31)
  env <- d$env[sample(nrow(d$env)), ]
  named <- stats::setNames(env$Management, rownames(env))
  drawn <- function(p) ggplot2::ggplot_build(p)$data[[1]]$colour
  expect_identical(drawn(ggplot2::autoplot(ord, group = named)), want)
  expect_identical(drawn(ggplot2::autoplot(ord, data = env, group = "Management")), want)
  # a column of a data frame variable is matched by that frame's row names
  expect_identical(drawn(ggplot2::autoplot(ord, group = env$Management)), want)
  expect_identical(drawn(ggplot2::autoplot(ord, group = env[["Management"]])), want)
  # and by position when the frame has none
  plain <- env
  rownames(plain) <- NULL
  expect_identical(drawn(ggplot2::autoplot(ord, group = plain$Management)),
                   okabe[as.integer(plain$Management)])
  # base graphics the same
  for (call in list(quote(plot(ord, group = named)),
                    quote(plot(ord, data = env, group = "Management")),
                    quote(plot(ord, group = env$Management))))
    expect_identical(point_colours(base_calls(eval(call))), want, info = deparse(call))
})

test_that("autoplot(): legend title from the grouping or labs(), NA in grey, unused levels dropped", {
  d <- dune_data()
  ord <- pcoa_dist(beta_div(d$x, "bray"))
  env <- d$env
  mgmt <- env$Management
  title_of <- function(p) ggplot2::ggplot_build(p)$plot$labels$colour
  expect_identical(title_of(ggplot2::autoplot(ord, group = env$Management)), "Management")
  expect_identical(title_of(ggplot2::autoplot(ord, data = env, group = "Use")), "Use")
  expect_identical(title_of(ggplot2::autoplot(ord, group = mgmt)), "mgmt")
  expect_identical(title_of(ggplot2::autoplot(ord, group = factor(mgmt))), "factor(mgmt)")
  # values written out name nothing
  expect_identical(title_of(ggplot2::autoplot(ord, group = rep(c("wet", "dry"), times = 10L))),
                   "group")
  p <- ggplot2::autoplot(ord, group = mgmt) + ggplot2::labs(colour = "How managed")
  expect_true("How managed" %in% grob_texts(p))
  expect_false("mgmt" %in% grob_texts(p))
  # missing groups in a grey that no group has; levels without samples left out
  g <- factor(as.character(mgmt), levels = c("BF", "HF", "NM", "SF", "unused"))
  g[c(2, 5)] <- NA
  built <- ggplot2::ggplot_build(ggplot2::autoplot(ord, group = g))
  cols <- built$data[[1]]$colour
  expect_identical(cols[c(2, 5)], c("#999999", "#999999"))
  expect_identical(cols[-c(2, 5)], okabe[as.integer(g)[-c(2, 5)]])
  expect_false("#999999" %in% okabe)
  keys <- grob_texts(ggplot2::autoplot(ord, group = g))
  expect_true(all(c("BF", "HF", "NM", "SF", "NA") %in% keys))
  expect_false("unused" %in% keys)
  # more than eight groups: the viridis scale, every group its own colour
  many <- rep(LETTERS[1:12], length.out = 20)
  cols <- ggplot2::ggplot_build(ggplot2::autoplot(ord, group = many))$data[[1]]$colour
  expect_identical(cols, grDevices::hcl.colors(12, "viridis")[match(many, LETTERS)])
  expect_length(unique(vornix:::group_colours(12)), 12)
  expect_false(vornix:::na_colour %in% vornix:::group_colours(12))
})

test_that("plot() shows NA groups in grey, in the legend, titled by the grouping", {
  d <- dune_data()
  ord <- pcoa_dist(beta_div(d$x, "bray"))
  g <- d$env$Management
  g[3] <- NA
  calls <- base_calls(plot(ord, group = g))
  cols <- point_colours(calls)
  expect_length(cols, 20L)
  expect_identical(cols[3], "#999999")
  expect_identical(cols[-3], okabe[as.integer(g)[-3]])
  expect_identical(texts_of(calls)[-1], c("BF", "HF", "NM", "SF", "NA"))
  expect_identical(texts_of(calls)[1], "g")  # the legend's title
  calls <- base_calls(plot(ord, group = rep(c("wet", "dry"), times = 10L)))
  expect_identical(texts_of(calls), c("dry", "wet"))  # no title
  # without a group, no legend; with legend = NULL, none either
  expect_length(texts_of(base_calls(plot(ord))), 0L)
  expect_length(texts_of(base_calls(plot(ord, group = g, legend = NULL))), 0L)
})

test_that("pcoa_dist() warns only about axes it was asked for; the help examples run quietly", {
  x <- rbind(s1 = c(3, 3, 0, 1), s2 = c(1, 2, 7, 0), s3 = c(0, 4, 2, 2), s4 = c(6, 0, 1, 3),
             s5 = c(2, 2, 2, 2), s6 = c(9, 1, 0, 0))
  d <- beta_div(x, "bray")
  expect_no_warning(r <- pcoa_dist(d))
  expect_identical(ncol(r$points), sum(r$eig > 0))
  expect_length(r$eig, 5L)
  expect_warning(pcoa_dist(d, 5), "eigenvalues are > 0")
  expect_identical(suppressWarnings(pcoa_dist(d, 5)), r)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (topic in c("plot.vornix_pcoa", "pcoa_dist", "as.data.frame.vornix_pcoa",
                  "plot.vornix_rarecurve"))
    expect_no_warning(utils::example(topic, package = "vornix", character.only = TRUE,
                                     echo = FALSE, local = new.env()))
})

test_that("plot() of curves: one vertical line at the depth, labels apart, groups matched", {
  x <- rbind(a = c(40, 30, 20, 5, 1, 1), b = c(38, 31, 21, 6, 1, 0), c = c(41, 29, 22, 4, 2, 1),
             d = c(200, 100, 50, 20, 1, 1), e = c(3, 2, 1, 0, 0, 0))
  cur <- rarefaction_curve(x)
  calls <- base_calls(plot(cur, depth = 60, label = TRUE),
                      also = 1.2 * graphics::strheight("Ag", cex = 0.7))
  lines <- calls_named(calls, "C_abline")
  expect_length(lines, 1L)
  expect_identical(lines[[1]]$args[[4]], 60)  # v
  expect_null(lines[[1]]$args[[3]])           # no h
  # the richness each curve reaches at 60, as points on that line (e ends before)
  marks <- calls_named(calls, "C_plotXY")
  marks <- marks[[length(marks)]]$args[[1]]
  expect_identical(marks$x, rep(60, 4))
  # (interpolated between the depths of the grid: close to the exact value)
  expect_equal(marks$y, unname(rarefaction_curve(x[1:4, ], depth = 60)$richness), tolerance = 1e-3)
  # labels: one per curve, at least a line of text apart where they share x
  lab <- calls_named(calls, "C_text")[[1]]$args
  expect_identical(lab[[2]], c("a", "b", "c", "d", "e"))
  y <- lab[[1]]$y[1:3]  # a, b, c end close together, in one column
  expect_true(all(diff(sort(y)) >= attr(calls, "also") * (1 - 1e-9)))
  # groups by name: colours of the lines in sample order
  env <- data.frame(site = c("x", "y", "x", NA, "y"), row.names = c("c", "b", "a", "d", "e"))
  calls <- base_calls(plot(cur, group = "site", data = env))
  cols <- vapply(calls_named(calls, "C_plotXY")[-1], function(cl) cl$args[[5]], "")  # after the frame
  expect_identical(cols, c(okabe[1], okabe[2], okabe[1], "#999999", okabe[2]))
  expect_identical(texts_of(calls), c("site", "x", "y", "NA"))
})

test_that("autoplot() of curves draws the curves, the depth, labels apart and groups", {
  skip_if_not_installed("ggplot2")
  x <- rbind(a = c(40, 30, 20, 5, 1, 1), b = c(38, 31, 21, 6, 1, 0), c = c(41, 29, 22, 4, 2, 1),
             d = c(200, 100, 50, 20, 1, 1), e = c(3, 2, 1, 0, 0, 0))
  cur <- rarefaction_curve(x)
  p <- ggplot2::autoplot(cur, depth = 60, label = TRUE, se = TRUE)
  b <- ggplot2::ggplot_build(p)
  geoms <- vapply(p$layers, function(l) class(l$geom)[1], "")
  expect_identical(geoms, c("GeomRibbon", "GeomLine", "GeomVline", "GeomPoint", "GeomText"))
  line <- b$data[[2]]
  expect_identical(nrow(line), nrow(cur))
  expect_identical(b$data[[3]]$xintercept, 60)
  expect_identical(nrow(b$data[[4]]), 4L)
  # a few samples: each its own colour, the legend titled "sample"
  expect_identical(unique(line$colour), okabe[1:5])
  expect_identical(b$plot$labels$colour, "sample")
  text <- b$data[[5]]
  expect_identical(text$label, c("a", "b", "c", "d", "e"))
  yr <- diff(range(c(0, cur$richness)))
  expect_true(all(diff(sort(text$y[1:3])) >= 0.045 * yr * (1 - 1e-9)))
  # groups by name, NA grey, the legend titled by the column
  env <- data.frame(site = c("x", "y", "x", NA, "y"), row.names = c("c", "b", "a", "d", "e"))
  b <- ggplot2::ggplot_build(ggplot2::autoplot(cur, group = "site", data = env))
  cols <- tapply(b$data[[1]]$colour, b$data[[1]]$group, unique)
  expect_identical(as.vector(cols), c(okabe[1], okabe[2], okabe[1], "#999999", okabe[2]))
  expect_identical(b$plot$labels$colour, "site")
  # many samples without groups: one colour, no legend
  many <- rarefaction_curve(matrix(rep(c(5, 3, 2, 1), 9) + 0:35, 9, byrow = TRUE))
  b <- ggplot2::ggplot_build(ggplot2::autoplot(many))
  expect_identical(unique(b$data[[1]]$colour), "grey20")
  expect_error(ggplot2::autoplot(rarefaction_curve(x, se = FALSE), se = TRUE), "^`se` needs")
})
