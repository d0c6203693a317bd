// Rarefaction (placeholder until implemented).
#include "vornix.h"

extern "C" SEXP C_rarefy(SEXP, SEXP, SEXP, SEXP, SEXP) {
  Rf_error("Rarefaction is not available yet.");
  return R_NilValue;
}
extern "C" void pcg32_srandom_r(pcg32_state *, uint64_t, uint64_t) {}
extern "C" uint32_t pcg32_random_r(pcg32_state *) { return 0; }
