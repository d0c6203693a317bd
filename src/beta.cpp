// Beta diversity and the distance result shared with UniFrac.
#include "vornix.h"

#include <math.h>

int64_t dist_n_pairs(int n) { return n < 2 ? 0 : ((int64_t)n - 1) * (int64_t)n / 2; }

SEXP new_dist_result(int n, SEXP labels) {
  int64_t n_pairs = dist_n_pairs(n);
  if (n_pairs > (int64_t)R_XLEN_T_MAX) Rf_error("Too many samples for a distance result.");
  SEXP res = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n_pairs));
  SEXP cls = PROTECT(Rf_mkString("dist"));
  SEXP size = PROTECT(Rf_ScalarInteger(n));
  SEXP diag = PROTECT(Rf_ScalarLogical(0));
  SEXP upper = PROTECT(Rf_ScalarLogical(0));
  Rf_setAttrib(res, R_ClassSymbol, cls);
  Rf_setAttrib(res, Rf_install("Size"), size);
  Rf_setAttrib(res, Rf_install("Diag"), diag);
  Rf_setAttrib(res, Rf_install("Upper"), upper);
  Rf_setAttrib(res, Rf_install("Labels"), labels);
  UNPROTECT(4);  // the attribute values; res stays protected
  return res;  // protected once
}

void check_pair_numbers(SEXP pairs, int64_t n_pairs) {
  R_xlen_t n = Rf_xlength(pairs);
  if (TYPEOF(pairs) == INTSXP) {
    const int *p = INTEGER(pairs);
    for (R_xlen_t e = 0; e < n; e++) {
      if (p[e] == NA_INTEGER || p[e] < 1 || (int64_t)p[e] > n_pairs)
        Rf_error("Pair numbers must lie between 1 and the number of pairs.");
    }
  } else if (TYPEOF(pairs) == REALSXP) {
    const double *p = REAL(pairs);
    for (R_xlen_t e = 0; e < n; e++) {
      if (!(p[e] >= 1 && p[e] <= (double)n_pairs) || p[e] != floor(p[e]))
        Rf_error("Pair numbers must lie between 1 and the number of pairs.");
    }
  } else {
    Rf_error("Pair numbers must be a numeric vector.");
  }
}

extern "C" SEXP C_beta_div(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  Rf_error("Invalid beta diversity algorithm.");
  return R_NilValue;
}
