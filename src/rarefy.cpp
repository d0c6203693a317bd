// Rarefaction: every sample whose total count exceeds a depth is subsampled
// without replacement down to exactly that many individuals, and the PCG32
// generator that drives it.
//
// The result is a copy of the input in its own class and layout; only the
// copy's value vector is rewritten. Each drawn sample has its own generator,
// seeded from the caller's seed and the sample's number, and visits its
// individuals in a fixed order, so the draws never depend on the thread
// count.
#include "vornix.h"

#include <limits.h>
#include <math.h>
#include <string.h>

// ---- PCG32 ----
//
// O'Neill's PCG32 (XSH-RR output on a 64-bit LCG), as in the published
// minimal C implementation pcg32_srandom_r / pcg32_random_r.

static const uint64_t pcg32_multiplier = 6364136223846793005ULL;

extern "C" uint32_t pcg32_random_r(pcg32_state *rng) {
  uint64_t old = rng->state;
  rng->state = old * pcg32_multiplier + rng->inc;
  uint32_t xorshifted = (uint32_t)(((old >> 18) ^ old) >> 27);
  uint32_t rot = (uint32_t)(old >> 59);
  return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31u));
}

// Closed form of: state = 0, advance, state += initstate, advance.
extern "C" void pcg32_srandom_r(pcg32_state *rng, uint64_t initstate, uint64_t initseq) {
  rng->inc = (initseq << 1) | 1u;
  rng->state = (initstate + rng->inc) * pcg32_multiplier + rng->inc;
}

// ---- drawing ----

typedef struct {
  uint32_t seen;      // individuals of the sample visited so far
  uint32_t selected;  // individuals kept so far
  pcg32_state rng;
} draw_state;

// The per-value walk interleaves samples of different workers, so each
// sample's record gets a cache line of its own.
typedef union {
  draw_state d;
  char line[64];
} draw_slot;

// Decoded arguments and layout of one call, written before the workers
// start; workers get it as args->ctx.
typedef struct {
  uint32_t depth;
  int64_t seed;
  const double *in_vals;  // values of the argument, read-only
  double *out_vals;       // value vector of the copy
  // Values stored as integers (a base integer matrix, a triplet list with
  // integer "v") are read and written as they are, instead of through a
  // double copy of the whole table: then these are set and the two above
  // are NULL.
  const int *in_ints;
  int *out_ints;
  int n_values;
  const int *sample_nums;  // per-value layouts: sample number of each value
  const int *col_starts;   // "dgCMatrix" by column: slot "p"
  int n_slots;             // sample numbers in use; the item count
  int n_taxa;              // dense layouts: taxa per sample
  int rows_are_samples;    // dense layouts: margin 1
  uint32_t *count_totals;
  draw_slot *draw_states;
} rarefy_call;

// Value k of the argument as a double (an integer NA is NA_real_, as R
// converts it), and the write of output value k, a whole number from 0 to
// the depth.
static inline double in_at(const rarefy_call *r, int64_t k) {
  if (r->in_ints == NULL) return r->in_vals[k];
  const int v = r->in_ints[k];
  return v == NA_INTEGER ? NA_REAL : (double)v;
}

static inline void put_out(const rarefy_call *r, int64_t k, double x) {
  if (r->out_ints != NULL)
    r->out_ints[k] = (int)x;
  else
    r->out_vals[k] = x;
}

static inline void start_draw(draw_state *d, int sample, int64_t seed) {
  d->seen = 0;
  d->selected = 0;
  pcg32_srandom_r(&d->rng, (uint64_t)seed, (uint64_t)sample);
}

// Sequential selection sampling (Knuth, TAOCP vol. 2, 3.4.2, Algorithm S):
// the next individual is kept with probability (D - selected) / (N - seen),
// so a drawn sample ends with exactly D individuals. While selected < D we
// have D - selected <= N - seen, hence the modulus is never 0. A value x > 0
// offers ceil(x) individuals; values <= 0 and NaN offer none. Returns the
// number of individuals of this value that are kept.
static inline double draw_value(draw_state *d, double x, uint32_t total, uint32_t depth) {
  uint32_t kept = 0;
  if (x > 0) {
    uint64_t k = 0;
    while (d->selected < depth) {
      uint32_t r = pcg32_random_r(&d->rng);
      uint32_t take = r % (total - d->seen) < depth - d->selected;  // no branch to mispredict
      kept += take;
      d->selected += take;
      d->seen++;
      if (!((double)++k < x)) break;
    }
  }
  return (double)kept;
}

// A +0 value offers no individual and its output is +0, which the copy
// already holds: workers skip such cells instead of rewriting them, which
// spares most of the writes to a dense table.
static inline int is_plus_zero(double x) { return x == 0 && !signbit(x); }

// Layouts where each sample is one contiguous run of values: a dense table
// with samples as columns (sample s holds the n_taxa values from
// s * n_taxa on) and a "dgCMatrix" with samples as columns (column c holds
// p[c] .. p[c+1] - 1).
static void *run_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const rarefy_call *r = (const rarefy_call *)w->ctx;
  const uint32_t depth = r->depth;
  const int n_slots = r->n_slots, n_taxa = r->n_taxa;
  const uint32_t *count_totals = r->count_totals;
  const int *col_starts = r->col_starts;
  for (int s = w->tid; s < n_slots; s += w->n_threads) {
    vx_tick(w->tid, 1);
    if (vx_cancelled()) return NULL;
    uint32_t total = count_totals[s];
    if (depth >= total) continue;
    draw_state d;
    start_draw(&d, s, r->seed);
    const int64_t first = col_starts ? col_starts[s] : (int64_t)s * n_taxa;
    const int64_t last = col_starts ? col_starts[s + 1] : first + n_taxa;
    for (int64_t k = first; k < last; k++) {
      const double x = in_at(r, k);
      if (is_plus_zero(x)) continue;
      put_out(r, k, draw_value(&d, x, total, depth));
    }
  }
  return NULL;
}

// Base matrix and "dgeMatrix" with samples as rows: value (s, t) lies at
// s + t * S, so one sample's values are a whole column apart. Workers take
// blocks of consecutive samples and walk each block taxon by taxon, reading
// memory in order; each sample still visits its values in taxon order with
// its own generator, so the draws are those of a sample-by-sample walk.
enum { dense_block = 256 };

static void *dense_row_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const rarefy_call *r = (const rarefy_call *)w->ctx;
  const uint32_t depth = r->depth;
  const int n_slots = r->n_slots, n_taxa = r->n_taxa;
  const uint32_t *count_totals = r->count_totals;
  const int n_blocks = (int)(((int64_t)n_slots + dense_block - 1) / dense_block);
  draw_state d[dense_block];
  int drawn[dense_block];
  for (int b = w->tid; b < n_blocks; b += w->n_threads) {
    const int first = b * dense_block;
    const int last = n_slots - first < dense_block ? n_slots : first + dense_block;
    int n_drawn = 0;
    for (int s = first; s < last; s++) {
      if (depth >= count_totals[s]) continue;
      start_draw(&d[n_drawn], s, r->seed);
      drawn[n_drawn++] = s;
    }
    if (n_drawn == 0) continue;
    for (int t = 0; t < n_taxa; t++) {
      if (vx_cancelled()) return NULL;
      const int64_t col = (int64_t)t * n_slots;
      for (int a = 0; a < n_drawn; a++) {
        const int64_t at = col + drawn[a];
        const double x = in_at(r, at);
        if (is_plus_zero(x)) continue;  // most cells: the copy already holds 0
        put_out(r, at, draw_value(&d[a], x, count_totals[drawn[a]], depth));
      }
    }
    vx_tick(w->tid, last - first);
  }
  return NULL;
}

// Triplets and "dgCMatrix" with samples as rows: every worker scans all
// values in storage order and keeps those of its own samples, so each
// sample's values are visited in storage order without per-sample lists.
static void *value_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const rarefy_call *r = (const rarefy_call *)w->ctx;
  const uint32_t depth = r->depth;
  const int n_slots = r->n_slots, n_values = r->n_values;
  const uint32_t *count_totals = r->count_totals;
  const int *sample_nums = r->sample_nums;
  draw_slot *draw_states = r->draw_states;
  const int tid = w->tid, nt = w->n_threads;
  for (int b = tid; b < n_slots; b += nt) start_draw(&draw_states[b].d, b, r->seed);
  for (int k = 0; k < n_values; k++) {
    // Every worker walks all values: worker 0 alone reports its way through
    // them (units: values), and all look at the cancel flag on the way.
    if ((k & 65535) == 65535) {
      if (tid == 0) vx_tick(0, 65536);
      if (vx_cancelled()) return NULL;
    }
    int s = sample_nums[k];
    if (s % nt != tid) continue;
    uint32_t total = count_totals[s];
    const double x = in_at(r, k);
    if (depth >= total || is_plus_zero(x)) continue;
    put_out(r, k, draw_value(&draw_states[s].d, x, total, depth));
  }
  return NULL;
}

// ---- totals ----

// Truncation toward zero to 64 bits, keeping the low 32 bits. NaN and values
// beyond the 64-bit range give 0, as the hardware conversion's out-of-range
// result (2^63) does.
static inline uint32_t low_bits(double x) {
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return 0;
  return (uint32_t)(uint64_t)(int64_t)x;
}

// Dense rule: the sum of the sample's values in taxon order, truncated. For
// samples as rows the sums run column by column, which keeps each sample's
// order of additions while reading memory in order.
static void dense_totals(const rarefy_call *r) {
  const int n_slots = r->n_slots, n_taxa = r->n_taxa;
  const double *in_vals = r->in_vals;
  double *sums = (double *)safe_array(n_slots, sizeof(double));
  for (int s = 0; s < n_slots; s++) sums[s] = 0.0;
  int64_t budget = 0;
  if (r->rows_are_samples) {
    for (int t = 0; t < n_taxa; t++) {
      vx_poll_every(&budget, n_slots);
      const int64_t col = (int64_t)t * n_slots;
      if (r->in_ints == NULL) {
        for (int s = 0; s < n_slots; s++) sums[s] += in_vals[col + s];
      } else {
        for (int s = 0; s < n_slots; s++) sums[s] += in_at(r, col + s);
      }
    }
  } else {
    for (int s = 0; s < n_slots; s++) {
      vx_poll_every(&budget, n_taxa);
      const int64_t row = (int64_t)s * n_taxa;
      for (int t = 0; t < n_taxa; t++) sums[s] += in_at(r, row + t);
    }
  }
  for (int s = 0; s < n_slots; s++) r->count_totals[s] = low_bits(sums[s]);
  free_one(sums);
}

// Sparse rule: the truncations of the stored values, added with 32-bit
// wrap-around.
static void sparse_totals(const rarefy_call *r) {
  const int n_slots = r->n_slots, n_values = r->n_values;
  const int *col_starts = r->col_starts, *sample_nums = r->sample_nums;
  uint32_t *count_totals = r->count_totals;
  for (int s = 0; s < n_slots; s++) count_totals[s] = 0;
  if (col_starts != NULL) {
    int64_t budget = 0;
    for (int c = 0; c < n_slots; c++) {
      vx_poll_every(&budget, (int64_t)(col_starts[c + 1] - col_starts[c]) + 1);
      for (int k = col_starts[c]; k < col_starts[c + 1]; k++) count_totals[c] += low_bits(in_at(r, k));
    }
  } else {
    for (int k = 0; k < n_values; k++) {
      vx_poll_at(k);
      count_totals[sample_nums[k]] += low_bits(in_at(r, k));
    }
  }
}

// ---- one sample of a loaded table ----
//
// Repeated rarefaction (rarefied.cpp) draws from the sample-major table of
// the other computations, whose stored values of a sample are its non-zero
// values in the order this file's workers visit them, so these give the
// draws of C_rarefy to the bit.

uint32_t rarefy_total(const double *v, int n, int dense_rule) {
  if (dense_rule) {
    double sum = 0.0;
    for (int k = 0; k < n; k++) sum += v[k];
    return low_bits(sum);
  }
  uint32_t total = 0;
  for (int k = 0; k < n; k++) total += low_bits(v[k]);
  return total;
}

int rarefy_sample(const double *in, double *out, int n, uint32_t total, uint32_t depth,
                  int64_t seed, int stream) {
  int kept = 0;
  if (depth >= total) {
    for (int k = 0; k < n; k++) {
      out[k] = in[k];
      kept += in[k] != 0;
    }
    return kept;
  }
  draw_state d;
  start_draw(&d, stream, seed);
  for (int k = 0; k < n; k++) {
    const double x = in[k];
    out[k] = is_plus_zero(x) ? 0.0 : draw_value(&d, x, total, depth);
    kept += out[k] != 0;
  }
  return kept;
}

// ---- reading the input ----

// Sample numbers index the totals and generators: all must lie in
// 0 .. n_slots - 1.
static void check_sample_numbers(const rarefy_call *r, const char *cls, const char *name) {
  for (int k = 0; k < r->n_values; k++) {
    vx_poll_at(k);
    int s = r->sample_nums[k];
    if (s < 0 || s >= r->n_slots)  // NA is INT_MIN
      Rf_error("Invalid %s: '%s' holds a sample number outside the table.", cls, name);
  }
}

// ---- removing zeros ----

// Values that are not 0 (NaN and NA are kept) among the first n of the
// double or integer vector v.
static int count_non_zero(SEXP v, int n) {
  int kept = 0;
  if (TYPEOF(v) == INTSXP) {
    const int *x = INTEGER(v);
    for (int k = 0; k < n; k++) {
      vx_poll_at(k);
      kept += (x[k] != 0);
    }
  } else {
    const double *x = REAL(v);
    for (int k = 0; k < n; k++) {
      vx_poll_at(k);
      kept += (x[k] != 0);
    }
  }
  return kept;
}

// Entry k of the double or integer vector v is 0.
static inline int is_zero_at(SEXP v, const void *data, int64_t k) {
  return TYPEOF(v) == INTSXP ? ((const int *)data)[k] == 0 : ((const double *)data)[k] == 0;
}

// Triplet classes: the value, row and column vectors keep the entries whose
// value is not 0, in their order. Lists are accessed by element, S4 objects
// by slot.
static SEXP part(SEXP obj, int is_list, const char *name) {
  return is_list ? get(obj, name) : slot(obj, name);
}

static void set_part(SEXP obj, int is_list, const char *name, SEXP value) {
  if (is_list)
    set(obj, name, value);
  else
    R_do_slot_assign(obj, Rf_install(name), value);
}

static void drop_zero_triplets(SEXP obj, int is_list, int n) {
  const char *vname = is_list ? "v" : "x";
  SEXP v = part(obj, is_list, vname), i = part(obj, is_list, "i"), j = part(obj, is_list, "j");
  const int is_int = TYPEOF(v) == INTSXP;
  const void *vv = is_int ? (const void *)INTEGER(v) : (const void *)REAL(v);
  const int *iv = INTEGER(i), *jv = INTEGER(j);
  int kept = count_non_zero(v, n);
  if (kept == n) return;
  SEXP nv = PROTECT(Rf_allocVector(TYPEOF(v), kept));
  SEXP ni = PROTECT(Rf_allocVector(INTSXP, kept));
  SEXP nj = PROTECT(Rf_allocVector(INTSXP, kept));
  int *oi = INTEGER(ni), *oj = INTEGER(nj);
  for (int k = 0, w = 0; k < n; k++) {
    vx_poll_at(k);
    if (is_zero_at(v, vv, k)) continue;
    if (is_int)
      INTEGER(nv)[w] = ((const int *)vv)[k];
    else
      REAL(nv)[w] = ((const double *)vv)[k];
    oi[w] = iv[k];
    oj[w] = jv[k];
    w++;
  }
  set_part(obj, is_list, vname, nv);
  set_part(obj, is_list, "i", ni);
  set_part(obj, is_list, "j", nj);
  UNPROTECT(3);
}

// "dgCMatrix": keeps the entries that are not 0 column by column and
// rewrites the copy's "p" in place.
static void drop_zero_columns(SEXP obj) {
  SEXP p = slot(obj, "p"), i = slot(obj, "i"), x = slot(obj, "x");
  const int ncol = (int)Rf_xlength(p) - 1;
  int *pv = INTEGER(p);
  const int *iv = INTEGER(i);
  const double *xv = REAL(x);
  int kept = count_non_zero(x, pv[ncol]);
  if (kept == pv[ncol]) return;
  SEXP ni = PROTECT(Rf_allocVector(INTSXP, kept));
  SEXP nx = PROTECT(Rf_allocVector(REALSXP, kept));
  int *oi = INTEGER(ni);
  double *ox = REAL(nx);
  int w = 0, start = pv[0];
  int64_t budget = 0;
  for (int c = 0; c < ncol; c++) {
    int stop = pv[c + 1];  // read before it is overwritten
    vx_poll_every(&budget, (int64_t)(stop - start) + 1);
    for (int k = start; k < stop; k++) {
      if (xv[k] == 0) continue;
      oi[w] = iv[k];
      ox[w] = xv[k];
      w++;
    }
    pv[c + 1] = w;
    start = stop;
  }
  R_do_slot_assign(obj, Rf_install("i"), ni);
  R_do_slot_assign(obj, Rf_install("x"), nx);
  UNPROTECT(2);
}

// ---- the copy ----

// Rf_duplicate(x), with the large vectors of a table (the values of a base
// matrix, the elements of a triplet list, the slots of an S4 table) copied
// in slices that answer an interrupt: copying a table of gigabytes takes
// seconds. Small vectors and other parts are duplicated as they are.
static SEXP copy_table(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
    case INTSXP: {
      if (Rf_xlength(x) < VX_POLL_UNITS) return Rf_duplicate(x);
      SEXP y = PROTECT(Rf_allocVector(TYPEOF(x), Rf_xlength(x)));
      if (TYPEOF(x) == REALSXP)
        vx_copy(REAL(y), REAL(x), (size_t)Rf_xlength(x) * sizeof(double));
      else
        vx_copy(INTEGER(y), INTEGER(x), (size_t)Rf_xlength(x) * sizeof(int));
      DUPLICATE_ATTRIB(y, x);
      UNPROTECT(1);
      return y;
    }
    case VECSXP: {
      SEXP y = PROTECT(Rf_shallow_duplicate(x));
      for (R_xlen_t i = 0; i < Rf_xlength(x); i++) SET_VECTOR_ELT(y, i, copy_table(VECTOR_ELT(x, i)));
      UNPROTECT(1);
      return y;
    }
    case S4SXP: {
      SEXP y = PROTECT(Rf_shallow_duplicate(x));
      static const char *const parts[] = {"x", "i", "j", "p", "Dim", "Dimnames", "factors"};
      for (const char *name : parts) {
        SEXP sym = Rf_install(name);
        if (R_has_slot(x, sym)) R_do_slot_assign(y, sym, copy_table(R_do_slot(x, sym)));
      }
      UNPROTECT(1);
      return y;
    }
    default:
      return Rf_duplicate(x);
  }
}

// ---- entry ----

extern "C" SEXP C_rarefy(SEXP table, SEXP depth_arg, SEXP seed_arg, SEXP margin_arg,
                         SEXP threads_arg) {
  init_n_ptrs(10);
  rarefy_call rc;
  memset(&rc, 0, sizeof rc);
  rarefy_call *const r = &rc;
  int d = Rf_asInteger(depth_arg);
  if (d == NA_INTEGER || d < 0) Rf_error("Invalid depth: it must be a non-negative whole number.");
  r->depth = (uint32_t)d;
  r->seed = (int64_t)Rf_asInteger(seed_arg);
  const int margin = Rf_asInteger(margin_arg);
  const int n_threads = Rf_asInteger(threads_arg);

  const table_kind kind = table_kind_of(table);

  SEXP copy = PROTECT(copy_table(table));
  // The workers read the argument's values and write the copy's.
  SEXP vals = kind == BASE_MATRIX ? table
              : kind == TRIPLET_LIST ? get(table, "v")
                                     : slot(table, "x");
  SEXP outs = kind == BASE_MATRIX ? copy
              : kind == TRIPLET_LIST ? get(copy, "v")
                                     : slot(copy, "x");
  if (kind == TRIPLET_LIST && Rf_isNull(vals)) Rf_error("Element does not exist: %s\n", "v");
  if (TYPEOF(vals) == INTSXP && TYPEOF(outs) == INTSXP) {
    r->in_ints = INTEGER(vals);
    r->out_ints = INTEGER(outs);
    r->in_vals = NULL;
    r->out_vals = NULL;
  } else {
    r->in_vals = REAL(vals);
    r->out_vals = REAL(outs);
    r->in_ints = NULL;
    r->out_ints = NULL;
  }
  r->n_values = checked_count(Rf_xlength(vals), "stored values");
  r->sample_nums = NULL;
  r->col_starts = NULL;
  worker_fn worker = value_worker;

  if (kind == BASE_MATRIX || kind == DGE_MATRIX) {
    int nr, nc;
    if (kind == BASE_MATRIX) {
      nr = Rf_nrows(table);
      nc = Rf_ncols(table);
    } else {
      read_dim(slot(table, "Dim"), &nr, &nc, "dgeMatrix");
    }
    if ((int64_t)nr * nc != (int64_t)Rf_xlength(vals))
      Rf_error("Invalid dgeMatrix: 'x' does not match 'Dim'.");
    r->rows_are_samples = margin == 1;
    r->n_slots = checked_samples(r->rows_are_samples ? nr : nc);
    r->n_taxa = r->rows_are_samples ? nc : nr;
    worker = r->rows_are_samples ? dense_row_worker : run_worker;
  } else if (kind == TRIPLET_LIST) {
    const char *cls = "simple_triplet_matrix";
    const char *by = margin == 1 ? "i" : "j";
    int n = Rf_asInteger(get(table, margin == 1 ? "nrow" : "ncol"));
    if (n == NA_INTEGER || n < 0)
      Rf_error("Invalid %s: '%s' must be a non-negative whole number.", cls,
               margin == 1 ? "nrow" : "ncol");
    r->n_slots = checked_samples(n) + 1;  // sample numbers are 1-based; slot 0 stays unused
    index_vector(get(table, margin == 1 ? "j" : "i"), r->n_values, cls, margin == 1 ? "j" : "i");
    r->sample_nums = index_vector(get(table, by), r->n_values, cls, by);
    check_sample_numbers(r, cls, by);
  } else {
    const char *cls = kind == DGC_MATRIX ? "dgCMatrix" : "dgTMatrix";
    int nr, nc;
    read_dim(slot(table, "Dim"), &nr, &nc, cls);
    r->n_slots = checked_samples(margin == 1 ? nr : nc);
    const int *iv = index_vector(slot(table, "i"), r->n_values, cls, "i");
    if (kind == DGC_MATRIX) {
      const int *pv = column_offsets(slot(table, "p"), nc, r->n_values, cls);
      if (margin == 1) {
        r->sample_nums = iv;
        check_sample_numbers(r, cls, "i");
      } else {
        r->col_starts = pv;
        worker = run_worker;
      }
    } else {
      const int *jv = index_vector(slot(table, "j"), r->n_values, cls, "j");
      r->sample_nums = margin == 1 ? iv : jv;
      check_sample_numbers(r, cls, margin == 1 ? "i" : "j");
    }
  }

  r->count_totals = (uint32_t *)safe_array(r->n_slots, sizeof(uint32_t));
  if (kind == BASE_MATRIX || kind == DGE_MATRIX) {
    dense_totals(r);
  } else {
    sparse_totals(r);
  }
  if (worker == value_worker) {
    // One spare line to align the records on a cache-line boundary.
    char *block = (char *)safe_array((int64_t)r->n_slots + 1, sizeof(draw_slot));
    uintptr_t misalign = (uintptr_t)block % sizeof(draw_slot);
    r->draw_states = (draw_slot *)(block + (misalign ? sizeof(draw_slot) - misalign : 0));
  }

  if (worker == value_worker) vx_set_units(r->n_values);
  run_parallel(worker, n_threads, r->n_slots, r);

  if (kind == TRIPLET_LIST || kind == DGT_MATRIX) {
    drop_zero_triplets(copy, kind == TRIPLET_LIST, r->n_values);
  } else if (kind == DGC_MATRIX) {
    drop_zero_columns(copy);
  }
  free_all();
  UNPROTECT(1);
  return copy;
}
