# Newick reader: parts, labels, lengths, errors with character positions,
# agreement with ape::read.tree, and robustness on malformed bytes.

parts_of <- function(text, keep_underscores = FALSE) {
  .Call(vornix:::C_read_tree, text, keep_underscores)
}

# Message of the native reader's error for `text`, or NA when it parses.
newick_message <- function(text) {
  tryCatch({
    parts_of(text)
    NA_character_
  }, error = conditionMessage)
}

invalid <- function(what, at) sprintf("Invalid Newick string: %s (at character %d).", what, at)

test_that("the worked example gives the five phylo parts in pre-order", {
  p <- parts_of("((a:1,b:2)x:3,c:4)r;")
  expect_null(attributes(p))
  expect_identical(p, list(
    matrix(c(4L, 5L, 5L, 4L, 5L, 1L, 2L, 3L), ncol = 2L),
    2L, c("a", "b", "c"), c(3, 1, 2, 4), c("r", "x")
  ))

  tree <- read_newick("((a:1,b:2)x:3,c:4)r;")
  expect_s3_class(tree, "phylo")
  expect_identical(attr(tree, "order"), "cladewise")
  expect_identical(names(tree), c("edge", "edge.length", "Nnode", "node.label", "tip.label"))
  expect_identical(tree$edge, p[[1]])
  expect_identical(tree$node.label, c("r", "x"))
})

test_that("trees of odd shapes read as documented", {
  cases <- list(
    # text, edge matrix (by rows), Nnode, tip labels, edge lengths, node labels
    list("();", c(2, 1), 1L, "", 0, ""),
    list("(A,);", c(3, 1, 3, 2), 1L, c("A", ""), c(0, 0), ""),
    list("(A,B)", c(3, 1, 3, 2), 1L, c("A", "B"), c(0, 0), ""),
    list("(A,B);(C,D);", c(3, 1, 3, 2), 1L, c("A", "B"), c(0, 0), ""),
    list("(A,B):5;", c(3, 1, 3, 2), 1L, c("A", "B"), c(0, 0), ""),
    list("(A,B)root;", c(3, 1, 3, 2), 1L, c("A", "B"), c(0, 0), "root"),
    list("((A)x:2)y;", c(2, 3, 3, 1), 2L, "A", c(2, 0), c("y", "x")),
    list("(A,B,(C,D)E:1)F;", c(5, 1, 5, 2, 5, 6, 6, 3, 6, 4), 2L,
         c("A", "B", "C", "D"), c(0, 0, 1, 0, 0), c("F", "E")),
    list(" [c] ( A : 1 ,\n\tB\r\n:2 ) ; junk", c(3, 1, 3, 2), 1L, c("A", "B"), c(1, 2), "")
  )
  for (case in cases) {
    p <- parts_of(case[[1]])
    expect_identical(p[[1]], matrix(as.integer(case[[2]]), ncol = 2L, byrow = TRUE),
                     info = case[[1]])
    expect_identical(p[[2]], case[[3]], info = case[[1]])
    expect_identical(p[[3]], case[[4]], info = case[[1]])
    expect_identical(p[[4]], case[[5]], info = case[[1]])
    expect_identical(p[[5]], case[[6]], info = case[[1]])
  }
  # node.label is left out, as ape does, when no internal node has a label.
  expect_false("node.label" %in% names(read_newick("((A,B),C);")))
  # no branch length anywhere: no edge.length, as ape; some: missing ones are 0
  expect_null(read_newick("((A,B),C);")$edge.length)
  expect_identical(read_newick("((A,B):1,C);")$edge.length, c(1, 0, 0, 0))
})

test_that("labels: quotes, comments, line breaks, blanks and underscores", {
  tip <- function(text, keep = FALSE) parts_of(text, keep)[[3]][1]
  cases <- list(
    c("('it''s',B);", "it's"),
    c("(' a_b [c] (d) ',B);", " a_b [c] (d) "),
    c("('',B);", ""),
    c("(A[note]B,C);", "AB"),
    c("([a[b]c]A[x[y]z]:1,B);", "A"),
    c("(Homo \n   sapiens,B);", "Homosapiens"),
    c("(Homo\r\n\tsapi\nens,B);", "Homosapiens"),
    c("(Homo  sapiens \t,B);", "Homo  sapiens"),
    c("(A B,C);", "A B"),
    c("(\fA\v,B);", "\fA\v"),
    c("(Homo_sapiens,B);", "Homo sapiens"),
    c("(_x__,B);", " x  "),
    c("('Homo_sapiens',B);", "Homo_sapiens")
  )
  for (case in cases) expect_identical(tip(case[1]), case[2], info = case[1])
  expect_identical(tip("(Homo_sapiens,B);", TRUE), "Homo_sapiens")
  expect_identical(parts_of("((A,B)node_1,C)'root_x';")[[5]], c("root_x", "node 1"))
  expect_identical(parts_of("((A,B)node_1,C);", NA)[[5]][2], "node 1")
  expect_identical(read_newick("(a_b,c);", keep_underscores = TRUE)$tip.label, c("a_b", "c"))
})

test_that("branch lengths: blanks, comments, number forms, no length", {
  lengths <- function(text) parts_of(text)[[4]]
  expect_identical(lengths("(A: 2.5e-1 ,B);"), c(0.25, 0))
  expect_identical(lengths("(A:[c]1[d]\n 5,B:-0);"), c(15, -0))
  expect_identical(lengths("(A:1e400,B:-inf,C:+.5,D:1.);"), c(Inf, -Inf, 0.5, 1))
  expect_true(is.nan(lengths("(A:nan,B);")[1]))
  # Lengths never become NA.
  expect_false(anyNA(lengths("((A,B),C:1);")))
  # Plain decimals take a shortcut; the same numbers with more digits than
  # the shortcut takes go through strtod, and must give the same doubles.
  set.seed(3)
  x <- c(runif(200), rexp(200) * 10^sample(-25:25, 200, TRUE))
  short <- c(sprintf("%.17g", x), sprintf("%.15g", x), sprintf("%.10g", -x), sprintf("%.3g", x),
             "1e22", "1e-22", "123e-24", "9007199254740992", "9007199254740993", "4.9e-324",
             "1.7976931348623157e308", "0.000000000000000000000000000000012", "00012.50")
  mantissa <- sub("e.*", "", short)
  mantissa <- ifelse(grepl("[.]", mantissa), mantissa, paste0(mantissa, "."))
  long <- paste0(mantissa, strrep("0", 21), sub("^[^e]*", "", short))
  newick <- function(s) paste0("(", paste0("t", seq_along(s), ":", s, collapse = ","), ");")
  expect_identical(lengths(newick(short)), lengths(newick(long)))
  expect_identical(lengths(newick(short))[seq_along(x)], x)
  expect_identical(lengths(newick(c("1e22", "123e-24", "00012.50"))), c(1e22, 1.23e-22, 12.5))
})

test_that("every message names its character", {
  long <- strrep("7", 60)
  cases <- list(
    list("", "no tree found", 1),
    list(" [a comment]\n", "no tree found", 14),
    list("A;", "a tree must begin with '('", 1),
    list("  [c] A;", "a tree must begin with '('", 7),
    list("((A,B);", "unbalanced parentheses; 1 '(' never closed with ')'", 7),
    list("(((A", "unbalanced parentheses; 3 '(' never closed with ')'", 5),
    list("(A,B));", "unbalanced parentheses; ')' without a matching '('", 6),
    list("(A,B]);", "']' without a matching '['", 5),
    list("(A,B[x]]);", "']' without a matching '['", 8),
    list("(A,B)[a[b]c", "'[' comment is never closed with ']'", 6),
    list("(A,'B", paste("quoted label is never closed (write a literal apostrophe",
                       "as '' inside a quoted label)"), 4),
    list("(A:,B);", "missing branch length after ':'", 3),
    list("(A: [x] );", "missing branch length after ':'", 3),
    list("(A:1.5x,B);", "invalid branch length '1.5x'", 4),
    list("(A:1 2,B);", "invalid branch length '1 2'", 4),
    list(paste0("(A:", long, "x,B);"), paste0("invalid branch length '", strrep("7", 40), "'"), 4),
    list("(A:1:2,B);", "unexpected ':'; only one branch length is allowed per node", 5),
    list("(A 'B',C);", "unexpected quote; quotes must enclose an entire label", 4),
    list("('A'B,C);", "unexpected text after a label; expected ',' or ')'", 5),
    list("(A(B),C);", "unexpected '('; expected ',' or ')' first", 3),
    list("(A,B)(C,D);", "unexpected text after the root node; expected ';'", 6),
    list("(A,B)x'y';", "unexpected text after the root node; expected ';'", 7),
    list("(A,B),C;", paste("unexpected ',' after the root node; is the tree missing",
                          "its outermost parentheses?"), 6),
    list("(A,B)'r", paste("quoted label is never closed (write a literal apostrophe",
                         "as '' inside a quoted label)"), 6),
    list("(A,B):", "missing branch length after ':'", 6)
  )
  for (case in cases)
    expect_identical(newick_message(case[[1]]), invalid(case[[2]], case[[3]]), info = case[[1]])
  expect_error(parts_of(c("(A,B);", "(C,D);")), "^Newick tree must be a single, non-NA character string[.]$")
  expect_error(parts_of(NA_character_), "single, non-NA character string")
  expect_error(parts_of(1), "single, non-NA character string")
  # The user's function raises the same message without a call.
  err <- tryCatch(read_newick("((A,B);"), error = identity)
  expect_null(conditionCall(err))
  expect_identical(conditionMessage(err), invalid("unbalanced parentheses; 1 '(' never closed with ')'", 7))
})

test_that("positions count characters of the string's encoding", {
  utf8 <- "(\u00c5:x,B);"
  expect_identical(Encoding(utf8), "UTF-8")
  expect_identical(newick_message(utf8), invalid("invalid branch length 'x'", 4))
  # The same bytes read as Latin-1 or as bytes are two characters.
  for (enc in c("latin1", "bytes")) {
    other <- utf8
    Encoding(other) <- enc
    expect_identical(newick_message(other), invalid("invalid branch length 'x'", 5), info = enc)
  }
  # Multibyte characters in a long prefix; an error at the very end of the text.
  text <- paste0("(", strrep("\u00e9\u4e2d,", 50), "B")
  expect_identical(newick_message(text), invalid("unbalanced parentheses; 1 '(' never closed with ')'", 153))
  # Labels keep the input's encoding.
  latin1 <- iconv("(\u00e9t\u00e9,B);", "UTF-8", "latin1")
  labels <- parts_of(latin1)[[3]]
  expect_identical(Encoding(labels[1]), "latin1")
  expect_identical(enc2utf8(labels[1]), "\u00e9t\u00e9")
  expect_identical(parts_of(utf8 <- "('\u00c5 x',B);")[[3]][1], "\u00c5 x")
})

test_that("extreme inputs: deep nesting, huge labels, junk bytes", {
  n <- 1e6
  deep <- parts_of(paste0(strrep("(", n), "a", strrep(")", n), ";"))
  expect_identical(deep[[2]], as.integer(n))
  expect_identical(dim(deep[[1]]), c(as.integer(n), 2L))
  expect_identical(deep[[1]][n, ], c(as.integer(n) + 1L, 1L))
  expect_identical(newick_message(strrep("(", n)),
                   invalid("unbalanced parentheses; 1000000 '(' never closed with ')'", n + 1))

  big <- strrep("x", 1e7)
  expect_identical(parts_of(paste0("(", big, ",'", big, "');"))[[3]], c(big, big))
  expect_identical(newick_message(paste0("(A:", big, ");")),
                   invalid(paste0("invalid branch length '", strrep("x", 40), "'"), 4))

  junk <- rawToChar(as.raw(c(0x28, 0xff, 0xfe, 0x80, 0x01, 0x7f, 0x29, 0x3b)))
  expect_identical(parts_of(junk)[[3]], rawToChar(as.raw(c(0xff, 0xfe, 0x80, 0x01, 0x7f))))
})

test_that("random trees read as ape::read.tree reads them", {
  skip_if_not_installed("ape")
  set.seed(11)
  # Random Newick with multifurcations and single-child nodes, labels and
  # lengths on some nodes; ape::write.tree writes it back out.
  random_newick <- function(n_tips) {
    k <- 0
    clade <- function(budget, depth) {
      if (budget == 1 && (depth > 6 || runif(1) < 0.8)) {
        k <<- k + 1
        return(sprintf("t%d:%.6g", k, rexp(1)))
      }
      if (budget == 1) return(sprintf("(%s)n%d:%.4g", clade(1, depth + 1), depth, runif(1)))
      n_children <- min(budget, sample(c(1, 2, 2, 3, 4), 1))
      sizes <- if (n_children == 1) budget else
        tabulate(c(seq_len(n_children), sample(n_children, budget - n_children, TRUE)), n_children)
      label <- if (runif(1) < 0.5) sprintf("n%d", depth) else ""
      sprintf("(%s)%s:%.5g", paste(vapply(sizes, clade, "", depth + 1), collapse = ","),
              label, runif(1))
    }
    paste0(clade(n_tips, 0), ";")
  }
  trees <- list(ape::rtree(2), ape::rtree(7), ape::rtree(300), ape::rcoal(50),
                ape::rcoal(1000), ape::rtree(120, br = NULL))
  trees[[3]]$node.label <- paste0("node_", seq_len(trees[[3]]$Nnode))
  multi <- ape::di2multi(ape::rtree(200), tol = 0.3)
  trees <- c(trees, list(multi))
  texts <- c(vapply(trees, ape::write.tree, ""),
             vapply(c(2, 3, 40, 400), function(n)
               ape::write.tree(ape::read.tree(text = random_newick(n))), ""))
  for (text in texts) {
    a <- ape::read.tree(text = text)
    b <- read_newick(text, keep_underscores = TRUE)
    info <- substr(text, 1, 60)
    expect_identical(b$edge, a$edge, info = info)
    expect_identical(b$Nnode, a$Nnode, info = info)
    expect_identical(b$tip.label, a$tip.label, info = info)
    expect_identical(b$node.label, a$node.label, info = info)
    # ape's own decimal conversion can differ from a correctly rounded one
    # in the last bit.
    expect_equal(b$edge.length, a$edge.length, tolerance = 1e-15, info = info)
    expect_identical(attributes(b)[c("class", "order")], attributes(a)[c("class", "order")])
  }
  expect_true(any(vapply(texts, function(t) any(tabulate(read_newick(t)$edge[, 1]) == 1), NA)))
})

test_that("unlabelled tips are tips labelled \"\", as ape reads them", {
  skip_if_not_installed("ape")
  # Empty labels are legitimate Newick; "();" is a one-tip tree in ape too.
  for (text in c("();", "(,);", "(A,,C);", "((),B);", "(,(A,B));")) {
    a <- ape::read.tree(text = text)
    b <- read_newick(text)
    expect_identical(b$edge, a$edge, info = text)
    expect_identical(b$Nnode, a$Nnode, info = text)
    expect_identical(b$tip.label, a$tip.label, info = text)
    expect_identical(b$edge.length, a$edge.length, info = text)
  }
  # Such a tip matches no taxon name: the table's taxon is missing from it.
  x <- matrix(1, 2, 1, dimnames = list(c("s1", "s2"), "A"))
  tr <- read_newick("();")
  tr$edge.length <- 1
  expect_error(unifrac(x, tr), "`tree` lacks 1 of the table's taxa: A")
})

test_that("mutated Newick either parses into a consistent tree or raises the Newick error", {
  set.seed(5)
  seeds <- c("((a:1,b:2)x:3,c:4)r;", "('q''s'[c[d]]:1e-3,(b_1,\n c)[e]:2, d e);",
             "(((A,B),(C,D)),E:.5,(F)G)'root';", "(\u00e9:1,(\u4e2d,\u00df):2);")
  pool <- charToRaw("()[],:;' \n\t_.e-1")
  structural <- rep(pool, 4)
  for (i in seq_len(3000)) {
    bytes <- charToRaw(sample(seeds, 1))
    for (m in seq_len(sample(1:4, 1))) {
      n <- length(bytes)
      at <- sample.int(n + 1L, 1)
      op <- sample(4, 1)
      new <- if (runif(1) < 0.7) sample(structural, 1) else as.raw(sample(1:255, 1))
      if (op == 1) bytes <- append(bytes, new, at - 1L)
      else if (op == 2 && n > 1) bytes <- bytes[-min(at, n)]
      else if (op == 3 && n > 1) { j <- sample.int(n, 2); bytes[j] <- bytes[rev(j)] }
      else bytes[min(at, n)] <- new
    }
    text <- rawToChar(bytes)
    Encoding(text) <- sample(c("UTF-8", "latin1", "bytes", "unknown"), 1)
    p <- tryCatch(parts_of(text, runif(1) < 0.5), error = conditionMessage)
    if (is.character(p) && length(p) == 1L) {
      if (!grepl("^Invalid Newick string: .* \\(at character [0-9]+\\)[.]$", p, useBytes = TRUE))
        fail(paste("unexpected error", p, "for", deparse(bytes)))
      if (grepl("internal parser error", p, fixed = TRUE, useBytes = TRUE))
        fail(paste("internal error for", deparse(bytes)))
    } else {
      n_tips <- length(p[[3]])
      n_nodes <- n_tips + p[[2]]
      ok <- nrow(p[[1]]) == n_nodes - 1L && length(p[[4]]) == n_nodes - 1L &&
        length(p[[5]]) == p[[2]] && all(p[[1]] >= 1L & p[[1]] <= n_nodes) &&
        identical(sort(p[[1]][, 2]), setdiff(seq_len(n_nodes), n_tips + 1L)) &&
        all(p[[1]][, 1] > n_tips)
      if (!isTRUE(ok)) fail(paste("inconsistent tree for", deparse(bytes)))
    }
  }
  succeed()
})

test_that("files: by path or file =, with lines, BOM, encodings and clear errors", {
  path <- tempfile(fileext = ".nwk")
  on.exit(unlink(path))
  writeLines(c("[written by a tree builder]", "((Homo_sapiens:0.1,", "  Pan:0.2)95:0.3,", "Gorilla:0.4);"), path)
  expected <- read_newick("((Homo_sapiens:0.1,Pan:0.2)95:0.3,Gorilla:0.4);")
  expect_identical(read_newick(file = path), expected)
  expect_identical(read_newick(path), expected)
  expect_identical(read_newick(readLines(path)), expected)
  expect_identical(read_newick(file = path, keep_underscores = TRUE)$tip.label,
                   c("Homo_sapiens", "Pan", "Gorilla"))

  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("(\u00c5,B);")), path)
  utf8 <- read_newick(path)$tip.label
  expect_identical(utf8, c("\u00c5", "B"))
  writeBin(charToRaw(iconv("(\u00c5,B);", "UTF-8", "latin1")), path)
  expect_identical(enc2utf8(read_newick(path)$tip.label), utf8)

  writeBin(raw(0), path)
  expect_error(read_newick(file = path), invalid("no tree found", 1), fixed = TRUE)
  missing <- file.path(tempdir(), "no-such-tree.nwk")
  expect_error(read_newick(file = missing),
               sprintf("Cannot read the tree file '%s': no such file.", missing), fixed = TRUE)
  expect_error(read_newick(missing), "neither Newick text.*no-such-tree[.]nwk")
  expect_error(read_newick(file = tempdir()), "it is a directory", fixed = TRUE)
  writeBin(c(charToRaw("(a,"), as.raw(0), charToRaw("b);")), path)
  expect_error(read_newick(file = path), "^Cannot read the tree file '.*': .*nul")
})

test_that("arguments are checked", {
  expect_error(read_newick("(a,b);", keep_underscores = "yes"), "`keep_underscores` must be TRUE or FALSE")
  expect_error(read_newick("(a,b);", keep_underscores = NA), "`keep_underscores`")
  expect_error(read_newick(), "Give the tree as `text` or as `file`")
  expect_error(read_newick("(a,b);", file = "x.nwk"), "not both")
  expect_error(read_newick(NA_character_), "`text` must be")
  expect_error(read_newick(3), "`text` must be")
  expect_error(read_newick(file = 3), "`file` must be")
})
