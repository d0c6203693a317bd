// Beta diversity: 23 pairwise dissimilarities between the samples of a table,
// for every pair or for listed pairs, and the "dist" result shared with
// UniFrac.
//
// Every value metric is one policy (accumulators, the term of one taxon, the
// final step) plugged into a single sorted merge of the two samples' runs, so
// each distance adds its terms in ascending taxon order, then the terms of
// taxa stored in neither sample (only after centred log-ratio normalization,
// whose absent taxa are not zero). The order of operations of every term and
// final step is fixed; results are bitwise the same for any thread count and
// whether pairs come all, as a range or as a list.
#include "vornix.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <type_traits>

// The merge step is the innermost loop of every metric.
#define ALWAYS_INLINE inline __attribute__((always_inline))

// ---- distance result and pair numbers ----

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

// ---- module state, written on the calling thread, read by the workers ----

static int n_samples;
static int n_otus;
static const int *pos;
static const int *otu;
static const double *val;
static const double *clr;
static double *dist;
// The pairs to compute, as blocks of consecutive pair numbers (see
// beta_worker); the distance of pair p goes to dist[p - 1 - out_offset].
static int64_t range_first, range_last, block_pairs;
static const int64_t *run_first, *run_count;
static int64_t n_units;
static int64_t out_offset;
static double *otu_range;
static double extra;
// Presence metrics on dense tables: one bit per taxon and sample, n_words
// 64-bit words per sample; NULL when the merge is cheaper.
static uint64_t *bits;
static int64_t n_words;
// Metrics with cache_lone and no `clr`: the term of stored entry k when the
// other sample lacks its taxon, entry k in sample a (lone_a) or b (lone_b).
static double *lone_a, *lone_b;

namespace {

// Bitwise select without a branch: which run advances is data-dependent and
// unpredictable, so a branch would mispredict on about every other taxon.
// On x86-64 the mask is built and applied in a vector register, where the
// value already is.
// mask: all bits set (take x) or none (take y).
static ALWAYS_INLINE double pick_mask(int64_t mask, double x, double y) {
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128d m = _mm_castsi128_pd(_mm_cvtsi64_si128(mask));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(m, _mm_set_sd(x)), _mm_andnot_pd(m, _mm_set_sd(y))));
#else
  uint64_t ux, uy;
  memcpy(&ux, &x, sizeof ux);
  memcpy(&uy, &y, sizeof uy);
  const uint64_t r = (ux & (uint64_t)mask) | (uy & ~(uint64_t)mask);
  double d;
  memcpy(&d, &r, sizeof d);
  return d;
#endif
}

static ALWAYS_INLINE double pick(bool c, double x, double y) {
  return pick_mask(-(int64_t)c, x, y);
}

// What a metric may need beyond the two samples; filled once per worker.
typedef struct {
  double p;            // Minkowski exponent
  double r;            // 1 / p
  const double *range; // per-taxon range (Gower)
} metric_params;

struct value_metric {
  static constexpr bool presence = false;
  // Gower divides each term by the range of its own taxon, so the taxa
  // stored in neither sample must be enumerated, not just counted.
  static constexpr bool absent_by_taxon = false;
  // A costly term (a logarithm, power or roots) whose sum is one
  // accumulator `s`: the term of a taxon stored in one sample only, the
  // other's value 0, depends on the stored entry alone, so it is computed
  // once per entry (lone_a, lone_b) instead of once per pair. Not worth it
  // for a term of a few cycles: the shared/lone branch costs more.
  static constexpr bool cache_lone = false;
  const metric_params *q = nullptr;
  value_metric() = default;
  explicit value_metric(const metric_params &q) : q(&q) {}
};

struct presence_metric {
  static constexpr bool presence = true;
  static constexpr bool cache_lone = false;
};

// ---- value metrics: add() is the term of one taxon, result() the final step

// Bhattacharyya (1943): -ln sum sqrt(x y).
struct bhattacharyya : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) { s += sqrt(x * y); }
  double result() const { return -log(s); }
};

// Bray & Curtis (1957): sum |x - y| / sum (x + y).
struct bray_curtis : value_metric {
  using value_metric::value_metric;
  double s = 0, t = 0;
  void add(double x, double y, int) {
    s += fabs(x - y);
    t += x + y;
  }
  double result() const { return s / t; }
};

// Lance & Williams (1966): sum |x - y| / (x + y), not rescaled.
struct canberra : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) { s += fabs(x - y) / (x + y); }
  double result() const { return s; }
};

// Largest absolute difference; a NaN difference never wins the comparison.
struct chebyshev : value_metric {
  using value_metric::value_metric;
  double m = 0;
  void add(double x, double y, int) {
    double d = fabs(x - y);
    if (d > m) m = d;
  }
  double result() const { return m; }
};

// Clark (1952) coefficient of divergence: sqrt(sum ((x - y) / (x + y))^2).
struct clark : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) {
    double d = (x - y) / (x + y);
    s += d * d;
  }
  double result() const { return sqrt(s); }
};

// Divergence: 2 sum (x - y)^2 / (x + y)^2.
struct divergence : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) { s += ((x - y) * (x - y)) / ((x + y) * (x + y)); }
  double result() const { return s + s; }
};

struct euclidean : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) { s += (x - y) * (x - y); }
  double result() const { return sqrt(s); }
};

// Gower (1971): (1 / N) sum |x - y| / range of the taxon; taxa of range 0
// add nothing but still count in N.
struct gower : value_metric {
  using value_metric::value_metric;
  static constexpr bool absent_by_taxon = true;
  double s = 0;
  void add(double x, double y, int t) {
    double r = q->range[t];
    if (r != 0) s += fabs(x - y) / r;
  }
  double result() const { return s / (double)n_otus; }
};

// Morisita-Horn (Horn 1966): 1 - 2 sum xy / ((sum x^2 / X^2 + sum y^2 / Y^2) X Y).
struct morisita_horn : value_metric {
  using value_metric::value_metric;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  void add(double x, double y, int) {
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  double result() const {
    double p = sxx / (sx * sx);
    double r = syy / (sy * sy);
    double d = ((p + r) * sx) * sy;
    return 1 - (sxy + sxy) / d;
  }
};

// Jensen-Shannon divergence (Lin 1991) of two distributions, natural log.
struct jensen_shannon : value_metric {
  using value_metric::value_metric;
  static constexpr bool cache_lone = true;
  double s = 0;
  void add(double x, double y, int) {
    if (x != 0) s += x * log((x + x) / (x + y));
    if (y != 0) s += y * log((y + y) / (x + y));
  }
  double result() const { return 0.5 * s; }
};

struct lorentzian : value_metric {
  using value_metric::value_metric;
  static constexpr bool cache_lone = true;
  double s = 0;
  void add(double x, double y, int) { s += log(fabs(x - y) + 1); }
  double result() const { return s; }
};

struct manhattan : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) { s += fabs(x - y); }
  double result() const { return s; }
};

struct minkowski : value_metric {
  using value_metric::value_metric;
  static constexpr bool cache_lone = true;
  double s = 0;
  void add(double x, double y, int) { s += pow(fabs(x - y), q->p); }
  double result() const { return pow(s, q->r); }
};

// Morisita (1959) for counts: lambda = sum x (x - 1) / ((X - 1) X).
struct morisita : value_metric {
  using value_metric::value_metric;
  double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
  void add(double x, double y, int) {
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * (x - 1);
    syy += y * (y - 1);
  }
  double result() const {
    double la = sxx / ((sx - 1) * sx);
    double lb = syy / ((sy - 1) * sy);
    return 1 - (sxy + sxy) / (((la + lb) * sx) * sy);
  }
};

// Motyka: sum max(x, y) / sum (x + y).
struct motyka : value_metric {
  using value_metric::value_metric;
  double m = 0, t = 0;
  void add(double x, double y, int) {
    m += y > x ? y : x;
    t += x + y;
  }
  double result() const { return m / t; }
};

// Ruzicka (1958): 1 - sum min(x, y) / sum max(x, y).
struct ruzicka : value_metric {
  using value_metric::value_metric;
  double lo = 0, hi = 0;
  void add(double x, double y, int) {
    const bool c = x < y;
    lo += pick(c, x, y);
    hi += pick(c, y, x);
  }
  double result() const { return 1 - lo / hi; }
};

struct squared_chisq : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) { s += (x - y) * (x - y) / (x + y); }
  double result() const { return s; }
};

struct squared_chord : value_metric {
  using value_metric::value_metric;
  static constexpr bool cache_lone = true;
  double s = 0;
  void add(double x, double y, int) { s += (sqrt(x) - sqrt(y)) * (sqrt(x) - sqrt(y)); }
  double result() const { return s; }
};

struct wave_hedges : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) {
    const bool c = y < x;
    s += pick(c, x - y, y - x) / pick(c, x, y);
  }
  double result() const { return s; }
};

// ---- presence metrics: nA, nB stored taxa of each sample, c shared ones ----

struct hamming : presence_metric {
  static double result(double na, double nb, double c) { return na + nb - 2 * c; }
};

struct jaccard : presence_metric {
  static double result(double na, double nb, double c) {
    double t = na + nb;
    return (t - 2 * c) / (t - c);
  }
};

// Ochiai (1957): 1 - c / sqrt(nA nB).
struct ochiai : presence_metric {
  static double result(double na, double nb, double c) { return 1 - c / sqrt(na * nb); }
};

// Sorensen (1948): 1 - 2c / (nA + nB).
struct sorensen : presence_metric {
  static double result(double na, double nb, double c) { return 1 - (c + c) / (na + nb); }
};

// ---- the two traversals of a pair (a < b) ----
//
// Each traversal is a walk over the two samples' sorted runs with the same
// interface: room() is a number of merge steps that can be taken without
// checking for the end of either run, step() takes one such step, and
// finish() completes the walk and returns the distance. A worker keeps
// several independent walks in flight and advances them in lock step, so
// that the processor overlaps their dependency chains (the index chain of
// the merge and the floating-point chain of each accumulator); the terms
// of each pair keep their own order.

// LR: the table has a `clr` vector of absent values (else they are 0).
template <class M, bool LR>
struct value_walk {
  static constexpr bool CACHED = M::cache_lone && !LR;
  M acc;
  int a, b;
  ptrdiff_t ia, ea, ib, eb;
  int u;
  double za, zb;  // absent values of a and b
  value_walk() = default;
  value_walk(int a, int b, const metric_params &q)
      : acc(q), a(a), b(b), ia(pos[a]), ea(pos[a + 1]), ib(pos[b]), eb(pos[b + 1]), u(0),
        za(LR ? clr[a] : 0), zb(LR ? clr[b] : 0) {}
  bool both_left() const { return ia < ea && ib < eb; }
  int room() const { return (int)(ea - ia < eb - ib ? ea - ia : eb - ib); }
  // The lower taxon's sample (or both, when equal) gives its stored value
  // and advances; the other gives its absent value. The caller counts the
  // step in u.
  ALWAYS_INLINE void step() {
    // The sign of ta - tb - 1 is set exactly when ta <= tb: an all-ones
    // mask for the sample that gives its stored value and advances.
    const int64_t ta = otu[ia], tb = otu[ib];
    const int64_t ma = (ta - tb - 1) >> 63, mb = (tb - ta - 1) >> 63;
    if constexpr (CACHED) {
      // A shared taxon costs its term; a lone one reads it.
      if (ta == tb) acc.add(val[ia], val[ib], (int)ta);
      else acc.s += pick_mask(ma, lone_a[ia], lone_b[ib]);
    } else {
      acc.add(pick_mask(ma, val[ia], LR ? za : 0), pick_mask(mb, val[ib], LR ? zb : 0),
              (int)(ta < tb ? ta : tb));
    }
    ia -= ma;
    ib -= mb;
  }
  ALWAYS_INLINE void count_steps(int n) { u += n; }
  ALWAYS_INLINE double finish() {
    for (; both_left(); u++) step();
    if constexpr (CACHED) {
      for (; ia < ea; ia++, u++) acc.s += lone_a[ia];
      for (; ib < eb; ib++, u++) acc.s += lone_b[ib];
    }
    for (; ia < ea; ia++, u++) acc.add(val[ia], zb, otu[ia]);
    for (; ib < eb; ib++, u++) acc.add(za, val[ib], otu[ib]);
    if (LR) {
      if (M::absent_by_taxon) {
        int ja = pos[a], jb = pos[b];
        for (int t = 0; t < n_otus; t++) {
          bool stored = false;
          for (; ja < ea && otu[ja] <= t; ja++) stored = stored || otu[ja] == t;
          for (; jb < eb && otu[jb] <= t; jb++) stored = stored || otu[jb] == t;
          if (!stored) acc.add(za, zb, t);
        }
      } else {
        // One term per taxon, never a multiple of one term, so the sum
        // rounds exactly as a walk over all taxa would.
        for (int t = u; t < n_otus; t++) acc.add(za, zb, t);
      }
    }
    return acc.result();
  }
};

// Presence merge: nA, nB and the number c of taxa stored in both; values
// and absent values are not read. The walk stops when either run ends.
template <class M, bool LR>
struct presence_walk {
  int ia, ea, ib, eb, c;
  double na, nb;
  presence_walk() = default;
  presence_walk(int a, int b, const metric_params &)
      : ia(pos[a]), ea(pos[a + 1]), ib(pos[b]), eb(pos[b + 1]), c(0), na(ea - ia), nb(eb - ib) {}
  bool both_left() const { return ia < ea && ib < eb; }
  int room() const { return ea - ia < eb - ib ? ea - ia : eb - ib; }
  ALWAYS_INLINE void count_steps(int) {}
  ALWAYS_INLINE void step() {
    const int ta = otu[ia], tb = otu[ib];
    c += ta == tb;
    ia += ta <= tb;
    ib += tb <= ta;
  }
  ALWAYS_INLINE double finish() {
    while (both_left()) step();
    return M::result(na, nb, (double)c);
  }
};

template <class M, bool LR>
using walk_of =
    typename std::conditional<M::presence, presence_walk<M, LR>, value_walk<M, LR>>::type;

}  // namespace

// Number of taxa stored in both samples, from their bit sets. Integer
// counts are exact in any order, so this equals the merge's c.
static int64_t shared_taxa_generic(const uint64_t *x, const uint64_t *y, int64_t n) {
  int64_t c = 0;
  for (int64_t w = 0; w < n; w++) c += __builtin_popcountll(x[w] & y[w]);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) static int64_t shared_taxa_popcnt(const uint64_t *x,
                                                                     const uint64_t *y,
                                                                     int64_t n) {
  // Four independent sums, so that the additions do not wait on each other.
  int64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, w = 0;
  for (; w + 4 <= n; w += 4) {
    c0 += __builtin_popcountll(x[w] & y[w]);
    c1 += __builtin_popcountll(x[w + 1] & y[w + 1]);
    c2 += __builtin_popcountll(x[w + 2] & y[w + 2]);
    c3 += __builtin_popcountll(x[w + 3] & y[w + 3]);
  }
  for (; w < n; w++) c0 += __builtin_popcountll(x[w] & y[w]);
  return (c0 + c1) + (c2 + c3);
}
#endif

typedef int64_t (*shared_taxa_fn)(const uint64_t *, const uint64_t *, int64_t);
static shared_taxa_fn shared_taxa = shared_taxa_generic;

// Presence distances of `count` consecutive pairs from pair number p0 on,
// from the bit sets.
template <class M>
static void bit_block(int64_t p0, int64_t count) {
  int a, b;
  decode_pair(p0, n_samples, &a, &b);
  double *out = dist + (p0 - 1 - out_offset);
  for (int64_t k = 0; k < count; k++) {
    const int64_t c = shared_taxa(bits + a * n_words, bits + b * n_words, n_words);
    out[k] = M::result((double)(pos[a + 1] - pos[a]), (double)(pos[b + 1] - pos[b]), (double)c);
    if (++b == n_samples) {
      a++;
      b = a + 1;
    }
  }
}

// Walks in flight per worker. Each walk is a chain of dependent steps (the
// next taxon index depends on the last comparison, the next sum on the last
// addition); this many independent chains keep the core's execution units
// busy.
enum { IN_FLIGHT = 4 };

// m steps of each of the walks in flight. The walks are copied into locals
// for the loop, so that the compiler keeps their indices and accumulators
// in registers.
template <class W>
static ALWAYS_INLINE void lock_step(W *w, int m) {
  static_assert(IN_FLIGHT == 4, "lock_step advances four walks");
  W w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
  for (int s = 0; s < m; s++) {
    w0.step();
    w1.step();
    w2.step();
    w3.step();
  }
  w0.count_steps(m);
  w1.count_steps(m);
  w2.count_steps(m);
  w3.count_steps(m);
  w[0] = w0;
  w[1] = w1;
  w[2] = w2;
  w[3] = w3;
}

// The next pair in "dist" order: down column a, then to the next column.
static ALWAYS_INLINE void next_pair(int &a, int &b) {
  if (++b == n_samples) {
    a++;
    b = a + 1;
  }
}

// Distances of the `count` consecutive pairs from pair number p0 on. The
// pairs are fed into IN_FLIGHT slots; all slots advance together for as many
// steps as every one of them can take unchecked, then each walk that has
// reached the end of a run is finished and its slot takes the next pair.
template <class M, bool LR>
static void pair_block(int64_t p0, int64_t count, const metric_params &q) {
  int a, b;
  decode_pair(p0, n_samples, &a, &b);
  double *out = dist + (p0 - 1 - out_offset);
  walk_of<M, LR> w[IN_FLIGHT];
  double *o[IN_FLIGHT];
  int64_t next = 0;
  if (count >= IN_FLIGHT) {
#pragma GCC unroll 8
    for (int k = 0; k < IN_FLIGHT; k++) {
      w[k] = walk_of<M, LR>(a, b, q);
      o[k] = out + next++;
      next_pair(a, b);
    }
    for (;;) {
      int m = w[0].room();
#pragma GCC unroll 8
      for (int k = 1; k < IN_FLIGHT; k++) {
        const int r = w[k].room();
        m = r < m ? r : m;
      }
      lock_step(w, m);
      bool drained = false;
#pragma GCC unroll 8
      for (int k = 0; k < IN_FLIGHT; k++) {
        if (o[k] == NULL || w[k].room() > 0) continue;
        *o[k] = w[k].finish();
        if (next < count) {
          w[k] = walk_of<M, LR>(a, b, q);
          o[k] = out + next++;
          next_pair(a, b);
        } else {
          o[k] = NULL;
          drained = true;
        }
      }
      if (drained) break;
    }
#pragma GCC unroll 8
    for (int k = 0; k < IN_FLIGHT; k++) {
      if (o[k] != NULL) *o[k] = w[k].finish();
    }
  }
  for (; next < count; next++) {
    walk_of<M, LR> one(a, b, q);
    out[next] = one.finish();
    next_pair(a, b);
  }
}

// Work units are blocks of consecutive pair numbers: in the range mode
// block j holds pairs range_first + j * block_pairs, ..., in the listed mode
// block j is run j of the sorted distinct pairs. Block j goes to worker
// j mod n_threads. Between blocks a worker looks for cancellation and
// reports its progress.
template <class M>
static void *beta_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const int64_t nt = w->n_threads, tid = w->tid;
  metric_params q;
  q.p = extra;
  q.r = 1 / extra;
  q.range = otu_range;
  for (int64_t j = tid; j < n_units; j += nt) {
    if (vx_cancelled()) return NULL;
    int64_t p0, count;
    if (run_first == NULL) {
      p0 = range_first + j * block_pairs;
      count = range_last - p0 + 1 < block_pairs ? range_last - p0 + 1 : block_pairs;
    } else {
      p0 = run_first[j];
      count = run_count[j];
    }
    if constexpr (M::presence) {
      if (bits != NULL) bit_block<M>(p0, count);
      else pair_block<M, false>(p0, count, q);
    } else {
      if (clr != NULL) pair_block<M, true>(p0, count, q);
      else pair_block<M, false>(p0, count, q);
    }
    vx_tick((int)tid, 1);
  }
  return NULL;
}

// The lone terms of every stored entry, sample by sample: the term a fresh
// accumulator holds after the entry's taxon is added against an absent 0.
// Adding it equals adding the term itself, since no sum of these metrics
// is ever -0 (a sum that starts at +0 becomes -0 only by adding -0 to -0).
template <class M>
static void *lone_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  metric_params q;
  q.p = extra;
  q.r = 1 / extra;
  q.range = otu_range;
  if constexpr (!M::presence && M::cache_lone) {
    for (int s = w->tid; s < n_samples; s += w->n_threads) {
      if (vx_cancelled()) return NULL;
      for (int k = pos[s]; k < pos[s + 1]; k++) {
        M ma(q), mb(q);
        ma.add(val[k], 0, otu[k]);
        mb.add(0, val[k], otu[k]);
        lone_a[k] = ma.s;
        lone_b[k] = mb.s;
      }
      vx_tick(w->tid, 1);
    }
  }
  return NULL;
}

template <class M>
static void select_metric(worker_fn *worker, worker_fn *lone) {
  *worker = beta_worker<M>;
  *lone = NULL;
  if constexpr (!M::presence && M::cache_lone) {
    if (clr == NULL) *lone = lone_worker<M>;
  }
}

// ---- Gower ranges ----

// Range of every taxon: max - min over all samples of the value the metric
// compares, that is the stored value, and for samples that do not store the
// taxon the absent value (0, or the sample's clr value after centred
// log-ratio normalization). A NaN never becomes a minimum or a maximum; a
// taxon without any other value has range NaN.
static double *gower_ranges(void) {
  const int nt = n_otus, ns = n_samples;
  const int nnz = ns > 0 ? pos[ns] : 0;
  double *range = (double *)safe_array(nt, sizeof(double));
  double *lo = (double *)safe_array(2 * (int64_t)nt, sizeof(double));
  double *hi = lo + nt;
  // Integer scratch: count (nt); with clr also the samples storing each
  // taxon (nt + 1 offsets, nnz samples) and the samples ranked by their
  // absent value (order, rank, mark: ns each).
  const int64_t n_int = (int64_t)nt + (clr != NULL ? (int64_t)nt + 1 + nnz + 3 * (int64_t)ns : 0);
  int *count = (int *)safe_array(n_int, sizeof(int));
  for (int t = 0; t < nt; t++) {
    lo[t] = R_PosInf;
    hi[t] = R_NegInf;
    count[t] = 0;
  }
  for (int k = 0; k < nnz; k++) {
    const int t = otu[k];
    const double v = val[k];
    count[t]++;
    if (v < lo[t]) lo[t] = v;
    if (v > hi[t]) hi[t] = v;
  }
  if (clr == NULL) {
    for (int t = 0; t < nt; t++) {
      if (count[t] < ns) {
        if (lo[t] > 0) lo[t] = 0;
        if (hi[t] < 0) hi[t] = 0;
      }
    }
  } else {
    int *tpos = count + nt, *tsam = tpos + nt + 1;
    int *order = tsam + nnz, *rank = order + ns, *mark = rank + ns;
    // Samples storing each taxon, by counting.
    tpos[0] = 0;
    for (int t = 0; t < nt; t++) tpos[t + 1] = tpos[t] + count[t];
    for (int s = 0; s < ns; s++)
      for (int k = pos[s]; k < pos[s + 1]; k++) tsam[tpos[otu[k]]++] = s;
    for (int t = nt; t > 0; t--) tpos[t] = tpos[t - 1];
    tpos[0] = 0;
    // Samples whose absent value is not NaN, in ascending order of it.
    int n_ok = 0;
    for (int s = 0; s < ns; s++)
      if (!ISNAN(clr[s])) order[n_ok++] = s;
    qsort(order, (size_t)n_ok, sizeof(int), [](const void *x, const void *y) {
      const int a = *(const int *)x, b = *(const int *)y;
      if (clr[a] != clr[b]) return clr[a] < clr[b] ? -1 : 1;
      return a < b ? -1 : (a > b ? 1 : 0);
    });
    for (int s = 0; s < ns; s++) rank[s] = -1;
    for (int r = 0; r < n_ok; r++) {
      rank[order[r]] = r;
      mark[r] = -1;
    }
    // The smallest and largest absent value among the samples not storing
    // taxon t: the outermost ranks not marked by a sample storing it.
    for (int t = 0; t < nt; t++) {
      for (int k = tpos[t]; k < tpos[t + 1]; k++)
        if (rank[tsam[k]] >= 0) mark[rank[tsam[k]]] = t;
      int r = 0;
      while (r < n_ok && mark[r] == t) r++;
      if (r < n_ok && clr[order[r]] < lo[t]) lo[t] = clr[order[r]];
      r = n_ok - 1;
      while (r >= 0 && mark[r] == t) r--;
      if (r >= 0 && clr[order[r]] > hi[t]) hi[t] = clr[order[r]];
    }
  }
  for (int t = 0; t < nt; t++) range[t] = hi[t] >= lo[t] ? hi[t] - lo[t] : R_NaN;
  free_one(count);
  free_one(lo);
  return range;
}

// ---- listed pairs ----

// The distinct pair numbers of the list, in first-seen order, as 64-bit
// numbers: a pair listed twice is computed once, so every element of the
// result has a single writer. `dist`, still all NA, marks the pairs already
// taken; the caller has checked every number against the result's length.
int64_t *distinct_pairs(SEXP list, double *dist, int64_t *n_out) {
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

// Pairs per work unit: about 2^18 merge steps, so that a unit takes well under a
// millisecond. A cancelled call then stops at once and progress
// moves smoothly, while the cost of a unit's start stays negligible.
static int64_t pairs_per_block(const vxmatrix *m) {
  double steps = 2.0 * (double)m->nnz / (m->n_samples > 0 ? m->n_samples : 1) + 16;
  if (m->clr != NULL) steps += m->n_otus;
  double bp = (double)(1 << 18) / steps;
  if (bp < 16) bp = 16;
  if (bp > 65536) bp = 65536;
  return (int64_t)bp;
}

// The runs of consecutive numbers of a list of distinct pair numbers,
// sorted in place, each run cut into blocks of at most `bp` pairs. Sorting
// lets a listed set of pairs that forms blocks (a range of pair numbers, or
// rows 1..k against all samples) run through the same blocks as all pairs.
static int64_t listed_runs(int64_t *p, int64_t m, int64_t bp, int64_t **first, int64_t **count) {
  std::sort(p, p + m);
  int64_t n = 0;
  for (int64_t e = 0, len = 0; e < m; e++) {
    len = (e > 0 && p[e] == p[e - 1] + 1 && len < bp) ? len + 1 : 1;
    if (len == 1) n++;
  }
  int64_t *f = (int64_t *)safe_array(n, sizeof(int64_t));
  int64_t *c = (int64_t *)safe_array(n, sizeof(int64_t));
  int64_t r = -1;
  for (int64_t e = 0, len = 0; e < m; e++) {
    len = (e > 0 && p[e] == p[e - 1] + 1 && len < bp) ? len + 1 : 1;
    if (len == 1) {
      f[++r] = p[e];
      c[r] = 0;
    }
    c[r]++;
  }
  *first = f;
  *count = c;
  return n;
}

// Bit sets of the presence metrics, when a pair's AND and count over all
// words costs less than its merge (about 2 nnz / n steps) and the sets take
// no more than 1 GB. The bits are set on the calling thread in one pass.
static void build_bits(const vxmatrix *m) {
  bits = NULL;
  n_words = ((int64_t)m->n_otus + 63) / 64;
  const double steps = 2.0 * (double)m->nnz / (m->n_samples > 0 ? m->n_samples : 1);
  const double bytes = (double)n_words * 8 * m->n_samples;
  if (m->n_samples < 2 || (double)n_words > steps || bytes > 1e9) return;
  bits = (uint64_t *)safe_array((int64_t)m->n_samples * n_words, sizeof(uint64_t));
  memset(bits, 0, (size_t)m->n_samples * (size_t)n_words * sizeof(uint64_t));
  for (int s = 0; s < m->n_samples; s++) {
    uint64_t *row = bits + (int64_t)s * n_words;
    for (int k = m->pos[s]; k < m->pos[s + 1]; k++)
      row[m->otu[k] >> 6] |= (uint64_t)1 << (m->otu[k] & 63);
  }
#if defined(__x86_64__)
  __builtin_cpu_init();
  shared_taxa = __builtin_cpu_supports("popcnt") ? shared_taxa_popcnt : shared_taxa_generic;
#endif
}

// ---- entry ----

extern "C" SEXP C_beta_div(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                           SEXP pairs_obj, SEXP n_threads_obj, SEXP pseudocount_obj,
                           SEXP extra_obj) {
  const int norm_code = Rf_asInteger(norm);
  const double pseudocount = Rf_asReal(pseudocount_obj);
  const int n_threads = Rf_asInteger(n_threads_obj);
  init_n_ptrs(16);
  vxmatrix *m = new_vxmatrix(matrix, margin);
  const int64_t n_pairs = dist_n_pairs(m->n_samples);
  // Pair numbers index the result: all are checked here, before any worker
  // (normalization's included) runs.
  const bool range = is_pair_range(pairs_obj);
  int64_t first = 1, last = n_pairs;
  if (range) read_pair_range(pairs_obj, n_pairs, &first, &last);
  else if (!Rf_isNull(pairs_obj)) check_pair_numbers(pairs_obj, n_pairs);
  if (norm_code != 0) normalize(m, norm_code, n_threads, pseudocount);
  n_samples = m->n_samples;
  n_otus = m->n_otus;
  pos = m->pos;
  otu = m->otu;
  val = m->val;
  clr = m->clr;
  otu_range = NULL;
  extra = 0;

  worker_fn worker, lone;
  const int code = Rf_asInteger(algorithm);
  switch (code) {
    case 1: select_metric<bhattacharyya>(&worker, &lone); break;
    case 2: select_metric<bray_curtis>(&worker, &lone); break;
    case 3: select_metric<canberra>(&worker, &lone); break;
    case 4: select_metric<chebyshev>(&worker, &lone); break;
    case 6: select_metric<clark>(&worker, &lone); break;
    case 7: select_metric<divergence>(&worker, &lone); break;
    case 8: select_metric<euclidean>(&worker, &lone); break;
    case 9: select_metric<gower>(&worker, &lone); break;
    case 10: select_metric<hamming>(&worker, &lone); break;
    case 11: select_metric<morisita_horn>(&worker, &lone); break;
    case 12: select_metric<jaccard>(&worker, &lone); break;
    case 13: select_metric<jensen_shannon>(&worker, &lone); break;
    case 14: select_metric<lorentzian>(&worker, &lone); break;
    case 15: select_metric<manhattan>(&worker, &lone); break;
    case 16: select_metric<minkowski>(&worker, &lone); break;
    case 17: select_metric<morisita>(&worker, &lone); break;
    case 18: select_metric<motyka>(&worker, &lone); break;
    case 19: select_metric<ochiai>(&worker, &lone); break;
    case 20: select_metric<ruzicka>(&worker, &lone); break;
    case 21: select_metric<sorensen>(&worker, &lone); break;
    case 22: select_metric<squared_chisq>(&worker, &lone); break;
    case 23: select_metric<squared_chord>(&worker, &lone); break;
    case 24: select_metric<wave_hedges>(&worker, &lone); break;
    default: Rf_error("Invalid beta diversity algorithm.");
  }
  bits = NULL;
  if (code == 10 || code == 12 || code == 19 || code == 21) build_bits(m);
  if (code == 9) otu_range = gower_ranges();
  if (code == 16) extra = Rf_asReal(extra_obj);
  lone_a = lone_b = NULL;
  if (lone != NULL && n_samples > 1) {
    lone_a = (double *)safe_array(m->nnz, sizeof(double));
    lone_b = (double *)safe_array(m->nnz, sizeof(double));
    run_parallel(lone, n_threads, n_samples);
  }

  // A range gives a plain vector of its own distances, a block of the
  // "dist" that the caller assembles.
  SEXP res = range ? PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)(last - first + 1)))
                   : new_dist_result(n_samples, m->sample_names);
  dist = REAL(res);
  out_offset = range ? first - 1 : 0;
  block_pairs = pairs_per_block(m);
  int64_t n_items;
  if (Rf_isNull(pairs_obj) || range) {
    range_first = first;
    range_last = last;
    run_first = run_count = NULL;
    n_items = last - first + 1;
    n_units = (n_items + block_pairs - 1) / block_pairs;
  } else {
    for (int64_t k = 0; k < n_pairs; k++) dist[k] = R_NaReal;
    int64_t *listed = distinct_pairs(pairs_obj, dist, &n_items);
    int64_t *f, *c;
    n_units = listed_runs(listed, n_items, block_pairs, &f, &c);
    run_first = f;
    run_count = c;
  }
  if (n_items > 0) {
    vx_set_units(n_units);
    run_parallel(worker, n_threads, n_items > INT_MAX ? INT_MAX : (int)n_items);
  }
  free_all();
  UNPROTECT(1);
  return res;
}
