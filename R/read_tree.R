#' Read a phylogenetic tree in Newick format
#'
#' Reads one rooted tree written in Newick notation, from text or from a
#' file, into an object of class "phylo" laid out as [ape::read.tree()]
#' returns it, so that ape, phangorn, phyloseq and [unifrac()] accept it as
#' it is.
#'
#' The tree is given either as `text` or as `file`. A `text` that, after
#' leading blanks, does not begin with '(' or '[' (a comment) cannot be
#' Newick; it is taken as the path of a file, so `read_newick("tree.nwk")`
#' reads a file, as `ape::read.tree("tree.nwk")` does. A missing or
#' unreadable file raises an error that names it. A character vector of
#' several elements, such as the lines returned by [readLines()], is joined
#' with line breaks. Files are read as UTF-8 when they are valid UTF-8 and as
#' Latin-1 otherwise; a leading byte-order mark is dropped.
#'
#' The notation read is that of the trees written by FastTree, IQ-TREE,
#' RAxML, QIIME 2 and `ape::write.tree()`:
#' \itemize{
#'   \item Blanks (space, tab, line breaks) between tokens are ignored, and so
#'     are comments in square brackets, which may nest (`[a[b]c]`) and may
#'     stand inside labels (`A[note]B` reads as `AB`).
#'   \item Blanks inside an unquoted label are kept (`A B`); a label broken
#'     over lines is joined without the line break and the indentation.
#'   \item A quoted label (`'...'`) is taken literally, with `''` standing for
#'     one apostrophe (`'it''s'` reads as `it's`).
#'   \item Only the first tree is read; anything after its ';' is ignored, and
#'     the ';' itself may be missing.
#'   \item A node without a branch length gets length 0; the length of the
#'     root's branch is checked and dropped.
#'   \item A tip without a label is a tip all the same, labelled `""`, as in
#'     [ape::read.tree()]: `(A,,C);` has three tips, the second unlabelled,
#'     and `();` is a tree of one unlabelled tip. Such a tip matches no taxon
#'     name of a table.
#' }
#'
#' Unquoted underscores: in Newick an underscore in an unquoted label stands
#' for a space, so by default `Homo_sapiens` is read as `Homo sapiens`.
#' Tip labels must match the taxa names of the abundance table for
#' [unifrac()] and Faith's phylogenetic diversity; when the table's names
#' keep their underscores (as in most QIIME 2 and GTDB exports, and as
#' [ape::read.tree()] reads them), set `keep_underscores = TRUE`. Quoted labels
#' always keep their underscores.
#'
#' A malformed tree raises an error of the form "Invalid Newick string:
#' <what is wrong> (at character N).", where N counts characters (not bytes)
#' from 1.
#'
#' @param text Newick text, as a character string (or a character vector of
#'   lines); or, when it does not begin with '(', the path of a file (see
#'   Details).
#' @param file path of a file that holds the tree; give either `text` or
#'   `file`.
#' @param keep_underscores `FALSE` (the default) reads every underscore of an
#'   unquoted label as a space, following the Newick convention; `TRUE` keeps
#'   underscores, as [ape::read.tree()] does.
#' @return An object of class "phylo" with the elements `edge` (integer
#'   matrix of parent and child node numbers: tips are 1 to n in the order of
#'   the text, internal nodes follow in pre-order from the root, n + 1),
#'   `edge.length` (left out, as by ape, when the text has no branch length
#'   at all; a missing length among others reads as 0), `Nnode`, `node.label`
#'   (only when some internal node has a label) and `tip.label`, and the
#'   attribute "order" "cladewise".
#' @examples
#' tree <- read_newick("((Homo_sapiens:0.1,'Pan_troglodytes':0.2)Hominini:0.3,Gorilla:0.4);")
#' tree$tip.label
#' tree$edge
#' read_newick("((Homo_sapiens,Pan),Gorilla);", keep_underscores = TRUE)$tip.label
#' try(read_newick("((A,B),C"))
#' @export
read_newick <- function(text = NULL, file = NULL, keep_underscores = FALSE) {
  check_scalar(keep_underscores, "keep_underscores", "flag")
  if (is.null(text) == is.null(file))
    stop("Give the tree as `text` or as `file`, not both and not neither.", call. = FALSE)
  if (!is.null(text)) {
    if (!is.character(text) || length(text) == 0L || anyNA(text))
      stop_arg("text", "must be Newick text or a file path: a character string, not NA.")
    if (length(text) > 1L) text <- paste(text, collapse = "\n")
    if (!grepl("^[ \t\r\n]*(?:[([]|$)", text, perl = TRUE, useBytes = TRUE)) {
      if (!file.exists(text)) {
        shown <- if (nchar(text, "bytes") <= 200L && !grepl("\n", text, fixed = TRUE))
          sprintf(" ('%s')", text) else ""
        stop_arg("text", "is neither Newick text, which begins with '(', nor the path ",
                 "of an existing file", shown, ".")
      }
      file <- text
    }
  }
  if (!is.null(file)) text <- read_newick_file(file)
  parts <- tryCatch(
    .Call(C_read_tree, text, keep_underscores),
    error = function(e) stop(conditionMessage(e), call. = FALSE)
  )
  tree <- list(edge = parts[[1L]], edge.length = parts[[4L]], Nnode = parts[[2L]],
               node.label = parts[[5L]], tip.label = parts[[3L]])
  if (!any(nzchar(tree$node.label))) tree$node.label <- NULL
  # As ape does, a tree whose text has no branch length at all has no
  # `edge.length` (rather than lengths of 0, which UniFrac would take as real).
  if (!grepl(":", text, fixed = TRUE, useBytes = TRUE)) tree$edge.length <- NULL
  structure(tree, class = "phylo", order = "cladewise")
}

# The whole file as one string, marked UTF-8 when it is valid UTF-8 and
# Latin-1 otherwise (every byte sequence is valid Latin-1). Any failure to
# read becomes a one-line error naming the file.
read_newick_file <- function(file) {
  check_scalar(file, "file", "string", must = "the path of a file, a single character string")
  cannot <- function(why) {
    stop(sprintf("Cannot read the tree file '%s': %s.", file, why), call. = FALSE)
  }
  if (!file.exists(file)) cannot("no such file")
  if (dir.exists(file)) cannot("it is a directory")
  failed <- function(cond) cannot(sub("[.]$", "", conditionMessage(cond)))
  text <- tryCatch({
    size <- file.size(file)
    con <- file(file, "rb")
    on.exit(close(con))
    # A byte-order mark, as some Windows editors write it, is not part of the tree.
    bom <- identical(readBin(file, "raw", 3L), as.raw(c(0xef, 0xbb, 0xbf)))
    if (bom) readBin(con, "raw", 3L)
    readChar(con, size - 3 * bom, useBytes = TRUE)
  }, error = failed, warning = failed)
  if (length(text) == 0L) text <- ""
  Encoding(text) <- if (validUTF8(text)) "UTF-8" else "latin1"
  text
}
