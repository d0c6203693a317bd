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

expect_same_biom <- function(ours, theirs) {
  expect_s4_class(ours, "dgCMatrix")
  expect_identical(dimnames(ours), dimnames(theirs))
  expect_equal(as.matrix(ours), as.matrix(theirs), ignore_attr = TRUE)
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
    expect_equal(ours, structure(x, observation_metadata = attr(ours, "observation_metadata"),
                                 sample_metadata = attr(ours, "sample_metadata")))
    theirs <- with_rhdf5(biomformat::read_biom(f))
    expect_same_biom(ours, biomformat::biom_data(theirs))
    expect_equal(attr(ours, "observation_metadata"), biomformat::observation_metadata(theirs))
    expect_equal(attr(ours, "sample_metadata"), biomformat::sample_metadata(theirs),
                 ignore_attr = TRUE)
    expect_equal(read_biom_table(f, as = "phyloseq"), with_rhdf5(phyloseq::import_biom(f)))
  }
  # The HDF5 table is the file's own arrays: nothing reordered or densified.
  expect_identical(read_biom_table(h5)@x, x@x)
  ours <- read_biom_table(dense)
  expect_same_biom(ours, x[1:40, 1:30])
  expect_equal(attr(ours, "observation_metadata"),
               biomformat::observation_metadata(biomformat::read_biom(dense)))
})

test_that("the table goes to vornix with margin = 2 and into containers", {
  skip_if_not_installed("jsonlite")
  f <- biom_example("rich_sparse_otu_table.biom")
  skip_if(!nzchar(f))
  x <- read_biom_table(f)
  dense <- t(as.matrix(x))
  expect_identical(alpha_div(x, "shannon", margin = 2), alpha_div(dense, "shannon"))
  expect_identical(beta_div(x, "bray", margin = 2), beta_div(dense, "bray"))
  skip_if_not_installed("SummarizedExperiment")
  se <- read_biom_table(f, as = "SummarizedExperiment")
  expect_s4_class(se, "SummarizedExperiment")
  expect_identical(SummarizedExperiment::assay(se, "counts"),
                   structure(x, observation_metadata = NULL, sample_metadata = NULL))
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
  expect_equal(read_biom_table(qza), x, ignore_attr = TRUE)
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
