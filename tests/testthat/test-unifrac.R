# UniFrac: worked example, tree record, pair modes, identity across threads
# and input classes, taxa matching, agreement with GUniFrac and phyloseq,
# bad input.

# ((X, Y), Z): root 4, inner node 5; edge rows (4,5), (5,1), (5,2), (4,3).
phylo3 <- function(lengths = c(3, 1, 2, 4), tips = c("a", "b", "c")) {
  structure(list(edge = matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 3L), ncol = 2),
                 edge.length = lengths, Nnode = 2L, tip.label = tips),
            class = "phylo")
}
example_counts <- matrix(c(1, 3, 0, 2, 0, 2), nrow = 2, byrow = TRUE,
                         dimnames = list(c("s1", "s2"), c("a", "b", "c")))
methods5 <- c("unweighted", "weighted", "normalized", "generalized", "variance_adjusted")
# Their codes for the native entry.
codes5 <- setNames(code_of("unifrac", methods5), methods5)

# A random rooted tree and a sparse table over its tips, with an empty sample
# and a sample holding one taxon.
random_case <- function(n_samples = 41, n_taxa = 50, seed = 7) {
  set.seed(seed)
  tree <- ape::rtree(n_taxa)
  x <- matrix(0, n_samples, n_taxa,
              dimnames = list(sprintf("s%02d", seq_len(n_samples)), tree$tip.label))
  nz <- sample(length(x), round(0.2 * length(x)))
  x[nz] <- rpois(length(nz), 5) + 1
  x[3, ] <- 0
  x[5, ] <- 0
  x[5, 7] <- 4
  list(x = x, tree = tree)
}

test_that("the worked example agrees to 15 digits for all five variants", {
  want <- c(unweighted = 0.6, weighted = 5.25, normalized = 0.6,
            generalized = 0.667407189558559, variance_adjusted = 0.595039140536641)
  for (m in names(want)) {
    d <- unifrac(example_counts, phylo3(), m, cpus = 1)
    expect_s3_class(d, "dist")
    expect_identical(attr(d, "Labels"), c("s1", "s2"))
    expect_identical(sprintf("%.15g", unclass(d)[1]), sprintf("%.15g", want[[m]]), info = m)
  }
  g <- function(a) unclass(unifrac(example_counts, phylo3(), "generalized", alpha = a))[1]
  expect_equal(g(0), 11 / 15, tolerance = 1e-15)
  expect_equal(g(1), 0.6, tolerance = 1e-15)
  # The native entry on the bare phylo list, without names.
  tr <- unclass(phylo3())[c("edge", "edge.length", "Nnode")]
  got <- sapply(unname(codes5), function(code)
    unclass(.Call(vornix:::C_unifrac, code, unname(example_counts), tr, 1L, NULL, 1L, 0.5))[1])
  expect_equal(got, unname(want), tolerance = 1e-15)
})

# The distances computed literally: phase 1 pushes each stored value up its
# path in storage order, phase 2 sums over the edges in edge order, skipping
# edges that neither sample observes.
literal_unifrac <- function(x, tree, method, alpha = 0.5) {
  n_tips <- length(tree$tip.label)
  e <- tree$edge
  up <- integer(max(e))  # edge row above each node
  up[e[, 2]] <- seq_len(nrow(e))
  len <- tree$edge.length
  W <- matrix(0, nrow(x), nrow(e))
  Tot <- numeric(nrow(x))
  for (s in seq_len(nrow(x))) {
    taxa <- which(x[s, ] != 0)
    tot <- 0
    for (t in taxa) tot <- tot + x[s, t]
    for (t in taxa) {
      v <- x[s, t]
      if (method == "variance_adjusted") Tot[s] <- Tot[s] + v
      node <- t
      while (node != n_tips + 1) {
        r <- up[node]
        if (method == "unweighted") {
          if (W[s, r] != 0) break
          W[s, r] <- 1
        } else if (method %in% c("weighted", "normalized")) {
          c <- (v / tot) * len[r]
          W[s, r] <- W[s, r] + c
          if (method == "normalized") Tot[s] <- Tot[s] + c
        } else if (method == "generalized") {
          W[s, r] <- W[s, r] + v / tot
        } else {
          W[s, r] <- W[s, r] + v
        }
        node <- e[r, 1]
      }
    }
  }
  d <- c()
  for (i in seq_len(nrow(x) - 1)) for (j in (i + 1):nrow(x)) {
    a1 <- 0
    a2 <- 0
    for (r in seq_len(nrow(e))) {
      a <- W[i, r]
      b <- W[j, r]
      if (a == 0 && b == 0) next
      L <- len[r]
      if (method == "unweighted") {
        if (a != 0 && b != 0) a1 <- a1 + L else a2 <- a2 + L
      } else if (method %in% c("weighted", "normalized")) {
        a1 <- a1 + abs(a - b)
      } else if (method == "generalized") {
        s <- a + b
        w <- s^alpha * L
        a1 <- abs((a - b) / s) * w + a1
        a2 <- a2 + w
      } else {
        m <- a + b
        t <- m * ((Tot[i] + Tot[j]) - m)
        u <- if (t > 0) L / sqrt(t) else 0
        pa <- a / Tot[i]
        pb <- b / Tot[j]
        a1 <- a1 + abs(pa - pb) * u
        a2 <- a2 + (pa + pb) * u
      }
    }
    d <- c(d, switch(method, unweighted = a2 / (a1 + a2), weighted = a1,
                     normalized = a1 / (Tot[i] + Tot[j]), a1 / a2))
  }
  d
}

test_that("distances are bitwise those of the literal edge-order computation", {
  skip_if_not_installed("ape")
  k <- random_case(n_samples = 9, n_taxa = 14, seed = 5)
  for (method in methods5)
    expect_identical(as.vector(unifrac(k$x, k$tree, method, alpha = 0.3)),
                     literal_unifrac(k$x, k$tree, method, alpha = 0.3), info = method)
})

test_that("panels of samples that observe different parts of the tree keep their own weights", {
  skip_if_not_installed("ape")
  # Samples are stored 8 to a panel, each panel with the edges its samples
  # observe. 45 samples: a panel on the first tips, an empty panel, one on
  # the last tips, a dense one, a mixed one, a partial last panel; some
  # branches have zero length.
  set.seed(3)
  tree <- ape::rtree(40)
  tree$edge.length[c(2, 9, 30, 31)] <- 0
  x <- matrix(0, 45, 40, dimnames = list(sprintf("s%02d", 1:45), tree$tip.label))
  fill <- function(rows, taxa) for (s in rows) {
    k <- sample(taxa, min(length(taxa), 4))
    x[s, k] <<- rpois(length(k), 6) + 1
  }
  fill(1:8, 1:6)
  fill(17:24, 35:40)
  x[25:32, ] <- rpois(8 * 40, 4) + 1
  fill(33:40, 1:40)
  fill(41:45, 18:22)
  x[36, ] <- 0
  n <- nrow(x)
  np <- n * (n - 1) / 2
  tr <- vornix:::tree_for_table(tree, x, 1)
  # Pairs of samples 1-8 with samples 17-24 only: the other panels hold no rows.
  far <- which(as.dist(outer(1:n, 1:n, function(i, j) (i <= 8 & j %in% 17:24) |
                                                   (j <= 8 & i %in% 17:24))) == 1)
  for (method in methods5) {
    code <- codes5[[method]]
    all <- unifrac(x, tree, method, alpha = 0.3, cpus = 2)
    expect_identical(as.vector(all), literal_unifrac(x, tree, method, alpha = 0.3),
                     info = method)
    got <- unifrac(x, tree, method, alpha = 0.3, pairs = far, cpus = 2)
    expect_identical(as.vector(got)[far], as.vector(all)[far], info = method)
    range <- structure(c(300, 700), class = "vornix_pair_range")
    expect_identical(.Call(vornix:::C_unifrac, code, x, tr, 1L, range, 1L, 0.3),
                     as.vector(all)[300:700], info = method)
  }
})

test_that("edge rows in any order give the same tree and distances", {
  tr <- phylo3()
  perm <- tr
  o <- c(3L, 1L, 4L, 2L)
  perm$edge <- tr$edge[o, ]
  perm$edge.length <- tr$edge.length[o]
  for (m in methods5)
    expect_equal(unifrac(example_counts, perm, m), unifrac(example_counts, tr, m),
                 tolerance = 1e-15, info = m)
})

test_that("results are bitwise identical across threads, pair modes and input classes", {
  skip_if_not_installed("ape")
  skip_if_not_installed("Matrix")
  skip_if_not_installed("slam")
  k <- random_case()
  x <- k$x
  n <- nrow(x)
  np <- n * (n - 1) / 2
  tx <- t(x)
  inputs <- list(
    list(x = x, margin = 1),
    list(x = tx, margin = 2),
    list(x = `storage.mode<-`(x, "integer"), margin = 1),
    list(x = methods::as(Matrix::Matrix(tx, sparse = TRUE), "CsparseMatrix"), margin = 2),
    list(x = methods::as(Matrix::Matrix(x, sparse = TRUE), "TsparseMatrix"), margin = 1),
    list(x = slam::as.simple_triplet_matrix(x), margin = 1)
  )
  for (m in methods5) {
    ref <- unifrac(x, k$tree, m, cpus = 1)
    expect_identical(unifrac(x, k$tree, m, cpus = 2), ref, info = m)
    expect_identical(unifrac(x, k$tree, m, cpus = 3), ref, info = m)
    for (inp in inputs[-1])
      expect_identical(unifrac(inp$x, k$tree, m, margin = inp$margin, cpus = 2), ref,
                       info = paste(m, class(inp$x)[1]))
    listed <- unifrac(x, k$tree, m, pairs = rev(seq_len(np)), cpus = 2)
    expect_identical(listed, ref, info = m)
    # Pairs listed in order as one run are computed as that range.
    run <- as.vector(unifrac(x, k$tree, m, pairs = 4:(np - 3), cpus = 2))
    expect_identical(run[4:(np - 3)], as.vector(ref)[4:(np - 3)], info = m)
    expect_identical(run[-(4:(np - 3))], rep(NA_real_, 6), info = m)
  }
})

test_that("listed pairs fill only their elements", {
  k <- random_case(n_samples = 6, n_taxa = 12)
  ref <- unifrac(k$x, k$tree, "normalized")
  d <- unifrac(k$x, k$tree, "normalized", pairs = c(6L, 1L, 6L))
  want <- rep(NA_real_, 15)
  want[c(1, 6)] <- unclass(ref)[c(1, 6)]
  expect_identical(as.vector(d), want)
  by_name <- unifrac(k$x, k$tree, "normalized", pairs = rbind(c("s01", "s02"), c("s02", "s03")))
  expect_identical(as.vector(by_name)[c(1, 6)], unclass(ref)[c(1, 6)])
  expect_true(all(is.na(unifrac(k$x, k$tree, pairs = integer(0)))))
  expect_error(unifrac(k$x, k$tree, pairs = 16), "`pairs`")
})

test_that("pair ranges and listed blocks of pairs give the all-pairs bits", {
  skip_if_not_installed("ape")
  # 101 samples: four tiles of 32 samples, the last one partial.
  k <- random_case(n_samples = 101, n_taxa = 60, seed = 11)
  n <- nrow(k$x)
  np <- n * (n - 1) / 2
  tr <- vornix:::tree_for_table(k$tree, k$x, 1)
  by_range <- function(code, r, cpus)
    .Call(vornix:::C_unifrac, code, k$x, tr, 1L,
          structure(as.double(r), class = "vornix_pair_range"), cpus, 0.3)
  # pair numbers of rows a..b of the table against every sample
  pos <- matrix(0, n, n)
  pos[lower.tri(pos)] <- seq_len(np)
  pos <- pos + t(pos)
  rows_vs_all <- function(a, b) sort(unique(as.vector(pos[a:b, ][pos[a:b, ] > 0])))
  ranges <- list(c(1, np), c(1, 1), c(np, np), c(37, 2100), c(100, 101), c(2975, 4999))
  lists <- list(rows_vs_all(1, 7), rows_vs_all(40, 71), rev(2000:3100),
                c(5, 5, 4000, 17, 5, 4000), sample(np, 300))
  for (method in methods5) {
    code <- codes5[[method]]
    ref <- as.vector(unifrac(k$x, k$tree, method, alpha = 0.3, cpus = 1))
    for (r in ranges) for (cp in 1:2) {
      got <- by_range(code, r, cp)
      expect_null(attributes(got))
      expect_identical(got, ref[r[1]:r[2]], info = paste(method, r[1], r[2], cp))
    }
    for (l in lists) {
      want <- rep(NA_real_, np)
      want[l] <- ref[l]
      got <- unifrac(k$x, k$tree, method, alpha = 0.3, pairs = l, cpus = 2)
      expect_identical(as.vector(got), want, info = paste(method, length(l)))
    }
  }
  for (r in list(c(0, 5), c(5, 4), c(1, np + 1), c(1.5, 3), c(NA, 3)))
    expect_error(by_range(1L, r, 1L), "Pair numbers must lie between 1 and the number of pairs.",
                 info = format(r))
  expect_error(by_range(1L, c(1, 2, 3), 1L), "A pair range must be two pair numbers.")
  expect_error(by_range(1L, 1, 1L), "A pair range must be two pair numbers.")
})

test_that("the portable and AVX2 kernels give the bits of the widest kernel", {
  skip_if_not_installed("ape")
  k <- random_case(n_samples = 101, n_taxa = 60, seed = 11)
  tr <- vornix:::tree_for_table(k$tree, k$x, 1)
  range <- structure(c(40, 3000), class = "vornix_pair_range")
  listed <- c(4000L, 3:900, 7L, 3L)
  run_all <- function(x, tr, range, listed, codes) {
    out <- list()
    for (code in codes) {
      call <- function(p) .Call(vornix:::C_unifrac, code, x, tr, 1L, p, 2L, 0.3)
      out[[code]] <- list(call(NULL), call(range), call(listed))
    }
    out
  }
  args <- list(x = k$x, tr = tr, range = range, listed = listed, codes = codes5)
  here <- do.call(run_all, args)
  for (env in narrower_kernels) expect_identical(in_kernel_child(run_all, args, env), here,
                                                 info = env)
})

test_that("empty samples, a single sample and shared single taxa follow the formulas", {
  x <- rbind(e1 = c(a = 0, b = 0, c = 0), e2 = c(0, 0, 0), s = c(1, 3, 0), t = c(0, 0, 5),
             u = c(0, 0, 2))
  d <- lapply(setNames(methods5, methods5), function(m) as.matrix(unifrac(x, phylo3(), m)))
  expect_true(all(is.nan(sapply(d[-2], function(m) m["e1", "e2"]))))
  expect_identical(d$weighted["e1", "e2"], 0)
  # one empty sample
  expect_identical(d$unweighted["e1", "s"], 1)
  expect_identical(d$generalized["e1", "s"], 1)
  expect_true(is.nan(d$variance_adjusted["e1", "s"]))
  expect_equal(d$weighted["e1", "s"], 3 + 0.25 + 1.5)
  # t and u hold the same single taxon: 0, but NaN when variance-adjusted
  expect_identical(d$unweighted["t", "u"], 0)
  expect_true(is.nan(d$variance_adjusted["t", "u"]))
  # s and t share no edge
  expect_identical(d$unweighted["s", "t"], 1)
  one <- unifrac(x[3, , drop = FALSE], phylo3())
  expect_identical(attr(one, "Size"), 1L)
  expect_length(one, 0)
})

test_that("taxa are matched to tips by name; absent tips are absent taxa", {
  k <- random_case(n_samples = 8, n_taxa = 20)
  ref <- unifrac(k$x, k$tree, "generalized")
  shuffled <- k$x[, sample(ncol(k$x))]
  expect_equal(unifrac(shuffled, k$tree, "generalized"), ref, tolerance = 1e-14)
  # dropping taxa absent from every sample changes nothing
  keep <- colSums(k$x) > 0
  x2 <- k$x
  x2[, 1:4] <- 0
  sub <- x2[, -(1:4)]
  for (m in methods5)
    expect_identical(unifrac(sub, k$tree, m), unifrac(x2, k$tree, m), info = m)
  expect_error(unifrac(cbind(k$x, zz = 1, yy = 2), k$tree), "`tree` lacks 2 of the table's taxa: zz, yy")
  expect_error(unifrac(unname(k$x[, 1:19]), k$tree), "`x` has no taxa names")
  expect_equal(unifrac(unname(k$x), k$tree), unifrac(k$x, k$tree), ignore_attr = TRUE)
  expect_error(unifrac(k$x[, c(1, 1:19)], k$tree), "`x` has duplicated taxa names")
})

test_that("a tree given as Newick text is read", {
  tr <- phylo3()
  skip_if(inherits(try(read_newick("(a:1,b:1);"), silent = TRUE), "try-error"))
  expect_equal(unifrac(example_counts, "((a:1,b:2):3,c:4);", "normalized"),
               unifrac(example_counts, tr, "normalized"), tolerance = 1e-15)
})

test_that("an unrooted tree is used as rooted at its top node, never at random", {
  skip_if_not_installed("ape")
  k <- random_case(n_samples = 6, n_taxa = 15)
  ut <- ape::unroot(k$tree)
  expect_false(ape::is.rooted(ut))
  expect_warning(d <- unifrac(k$x, ut), "unrooted")
  expect_identical(suppressWarnings(unifrac(k$x, ut)), d)
  # the same tree with its top node declared the root
  rt <- ut
  rt$root.edge <- 0
  expect_identical(unifrac(k$x, rt), d)
})

test_that("negative branch lengths are used as given", {
  # shared: 3 - 1, unique: 2 + 4
  d <- unifrac(example_counts, phylo3(c(3, -1, 2, 4)), "unweighted")
  expect_identical(unclass(d)[1], 6 / 8)
})

test_that("bad arguments get one-line errors naming the argument", {
  tr <- phylo3()
  expect_error(unifrac(example_counts, tr, "bray"), "`method` must be one of")
  expect_error(unifrac(example_counts, tr, "generalized", alpha = c(0, 1)), "`alpha` must be a single")
  expect_error(unifrac(example_counts, tr, "generalized", alpha = "a"), "`alpha`")
  expect_error(unifrac(example_counts, tr, alpha = NA), "`alpha`")
  expect_error(unifrac(example_counts, list(1)), "`tree` must be a \"phylo\" tree or Newick text")
  expect_error(unifrac(example_counts, 42), "`tree` must be")
  expect_error(unifrac(example_counts, c("(a,b);", "(a,b);")), "`tree` must be")
  no_len <- tr
  no_len$edge.length <- NULL
  expect_error(unifrac(example_counts, no_len), "`tree` has no branch lengths")
  expect_error(unifrac(example_counts, phylo3(c(1, NA, 1, 1))), "`tree` has missing or infinite")
  expect_error(unifrac(data.frame(example_counts, site = "a"), tr),
               "`x` has a non-numeric column \"site\"")
  expect_error(unifrac(example_counts, tr, margin = 3), "`margin`")
  expect_error(unifrac(example_counts, tr, cpus = 0), "`cpus`")
})

test_that("edge matrices must hold whole node numbers", {
  tr <- phylo3()
  whole <- tr
  whole$edge <- tr$edge + 0  # doubles holding whole numbers are node numbers
  expect_identical(unifrac(example_counts, whole), unifrac(example_counts, tr))
  msg <- "^`tree` is malformed: its \"edge\" element must hold whole node numbers\\.$"
  for (v in list(4.5, 5 - 1e-9, Inf, 2^31)) {
    bad <- whole
    bad$edge[1, 1] <- v  # 4.5 was truncated to the root, 4, and accepted
    expect_error(unifrac(example_counts, bad), msg, info = v)
    expect_error(alpha_div(example_counts, "faith", tree = bad), msg, info = v)
  }
})

test_that("a method name passed by position as `tree` is named as such", {
  cases <- c(methods5, "w", "Weighted", "gen")
  for (method in cases)
    expect_one_line_error(function() unifrac(example_counts, method),
                          sprintf("`tree` is \"%s\", a method name, not a tree; pass it as `method = \"%s\"`",
                                  method, method), info = method)
  # the suggested call works
  tr <- phylo3()
  expect_identical(unifrac(example_counts, tr, method = "weighted"),
                   unifrac(example_counts, tr, "weighted"))
  skip_if_not_installed("phyloseq")
  ps <- phyloseq::phyloseq(phyloseq::otu_table(example_counts, taxa_are_rows = FALSE),
                           phyloseq::phy_tree(ape::read.tree(text = "((a:1,b:1):3,c:4);")))
  expect_one_line_error(function() unifrac(ps, "weighted"),
                        "`tree` is \"weighted\", a method name, not a tree; pass it as `method = \"weighted\"`")
  expect_identical(unifrac(ps, method = "weighted"), unifrac(ps, NULL, "weighted"))
})

test_that("the native entry validates the tree and the table against it", {
  x <- unname(example_counts)
  call <- function(tr, code = codes5[["unweighted"]], tab = x)
    .Call(vornix:::C_unifrac, code, tab, tr, 1L, NULL, 1L, 0.5)
  ok <- list(edge = matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 3L), ncol = 2),
             edge.length = c(3, 1, 2, 4), Nnode = 2L)
  bad <- function(edge = ok$edge, len = ok$edge.length, nnode = ok$Nnode)
    list(edge = edge, edge.length = len, Nnode = nnode)
  cases <- list(
    list(bad(edge = matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 9L), ncol = 2)), "outside 1 to 5"),
    list(bad(edge = matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 4L), ncol = 2)), "the root as its child"),
    list(bad(edge = matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 1L, 3L), ncol = 2)), "child of more than one edge"),
    list(bad(edge = matrix(c(4L, 5L, 2L, 4L, 5L, 1L, 2L, 3L), ncol = 2)), "not an internal node"),
    list(bad(edge = matrix(c(5L, 5L, 5L, 4L, 5L, 1L, 2L, 3L), ncol = 2)), "form a cycle"),
    list(bad(nnode = NA_integer_), "Nnode"),
    list(bad(nnode = NULL), "Nnode"),
    list(bad(nnode = 9L), "Nnode"),
    list(bad(len = c(1, 2)), "one length per edge"),
    list(bad(len = NULL), "no branch lengths"),
    list(bad(edge = matrix(as.double(ok$edge), ncol = 2)), "two-column integer matrix")
  )
  for (cs in cases) expect_error(call(cs[[1]]), cs[[2]], info = cs[[2]])
  expect_error(call(ok, tab = cbind(x, 1)), "4 taxa but the tree only 3 tips")
  for (code in c(invalid_codes("unifrac"), -1L))
    expect_error(call(ok, code), "Invalid UniFrac algorithm.")
  # a table that cannot be read is reported before a bad code
  expect_error(call(ok, invalid_codes("unifrac")[1], tab = list(1)), "Unrecognized matrix format.")
  # alpha is read only by the generalized variant
  expect_equal(.Call(vornix:::C_unifrac, codes5[["unweighted"]], x, ok, 1L, NULL, 1L, NULL)[1], 0.6)
  expect_true(is.na(.Call(vornix:::C_unifrac, codes5[["generalized"]], x, ok, 1L, NULL, 1L, NULL)[1]))
  # listed pair numbers in double storage; numbers outside the pairs
  expect_equal(as.vector(.Call(vornix:::C_unifrac, codes5[["normalized"]], x, ok, 1L, 1, 1L, 0.5)), 0.6)
  for (p in list(0L, 2L, NA_integer_, 1.5, -1))
    expect_error(.Call(vornix:::C_unifrac, codes5[["unweighted"]], x, ok, 1L, p, 1L, 0.5), "Pair numbers",
                 info = format(p))
  # thread counts below 1 still work
  expect_equal(.Call(vornix:::C_unifrac, codes5[["normalized"]], x, ok, 1L, NULL, 0L, 0.5)[1], 0.6)
  expect_equal(.Call(vornix:::C_unifrac, codes5[["normalized"]], x, ok, 1L, NULL, -5L, 0.5)[1], 0.6)
})

test_that("agrees with GUniFrac on its throat data", {
  skip_if_not_installed("GUniFrac")
  skip_if_not_installed("ape")
  env <- new.env()
  utils::data("throat.otu.tab", "throat.tree", package = "GUniFrac", envir = env)
  x <- as.matrix(env$throat.otu.tab)[1:14, ]
  x <- x[, colSums(x) > 0]
  tree <- ape::keep.tip(env$throat.tree, colnames(x))
  g <- GUniFrac::GUniFrac(x, tree, alpha = c(0, 0.5, 1))$unifracs
  cmp <- function(d, key) expect_equal(as.matrix(d), g[, , key], tolerance = 1e-12, info = key)
  cmp(unifrac(x, tree), "d_UW")
  cmp(unifrac(x, tree, "variance_adjusted"), "d_VAW")
  cmp(unifrac(x, tree, "normalized"), "d_1")
  for (a in c(0, 0.5, 1)) cmp(unifrac(x, tree, "generalized", alpha = a), paste0("d_", a))
})

test_that("agrees with phyloseq::UniFrac on its esophagus data", {
  skip_if_not_installed("phyloseq")
  # Loading phyloseq's data may attach phyloseq, whose read_newick() would then
  # mask vornix's for the rest of the session.
  attached <- "package:phyloseq" %in% search()
  on.exit(if (!attached && "package:phyloseq" %in% search()) detach("package:phyloseq"))
  env <- new.env()
  utils::data("esophagus", package = "phyloseq", envir = env)
  ps <- env$esophagus
  x <- methods::as(phyloseq::otu_table(ps), "matrix")  # taxa are rows
  tree <- phyloseq::phy_tree(ps)
  pu <- function(...) as.matrix(phyloseq::UniFrac(ps, parallel = FALSE, ...))
  expect_equal(as.matrix(unifrac(x, tree, margin = 2)), pu(weighted = FALSE), tolerance = 1e-12)
  expect_equal(as.matrix(unifrac(x, tree, "normalized", margin = 2)),
               pu(weighted = TRUE, normalized = TRUE), tolerance = 1e-12)
  expect_equal(as.matrix(unifrac(x, tree, "weighted", margin = 2)),
               pu(weighted = TRUE, normalized = FALSE), tolerance = 1e-12)
})

test_that("the result names its method and call; negative counts warn once", {
  tr <- phylo3()
  labels <- c(unweighted = "unweighted UniFrac", weighted = "weighted UniFrac",
              normalized = "normalized weighted UniFrac",
              generalized = "generalized UniFrac (alpha = 0.25)",
              variance_adjusted = "variance-adjusted weighted UniFrac")
  for (m in names(labels))
    expect_identical(attr(unifrac(example_counts, tr, m, alpha = 0.25), "method"), labels[[m]])
  d <- unifrac(example_counts, tr, method = "weighted")
  expect_identical(attr(d, "call"),
                   quote(unifrac(x = example_counts, tree = tr, method = "weighted")))
  neg <- example_counts
  neg[1, 1] <- -1
  expect_warning(unifrac(neg, tr), "negative entries in method \"unweighted UniFrac\"")
  expect_no_warning(unifrac(example_counts, tr))
})

# ---- trees that do not fit the table: orientation, underscores, roots ----

throat_case <- function() {
  x <- peer_data("throat.otu.tab", "GUniFrac")
  tree <- peer_data("throat.tree", "GUniFrac")
  x <- as.matrix(x)[1:12, ]
  x <- x[, colSums(x) > 0]
  list(x = x, tree = ape::keep.tip(tree, colnames(x)))
}

test_that("a table the wrong way round gets an error naming the margin that fixes it", {
  skip_if_not_installed("GUniFrac")
  skip_if_not_installed("ape")
  k <- throat_case()
  tx <- t(k$x)
  fix2 <- "Its tips match the table's rows, which `margin = 1` takes as samples: the table is the wrong way round; set `margin = 2`\\.$"
  fix1 <- "Its tips match the table's columns, which `margin = 2` takes as samples: the table is the wrong way round; set `margin = 1`\\.$"
  cases <- list(
    list(quote(unifrac(tx, k$tree)), fix2),
    list(quote(unifrac(as.data.frame(tx), k$tree)), fix2),
    list(quote(unifrac(k$x, k$tree, margin = 2)), fix1),
    list(quote(alpha_div(tx, "faith", tree = k$tree)), fix2),
    list(quote(alpha_div(k$x, c("observed", "faith"), tree = k$tree, margin = 2)), fix1),
    list(quote(unifrac(tx, k$tree, "generalized", pairs = 1)), fix2))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    msg <- conditionMessage(err)
    expect_match(msg, paste0("^`tree` lacks [0-9]+ of the table's taxa: .*", case[[2]]),
                 info = deparse(case[[1]]))
    expect_false(grepl("\n", msg))
  }
  # the fix it names works
  expect_identical(unifrac(tx, k$tree, margin = 2), unifrac(k$x, k$tree))
  # containers name their own fix
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(list(counts = k$x))
    expect_error(unifrac(se, k$tree), "assay has taxa as columns; transpose it")
  }
  if (requireNamespace("phyloseq", quietly = TRUE)) {
    otu <- phyloseq::otu_table(k$x, taxa_are_rows = TRUE)  # mislabelled
    expect_error(unifrac(otu, k$tree), "check phyloseq::taxa_are_rows\\(\\)")
  }
  # a plain mismatch gets no hint
  wrong <- k$x
  colnames(wrong)[1:3] <- c("p", "q", "r")
  expect_error(unifrac(wrong, k$tree), "^`tree` lacks 3 of the table's taxa: p, q, r\\.$")
  many <- k$x
  colnames(many) <- paste0("z", seq_len(ncol(many)))
  expect_error(unifrac(many, k$tree), "z1, z2, z3, z4, z5 and [0-9]+ more\\.$")
})

# A table whose taxa are named OTU_1, OTU_2, ... and its tree, tips named alike.
underscore_case <- function() {
  k <- random_case(n_samples = 6, n_taxa = 12)
  x <- k$x
  colnames(x) <- paste0("OTU_", seq_len(ncol(x)))
  tree <- k$tree
  tree$tip.label <- paste0("OTU_", match(tree$tip.label, colnames(k$x)))
  list(x = x, tree = tree)
}

test_that("tips read with underscores as spaces get an error naming keep_underscores", {
  skip_if_not_installed("ape")
  k <- underscore_case()
  x <- k$x
  tree <- k$tree
  text <- ape::write.tree(tree)
  file <- tempfile(fileext = ".nwk")
  writeLines(text, file)
  spaced <- read_newick(file = file)
  expect_identical(spaced$tip.label[1:2], sub("_", " ", tree$tip.label[1:2]))
  hint <- "Its tips have spaces where the taxa names have underscores \\(\"OTU [0-9]+\" for \"OTU_[0-9]+\"\\), as the Newick rule reads an unquoted `_`: read the tree with read_newick\\(file = \\.\\.\\., keep_underscores = TRUE\\)\\.$"
  expect_error(unifrac(x, spaced), paste0("^`tree` lacks 12 of the table's taxa: OTU_1, .*", hint))
  expect_error(alpha_div(x, "faith", tree = spaced), hint)
  # wrong way round as well: both fixes are named
  expect_error(unifrac(t(x), spaced),
               "set `margin = 2`\\. Its tips have spaces where the table's names have underscores.*keep_underscores = TRUE")
  # the fix it names works
  kept <- read_newick(file = file, keep_underscores = TRUE)
  ref <- unifrac(x, kept, "normalized")
  # (write.tree() keeps 10 significant digits of the lengths)
  expect_equal(unclass(ref), unclass(unifrac(k$x, k$tree, "normalized")), tolerance = 1e-8,
               ignore_attr = TRUE)
  # Newick text, or its file, keeps underscores when only that matches the taxa
  expect_identical(unifrac(x, text, "normalized"), ref)
  expect_identical(unifrac(x, file, "normalized"), ref)
  expect_identical(alpha_div(x, "faith", tree = text), alpha_div(x, "faith", tree = kept))
  # ... and follows the Newick rule when that matches
  y <- x
  colnames(y) <- sub("_", " ", colnames(x))
  expect_identical(unifrac(y, text, "normalized"), unifrac(y, spaced, "normalized"))
})

test_that("an unrooted tree warns in UniFrac and Faith's PD, naming how to root it", {
  skip_if_not_installed("ape")
  k <- random_case(n_samples = 6, n_taxa = 15)
  ut <- ape::unroot(k$tree)
  expect_false(ape::is.rooted(ut))
  how <- "^`tree` is unrooted \\(its top node has 3 children; ape::is.rooted\\(\\) is FALSE\\), and %s depends on the root: .*ape::root\\(tree, outgroup = \"<tip>\", resolve.root = TRUE\\) or phangorn::midpoint\\(tree\\)"
  for (m in methods5)
    expect_warning(unifrac(k$x, ut, m), sprintf(how, "UniFrac"), info = m)
  expect_warning(alpha_div(k$x, "faith", tree = ut), sprintf(how, "Faith's PD"))
  expect_warning(unifrac(k$x, ape::write.tree(ut)), "unrooted")
  # rooted trees, and a declared root edge, give no warning and the same bits
  for (tr in list(k$tree, `$<-`(ut, "root.edge", 0))) {
    expect_no_warning(unifrac(k$x, tr))
    expect_no_warning(alpha_div(k$x, "faith", tree = tr))
  }
  expect_identical(unifrac(k$x, `$<-`(ut, "root.edge", 0)), suppressWarnings(unifrac(k$x, ut)))
  # peers: phyloseq warns and roots at random, GUniFrac stops
  skip_if_not_installed("GUniFrac")
  expect_error(GUniFrac::GUniFrac(k$x, ut), "Rooted phylogenetic tree required")
})

test_that("a tree without a positive branch length is an error for UniFrac, not NaN", {
  skip_if_not_installed("ape")
  k <- random_case(n_samples = 5, n_taxa = 10)
  flat <- k$tree
  flat$edge.length[] <- 0
  for (m in methods5)
    expect_error(unifrac(k$x, flat, m),
                 "^`tree` has no positive branch length, so every UniFrac distance would be 0/0", info = m)
  expect_error(unifrac(example_counts, "((a:0,b:0):0,c:0);"), "no positive branch length")
  # Faith's PD of such a tree is 0, which is right
  pd <- alpha_div(k$x, "faith", tree = flat)
  expect_true(all(pd[!is.na(pd)] == 0))
})

test_that("Newick text the wrong way round names only the margin: underscores follow by themselves", {
  skip_if_not_installed("ape")
  k <- underscore_case()
  x <- k$x
  tree <- k$tree
  text <- ape::write.tree(tree)
  err <- tryCatch(unifrac(t(x), text), error = conditionMessage)
  expect_match(err, "set `margin = 2`\\.$")
  expect_identical(unifrac(t(x), text, margin = 2), unifrac(x, text))
})
