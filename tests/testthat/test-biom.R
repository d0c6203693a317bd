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
  tree <- read_newick("((GG_OTU_1:1,GG_OTU_2:2):1,(GG_OTU_3:1,(GG_OTU_4:1,GG_OTU_5:3):1):2);",
                      keep_underscores = TRUE)
  expect_identical(dense, t(as.matrix(bare(y))))
  calls <- list(
    alpha = function(t, ...) alpha_div(t, "observed", ...),
    shannon = function(t, ...) alpha_div(t, "shannon", ...),
    beta = function(t, ...) beta_div(t, "bray", ...),
    unifrac = function(t, ...) unifrac(t, tree, "unweighted", ...),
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

# A BIOM 1.0 table written token by token, so that a test can hold what no
# writer would write; `pad` blanks make the file as large as asked.
biom_json_text <- function(data, type = "sparse", taxa = c("t1", "t2"),
                           samples = c("s1", "s2", "s3"), row_meta = "null", pad = 0) {
  rows <- paste0('{"id": "', taxa, '", "metadata": ', row_meta, '}', collapse = ", ")
  cols <- paste0('{"id": "', samples, '", "metadata": null}', collapse = ", ")
  sprintf(paste0('{"id": null, "format": "Biological Observation Matrix 1.0.0", ',
                 '"generated_by": "vornix tests%s", "type": "OTU table", "rows": [%s], ',
                 '"columns": [%s], "matrix_type": "%s", "matrix_element_type": "float", ',
                 '"shape": [%d, %d], "data": %s}'),
          strrep(" ", pad), rows, cols, type, length(taxa), length(samples), data)
}

# The outcome of reading `file`: the table (samples as rows, unmarked), or
# the error or warnings, each checked to be one line naming the file.
read_outcome <- function(file, ...) {
  warned <- character()
  value <- tryCatch(withCallingHandlers(read_biom_table(file, ...), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  msgs <- c(if (inherits(value, "error")) conditionMessage(value), warned)
  for (m in msgs) {
    expect_false(grepl("\n", m), info = m)
    expect_match(m, basename(file), fixed = TRUE, info = m)
  }
  list(error = if (inherits(value, "error")) conditionMessage(value),
       warning = warned, table = if (!inherits(value, "error")) as.matrix(bare(value)))
}

test_that("hostile JSON tables: one reading rule for files of every size", {
  skip_if_not_installed("jsonlite")
  dir <- tmp_dir()
  # data, matrix type, and what reading gives: an error or a warning
  # (regular expressions), or the table of samples x taxa (a list of
  # cells: sample, taxon, value) with a warning when `warning` is given.
  cases <- list(
    ragged_dense = list("[[1, 2, 3], [4, 5]]", "dense",
                        error = "row 2 of its dense data holds 2 values, not 3 \\(one per sample\\)"),
    long_dense = list("[[1, 2, 3, 4], [4, 5, 6]]", "dense", error = "row 1 of its dense data holds 4"),
    null_row = list("[[1, 2, 3], null]", "dense", error = "row 2 of its dense data holds 0"),
    few_rows = list("[[1, 2, 3]]", "dense", error = "its dense data hold 1 row for 2 taxa"),
    pair = list("[[0, 0, 1], [1, 2]]", "sparse",
                error = "entry 2 of its sparse data holds 2 values, not 3 \\(row, column, value\\)"),
    quadruple = list("[[0, 0, 1, 7], [1, 2, 3]]", "sparse", error = "entry 1 of its sparse data holds 4"),
    four_and_two = list("[[0, 0, 1, 7], [1, 2]]", "sparse", error = "entry 1 of its sparse data holds 4"),
    fractional_row = list("[[0.7, 0, 1]]", "sparse", error = "index that is not a whole number"),
    fractional_col = list("[[0, 1.5, 1]]", "sparse", error = "index that is not a whole number"),
    outside = list("[[2, 0, 1]]", "sparse",
                   error = "index that is not a whole number within the table's 2 rows and 3 columns \\(counted from 0\\)"),
    null_index = list("[[null, 0, 1]]", "sparse", error = "index that is not a whole number"),
    null_value = list("[[0, 0, null]]", "sparse",
                      error = "not a count: null \\(NA\\) for taxon \"t1\" in sample \"s1\""),
    null_dense = list("[[1, null, 3], [0, 0, 0]]", "dense",
                      error = "not a count: null \\(NA\\) for taxon \"t1\" in sample \"s2\""),
    nan = list("[[0, 0, NaN]]", "sparse", error = "is not valid JSON"),
    infinity = list("[[0, 0, Infinity]]", "sparse", error = "is not valid JSON"),
    overflow = list("[[0, 0, 1], [1, 2, 1e999]]", "sparse",
                    error = "not a count: Inf for taxon \"t2\" in sample \"s3\""),
    text = list("[[0, 0, \"5\"]]", "sparse", error = "its data are not arrays of numbers"),
    nested = list("[[[0, 0, 1]]]", "sparse", error = "its data are not arrays of numbers"),
    flat = list("[0, 0, 1]", "sparse", error = "its data are not arrays of numbers"),
    negative = list("[[0, 0, -3], [1, 1, 2], [1, 2, -1.5]]", "sparse",
                    warning = paste0("holds 2 negative values \\(the first -3, for taxon \"t1\" ",
                                     "in sample \"s1\"\\); diversity measures assume"),
                    cells = list(c(1, 1, -3), c(2, 2, 2), c(3, 2, -1.5))),
    negative_dense = list("[[1, -2, 3], [0, 0, 0.25]]", "dense",
                          warning = "holds 1 negative value \\(the first -2, for taxon \"t1\" in sample \"s2\"\\)",
                          cells = list(c(1, 1, 1), c(2, 1, -2), c(3, 1, 3), c(3, 2, 0.25))),
    fractions = list("[[0, 0, 0.1], [1, 2, 2.5e-3]]", "sparse",
                     cells = list(c(1, 1, 0.1), c(3, 2, 2.5e-3))),
    empty_dense = list("[]", "dense", cells = list()),
    empty_sparse = list("[ ]", "sparse", cells = list()),
    # A "data" in a taxon's metadata is metadata, not counts.
    metadata_data = list("[]", "dense", row_meta = '{"data": [[0, 1, 5], [1, 1, 9]]}', cells = list()),
    metadata_data_sparse = list("[[1, 0, 4]]", "sparse", row_meta = '{"data": [[0, 1, 5]]}',
                                cells = list(c(1, 2, 4))),
    duplicate_taxa = list("[[0, 0, 1]]", "sparse", taxa = c("t1", "t1"),
                          error = "has duplicate taxon ids \\(\"t1\" appears 2 times\\)"),
    duplicate_samples = list("[[0, 0, 1]]", "sparse", samples = c("s1", "s2", "s1"),
                             error = "has duplicate sample ids \\(\"s1\" appears 2 times\\)"))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- list(case[[1]], case[[2]])
    for (k in c("taxa", "samples", "row_meta")) if (!is.null(case[[k]])) args[[k]] <- case[[k]]
    outcomes <- list()
    # The same table small and beyond 20,000 bytes.
    for (pad in c(0, 25000)) {
      f <- file.path(dir, sprintf("%s_%d.biom", name, pad))
      writeLines(do.call(biom_json_text, c(args, pad = pad)), f)
      if (pad) expect_gt(file.size(f), 25000)
      out <- read_outcome(f)
      if (!is.null(case$error)) {
        expect_match(out$error %||% "(read without an error)", case$error, info = basename(f))
        expect_match(out$error %||% "", "^`file` \\(", info = basename(f))
        next
      }
      expect_null(out$error, info = basename(f))
      if (is.null(case$warning)) expect_length(out$warning, 0L)
      else expect_match(out$warning, case$warning, all = TRUE, info = basename(f))
      want <- matrix(0, 3, 2, dimnames = list(c("s1", "s2", "s3"), c("t1", "t2")))
      for (cell in case$cells) want[cell[1], cell[2]] <- cell[3]
      expect_identical(out$table, want, info = basename(f))
      expect_identical(t(as.matrix(bare(suppressWarnings(read_biom_table(f, taxa_are_rows = TRUE))))),
                       out$table, info = basename(f))
    }
  }
})

test_that("a dense JSON table of many ids and no data is read sparse, without a dense copy", {
  skip_if_not_installed("jsonlite")
  n <- 40000  # a dense 40,000 x 40,000 table would take 12 GB
  f <- tmp_file(".biom")
  writeLines(biom_json_text("[]", "dense", taxa = paste0("t", seq_len(n)),
                            samples = paste0("s", seq_len(n))), f)
  x <- read_biom_table(f)
  expect_s4_class(x, "dgCMatrix")
  expect_identical(dim(x), c(40000L, 40000L))
  expect_identical(length(x@x), 0L)
  expect_identical(colnames(x)[n], "t40000")
})

test_that("hostile HDF5 tables: fractional indices, non-finite or negative values, repeated ids", {
  skip_if_not_installed("rhdf5")
  x <- Matrix::sparseMatrix(i = c(1, 2, 4, 3, 1), j = c(1, 1, 2, 3, 3), x = c(5, 1, 2, 7, 3),
                            dims = c(4, 3), dimnames = list(paste0("t", 1:4), paste0("s", 1:3)))
  dir <- tmp_dir()
  # Each case rewrites datasets of both copies of the table (by sample and
  # by taxon): `change(v, group)` gives the new content of a dataset.
  cases <- list(
    fractional_indptr = list("matrix/indptr", function(v, g) replace(as.double(v), 2, v[2] + 0.5),
                             error = "arrays do not describe a table of 4 taxa and 3 samples"),
    fractional_indices = list("matrix/indices", function(v, g) replace(as.double(v), 1, v[1] + 0.7),
                              error = "arrays do not describe a table"),
    nan = list("matrix/data", function(v, g) replace(v, 2, NaN),
               error = "holds a value that is not a count: NaN for taxon \"t[0-9]\" in sample \"s[0-9]\""),
    infinite = list("matrix/data", function(v, g) replace(v, 1, -Inf),
                    error = "not a count: -Inf for taxon \"t1\" in sample \"s1\""),
    negative = list("matrix/data", function(v, g) replace(v, 1, -5),
                    warning = "holds 1 negative value \\(the first -5, for taxon \"t1\" in sample \"s1\"\\)"),
    duplicate_samples = list("ids", function(v, g) if (g == "sample") c("s1", "s2", "s2") else v,
                             error = "has duplicate sample ids \\(\"s2\" appears 2 times\\)"),
    duplicate_taxa = list("ids", function(v, g) if (g == "observation") c("t1", "t2", "t1", "t4") else v,
                          error = "has duplicate taxon ids \\(\"t1\" appears 2 times\\)"))
  for (name in names(cases)) {
    case <- cases[[name]]
    f <- file.path(dir, paste0(name, ".biom"))
    write_biom_hdf5(x, f, level = 0L)
    for (g in c("observation", "sample")) {
      set <- paste0(g, "/", case[[1]])
      v <- case[[2]](as.vector(rhdf5::h5read(f, set)), g)
      rhdf5::h5delete(f, set)
      rhdf5::h5write(v, f, set)
    }
    for (rows in c(FALSE, TRUE)) {
      out <- read_outcome(f, taxa_are_rows = rows)
      if (!is.null(case$error)) {
        expect_match(out$error %||% "(read without an error)", case$error, info = name)
        next
      }
      expect_match(out$warning, case$warning, info = name)
      want <- as.matrix(x)
      want[1, 1] <- -5
      expect_identical(out$table, if (rows) want else t(want), info = name)
    }
  }
})

test_that("a .qza is read within a bounded size, and an archive inside it is refused", {
  skip_if_not_installed("rhdf5")
  skip_if(!nzchar(Sys.which("zip")))
  dir <- tmp_dir()
  # An artifact holding `fill` as its feature table.
  artifact <- function(name, fill) {
    uuid <- paste0("u-", name)
    dir.create(file.path(dir, uuid, "data"), recursive = TRUE)
    writeLines(c(paste("uuid:", uuid), "type: FeatureTable[Frequency]"),
               file.path(dir, uuid, "metadata.yaml"))
    fill(file.path(dir, uuid, "data", "feature-table.biom"))
    old <- setwd(dir)
    on.exit(setwd(old))
    utils::zip(paste0(name, ".qza"), uuid, flags = "-r9Xq")
    file.path(dir, paste0(name, ".qza"))
  }
  good <- artifact("good", function(f) write_biom_hdf5(biom_counts(60, 25, 10), f))
  # 2 MB of zeros: a zip of some 2 kB.
  bomb <- artifact("bomb", function(f) writeBin(raw(2e6), f))
  nested <- artifact("nested", function(f) file.copy(good, f))
  expect_lt(file.size(bomb), 2e4)
  expect_identical(vornix:::qza_max_size(bomb), 2^26)   # at least 64 MB
  expect_identical(vornix:::qza_max_size(good), max(2^26, 100 * file.size(good)))
  one_line <- function(expr, pattern, file) {
    msg <- conditionMessage(expect_error(expr))
    expect_match(msg, pattern)
    expect_match(msg, basename(file), fixed = TRUE)
    expect_false(grepl("\n", msg))
  }
  old <- options(vornix.qza_max_size = 1e5)
  on.exit(options(old), add = TRUE)
  one_line(read_biom_table(bomb), paste0("holds a feature table of 2000000 bytes or more uncompressed, ",
                                         "above the limit of 100000 bytes.*options\\(vornix.qza_max_size"),
           bomb)
  one_line(read_biom_table(nested), "holds a feature table that is itself a zip archive", nested)
  # Without the option a nested archive is refused all the same.
  options(vornix.qza_max_size = NULL)
  one_line(read_biom_table(nested), "itself a zip archive", nested)
  expect_s4_class(read_biom_table(good), "dgCMatrix")
  # The copy stops at the limit even where the listing would allow more.
  out <- tmp_file()
  expect_identical(vornix:::qza_copy(bomb, "u-bomb/data/feature-table.biom", out, 1000), 1001)
  expect_identical(file.size(out), 1001)
  options(vornix.qza_max_size = "lots")
  expect_error(read_biom_table(good), "`options\\(vornix.qza_max_size\\)` must be a number of bytes")
})

test_that("JSON numbers convert as jsonlite converts them, and every cut of a file is refused cleanly", {
  skip_if_not_installed("jsonlite")
  set.seed(3)
  v <- c(runif(300), rlnorm(300, 0, 6), 1e-300 * runif(50), 123456789012, 0.1, 2.5e-3)
  text <- c(sprintf("%.17g", v), formatC(v, digits = 6, format = "g"))
  n <- length(text)
  data <- paste0("[", paste0("[", (seq_len(n) - 1) %% 2, ", ", (seq_len(n) - 1) %/% 2, ", ",
                             text, "]", collapse = ", "), "]")
  f <- tmp_file(".biom")
  writeLines(biom_json_text(data, samples = paste0("s", seq_len(n / 2))), f)
  expect_gt(file.size(f), 20000)
  x <- read_biom_table(f, taxa_are_rows = TRUE)
  want <- jsonlite::fromJSON(paste0("[", paste(text, collapse = ","), "]"))
  expect_identical(as.vector(as.matrix(bare(x))), want)   # column-major: t1, t2 per sample
  # Cut anywhere, a small file is an error of one line naming it (no crash,
  # no read past the end of the bytes).
  small <- charToRaw(biom_json_text("[[0, 0, 1.5], [1, 2, -2e-3]]"))
  g <- tmp_file(".biom")
  # (Every byte through the data array, which is read natively; every
  # seventh before it.)
  from <- grepRaw("\"data\"", small, fixed = TRUE)
  for (k in unique(c(seq(1, from, by = 7), seq(from, length(small) - 1)))) {
    writeBin(small[seq_len(k)], g)
    msg <- tryCatch({ read_biom_table(g); "read" }, error = conditionMessage)
    expect_match(msg, "^`file` \\(.*\\) (is|has)", info = k)
    expect_false(grepl("\n", msg), info = k)
  }
})
