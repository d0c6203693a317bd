/* Test harness for the PCG32 generator exported by the vornix library.
 *
 * Looks up pcg32_srandom_r and pcg32_random_r in the already loaded vornix
 * shared object (whose .Call routines are registered without dynamic lookup)
 * and returns, as hexadecimal strings, the state and increment after seeding
 * followed by the first n outputs. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
  uint64_t state;
  uint64_t inc;
} pcg32_state;

typedef void (*srandom_fn)(pcg32_state *, uint64_t, uint64_t);
typedef uint32_t (*random_fn)(pcg32_state *);

SEXP pcg32_harness(SEXP lib, SEXP seed_state, SEXP stream, SEXP n_out) {
  void *handle = dlopen(R_CHAR(STRING_ELT(lib, 0)), RTLD_NOW | RTLD_NOLOAD);
  if (handle == NULL) Rf_error("vornix is not loaded: %s", dlerror());
  srandom_fn seed_fn = (srandom_fn)dlsym(handle, "pcg32_srandom_r");
  random_fn next_fn = (random_fn)dlsym(handle, "pcg32_random_r");
  dlclose(handle); /* drops only the reference taken above */
  if (seed_fn == NULL || next_fn == NULL) Rf_error("PCG32 symbols are not exported.");
  /* Seeds arrive as decimal strings, so that all 64 bits reach the call. */
  uint64_t s = strtoull(R_CHAR(STRING_ELT(seed_state, 0)), NULL, 10);
  uint64_t q = strtoull(R_CHAR(STRING_ELT(stream, 0)), NULL, 10);
  int n = Rf_asInteger(n_out);
  pcg32_state rng;
  seed_fn(&rng, s, q);
  SEXP res = PROTECT(Rf_allocVector(STRSXP, n + 2));
  char buf[32];
  snprintf(buf, sizeof buf, "%llu", (unsigned long long)rng.state);
  SET_STRING_ELT(res, 0, Rf_mkChar(buf));
  snprintf(buf, sizeof buf, "%llu", (unsigned long long)rng.inc);
  SET_STRING_ELT(res, 1, Rf_mkChar(buf));
  for (int i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "0x%08x", (unsigned)next_fn(&rng));
    SET_STRING_ELT(res, i + 2, Rf_mkChar(buf));
  }
  UNPROTECT(1);
  return res;
}
