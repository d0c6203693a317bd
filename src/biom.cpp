// The "data" array of a BIOM 1.0 (JSON) table: arrays of three numbers
// (sparse: row, column, value) or of one number per sample (dense), most of
// the bytes of the file. The R layer finds the array and hands its bytes
// here; jsonlite parses the rest of the file.
//
// Two passes over the bytes, read in place (a raw vector is not
// NUL-terminated, and nothing here reads past its end). The first checks
// that, from the opening "[", the text is a flat array of arrays of JSON
// numbers (RFC 8259's grammar: no "+", no leading zeros, no NaN or
// Infinity), and counts the arrays and the numbers, so that the results are
// allocated once at their sizes; the second converts the numbers. Anything
// else (null, text, nested arrays, a missing bracket) returns NULL, and the
// R layer gives the whole file to jsonlite, which then reads or refuses it:
// the result never depends on which road a file took. Numbers are converted
// by the C library's strtod, correctly rounded, as jsonlite converts them;
// R runs with the "C" numeric locale, so the decimal point is ".".
//
// No R error is raised here and no working memory is kept beyond the two
// result vectors.
#include "vornix.h"

#include <limits.h>
#include <stdlib.h>

namespace {

inline bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct scan {
  const unsigned char *b;
  R_xlen_t n;
  R_xlen_t at;

  void skip() {
    while (at < n && blank(b[at])) at++;
  }
  bool take(unsigned char c) {
    skip();
    if (at < n && b[at] == c) {
      at++;
      return true;
    }
    return false;
  }
  // One JSON number from `at`: its end, or -1 when there is none.
  R_xlen_t number() {
    R_xlen_t k = at;
    if (k < n && b[k] == '-') k++;
    if (k >= n || !digit(b[k])) return -1;
    if (b[k] == '0') {
      k++;
    } else {
      while (k < n && digit(b[k])) k++;
    }
    if (k < n && b[k] == '.') {
      k++;
      if (k >= n || !digit(b[k])) return -1;
      while (k < n && digit(b[k])) k++;
    }
    if (k < n && (b[k] == 'e' || b[k] == 'E')) {
      k++;
      if (k < n && (b[k] == '+' || b[k] == '-')) k++;
      if (k >= n || !digit(b[k])) return -1;
      while (k < n && digit(b[k])) k++;
    }
    return k;
  }
};

// Walks the array that opens at `start`; with `values` and `lengths` NULL
// it only checks and counts. Returns the position just after the closing
// "]", or -1 when the text is not a flat array of arrays of numbers.
R_xlen_t walk(const unsigned char *b, R_xlen_t n, R_xlen_t start, R_xlen_t *n_arrays,
              R_xlen_t *n_values, double *values, int *lengths) {
  scan s{b, n, start};
  *n_arrays = 0;
  *n_values = 0;
  if (!s.take('[')) return -1;
  if (s.take(']')) return s.at;
  for (;;) {
    if (!s.take('[')) return -1;
    R_xlen_t len = 0;
    if (!s.take(']')) {
      for (;;) {
        s.skip();
        const R_xlen_t end = s.number();
        if (end < 0) return -1;
        // The byte after a number is in bounds: a "]" must still follow.
        if (end >= n) return -1;
        if (values) {
          char *stop = NULL;
          const double v = strtod((const char *)b + s.at, &stop);
          if (stop != (const char *)b + end) return -1;
          values[*n_values] = v;
        }
        (*n_values)++;
        len++;
        s.at = end;
        if (s.take(',')) continue;
        if (s.take(']')) break;
        return -1;
      }
    }
    if (len > INT_MAX) return -1;
    if (lengths) lengths[*n_arrays] = (int)len;
    (*n_arrays)++;
    if (s.take(',')) continue;
    if (s.take(']')) return s.at;
    return -1;
  }
}

}  // namespace

// `bytes`: the file as a raw vector; `open`: the 1-based position of the
// "[" that opens the "data" array. A list of `values` (the numbers in file
// order), `lengths` (the length of each inner array) and `end` (the 1-based
// position of the closing "]"), or NULL.
extern "C" SEXP C_json_arrays(SEXP bytes, SEXP open) {
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(open) != REALSXP || XLENGTH(open) != 1)
    return R_NilValue;
  const unsigned char *b = RAW(bytes);
  const R_xlen_t n = XLENGTH(bytes);
  const double o = REAL(open)[0];
  if (!(o >= 1 && o <= (double)n)) return R_NilValue;
  const R_xlen_t start = (R_xlen_t)o - 1;
  R_xlen_t n_arrays = 0, n_values = 0;
  if (walk(b, n, start, &n_arrays, &n_values, NULL, NULL) < 0) return R_NilValue;
  if (n_arrays > INT_MAX) return R_NilValue;
  SEXP values = PROTECT(Rf_allocVector(REALSXP, n_values));
  SEXP lengths = PROTECT(Rf_allocVector(INTSXP, n_arrays));
  const R_xlen_t end = walk(b, n, start, &n_arrays, &n_values, REAL(values), INTEGER(lengths));
  if (end < 0) {
    UNPROTECT(2);
    return R_NilValue;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, lengths);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)end));
  SET_STRING_ELT(names, 0, Rf_mkChar("values"));
  SET_STRING_ELT(names, 1, Rf_mkChar("lengths"));
  SET_STRING_ELT(names, 2, Rf_mkChar("end"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}
