# Names of indices, metrics, methods and normalizations: peers' spellings,
# suggestions, ambiguity, and the names that mean something else in vegan or
# phyloseq.

names_table <- function() {
  rbind(s1 = c(3, 3, 0, 1, 5), s2 = c(1, 2, 7, 0, 0), s3 = c(0, 4, 2, 2, 1),
        s4 = c(6, 0, 1, 3, 2))
}
names_tree <- "((a:1,b:2):1,(c:1,(d:0.5,e:1):2):0.5);"

# 26 samples and 300 taxa of GlobalPatterns, with their (rooted) tree.
phyloseq_subset <- function() {
  e <- new.env()
  utils::data("GlobalPatterns", package = "phyloseq", envir = e)
  gp <- e$GlobalPatterns
  phyloseq::prune_taxa(phyloseq::taxa_names(gp)[1:300], gp)
}

# Evaluates `expr` without the notes on peers' names.
quiet <- function(expr) {
  op <- options(vornix.quiet = TRUE)
  on.exit(options(op))
  expr
}

test_that("peers' spellings give the very result of the vornix name", {
  x <- names_table()
  colnames(x) <- letters[1:5]
  al <- function(i) alpha_div(x, i, cpus = 1)
  bd <- function(m) beta_div(x, m, cpus = 1)
  uf <- function(m) unifrac(x, names_tree, m, cpus = 1)
  nz <- function(n) beta_div(x, "bray", normalize = n, cpus = 1)
  cases <- list(
    list(bd, "braycurtis", "bray"), list(bd, "Bray-Curtis", "bray"),
    list(bd, "bray_curtis", "bray"), list(bd, "euclidian", "euclidean"),
    list(bd, "robust.aitchison", "robust_aitchison"), list(bd, "maximum", "chebyshev"),
    list(bd, "binary", "jaccard"), list(bd, "Wave.Hedges", "wave_hedges"),
    list(bd, "BRAY", "bray"), list(bd, "morisita-horn", "horn"),
    list(al, "Shannon", "shannon"), list(al, "InvSimpson", "inv_simpson"),
    list(al, "S.chao1", "chao1_bc"), list(al, "S.obs", "observed"),
    list(al, "specnumber", "observed"), list(al, "fisher.alpha", "fisher"),
    list(al, "inverse_simpson", "inv_simpson"), list(al, "Observed", "observed"),
    list(al, "ACE", "ace"),
    list(uf, "normalised", "normalized"), list(uf, "VAW", "variance_adjusted"),
    list(uf, "d_VAW", "variance_adjusted"), list(uf, "d_UW", "unweighted"),
    list(uf, "unifrac", "unweighted"), list(uf, "wunifrac", "normalized"),
    list(uf, "generalised", "generalized"), list(uf, "Weighted", "weighted"),
    list(nz, "total", "percent"), list(nz, "pa", "binary"), list(nz, "normalize", "unit"),
    list(nz, "CLR", "clr"))
  quiet(for (cs in cases) {
    expect_identical(cs[[1]](cs[[2]]), cs[[1]](cs[[3]]), info = cs[[2]])
  })
  # the result is labelled with vornix's own name
  expect_identical(attr(bd("robust.aitchison"), "method"), "robust_aitchison")
  expect_identical(attr(uf("VAW"), "method"), "variance-adjusted weighted UniFrac")
})

test_that("unknown names get suggestions, ambiguous ones their candidates", {
  x <- names_table()
  colnames(x) <- letters[1:5]
  cases <- list(
    list(function() beta_div(x, "braycurtus"), "metric", "did you mean \"bray\"\\?"),
    list(function() beta_div(x, "jacard"), "metric", "did you mean \"jaccard\"\\?"),
    list(function() beta_div(x, "eucledian"), "metric", "did you mean \"euclidean\"\\?"),
    list(function() alpha_div(x, "shanon"), "index", "did you mean \"shannon\"\\?"),
    list(function() alpha_div(x, c("observed", "simson")), "index",
         "did you mean \"simpson\"\\?"),
    list(function() unifrac(x, names_tree, "weigthed"), "method",
         "did you mean \"weighted\"\\?"),
    list(function() unifrac(x, names_tree, "normalised_"), "method",
         "did you mean \"normalized\"\\?"),
    list(function() beta_div(x, "bray", normalize = "binery"), "normalize",
         "did you mean \"binary\"\\?"),
    list(function() beta_div(x, "j"), "metric",
         "\"j\" is ambiguous: it starts \"jaccard\", \"jsd\" and \"jensen_shannon\""),
    list(function() alpha_div(x, "S"), "index",
         "\"S\" is ambiguous: it starts \"shannon\", \"simpson\", \"simpson_e\", \"squares\" and \"strong\""),
    list(function() alpha_div(x, "chao"), NA, NA),  # an alias, not a prefix
    list(function() beta_div(x, "m"), "metric", "ambiguous"),
    list(function() beta_div(x, "xyzzy"), "metric", "must be one of: .*; got \"xyzzy\"\\.$"))
  quiet(for (cs in cases) {
    if (is.na(cs[[2]])) {
      expect_no_error(cs[[1]]())
      next
    }
    msg <- tryCatch({cs[[1]](); ""}, error = conditionMessage)
    expect_match(msg, paste0("^`", cs[[2]], "` "), info = cs[[3]])
    expect_match(msg, cs[[3]], info = cs[[3]])
    expect_false(grepl("\n", msg))
  })
  # a prefix of names that all mean one measure is that measure
  expect_identical(beta_div(x, "jen"), beta_div(x, "jsd"))
  expect_identical(beta_div(x, "morisita_h"), beta_div(x, "horn"))
  # an exact name wins over the longer names it starts
  expect_identical(attr(quiet(beta_div(x, "morisita")), "method"), "morisita")
  # a start of one name and of the longer names that extend it is that name,
  # so that a new name never takes a start away from the name it extends
  expect_identical(alpha_div(x, "simp"), alpha_div(x, "simpson"))
  expect_identical(alpha_div(x, "mcint"), alpha_div(x, "mcintosh"))
  expect_identical(attr(quiet(beta_div(x, "moris")), "method"), "morisita")
  expect_identical(alpha_div(x, "simpson_"), alpha_div(x, "simpson_e"))
})

test_that("a name that means something else in vegan or phyloseq is noted once", {
  x <- names_table()
  colnames(x) <- letters[1:5]
  old <- vornix:::cache$noted
  on.exit(assign("noted", old, envir = vornix:::cache))
  assign("noted", NULL, envir = vornix:::cache)
  cases <- list(
    list(function() beta_div(x, "jaccard"), "\"jaccard\" is Jaccard on presence.*\"ruzicka\""),
    list(function() beta_div(x, "canberra"), "\"canberra\" is not divided"),
    list(function() beta_div(x, "clark"), "\"clark\" is not divided"),
    list(function() beta_div(x, "morisita"), "\"morisita\" keeps negative values"),
    list(function() alpha_div(x, "Chao1"), "\"chao1\" is the classic Chao1.*\"chao1_bc\""),
    list(function() unifrac(x, names_tree, "weighted"), "phyloseq's UniFrac\\(weighted = TRUE\\)"))
  for (cs in cases) {
    expect_message(d1 <- cs[[1]](), cs[[2]], class = "vornix_peer_note")
    expect_message(d2 <- cs[[1]](), NA)  # once per session
    expect_identical(d1, d2)
  }
  assign("noted", NULL, envir = vornix:::cache)
  quiet(expect_message(alpha_div(x, "chao1"), NA))
  expect_message(alpha_div(x, "chao1"), "classic")
  # names whose meaning is the peers' say nothing
  for (m in c("bray", "ruzicka", "sorensen", "horn", "euclidean"))
    expect_message(beta_div(x, m), NA)
  expect_message(alpha_div(x, c("shannon", "chao1_bc", "observed")), NA)
})

test_that("morisita warns on non-integer data as vegan::vegdist() does", {
  x <- names_table()
  msg <- "^results may be meaningless with non-integer data in method \"morisita\"$"
  quiet({
    expect_warning(beta_div(x, "morisita"), NA)
    expect_warning(beta_div(x / 3, "morisita"), msg)
    expect_warning(beta_div(x, "morisita", normalize = "percent"), msg)
    expect_warning(beta_div(x / 3, "morisita", normalize = "binary"), NA)
    expect_warning(beta_div(x / 3, "bray"), NA)
    skip_if_not_installed("Matrix")
    skip_if_not_installed("slam")
    for (tab in table_classes_of(x / 3))
      expect_warning(beta_div(tab, "morisita"), msg, info = class(tab)[1])
    for (tab in table_classes_of(x))
      expect_warning(beta_div(tab, "morisita"), NA, info = class(tab)[1])
  })
  skip_if_not_installed("vegan")
  expect_warning(vegan::vegdist(x / 3, "morisita"), "non-integer data in method")
})

test_that("each row of ?beta_div's table of vegan's names gives vegan's numbers", {
  skip_if_not_installed("vegan")
  sets <- c("dune", "BCI", "varespec", "mite")
  e <- new.env()
  utils::data(list = sets, package = "vegan", envir = e)
  vd <- function(x, ...) as.vector(suppressWarnings(vegan::vegdist(x, ...)))
  bd <- function(x, ...) as.vector(quiet(suppressWarnings(beta_div(x, ...))))  # as vd()
  either <- function(x) {
    s <- alpha_div(x, "observed")
    as.vector((as.dist(outer(s, s, "+")) + beta_div(x, "hamming")) / 2)
  }
  cases <- list(
    list("bray", function(x) vd(x, "bray"), function(x) bd(x, "bray")),
    list("manhattan", function(x) vd(x, "manhattan"), function(x) bd(x, "manhattan")),
    list("euclidean", function(x) vd(x, "euclidean"), function(x) bd(x, "euclidean")),
    list("horn", function(x) vd(x, "horn"), function(x) bd(x, "horn")),
    list("gower", function(x) vd(x, "gower"), function(x) bd(x, "gower")),
    list("jaccard", function(x) vd(x, "jaccard"), function(x) bd(x, "ruzicka")),
    list("binary jaccard", function(x) vd(x, "jaccard", binary = TRUE),
         function(x) bd(x, "jaccard")),
    list("dist binary", function(x) as.vector(dist(x, "binary")), function(x) bd(x, "jaccard")),
    list("binary bray", function(x) vd(x, "bray", binary = TRUE), function(x) bd(x, "sorensen")),
    list("binary manhattan", function(x) vd(x, "manhattan", binary = TRUE),
         function(x) bd(x, "manhattan", normalize = "binary")),
    list("binary horn", function(x) vd(x, "horn", binary = TRUE),
         function(x) bd(x, "horn", normalize = "binary")),
    list("canberra", function(x) vd(x, "canberra"), function(x) bd(x, "canberra") / either(x)),
    list("clark", function(x) vd(x, "clark"), function(x) bd(x, "clark") / sqrt(either(x))),
    list("morisita", function(x) vd(x, "morisita"), function(x) pmax(bd(x, "morisita"), 0)),
    list("chord", function(x) vd(x, "chord"), function(x) bd(x, "euclidean", normalize = "unit")),
    list("hellinger", function(x) vd(x, "hellinger"),
         function(x) sqrt(bd(x, "squared_chord", normalize = "percent"))),
    list("aitchison", function(x) vd(x, "aitchison", pseudocount = 1),
         function(x) bd(x, "aitchison")),
    list("robust.aitchison", function(x) vd(x, "robust.aitchison"),
         function(x) bd(x, "robust.aitchison")),
    list("maximum", function(x) as.vector(dist(x, "maximum")), function(x) bd(x, "chebyshev")))
  for (set in sets) {
    x <- as.matrix(e[[set]])
    for (cs in cases)
      expect_equal(cs[[3]](x), cs[[2]](x), tolerance = 1e-12, info = paste(set, cs[[1]]))
  }
  # The rows that differ from vornix's plain name differ on these data.
  dune <- as.matrix(e$dune)
  expect_true(any(bd(dune, "morisita") < 0))
  expect_gt(max(abs(bd(dune, "jaccard") - vd(dune, "jaccard"))), 0.1)
  expect_gt(max(abs(bd(dune, "canberra") - vd(dune, "canberra"))), 1)
  # vegan stops on zeros where vornix adds its pseudocount
  expect_error(vegan::vegdist(dune, "aitchison"), "pseudocount")
})

test_that("each row of ?alpha_div's table gives vegan's and phyloseq's numbers", {
  skip_if_not_installed("vegan")
  e <- new.env()
  utils::data(list = c("dune", "BCI", "mite"), package = "vegan", envir = e)
  for (set in c("dune", "BCI", "mite")) {
    x <- as.matrix(e[[set]])
    er <- suppressWarnings(vegan::estimateR(x))  # its standard errors
    cases <- list(
      list("shannon", vegan::diversity(x), "shannon", 1e-12),
      list("simpson", vegan::diversity(x, "simpson"), "simpson", 1e-12),
      list("invsimpson", vegan::diversity(x, "invsimpson"), "inv_simpson", 1e-12),
      list("specnumber", vegan::specnumber(x), "observed", 0),
      list("S.obs", er["S.obs", ], "observed", 0),
      list("S.chao1", er["S.chao1", ], "chao1_bc", 1e-12),
      list("S.ACE", er["S.ACE", ], "ace", 1e-12),
      # vegan's uniroot() stops at its default tolerance
      list("fisher.alpha", vegan::fisher.alpha(x), "fisher", 1e-5),
      list("renyi hill", as.vector(vegan::renyi(x, scales = 0.5, hill = TRUE)), "hill", 1e-12,
           list(q = 0.5)),
      list("Pielou's J", vegan::diversity(x) / log(vegan::specnumber(x)), "pielou_e", 1e-12))
    for (cs in cases)
      expect_equal(unname(quiet(do.call(alpha_div, c(list(x, cs[[3]]), cs[5][[1]])))),
                   unname(cs[[2]]), tolerance = cs[[4]], info = paste(set, cs[[1]]))
  }
  skip_if_not_installed("phyloseq")
  gp <- phyloseq_subset()
  ours <- quiet(alpha_div(gp, c("observed", "chao1_bc", "ace", "shannon", "simpson",
                                "inv_simpson", "fisher")))
  theirs <- phyloseq::estimate_richness(gp, measures = c("Observed", "Chao1", "ACE",
                                        "Shannon", "Simpson", "InvSimpson", "Fisher"))
  pairs <- c(observed = "Observed", chao1_bc = "Chao1", ace = "ACE", shannon = "Shannon",
             simpson = "Simpson", inv_simpson = "InvSimpson", fisher = "Fisher")
  for (ix in names(pairs))
    expect_equal(ours[[ix]], theirs[[pairs[[ix]]]],
                 tolerance = if (ix == "fisher") 1e-5 else 1e-12, info = ix)
  # phyloseq's "Chao1" is not the classic form that vornix calls "chao1"
  classic <- quiet(alpha_div(gp, "Chao1"))
  expect_gt(max(abs(classic / theirs$Chao1 - 1)), 0.01)
})

test_that("phyloseq's distance names map to the documented vornix calls", {
  skip_if_not_installed("phyloseq")
  skip_if_not_installed("vegan")
  gp <- phyloseq_subset()
  pd <- function(m, ...) as.vector(phyloseq::distance(gp, method = m, ...))
  cases <- list(
    list("bray", pd("bray"), beta_div(gp, "bray")),
    list("jaccard", pd("jaccard"), beta_div(gp, "ruzicka")),
    list("binary jaccard", pd("jaccard", binary = TRUE), quiet(beta_div(gp, "jaccard"))),
    list("jsd", pd("jsd"), beta_div(gp, "jsd")),
    list("unifrac", pd("unifrac"), vornix::unifrac(gp)),
    list("wunifrac", pd("wunifrac"), vornix::unifrac(gp, method = "normalized")),
    list("wunifrac alias", pd("wunifrac"), vornix::unifrac(gp, method = "wunifrac")),
    list("UniFrac(normalized = FALSE)",
         as.vector(phyloseq::UniFrac(gp, weighted = TRUE, normalized = FALSE)),
         quiet(vornix::unifrac(gp, method = "weighted"))))
  for (cs in cases)
    expect_equal(as.vector(cs[[3]]), cs[[2]], tolerance = 1e-12, info = cs[[1]])
})

test_that("the help pages state defaults and peers' behaviour as they are", {
  db <- tools::Rd_db("vornix")
  skip_if(length(db) == 0L, "help pages not installed")
  text <- vapply(db, function(rd) {
    out <- utils::capture.output(tools::Rd2txt(rd, fragment = FALSE,
                                               options = list(underline_titles = FALSE)))
    gsub("\\s+", " ", paste(out, collapse = " "))
  }, "")
  # threads: the option, else the cores this session may use, never "all cores"
  expect_false(any(grepl("all cores|every core", text)), info = names(text)[grepl("all cores|every core", text)])
  expect_match(text[["pcoa_dist.Rd"]], "availableCores")
  # chunks work: no page says they must be NULL
  expect_false(any(grepl("for now", text)))
  # phyloseq's rarefy_even_depth() draws with replacement by default
  expect_match(text[["rarefy_counts.Rd"]], "rarefy_even_depth\\(\\)\\W* with \\W*replace = FALSE")
  # case-insensitive matching is documented for every selector
  for (page in c("alpha_div.Rd", "beta_div.Rd", "unifrac.Rd"))
    expect_match(text[[page]], "ignoring case", info = page)
})

test_that("the R view of the native name table agrees with it and with behaviour", {
  native <- .Call(vornix:::C_measures)
  expect_named(native, c("normalize", "beta", "alpha", "unifrac"))
  for (family in names(native)) {
    rows <- native[[family]]
    f <- vornix:::measures(family)
    own <- if (is.null(rows$synonym)) rep(TRUE, length(rows$name)) else !rows$synonym
    # every name of the table, and every alias, is a choice that resolves
    expect_identical(names(f$choices), rows$name, info = family)
    for (nm in c(rows$name, names(f$aliases))) {
      target <- if (nm %in% names(f$aliases)) f$aliases[[nm]] else nm
      expect_identical(vornix:::match_measure(nm, family, "x"), unname(f$choices[[target]]),
                       info = paste(family, nm))
    }
    expect_true(all(f$aliases %in% rows$name), info = family)
    expect_true(all(names(f$notes) %in% rows$name[own]), info = family)
    # a measure's own name resolves to itself; a synonym to an own name of its code
    expect_identical(unname(f$choices[own]), rows$name[own], info = family)
    expect_true(all(rows$code[match(f$choices[!own], rows$name)] == rows$code[!own]))
    # codes are unique, but for a measure that is another one after a fixed normalization
    fixed <- if (is.null(rows$fixed)) rep(FALSE, length(own)) else rows$fixed
    expect_false(anyDuplicated(rows$code[own & !fixed]) > 0, info = family)
    expect_identical(unname(f$code), rows$code[own], info = family)
    # the normalization named for a measure is one of the table's
    if (!is.null(f$normalize))
      expect_true(all(f$normalize %in% native$normalize$name), info = family)
  }
  norm <- vornix:::measures("normalize")
  expect_identical(names(norm$code)[norm$code == 0L], "none")

  x <- names_table()
  colnames(x) <- letters[1:5]
  frac <- x / 3
  neg <- x
  neg[2, 3] <- -1
  beta <- vornix:::measures("beta")
  quiet(for (m in names(beta$code)) {
    d <- beta_div(x, m, cpus = 1)
    expect_identical(attr(d, "method"), m, info = m)
    if (beta$fixed[[m]]) {
      # Aitchison distances: the metric of the same code after their normalization
      same <- names(beta$code)[beta$code == beta$code[[m]] & !beta$fixed]
      expect_identical(as.vector(d), as.vector(beta_div(x, same, normalize = beta$normalize[[m]],
                                                        cpus = 1)), info = m)
      expect_error(beta_div(x, m, normalize = "unit"), "`normalize` must be NULL or", info = m)
      next
    }
    # the default normalization is the one the table names
    expect_identical(d, beta_div(x, m, normalize = beta$normalize[[m]], cpus = 1), info = m)
    # presence metrics look only at which taxa are present
    if (beta$presence[[m]])
      expect_equal(as.vector(d), as.vector(beta_div(x, m, normalize = "binary", cpus = 1)),
                   info = m)
    # only measures of either sign take negative values silently
    warned <- FALSE
    withCallingHandlers(beta_div(neg, m, normalize = "none", cpus = 1), warning = function(w) {
      if (grepl("negative entries", conditionMessage(w))) warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    expect_identical(warned, !beta$signed[[m]], info = m)
    # measures of counts warn on fractions
    if (beta$counts[[m]]) expect_warning(beta_div(frac, m), "non-integer data", info = m)
    else expect_no_warning(beta_div(frac, m))
  })
  expect_true(any(beta$normalize == "percent") && any(beta$signed) && any(beta$presence) &&
              any(beta$counts) && any(beta$fixed))

  alpha <- vornix:::measures("alpha")
  quiet(for (i in setdiff(names(alpha$code), "faith")) {
    expect_identical(alpha_div(x, i, cpus = 1),
                     alpha_div(x, i, normalize = alpha$normalize[[i]], cpus = 1), info = i)
    if (alpha$whole[[i]]) expect_error(alpha_div(frac, i), "needs whole counts", info = i)
    else expect_no_error(alpha_div(frac, i))
  })
  # the defaults of alpha_div()'s extra arguments are the table's
  args <- formals(alpha_div)
  for (i in names(alpha$extra)[!is.na(alpha$extra) & alpha$extra != "tree"]) {
    arg <- alpha$extra[[i]]
    default <- eval(args[[arg]])
    if (is.na(alpha$extra_default[[i]])) expect_null(default, info = arg)
    else expect_identical(as.double(default), alpha$extra_default[[i]], info = arg)
    # a value below the table's range is refused, naming the argument
    below <- stats::setNames(list(alpha$extra_min[[i]] - 1), arg)
    expect_error(do.call(alpha_div, c(list(x, i), below)), paste0("^`", arg, "` must be"),
                 info = arg)
  }
  # a normalization that leaves fractions is refused by the whole-count estimators
  quiet(for (n in names(norm$code))
    if (norm$whole[[n]]) expect_no_error(alpha_div(x, "chao1", normalize = n))
    else expect_error(alpha_div(x, "chao1", normalize = n), "turns counts into fractions", info = n))

  uf <- vornix:::measures("unifrac")
  for (m in names(uf$code)) {
    d <- quiet(unifrac(x, names_tree, m, alpha = 0.5))
    expect_identical(attr(d, "method"), if (is.na(uf$param[[m]])) uf$label[[m]]
                     else sprintf("%s (%s = 0.5)", uf$label[[m]], uf$param[[m]]), info = m)
  }
})
