# Rarefaction: exact depth, reproducibility across threads and classes, the
# PCG32 generator underneath, and argument checks.

classes <- c("matrix", "dgeMatrix", "dgCMatrix", "dgTMatrix", "simple_triplet_matrix")

# Table `m` (samples as rows) in class `cls`, samples on `margin`. The
# "dgTMatrix" stores its entries column by column, as Matrix's coercion does.
as_class <- function(m, cls, margin = 1) {
  if (margin == 2) m <- t(m)
  storage.mode(m) <- "double"
  if (cls == "matrix") return(m)
  if (cls == "simple_triplet_matrix") return(slam::as.simple_triplet_matrix(m))
  dn <- if (is.null(dimnames(m))) list(NULL, NULL) else dimnames(m)
  if (cls == "dgeMatrix")
    return(methods::new("dgeMatrix", x = as.vector(m), Dim = dim(m), Dimnames = dn))
  nz <- which(m != 0, arr.ind = TRUE)
  nz <- nz[order(nz[, 2], nz[, 1]), , drop = FALSE]
  trip <- methods::new("dgTMatrix", i = nz[, 1] - 1L, j = nz[, 2] - 1L, x = m[nz],
                       Dim = dim(m), Dimnames = dn)
  if (cls == "dgTMatrix") trip else methods::as(trip, "CsparseMatrix")
}

# Dense samples-as-rows view of any result.
as_dense <- function(x, margin = 1) {
  d <- if (is.matrix(x)) x else as.matrix(x)
  if (margin == 2) t(d) else d
}

skip_if_class_missing <- function(cls) {
  if (cls == "simple_triplet_matrix") skip_if_not_installed("slam")
  if (cls %in% c("dgeMatrix", "dgCMatrix", "dgTMatrix")) skip_if_not_installed("Matrix")
}

# Whole-number counts, about half of them zero.
fixture <- function(n_samples, n_taxa = 15, seed = 1) {
  set.seed(seed)
  m <- matrix(rpois(n_samples * n_taxa, 4) * rbinom(n_samples * n_taxa, 1, 0.5),
              n_samples, n_taxa,
              dimnames = list(sprintf("s%03d", seq_len(n_samples)), sprintf("t%02d", seq_len(n_taxa))))
  m[1, ] <- 0  # an empty sample
  m
}

stored_values <- function(x) {
  if (inherits(x, "simple_triplet_matrix")) x$v else if (isS4(x)) x@x else as.vector(x)
}

# ---- PCG32 ----

# Builds the native harness that calls the generator through the exported
# symbols; NULL when no compiler is available.
pcg32 <- local({
  routine <- NULL
  function(seed_state, stream, n) {
    if (is.null(routine)) {
      dir <- tempfile("pcg32")
      dir.create(dir)
      src <- file.path(dir, "pcg32_harness.c")
      file.copy(test_path("native", "pcg32_harness.c"), src)
      so <- file.path(dir, paste0("pcg32_harness", .Platform$dynlib.ext))
      out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                      c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src), "-ldl"),
                                      stdout = TRUE, stderr = TRUE))
      if (!file.exists(so)) skip("cannot compile the PCG32 harness")
      routine <<- getNativeSymbolInfo("pcg32_harness", dyn.load(so))
    }
    lib <- getLoadedDLLs()[["vornix"]][["path"]]
    .Call(routine, lib, format(seed_state, scientific = FALSE), format(stream, scientific = FALSE),
          as.integer(n))
  }
})

test_that("PCG32 reproduces the published generator", {
  r <- pcg32("42", "54", 6)
  expect_identical(r[-(1:2)], c("0xa15c02b7", "0x7b47f409", "0xba1d3330",
                                "0x83d2f293", "0xbfa4784b", "0xcbed606e"))
  # seeded with 0 and 0: the state is the multiplier plus 1, the increment 1
  expect_identical(pcg32("0", "0", 0), c("6364136223846793006", "1"))
  # a stream differing only in its top bit gives the same increment
  expect_identical(pcg32("42", "9223372036854775862", 6), r)
  # seed 2^64 - 1 (a seed of -1 widened with its sign)
  expect_identical(pcg32("18446744073709551615", "54", 3),
                   c("4797181448200234857", "109", "0x11526277", "0xe6d82672", "0xaf1798ba"))
})

test_that("a drawn sample follows sequential selection with stream = sample number", {
  counts <- c(3, 0, 2, 5, 1, 4)
  depth <- 6
  m <- rbind(counts * 0 + 1, counts)  # sample 1 (0-based) is drawn with stream 1
  got <- rarefy_counts(m, depth = depth, seed = 7, drop = FALSE, cpus = 1)[2, ]
  r <- as.numeric(pcg32("7", "1", sum(counts))[-(1:2)])
  N <- sum(counts)
  seen <- 0; selected <- 0; used <- 0
  expected <- numeric(length(counts))
  for (t in seq_along(counts)) {
    for (k in seq_len(counts[t])) {
      if (selected >= depth) break
      used <- used + 1
      if (r[used] %% (N - seen) < depth - selected) {
        expected[t] <- expected[t] + 1
        selected <- selected + 1
      }
      seen <- seen + 1
    }
  }
  expect_identical(got, expected)
})

# ---- the draw ----

test_that("drawn samples sum to the depth; the others, the class and the input stay as they were", {
  m <- fixture(30)
  depth <- 25
  m[2, ] <- 0; m[2, 1:5] <- 5  # a sample whose total equals the depth
  totals <- rowSums(m)
  for (cls in classes) for (margin in 1:2) {
    skip_if_class_missing(cls)
    x <- as_class(m, cls, margin)
    before <- unserialize(serialize(x, NULL))  # a deep copy
    r <- rarefy_counts(x, depth = depth, seed = 11, margin = margin, drop = FALSE, cpus = 2)
    info <- paste(cls, margin)
    expect_identical(x, before, info = info)
    expect_identical(class(r), class(x), info = info)
    if (isS4(x)) {
      expect_identical(r@Dim, x@Dim, info = info)
      expect_identical(r@Dimnames, x@Dimnames, info = info)
    } else if (is.matrix(x)) {
      expect_identical(dimnames(r), dimnames(x), info = info)
    } else {
      expect_identical(unclass(r)[c("nrow", "ncol", "dimnames")],
                       unclass(x)[c("nrow", "ncol", "dimnames")], info = info)
    }
    d <- as_dense(r, margin)
    drawn <- totals > depth
    expect_identical(unname(rowSums(d)[drawn]), rep(depth, sum(drawn)), info = info)
    expect_identical(d[!drawn, ], m[!drawn, ], info = info)
    expect_true(all(d <= m & d == round(d)), info = info)
    if (cls %in% c("dgCMatrix", "dgTMatrix", "simple_triplet_matrix"))
      expect_false(any(stored_values(r) == 0), info = info)
  }
})

test_that("draws are identical for 1, 2 and 8 threads, below and above 100 samples", {
  for (n in c(40, 600)) {  # 600 samples: several blocks of the dense walk
    m <- fixture(n, n_taxa = 20, seed = n)
    for (cls in classes) for (margin in 1:2) {
      skip_if_class_missing(cls)
      x <- as_class(m, cls, margin)
      runs <- lapply(c(1, 2, 8), function(cpus)
        rarefy_counts(x, depth = 20, seed = -3, margin = margin, drop = FALSE, cpus = cpus))
      info <- paste(n, cls, margin)
      expect_identical(runs[[2]], runs[[1]], info = info)
      expect_identical(runs[[3]], runs[[1]], info = info)
    }
  }
})

test_that("a matrix, a dgeMatrix, a dgCMatrix and a column-ordered dgTMatrix draw alike", {
  skip_if_not_installed("Matrix")
  m <- fixture(120, n_taxa = 10, seed = 5)
  for (margin in 1:2) {
    ref <- rarefy_counts(as_class(m, "matrix", margin), depth = 15, seed = 99, margin = margin,
                  drop = FALSE)
    for (cls in c("dgeMatrix", "dgCMatrix", "dgTMatrix")) {
      r <- rarefy_counts(as_class(m, cls, margin), depth = 15, seed = 99, margin = margin,
                  drop = FALSE)
      expect_identical(as_dense(r), ref, info = paste(cls, margin))
    }
  }
})

test_that("a simple_triplet_matrix numbers its samples from 1", {
  skip_if_not_installed("slam")
  # Its sample k draws from stream k, as sample k of a matrix with one more
  # (empty) sample in front does.
  m <- fixture(20, seed = 8)
  for (margin in 1:2) {
    r <- rarefy_counts(as_class(m, "simple_triplet_matrix", margin), depth = 10, seed = 4,
                margin = margin, drop = FALSE)
    shifted <- rarefy_counts(as_class(rbind(0, m), "matrix", margin), depth = 10, seed = 4,
                      margin = margin, drop = FALSE)
    expect_identical(as_dense(r, margin), as_dense(shifted, margin)[-1, ], info = margin)
  }
})

test_that("depth 0 empties every sample, and sparse results store nothing", {
  # rarefy_counts() refuses depth 0; the native core takes it.
  m <- fixture(12)
  for (cls in classes) {
    skip_if_class_missing(cls)
    r <- .Call(vornix:::C_rarefy, as_class(m, cls), 0L, 1L, 1L, 2L)
    expect_true(all(as_dense(r) == 0), info = cls)
    if (!cls %in% c("matrix", "dgeMatrix")) expect_length(stored_values(r), 0)
  }
})

test_that("fractional values: 2.5 offers 3 individuals; 0.5 + 0.5 totals 1 dense, 0 sparse", {
  # Sample (2.5, 1) has total 3 in every class. Its first value offers three
  # individuals, which are all a depth-2 draw can visit before it is full.
  for (cls in c("matrix", "dgCMatrix", "dgTMatrix")) {
    skip_if_class_missing(cls)
    x <- as_class(rbind(c(2.5, 1)), cls)
    expect_warning(rarefy_counts(x, depth = 2, seed = 1, drop = FALSE), "non-integer values")
    for (seed in 1:20) {
      r <- suppressWarnings(rarefy_counts(x, depth = 2, seed = seed, drop = FALSE, cpus = 1))
      expect_identical(as.vector(as_dense(r)), c(2, 0), info = paste(cls, seed))
    }
  }
  halves <- rbind(c(0.5, 0.5))
  expected <- list(matrix = c(0, 0), dgeMatrix = c(0, 0), dgCMatrix = c(0.5, 0.5),
                   dgTMatrix = c(0.5, 0.5), simple_triplet_matrix = c(0.5, 0.5))
  for (cls in classes) {
    skip_if_class_missing(cls)
    r <- .Call(vornix:::C_rarefy, as_class(halves, cls), 0L, 1L, 1L, 2L)
    expect_identical(as.vector(as_dense(r)), expected[[cls]], info = cls)
  }
})

test_that("explicit zeros leave a dgCMatrix even when no sample is drawn", {
  skip_if_not_installed("Matrix")
  x <- methods::new("dgCMatrix", i = c(0L, 1L, 0L), p = c(0L, 2L, 3L), x = c(3, 0, 2),
                    Dim = c(2L, 2L))
  r <- rarefy_counts(x, depth = 5, seed = 1, drop = FALSE)  # the largest total
  expect_identical(r@x, c(3, 2))
  expect_identical(r@i, c(0L, 0L))
  expect_identical(r@p, c(0L, 1L, 2L))
  expect_identical(x@x, c(3, 0, 2))
})

test_that("the draw is unbiased: mean counts are depth times the taxon's share", {
  counts <- c(50, 30, 15, 4, 1)
  N <- sum(counts)
  depth <- 20
  m <- matrix(counts, 500, length(counts), byrow = TRUE)
  draws <- do.call(rbind, lapply(1:8, function(seed) rarefy_counts(m, depth = depth, seed = seed, cpus = 2)))
  p <- counts / N
  # hypergeometric variance of one draw, over nrow(draws) independent draws
  se <- sqrt(depth * p * (1 - p) * (N - depth) / (N - 1) / nrow(draws))
  expect_true(all(abs(colMeans(draws) - depth * p) < 4.5 * se))
  expect_true(all(rowSums(draws) == depth))
})

# ---- the R layer ----

test_that("the message about dropped samples reads naturally and names the depth", {
  m <- matrix(c(0, 0, 0, 1, 2, 0, 600, 400, 1500, 1, 700, 2500), 4, 3, byrow = TRUE,
              dimnames = list(c("a", "b", "c", "d"), NULL))  # totals 0, 3, 2500, 3201
  cases <- list(
    list(1, "dropped 1 sample with fewer than 1 read (the rarefaction depth): a."),
    list(3, "dropped 1 sample with fewer than 3 reads (the rarefaction depth): a."),
    list(1000, "dropped 2 samples with fewer than 1,000 reads (the rarefaction depth): a, b."),
    list(3201, "dropped 3 samples with fewer than 3,201 reads (the rarefaction depth): a, b, c."))
  for (case in cases)
    expect_message(rarefy_counts(m, depth = case[[1]], seed = 1),
                   paste("rarefy_counts():", case[[2]]), fixed = TRUE)
})

test_that("defaults: the smallest non-empty total, and shallow samples dropped", {
  m <- fixture(10)
  totals <- rowSums(m)
  depth <- min(totals[totals > 0])
  kept <- rarefy_counts(m, seed = 2, drop = FALSE)
  expect_identical(kept, rarefy_counts(m, depth = depth, seed = 2, drop = FALSE))
  # only the empty sample falls below the default depth
  expect_message(r <- rarefy_counts(m, seed = 2), "dropped 1 sample with fewer than")
  expect_identical(r, kept[-1, ])
  # drop does not change the draws of the samples kept
  deep <- sort(totals)[5]
  expect_message(r <- rarefy_counts(m, depth = deep, seed = 2, margin = 1), "s001")
  expect_identical(r, rarefy_counts(m, depth = deep, seed = 2, drop = FALSE)[totals >= deep, ])
  for (cls in classes[-1]) {
    skip_if_class_missing(cls)
    r <- suppressMessages(rarefy_counts(as_class(m, cls, 2), depth = deep, seed = 2, margin = 2))
    expect_identical(class(r), class(as_class(m, cls)), info = cls)
    expect_identical(colnames(as.matrix(r)), rownames(m)[totals >= deep], info = cls)
  }
  # a NULL seed comes from R's generator
  set.seed(5); a <- rarefy_counts(m, drop = FALSE)
  set.seed(5); b <- rarefy_counts(m, drop = FALSE)
  expect_identical(a, b)
})

test_that("integer-stored counts are rarefied and stay integer", {
  m <- fixture(10)
  storage.mode(m) <- "integer"
  r <- rarefy_counts(m, depth = 12, seed = 3, drop = FALSE)
  expect_type(r, "integer")
  d <- rarefy_counts(m * 1, depth = 12, seed = 3, drop = FALSE)
  storage.mode(d) <- "integer"
  expect_identical(r, d)
  skip_if_not_installed("slam")
  s <- slam::as.simple_triplet_matrix(m)
  expect_type(s$v, "integer")
  rs <- rarefy_counts(s, depth = 12, seed = 3, drop = FALSE)
  expect_type(rs$v, "integer")
  d <- rarefy_counts(as_class(m, "simple_triplet_matrix"), depth = 12, seed = 3, drop = FALSE)
  expect_identical(rs$v, as.integer(d$v))
  expect_identical(unclass(rs)[c("i", "j")], unclass(d)[c("i", "j")])
})

test_that("large integer tables are rarefied as they are stored, in every class", {
  # More values than one slice of the copy (2^20) and more than one block
  # of sample totals; an NA in an integer matrix stays NA.
  set.seed(9)
  m <- matrix(rpois(1500 * 900, 2) * rpois(1500 * 900, 3), 1500, 900)
  m[5, 7] <- NA
  storage.mode(m) <- "integer"
  for (margin in 1:2) {
    x <- if (margin == 1) m else t(m)
    r <- rarefy_counts(x, depth = 25, margin = margin, seed = 4, drop = FALSE, cpus = 2)
    expect_type(r, "integer")
    d <- rarefy_counts(x * 1, depth = 25, margin = margin, seed = 4, drop = FALSE, cpus = 2)
    storage.mode(d) <- "integer"
    expect_identical(r, d, info = margin)
    expect_identical(rarefy_counts(x, depth = 25, margin = margin, seed = 4, drop = FALSE,
                                   cpus = 1), r, info = margin)
    expect_true(is.na(if (margin == 1) r[5, 7] else r[7, 5]))
  }
  m[5, 7] <- 0L
  r <- rarefy_counts(m, seed = 4, cpus = 2)
  expect_true(all(rowSums(r)[rowSums(m) > 0] == min(rowSums(m)[rowSums(m) > 0])))
  skip_if_not_installed("Matrix")
  dgc <- methods::as(methods::as(m * 1, "CsparseMatrix"), "generalMatrix")
  expect_gt(length(dgc@x), 2^20)
  rc <- rarefy_counts(dgc, seed = 4, cpus = 2)
  expect_identical(unname(as.matrix(rc)), unname(r * 1))
})

test_that("bad arguments give one-line errors naming the argument", {
  m <- fixture(5)
  cases <- list(
    list(quote(rarefy_counts("a")), "`x` must be a numeric matrix"),
    list(quote(rarefy_counts(data.frame(m, site = "a"))), "`x` has a non-numeric column \"site\""),
    list(quote(rarefy_counts(m > 0)), "`x` must hold numeric counts"),
    list(quote(rarefy_counts(matrix(letters[1:4], 2))), "`x` must hold numeric counts"),
    list(quote(rarefy_counts(m, depth = -1)), "`depth` must be at least 1"),
    list(quote(rarefy_counts(m, depth = 2.5)), "`depth` must be a single whole number, at least 1"),
    list(quote(rarefy_counts(m, depth = NA)), "`depth` must be a single whole number, at least 1"),
    list(quote(rarefy_counts(m, depth = c(1, 2))), "`depth` must be a single whole number, at least 1"),
    list(quote(rarefy_counts(m, depth = 3e9)), "`depth` must be a single whole number, at least 1"),
    list(quote(rarefy_counts(m, seed = NA)), "`seed` must be a single whole number"),
    list(quote(rarefy_counts(m, seed = 1.5)), "`seed` must be a single whole number"),
    list(quote(rarefy_counts(m, seed = "a")), "`seed` must be a single whole number"),
    list(quote(rarefy_counts(m, margin = 3)), "`margin` must be 1"),
    list(quote(rarefy_counts(m, drop = NA)), "`drop` must be TRUE or FALSE"),
    list(quote(rarefy_counts(m, cpus = 0)), "`cpus` must be a single whole number")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
})

test_that("malformed tables and depths reaching the native core raise errors", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("slam")
  call_rarefy <- function(x, depth = 1L, margin = 1L)
    .Call(vornix:::C_rarefy, x, depth, 1L, margin, 2L)
  m <- rbind(c(1, 2, 0), c(0, 3, 4))
  good_t <- as_class(m, "dgTMatrix")
  good_c <- as_class(m, "dgCMatrix")
  bad_t <- good_t; bad_t@i[1] <- 5L
  bad_t2 <- good_t; bad_t2@j[2] <- -1L
  bad_c <- good_c; bad_c@i[1] <- 2L
  bad_p <- good_c; bad_p@p <- c(0L, 3L, 2L, 4L)
  bad_s <- as_class(m, "simple_triplet_matrix"); bad_s$i[1] <- 3L
  no_v <- as_class(m, "simple_triplet_matrix"); no_v$v <- NULL
  expect_error(call_rarefy(bad_t), "'i' holds a sample number outside the table")
  expect_error(call_rarefy(bad_t2, margin = 2L), "'j' holds a sample number outside the table")
  expect_error(call_rarefy(bad_c), "'i' holds a sample number outside the table")
  for (margin in 1:2)
    expect_error(call_rarefy(bad_p, margin = margin), "'p' must be non-decreasing")
  expect_error(call_rarefy(bad_s), "'i' holds a sample number outside the table")
  expect_error(call_rarefy(no_v), "Element does not exist: v")
  expect_error(call_rarefy(list(a = 1)), "Unrecognized matrix format.", fixed = TRUE)
  expect_error(call_rarefy(m, depth = -1L), "Invalid depth")
  expect_error(call_rarefy(m, depth = NA_integer_), "Invalid depth")
  # the matrix loader accepts them again afterwards
  expect_identical(as.matrix(call_rarefy(good_c, depth = 100L)), m)
})

test_that("negative, infinite and NaN values neither crash nor hang a draw", {
  # Dense totals: Inf and NaN sums count as 0, so rows 1 and 3 are not drawn.
  # Sparse totals add the truncated values: every row is drawn.
  m <- rbind(c(Inf, 5, 1), c(-3, 4, 4), c(NaN, 6, 2), c(2, 2, 2))
  drawn <- list(dense = c(FALSE, TRUE, FALSE, TRUE), sparse = rep(TRUE, 4))
  for (cls in c("matrix", "dgCMatrix", "dgTMatrix")) for (margin in 1:2) {
    skip_if_class_missing(cls)
    r <- as_dense(rarefy_counts(as_class(m, cls, margin), depth = 3, seed = 1, margin = margin,
                         drop = FALSE), margin)
    d <- drawn[[if (cls == "matrix") "dense" else "sparse"]]
    info <- paste(cls, margin)
    expect_identical(r[!d, ], m[!d, ], info = info)
    expect_identical(unname(rowSums(r[d, ])), rep(3, sum(d)), info = info)
    expect_true(all(r[d, ] >= 0), info = info)
  }
})

# ---- depths that cannot be drawn, and fractions ----

# Table `m` (samples as rows) in every class it can come in, containers and
# data frames included, each with the margin that reads it.
every_class <- function(m) {
  out <- lapply(setNames(classes, classes), function(cls) {
    if (cls == "simple_triplet_matrix" && !requireNamespace("slam", quietly = TRUE)) return(NULL)
    if (cls != "matrix" && cls != "simple_triplet_matrix" &&
        !requireNamespace("Matrix", quietly = TRUE)) return(NULL)
    as_class(m, cls)
  })
  out$data.frame <- as.data.frame(m)
  if (requireNamespace("phyloseq", quietly = TRUE))
    out$phyloseq <- phyloseq::phyloseq(phyloseq::otu_table(t(m), taxa_are_rows = TRUE),
                                       phyloseq::sample_data(data.frame(g = seq_len(nrow(m)),
                                                                        row.names = rownames(m))))
  if (requireNamespace("SummarizedExperiment", quietly = TRUE))
    out$SummarizedExperiment <- SummarizedExperiment::SummarizedExperiment(list(counts = t(m)))
  Filter(Negate(is.null), out)
}

test_that("a depth below 1 or above every sample is refused in every class, giving the totals", {
  m <- fixture(8)[-1, ]  # totals from 11 to 37
  totals <- rowSums(m)
  range_text <- sprintf("sample totals range from %d to %d", min(totals), max(totals))
  cases <- list(
    list(depth = 0, msg = paste0("^`depth` must be at least 1 \\(", range_text, "\\)")),
    list(depth = -5, msg = paste0("^`depth` must be at least 1 \\(", range_text, "\\)")),
    list(depth = max(totals) + 1,
         msg = paste0("^`depth` is ", max(totals) + 1, ", above the total of every sample \\(",
                      range_text, "\\).*choose a depth from 1 to ", max(totals), "\\.$")))
  for (cls in names(tabs <- every_class(m))) for (case in cases) for (drop in c(TRUE, FALSE)) {
    err <- tryCatch(rarefy_counts(tabs[[cls]], depth = case$depth, seed = 1, drop = drop),
                    error = identity, message = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case$msg, info = paste(cls, case$depth))
    expect_false(grepl("\n", conditionMessage(err)))
  }
  # the largest total itself is a depth: only that sample is kept
  expect_message(r <- rarefy_counts(m, depth = max(totals), seed = 1), "dropped 6 samples")
  expect_identical(r, m[totals == max(totals), , drop = FALSE])
})

test_that("proportions get an error naming counts instead of the default depth 0", {
  m <- fixture(6)[-1, ]
  props <- m / rowSums(m)
  props[2, ] <- props[2, ] * (1 - 1e-9)  # a total just below 1, as in enterotype
  for (cls in names(tabs <- every_class(props))) {
    expect_error(rarefy_counts(tabs[[cls]], seed = 1),
                 "^`x` has a sample total below 1 \\(sample totals range from 0.999.* to 1\\), so the default `depth`.* needs counts, not proportions",
                 info = cls)
    # an explicit depth of 1 is not above every total, but draws from fractions
    expect_warning(rarefy_counts(tabs[[cls]], depth = 1, seed = 1, drop = FALSE),
                   "non-integer values", info = cls)
  }
  # totals all below 1
  expect_error(rarefy_counts(props / 2, depth = 1), "no sample total of 1 or more.*needs counts")
  expect_error(rarefy_counts(props * 0, seed = 1), "no sample with a positive total")
  skip_if_not_installed("phyloseq")
  enterotype <- peer_data("enterotype", "phyloseq")
  expect_error(rarefy_counts(enterotype), "needs counts, not proportions")
})

test_that("GlobalPatterns: a depth above every sample is refused before phyloseq rebuilds", {
  skip_if_not_installed("phyloseq")
  gp <- peer_data("GlobalPatterns", "phyloseq")
  gp <- phyloseq::prune_taxa(phyloseq::taxa_names(gp)[1:400], gp)
  totals <- phyloseq::sample_sums(gp)
  expect_error(rarefy_counts(gp, depth = 1e7),
               sprintf("^`depth` is 10000000, above the total of every sample \\(sample totals range from %s to %s\\)",
                       min(totals), max(totals)))
  expect_error(rarefy_counts(gp, depth = 0), "`depth` must be at least 1")
  # a depth that fits gives the numbers of its table
  r <- suppressMessages(rarefy_counts(gp, depth = 200, seed = 3))
  expect_s4_class(r, "phyloseq")
  expect_true(all(phyloseq::sample_sums(r) == 200))
})

test_that("non-integer values warn once, saying whole reads are drawn; whole counts do not", {
  m <- fixture(6)[-1, ]
  frac <- m
  frac[3, 2] <- frac[3, 2] + 0.5
  for (cls in names(tabs <- every_class(frac))) {
    expect_warning(rarefy_counts(tabs[[cls]], depth = 5, seed = 1, drop = FALSE),
                   "^`x` holds non-integer values \\(e.g. [0-9.]+ in sample \"s004\"\\); rarefaction draws whole reads: a value v > 0 offers ceiling\\(v\\) reads",
                   info = cls)
  }
  for (cls in names(tabs <- every_class(m)))
    expect_no_warning(suppressMessages(rarefy_counts(tabs[[cls]], depth = 5, seed = 1)))
})

test_that("data frames come back as data frames with the matrix's draws", {
  m <- fixture(10)
  storage.mode(m) <- "integer"
  df <- as.data.frame(m)
  for (margin in 1:2) {
    x <- if (margin == 1) df else as.data.frame(t(m))
    ref <- suppressMessages(rarefy_counts(as.matrix(x), depth = 12, seed = 4, margin = margin))
    r <- suppressMessages(rarefy_counts(x, depth = 12, seed = 4, margin = margin))
    expect_s3_class(r, "data.frame")
    expect_identical(as.matrix(r), ref, info = margin)
    expect_true(all(vapply(r, is.integer, NA)), info = margin)
  }
  skip_if_not_installed("vegan")
  BCI <- peer_data("BCI", "vegan")
  r <- rarefy_counts(BCI, seed = 1)
  expect_s3_class(r, "data.frame")
  expect_identical(dimnames(r), dimnames(BCI))
  expect_true(all(rowSums(r) == min(rowSums(BCI))))
})
