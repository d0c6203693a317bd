// Tree record (placeholder until implemented).
#include "vornix.h"

extern "C" vxtree *new_vxtree(SEXP) {
  Rf_error("Tree records are not available yet.");
  return NULL;
}
