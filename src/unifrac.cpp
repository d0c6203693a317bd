// UniFrac (placeholder until implemented).
#include "vornix.h"

extern "C" SEXP C_unifrac(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  Rf_error("Invalid UniFrac algorithm.");
  return R_NilValue;
}
