# BIOM 2.1 (HDF5), BIOM 1.0 (JSON) and QIIME 2 artifacts: content equal to
# biomformat / phyloseq and to the table written, clear errors for bad files.

biom_example <- function(name) system.file("extdata", name, package = "biomformat")

# biomformat reads HDF5 through functions of rhdf5 that it does not import:
# they are found only while rhdf5 is attached.
with_rhdf5 <- function(expr) {
  attached <- "package:rhdf5" %in% search()
  if (!attached) suppressPackageStartupMessages(library(rhdf5))
  on.exit(if (!attached) detach("package:rhdf5"))
  expr
}

# `ours`, samples as rows (the default), against a peer's taxa-as-rows table.
expect_same_biom <- function(ours, theirs) {
  expect_s4_class(ours, "dgCMatrix")
  expect_identical(rev(dimnames(ours)), dimnames(theirs))
  expect_equal(t(as.matrix(ours)), as.matrix(theirs), ignore_attr = TRUE)
}

# The table without the attributes read_biom_table() gives it.
bare <- function(x) {
  attr(x, "observation_metadata") <- attr(x, "sample_metadata") <- attr(x, "taxa_are_rows") <- NULL
  x
}

test_that("biomformat's example files read as biomformat reads them", {
  skip_if_not_installed("biomformat")
  skip_if_not_installed("jsonlite")
  # file, and the file whose biomformat reading it must equal (HDF5 files:
  # also their JSON twins)
  cases <- list(
    c("min_dense_otu_table.biom", "min_dense_otu_table.biom"),
    c("min_sparse_otu_table.biom", "min_sparse_otu_table.biom"),
    c("rich_dense_otu_table.biom", "rich_dense_otu_table.biom"),
    c("rich_sparse_otu_table.biom", "rich_sparse_otu_table.biom"),
    c("min_sparse_otu_table_hdf5.biom", "min_sparse_otu_table.biom"),
    c("rich_sparse_otu_table_hdf5.biom", "rich_sparse_otu_table.biom"),
    c("rich_sparse_otu_table_hdf5.biom", "rich_sparse_otu_table_hdf5.biom"))
  for (case in cases) {
    if (grepl("hdf5", case[1])) skip_if_not_installed("rhdf5")
    ours <- read_biom_table(biom_example(case[1]))
    theirs <- with_rhdf5(biomformat::read_biom(biom_example(case[2])))
    expect_same_biom(ours, biomformat::biom_data(theirs))
    # The file's own layout on request: the same table, transposed.
    rows <- read_biom_table(biom_example(case[1]), taxa_are_rows = TRUE)
    expect_identical(bare(rows), bare(Matrix::t(ours)), info = case[1])
    expect_identical(attr(rows, "taxa_are_rows"), TRUE)
    expect_identical(attr(ours, "taxa_are_rows"), FALSE)
    om <- biomformat::observation_metadata(theirs)
    sm <- biomformat::sample_metadata(theirs)
    expect_equal(attr(ours, "observation_metadata"), om, info = case[1])
    if (is.null(sm)) expect_null(attr(ours, "sample_metadata"))
    else expect_equal(attr(ours, "sample_metadata")[names(sm)], sm, info = case[1])
    # (HDF5 lists the sample metadata alphabetically, JSON in file order.)
    if (case[1] == case[2] && requireNamespace("phyloseq", quietly = TRUE))
      expect_equal(read_biom_table(biom_example(case[1]), as = "phyloseq"),
                   suppressWarnings(with_rhdf5(phyloseq::import_biom(biom_example(case[2])))),
                   info = case[1])
  }
})

test_that("a generated table reads back exactly from HDF5 and JSON, as peers read it", {
  skip_if_not_installed("rhdf5")
  skip_if_not_installed("biomformat")
  skip_if_not_installed("phyloseq")
  x <- biom_counts(500, 200, 30)
  tax <- matrix(paste0(c("k__", "p__", "g__"), rep(seq_len(500), each = 3)), 500, 3,
                byrow = TRUE)
  sm <- data.frame(site = rep(c("gut", "skin"), 100), run = as.character(1:200))
  h5 <- tmp_file(".biom")
  js <- tmp_file(".biom")
  dense <- tmp_file(".biom")
  write_biom_hdf5(x, h5, tax, sm)
  write_biom_json(x, js, tax, sm)
  write_biom_json(x[1:40, 1:30], dense, tax[1:40, ], sm[1:30, ], sparse = FALSE)
  for (f in c(h5, js)) {
    ours <- read_biom_table(f)
    expect_equal(bare(ours), Matrix::t(x))
    expect_equal(bare(read_biom_table(f, taxa_are_rows = TRUE)), x)
    theirs <- with_rhdf5(biomformat::read_biom(f))
    expect_same_biom(ours, biomformat::biom_data(theirs))
    expect_equal(attr(ours, "observation_metadata"), biomformat::observation_metadata(theirs))
    expect_equal(attr(ours, "sample_metadata"), biomformat::sample_metadata(theirs),
                 ignore_attr = TRUE)
    expect_equal(read_biom_table(f, as = "phyloseq"), with_rhdf5(phyloseq::import_biom(f)))
  }
  # The HDF5 table is the file's own arrays, by sample or by taxon as asked:
  # nothing reordered or densified.
  expect_identical(read_biom_table(h5, taxa_are_rows = TRUE)@x, x@x)
  expect_identical(read_biom_table(h5)@x, Matrix::t(x)@x)
  ours <- read_biom_table(dense)
  expect_same_biom(ours, x[1:40, 1:30])
  expect_identical(bare(read_biom_table(dense, taxa_are_rows = TRUE)), bare(Matrix::t(ours)))
  expect_equal(attr(ours, "observation_metadata"),
               biomformat::observation_metadata(biomformat::read_biom(dense)))
})

test_that("the table goes to vornix the right way round without `margin`, and into containers", {
  skip_if_not_installed("jsonlite")
  f <- biom_example("rich_sparse_otu_table.biom")
  skip_if(!nzchar(f))
  x <- read_biom_table(f)                          # samples as rows
  y <- read_biom_table(f, taxa_are_rows = TRUE)    # the file's layout
  dense <- as.matrix(bare(x))                      # samples as rows, unmarked
  expect_identical(dense, t(as.matrix(bare(y))))
  calls <- list(
    alpha = function(t, ...) alpha_div(t, "observed", ...),
    shannon = function(t, ...) alpha_div(t, "shannon", ...),
    beta = function(t, ...) beta_div(t, "bray", ...),
    curve = function(t, ...) rarefaction_curve(t, depth = 1:3, ...),
    rarefy = function(t, ...) as.matrix(bare(rarefy_counts(t, depth = 3, seed = 1, drop = FALSE, ...))))
  one_line_warning <- function(expr) {
    w <- NULL
    val <- withCallingHandlers(expr, warning = function(c) {
      w <<- c(w, conditionMessage(c))
      invokeRestart("muffleWarning")
    })
    expect_length(w, 1L)
    expect_match(w, "`margin = [12]` ignored: `x` has samples as (rows|columns)")
    expect_false(grepl("\n", w))
    val
  }
  for (name in names(calls)) {
    fn <- calls[[name]]
    want <- fn(dense)
    if (name == "rarefy") {
      expect_identical(fn(x), want, info = name)
      expect_identical(fn(y), fn(t(dense), margin = 2), info = name)
      next
    }
    expect_identical(fn(x), want, info = name)                 # no margin needed
    expect_identical(fn(y), want, info = name)                 # nor for the file's layout
    expect_silent(fn(x, margin = 1))
    expect_silent(fn(y, margin = 2))
    # Code written for the taxa-as-rows table (margin = 2) gets a warning and
    # the per-sample answer, not one per taxon.
    expect_identical(one_line_warning(fn(x, margin = 2)), want, info = name)
    expect_identical(one_line_warning(fn(y, margin = 1)), want, info = name)
  }
  expect_identical(one_line_warning(rarefy_counts(x, depth = 3, seed = 1, margin = 2)),
                   rarefy_counts(x, depth = 3, seed = 1))
  # The tables rarefy_counts() returns keep the orientation they came with.
  dropped <- "dropped 2 samples with fewer than 4 reads (the rarefaction depth): Sample2, Sample5."
  expect_message(rx <- rarefy_counts(x, depth = 4, seed = 1), dropped, fixed = TRUE)
  expect_identical(attr(rx, "taxa_are_rows"), FALSE)
  expect_identical(rownames(rx), setdiff(rownames(x), c("Sample2", "Sample5")))
  expect_message(ry <- rarefy_counts(y, depth = 4, seed = 1), dropped, fixed = TRUE)
  expect_identical(attr(ry, "taxa_are_rows"), TRUE)
  expect_identical(alpha_div(ry, "observed"), alpha_div(rx, "observed"))
  # The mark survives what keeps the orientation and is lost by what may
  # change it; the default orientation is then right without it.
  expect_identical(attr(round(x * 2), "taxa_are_rows"), FALSE)
  expect_null(attr(Matrix::t(y), "taxa_are_rows"))
  expect_null(attr(x[, 1:3], "taxa_are_rows"))
  expect_identical(alpha_div(x[, 1:3], "observed"), alpha_div(dense[, 1:3], "observed"))
  expect_silent(alpha_div(Matrix::t(y), "observed"))
  expect_identical(alpha_div(Matrix::t(y), "observed"), alpha_div(dense, "observed"))
  skip_if_not_installed("SummarizedExperiment")
  se <- read_biom_table(f, as = "SummarizedExperiment")
  expect_s4_class(se, "SummarizedExperiment")
  expect_identical(SummarizedExperiment::assay(se, "counts"), bare(y))
  expect_equal(as.data.frame(SummarizedExperiment::rowData(se)),
               attr(x, "observation_metadata"))
  expect_identical(alpha_div(se, "shannon"), alpha_div(dense, "shannon"))
})

test_that("a QIIME 2 feature table (.qza) reads as the BIOM file it holds", {
  skip_if_not_installed("rhdf5")
  skip_if(!nzchar(Sys.which("zip")))
  x <- biom_counts(60, 25, 10)
  dir <- tmp_dir()
  uuid <- "0a1b2c3d-4e5f-6789-abcd-ef0123456789"
  dir.create(file.path(dir, uuid, "data"), recursive = TRUE)
  writeLines(c(paste("uuid:", uuid), "type: FeatureTable[Frequency]",
               "format: BIOMV210DirFmt"), file.path(dir, uuid, "metadata.yaml"))
  write_biom_hdf5(x, file.path(dir, uuid, "data", "feature-table.biom"))
  qza <- file.path(dir, "table.qza")
  old <- setwd(dir)
  utils::zip(qza, uuid, flags = "-r9Xq")
  setwd(old)
  expect_identical(read_biom_table(qza), read_biom_table(file.path(dir, uuid, "data",
                                                                   "feature-table.biom")))
  expect_equal(bare(read_biom_table(qza)), Matrix::t(x))
  expect_equal(bare(read_biom_table(qza, taxa_are_rows = TRUE)), x)
})

test_that("bad files get a one-line error naming the file and the fault", {
  skip_if_not_installed("rhdf5")
  skip_if_not_installed("jsonlite")
  dir <- tmp_dir()
  good <- file.path(dir, "good.biom")
  write_biom_hdf5(biom_counts(200, 100, 20), good, level = 0L)
  bytes <- readBin(good, "raw", file.size(good))
  put <- function(name, content) {
    f <- file.path(dir, name)
    if (is.raw(content)) writeBin(content, f) else writeLines(content, f)
    f
  }
  png <- as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, rep(0, 40)))
  no_biom_qza <- NULL
  if (nzchar(Sys.which("zip"))) {
    dir.create(file.path(dir, "u1", "data"), recursive = TRUE)
    writeLines(c("uuid: u1", "type: Phylogeny[Rooted]"), file.path(dir, "u1", "metadata.yaml"))
    writeLines("(a:1,b:1);", file.path(dir, "u1", "data", "tree.nwk"))
    old <- setwd(dir)
    utils::zip("tree.qza", "u1", flags = "-r9Xq")
    setwd(old)
    no_biom_qza <- file.path(dir, "tree.qza")
  }
  cases <- list(
    list(put("truncated.biom", bytes[seq_len(length(bytes) %/% 2)]), "damaged or truncated"),
    list(put("header_only.biom", bytes[1:600]), "damaged or truncated"),
    list(put("image.biom", png), "is not a BIOM file .*PNG image"),
    list(put("other.json", '{"name": "not a table", "values": [1, 2, 3]}'),
         "is JSON but not a BIOM table"),
    list(put("cut.json", '{"rows": [{"id": "a", "metadata": null}], "columns": [{"id'),
         "is not valid JSON"),
    list(put("empty.biom", raw()), "is empty"),
    list(put("text.biom", "#OTU ID\tS1\nt1\t3"), "is not a BIOM file"),
    list(biom_example("rich_sparse_char.biom"), "not numbers"),
    list(put("damaged.qza", as.raw(c(0x50, 0x4b, 0x03, 0x04, rep(1, 30)))),
         "damaged or truncated zip"),
    list(file.path(dir, "missing.biom"), "does not exist"))
  if (!is.null(no_biom_qza))
    cases <- c(cases, list(list(no_biom_qza,
                                "not a QIIME 2 feature table.*Phylogeny\\[Rooted\\]")))
  for (case in cases) {
    err <- expect_error(read_biom_table(case[[1]]), class = "error")
    msg <- conditionMessage(err)
    expect_match(msg, case[[2]], info = case[[1]])
    expect_match(msg, basename(case[[1]]), fixed = TRUE, info = case[[1]])
    expect_false(grepl("\n", msg), info = case[[1]])
  }
  expect_error(read_biom_table(good, as = "table"), "`as` must be one of")
  expect_error(read_biom_table(3), "`file` must be the path")
})
