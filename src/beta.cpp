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
#include <sys/mman.h>

#include <algorithm>
#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#include <atomic>
#include <type_traits>

#if defined(__GNUC__) && !defined(__clang__)
// Products and sums are kept as written: a fused multiply-add would change
// the last bit of some distances and make them depend on the code path.
#pragma GCC optimize("fp-contract=off")
// The lane vectors never cross a library boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// The merge step is the innermost loop of every metric.
#define ALWAYS_INLINE inline __attribute__((always_inline))
// Loops over the lanes and rows of a step are unrolled fully.
#if defined(__GNUC__) && !defined(__clang__)
#define DENSE_UNROLL _Pragma("GCC unroll 8")
#else
#define DENSE_UNROLL
#endif

// ---- distance result and pair numbers ----

// A fresh result of many megabytes is written once, and with 4 KiB pages
// its page faults cost about as much as computing a block of pairs: its
// 2 MiB-aligned interior is offered to the kernel as huge pages (advice
// only; where the system has none, nothing changes).
static void advise_huge_pages(void *p, int64_t bytes) {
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

int64_t dist_n_pairs(int n) { return n < 2 ? 0 : ((int64_t)n - 1) * (int64_t)n / 2; }

SEXP new_dist_result(int n, SEXP labels) {
  int64_t n_pairs = dist_n_pairs(n);
  if (n_pairs > (int64_t)R_XLEN_T_MAX) Rf_error("Too many samples for a distance result.");
  SEXP res = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n_pairs));
  advise_huge_pages(REAL(res), n_pairs * (int64_t)sizeof(double));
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
// Lorentzian: log_memo[d] = ln(d + 1) for d = 0, 1, ..., LOG_MEMO - 1.
enum { LOG_MEMO = 4096 };
static double *log_memo;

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

// ---- lanes: one spelling of a term for one pair (double) and for four
// pairs at once (vd, in vector lanes) ----

typedef double vd __attribute__((vector_size(32)));
typedef decltype(vd{} != vd{}) vm;  // lane mask: all bits set or clear

static ALWAYS_INLINE vd pick(vm c, vd x, vd y) { return (vd)(((vm)x & c) | ((vm)y & ~c)); }
static ALWAYS_INLINE double absv(double x) { return fabs(x); }
static ALWAYS_INLINE vd absv(vd x) {
  const vm sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  return (vd)((vm)x & ~sign);
}
// Eight lanes, for machines with 512-bit registers (AVX-512).
typedef double v8d __attribute__((vector_size(64)));
typedef decltype(v8d{} != v8d{}) vm8;
static ALWAYS_INLINE v8d pick(vm8 c, v8d x, v8d y) { return (v8d)(((vm8)x & c) | ((vm8)y & ~c)); }
static ALWAYS_INLINE v8d absv(v8d x) {
  const vm8 sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN,
                    INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  return (v8d)((vm8)x & ~sign);
}
static ALWAYS_INLINE double root(double x) { return sqrt(x); }
// Where every lane is +-0 its square root is the lane itself; most steps of
// a sparse table are such, and a vector square root costs ten additions.
#if defined(__SSE2__) && defined(__x86_64__)
static ALWAYS_INLINE vd root(vd x) {
  const vm z = x == 0;
  if ((z[0] & z[1] & z[2] & z[3]) != 0) return x;
  const __m128d lo = _mm_sqrt_pd(__m128d{x[0], x[1]}), hi = _mm_sqrt_pd(__m128d{x[2], x[3]});
  return vd{lo[0], lo[1], hi[0], hi[1]};
}
#else
static ALWAYS_INLINE vd root(vd x) {
  for (int l = 0; l < 4; l++) x[l] = sqrt(x[l]);
  return x;
}
#endif
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// Eight lanes are used on AVX-512 machines only.
__attribute__((target("avx512f"))) static v8d root_avx512(v8d x) {
  return (v8d)_mm512_sqrt_pd((__m512d)x);
}
static ALWAYS_INLINE v8d root(v8d x) {
  const vm8 z = x == 0;
  if ((z[0] & z[1] & z[2] & z[3] & z[4] & z[5] & z[6] & z[7]) != 0) return x;
  return root_avx512(x);
}
#endif

// What a metric may need beyond the two samples; filled once per worker.
typedef struct {
  double p;            // Minkowski exponent
  double r;            // 1 / p
  const double *range; // per-taxon range (Gower)
} metric_params;

struct value_metric {
  static constexpr bool presence = false;
  // The metric's terms are written once for a pair and for vector lanes
  // (terms(), NACC sums, finish()), and the term of a taxon stored in
  // neither sample is exactly +0 or -0, which leaves every sum unchanged
  // (or the metric is `masked`): such a metric may run a tile of pairs
  // over the union of the tile's taxa in dense form (see dense_tile).
  static constexpr bool dense = false;
  // The term of a taxon stored in one sample only is +0 or -0 whenever the
  // stored value is finite: a dense tile then visits only the taxa stored
  // on both sides of a step.
  static constexpr bool lone_zero = false;
  // The term of a taxon stored in neither sample is not +-0 (0 / 0 for the
  // metrics that divide by x + y), and the term costs a division. Such a
  // metric has one sum and gives term(x, y) for lanes and lone(y, t), the
  // term of a value y against an absent 0: a dense tile adds, per row and
  // taxon, the terms of the row's value where it is not 0 and else the
  // columns' lone terms, which are +0 where a column is absent too (see
  // dense_micro). That equals the merge while "stored" means "not 0", so
  // such tiles run only on tables without a stored 0.
  static constexpr bool masked = false;
  // A masked metric whose term is a library call (a logarithm) with a
  // symmetric lone term: where a row stores the taxon, its lanes come from
  // lane_terms(), which also gets the row's lone term for the lanes whose
  // column does not store the taxon.
  static constexpr bool by_lane = false;
  // What a dense tile costs for this metric, relative to the plain ones
  // (see dense_pays); the merge's cost grows less with a costly term.
  static constexpr double tile_cost = 1;
  // Gower divides each term by the range of its own taxon, so the taxa
  // stored in neither sample must be enumerated, not just counted; its
  // dense terms take the range as a further argument.
  static constexpr bool absent_by_taxon = false;
  // A costly term (a logarithm, power or roots) whose sum is one
  // accumulator `s`: the term of a taxon stored in one sample only, the
  // other's value 0, depends on the stored entry alone, so it is computed
  // once per entry (lone_a, lone_b) instead of once per pair. Not worth it
  // for a term of a few cycles: the shared/lone branch costs more.
  static constexpr bool cache_lone = false;
  // The value a dense tile holds for a stored value: the metric's terms()
  // then take these (the square roots of squared chord). An absent value is
  // 0 in the tile, so spread(0) must be 0.
  static ALWAYS_INLINE double spread(double v) { return v; }
  const metric_params *q = nullptr;
  value_metric() = default;
  explicit value_metric(const metric_params &q) : q(&q) {}
};

struct presence_metric {
  static constexpr bool presence = true;
  static constexpr bool dense = false;
  static constexpr bool cache_lone = false;
};

// ---- value metrics: add() is the term of one taxon, result() the final step

// Bhattacharyya (1943): -ln sum sqrt(x y).
struct bhattacharyya : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  static constexpr bool lone_zero = true;  // sqrt(x * 0) = +-0
  enum { NACC = 1 };
  double a[NACC] = {0};
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) { a[0] += root(x * y); }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) { return -log(a[0]); }
  double result() const { return finish(a); }
};

// Bray & Curtis (1957): sum |x - y| / sum (x + y).
struct bray_curtis : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 2 };
  double a[NACC] = {0, 0};  // sum |x - y|, sum (x + y)
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) {
    a[0] += absv(x - y);
    a[1] += x + y;
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) { return a[0] / a[1]; }
  double result() const { return finish(a); }
};

// A masked metric of one sum whose term of two values is a division that
// is 0 / 0 for two absent values (by x + y, or by max(x, y)): D gives
// term() for a pair and for lanes, and finish() if the sum is not the
// distance itself.
template <class D>
struct division_metric : value_metric {
  division_metric() = default;
  explicit division_metric(const metric_params &q) : value_metric(q) {}
  static constexpr bool dense = true;
  static constexpr bool masked = true;
  static constexpr double tile_cost = 1.7;
  enum { NACC = 1 };
  double a[NACC] = {0};
  static double lone(double y, int) { return D::term(0.0, y); }
  void add(double x, double y, int) { a[0] += D::term(x, y); }
  static double finish(const double *a) { return a[0]; }
  double result() const { return D::finish(a); }
};

// Lance & Williams (1966): sum |x - y| / (x + y), not rescaled.
struct canberra : division_metric<canberra> {
  using division_metric::division_metric;
  template <class V>
  static ALWAYS_INLINE V term(V x, V y) { return absv(x - y) / (x + y); }
};

// Largest absolute difference. A NaN difference makes the pair NaN, as it
// does in every metric that sums its terms: a plain d > max would drop it,
// so a NaN difference is taken explicitly, and once the maximum is NaN no
// comparison replaces it. That test costs the eight-lane tiles most of
// their speed, so it is compiled in only for tables that store a NaN
// (chebyshev_nan); without NaN both forms give the same bits.
template <bool NaN>
struct chebyshev_form : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 1 };
  double a[NACC] = {0};
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) {
    const V d = absv(x - y);
    if constexpr (NaN)
      a[0] = pick((d > a[0]) | (d != d), d, a[0]);
    else
      a[0] = pick(d > a[0], d, a[0]);
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) { return a[0]; }
  double result() const { return finish(a); }
};
typedef chebyshev_form<false> chebyshev;
typedef chebyshev_form<true> chebyshev_nan;

// Clark (1952) coefficient of divergence: sqrt(sum ((x - y) / (x + y))^2).
struct clark : division_metric<clark> {
  using division_metric::division_metric;
  template <class V>
  static ALWAYS_INLINE V term(V x, V y) {
    const V d = (x - y) / (x + y);
    return d * d;
  }
  static double finish(const double *a) { return sqrt(a[0]); }
};

// Divergence: 2 sum (x - y)^2 / (x + y)^2.
struct divergence : division_metric<divergence> {
  using division_metric::division_metric;
  template <class V>
  static ALWAYS_INLINE V term(V x, V y) { return ((x - y) * (x - y)) / ((x + y) * (x + y)); }
  static double finish(const double *a) { return a[0] + a[0]; }
};

struct euclidean : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 1 };
  double a[NACC] = {0};
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) { a[0] += (x - y) * (x - y); }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) { return sqrt(a[0]); }
  double result() const { return finish(a); }
};

// Gower (1971): (1 / N) sum |x - y| / range of the taxon; taxa of range 0
// add nothing but still count in N.
struct gower : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  static constexpr bool masked = true;
  static constexpr double tile_cost = 1.7;
  static constexpr bool absent_by_taxon = true;
  enum { NACC = 1 };
  double a[NACC] = {0};
  // r: the range of the taxon.
  template <class V>
  static ALWAYS_INLINE V term(V x, V y, V r) {
    return pick(r != 0, absv(x - y) / r, V{});
  }
  static double lone(double y, int t) {
    const double r = otu_range[t];
    return r != 0 ? fabs(0 - y) / r : 0;
  }
  void add(double x, double y, int t) {
    double r = q->range[t];
    if (r != 0) a[0] += fabs(x - y) / r;
  }
  static double finish(const double *a) { return a[0] / (double)n_otus; }
  double result() const { return finish(a); }
};

// Morisita-Horn (Horn 1966): 1 - 2 sum xy / ((sum x^2 / X^2 + sum y^2 / Y^2) X Y).
struct morisita_horn : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 5 };
  double a[NACC] = {0, 0, 0, 0, 0};  // sum x, sum y, sum x^2, sum y^2, sum xy
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) {
    a[0] += x;
    a[1] += y;
    a[2] += x * x;
    a[3] += y * y;
    a[4] += x * y;
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) {
    const double sx = a[0], sy = a[1], sxx = a[2], syy = a[3], sxy = a[4];
    double p = sxx / (sx * sx);
    double r = syy / (sy * sy);
    double d = ((p + r) * sx) * sy;
    return 1 - (sxy + sxy) / d;
  }
  double result() const { return finish(a); }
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

// ln(d + 1) from log_memo for every lane of d, if every lane is an integer
// below LOG_MEMO (see lorentzian).
template <class V>
static ALWAYS_INLINE bool memo_lanes(V d, V *t) {
  constexpr int NL = (int)(sizeof(V) / sizeof(double));
  typedef decltype(V{} != V{}) vi;  // 64-bit integer lanes
  const auto in = d < V{} + (double)LOG_MEMO;  // false for NaN
  const vi k = __builtin_convertvector(pick(in, d, V{}), vi);
  const vi whole = in & (__builtin_convertvector(k, V) == d);
  int64_t all = -1;
  DENSE_UNROLL
  for (int l = 0; l < NL; l++) all &= whole[l];
  if (all == 0) return false;
  double u[NL];
  DENSE_UNROLL
  for (int l = 0; l < NL; l++) u[l] = log_memo[k[l]];
  memcpy(t, u, sizeof u);
  return true;
}
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// Eight lanes (AVX-512 kernels only): one gather.
__attribute__((target("avx512f,avx512dq"))) static bool memo_avx512(v8d d, v8d *t) {
  const __m512d x = (__m512d)d;
  const __mmask8 in = _mm512_cmp_pd_mask(x, _mm512_set1_pd((double)LOG_MEMO), _CMP_LT_OQ);
  const __m512i k = _mm512_cvttpd_epi64(_mm512_maskz_mov_pd(in, x));
  const __mmask8 whole = _mm512_mask_cmp_pd_mask(in, _mm512_cvtepi64_pd(k), x, _CMP_EQ_OQ);
  if (whole != 0xff) return false;
  *t = (v8d)_mm512_i64gather_pd(k, log_memo, 8);
  return true;
}
template <>
ALWAYS_INLINE bool memo_lanes(v8d d, v8d *t) { return memo_avx512(d, t); }
#endif

struct lorentzian : value_metric {
  using value_metric::value_metric;
  static constexpr bool cache_lone = true;
  static constexpr bool dense = true;
  static constexpr bool masked = true;
  static constexpr double tile_cost = 2;
  static constexpr bool by_lane = true;
  enum { NACC = 1 };
  double s = 0;
  // ln(d + 1) of an integer d below LOG_MEMO is read from a table of the
  // same logarithms: counts differ by integers, and the call is the cost.
  static double term(double x, double y) {
    const double d = fabs(x - y);
    if (d < LOG_MEMO && d == (double)(int)d) return log_memo[(int)d];
    return log(d + 1);
  }
  static double lone(double y, int) { return term(0.0, y); }
  // The terms of a row's value x against lanes y; xl = lone(x). When every
  // lane's difference is in the table, the table gives them all, lone
  // terms included (|x - 0| is the lone term's difference); else each
  // lane is taken apart, out of the hot loop.
  template <class V>
  static ALWAYS_INLINE V lane_terms(V x, V y, double xl) {
    V v;
    if (__builtin_expect(!memo_lanes(absv(x - y), &v), 0)) {
      constexpr int NL = (int)(sizeof(V) / sizeof(double));
      double ys[NL], t[NL];
      memcpy(ys, &y, sizeof ys);
      lanes_apart(x[0], ys, xl, t, NL);
      memcpy(&v, t, sizeof v);
    }
    return v;
  }
  // Plain arrays: this function is compiled for the baseline instruction
  // set and called from every kernel.
  static __attribute__((noinline)) void lanes_apart(double x, const double *y, double xl,
                                                    double *t, int nl) {
    for (int l = 0; l < nl; l++) t[l] = y[l] != 0 ? term(x, y[l]) : xl;
  }
  void add(double x, double y, int) { s += term(x, y); }
  static double finish(const double *a) { return a[0]; }
  double result() const { return s; }
};

struct manhattan : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 1 };
  double a[NACC] = {0};
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) { a[0] += absv(x - y); }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) { return a[0]; }
  double result() const { return finish(a); }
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
  static constexpr bool dense = true;
  enum { NACC = 5 };
  double a[NACC] = {0, 0, 0, 0, 0};  // sum x, sum y, sum xy, sum x(x-1), sum y(y-1)
  // x (x - 1) of an absent taxon is -0, which leaves any sum unchanged.
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) {
    a[0] += x;
    a[1] += y;
    a[2] += x * y;
    a[3] += x * (x - 1);
    a[4] += y * (y - 1);
  }
  void add(double x, double y, int) { terms(a, x, y); }
  double result() const { return finish(a); }
  static double finish(const double *a) {
    const double sx = a[0], sy = a[1], sxy = a[2], sxx = a[3], syy = a[4];
    double la = sxx / ((sx - 1) * sx);
    double lb = syy / ((sy - 1) * sy);
    return 1 - (sxy + sxy) / (((la + lb) * sx) * sy);
  }
};

// Motyka: sum max(x, y) / sum (x + y).
struct motyka : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 2 };
  double a[NACC] = {0, 0};  // sum max(x, y), sum (x + y)
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) {
    a[0] += pick(y > x, y, x);
    a[1] += x + y;
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) { return a[0] / a[1]; }
  double result() const { return finish(a); }
};

// Ruzicka (1958): 1 - sum min(x, y) / sum max(x, y).
struct ruzicka : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 2 };
  double a[NACC] = {0, 0};  // sum min(x, y), sum max(x, y)
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V x, V y) {
    const auto c = x < y;
    a[0] += pick(c, x, y);
    a[1] += pick(c, y, x);
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a) { return 1 - a[0] / a[1]; }
  double result() const { return finish(a); }
};

struct squared_chisq : division_metric<squared_chisq> {
  using division_metric::division_metric;
  template <class V>
  static ALWAYS_INLINE V term(V x, V y) { return (x - y) * (x - y) / (x + y); }
};

// Squared chord: sum (sqrt(x) - sqrt(y))^2. Its tiles hold the square
// roots, so a step is Euclidean's; the merge keeps its per-entry lone terms.
struct squared_chord : value_metric {
  using value_metric::value_metric;
  static constexpr bool cache_lone = true;
  static constexpr bool dense = true;
  enum { NACC = 1 };
  double s = 0;
  static ALWAYS_INLINE double spread(double v) { return sqrt(v); }
  template <class V>
  static ALWAYS_INLINE void terms(V *a, V rx, V ry) { a[0] += (rx - ry) * (rx - ry); }
  void add(double x, double y, int) { s += (sqrt(x) - sqrt(y)) * (sqrt(x) - sqrt(y)); }
  static double finish(const double *a) { return a[0]; }
  double result() const { return s; }
};

// Wave Hedges: sum |x - y| / max(x, y).
struct wave_hedges : division_metric<wave_hedges> {
  using division_metric::division_metric;
  template <class V>
  static ALWAYS_INLINE V term(V x, V y) {
    const auto c = y < x;
    return pick(c, x - y, y - x) / pick(c, x, y);
  }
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

// ---- dense tiles ----
//
// For the metrics marked dense, pairs are computed in tiles of DT x DT
// samples (rows a, columns b) instead of one merge per pair. The taxa are
// visited in windows of DW; in a window the tile's values are spread into
// dense arrays (rows: [taxon][row], columns: [panel of 8][taxon][lane]),
// and a group of ROWS rows runs against a panel of 8 columns over the
// taxa that any of its samples stores, in ascending order, 4 pairs per
// vector. Every pair thus adds the terms of the taxa of its own merge, in
// the same order, plus terms of taxa stored in neither of its samples,
// which are +0 or -0 and leave its sums unchanged (a sum that starts at +0
// never becomes -0; masked metrics add +0 for them explicitly): the
// distances are bitwise those of the merge. What
// changes is the work: no data-dependent branch or index chain per step,
// one step serves ROWS x 8 pairs, and one sample's values serve a whole
// tile from cache.
enum { DT = 32, DL = 8, DW = 256 };  // tile side, lanes of a panel, taxa per window

static tile_plan plan;    // its tiles
static int dense_meet;             // lists hold the taxa stored on both sides only
static int dense_masked;           // the metric's tiles need a table without a stored 0
static double dense_cost;          // the metric's tile_cost
static char *scratch;              // one region per worker
static size_t scratch_row;
static std::atomic<int64_t> next_tile;


template <class V>
static ALWAYS_INLINE V load_lanes(const double *p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
static ALWAYS_INLINE V bcast_lanes(const double *p) {
  return V{} + *p;
}

// Rows per step for a lane vector V: as many as keep the sums (ROWS x NACC
// x H vectors) in registers: 16 vector registers with AVX2 and before, 32
// with AVX-512. ROWS divides DL.
template <class M, class V>
struct dense_shape {
  enum {
    K = M::NACC,
    H = DL / (int)(sizeof(V) / sizeof(double)),  // vectors per row of a panel
    BUDGET = H == 1 ? 24 : 8,
    ROWS = K * H * 8 <= BUDGET ? 8 : (K * H * 4 <= BUDGET ? 4 : (K * H * 2 <= BUDGET ? 2 : 1))
  };
};

// The term of a masked metric in lanes; rv: the taxon's range (Gower).
// xl: the row's lone term (by_lane metrics).
template <class M, class V>
static ALWAYS_INLINE V lane_term(V x, V y, V rv, double xl) {
  if constexpr (M::by_lane) {
    return M::lane_terms(x, y, xl);
  } else if constexpr (M::absent_by_taxon) {
    return M::term(x, y, rv);
  } else {
    return M::term(x, y);
  }
}

// The sums of rows r0.. (ROWS of them) against one panel over the window's
// taxa idx[0..n-1]. xs: the window's row values, [taxon][DT]; ys: the
// panel's, [taxon][DL]; xl, yl: the lone terms of the rows' and the
// panel's values, as xs and ys (masked metrics; xl for by_lane ones); rg:
// the window's taxon ranges (Gower); acc[r]: the row's sums, [sum][DT
// lanes], already at the panel's first lane.
template <class M, class V>
static ALWAYS_INLINE void dense_micro(const int *idx, int n, const double *xs, const double *ys,
                                      const double *xl, const double *yl, const double *rg,
                                      double *const *acc) {
  enum { R = dense_shape<M, V>::ROWS, K = dense_shape<M, V>::K, H = dense_shape<M, V>::H };
  constexpr int LV = DL / H;
  V sum[R][K][H];
  DENSE_UNROLL
  for (int r = 0; r < R; r++)
    DENSE_UNROLL
    for (int h = 0; h < H; h++)
      DENSE_UNROLL
      for (int k = 0; k < K; k++) sum[r][k][h] = load_lanes<V>(acc[r] + k * DT + LV * h);
  for (int e = 0; e < n; e++) {
    const int t = idx[e];
    V y[H];
    DENSE_UNROLL
    for (int h = 0; h < H; h++) y[h] = load_lanes<V>(ys + t * DL + LV * h);
    const double *xr = xs + t * DT;
    if constexpr (M::masked) {
      // A row's value of 0 is an absent taxon: its lanes take the columns'
      // lone terms (+0 where a column is absent too), and only rows that
      // store the taxon pay for the division.
      V l[H];
      DENSE_UNROLL
      for (int h = 0; h < H; h++) l[h] = load_lanes<V>(yl + t * DL + LV * h);
      V rv{};
      if constexpr (M::absent_by_taxon) rv = bcast_lanes<V>(rg + t);
      DENSE_UNROLL
      for (int r = 0; r < R; r++) {
        if (xr[r] == 0) {
          DENSE_UNROLL
          for (int h = 0; h < H; h++) sum[r][0][h] += l[h];
        } else {
          const V x = bcast_lanes<V>(xr + r);
          const double xlr = M::by_lane ? xl[t * DT + r] : 0;
          DENSE_UNROLL
          for (int h = 0; h < H; h++) sum[r][0][h] += lane_term<M, V>(x, y[h], rv, xlr);
        }
      }
    } else {
      DENSE_UNROLL
      for (int r = 0; r < R; r++) {
        const V x = bcast_lanes<V>(xr + r);
        DENSE_UNROLL
        for (int h = 0; h < H; h++) {
          V a[K];
          DENSE_UNROLL
          for (int k = 0; k < K; k++) a[k] = sum[r][k][h];
          M::terms(a, x, y[h]);
          DENSE_UNROLL
          for (int k = 0; k < K; k++) sum[r][k][h] = a[k];
        }
      }
    }
  }
  DENSE_UNROLL
  for (int r = 0; r < R; r++)
    DENSE_UNROLL
    for (int h = 0; h < H; h++)
      DENSE_UNROLL
      for (int k = 0; k < K; k++) memcpy(acc[r] + k * DT + LV * h, &sum[r][k][h], sizeof(V));
}

// Or's the taxon sets of samples a..z-1 (rows of `bits`), words w0..w1-1,
// into set[0..w1-w0-1].
static ALWAYS_INLINE void union_words(uint64_t *set, int a, int z, int64_t w0, int64_t w1) {
  for (int s = a; s < z; s++) {
    const uint64_t *b = bits + (int64_t)s * n_words;
    for (int64_t w = w0; w < w1; w++) set[w - w0] |= b[w];
  }
}

// The pairs of tile (bi, bj), bi <= bj, that the call requests: in all-pairs
// and range mode, per row one run of columns; in listed mode the list
// lst[0..nl-1] of (a << 32 | b). Only those are written.
template <class M, class V>
static ALWAYS_INLINE void dense_tile(int bi, int bj, char *row, const uint64_t *lst, int64_t nl) {
  enum { R = dense_shape<M, V>::ROWS, K = M::NACC, NP = DT / DL };
  const int i0 = bi * DT, j0 = bj * DT;
  const int i_hi = i0 + DT < n_samples ? i0 + DT : n_samples;
  const int j_hi = j0 + DT < n_samples ? j0 + DT : n_samples;

  // Scratch layout (see dense_scratch_bytes).
  double *acc = (double *)row;                  // [row][sum][DT lanes]
  double *xs = acc + (size_t)DT * K * DT;       // [taxon][DT] (+ DT padding)
  double *xl = xs + (size_t)DW * DT + DT;       // lone terms, as xs (by_lane metrics)
  double *ys = xl + (size_t)DW * DT + DT;       // [panel][taxon][DL]
  double *yl = ys + (size_t)NP * DW * DL;       // lone terms, as ys (masked metrics)
  uint64_t *rowsets = (uint64_t *)(yl + (size_t)NP * DW * DL);  // [panel][word]
  uint64_t *colsets = rowsets + NP * (DW / 64);
  int *idx = (int *)(colsets + NP * (DW / 64));
  int *lo = idx + DW, *hi = lo + DT;            // run of columns of each row
  int *ci = hi + DT, *cj = ci + DT;             // cursors into the runs
  int *ei = cj + DT, *ej = ei + DT;             // ends of the window's entries

  uint16_t need[DT];  // per row: the panels of block bj it pairs with
  const unsigned cols = tile_needs(&plan, bi, bj, lst, nl, DL, need, lo, hi);
  if (cols == 0) return;

  memset(acc, 0, sizeof(double) * DT * K * DT);
  for (int i = i0; i < i_hi; i++) ci[i - i0] = pos[i];
  for (int j = j0; j < j_hi; j++) cj[j - j0] = pos[j];
  for (int t0 = 0; t0 < n_otus; t0 += DW) {
    const int t1 = t0 + DW < n_otus ? t0 + DW : n_otus;
    const int64_t w0 = t0 / 64, w1 = ((int64_t)t1 + 63) / 64;
    // Spread the window's values; the arrays are all zero outside a window.
    for (int i = i0; i < i_hi; i++) {
      int k = ci[i - i0];
      if (need[i - i0])
        for (; k < pos[i + 1] && otu[k] < t1; k++) {
          xs[(otu[k] - t0) * DT + (i - i0)] = M::spread(val[k]);
          if constexpr (M::by_lane) xl[(otu[k] - t0) * DT + (i - i0)] = M::lone(val[k], otu[k]);
        }
      ei[i - i0] = k;
    }
    for (int j = j0; j < j_hi; j++) {
      int k = cj[j - j0];
      if (cols >> ((j - j0) / DL) & 1) {
        const size_t at = (size_t)((j - j0) / DL) * DW * DL + (j - j0) % DL;
        double *yq = ys + at, *lq = yl + at;
        for (; k < pos[j + 1] && otu[k] < t1; k++) {
          yq[(otu[k] - t0) * DL] = M::spread(val[k]);
          if constexpr (M::masked) lq[(otu[k] - t0) * DL] = M::lone(val[k], otu[k]);
        }
      }
      ej[j - j0] = k;
    }
    // The taxa of each panel of 8 rows and of 8 columns in the window.
    constexpr int NW = DW / 64;
    uint64_t any = 0;
    for (int p = 0; p < NP; p++) {
      const int r0 = i0 + p * DL, c0 = j0 + p * DL;
      uint64_t *rs = rowsets + p * NW, *cs = colsets + p * NW;
      for (int w = 0; w < NW; w++) rs[w] = cs[w] = 0;
      if (r0 < i_hi) union_words(rs, r0, r0 + DL < i_hi ? r0 + DL : i_hi, w0, w1);
      if (c0 < j_hi && (cols >> p & 1))
        union_words(cs, c0, c0 + DL < j_hi ? c0 + DL : j_hi, w0, w1);
      for (int w = 0; w < NW; w++) any |= rs[w] | cs[w];
    }
    for (int q = 0; any != 0 && q < NP; q++) {
      if (!(cols >> q & 1)) continue;
      const int jl = q * DL;
      const uint64_t *cs = colsets + q * NW;
      // One list of taxa per 8 rows and panel, shared by its row groups:
      // listing costs about as much per taxon as a step.
      for (int p0 = i0; p0 < i_hi; p0 += DL) {
        const int p1 = p0 + DL < i_hi ? p0 + DL : i_hi;
        unsigned g_all = 0;
        for (int r = p0; r < p1; r++) g_all |= need[r - i0];
        if (!(g_all >> q & 1)) continue;
        const uint64_t *rs = rowsets + (p0 - i0) / DL * NW;
        int n = 0;
        for (int w = 0; w < NW; w++) {
          for (uint64_t b = dense_meet ? rs[w] & cs[w] : rs[w] | cs[w]; b; b &= b - 1)
            idx[n++] = w * 64 + __builtin_ctzll(b);
        }
        if (n == 0) continue;
        for (int i = p0; i < p1; i += R) {
          unsigned g = 0;
          for (int r = i; r < i + R && r < p1; r++) g |= need[r - i0];
          if (!(g >> q & 1)) continue;
          // Rows past the last sample read zeros; their sums are not read.
          double *accs[R];
          for (int r = 0; r < R; r++) accs[r] = acc + (size_t)(i + r - i0) * K * DT + jl;
          dense_micro<M, V>(idx, n, xs + (i - i0), ys + (size_t)q * DW * DL,
                            xl + (i - i0), yl + (size_t)q * DW * DL,
                            otu_range != NULL ? otu_range + t0 : NULL, accs);
        }
      }
    }
    // Back to zero, entry by entry.
    for (int i = i0; i < i_hi; i++) {
      for (int k = ci[i - i0]; k < ei[i - i0]; k++) {
        xs[(otu[k] - t0) * DT + (i - i0)] = 0;
        if constexpr (M::by_lane) xl[(otu[k] - t0) * DT + (i - i0)] = 0;
      }
      ci[i - i0] = ei[i - i0];
    }
    for (int j = j0; j < j_hi; j++) {
      const size_t at = (size_t)((j - j0) / DL) * DW * DL + (j - j0) % DL;
      double *yq = ys + at, *lq = yl + at;
      for (int k = cj[j - j0]; k < ej[j - j0]; k++) {
        yq[(otu[k] - t0) * DL] = 0;
        if constexpr (M::masked) lq[(otu[k] - t0) * DL] = 0;
      }
      cj[j - j0] = ej[j - j0];
    }
  }

  double s[K];
  if (lst == NULL) {
    for (int i = i0; i < i_hi; i++) {
      const double *ai = acc + (size_t)(i - i0) * K * DT;
      double *o = dist + (dist_pair_base(i, n_samples) - out_offset);
      for (int j = lo[i - i0]; j < hi[i - i0]; j++) {
        for (int k = 0; k < K; k++) s[k] = ai[k * DT + (j - j0)];
        o[j] = M::finish(s);
      }
    }
  } else {
    for (int64_t e = 0; e < nl; e++) {
      const int i = (int)(lst[e] >> 32), j = (int)(lst[e] & 0xffffffffu);
      const double *ai = acc + (size_t)(i - i0) * K * DT;
      for (int k = 0; k < K; k++) s[k] = ai[k * DT + (j - j0)];
      dist[dist_pair_base(i, n_samples) + j - out_offset] = M::finish(s);
    }
  }
}

static size_t dense_scratch_bytes(int k) {
  const size_t doubles =
      (size_t)DT * k * DT + 2 * ((size_t)DW * DT + DT) + 2 * (size_t)(DT / DL) * DW * DL;
  const size_t words = 2 * (DT / DL) * (DW / 64);
  const size_t ints = DW + 6 * DT;
  return (doubles * sizeof(double) + words * sizeof(uint64_t) + ints * sizeof(int) + 63) &
         ~(size_t)63;
}

// This worker's tiles (see each_tile). Compiled for the baseline
// instruction set and, on x86-64, for AVX2 and AVX-512: the same operations
// in wider registers.
template <class M, class V>
static ALWAYS_INLINE void dense_tiles(int tid) {
  char *row = scratch + (size_t)tid * scratch_row;
  each_tile(&plan, &next_tile, tid, [row](int bi, int bj, const uint64_t *lst, int64_t nl) ALWAYS_INLINE_LAMBDA {
    dense_tile<M, V>(bi, bj, row, lst, nl);
  });
}

template <class M>
static void dense_tiles_generic(int tid) { dense_tiles<M, vd>(tid); }

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VX_DENSE_X86 1
template <class M>
__attribute__((target("avx2"))) static void dense_tiles_avx2(int tid) {
  dense_tiles<M, vd>(tid);
}
template <class M>
__attribute__((target("avx512f,avx512vl,avx512dq"))) static void dense_tiles_avx512(int tid) {
  dense_tiles<M, v8d>(tid);
}
static int dense_isa;  // VX_KERNEL_PORTABLE, VX_KERNEL_AVX2 or VX_KERNEL_AVX512
#endif

template <class M>
static void *dense_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  if constexpr (!M::presence && M::dense) {
#ifdef VX_DENSE_X86
    if (dense_isa == VX_KERNEL_AVX512) {
      dense_tiles_avx512<M>(w->tid);
      return NULL;
    }
    if (dense_isa == VX_KERNEL_AVX2) {
      dense_tiles_avx2<M>(w->tid);
      return NULL;
    }
#endif
    dense_tiles_generic<M>(w->tid);
  }
  return NULL;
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
static void select_metric(worker_fn *worker, worker_fn *lone, worker_fn *tiles, int *n_acc) {
  *worker = beta_worker<M>;
  *lone = NULL;
  *tiles = NULL;
  *n_acc = 0;
  dense_meet = dense_masked = 0;
  dense_cost = 1;
  if constexpr (!M::presence) {
    dense_meet = M::lone_zero;
    dense_masked = M::masked;
    dense_cost = M::tile_cost;
  }
  if constexpr (!M::presence && M::cache_lone) {
    if (clr == NULL) *lone = lone_worker<M>;
  }
  if constexpr (!M::presence && M::dense) {
    *tiles = dense_worker<M>;
    *n_acc = M::NACC;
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

// A list of pair numbers that counts up by one from its first (a block of
// pairs, listed in order): its first and last number. The list is checked.
int pair_list_run(SEXP list, int64_t *first, int64_t *last) {
  const R_xlen_t n = Rf_xlength(list);
  if (n == 0) return 0;
  int64_t p0;
  if (TYPEOF(list) == INTSXP) {
    const int *p = INTEGER(list);
    p0 = p[0];
    for (R_xlen_t e = 1; e < n; e++)
      if ((int64_t)p[e] != p0 + e) return 0;
  } else {
    const double *p = REAL(list);
    p0 = (int64_t)p[0];
    for (R_xlen_t e = 1; e < n; e++)
      if (p[e] != (double)(p0 + e)) return 0;
  }
  *first = p0;
  *last = p0 + n - 1;
  return 1;
}

// NA for every pair of the result outside first..last (1-based).
void fill_outside_run(double *dist, int64_t n_pairs, int64_t first, int64_t last) {
  for (int64_t k = 0; k < first - 1; k++) dist[k] = R_NaReal;
  for (int64_t k = last; k < n_pairs; k++) dist[k] = R_NaReal;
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
// Dense tiles need them whatever their cost (`always`).
static void build_bits(const vxmatrix *m, bool always) {
  bits = NULL;
  n_words = ((int64_t)m->n_otus + 63) / 64;
  const double steps = 2.0 * (double)m->nnz / (m->n_samples > 0 ? m->n_samples : 1);
  const double bytes = (double)n_words * 8 * m->n_samples;
  if (m->n_samples < 2 || (!always && (double)n_words > steps) || bytes > 1e9) return;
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

// ---- tile plans (shared with UniFrac) ----

void plan_tile_rows(tile_plan *p, int mode, int n_samples, int side, int64_t first,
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

// Listed pairs that are every pair number from one to another (all pairs
// of rows 1..k against all samples are such a run) are planned as that
// range: no pair-by-pair bookkeeping, and the same tiles as all pairs.
void plan_listed(tile_plan *p, int n_samples, int side, const int64_t *list, int64_t n) {
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (int64_t e = 0; e < n; e++) {
    lo = list[e] < lo ? list[e] : lo;
    hi = list[e] > hi ? list[e] : hi;
  }
  // The pair numbers are distinct: n of them between lo and hi fill it.
  if (n > 0 && hi - lo + 1 == n)
    plan_tile_rows(p, VX_PAIR_RANGE, n_samples, side, lo - 1, hi - 1);
  else
    plan_tile_list(p, n_samples, side, list, n);
}

static inline uint64_t tile_key(const tile_plan *p, uint64_t ab) {
  return (uint64_t)((ab >> 32) / p->side) * (uint64_t)p->n_side + (ab & 0xffffffffu) / p->side;
}

// The pairs as (a << 32 | b), grouped by tile: by a counting sort when the
// tiles are not many more than the pairs, else by sorting.
void plan_tile_list(tile_plan *p, int n_samples, int side, const int64_t *list, int64_t n) {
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

// Dense tiles pay when a step's list of taxa, the union of 8 rows and 8
// columns, visited once for their 64 pairs in vector lanes, costs less than
// the 64 merges over the union of each pair's two samples: on tables where
// samples share most of their taxa, or have many taxa of few. The union of
// 16 samples is estimated from 64 groups of the table's own neighbouring
// samples (tiles hold neighbours). The costs per 64 pairs, in microseconds,
// were measured on uniform and skewed tables with this machine's kernels;
// only their ratio matters: a taxon of a dense list 0.0185, a window of
// the tile's taxa 0.094 (its bookkeeping), a merge 0.07 plus 0.0026 per
// step. A metric whose term costs a division or a logarithm weighs its
// tiles by its tile_cost (1.7 and 2, measured likewise). Either choice
// gives the same distances.
static bool dense_pays(const vxmatrix *m) {
  const int n = m->n_samples;
  if (n < 2 || m->nnz == 0) return false;
  const double per_sample = (double)m->nnz / n;
  const double windows = ((double)m->n_otus + DW - 1) / DW;
  const double merge = 64 * (0.07 + 0.0026 * 2 * per_sample);
  // The windows alone can outweigh the merge (many taxa, few stored per
  // sample): then no union needs estimating, and no array as long as the
  // taxa is allocated.
  if (0.094 * windows * dense_cost >= merge) return false;
  int *stamp = (int *)safe_array(m->n_otus, sizeof(int));
  for (int t = 0; t < m->n_otus; t++) stamp[t] = -1;
  const int groups = 64;
  double u16 = 0;
  for (int g = 0; g < groups; g++) {
    const int a0 = (int)((int64_t)g * n / groups) & ~(DL - 1);
    const int b0 = (int)(((int64_t)g * n / groups + n / 2) % n) & ~(DL - 1);
    for (int h = 0; h < 2; h++) {
      const int s0 = h == 0 ? a0 : b0;
      for (int s = s0; s < s0 + DL && s < n; s++)
        for (int k = m->pos[s]; k < m->pos[s + 1]; k++)
          if (stamp[m->otu[k]] != g) {
            stamp[m->otu[k]] = g;
            u16++;
          }
    }
  }
  free_one(stamp);
  u16 /= groups;
  const double dense = (0.0185 * u16 + 0.094 * windows) * dense_cost;
  return dense < merge;
}

// ---- entry ----

// Whether a (normalized) table holds a NaN: among its stored values, or as
// the value of its absent taxa after centred log-ratio normalization.
static bool stores_nan(const vxmatrix *m) {
  for (int64_t k = 0; k < m->nnz; k++)
    if (m->val[k] != m->val[k]) return true;
  if (m->clr != NULL)
    for (int s = 0; s < m->n_samples; s++)
      if (m->clr[s] != m->clr[s]) return true;
  return false;
}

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
  // Listed pairs that count up one by one run as that range, into the
  // full result.
  const bool run = !range && !Rf_isNull(pairs_obj) && pair_list_run(pairs_obj, &first, &last);
  if (norm_code != 0) normalize(m, norm_code, n_threads, pseudocount);
  n_samples = m->n_samples;
  n_otus = m->n_otus;
  pos = m->pos;
  otu = m->otu;
  val = m->val;
  clr = m->clr;
  otu_range = NULL;
  extra = 0;

  worker_fn worker, lone, tiles;
  int n_acc;
  const int code = Rf_asInteger(algorithm);
  switch (code) {
    case 1: select_metric<bhattacharyya>(&worker, &lone, &tiles, &n_acc); break;
    case 2: select_metric<bray_curtis>(&worker, &lone, &tiles, &n_acc); break;
    case 3: select_metric<canberra>(&worker, &lone, &tiles, &n_acc); break;
    case 4:
      if (stores_nan(m)) select_metric<chebyshev_nan>(&worker, &lone, &tiles, &n_acc);
      else select_metric<chebyshev>(&worker, &lone, &tiles, &n_acc);
      break;
    case 6: select_metric<clark>(&worker, &lone, &tiles, &n_acc); break;
    case 7: select_metric<divergence>(&worker, &lone, &tiles, &n_acc); break;
    case 8: select_metric<euclidean>(&worker, &lone, &tiles, &n_acc); break;
    case 9: select_metric<gower>(&worker, &lone, &tiles, &n_acc); break;
    case 10: select_metric<hamming>(&worker, &lone, &tiles, &n_acc); break;
    case 11: select_metric<morisita_horn>(&worker, &lone, &tiles, &n_acc); break;
    case 12: select_metric<jaccard>(&worker, &lone, &tiles, &n_acc); break;
    case 13: select_metric<jensen_shannon>(&worker, &lone, &tiles, &n_acc); break;
    case 14: select_metric<lorentzian>(&worker, &lone, &tiles, &n_acc); break;
    case 15: select_metric<manhattan>(&worker, &lone, &tiles, &n_acc); break;
    case 16: select_metric<minkowski>(&worker, &lone, &tiles, &n_acc); break;
    case 17: select_metric<morisita>(&worker, &lone, &tiles, &n_acc); break;
    case 18: select_metric<motyka>(&worker, &lone, &tiles, &n_acc); break;
    case 19: select_metric<ochiai>(&worker, &lone, &tiles, &n_acc); break;
    case 20: select_metric<ruzicka>(&worker, &lone, &tiles, &n_acc); break;
    case 21: select_metric<sorensen>(&worker, &lone, &tiles, &n_acc); break;
    case 22: select_metric<squared_chisq>(&worker, &lone, &tiles, &n_acc); break;
    case 23: select_metric<squared_chord>(&worker, &lone, &tiles, &n_acc); break;
    case 24: select_metric<wave_hedges>(&worker, &lone, &tiles, &n_acc); break;
    default: Rf_error("Invalid beta diversity algorithm.");
  }
  bits = NULL;
  bool dense_on = false;
  if (code == 10 || code == 12 || code == 19 || code == 21) build_bits(m, false);
  // A stored NaN or infinity makes a lone term NaN: every taxon is visited.
  for (int k = 0; dense_meet && k < m->nnz; k++) dense_meet = R_FINITE(val[k]);
  // A stored 0 (left by a transformation such as rclr) is a taxon of the
  // merge whose value is 0: masked tiles would not see it.
  for (int k = 0; dense_masked && tiles != NULL && k < m->nnz; k++)
    if (val[k] == 0) tiles = NULL;
  if (tiles != NULL && clr == NULL && dense_pays(m)) {
    build_bits(m, true);
    dense_on = bits != NULL;
  }
  if (code == 9) otu_range = gower_ranges();
  if (code == 16) extra = Rf_asReal(extra_obj);
  if (code == 14) {
    log_memo = (double *)safe_array(LOG_MEMO, sizeof(double));
    for (int d = 0; d < LOG_MEMO; d++) log_memo[d] = log((double)d + 1);
  }
  lone_a = lone_b = NULL;
  if (lone != NULL && n_samples > 1 && !dense_on) {  // tiles spread their own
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
  if (dense_on) {
    if (Rf_isNull(pairs_obj) || range || run) {
      n_items = last - first + 1;
      if (run) fill_outside_run(dist, n_pairs, first, last);
      if (n_items > 0)
        plan_tile_rows(&plan, range || run ? VX_PAIR_RANGE : VX_ALL_PAIRS, n_samples, DT,
                       first - 1, last - 1);
    } else {
      for (int64_t k = 0; k < n_pairs; k++) dist[k] = R_NaReal;
      const int64_t *listed = distinct_pairs(pairs_obj, dist, &n_items);
      if (n_items > 0) plan_listed(&plan, n_samples, DT, listed, n_items);
    }
    if (n_items > 0) {
      const int64_t nth =
          n_threads < 1 ? 1 : (n_threads < plan.n_work ? n_threads : plan.n_work);
      scratch_row = dense_scratch_bytes(n_acc);
      scratch = (char *)safe_array(nth * (int64_t)scratch_row + 64, 1);
      scratch = (char *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
      memset(scratch, 0, (size_t)nth * scratch_row);  // the dense arrays start at zero
#ifdef VX_DENSE_X86
      dense_isa = vx_widest_kernel();
#endif
      next_tile.store(0);
      vx_set_units(plan.n_work);
      run_parallel(tiles, (int)nth, n_items > INT_MAX ? INT_MAX : (int)n_items);
    }
    free_all();
    UNPROTECT(1);
    return res;
  }
  if (Rf_isNull(pairs_obj) || range || run) {
    if (run) fill_outside_run(dist, n_pairs, first, last);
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
