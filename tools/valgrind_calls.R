# Representative calls of every vornix entry, on 1 and 2 threads, for
# tools/valgrind.sh: small tables, but with enough samples (and pairs) for
# the workers to run on threads of their own. Also the error paths that
# leave working memory to the next call. Prints one line per group.
suppressPackageStartupMessages(library(vornix))
set.seed(1)
n <- 120
dense <- matrix(rpois(n * 12, 3), n, 12, dimnames = list(paste0("s", 1:n), paste0("t", 1:12)))
sparse <- matrix(0, n, 60, dimnames = list(paste0("s", 1:n), paste0("t", 1:60)))
nz <- sample(length(sparse), 0.05 * length(sparse))
sparse[nz] <- rpois(length(nz), 4) + 1
sparse[3, ] <- 0
dgc <- Matrix::Matrix(sparse, sparse = TRUE)
tree <- ape::rtree(60, tip.label = colnames(sparse))
newick <- ape::write.tree(tree)
done <- function(what) cat(sprintf("%-28s ok\n", what))
quietly <- function(expr) suppressMessages(suppressWarnings(expr))

for (cpus in 1:2) {
  for (index in names(vornix:::measures("alpha")$code)) {
    quietly(alpha_div(dense, index, tree = if (index == "faith") tree, cpus = cpus,
                      margin = 1)[1])
  }
  quietly(alpha_div(sparse, "faith", tree = tree, cpus = cpus))
  quietly(alpha_div(dgc, c("shannon", "chao1", "ace"), cpus = cpus))
  done(sprintf("alpha_div, %d thread(s)", cpus))

  metrics <- names(vornix:::measures("beta")$code)
  for (metric in metrics) {
    quietly(beta_div(dense, metric, cpus = cpus))
    quietly(beta_div(dgc, metric, cpus = cpus))
  }
  for (norm in setdiff(names(vornix:::measures("normalize")$code), "none"))
    quietly(beta_div(dgc, "manhattan", normalize = norm, cpus = cpus))
  quietly(beta_div(dense, "bray", pairs = c(5, 900, 17, 4000), cpus = cpus))
  quietly(beta_div(dgc, "jaccard", pairs = 100:2000, cpus = cpus))
  done(sprintf("beta_div, %d thread(s)", cpus))

  for (method in names(vornix:::measures("unifrac")$code))
    quietly(unifrac(dgc, tree, method, cpus = cpus))
  quietly(unifrac(sparse, newick, "weighted", pairs = 10:900, cpus = cpus))
  done(sprintf("unifrac, %d thread(s)", cpus))

  quietly(rarefy_counts(dense, 20, seed = 1, cpus = cpus))
  quietly(rarefy_counts(dgc, 10, seed = 1, cpus = cpus))
  quietly(rarefy_counts(slam::as.simple_triplet_matrix(sparse), 10, seed = 1, cpus = cpus))
  done(sprintf("rarefy_counts, %d thread(s)", cpus))

  d <- beta_div(dense, "bray", cpus = cpus)
  quietly(pcoa_dist(d, 3, cpus = cpus))
  quietly(pcoa_dist(stats::as.dist(as.matrix(d)[1:15, 1:15]), 2, cpus = cpus))
  done(sprintf("pcoa_dist, %d thread(s)", cpus))
}

# Files of distances: writing (and resuming), checksums and fingerprints,
# reading whole and in part, the streamed products and test sums, and the
# discarding of a file's writes.
if (requireNamespace("rhdf5", quietly = TRUE)) {
  g <- rep(c("a", "b", "c"), 40)
  filled <- sparse
  filled[3, 1] <- 1  # no empty sample: every distance finite
  for (cpus in 1:2) {
    path <- tempfile(fileext = ".h5")
    old <- options(vornix.disk_block_written = function(k) if (k == 2) stop("stopped"))
    try(beta_div(dense, "bray", cpus = cpus, file = dist_file(path, block_memory = 8000)),
        silent = TRUE)
    options(old)
    h <- beta_div(dense, "bray", cpus = cpus, file = dist_file(path, block_memory = 8000))
    invisible(as.dist(h))
    invisible(dist_subset(h, c(5, 2, 90)))
    quietly(vornix:::pcoa_dist_file(h, 3, cpus = cpus, stream = TRUE))
    quietly(permanova(h ~ g, data.frame(g = g), permutations = 19, cpus = cpus))
    quietly(dispersion_test(h, g, type = "centroid", permutations = 19, cpus = cpus))
    p2 <- tempfile(fileext = ".h5")
    h2 <- quietly(unifrac(filled, tree, "weighted", cpus = cpus,
                          file = dist_file(p2, "single", block_memory = 8000)))
    quietly(mantel_test(h, h2, permutations = 19))
    unlink(c(path, p2))
  }
  discard <- tempfile()
  con <- file(discard, "wb")
  invisible(.Call(vornix:::C_disk_discard, discard))
  close(con)
  unlink(discard)
  done("files of distances")
}

invisible(read_newick(newick))
invisible(read_newick("((a:1,b:2)x:3,(c:1,'d e':2):1);"))
for (bad in c("((a,b);", "(a,b)c:x;", "", "(a,b));"))
  try(read_newick(bad), silent = TRUE)
done("read_newick")

# The data array of BIOM 1.0 (JSON), whole and cut at every byte.
biom <- charToRaw(paste0('{"rows": [{"id": "t1"}, {"id": "t2"}], "columns": [{"id": "s1"}],',
                         ' "shape": [2, 1], "data": [[0, 0, 1.5], [1, 0, -2e-3]]}'))
for (k in seq_along(biom)) invisible(.Call(vornix:::C_json_arrays, biom[seq_len(k)],
                                           as.double(grepRaw("[[", biom, fixed = TRUE))))
if (requireNamespace("jsonlite", quietly = TRUE)) {
  f <- tempfile(fileext = ".biom")
  writeBin(biom, f)
  invisible(read_biom_table(f))
}
done("BIOM 1.0 data")

# Errors raised in the middle of a native call: its working memory is
# released by the next call.
bad_tree <- tree
bad_tree$edge[1, 2] <- 9999L
try(unifrac(sparse, bad_tree, "weighted"), silent = TRUE)
try(.Call(vornix:::C_beta_div, 99L, dense, 1L, 0L, NULL, 2L, 1, 2), silent = TRUE)
try(.Call(vornix:::C_alpha_div, 99L, dense, 1L, 0L, 2L, NULL), silent = TRUE)
try(beta_div(dense, "bray", pairs = 1e9), silent = TRUE)
invisible(beta_div(dense, "bray", cpus = 2))
done("error paths")
