// Distance results and pairs of samples: the "dist" object that beta
// diversity and UniFrac write (and PCoA and the tests on distances read),
// the numbering of pairs, and the one plan of the pairs a call computes,
// offered as blocks of consecutive pair numbers (for kernels that take one
// pair at a time) or as tiles of samples (for kernels that take many).
#include "vornix.h"

#include <limits.h>
#include <string.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>

// ---- large blocks ----

void vx_advise_huge_pages(void *p, int64_t bytes) {
#if defined(MADV_HUGEPAGE)
  const uintptr_t huge = (uintptr_t)2 << 20;
  const uintptr_t a = ((uintptr_t)p + huge - 1) & ~(huge - 1);
  const uintptr_t z = ((uintptr_t)p + (uintptr_t)bytes) & ~(huge - 1);
  if (bytes >= (int64_t)(8 * huge) && z > a) madvise((void *)a, z - a, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// ---- the distance result and pair numbers ----

int64_t dist_n_pairs(int n) { return n < 2 ? 0 : ((int64_t)n - 1) * (int64_t)n / 2; }

SEXP new_dist_result(int n, SEXP labels) {
  int64_t n_pairs = dist_n_pairs(n);
  if (n_pairs > (int64_t)R_XLEN_T_MAX) Rf_error("Too many samples for a distance result.");
  SEXP res = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n_pairs));
  // A fresh result of many megabytes is written once, and with 4 KiB pages
  // its page faults cost about as much as computing a block of pairs.
  vx_advise_huge_pages(REAL(res), n_pairs * (int64_t)sizeof(double));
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
  return res;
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

int is_pair_range(SEXP pairs) {
  return TYPEOF(pairs) == REALSXP && Rf_inherits(pairs, "vornix_pair_range");
}

void read_pair_range(SEXP pairs, int64_t n_pairs, int64_t *first, int64_t *last) {
  if (!is_pair_range(pairs) || Rf_xlength(pairs) != 2)
    Rf_error("A pair range must be two pair numbers.");
  const double f = REAL(pairs)[0], l = REAL(pairs)[1];
  if (!(f >= 1 && l <= (double)n_pairs && f <= l) || f != floor(f) || l != floor(l))
    Rf_error("Pair numbers must lie between 1 and the number of pairs.");
  *first = (int64_t)f;
  *last = (int64_t)l;
}

// ---- the distances of a subset of samples ----

// The state of one C_dist_subset call, handed to its workers.
struct subset_call {
  const double *dist;   // the packed distances of n samples
  const int64_t *base;  // m: dist_pair_base() of each chosen sample
  const int *pick;      // m: the chosen samples, 0-based
  double *out;          // the packed distances of the m chosen samples
  int m;
};

// Column i of the result: the pairs (i, j), j > i, of the chosen samples,
// each read where the larger-numbered sample's column of the source holds
// it. Columns are dealt by stride, which evens out their falling lengths.
static void *subset_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const subset_call *c = (const subset_call *)w->ctx;
  const int m = c->m;
  each_unit(m - 1, w->tid, w->n_threads, [&](int64_t i) {
    const int a = c->pick[i];
    const int64_t base_a = c->base[i];
    double *o = c->out + dist_pair_base(i, m);
    for (int j = (int)i + 1; j < m; j++) {
      const int b = c->pick[j];
      o[j] = a < b ? c->dist[base_a + b] : c->dist[c->base[j] + a];
    }
  });
  return NULL;
}

// .Call entry: the "dist" (class, Size, Diag and Upper; no labels) of the
// samples `pick` (1-based, distinct, in the order wanted) of the packed
// distances `dist` of `n` samples, read where they lie: no n x n matrix
// and no table of pairs is made. Every index is checked here first.
extern "C" SEXP C_dist_subset(SEXP dist, SEXP n_, SEXP pick_, SEXP n_threads_) {
  const int n = Rf_asInteger(n_);
  const int n_threads = Rf_asInteger(n_threads_);
  if (n == NA_INTEGER || n < 0) Rf_error("The number of samples must be a count.");
  if (TYPEOF(dist) != REALSXP || (int64_t)Rf_xlength(dist) != dist_n_pairs(n))
    Rf_error("The distances must be a double vector of the pairs of %d samples.", n);
  if (TYPEOF(pick_) != INTSXP) Rf_error("The samples must be an integer vector.");
  const int64_t m64 = Rf_xlength(pick_);
  if (m64 > n) Rf_error("More samples are chosen than there are.");
  const int m = (int)m64;
  const int *pick1 = INTEGER(pick_);
  init_n_ptrs(3);
  int *pick = (int *)safe_array(m > 0 ? m : 1, sizeof(int));
  int64_t *base = (int64_t *)safe_array(m > 0 ? m : 1, sizeof(int64_t));
  unsigned char *seen = (unsigned char *)safe_array(n > 0 ? n : 1, 1);
  memset(seen, 0, n > 0 ? (size_t)n : 1);
  for (int i = 0; i < m; i++) {
    const int s = pick1[i];
    if (s == NA_INTEGER || s < 1 || s > n) Rf_error("The samples must lie between 1 and %d.", n);
    if (seen[s - 1]) Rf_error("The samples must be distinct.");
    seen[s - 1] = 1;
    pick[i] = s - 1;
    base[i] = dist_pair_base(s - 1, n);
  }
  SEXP res = new_dist_result(m, R_NilValue);  // protected once
  subset_call call = {REAL(dist), base, pick, REAL(res), m};
  if (m > 1) run_parallel(subset_worker, vx_workers(n_threads, m - 1), m - 1, &call);
  free_all();
  UNPROTECT(1);
  return res;
}

// The distinct numbers of a checked list, in first-seen order: a pair listed
// twice is computed once, so every element of the result has one writer.
// `dist`, still all NA, marks the pairs already taken (set to 0).
static int64_t *distinct_pairs(SEXP list, double *dist, int64_t *n_out) {
  const R_xlen_t n = Rf_xlength(list);
  int64_t *out = (int64_t *)safe_array(n, sizeof(int64_t));
  const int *pi = TYPEOF(list) == INTSXP ? INTEGER(list) : NULL;
  const double *pd = TYPEOF(list) == REALSXP ? REAL(list) : NULL;
  int64_t m = 0;
  for (R_xlen_t e = 0; e < n; e++) {
    const int64_t p = pi != NULL ? (int64_t)pi[e] : (int64_t)pd[e];
    if (!ISNAN(dist[p - 1])) continue;
    dist[p - 1] = 0;
    out[m++] = p;
  }
  *n_out = m;
  return out;
}

// ---- the pairs of a call ----

void read_pairs(pair_set *s, SEXP pairs, int n_samples) {
  s->arg = pairs;
  s->n_samples = n_samples;
  s->n_pairs = dist_n_pairs(n_samples);
  s->first = 1;
  s->last = s->n_pairs;
  s->own_vector = 0;
  s->listed = NULL;
  s->n_items = 0;
  s->dist = NULL;
  s->out_offset = 0;
  if (Rf_isNull(pairs)) {
    s->mode = VX_ALL_PAIRS;
  } else if (is_pair_range(pairs)) {
    s->mode = VX_PAIR_RANGE;
    s->own_vector = 1;
    read_pair_range(pairs, s->n_pairs, &s->first, &s->last);
  } else {
    s->mode = VX_LISTED_PAIRS;
    check_pair_numbers(pairs, s->n_pairs);
  }
}

SEXP pairs_result(pair_set *s, SEXP labels) {
  SEXP res;
  if (s->own_vector) {
    // A range gives a plain vector of its own distances, a block of the
    // "dist" that the caller assembles.
    res = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)(s->last - s->first + 1)));
    s->out_offset = s->first - 1;
  } else {
    res = new_dist_result(s->n_samples, labels);
  }
  s->dist = REAL(res);
  if (s->mode != VX_LISTED_PAIRS) {
    s->n_items = s->last - s->first + 1;
    return res;
  }
  for (int64_t k = 0; k < s->n_pairs; k++) s->dist[k] = R_NaReal;
  int64_t n;
  int64_t *p = distinct_pairs(s->arg, s->dist, &n);
  // Ascending, so that listed pairs that form runs of consecutive numbers
  // (a block of pairs, rows 1..k against all samples) run as such runs.
  bool sorted = true;
  for (int64_t e = 1; sorted && e < n; e++) sorted = p[e - 1] < p[e];
  if (!sorted) std::sort(p, p + n);
  s->listed = p;
  s->n_items = n;
  if (n > 0 && p[n - 1] - p[0] + 1 == n) {
    // One run: that range, into the full result, with the same blocks and
    // tiles as all pairs.
    s->mode = VX_PAIR_RANGE;
    s->first = p[0];
    s->last = p[n - 1];
  }
  return res;
}

void plan_blocks(block_plan *b, const pair_set *s, int64_t per_block) {
  b->per_block = per_block;
  b->first = s->first;
  b->last = s->last;
  b->run_first = b->run_count = NULL;
  if (s->mode != VX_LISTED_PAIRS) {
    b->n_blocks = (s->n_items + per_block - 1) / per_block;
    return;
  }
  // The runs of consecutive numbers of the sorted list, each cut into
  // blocks of at most per_block pairs.
  const int64_t *p = s->listed, m = s->n_items;
  int64_t n = 0;
  for (int64_t e = 0, len = 0; e < m; e++) {
    len = (e > 0 && p[e] == p[e - 1] + 1 && len < per_block) ? len + 1 : 1;
    if (len == 1) n++;
  }
  int64_t *f = (int64_t *)safe_array(n, sizeof(int64_t));
  int64_t *c = (int64_t *)safe_array(n, sizeof(int64_t));
  int64_t r = -1;
  for (int64_t e = 0, len = 0; e < m; e++) {
    len = (e > 0 && p[e] == p[e - 1] + 1 && len < per_block) ? len + 1 : 1;
    if (len == 1) {
      f[++r] = p[e];
      c[r] = 0;
    }
    c[r]++;
  }
  b->run_first = f;
  b->run_count = c;
  b->n_blocks = n;
}

// ---- tiles ----

// All pairs (mode VX_ALL_PAIRS) or the positions first..last (VX_PAIR_RANGE):
// every tile of the tile rows that hold them, row by row.
static void plan_tile_rows(tile_plan *p, int mode, int n_samples, int side, int64_t first,
                           int64_t last) {
  p->mode = mode;
  p->side = side;
  p->n_samples = n_samples;
  p->n_side = (int)(((int64_t)n_samples + side - 1) / side);
  p->first = first;
  p->last = last;
  p->listed = NULL;
  p->at = NULL;
  int a_first = 0, a_last = 0, b;
  if (n_samples >= 2) {
    decode_pair(first + 1, n_samples, &a_first, &b);
    decode_pair(last + 1, n_samples, &a_last, &b);
  }
  p->bi_lo = a_first / side;
  const int n_rows = n_samples >= 2 ? a_last / side - p->bi_lo + 1 : 0;
  p->row_first = (int64_t *)safe_array((int64_t)n_rows + 2, sizeof(int64_t));
  p->row_first[0] = 0;
  for (int r = 0; r < n_rows; r++)
    p->row_first[r + 1] = p->row_first[r] + (p->n_side - (p->bi_lo + r));
  p->row_first[n_rows + 1] = INT64_MAX;  // the cursor never passes it
  p->n_work = p->row_first[n_rows];
}

static inline uint64_t tile_key(const tile_plan *p, uint64_t ab) {
  return (uint64_t)((ab >> 32) / p->side) * (uint64_t)p->n_side + (ab & 0xffffffffu) / p->side;
}

// Listed pairs, as (a << 32 | b) grouped by tile: by a counting sort when
// the tiles are not many more than the pairs, else by sorting.
static void plan_tile_list(tile_plan *p, int n_samples, int side, const int64_t *list,
                           int64_t n) {
  p->mode = VX_LISTED_PAIRS;
  p->side = side;
  p->n_samples = n_samples;
  p->n_side = (int)(((int64_t)n_samples + side - 1) / side);
  p->first = p->last = 0;
  p->bi_lo = 0;
  p->row_first = NULL;
  uint64_t *ab = (uint64_t *)safe_array(n, sizeof(uint64_t));
  for (int64_t e = 0; e < n; e++) {
    int a, b;
    decode_pair(list[e], n_samples, &a, &b);
    ab[e] = (uint64_t)a << 32 | (uint32_t)b;
  }
  const int64_t n_tiles = (int64_t)p->n_side * p->n_side;
  if (n_tiles <= 2 * n) {
    int64_t *count = (int64_t *)safe_array(n_tiles + 1, sizeof(int64_t));
    memset(count, 0, (size_t)(n_tiles + 1) * sizeof(int64_t));
    for (int64_t e = 0; e < n; e++) count[tile_key(p, ab[e]) + 1]++;
    for (int64_t t = 0; t < n_tiles; t++) count[t + 1] += count[t];
    uint64_t *sorted = (uint64_t *)safe_array(n, sizeof(uint64_t));
    for (int64_t e = 0; e < n; e++) sorted[count[tile_key(p, ab[e])]++] = ab[e];
    free_one(count);
    free_one(ab);
    ab = sorted;
  } else {
    std::sort(ab, ab + n,
              [p](uint64_t x, uint64_t y) { return tile_key(p, x) < tile_key(p, y); });
  }
  int64_t *at = (int64_t *)safe_array(n + 1, sizeof(int64_t));
  int64_t n_work = 0;
  for (int64_t e = 0; e < n; e++)
    if (e == 0 || tile_key(p, ab[e]) != tile_key(p, ab[e - 1])) at[n_work++] = e;
  at[n_work] = n;
  p->listed = ab;
  p->at = at;
  p->n_work = n_work;
}

void plan_tiles(tile_plan *p, const pair_set *s, int side) {
  if (s->mode == VX_LISTED_PAIRS)
    plan_tile_list(p, s->n_samples, side, s->listed, s->n_items);
  else
    plan_tile_rows(p, s->mode, s->n_samples, side, s->first - 1, s->last - 1);
}

unsigned tile_needs(const tile_plan *p, int bi, int bj, const uint64_t *lst, int64_t nl,
                    int lanes, uint16_t *need, int *lo, int *hi) {
  const int side = p->side, n = p->n_samples;
  const int i0 = bi * side, j0 = bj * side;
  const int i_hi = i0 + side < n ? i0 + side : n, j_hi = j0 + side < n ? j0 + side : n;
  memset(need, 0, (size_t)side * sizeof *need);
  if (lst == NULL) {
    for (int i = i0; i < i_hi; i++) {
      // Row i's pairs (i, b) sit at positions base + b.
      const int64_t base = dist_pair_base(i, n);
      int64_t a = i + 1 > j0 ? i + 1 : j0, z = j_hi;
      if (p->mode == VX_PAIR_RANGE) {
        if (p->first - base > a) a = p->first - base;
        if (p->last - base + 1 < z) z = p->last - base + 1;
      }
      if (a >= z) {
        lo[i - i0] = hi[i - i0] = 0;
        continue;
      }
      lo[i - i0] = (int)a;
      hi[i - i0] = (int)z;
      for (int q = (int)(a - j0) / lanes; q <= (int)(z - 1 - j0) / lanes; q++)
        need[i - i0] |= 1u << q;
    }
  } else {
    for (int64_t e = 0; e < nl; e++) {
      const int i = (int)(lst[e] >> 32), j = (int)(lst[e] & 0xffffffffu);
      need[i - i0] |= 1u << ((j - j0) / lanes);
    }
  }
  unsigned cols = 0;
  for (int r = 0; r < side; r++) cols |= need[r];
  return cols;
}

// ---- threads ----

int vx_workers(int n_threads, int64_t units) {
  int64_t n = n_threads < 1 ? 1 : n_threads;
  if (n > units) n = units < 1 ? 1 : units;
  return (int)n;
}

// ---- verbose mode ----

int vx_verbose(void) {
  SEXP o = Rf_GetOption1(Rf_install("vornix.verbose"));
  return TYPEOF(o) == LGLSXP && XLENGTH(o) == 1 && LOGICAL(o)[0] == 1;
}

const char *vx_kernel_name(int kernel) {
  return kernel == VX_KERNEL_AVX512 ? "AVX-512" : (kernel == VX_KERNEL_AVX2 ? "AVX2" : "portable");
}

void vx_say_pairs(const pair_set *s) {
  if (s->mode == VX_ALL_PAIRS)
    Rprintf("  pairs: all %.0f of %d samples\n", (double)s->n_items, s->n_samples);
  else if (s->listed == NULL)
    Rprintf("  pairs: the range %.0f..%.0f of %d samples\n", (double)s->first, (double)s->last,
            s->n_samples);
  else if (s->mode == VX_PAIR_RANGE)
    Rprintf("  pairs: %.0f listed, one run of pair numbers (%.0f..%.0f)\n", (double)s->n_items,
            (double)s->first, (double)s->last);
  else
    Rprintf("  pairs: %.0f listed (distinct)\n", (double)s->n_items);
}
