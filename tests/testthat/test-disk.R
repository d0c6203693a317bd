# Distances written to an HDF5 file in blocks: bits equal to the in-memory
# call, resuming, refusing other inputs and foreign files, reading back
# whole or in part, and principal coordinates streamed from the file.

skip_if_not_installed("rhdf5")
skip_if_not_installed("Matrix")

# A sparse table of 300 samples (columns) and a tree over its taxa.
disk_fixture <- function(n = 300, taxa = 120, seed = 7) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(taxa, n, density = 0.15, rand.x = function(k) ceiling(rexp(k) * 9))
  dimnames(x) <- list(paste0("t", seq_len(taxa)), paste0("S", seq_len(n)))
  tree <- if (requireNamespace("ape", quietly = TRUE)) ape::rtree(taxa, tip.label = rownames(x))
  list(x = x, tree = tree)
}

# Blocks of about 2,000 pairs: the 44,850 pairs of 300 samples take 23.
small_blocks <- function(path, precision = "double") dist_file(path, precision, block_memory = 16000)

values_of <- function(d) as.vector(unclass(d))

blocks_of <- function(path) {
  fid <- rhdf5::H5Fopen(path, "H5F_ACC_RDONLY")
  on.exit(rhdf5::H5Fclose(fid))
  as.integer(rhdf5::h5read(fid, "blocks"))
}

test_that("distances written to a file are bitwise the in-memory ones, for any thread count", {
  f <- disk_fixture()
  cases <- list(
    bray = function(file, cpus) beta_div(f$x, "bray", margin = 2, cpus = cpus, file = file),
    aitchison = function(file, cpus) beta_div(f$x, "aitchison", margin = 2, cpus = cpus, file = file),
    unweighted = function(file, cpus) unifrac(f$x, f$tree, margin = 2, cpus = cpus, file = file),
    weighted = function(file, cpus) unifrac(f$x, f$tree, "weighted", margin = 2, cpus = cpus,
                                            file = file))
  for (name in names(cases)) {
    if (name %in% c("unweighted", "weighted") && is.null(f$tree)) next
    ref <- cases[[name]](NULL, 2)
    for (cpus in c(1, 3)) {
      path <- tempfile(fileext = ".h5")
      h <- cases[[name]](small_blocks(path), cpus)
      expect_s3_class(h, "vornix_dist_file")
      expect_gt(h$n_blocks, 10)
      expect_identical(h$size, 300L)
      expect_identical(h$labels, colnames(f$x))
      expect_identical(as.dist(h), ref, info = paste(name, cpus))
      expect_true(all(blocks_of(path) == 1L))
      unlink(path)
    }
  }
})

test_that("single precision holds every distance to float precision, in half the space", {
  f <- disk_fixture()
  ref <- beta_div(f$x, "bray", margin = 2)
  p1 <- tempfile(fileext = ".h5")
  p2 <- tempfile(fileext = ".h5")
  on.exit(unlink(c(p1, p2)))
  h1 <- beta_div(f$x, "bray", margin = 2, file = dist_file(p1, "single"))
  beta_div(f$x, "bray", margin = 2, file = p2)
  got <- values_of(as.dist(h1))
  expect_true(all(abs(got - values_of(ref)) <= abs(values_of(ref)) * 2^-24))
  expect_false(identical(got, values_of(ref)))
  expect_identical(h1$precision, "single")
  expect_lt(file.size(p1), 0.6 * file.size(p2))
})

test_that("a run killed after some blocks resumes to the bits of an uninterrupted run", {
  skip_if_not_installed("callr")
  f <- disk_fixture()
  data <- tempfile(fileext = ".rds")
  path <- tempfile(fileext = ".h5")
  whole <- tempfile(fileext = ".h5")
  on.exit(unlink(c(data, path, whole)))
  saveRDS(f, data)
  # The child kills itself (SIGKILL: no clean-up of any kind) once its third
  # block is marked complete.
  res <- tryCatch(callr::r(function(data, path) {
    library(vornix)
    f <- readRDS(data)
    options(vornix.disk_block_written = function(k) {
      if (k == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
    })
    unifrac(f$x, f$tree, "unweighted", margin = 2, cpus = 2,
            file = dist_file(path, block_memory = 16000))
  }, args = list(data, path), env = c(callr::rcmd_safe_env(),
     R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))), error = identity)
  expect_s3_class(res, "error")
  expect_identical(blocks_of(path)[1:4], c(1L, 1L, 1L, 0L))
  partial <- read_dist_file(path)
  expect_identical(partial$blocks_done, 3L)
  expect_output(print(partial), "Incomplete: 3 of 23 blocks written")
  expect_one_line_error(function() as.dist(partial), "`m` is incomplete: 20 of 23 blocks")
  # The same call computes only the 20 missing blocks.
  written <- integer()
  withr_hook <- options(vornix.disk_block_written = function(k) written <<- c(written, k))
  on.exit(options(withr_hook), add = TRUE)
  h <- unifrac(f$x, f$tree, "unweighted", margin = 2, cpus = 1,
               file = dist_file(path, block_memory = 16000))
  expect_identical(written, 4:23)
  options(withr_hook)
  ref <- unifrac(f$x, f$tree, "unweighted", margin = 2,
                 file = dist_file(whole, block_memory = 16000))
  expect_identical(as.dist(h), as.dist(ref))
  expect_identical(as.dist(h), unifrac(f$x, f$tree, "unweighted", margin = 2))
  # A complete file: nothing is computed again.
  written <- integer()
  options(vornix.disk_block_written = function(k) written <<- c(written, k))
  unifrac(f$x, f$tree, "unweighted", margin = 2, file = dist_file(path, block_memory = 16000))
  expect_length(written, 0)
})

test_that("a block that fails loses nothing already written", {
  f <- disk_fixture()
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  old <- options(vornix.disk_block_written = function(k) if (k == 5) stop("disk full"))
  expect_error(beta_div(f$x, "bray", margin = 2, file = small_blocks(path)), "disk full")
  options(old)
  expect_identical(blocks_of(path)[1:6], c(rep(1L, 5), 0L))
  h <- beta_div(f$x, "bray", margin = 2, file = small_blocks(path))
  expect_identical(as.dist(h), beta_div(f$x, "bray", margin = 2))
})

test_that("resuming with other inputs is refused, naming what differs", {
  f <- disk_fixture()
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  unifrac(f$x, f$tree, margin = 2, file = path)
  other <- f$x
  other[1, 1] <- other[1, 1] + 1
  tree2 <- f$tree
  tree2$edge.length[1] <- tree2$edge.length[1] * 2
  prefix <- sprintf("`file` \"%s\" holds distances of another", path)
  expect_one_line_error(function() unifrac(other, f$tree, margin = 2, file = path),
                        paste(prefix, "table"), "table")
  expect_one_line_error(function() unifrac(f$x, tree2, margin = 2, file = path),
                        paste(prefix, "tree"), "tree")
  expect_one_line_error(function() unifrac(f$x, f$tree, "weighted", margin = 2, file = path),
                        paste(prefix, "measure or parameters"), "method")
  expect_one_line_error(function() beta_div(f$x, "bray", margin = 2, file = path),
                        paste(prefix, "tree"), "beta")
  expect_one_line_error(function() unifrac(f$x, f$tree, margin = 2,
                                           file = dist_file(path, "single")),
                        paste(prefix, "measure or parameters"), "precision")
  # The file is left as it was.
  expect_identical(as.dist(read_dist_file(path)), unifrac(f$x, f$tree, margin = 2))
})

test_that("truncated, foreign and missing files get a one-line error and are not overwritten", {
  f <- disk_fixture(60)
  path <- tempfile(fileext = ".h5")
  text <- tempfile(fileext = ".h5")
  other <- tempfile(fileext = ".h5")
  on.exit(unlink(c(path, text, other)))
  beta_div(f$x, "bray", margin = 2, file = path)
  size <- file.size(path)
  con <- file(path, "r+b")
  seek(con, floor(size / 2), rw = "write")
  truncate(con)
  close(con)
  writeLines("not a table", text)
  rhdf5::h5createFile(other)
  rhdf5::h5write(1:10, other, "counts")
  cases <- list(
    list(path, "truncated or damaged"),
    list(text, "is not an HDF5 file"),
    list(other, "is an HDF5 file that vornix did not write"))
  for (cs in cases) {
    shown <- sprintf("\"%s\"", cs[[1]])
    expect_one_line_error(function() read_dist_file(cs[[1]]),
                          paste0("`path` ", shown), cs[[2]])
    err <- tryCatch(beta_div(f$x, "bray", margin = 2, file = cs[[1]]), error = conditionMessage)
    expect_match(err, cs[[2]], fixed = TRUE)
  }
  expect_identical(readLines(text), "not a table")
  expect_identical(as.integer(rhdf5::h5read(other, "counts")), 1:10)
  expect_one_line_error(function() read_dist_file(tempfile()), "`path` \"")
})

test_that("the file follows its documented layout", {
  f <- disk_fixture(40)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  ref <- beta_div(f$x, "jaccard", margin = 2)
  beta_div(f$x, "jaccard", margin = 2, file = path)
  a <- rhdf5::h5readAttributes(path, "/")
  expect_identical(a$format, "vornix distances")
  expect_identical(as.integer(a$size), 40L)
  expect_identical(a$method, "jaccard")
  expect_identical(as.integer(a$complete), 1L)
  expect_identical(as.vector(rhdf5::h5read(path, "dist")), values_of(ref))
  expect_identical(as.vector(rhdf5::h5read(path, "labels")), colnames(f$x))
})

test_that("dist_subset() reads the distances of some samples, in the order asked", {
  f <- disk_fixture()
  ref <- beta_div(f$x, "bray", margin = 2)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(f$x, "bray", margin = 2, file = small_blocks(path))
  full <- as.matrix(ref)
  picks <- list(c("S5", "S2", "S300", "S17"), c(9, 1, 250), 1:300, c(3, 4))
  for (s in picks) {
    want <- stats::as.dist(full[s, s])
    got <- dist_subset(h, s)
    expect_identical(values_of(got), values_of(want), info = paste(s, collapse = ","))
    expect_identical(attr(got, "Labels"), attr(want, "Labels"))
    expect_identical(values_of(dist_subset(ref, s)), values_of(want))
  }
  keep <- rep(c(TRUE, FALSE, FALSE), 100)
  expect_identical(values_of(dist_subset(h, keep)), values_of(stats::as.dist(full[keep, keep])))
  expect_identical(attr(dist_subset(h, "S1"), "Size"), 1L)
  expect_one_line_error(function() dist_subset(h, c("S1", "nope")), "`samples` names samples that")
  expect_one_line_error(function() dist_subset(h, c(1, 1)), "`samples` names a sample twice")
  expect_one_line_error(function() dist_subset(h, 301), "`samples` must hold sample positions")
})

test_that("dist_subset() copies the pairs natively: the same bits and attributes for any threads", {
  set.seed(31)
  x <- matrix(rexp(450 * 6), 450, dimnames = list(paste0("s", 1:450), NULL))
  d <- beta_div(x, "euclidean", cpus = 1)
  full <- as.matrix(d)
  picks <- list(sample(450, 300), 450:1, rep(c(TRUE, FALSE), 225), c(7, 2), 5, integer(0))
  for (s in picks) {
    want <- stats::as.dist(full[s, s, drop = FALSE])
    runs <- lapply(1:3, function(cpus) dist_subset(d, s, cpus = cpus))
    info <- paste(utils::head(s), collapse = ",")
    expect_identical(values_of(runs[[1]]), values_of(want), info = info)
    expect_identical(runs[[2]], runs[[1]], info = info)
    expect_identical(runs[[3]], runs[[1]], info = info)
    expect_identical(attr(runs[[1]], "Labels"), rownames(full)[s], info = info)
    expect_identical(attributes(runs[[1]])[c("class", "Diag", "Upper", "method", "call")],
                     list(class = "dist", Diag = FALSE, Upper = FALSE, method = "euclidean",
                          call = attr(d, "call")), info = info)
  }
  # Integer distances come back as doubles, as before.
  di <- stats::as.dist(matrix(1:16, 4))
  storage.mode(di) <- "integer"
  expect_identical(values_of(dist_subset(di, c(4, 1))), as.double(stats::as.dist(matrix(1:16, 4))[3]))
  # The native entry refuses indices that would read outside the distances.
  native <- list(list(d, 450, c(1L, 1L), "The samples must be distinct."),
                 list(d, 450, c(1L, 451L), "The samples must lie between 1 and 450."),
                 list(d, 450, c(0L, 3L), "The samples must lie between 1 and 450."),
                 list(d, 450, c(NA, 3L), "The samples must lie between 1 and 450."),
                 list(d, 451, 1:3, "The distances must be a double vector of the pairs of 451"),
                 list(d, 450, c(1, 2), "The samples must be an integer vector."))
  for (cs in native)
    expect_error(.Call(vornix:::C_dist_subset, cs[[1]], cs[[2]], cs[[3]], 2L), cs[[4]],
                 fixed = TRUE)
})

test_that("as.dist() of a file too large for memory says what it needs", {
  f <- disk_fixture(60)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(f$x, "bray", margin = 2, file = path)
  if (!file.exists("/proc/meminfo")) skip("available memory is only known on Linux")
  big <- h
  big$size <- 3000000L  # 36 TB of distances
  expect_one_line_error(function() as.dist(big),
                        "as.dist(): the distances of 3,000,000 samples need 32.7 TB of memory")
  expect_output(print(h), "bray between 60 samples: 1,770 pairs in double precision")
})

test_that("file is checked before any work", {
  f <- disk_fixture(30)
  expect_one_line_error(function() beta_div(f$x, margin = 2, file = 3), "`file` must be the path")
  expect_one_line_error(function() beta_div(f$x, margin = 2, pairs = 1:3, file = tempfile()),
                        "`file` receives all pairs; it cannot be combined with `pairs`.")
  expect_one_line_error(function() dist_file("a.h5", precision = "half"), "`precision`")
  expect_one_line_error(function() dist_file("a.h5", block_memory = 10), "`block_memory` must be")
  expect_one_line_error(function() beta_div(f$x, margin = 2,
                                            file = file.path(tempfile(), "x.h5")),
                        "`file` is in a folder that does not exist")
})

test_that("blocks computed under a future plan are written as they arrive", {
  skip_if_not_installed("future")
  f <- disk_fixture()
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  h <- beta_div(f$x, "ruzicka", margin = 2, chunks = 6, file = path)
  expect_identical(h$n_blocks, 6L)
  expect_identical(as.dist(h), beta_div(f$x, "ruzicka", margin = 2))
})

test_that("principal coordinates streamed from the file match the in-memory ones", {
  # 5,000 samples: the ten largest eigenvalues agree to 1e-6 relative (about
  # 1e-8 here), the coordinates to 1e-3 of their largest (about 5e-5).
  set.seed(3)
  n <- 5000
  x <- Matrix::rsparsematrix(400, n, density = 0.05, rand.x = function(k) ceiling(rexp(k) * 9))
  x[1, ] <- 1  # no empty sample
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  d <- beta_div(x, "bray", margin = 2, cpus = 2)
  h <- beta_div(x, "bray", margin = 2, cpus = 2, file = dist_file(path, block_memory = 2^25))
  expect_identical(as.dist(h), d)
  ref <- pcoa_dist(d, k = 10, cpus = 2)
  old <- options(vornix.block_memory = 2^25)  # four blocks per pass
  on.exit(options(old), add = TRUE)
  got <- vornix:::pcoa_dist_file(h, 10, cpus = 2, stream = TRUE)
  expect_lt(max(abs(got$eig - ref$eig) / abs(ref$eig)), 1e-6)
  expect_equal(got$trace, ref$trace, tolerance = 1e-12)
  expect_lt(max(abs(abs(got$points) - abs(ref$points))), 1e-3 * max(abs(ref$points)))
  # The same bits on another thread count.
  again <- vornix:::pcoa_dist_file(h, 10, cpus = 1, stream = TRUE)
  expect_identical(again$eig, got$eig)
  # In memory when the distances fit: pcoa_dist()'s own solution.
  expect_identical(pcoa_dist(h, k = 10, cpus = 2), ref)
})

test_that("PERMANOVA and dispersion from a file are bitwise those of the dist, in any reads", {
  f <- disk_fixture()
  d <- beta_div(f$x, "bray", margin = 2)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(f$x, "bray", margin = 2, file = small_blocks(path))
  set.seed(11)
  env <- data.frame(g = sample(c("a", "b", "c"), 300, TRUE), ph = rnorm(300),
                    row.names = colnames(f$x))
  old <- options(vornix.block_memory = NULL)
  on.exit(options(old), add = TRUE)
  same_test <- function(a, b, info) {
    attr(a, "heading") <- attr(b, "heading") <- NULL
    expect_identical(b, a, info = info)
  }
  # Reads of whole files, of several rows, and of single rows (1 KiB: the
  # 64 chunks of the dispersion sums are then read in parts).
  for (bytes in list(NULL, 24000, 1024)) {
    options(vornix.block_memory = bytes)
    for (cpus in c(1, 2)) {
      info <- paste(if (is.null(bytes)) "default" else bytes, "bytes,", cpus, "threads")
      for (rhs in c("g", "g + ph")) {
        set.seed(5)
        a <- permanova(stats::as.formula(paste("d ~", rhs)), env, permutations = 99,
                       by = "margin", cpus = cpus)
        set.seed(5)
        b <- permanova(stats::as.formula(paste("h ~", rhs)), env, permutations = 99,
                       by = "margin", cpus = cpus)
        same_test(a, b, paste(rhs, info))
      }
      set.seed(5)
      a <- dispersion_test(d, env$g, type = "centroid", permutations = 99, cpus = cpus)
      set.seed(5)
      b <- dispersion_test(h, env$g, type = "centroid", permutations = 99, cpus = cpus)
      a$call <- b$call <- a$dist <- b$dist <- NULL
      expect_identical(b, a, info = info)
    }
  }
  # The Mantel test reads the file into memory.
  set.seed(3)
  a <- mantel_test(d, stats::dist(t(as.matrix(f$x))), permutations = 49)
  set.seed(3)
  b <- mantel_test(h, stats::dist(t(as.matrix(f$x))), permutations = 49)
  a$call <- b$call <- NULL
  expect_identical(b, a)
})

test_that("the rows of a file are read in ranges that cover them, past integer positions", {
  n <- 100000L  # 5e9 pairs
  r <- vornix:::row_ranges(n, 2^27, cuts = c(1000L, 70000L))
  rows <- do.call(rbind, r)
  expect_identical(rows[1, 1], 0L)
  expect_identical(rows[nrow(rows), 2], n)
  expect_identical(rows[-1, 1], rows[-nrow(rows), 2])
  expect_true(all(c(1000L, 70000L) %in% rows[, 2]))
  pairs <- vornix:::row_start(rows[, 2], n) - vornix:::row_start(rows[, 1], n)
  expect_true(all(pairs <= 2^27 | rows[, 2] - rows[, 1] == 1))
  expect_identical(sum(pairs), n * (n - 1) / 2)
})

test_that("the native steps of the tests on a file refuse rows that do not fit their values", {
  n <- 10L
  vals <- runif(45)
  g <- rep(1:2, 5)
  perm <- matrix(c(10:1, 1:10), 2, byrow = TRUE)
  sums <- structure(matrix(0, 3, 2), total = c(0, 0))
  rows_call <- function(v, rows, s = sums) .Call(vornix:::C_permanova_rows, v, rows, n, NULL,
                                                 g, perm, s, 1L)
  cen_call <- function(v, rows, cuts, part) .Call(vornix:::C_centroid_rows, v, rows, n, g,
                                                  cuts, part, 1L)
  bad <- list(
    function() rows_call(vals[1:20], c(0L, 5L)),          # 35 pairs needed
    function() rows_call(vals, c(3L, 11L)),
    function() rows_call(vals, c(5L, 2L)),
    function() rows_call(vals, c(0, 10)),
    function() rows_call(vals, c(0L, 10L), matrix(0, 3, 1)),
    function() cen_call(vals, c(0L, 10L), c(0L, 4L), matrix(0, n, 1)),
    function() cen_call(vals, c(0L, 10L), c(0L, 6L, 3L, 10L), matrix(0, n, 3)),
    function() cen_call(vals, c(0L, 10L), c(0L, 10L), matrix(0, n, 2)))
  for (i in seq_along(bad)) expect_error(bad[[i]](), info = paste("case", i))
  # Whole rows in two calls give the bits of one.
  one <- rows_call(vals, c(0L, 10L))
  two <- rows_call(vals[-(1:30)], c(4L, 10L), rows_call(vals[1:30], c(0L, 4L)))
  expect_identical(two, one)
  # Finished, they are the sums of the whole "dist".
  d <- structure(vals, Size = n, class = "dist")
  expect_identical(.Call(vornix:::C_permanova_finish, one, n, TRUE),
                   .Call(vornix:::C_permanova_ss, d, NULL, g, perm, 1L))
  expect_error(.Call(vornix:::C_permanova_finish, one[, 1, drop = FALSE], n, TRUE))
})

test_that("tests on a file refuse incomplete files, bad distances and mismatched labels", {
  f <- disk_fixture(40)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(f$x, "bray", margin = 2, file = small_blocks(path))
  g <- rep(c("a", "b"), 20)
  expect_one_line_error(function() dispersion_test(h, stats::setNames(g, rev(colnames(f$x)))),
                        "`group` has names that do not match the labels of the distances")
  # A distance made negative, then a missing one, in the file.
  fid <- rhdf5::H5Fopen(path)
  did <- rhdf5::H5Dopen(fid, "dist")
  vornix:::h5_write_range(did, -1, 500)
  rhdf5::H5Dclose(did)
  rhdf5::H5Fclose(fid)
  expect_one_line_error(function() permanova(h ~ g, data.frame(g = g), permutations = 9),
                        "`formula` holds negative distances")
  # Infinite distances, and distances whose squares summed would overflow.
  bad <- list(
    list(Inf, function() permanova(h ~ g, data.frame(g = g), permutations = 9),
         "`formula` holds infinite distances"),
    list(1e200, function() permanova(h ~ g, data.frame(g = g), permutations = 9),
         "`formula` holds distances too large for sums of their squares (up to 1e+200"),
    list(Inf, function() dispersion_test(h, g, type = "centroid", permutations = 9),
         "`d` holds infinite distances"))
  for (cs in bad) {
    fid <- rhdf5::H5Fopen(path)
    did <- rhdf5::H5Dopen(fid, "dist")
    vornix:::h5_write_range(did, cs[[1]], 500)
    rhdf5::H5Dclose(did)
    rhdf5::H5Fclose(fid)
    expect_one_line_error(cs[[2]], cs[[3]], cs[[3]])
  }
  # A file written with such distances, read whole by the Mantel test and
  # the spatial medians.
  huge <- tempfile(fileext = ".h5")
  hh <- beta_div(f$x * 1e200, "manhattan", margin = 2, file = small_blocks(huge))
  expect_one_line_error(function() mantel_test(hh, hh, permutations = 9),
                        "`x` holds distances too large")
  expect_one_line_error(function() dispersion_test(hh, g, permutations = 9),
                        "`d` holds distances too large")
  unlink(huge)
  fid <- rhdf5::H5Fopen(path)
  did <- rhdf5::H5Dopen(fid, "dist")
  vornix:::h5_write_range(did, NA_real_, 500)
  rhdf5::H5Dclose(did)
  rhdf5::H5Fclose(fid)
  expect_one_line_error(function() dispersion_test(h, g, type = "centroid", permutations = 9),
                        "`d` holds missing distances")
  # A block no longer marked written, and so the file no longer complete.
  fid <- rhdf5::H5Fopen(path)
  did <- rhdf5::H5Dopen(fid, "blocks")
  vornix:::h5_write_range(did, 0L, 1)
  rhdf5::H5Dclose(did)
  vornix:::h5_set_attribute(fid, "complete", 0L)
  rhdf5::H5Fclose(fid)
  expect_one_line_error(function() dispersion_test(h, g, permutations = 9),
                        "`d` is incomplete: 1 of")
  if (!file.exists("/proc/meminfo")) skip("available memory is only known on Linux")
  big <- h
  big$size <- 3000000L
  expect_one_line_error(function() mantel_test(big, big, permutations = 9),
                        "`x` is a file of distances that the Mantel test must hold in memory")
})

# ---- kills, other files, damage, the file system, identifiers, progress ----

# 60 samples in 4 blocks of 443 pairs.
four_blocks <- function(path, precision = "double") dist_file(path, precision, block_memory = 4000)

# Runs f() in a forked child that is killed (SIGKILL) when the file reaches
# `stage` (of block `block`, when given). TRUE when the child was killed.
killed_at <- function(f, stage, block = NA) {
  job <- parallel::mcparallel({
    options(vornix.disk_stage = function(s, k) {
      if (identical(s, stage) && (is.na(block) || isTRUE(k == block)))
        tools::pskill(Sys.getpid(), tools::SIGKILL)
    })
    f()
    "finished"
  })
  res <- suppressWarnings(parallel::mccollect(job))
  is.null(res[[1]])
}

test_that("a kill at any stage of making or writing a file leaves one that the same call finishes", {
  skip_on_os("windows")
  f <- disk_fixture(60)
  run <- function(path) beta_div(f$x, "bray", margin = 2, file = four_blocks(path))
  whole <- tempfile(fileext = ".h5")
  on.exit(unlink(whole))
  ref <- as.dist(run(whole))
  expect_identical(values_of(ref), values_of(beta_div(f$x, "bray", margin = 2)))
  # The stage, its block, and the blocks that the same call then computes
  # (NULL: not checked, the flag may or may not have reached the file).
  stages <- list(list("created", NA, 1:4), list("dist", NA, 1:4), list("blocks", NA, 1:4),
                 list("labels", NA, 1:4), list("attributes", NA, 1:4),
                 list("flushed", NA, 1:4), list("closed", NA, 1:4), list("linked", NA, 1:4),
                 list("opened", NA, 1:4), list("values", 1, 1:4),
                 list("values_flushed", 1, 1:4), list("flag", 1, NULL),
                 list("block_written", 1, 2:4), list("values", 3, 3:4), list("flag", 4, NULL),
                 list("block_written", 4, integer()), list("complete", NA, integer()),
                 list("finished", NA, integer()))
  for (s in stages) {
    info <- paste(s[[1]], s[[2]])
    dir <- tempfile()
    dir.create(dir)
    path <- file.path(dir, "d.h5")
    expect_true(killed_at(function() run(path), s[[1]], s[[2]]), info = info)
    computed <- integer()
    old <- options(vornix.disk_block_written = function(k) computed <<- c(computed, k))
    h <- run(path)
    options(old)
    if (!is.null(s[[3]])) expect_identical(computed, s[[3]], info = info)
    expect_identical(as.dist(h), ref, info = info)
    # What the killed process left under a name of its own is gone.
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "d.h5", info = info)
    unlink(dir, recursive = TRUE)
  }
})

test_that("a handle never reads a file that another call wrote again", {
  f <- disk_fixture(60)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(f$x, "bray", margin = 2, file = path)
  g <- rep(c("a", "b"), 30)
  shown <- sprintf("\"%s\" is no longer the file of this handle", normalizePath(path))
  readers <- list(
    list("m", function() as.dist(h)), list("d", function() dist_subset(h, 1:5)),
    list("formula", function() permanova(h ~ g, data.frame(g = g), permutations = 9)),
    list("d", function() pcoa_dist(h, k = 2)),
    list("d", function() vornix:::pcoa_dist_file(h, 2, stream = TRUE)),
    list("d", function() dispersion_test(h, g, permutations = 9)),
    list("d", function() dispersion_test(h, g, type = "centroid", permutations = 9)),
    list("x", function() mantel_test(h, stats::dist(seq_len(60)), permutations = 9)),
    list("y", function() mantel_test(stats::dist(seq_len(60)), h, permutations = 9)))
  other <- f$x
  other[1, 1] <- other[1, 1] + 1
  renamed <- f$x
  colnames(renamed) <- paste0("R", 1:60)
  rewrites <- list(
    samples = function() beta_div(f$x[, 1:40], "jaccard", margin = 2, file = path),
    values = function() beta_div(other, "bray", margin = 2, file = path),
    labels = function() beta_div(renamed, "bray", margin = 2, file = path),
    metric = function() beta_div(f$x, "ruzicka", margin = 2, file = path),
    unifrac = function() if (!is.null(f$tree)) unifrac(f$x, f$tree, margin = 2, file = path) else
      beta_div(f$x, "canberra", margin = 2, file = path),
    precision = function() beta_div(f$x, "bray", margin = 2, file = dist_file(path, "single")))
  for (what in names(rewrites)) {
    unlink(path)
    rewrites[[what]]()
    for (r in readers)
      expect_one_line_error(r[[2]], sprintf("`%s` %s", r[[1]], shown), what)
  }
  # The same call again gives the same file: the handle reads it.
  unlink(path)
  beta_div(f$x, "bray", margin = 2, file = path)
  expect_identical(as.dist(h), as.dist(read_dist_file(path)))
})

# Rewrites the HDF5 dataset `name` of the file with `value`.
replace_dataset <- function(path, name, value) {
  rhdf5::h5delete(path, name)
  rhdf5::h5write(value, path, name)
}

with_h5 <- function(path, f) {
  fid <- rhdf5::H5Fopen(path)
  on.exit(rhdf5::H5Fclose(fid))
  f(fid)
}

test_that("forged or inconsistent files are refused on opening or on reading their values", {
  f <- disk_fixture(60)
  run <- function(path) beta_div(f$x, "bray", margin = 2, file = four_blocks(path))
  set_blocks <- function(path, flags, complete) with_h5(path, function(fid) {
    did <- rhdf5::H5Dopen(fid, "blocks")
    vornix:::h5_write_range(did, as.integer(flags), 1)
    rhdf5::H5Dclose(did)
    vornix:::h5_set_attribute(fid, "complete", complete)
  })
  # Each case: the damage, what the message says, and whether the file is
  # refused on opening (by read_dist_file() and by the call that wrote it)
  # or only when its values are read.
  # A run stopped after `blocks` blocks.
  stopped <- function(p, blocks) {
    unlink(p)
    old <- options(vornix.disk_block_written = function(k) if (k == blocks) stop("stopped"))
    on.exit(options(old))
    try(run(p), silent = TRUE)
  }
  cases <- list(
    flags_of_unwritten = list(function(p) {
      stopped(p, 2)
      set_blocks(p, c(1, 1, 1, 1), 1L)
    }, "blocks 3, 4 are marked written but were never written", TRUE),
    flag_of_unwritten_incomplete = list(function(p) {
      stopped(p, 1)
      set_blocks(p, c(1, 1, 0, 0), 0L)
    }, "block 2 is marked written but was never written", TRUE),
    # Files made before unwritten blocks had a checksum of their own kept 0.
    flags_of_unwritten_zero_sums = list(function(p) {
      stopped(p, 2)
      set_blocks(p, c(1, 1, 1, 1), 1L)
      with_h5(p, function(fid) {
        did <- rhdf5::H5Dopen(fid, "checksums")
        vornix:::h5_write_range(did, c(0, 0), 3)
        rhdf5::H5Dclose(did)
      })
    }, "the values of blocks 3, 4 are not those written", FALSE),
    checksum_values = list(function(p) replace_dataset(p, "checksums", c(1, -5, NaN, 2^32)),
                           "its /checksums holds values that are not checksums", TRUE),
    checksums_removed = list(function(p) rhdf5::h5delete(p, "checksums"),
                             "its /checksums is missing", TRUE),
    format_version = list(function(p) with_h5(p, function(fid) {
      rhdf5::h5deleteAttribute(fid, "/", "format_version")
      rhdf5::h5writeAttribute("1", fid, "format_version", asScalar = TRUE)
    }), "its attribute `format_version` is not a version number", TRUE),
    value_changed = list(function(p) with_h5(p, function(fid) {
      did <- rhdf5::H5Dopen(fid, "dist")
      vornix:::h5_write_range(did, 0.5, 600)
      rhdf5::H5Dclose(did)
    }), "the values of block 2 are not those written", FALSE),
    block_pairs = list(function(p) with_h5(p, function(fid)
      vornix:::h5_set_attribute(fid, "block_pairs", 100)),
      "its blocks (block_pairs, n_blocks) do not cover its pairs", TRUE),
    n_blocks = list(function(p) with_h5(p, function(fid)
      vornix:::h5_set_attribute(fid, "n_blocks", 3L)),
      "its blocks (block_pairs, n_blocks) do not cover its pairs", TRUE),
    complete_not_flags = list(function(p) set_blocks(p, c(1, 0, 1, 1), 1L),
                              "it is marked complete, but 1 of 4 blocks", TRUE),
    flag_values = list(function(p) set_blocks(p, c(1, 2, 1, 1), 1L),
                       "its /blocks holds values other than 0 and 1", TRUE),
    dist_integers = list(function(p) replace_dataset(p, "dist", seq_len(1770)),
                         "its /dist is not 1770 double-precision floats", TRUE),
    dist_strings = list(function(p) replace_dataset(p, "dist", rep("0.5", 1770)),
                        "its /dist is not 1770 double-precision floats", TRUE),
    dist_length = list(function(p) replace_dataset(p, "dist", runif(1000)),
                       "its /dist is not 1770 double-precision floats", TRUE),
    dist_single = list(function(p) {
      replace_dataset(p, "dist", runif(1770))
      with_h5(p, function(fid) vornix:::h5_set_attribute(fid, "precision", "single"))
    }, "its /dist is not 1770 single-precision floats", TRUE),
    labels_length = list(function(p) replace_dataset(p, "labels", paste0("S", 1:59)),
                         "its /labels is not 60 strings", TRUE),
    labels_na = list(function(p) replace_dataset(p, "labels", c(NA, paste0("S", 2:60))),
                     "its /labels holds missing labels", TRUE))
  for (name in names(cases)) {
    cs <- cases[[name]]
    path <- tempfile(fileext = ".h5")
    run(path)
    cs[[1]](path)
    shown <- sprintf("\"%s\" is damaged: ", path)
    if (cs[[3]]) {
      expect_one_line_error(function() read_dist_file(path),
                            paste0("`path` ", shown, cs[[2]]), name)
      expect_one_line_error(function() run(path), paste0("`file` ", shown, cs[[2]]), name)
    } else {
      h <- read_dist_file(path)
      for (reader in list(list("m", function() as.dist(h)),
                          list("d", function() dispersion_test(h, rep(1:2, 30), permutations = 9)),
                          list("d", function() vornix:::pcoa_dist_file(h, 2, stream = TRUE))))
        expect_one_line_error(reader[[2]], sprintf("`%s` \"%s\" is damaged: %s", reader[[1]],
                                                   normalizePath(path), cs[[2]]), name)
    }
    unlink(path)
  }
})

# A tmpfs of `size` mounted for the test (removed when `env` ends), or a
# skip where none can be mounted (not root, not Linux, no mount).
tmpfs_for_test <- function(size, env = parent.frame()) {
  if (Sys.info()[["sysname"]] != "Linux" || Sys.info()[["effective_user"]] != "root" ||
      !nzchar(Sys.which("mount")))
    skip("a small file system can only be mounted by root on Linux")
  dir <- tempfile("tmpfs")
  dir.create(dir)
  ok <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", paste0("size=", size),
                                            "tmpfs", dir), stdout = FALSE, stderr = FALSE))
  if (ok != 0) {
    unlink(dir, recursive = TRUE)
    skip("no tmpfs can be mounted here")
  }
  do.call(on.exit, list(substitute({
    system2("umount", c("-l", dir), stdout = FALSE, stderr = FALSE)
    unlink(dir, recursive = TRUE)
  }, list(dir = dir)), add = TRUE), envir = env)
  dir
}

remount <- function(dir, mode)
  system2("mount", c("-o", paste0("remount,", mode), dir), stdout = FALSE, stderr = FALSE) == 0

test_that("a file being written is refused to readers and to other writers, in one line", {
  skip_on_os("windows")
  f <- disk_fixture(60)
  path <- tempfile(fileext = ".h5")
  ready <- tempfile()
  on.exit(unlink(c(path, ready)))
  run <- function() beta_div(f$x, "bray", margin = 2, file = four_blocks(path))
  # A writer that pauses after its first block (and is killed there).
  job <- parallel::mcparallel({
    options(vornix.disk_stage = function(s, k) if (identical(s, "block_written")) {
      file.create(ready)
      Sys.sleep(30)
    })
    run()
  })
  on.exit(tools::pskill(job$pid, tools::SIGKILL), add = TRUE)
  for (i in 1:200) if (!file.exists(ready)) Sys.sleep(0.05)
  expect_true(file.exists(ready))
  shown <- sprintf("\"%s\"", path)
  expect_one_line_error(function() read_dist_file(path),
                        paste("`path`", shown, "is being written by another process"))
  expect_one_line_error(run, paste("`file`", shown, "is being written by another process"))
  tools::pskill(job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(job))
  expect_identical(as.dist(run()), as.dist(beta_div(f$x, "bray", margin = 2, file = tempfile())))
})

test_that("a finished file on a read-only file system is read, and nothing is computed", {
  dir <- tmpfs_for_test("4m")
  f <- disk_fixture(60)
  done <- file.path(dir, "done.h5")
  part <- file.path(dir, "part.h5")
  run <- function(path) beta_div(f$x, "bray", margin = 2, file = four_blocks(path))
  ref <- as.dist(run(done))
  old <- options(vornix.disk_block_written = function(k) if (k == 2) stop("stopped"))
  try(run(part), silent = TRUE)
  options(old)
  if (!remount(dir, "ro")) skip("the tmpfs cannot be made read-only")
  stages <- character()
  options(vornix.disk_stage = function(s, k) stages <<- c(stages, s))
  on.exit(options(vornix.disk_stage = NULL), add = TRUE)
  h <- run(done)
  expect_identical(stages, character())
  expect_identical(as.dist(h), ref)
  expect_identical(as.dist(read_dist_file(done)), ref)
  expect_one_line_error(function() run(part), sprintf(
    "`file` \"%s\" is incomplete (2 of 4 blocks are missing) and cannot be written here", part))
  expect_one_line_error(function() run(file.path(dir, "new.h5")), sprintf(
    "`file` \"%s\" cannot be made: its folder cannot be written", file.path(dir, "new.h5")))
  expect_identical(stages, character())
})

test_that("a full disk is said to be full, before writing or while writing, and resumed after", {
  dir <- tmpfs_for_test("24m")
  set.seed(5)
  # 2,050 samples: 16.8 MB of distances, written in 17 blocks of 2^17 pairs.
  x <- matrix(rpois(2050 * 8, 2) + 1, 2050, 8)
  run <- function(path) beta_div(x, "manhattan", file = dist_file(path, block_memory = 2^20))
  before <- length(rhdf5::h5validObjects())
  # Too large from the start: nothing is made.
  big <- matrix(rpois(2600 * 8, 2) + 1, 2600, 8)
  expect_one_line_error(function() beta_div(big, "manhattan", file = file.path(dir, "big.h5")),
                        sprintf("`file` \"%s\" needs 25.9 MB of disk space for its distances, but the disk holding it has",
                                file.path(dir, "big.h5")))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  # Filled by another file after the first block.
  path <- file.path(dir, "d.h5")
  filler <- file.path(dir, "filler")
  old <- options(vornix.disk_block_written = function(k) if (k == 1) {
    con <- file(filler, "wb")
    # Fills the disk: the last writes fail, as they are meant to.
    suppressWarnings(for (i in 1:24) writeBin(raw(2^20), con))
    close(con)
  })
  err <- tryCatch(run(path), error = conditionMessage)
  options(old)
  expect_identical(err, sprintf(paste0("`file` \"%s\" could not be written: the disk holding ",
                                       "it is full (1 of 17 blocks are written; free some space ",
                                       "and run the call again to finish it)."), path))
  expect_identical(length(rhdf5::h5validObjects()), before)
  unlink(filler)
  expect_identical(values_of(as.dist(run(path))), values_of(beta_div(x, "manhattan")))
})

test_that("a disk that fills while the file is made leaves nothing behind and says so", {
  dir <- tmpfs_for_test("24m")
  set.seed(5)
  # 2,050 samples: 16.8 MB of distances (8.4 MB in single precision, all of
  # it written when the file is made).
  x <- matrix(rpois(2050 * 8, 2) + 1, 2050, 8)
  run <- function(path, precision)
    beta_div(x, "manhattan", file = dist_file(path, precision, block_memory = 2^20))
  filler <- file.path(dir, "filler")
  fill <- function() {
    con <- file(filler, "wb")
    suppressWarnings(for (i in 1:24) writeBin(raw(2^20), con))
    close(con)
  }
  before <- length(rhdf5::h5validObjects())
  path <- file.path(dir, "d.h5")
  stages <- list(c("created", "double"), c("dist", "double"), c("dist", "single"),
                 c("blocks", "double"), c("attributes", "single"))
  for (s in stages) {
    info <- paste(s, collapse = " ")
    old <- options(vornix.disk_stage = function(stage, k) if (identical(stage, s[1])) fill())
    err <- tryCatch(run(path, s[2]), error = conditionMessage)
    options(old)
    expect_identical(err, sprintf(paste0("`file` \"%s\" could not be made: the disk holding it ",
                                         "is full; free some space and run the call again."),
                                  path), info = info)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "filler", info = info)
    expect_identical(length(rhdf5::h5validObjects()), before, info = info)
    unlink(filler)
  }
  expect_identical(values_of(as.dist(run(path, "double"))), values_of(beta_div(x, "manhattan")))
})

test_that("files are refused in one line where a folder is given", {
  f <- disk_fixture(30)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  expect_one_line_error(function() beta_div(f$x, margin = 2, file = dir),
                        sprintf("`file` \"%s\" is a folder; give the path of a file", dir))
  expect_one_line_error(function() read_dist_file(dir),
                        sprintf("`path` \"%s\" is a folder, not a file of distances.", dir))
})

test_that("no HDF5 identifier is left open by writing, reading or refusing a file", {
  f <- disk_fixture(60)
  path <- tempfile(fileext = ".h5")
  other <- tempfile(fileext = ".h5")
  on.exit(unlink(c(path, other)))
  before <- length(rhdf5::h5validObjects())
  g <- rep(c("a", "b"), 30)
  old <- options(vornix.disk_block_written = function(k) if (k == 2) stop("stopped"))
  try(beta_div(f$x, "bray", margin = 2, file = four_blocks(path)), silent = TRUE)
  options(old)
  steps <- list(
    function() read_dist_file(path),
    function() as.dist(read_dist_file(path)),
    function() beta_div(f$x, "bray", margin = 2, file = four_blocks(path)),
    function() beta_div(f$x, "bray", margin = 2, file = four_blocks(path)),
    function() beta_div(f$x, "jaccard", margin = 2, file = four_blocks(path)),
    function() dist_subset(read_dist_file(path), c(3, 1, 7)),
    function() permanova(read_dist_file(path) ~ g, data.frame(g = g), permutations = 9),
    function() vornix:::pcoa_dist_file(read_dist_file(path), 2, stream = TRUE),
    function() {
      rhdf5::h5createFile(other)
      rhdf5::h5write(1:3, other, "x")
      read_dist_file(other)
    },
    function() {
      beta_div(f$x, "bray", margin = 2, file = other <- tempfile(fileext = ".h5"))
      replace_dataset(other, "dist", seq_len(1770))
      read_dist_file(other)
    })
  for (i in seq_along(steps)) {
    try(steps[[i]](), silent = TRUE)
    expect_identical(length(rhdf5::h5validObjects()), before, info = paste("step", i))
  }
})

test_that("a progress handler that fails never ends a file write", {
  skip_if_not_installed("cli")
  f <- disk_fixture()
  hits <- 0
  boom <- function(...) {
    hits <<- hits + 1
    stop("boom from progress hook")
  }
  restore <- draw_progress_with("boom", list(create = boom, add = boom, set = boom,
                                             complete = boom))
  on.exit(restore())
  p1 <- tempfile(fileext = ".h5")
  p2 <- tempfile(fileext = ".h5")
  on.exit(unlink(c(p1, p2)), add = TRUE)
  h1 <- beta_div(f$x, "bray", margin = 2, file = small_blocks(p1))
  h2 <- if (!is.null(f$tree)) unifrac(f$x, f$tree, margin = 2, file = small_blocks(p2))
  restore()
  expect_gt(hits, 0)
  expect_identical(values_of(as.dist(h1)), values_of(beta_div(f$x, "bray", margin = 2)))
  if (!is.null(h2))
    expect_identical(values_of(as.dist(h2)), values_of(unifrac(f$x, f$tree, margin = 2)))
})

test_that("a progress handler failing at any of its steps ends no computation in blocks", {
  skip_if_not_installed("cli")
  skip_if_not_installed("future")
  f <- disk_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  ref <- beta_div(f$x, "bray", margin = 2)
  calls <- list(
    file = function(p) as.dist(beta_div(f$x, "bray", margin = 2, file = small_blocks(p))),
    file_chunks = function(p) as.dist(beta_div(f$x, "bray", margin = 2, chunks = 5, file = p)),
    memory_chunks = function(p) beta_div(f$x, "bray", margin = 2, chunks = 5))
  if (!is.null(f$tree))
    calls$unifrac_file <- function(p) as.dist(unifrac(f$x, f$tree, margin = 2,
                                                      file = small_blocks(p)))
  quiet <- function(...) NULL
  for (step in c("create", "add", "complete")) {
    hits <- 0
    handler <- list(create = quiet, add = quiet, set = quiet, complete = quiet)
    handler[[step]] <- function(...) {
      hits <<- hits + 1
      stop("boom from progress hook")
    }
    restore <- draw_progress_with("boom", handler)
    for (name in names(calls)) {
      path <- tempfile(fileext = ".h5")
      got <- tryCatch(calls[[name]](path), error = conditionMessage)
      unlink(path)
      want <- if (name == "unifrac_file") unifrac(f$x, f$tree, margin = 2) else ref
      expect_identical(values_of(got), values_of(want), info = paste(step, name))
    }
    restore()
    expect_gt(hits, 0)
  }
})

test_that("print() of a handle says how to give it to functions that need a dist", {
  f <- disk_fixture(30)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  h <- beta_div(f$x, margin = 2, file = path)
  out <- paste(capture.output(print(h)), collapse = " ")
  expect_match(out, "(hclust(), cmdscale(), vegan's) cannot take it:", fixed = TRUE)
  expect_match(out, "give them as.dist(h), e.g. hclust(as.dist(h))", fixed = TRUE)
  # The call it names works, and gives the clustering of the "dist".
  ref <- beta_div(f$x, margin = 2)
  expect_identical(hclust(as.dist(h))$merge, hclust(ref)$merge)
  # Where the distances do not fit in memory, it names dist_subset() instead.
  real <- vornix:::memory_shortfall
  utils::assignInNamespace("memory_shortfall", function(n) "they need more memory than there is",
                           "vornix")
  on.exit(utils::assignInNamespace("memory_shortfall", real, "vornix"), add = TRUE)
  out <- paste(capture.output(print(h)), collapse = " ")
  expect_match(out, "they need as.dist(h), but they need more memory than there is;",
               fixed = TRUE)
  expect_match(out, "dist_subset(h, samples) reads", fixed = TRUE)
})

test_that("files in the earlier layout (chunked, without checksums) are read and resumed", {
  f <- disk_fixture(60)
  path <- tempfile(fileext = ".h5")
  on.exit(unlink(path))
  run <- function() beta_div(f$x, "bray", margin = 2, file = four_blocks(path))
  ref <- as.dist(run())
  vals <- values_of(ref)
  # /dist rewritten in chunks of 443 pairs (one per block), as earlier
  # versions wrote it, with only blocks 1, 3 and 4 written; no /checksums.
  rhdf5::h5delete(path, "dist")
  rhdf5::h5delete(path, "checksums")
  rhdf5::h5createDataset(path, "dist", dims = 1770, storage.mode = "double", chunk = 443,
                         level = 0, fillValue = 0)
  with_h5(path, function(fid) {
    did <- rhdf5::H5Dopen(fid, "dist")
    for (k in c(1, 3, 4)) {
      at <- (k - 1) * 443 + 1
      vornix:::h5_write_range(did, vals[at:min(k * 443, 1770)], at)
    }
    rhdf5::H5Dclose(did)
    did <- rhdf5::H5Dopen(fid, "blocks")
    vornix:::h5_write_range(did, c(1L, 0L, 1L, 1L), 1)
    rhdf5::H5Dclose(did)
    vornix:::h5_set_attribute(fid, "complete", 0L)
  })
  expect_output(print(read_dist_file(path)), "Incomplete: 3 of 4 blocks written")
  computed <- integer()
  old <- options(vornix.disk_block_written = function(k) computed <<- c(computed, k))
  h <- run()
  options(old)
  expect_identical(computed, 2L)
  expect_identical(as.dist(h), ref)
  # A block marked written that was never stored has no chunk: refused.
  with_h5(path, function(fid) {
    rhdf5::h5delete(fid, "dist")
  })
  rhdf5::h5createDataset(path, "dist", dims = 1770, storage.mode = "double", chunk = 443,
                         level = 0, fillValue = 0)
  expect_one_line_error(function() read_dist_file(path), sprintf(
    "`path` \"%s\" is damaged: blocks marked written hold no distances", path))
})
