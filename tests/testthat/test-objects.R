# The containers users hold their tables in (phyloseq, SummarizedExperiment)
# give the numbers of the table inside them; other classes get an error that
# names what is accepted.

# The table `r` in the container `obj`'s class, for comparing rarefaction.
restore <- function(obj, r) {
  if (inherits(obj, "otu_table")) phyloseq::otu_table(r, taxa_are_rows = phyloseq::taxa_are_rows(obj))
  else { phyloseq::otu_table(obj) <- phyloseq::otu_table(r, taxa_are_rows = phyloseq::taxa_are_rows(obj)); obj }
}

ext <- function(f) system.file("extdata", f, package = "vornix")
example_counts <- function() {
  m <- as.matrix(utils::read.csv(ext("example_counts.csv"), row.names = 1))
  m[1:10, ]  # samples are rows
}
example_tree <- function() read_newick(file = ext("example_tree.nwk"), keep_underscores = TRUE)

# phyloseq() puts the taxa in the tree's tip order: the reference is the
# table inside the object, read with its orientation.
ps_table <- function(ps) {
  list(x = methods::as(phyloseq::otu_table(ps), "matrix"),
       margin = if (phyloseq::taxa_are_rows(ps)) 2 else 1)
}

test_that("phyloseq objects give the numbers of their table, either orientation", {
  skip_if_not_installed("phyloseq")
  m <- example_counts()
  tree <- example_tree()
  samples <- utils::read.csv(ext("example_samples.csv"), row.names = 1)[rownames(m), , drop = FALSE]
  for (rows in c(TRUE, FALSE)) {
    otu <- phyloseq::otu_table(if (rows) t(m) else m, taxa_are_rows = rows)
    ps <- phyloseq::phyloseq(otu, phyloseq::sample_data(samples), phyloseq::phy_tree(tree))
    info <- paste("taxa_are_rows =", rows)
    for (what in list(ps, otu)) {
      tab <- ps_table(what)
      x <- tab$x
      mg <- tab$margin
      expect_identical(alpha_div(what, "shannon"), alpha_div(x, "shannon", margin = mg),
                       info = info)
      # `margin` is the object's
      expect_identical(alpha_div(what, "shannon", margin = 3 - mg),
                       alpha_div(x, "shannon", margin = mg), info = info)
      expect_identical(alpha_div(what, c("observed", "chao1_bc", "fisher")),
                       alpha_div(x, c("observed", "chao1_bc", "fisher"), margin = mg),
                       info = info)
      for (metric in c("bray", "jaccard", "aitchison"))
        expect_identical(beta_div(what, metric), beta_div(x, metric, margin = mg),
                         info = paste(info, metric))
      expect_identical(beta_div(what, "bray", pairs = cbind("S01", "S03")),
                       beta_div(x, "bray", margin = mg, pairs = cbind("S01", "S03")))
      expect_identical(unifrac(what, tree, method = "weighted"),
                       unifrac(x, tree, method = "weighted", margin = mg), info = info)
      expect_identical(rarefy_counts(what, depth = 100, seed = 3, drop = FALSE),
                       restore(what, rarefy_counts(x, depth = 100, seed = 3, margin = mg,
                                                   drop = FALSE)))
    }
    # The object's tree is used when none is given.
    x <- ps_table(ps)$x
    mg <- ps_table(ps)$margin
    expect_identical(alpha_div(ps, "faith"), alpha_div(x, "faith", margin = mg, tree = tree),
                     info = info)
    for (method in c("unweighted", "generalized"))
      expect_identical(unifrac(ps, method = method),
                       unifrac(x, tree, method = method, margin = mg), info = info)
    expect_error(unifrac(otu), "`tree` is needed")
  }
})

test_that("rarefying a phyloseq object keeps its other components", {
  skip_if_not_installed("phyloseq")
  m <- example_counts()
  tree <- example_tree()
  samples <- utils::read.csv(ext("example_samples.csv"), row.names = 1)[rownames(m), , drop = FALSE]
  taxa <- matrix(rep(c("Firmicutes", "Bacteroidetes"), length.out = ncol(m)),
                 dimnames = list(colnames(m), "Phylum"))
  depth <- sort(rowSums(m))[3]  # two samples fall below it
  short <- names(which(rowSums(m) < depth))
  for (rows in c(TRUE, FALSE)) {
    otu <- phyloseq::otu_table(if (rows) t(m) else m, taxa_are_rows = rows)
    ps <- phyloseq::phyloseq(otu, phyloseq::sample_data(samples),
                             phyloseq::tax_table(taxa), phyloseq::phy_tree(tree))
    tab <- ps_table(ps)
    ref <- suppressMessages(rarefy_counts(tab$x, depth = depth, seed = 9, margin = tab$margin))
    expect_message(r <- rarefy_counts(ps, depth = depth, seed = 9), short[1])
    expect_s4_class(r, "phyloseq")
    expect_identical(phyloseq::taxa_are_rows(r), rows)
    expect_identical(methods::as(phyloseq::otu_table(r), "matrix"), ref)
    expect_identical(phyloseq::sample_names(r), setdiff(rownames(m), short))
    expect_identical(methods::as(phyloseq::sample_data(r), "data.frame"),
                     methods::as(phyloseq::sample_data(ps), "data.frame")[!rownames(m) %in% short, , drop = FALSE])
    expect_identical(phyloseq::tax_table(r), phyloseq::tax_table(ps))
    expect_identical(phyloseq::phy_tree(r), phyloseq::phy_tree(ps))
    # drop = FALSE keeps every sample
    expect_identical(phyloseq::nsamples(rarefy_counts(ps, depth = depth, seed = 9, drop = FALSE)),
                     nrow(m))
  }
})

test_that("SummarizedExperiment objects give the numbers of their counts assay", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("Matrix")
  m <- example_counts()
  tree <- example_tree()
  cols <- data.frame(habitat = rep(c("gut", "soil"), 5), row.names = rownames(m))
  sparse <- methods::as(t(m), "CsparseMatrix")
  for (assay in list(t(m), sparse)) {
    se <- SummarizedExperiment::SummarizedExperiment(
      list(logs = log1p(t(m)), counts = assay), colData = cols)
    info <- class(assay)[1]
    expect_identical(alpha_div(se, "shannon"), alpha_div(m, "shannon"), info = info)
    expect_identical(alpha_div(se, c("observed", "chao1")),
                     alpha_div(m, c("observed", "chao1")), info = info)
    expect_identical(alpha_div(se, "faith", tree = tree), alpha_div(m, "faith", tree = tree))
    expect_identical(beta_div(se, "bray"), beta_div(m, "bray"), info = info)
    expect_identical(unifrac(se, tree), unifrac(m, tree), info = info)
    depth <- sort(rowSums(m))[2]
    r <- suppressMessages(rarefy_counts(se, depth = depth, seed = 4))
    expect_s4_class(r, "SummarizedExperiment")
    # a sparse assay stays sparse; the other assays and the column data follow
    expect_identical(class(SummarizedExperiment::assay(r, "counts")), class(assay))
    ref <- suppressMessages(rarefy_counts(m, depth = depth, seed = 4))
    expect_identical(unname(as.matrix(SummarizedExperiment::assay(r, "counts"))) + 0,
                     unname(t(ref)) + 0)
    expect_identical(colnames(r), rownames(ref))
    expect_identical(as.data.frame(SummarizedExperiment::colData(r)),
                     cols[rownames(ref), , drop = FALSE])
    expect_identical(SummarizedExperiment::assay(r, "logs"), log1p(t(m))[, rownames(ref)])
  }
  # without an assay named "counts", the first assay
  first <- SummarizedExperiment::SummarizedExperiment(list(abundance = t(m), logs = log1p(t(m))))
  expect_identical(alpha_div(first, "shannon"), alpha_div(m, "shannon"))
  expect_error(alpha_div(SummarizedExperiment::SummarizedExperiment()), "without any assay")
  odd <- SummarizedExperiment::SummarizedExperiment(list(counts = as.data.frame(t(m))))
  expect_error(beta_div(odd), "assay of class \"data.frame\"")
})

test_that("a SummarizedExperiment whose assay is not numeric gets an error naming `x`", {
  skip_if_not_installed("SummarizedExperiment")
  m <- t(example_counts())
  tree <- example_tree()
  calls <- list(
    alpha_div = function(x) alpha_div(x, "shannon"),
    beta_div = function(x) beta_div(x, "bray"),
    unifrac = function(x) unifrac(x, tree),
    rarefy_counts = function(x) rarefy_counts(x, 10, seed = 1)
  )
  assays <- list(character = matrix(as.character(m), nrow(m), dimnames = dimnames(m)),
                 complex = m + 0i)
  for (type in names(assays)) {
    se <- SummarizedExperiment::SummarizedExperiment(list(counts = assays[[type]]))
    for (name in names(calls))
      expect_one_line_error(function() calls[[name]](se),
                            paste0("`x` has an assay of ", type, " values"),
                            info = paste(name, type))
  }
  # logical assays are read as before
  lgl <- SummarizedExperiment::SummarizedExperiment(list(counts = m > 0))
  expect_identical(alpha_div(lgl, "observed"), alpha_div(t(m) > 0, "observed"))
})

test_that("other classes get one error that names what is accepted", {
  for (x in list(list(1, 2), 1:10, "a", factor("a"))) {
    err <- tryCatch(alpha_div(x), error = identity)
    msg <- conditionMessage(err)
    expect_match(msg, "^`x` must be a numeric matrix, .*phyloseq object or a SummarizedExperiment; got an object of class")
    expect_false(grepl("\n", msg))
    for (f in list(function(x) beta_div(x), function(x) unifrac(x, "(a:1,b:1);"),
                   function(x) rarefy_counts(x)))
      expect_error(f(x), msg, fixed = TRUE)
  }
  expect_error(alpha_div(data.frame(a = 1, b = "x")), "`x` has a non-numeric column \"b\"")
})

test_that("no export masks one of the packages microbiome users attach", {
  ours <- getNamespaceExports("vornix")
  peers <- c("vegan", "phyloseq", "ape", "Matrix", "slam", "stats", "utils", "base",
             "GUniFrac", "picante", "abdiv", "biomformat")
  # The one mask the README names: picante's unifrac(comm, tree), whose
  # documented call gives picante's numbers through vornix's unifrac() (tested
  # below).
  masked <- list(picante = "unifrac")
  checked <- 0
  for (pkg in peers) {
    if (!requireNamespace(pkg, quietly = TRUE)) next
    checked <- checked + 1
    expected <- if (is.null(masked[[pkg]])) character(0) else masked[[pkg]]
    expect_identical(intersect(ours, getNamespaceExports(pkg)), expected, info = pkg)
  }
  expect_gte(checked, 3)  # stats, utils and base at least
  expect_false(any(c("rarefy", "read_tree") %in% ours))
})

test_that("picante's documented unifrac(comm, tree) gives picante's numbers through vornix", {
  skip_if_not_installed("picante")
  e <- new.env()
  utils::data("phylocom", package = "picante", envir = e)
  comm <- e$phylocom$sample
  tree <- e$phylocom$phylo
  theirs <- picante::unifrac(comm, tree)
  ours <- vornix::unifrac(comm, tree)
  expect_equal(as.vector(ours), as.vector(theirs), tolerance = 1e-14)
  expect_identical(attr(ours, "Labels"), attr(theirs, "Labels"))
  # also with the taxa in another order than the tree's tips
  shuffled <- comm[, rev(seq_len(ncol(comm)))]
  expect_equal(as.vector(vornix::unifrac(shuffled, tree)), as.vector(theirs), tolerance = 1e-14)
})

test_that("the documented calls keep working and arguments come in one order", {
  m <- example_counts()
  tree <- example_tree()
  expect_identical(unifrac(m, tree, method = "weighted"),
                   unifrac(x = m, tree = tree, method = "weighted", margin = 1))
  expect_identical(alpha_div(m, "shannon"), alpha_div(x = m, index = "shannon"))
  expect_identical(names(formals(unifrac)),
                   c("x", "tree", "method", "margin", "alpha", "pairs", "chunks", "cpus",
                     "file", "depth", "iterations", "seed"))
  expect_identical(names(formals(beta_div)),
                   c("x", "metric", "margin", "normalize", "pseudocount", "power", "pairs",
                     "chunks", "cpus", "file", "depth", "iterations", "seed"))
  expect_identical(names(formals(alpha_div)),
                   c("x", "index", "margin", "normalize", "tree", "cutoff", "digits", "base",
                     "q", "cpus", "depth", "iterations", "seed", "sd"))
  expect_identical(names(formals(rarefy_counts)),
                   c("x", "depth", "margin", "seed", "drop", "cpus"))
  expect_identical(names(formals(read_newick)), c("text", "file", "keep_underscores"))
  expect_error(unifrac(m), "`tree` is needed")
  expect_error(beta_div(m, chunks = 0), "`chunks` must be NULL or a single whole number")
  expect_error(beta_div(m, pairs = 1, chunks = 2), "cannot be combined with `pairs`")
})

test_that("numeric data frames are taken as the matrix they hold, by every function", {
  m <- example_counts()
  tree <- example_tree()
  df <- as.data.frame(m)
  tdf <- as.data.frame(t(m))
  expect_identical(alpha_div(df, c("shannon", "chao1", "faith"), tree = tree),
                   alpha_div(m, c("shannon", "chao1", "faith"), tree = tree))
  expect_identical(alpha_div(tdf, "observed", margin = 2), alpha_div(m, "observed"))
  expect_identical(beta_div(df, "bray"), beta_div(m, "bray"))
  expect_identical(beta_div(tdf, "jaccard", margin = 2), beta_div(m, "jaccard"))
  expect_identical(beta_div(df, "bray", pairs = cbind("S01", "S02")),
                   beta_div(m, "bray", pairs = cbind("S01", "S02")))
  expect_identical(unifrac(df, tree, "weighted"), unifrac(m, tree, "weighted"))
  expect_identical(rarefy_counts(df, depth = 100, seed = 1, drop = FALSE),
                   as.data.frame(rarefy_counts(m, depth = 100, seed = 1, drop = FALSE)))
  # logical columns are taken as a logical matrix is
  expect_identical(beta_div(as.data.frame(m > 0), "jaccard"), beta_div(m > 0, "jaccard"))
  # a column of another type is named
  bad <- cbind(data.frame(Site = rownames(m), Habitat = factor("gut")), df)
  for (f in list(function(x) alpha_div(x), function(x) beta_div(x),
                 function(x) unifrac(x, tree), function(x) rarefy_counts(x)))
    expect_error(f(bad), "^`x` has non-numeric columns \"Site\", \"Habitat\"; keep only the abundance columns")
  expect_error(beta_div(bad[, -2]), "^`x` has a non-numeric column \"Site\";")
})

test_that("vegan's data sets, which are data frames, give vegan's numbers", {
  skip_if_not_installed("vegan")
  for (name in c("BCI", "dune", "mite", "varespec")) {
    d <- peer_data(name, "vegan")
    expect_s3_class(d, "data.frame")
    expect_equal(as.vector(beta_div(d, "bray")), as.vector(vegan::vegdist(d, "bray")),
                 tolerance = 1e-12, info = name)
    expect_identical(attr(beta_div(d, "bray"), "Labels"), rownames(as.matrix(d)), info = name)
    expect_equal(alpha_div(d, "shannon"), vegan::diversity(d), tolerance = 1e-12, info = name)
  }
})
