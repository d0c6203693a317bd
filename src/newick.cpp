// Newick reader (placeholder until implemented).
#include "vornix.h"

extern "C" SEXP C_read_tree(SEXP, SEXP) {
  Rf_error("Newick reading is not available yet.");
  return R_NilValue;
}
