// Newick reader: one rooted tree in Newick notation, held in an R string,
// becomes the parts of R's phylo list.
//
// Two passes over the bytes of the string, which is read in place. The
// pre-scan checks the bracket structure and counts nodes, nesting depth and
// the longest token, so that every result vector, the label buffer and the
// clade stack are allocated once at their exact sizes; the parse then fills
// them. The parse keeps its open clades on a heap stack, so nesting depth is
// bounded by memory, not by the C stack.
//
// The reader is single-threaded and outside the allocation registry: its
// working memory comes from R_alloc, which R reclaims when the call ends,
// also after an error, so any error may simply longjmp out of here.
#include "vornix.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Lexical state of one call. The text is borrowed from the R string and is
// never assumed to be NUL-terminated.
struct newick_lexer {
  const char *text;
  uint64_t text_len;
  uint64_t cursor;     // next byte to read
  int encoding;        // Rf_getCharCE of the string
  char *label;         // label_cap + 1 bytes; the extra byte takes a NUL
  uint64_t label_cap;
  uint64_t label_len;  // 0: no label
};

// A clade whose ')' has not been read yet.
struct open_clade {
  int64_t node;      // 0-based pre-order index of the internal node
  int64_t edge_row;  // row whose child is this node; -1 for the root
};

// Byte classes. Everything that is not blank, structural, a quote or a
// comment bracket is a label byte, so multibyte characters pass unchanged.
enum : unsigned char {
  LABEL_BYTE = 0,
  BLANK = 1,
  STRUCTURAL = 2,
  QUOTE = 3,
  COMMENT_OPEN = 4,
  COMMENT_CLOSE = 5
};

struct byte_classes {
  unsigned char of[256];
  constexpr byte_classes() : of() {
    of[(unsigned char)' '] = BLANK;
    of[(unsigned char)'\t'] = BLANK;
    of[(unsigned char)'\n'] = BLANK;
    of[(unsigned char)'\r'] = BLANK;
    of[(unsigned char)'('] = STRUCTURAL;
    of[(unsigned char)')'] = STRUCTURAL;
    of[(unsigned char)','] = STRUCTURAL;
    of[(unsigned char)':'] = STRUCTURAL;
    of[(unsigned char)';'] = STRUCTURAL;
    of[(unsigned char)'\''] = QUOTE;
    of[(unsigned char)'['] = COMMENT_OPEN;
    of[(unsigned char)']'] = COMMENT_CLOSE;
  }
};

constexpr byte_classes classes;

inline unsigned char byte_class(char c) { return classes.of[(unsigned char)c]; }

inline bool at_end(const newick_lexer *lx) { return lx->cursor >= lx->text_len; }

inline char current(const newick_lexer *lx) { return lx->text[lx->cursor]; }

// Raises "Invalid Newick string: <message> (at character N)." where N is the
// 1-based number of the character that begins at byte offset `at`. In Latin-1
// and byte strings every byte is a character; otherwise UTF-8 continuation
// bytes (10xxxxxx) are not counted.
[[noreturn]] __attribute__((format(printf, 3, 4))) void newick_error(
    const newick_lexer *lx, uint64_t at, const char *format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  uint64_t n = at < lx->text_len ? at : lx->text_len;
  double position = 1;
  if (lx->encoding == CE_LATIN1 || lx->encoding == CE_BYTES) {
    position += (double)n;
  } else {
    const unsigned char *p = (const unsigned char *)lx->text;
    uint64_t starts = 0;
    for (uint64_t i = 0; i < n; i++) starts += (p[i] & 0xC0) != 0x80;
    position += (double)starts;
  }
  Rf_error("Invalid Newick string: %s (at character %.0f).", message, position);
}

// Cursor on '['. Comments nest: [a[b]c] is one comment. Inside a comment
// every byte other than the brackets is ignored, quotes included.
void skip_comment(newick_lexer *lx) {
  uint64_t open = lx->cursor;
  uint64_t depth = 0;
  while (!at_end(lx)) {
    char c = lx->text[lx->cursor++];
    if (c == '[') {
      depth++;
    } else if (c == ']') {
      if (--depth == 0) return;
    }
  }
  newick_error(lx, open, "'[' comment is never closed with ']'");
}

void skip_space(newick_lexer *lx) {
  while (!at_end(lx)) {
    unsigned char k = byte_class(current(lx));
    if (k == BLANK) {
      lx->cursor++;
    } else if (k == COMMENT_OPEN) {
      skip_comment(lx);
    } else {
      return;
    }
  }
}

inline void append_label_byte(newick_lexer *lx, char c) {
  if (lx->label_len >= lx->label_cap)
    newick_error(lx, lx->cursor, "internal parser error (label buffer overflow)");
  lx->label[lx->label_len++] = c;
}

inline void trim_label(newick_lexer *lx) {
  while (lx->label_len > 0 &&
         (lx->label[lx->label_len - 1] == ' ' || lx->label[lx->label_len - 1] == '\t'))
    lx->label_len--;
}

// An unquoted label or number text. Comments inside it are dropped (A[x]B is
// AB); a line break joins the text before it, without its trailing spaces,
// to the text after the indentation of the next line; inner blanks stay.
void read_plain_label(newick_lexer *lx) {
  lx->label_len = 0;
  while (!at_end(lx)) {
    char c = current(lx);
    unsigned char k = byte_class(c);
    if (k == STRUCTURAL || k == QUOTE) break;
    if (k == COMMENT_OPEN) {
      skip_comment(lx);
      continue;
    }
    if (k == COMMENT_CLOSE) newick_error(lx, lx->cursor, "']' without a matching '['");
    if (c == '\n' || c == '\r') {
      trim_label(lx);
      while (!at_end(lx) && byte_class(current(lx)) == BLANK) lx->cursor++;
      continue;
    }
    if (k == BLANK) {  // space or tab
      append_label_byte(lx, c);
      lx->cursor++;
      continue;
    }
    // A run of label bytes is copied at once.
    uint64_t run = lx->cursor + 1;
    while (run < lx->text_len && byte_class(lx->text[run]) == LABEL_BYTE) run++;
    uint64_t room = lx->label_cap - lx->label_len;
    if (run - lx->cursor > room) {
      lx->cursor += room;
      newick_error(lx, lx->cursor, "internal parser error (label buffer overflow)");
    }
    memcpy(lx->label + lx->label_len, lx->text + lx->cursor, run - lx->cursor);
    lx->label_len += run - lx->cursor;
    lx->cursor = run;
  }
  trim_label(lx);
}

// Cursor on the opening apostrophe. Inside quotes every byte is literal and
// '' stands for one apostrophe. With `store` false the label is only passed
// over, which the pre-scan does before any label buffer exists.
void read_quoted_label(newick_lexer *lx, bool store) {
  uint64_t open = lx->cursor++;
  lx->label_len = 0;
  for (;;) {
    if (at_end(lx))
      newick_error(lx, open,
                   "quoted label is never closed (write a literal apostrophe as '' "
                   "inside a quoted label)");
    char c = lx->text[lx->cursor++];
    if (c == '\'') {
      if (at_end(lx) || current(lx) != '\'') return;
      lx->cursor++;
    }
    if (store) append_label_byte(lx, c);
  }
}

// Unquoted underscores stand for spaces unless the caller keeps them.
void read_label(newick_lexer *lx, bool keep_underscores) {
  skip_space(lx);
  if (!at_end(lx) && current(lx) == '\'') {
    read_quoted_label(lx, true);
    return;
  }
  read_plain_label(lx);
  if (!keep_underscores)
    for (uint64_t i = 0; i < lx->label_len; i++)
      if (lx->label[i] == '_') lx->label[i] = ' ';
}

// Exact powers of ten: every one of them is a double without rounding.
const double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Clinger's fast path for plain decimal numbers ([+-]digits[.digits][e[+-]digits])
// whose significand has at most 53 bits and whose power of ten is at most
// 22 in magnitude: one correctly rounded multiplication or division by an
// exact power of ten gives the correctly rounded value, the same double as
// strtod. Returns false for every other text, which goes to strtod.
bool decimal_fast_path(const char *s, uint64_t n, double *out) {
  uint64_t i = 0;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t significand = 0;
  int64_t significant_digits = 0, digits = 0;
  int64_t exponent = 0;
  bool fraction = false;
  for (; i < n; i++) {
    char c = s[i];
    if (c == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits++;
    if (significand != 0 || c != '0') {
      if (++significant_digits > 19) return false;
    }
    significand = significand * 10 + (uint64_t)(c - '0');
    if (fraction) exponent--;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool exponent_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    int64_t e = 0;
    int exponent_digits = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
      if (++exponent_digits > 6) return false;
      e = e * 10 + (s[i] - '0');
    }
    if (exponent_digits == 0) return false;
    exponent += exponent_negative ? -e : e;
  }
  if (i != n) return false;
  double v;
  if (significand == 0) {
    v = 0.0;
  } else {
    if (significand > (UINT64_C(1) << 53) || exponent < -22 || exponent > 22) return false;
    v = (double)significand;
    v = exponent < 0 ? v / exact_powers_of_ten[-exponent] : v * exact_powers_of_ten[exponent];
  }
  *out = negative ? -v : v;
  return true;
}

// The optional ":length" after a node; 0.0 when there is none. Any number
// that strtod converts completely is returned as it is, infinities and NaN
// included.
double read_length(newick_lexer *lx) {
  skip_space(lx);
  if (at_end(lx) || current(lx) != ':') return 0.0;
  uint64_t colon = lx->cursor++;
  skip_space(lx);
  read_plain_label(lx);
  if (lx->label_len == 0) newick_error(lx, colon, "missing branch length after ':'");
  double x;
  if (decimal_fast_path(lx->label, lx->label_len, &x)) return x;
  lx->label[lx->label_len] = '\0';
  char *end;
  x = strtod(lx->label, &end);
  if ((uint64_t)(end - lx->label) != lx->label_len)
    newick_error(lx, colon + 1, "invalid branch length '%.40s'", lx->label);
  return x;
}

struct newick_counts {
  uint64_t n_internal;
  uint64_t n_tips;
  uint64_t max_depth;
  uint64_t max_token;  // longest run of bytes between two structural bytes
};

// Validates brackets and counts what the parse will fill, from the first '('
// to the first ';' outside quotes and comments (or the end of the text).
newick_counts prescan(newick_lexer *lx) {
  const char *text = lx->text;
  uint64_t n = lx->text_len;
  uint64_t depth = 0, commas = 0, token_start = lx->cursor;
  newick_counts counts = {0, 0, 0, 0};
  while (lx->cursor < n) {
    uint64_t i = lx->cursor;
    char c = text[i];
    unsigned char k = byte_class(c);
    if (k == LABEL_BYTE || k == BLANK) {
      lx->cursor++;
      continue;
    }
    if (k == QUOTE) {
      read_quoted_label(lx, false);
      continue;
    }
    if (k == COMMENT_OPEN) {
      skip_comment(lx);
      continue;
    }
    if (k == COMMENT_CLOSE) newick_error(lx, i, "']' without a matching '['");
    // A structural byte ends the current token.
    if (c == ';') break;  // its token is measured below, as the last one
    if (i - token_start > counts.max_token) counts.max_token = i - token_start;
    token_start = i + 1;
    if (c == '(') {
      depth++;
      counts.n_internal++;
      if (depth > counts.max_depth) counts.max_depth = depth;
    } else if (c == ')') {
      if (depth == 0)
        newick_error(lx, i, "unbalanced parentheses; ')' without a matching '('");
      depth--;
    } else if (c == ',') {
      commas++;
    }
    lx->cursor++;
  }
  uint64_t end = lx->cursor;
  if (depth != 0)
    newick_error(lx, end, "unbalanced parentheses; %.0f '(' never closed with ')'",
                 (double)depth);
  if (end - token_start > counts.max_token) counts.max_token = end - token_start;
  counts.n_tips = commas + 1;
  return counts;
}

// Error for a byte met where ',' or ')' is due.
[[noreturn]] void unexpected_after_node(const newick_lexer *lx) {
  const char *message;
  switch (current(lx)) {
    case ';':
      message = "unexpected end of tree";
      break;
    case '\'':
      message = "unexpected quote; quotes must enclose an entire label";
      break;
    case ':':
      message = "unexpected ':'; only one branch length is allowed per node";
      break;
    case '(':
      message = "unexpected '('; expected ',' or ')' first";
      break;
    default:
      message = "unexpected text after a label; expected ',' or ')'";
  }
  newick_error(lx, lx->cursor, "%s", message);
}

inline SEXP make_label(const newick_lexer *lx) {
  return Rf_mkCharLenCE(lx->label, (int)lx->label_len, (cetype_t)lx->encoding);
}

}  // namespace

// Result: unnamed list of the edge matrix (parent, child node numbers), the
// number of internal nodes, tip labels, edge lengths and internal-node
// labels. Tips are numbered 1..n_tips left to right, internal nodes from
// n_tips + 1 in pre-order (the root first), edge rows in pre-order of their
// child nodes.
extern "C" SEXP C_read_tree(SEXP newick, SEXP underscores) {
  if (!Rf_isString(newick) || XLENGTH(newick) != 1 || STRING_ELT(newick, 0) == NA_STRING)
    Rf_error("Newick tree must be a single, non-NA character string.");
  bool keep_underscores = Rf_asLogical(underscores) == TRUE;
  SEXP string = STRING_ELT(newick, 0);

  newick_lexer lx;
  lx.text = R_CHAR(string);
  lx.text_len = (uint64_t)LENGTH(string);
  lx.cursor = 0;
  lx.encoding = Rf_getCharCE(string);
  lx.label = NULL;
  lx.label_cap = 0;
  lx.label_len = 0;

  skip_space(&lx);
  if (at_end(&lx)) newick_error(&lx, lx.cursor, "no tree found");
  if (current(&lx) != '(') newick_error(&lx, lx.cursor, "a tree must begin with '('");
  uint64_t start = lx.cursor;

  newick_counts counts = prescan(&lx);
  if (counts.n_tips + counts.n_internal > 2147483647ULL)
    newick_error(&lx, start, "too many nodes");
  const int64_t n_tips = (int64_t)counts.n_tips;
  const int64_t n_internal = (int64_t)counts.n_internal;
  const int64_t n_edges = n_tips + n_internal - 1;
  const int64_t max_depth = (int64_t)counts.max_depth;

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP edge = PROTECT(Rf_allocMatrix(INTSXP, (int)n_edges, 2));
  SEXP edge_length = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n_edges));
  SEXP node_labels = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n_internal));
  SEXP tip_labels = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n_tips));
  SET_VECTOR_ELT(result, 0, edge);
  SET_VECTOR_ELT(result, 1, Rf_ScalarInteger((int)n_internal));
  SET_VECTOR_ELT(result, 2, tip_labels);
  SET_VECTOR_ELT(result, 3, edge_length);
  SET_VECTOR_ELT(result, 4, node_labels);
  // Character vectors come filled with the blank string.
  int *parent = INTEGER(edge);
  int *child = parent + n_edges;
  double *length = REAL(edge_length);
  for (int64_t r = 0; r < n_edges; r++) {
    parent[r] = 0;
    child[r] = 0;
    length[r] = 0.0;
  }

  // No label or number text is longer than the token it lies in.
  lx.label = R_alloc((size_t)counts.max_token + 1, 1);
  lx.label_cap = counts.max_token;
  open_clade *stack = (open_clade *)R_alloc((size_t)max_depth, sizeof(open_clade));

  lx.cursor = start;
  bool expect_node = true;
  int64_t k = 0, d = 0, j = 0, m = 0;  // tips, stack size, edge rows, internal nodes
  const int64_t first_internal = n_tips + 1;
  for (;;) {
    skip_space(&lx);
    bool ended = at_end(&lx);
    char c = ended ? '\0' : current(&lx);
    if (expect_node) {
      if (!ended && c == '(') {
        if (m >= n_internal || d >= max_depth || (d > 0 && j >= n_edges))
          newick_error(&lx, lx.cursor, "internal parser error");
        int64_t row = -1;
        if (d > 0) {
          row = j++;
          parent[row] = (int)(first_internal + stack[d - 1].node);
          child[row] = (int)(first_internal + m);
        }
        stack[d].node = m++;
        stack[d].edge_row = row;
        d++;
        lx.cursor++;
        continue;
      }
      if (k >= n_tips || j >= n_edges || d == 0)
        newick_error(&lx, lx.cursor, "internal parser error");
      parent[j] = (int)(first_internal + stack[d - 1].node);
      child[j] = (int)(k + 1);
      read_label(&lx, keep_underscores);
      if (lx.label_len > 0) SET_STRING_ELT(tip_labels, k, make_label(&lx));
      length[j] = read_length(&lx);
      j++;
      k++;
      expect_node = false;
      continue;
    }
    if (ended) newick_error(&lx, lx.cursor, "unexpected end of tree");
    if (c == ',') {
      lx.cursor++;
      expect_node = true;
      continue;
    }
    if (c != ')') unexpected_after_node(&lx);
    if (d == 0) newick_error(&lx, lx.cursor, "internal parser error");
    open_clade clade = stack[--d];
    lx.cursor++;
    read_label(&lx, keep_underscores);
    if (lx.label_len > 0) SET_STRING_ELT(node_labels, clade.node, make_label(&lx));
    // The root's length is read, so that it is checked, but not kept.
    double x = read_length(&lx);
    if (clade.edge_row != -1) length[clade.edge_row] = x;
    if (d > 0) continue;

    skip_space(&lx);
    if (!at_end(&lx) && current(&lx) != ';') {
      if (current(&lx) == ',')
        newick_error(&lx, lx.cursor,
                     "unexpected ',' after the root node; is the tree missing its "
                     "outermost parentheses?");
      newick_error(&lx, lx.cursor, "unexpected text after the root node; expected ';'");
    }
    UNPROTECT(5);
    return result;
  }
}
