// Beta diversity: 23 pairwise dissimilarities between the samples of a table,
// for every pair, a range of pairs or listed pairs (see pairs.cpp).
//
// Sections: the metric policies (value and presence metrics); the call
// record; the merge walks of one pair and the blocks of pairs they take in
// lock step; the dense tiles (a step policy of the tile driver in
// vornix.h); Gower's ranges; the cost model that picks merge or tiles; the
// entry.
//
// Every value metric is one policy (accumulators, the term of one taxon, the
// final step) plugged into a single sorted merge of the two samples' runs, so
// each distance adds its terms in ascending taxon order, then the terms of
// taxa stored in neither sample (only after centred log-ratio normalization,
// whose absent taxa are not zero). The order of operations of every term and
// final step is fixed; results are bitwise the same for any thread count and
// whether pairs come all, as a range or as a list.
#define VX_LANES
#include "vornix.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

namespace {

// Lorentzian's table of logarithms: ln(d + 1) for d = 0 .. LOG_MEMO - 1.
enum { LOG_MEMO = 4096 };

// What a metric may need beyond the two samples; set once per call.
typedef struct {
  double p;               // Minkowski exponent
  double r;               // 1 / p
  // Gower: the range of each taxon, indexed by taxon, or by stored entry
  // (range_by_entry).
  const double *range;
  double n_otus;          // Gower's divisor
  const double *log_memo; // Lorentzian: ln(d + 1) for d = 0 .. LOG_MEMO - 1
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
  // Gower on a table of many more taxa than stored values: its ranges are
  // kept per stored entry (the range of the entry's taxon), so nothing is
  // spent per taxon; terms then get the entry, not the taxon, as index.
  static constexpr bool range_by_entry = false;
  // A costly term (a logarithm, power or roots) whose sum is one
  // accumulator `s`: the term of a taxon stored in one sample only, the
  // other's value 0, depends on the stored entry alone, so it is computed
  // once per entry (lone_a, lone_b) instead of once per pair. Not worth it
  // for a term of a few cycles: the shared/lone branch costs more.
  static constexpr bool cache_lone = false;
  // The value a dense tile holds for a stored value: the metric's terms()
  // then take these (the square roots of squared chord). An absent value is
  // 0 in the tile, so spread(0) must be 0.
  static VX_INLINE double spread(double v) { return v; }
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
  static VX_INLINE void terms(V *a, V x, V y) { a[0] += root_sparse(x * y); }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) { return -log(a[0]); }
  double result() const { return finish(a, *q); }
};

// Bray & Curtis (1957): sum |x - y| / sum (x + y).
struct bray_curtis : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 2 };
  double a[NACC] = {0, 0};  // sum |x - y|, sum (x + y)
  template <class V>
  static VX_INLINE void terms(V *a, V x, V y) {
    a[0] += absv(x - y);
    a[1] += x + y;
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) { return a[0] / a[1]; }
  double result() const { return finish(a, *q); }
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
  static double lone(double y, int, const metric_params &) { return D::term(0.0, y); }
  void add(double x, double y, int) { a[0] += D::term(x, y); }
  static double finish(const double *a, const metric_params &) { return a[0]; }
  double result() const { return D::finish(a, *q); }
};

// Lance & Williams (1966): sum |x - y| / (x + y), not rescaled.
struct canberra : division_metric<canberra> {
  using division_metric::division_metric;
  template <class V>
  static VX_INLINE V term(V x, V y) { return absv(x - y) / (x + y); }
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
  static VX_INLINE void terms(V *a, V x, V y) {
    const V d = absv(x - y);
    if constexpr (NaN)
      a[0] = pick((d > a[0]) | (d != d), d, a[0]);
    else
      a[0] = pick(d > a[0], d, a[0]);
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) { return a[0]; }
  double result() const { return finish(a, *q); }
};
typedef chebyshev_form<false> chebyshev;
typedef chebyshev_form<true> chebyshev_nan;

// Clark (1952) coefficient of divergence: sqrt(sum ((x - y) / (x + y))^2).
struct clark : division_metric<clark> {
  using division_metric::division_metric;
  template <class V>
  static VX_INLINE V term(V x, V y) {
    const V d = (x - y) / (x + y);
    return d * d;
  }
  static double finish(const double *a, const metric_params &) { return sqrt(a[0]); }
};

// Divergence: 2 sum (x - y)^2 / (x + y)^2.
struct divergence : division_metric<divergence> {
  using division_metric::division_metric;
  template <class V>
  static VX_INLINE V term(V x, V y) { return ((x - y) * (x - y)) / ((x + y) * (x + y)); }
  static double finish(const double *a, const metric_params &) { return a[0] + a[0]; }
};

struct euclidean : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 1 };
  double a[NACC] = {0};
  template <class V>
  static VX_INLINE void terms(V *a, V x, V y) { a[0] += (x - y) * (x - y); }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) { return sqrt(a[0]); }
  double result() const { return finish(a, *q); }
};

// Gower (1971): (1 / N) sum |x - y| / range of the taxon; taxa of range 0
// add nothing but still count in N.
template <bool ByEntry>
struct gower_form : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  static constexpr bool masked = true;
  static constexpr double tile_cost = 1.7;
  static constexpr bool absent_by_taxon = true;
  static constexpr bool range_by_entry = ByEntry;
  enum { NACC = 1 };
  double a[NACC] = {0};
  // r: the range of the taxon.
  template <class V>
  static VX_INLINE V term(V x, V y, V r) {
    return pick(r != 0, absv(x - y) / r, V{});
  }
  // t: the taxon or the stored entry of y (range_by_entry).
  static double lone(double y, int t, const metric_params &q) {
    const double r = q.range[t];
    return r != 0 ? fabs(0 - y) / r : 0;
  }
  void add(double x, double y, int t) {
    double r = q->range[t];
    if (r != 0) a[0] += fabs(x - y) / r;
  }
  static double finish(const double *a, const metric_params &q) { return a[0] / q.n_otus; }
  double result() const { return finish(a, *q); }
};
typedef gower_form<false> gower;
typedef gower_form<true> gower_by_entry;

// Morisita-Horn (Horn 1966): 1 - 2 sum xy / ((sum x^2 / X^2 + sum y^2 / Y^2) X Y).
struct morisita_horn : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 5 };
  double a[NACC] = {0, 0, 0, 0, 0};  // sum x, sum y, sum x^2, sum y^2, sum xy
  template <class V>
  static VX_INLINE void terms(V *a, V x, V y) {
    a[0] += x;
    a[1] += y;
    a[2] += x * x;
    a[3] += y * y;
    a[4] += x * y;
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) {
    const double sx = a[0], sy = a[1], sxx = a[2], syy = a[3], sxy = a[4];
    double p = sxx / (sx * sx);
    double r = syy / (sy * sy);
    double d = ((p + r) * sx) * sy;
    return 1 - (sxy + sxy) / d;
  }
  double result() const { return finish(a, *q); }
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
static VX_INLINE bool memo_lanes(V d, V *t, const double *log_memo) {
  constexpr int NL = (int)(sizeof(V) / sizeof(double));
  typedef decltype(V{} != V{}) vi;  // 64-bit integer lanes
  const auto in = d < V{} + (double)LOG_MEMO;  // false for NaN
  const vi k = __builtin_convertvector(pick(in, d, V{}), vi);
  const vi whole = in & (__builtin_convertvector(k, V) == d);
  int64_t all = -1;
  VX_UNROLL
  for (int l = 0; l < NL; l++) all &= whole[l];
  if (all == 0) return false;
  double u[NL];
  VX_UNROLL
  for (int l = 0; l < NL; l++) u[l] = log_memo[k[l]];
  memcpy(t, u, sizeof u);
  return true;
}
#ifdef VX_WIDE_KERNELS
// Eight lanes (AVX-512 kernels only): one gather. The lanes come by
// pointer: a vector argument of a function compiled for AVX-512, called
// from a target-neutral one, would change the calling convention.
__attribute__((target("avx512f,avx512dq"))) static bool memo_avx512(const v8d *d, v8d *t,
                                                                    const double *log_memo) {
  const __m512d x = (__m512d)*d;
  const __mmask8 in = _mm512_cmp_pd_mask(x, _mm512_set1_pd((double)LOG_MEMO), _CMP_LT_OQ);
  const __m512i k = _mm512_cvttpd_epi64(_mm512_maskz_mov_pd(in, x));
  const __mmask8 whole = _mm512_mask_cmp_pd_mask(in, _mm512_cvtepi64_pd(k), x, _CMP_EQ_OQ);
  if (whole != 0xff) return false;
  *t = (v8d)_mm512_i64gather_pd(k, log_memo, 8);
  return true;
}
template <>
VX_INLINE bool memo_lanes(v8d d, v8d *t, const double *log_memo) {
  return memo_avx512(&d, t, log_memo);
}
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
  static double term(double x, double y, const double *log_memo) {
    const double d = fabs(x - y);
    if (d < LOG_MEMO && d == (double)(int)d) return log_memo[(int)d];
    return log(d + 1);
  }
  static double lone(double y, int, const metric_params &q) { return term(0.0, y, q.log_memo); }
  // The terms of a row's value x against lanes y; xl = lone(x). When every
  // lane's difference is in the table, the table gives them all, lone
  // terms included (|x - 0| is the lone term's difference); else each
  // lane is taken apart, out of the hot loop.
  template <class V>
  static VX_INLINE V lane_terms(V x, V y, double xl, const metric_params &q) {
    V v;
    if (__builtin_expect(!memo_lanes(absv(x - y), &v, q.log_memo), 0)) {
      constexpr int NL = (int)(sizeof(V) / sizeof(double));
      double ys[NL], t[NL];
      memcpy(ys, &y, sizeof ys);
      lanes_apart(x[0], ys, xl, t, NL, q.log_memo);
      memcpy(&v, t, sizeof v);
    }
    return v;
  }
  // Plain arrays: this function is compiled for the baseline instruction
  // set and called from every kernel.
  static __attribute__((noinline)) void lanes_apart(double x, const double *y, double xl,
                                                    double *t, int nl, const double *log_memo) {
    for (int l = 0; l < nl; l++) t[l] = y[l] != 0 ? term(x, y[l], log_memo) : xl;
  }
  void add(double x, double y, int) { s += term(x, y, q->log_memo); }
  static double finish(const double *a, const metric_params &) { return a[0]; }
  double result() const { return s; }
};

struct manhattan : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 1 };
  double a[NACC] = {0};
  template <class V>
  static VX_INLINE void terms(V *a, V x, V y) { a[0] += absv(x - y); }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) { return a[0]; }
  double result() const { return finish(a, *q); }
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
  static VX_INLINE void terms(V *a, V x, V y) {
    a[0] += x;
    a[1] += y;
    a[2] += x * y;
    a[3] += x * (x - 1);
    a[4] += y * (y - 1);
  }
  void add(double x, double y, int) { terms(a, x, y); }
  double result() const { return finish(a, *q); }
  static double finish(const double *a, const metric_params &) {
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
  static VX_INLINE void terms(V *a, V x, V y) {
    a[0] += pick(y > x, y, x);
    a[1] += x + y;
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) { return a[0] / a[1]; }
  double result() const { return finish(a, *q); }
};

// Ruzicka (1958): 1 - sum min(x, y) / sum max(x, y).
struct ruzicka : value_metric {
  using value_metric::value_metric;
  static constexpr bool dense = true;
  enum { NACC = 2 };
  double a[NACC] = {0, 0};  // sum min(x, y), sum max(x, y)
  template <class V>
  static VX_INLINE void terms(V *a, V x, V y) {
    const auto c = x < y;
    a[0] += pick(c, x, y);
    a[1] += pick(c, y, x);
  }
  void add(double x, double y, int) { terms(a, x, y); }
  static double finish(const double *a, const metric_params &) { return 1 - a[0] / a[1]; }
  double result() const { return finish(a, *q); }
};

struct squared_chisq : division_metric<squared_chisq> {
  using division_metric::division_metric;
  template <class V>
  static VX_INLINE V term(V x, V y) { return (x - y) * (x - y) / (x + y); }
};

// Squared chord: sum (sqrt(x) - sqrt(y))^2. Its tiles hold the square
// roots, so a step is Euclidean's; the merge keeps its per-entry lone terms.
struct squared_chord : value_metric {
  using value_metric::value_metric;
  static constexpr bool cache_lone = true;
  static constexpr bool dense = true;
  enum { NACC = 1 };
  double s = 0;
  static VX_INLINE double spread(double v) { return sqrt(v); }
  template <class V>
  static VX_INLINE void terms(V *a, V rx, V ry) { a[0] += (rx - ry) * (rx - ry); }
  void add(double x, double y, int) { s += (sqrt(x) - sqrt(y)) * (sqrt(x) - sqrt(y)); }
  static double finish(const double *a, const metric_params &) { return a[0]; }
  double result() const { return s; }
};

// Wave Hedges: sum |x - y| / max(x, y).
struct wave_hedges : division_metric<wave_hedges> {
  using division_metric::division_metric;
  template <class V>
  static VX_INLINE V term(V x, V y) {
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

// ---- the call ----

// Everything one beta_div() call owns, built by the entry on the calling
// thread and handed to its workers (worker_args::ctx). Workers only read it,
// but for the result's elements of their own pairs, their own row of
// `scratch` and the shared tile counter; so a call started while another
// runs (from its progress bar) cannot touch the running call's state.
struct beta_call {
  // The table, after normalization.
  int n_samples, n_otus;
  const int *pos, *otu;
  const double *val, *clr;
  metric_params q;
  // The pairs (the result's elements: dist, out_offset) and their blocks.
  pair_set pairs;
  double *dist;
  int64_t out_offset;
  block_plan blocks;
  // Presence metrics on dense tables: one bit per taxon and sample, n_words
  // 64-bit words per sample; NULL when the merge is cheaper.
  uint64_t *bits;
  int64_t n_words;
  vx_count_fn shared_taxa;
  // Metrics with cache_lone and no `clr`: the term of stored entry k when
  // the other sample lacks its taxon, entry k in sample a (lone_a) or b
  // (lone_b).
  double *lone_a, *lone_b;
  // Dense tiles (see dense_tile).
  tile_plan plan;
  int dense_meet;     // lists hold the taxa stored on both sides only
  int dense_masked;   // the metric's tiles need a table without a stored 0
  double dense_cost;  // the metric's tile_cost
  int presence;       // the metric reads only which taxa are present
  char *scratch;      // one region per worker
  size_t scratch_row;
  std::atomic<int64_t> next_tile;
  int kernel;         // VX_KERNEL_PORTABLE, VX_KERNEL_AVX2 or VX_KERNEL_AVX512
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
  static constexpr bool BY_ENTRY = M::range_by_entry && !LR;
  M acc;
  int a, b;
  ptrdiff_t ia, ea, ib, eb;
  int u;
  double za, zb;  // absent values of a and b
  value_walk() = default;
  value_walk(int a, int b, const beta_call &c)
      : acc(c.q), a(a), b(b), ia(c.pos[a]), ea(c.pos[a + 1]), ib(c.pos[b]), eb(c.pos[b + 1]),
        u(0), za(LR ? c.clr[a] : 0), zb(LR ? c.clr[b] : 0) {}
  bool both_left() const { return ia < ea && ib < eb; }
  int room() const { return (int)(ea - ia < eb - ib ? ea - ia : eb - ib); }
  // The lower taxon's sample (or both, when equal) gives its stored value
  // and advances; the other gives its absent value. The caller counts the
  // step in u. The metric also gets the step's taxon, or its stored entry
  // (range_by_entry, never with `clr`).
  VX_INLINE void step(const beta_call &c) {
    const int *otu = c.otu;
    const double *val = c.val;
    // The sign of ta - tb - 1 is set exactly when ta <= tb: an all-ones
    // mask for the sample that gives its stored value and advances.
    const int64_t ta = otu[ia], tb = otu[ib];
    const int64_t ma = (ta - tb - 1) >> 63, mb = (tb - ta - 1) >> 63;
    if constexpr (CACHED) {
      // A shared taxon costs its term; a lone one reads it.
      if (ta == tb) acc.add(val[ia], val[ib], (int)ta);
      else acc.s += pick_mask(ma, c.lone_a[ia], c.lone_b[ib]);
    } else {
      acc.add(pick_mask(ma, val[ia], LR ? za : 0), pick_mask(mb, val[ib], LR ? zb : 0),
              BY_ENTRY ? (int)((ia & ma) | (ib & ~ma)) : (int)(ta < tb ? ta : tb));
    }
    ia -= ma;
    ib -= mb;
  }
  VX_INLINE void count_steps(int n) { u += n; }
  VX_INLINE double finish(const beta_call &c) {
    const int *otu = c.otu;
    const double *val = c.val;
    const int n_otus = c.n_otus;
    for (; both_left(); u++) step(c);
    if constexpr (CACHED) {
      for (; ia < ea; ia++, u++) acc.s += c.lone_a[ia];
      for (; ib < eb; ib++, u++) acc.s += c.lone_b[ib];
    }
    for (; ia < ea; ia++, u++) acc.add(val[ia], zb, BY_ENTRY ? (int)ia : otu[ia]);
    for (; ib < eb; ib++, u++) acc.add(za, val[ib], BY_ENTRY ? (int)ib : otu[ib]);
    if (LR) {
      if (M::absent_by_taxon) {
        int ja = c.pos[a], jb = c.pos[b];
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
  presence_walk(int a, int b, const beta_call &k)
      : ia(k.pos[a]), ea(k.pos[a + 1]), ib(k.pos[b]), eb(k.pos[b + 1]), c(0), na(ea - ia),
        nb(eb - ib) {}
  bool both_left() const { return ia < ea && ib < eb; }
  int room() const { return ea - ia < eb - ib ? ea - ia : eb - ib; }
  VX_INLINE void count_steps(int) {}
  VX_INLINE void step(const beta_call &k) {
    const int ta = k.otu[ia], tb = k.otu[ib];
    c += ta == tb;
    ia += ta <= tb;
    ib += tb <= ta;
  }
  VX_INLINE double finish(const beta_call &k) {
    while (both_left()) step(k);
    return M::result(na, nb, (double)c);
  }
};

template <class M, bool LR>
using walk_of =
    typename std::conditional<M::presence, presence_walk<M, LR>, value_walk<M, LR>>::type;

}  // namespace

// Presence distances of `count` consecutive pairs from pair number p0 on,
// from the bit sets.
template <class M>
static void bit_block(const beta_call &cl, int64_t p0, int64_t count) {
  const int n_samples = cl.n_samples;
  const int64_t n_words = cl.n_words;
  const int *pos = cl.pos;
  const uint64_t *bits = cl.bits;
  int a, b;
  decode_pair(p0, n_samples, &a, &b);
  double *out = cl.dist + (p0 - 1 - cl.out_offset);
  for (int64_t k = 0; k < count; k++) {
    const int64_t c = cl.shared_taxa(bits + a * n_words, bits + b * n_words, n_words);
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
static VX_INLINE void lock_step(W *w, int m, const beta_call &c) {
  static_assert(IN_FLIGHT == 4, "lock_step advances four walks");
  W w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
  for (int s = 0; s < m; s++) {
    w0.step(c);
    w1.step(c);
    w2.step(c);
    w3.step(c);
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
static VX_INLINE void next_pair(int &a, int &b, int n_samples) {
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
static void pair_block(const beta_call &q, int64_t p0, int64_t count) {
  const int n_samples = q.n_samples;
  int a, b;
  decode_pair(p0, n_samples, &a, &b);
  double *out = q.dist + (p0 - 1 - q.out_offset);
  walk_of<M, LR> w[IN_FLIGHT];
  double *o[IN_FLIGHT];
  int64_t next = 0;
  if (count >= IN_FLIGHT) {
#pragma GCC unroll 8
    for (int k = 0; k < IN_FLIGHT; k++) {
      w[k] = walk_of<M, LR>(a, b, q);
      o[k] = out + next++;
      next_pair(a, b, n_samples);
    }
    for (;;) {
      int m = w[0].room();
#pragma GCC unroll 8
      for (int k = 1; k < IN_FLIGHT; k++) {
        const int r = w[k].room();
        m = r < m ? r : m;
      }
      lock_step(w, m, q);
      bool drained = false;
#pragma GCC unroll 8
      for (int k = 0; k < IN_FLIGHT; k++) {
        if (o[k] == NULL || w[k].room() > 0) continue;
        *o[k] = w[k].finish(q);
        if (next < count) {
          w[k] = walk_of<M, LR>(a, b, q);
          o[k] = out + next++;
          next_pair(a, b, n_samples);
        } else {
          o[k] = NULL;
          drained = true;
        }
      }
      if (drained) break;
    }
#pragma GCC unroll 8
    for (int k = 0; k < IN_FLIGHT; k++) {
      if (o[k] != NULL) *o[k] = w[k].finish(q);
    }
  }
  for (; next < count; next++) {
    walk_of<M, LR> one(a, b, q);
    out[next] = one.finish(q);
    next_pair(a, b, n_samples);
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



// Rows per step for a lane vector V: as many as keep the sums (ROWS x NACC
// x H vectors) in registers: 16 vector registers with AVX2 and SSE2, 32
// with AVX-512 and on arm64. ROWS divides DL.
template <class M, class V>
struct dense_shape {
  enum {
    K = M::NACC,
    H = DL / (int)(sizeof(V) / sizeof(double)),  // vectors per row of a panel
    BUDGET = H == 1 ? 24 : (H == 4 && VX_BASE_REGISTERS == 32 ? 16 : 8),
    ROWS = K * H * 8 <= BUDGET ? 8 : (K * H * 4 <= BUDGET ? 4 : (K * H * 2 <= BUDGET ? 2 : 1))
  };
};

// The term of a masked metric in lanes; rv: the taxon's range (Gower).
// xl: the row's lone term (by_lane metrics).
template <class M, class V>
static VX_INLINE V lane_term(V x, V y, V rv, double xl, const metric_params &q) {
  if constexpr (M::by_lane) {
    return M::lane_terms(x, y, xl, q);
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
static VX_INLINE void dense_micro(const int *idx, int n, const double *xs, const double *ys,
                                      const double *xl, const double *yl, const double *rg,
                                      double *const *acc, const metric_params &q) {
  enum { R = dense_shape<M, V>::ROWS, K = dense_shape<M, V>::K, H = dense_shape<M, V>::H };
  constexpr int LV = DL / H;
  V sum[R][K][H];
  VX_UNROLL
  for (int r = 0; r < R; r++)
    VX_UNROLL
    for (int h = 0; h < H; h++)
      VX_UNROLL
      for (int k = 0; k < K; k++) sum[r][k][h] = load_lanes<V>(acc[r] + k * DT + LV * h);
  for (int e = 0; e < n; e++) {
    const int t = idx[e];
    V y[H];
    VX_UNROLL
    for (int h = 0; h < H; h++) y[h] = load_lanes<V>(ys + t * DL + LV * h);
    const double *xr = xs + t * DT;
    if constexpr (M::masked) {
      // A row's value of 0 is an absent taxon: its lanes take the columns'
      // lone terms (+0 where a column is absent too), and only rows that
      // store the taxon pay for the division.
      V l[H];
      VX_UNROLL
      for (int h = 0; h < H; h++) l[h] = load_lanes<V>(yl + t * DL + LV * h);
      V rv{};
      if constexpr (M::absent_by_taxon) rv = bcast_lanes<V>(rg + t);
      VX_UNROLL
      for (int r = 0; r < R; r++) {
        if (xr[r] == 0) {
          VX_UNROLL
          for (int h = 0; h < H; h++) sum[r][0][h] += l[h];
        } else {
          const V x = bcast_lanes<V>(xr + r);
          const double xlr = M::by_lane ? xl[t * DT + r] : 0;
          VX_UNROLL
          for (int h = 0; h < H; h++) sum[r][0][h] += lane_term<M, V>(x, y[h], rv, xlr, q);
        }
      }
    } else {
      VX_UNROLL
      for (int r = 0; r < R; r++) {
        const V x = bcast_lanes<V>(xr + r);
        VX_UNROLL
        for (int h = 0; h < H; h++) {
          V a[K];
          VX_UNROLL
          for (int k = 0; k < K; k++) a[k] = sum[r][k][h];
          M::terms(a, x, y[h]);
          VX_UNROLL
          for (int k = 0; k < K; k++) sum[r][k][h] = a[k];
        }
      }
    }
  }
  VX_UNROLL
  for (int r = 0; r < R; r++)
    VX_UNROLL
    for (int h = 0; h < H; h++)
      VX_UNROLL
      for (int k = 0; k < K; k++) memcpy(acc[r] + k * DT + LV * h, &sum[r][k][h], sizeof(V));
}

// Or's the taxon sets of samples a..z-1 (rows of `bits`), words w0..w1-1,
// into set[0..w1-w0-1].
static VX_INLINE void union_words(const beta_call &c, uint64_t *set, int a, int z,
                                      int64_t w0, int64_t w1) {
  for (int s = a; s < z; s++) {
    const uint64_t *b = c.bits + (int64_t)s * c.n_words;
    for (int64_t w = w0; w < w1; w++) set[w - w0] |= b[w];
  }
}

// The step policy of the dense tiles (see vx_tile): windows of DW taxa,
// whose values are spread into dense arrays, and per panel of 8 rows and
// panel of 8 columns the list of the window's taxa that any of their
// samples stores (or, for metrics whose lone terms are +-0, that both
// panels store).
template <class M, class V>
struct dense_step {
  enum { SIDE = DT, PANEL = DL, R = dense_shape<M, V>::ROWS, K = M::NACC, FINE = 0 };
  enum { NP = DT / DL, NW = DW / 64 };
  const beta_call &c;
  const int i0, j0, i_hi, j_hi;
  // Scratch layout (see dense_scratch_bytes).
  double *xs;        // [taxon][DT] (+ DT padding)
  double *xl;        // lone terms, as xs (by_lane metrics)
  double *ys;        // [panel][taxon][DL]
  double *yl;        // lone terms, as ys (masked metrics)
  double *wr;        // [taxon] ranges of the window (range_by_entry)
  uint64_t *rowsets; // [panel][word]
  uint64_t *colsets;
  int *idx;          // a step's taxa
  int *ci, *cj;      // cursors into the rows' and columns' runs
  int *ei, *ej;      // ends of the window's entries
  int t0;            // the window's first taxon
  VX_INLINE dense_step(const beta_call &c, int bi, int bj, char *row)
      : c(c), i0(bi * DT), j0(bj * DT), i_hi(i0 + DT < c.n_samples ? i0 + DT : c.n_samples),
        j_hi(j0 + DT < c.n_samples ? j0 + DT : c.n_samples) {
    double *acc = (double *)row;  // [row][sum][DT lanes], the driver's
    xs = acc + (size_t)DT * K * DT;
    xl = xs + (size_t)DW * DT + DT;
    ys = xl + (size_t)DW * DT + DT;
    yl = ys + (size_t)NP * DW * DL;
    wr = yl + (size_t)NP * DW * DL;
    rowsets = (uint64_t *)(wr + DW);
    colsets = rowsets + NP * NW;
    idx = (int *)(colsets + NP * NW);
    ci = idx + DW;
    cj = ci + DT;
    ei = cj + DT;
    ej = ei + DT;
    t0 = 0;
  }
  VX_INLINE int64_t windows() const { return ((int64_t)c.n_otus + DW - 1) / DW; }
  // Spreads the window's values; the arrays are all zero outside a window.
  VX_INLINE int window(int64_t w, const uint16_t *need, unsigned cols) {
    const int *pos = c.pos, *otu = c.otu;
    const double *val = c.val;
    const metric_params &q = c.q;
    if (w == 0) {
      for (int i = i0; i < i_hi; i++) ci[i - i0] = pos[i];
      for (int j = j0; j < j_hi; j++) cj[j - j0] = pos[j];
    }
    t0 = (int)(w * DW);
    const int t1 = t0 + DW < c.n_otus ? t0 + DW : c.n_otus;
    const int64_t w0 = t0 / 64, w1 = ((int64_t)t1 + 63) / 64;
    for (int i = i0; i < i_hi; i++) {
      int k = ci[i - i0];
      if (need[i - i0])
        for (; k < pos[i + 1] && otu[k] < t1; k++) {
          xs[(otu[k] - t0) * DT + (i - i0)] = M::spread(val[k]);
          if constexpr (M::by_lane) xl[(otu[k] - t0) * DT + (i - i0)] = M::lone(val[k], otu[k], q);
          if constexpr (M::range_by_entry) wr[otu[k] - t0] = q.range[k];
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
          if constexpr (M::masked)
            lq[(otu[k] - t0) * DL] = M::lone(val[k], M::range_by_entry ? k : otu[k], q);
          if constexpr (M::range_by_entry) wr[otu[k] - t0] = q.range[k];
        }
      }
      ej[j - j0] = k;
    }
    // The taxa of each panel of 8 rows and of 8 columns in the window.
    uint64_t any = 0;
    for (int p = 0; p < NP; p++) {
      const int r0 = i0 + p * DL, c0 = j0 + p * DL;
      uint64_t *rs = rowsets + p * NW, *cs = colsets + p * NW;
      for (int k = 0; k < NW; k++) rs[k] = cs[k] = 0;
      if (r0 < i_hi) union_words(c, rs, r0, r0 + DL < i_hi ? r0 + DL : i_hi, w0, w1);
      if (c0 < j_hi && (cols >> p & 1))
        union_words(c, cs, c0, c0 + DL < j_hi ? c0 + DL : j_hi, w0, w1);
      for (int k = 0; k < NW; k++) any |= rs[k] | cs[k];
    }
    return any != 0;
  }
  // One list of taxa per 8 rows and panel, shared by its row groups:
  // listing costs about as much per taxon as a step.
  VX_INLINE int panel_list(int p0, int pq) {
    const uint64_t *rs = rowsets + (p0 - i0) / DL * NW, *cs = colsets + pq * NW;
    int n = 0;
    for (int k = 0; k < NW; k++) {
      for (uint64_t b = c.dense_meet ? rs[k] & cs[k] : rs[k] | cs[k]; b; b &= b - 1)
        idx[n++] = k * 64 + __builtin_ctzll(b);
    }
    return n;
  }
  VX_INLINE int group_list(int, int, int, int) { return 0; }
  VX_INLINE void micro(int n, int i, int pq, double *const *accs) {
    dense_micro<M, V>(idx, n, xs + (i - i0), ys + (size_t)pq * DW * DL, xl + (i - i0),
                      yl + (size_t)pq * DW * DL,
                      M::range_by_entry ? wr : (c.q.range != NULL ? c.q.range + t0 : NULL), accs,
                      c.q);
  }
  // Back to zero, entry by entry.
  VX_INLINE void window_done(int64_t) {
    const int *otu = c.otu;
    for (int i = i0; i < i_hi; i++) {
      for (int k = ci[i - i0]; k < ei[i - i0]; k++) {
        xs[(otu[k] - t0) * DT + (i - i0)] = 0;
        if constexpr (M::by_lane) xl[(otu[k] - t0) * DT + (i - i0)] = 0;
        if constexpr (M::range_by_entry) wr[otu[k] - t0] = 0;
      }
      ci[i - i0] = ei[i - i0];
    }
    for (int j = j0; j < j_hi; j++) {
      const size_t at = (size_t)((j - j0) / DL) * DW * DL + (j - j0) % DL;
      double *yq = ys + at, *lq = yl + at;
      for (int k = cj[j - j0]; k < ej[j - j0]; k++) {
        yq[(otu[k] - t0) * DL] = 0;
        if constexpr (M::masked) lq[(otu[k] - t0) * DL] = 0;
        if constexpr (M::range_by_entry) wr[otu[k] - t0] = 0;
      }
      cj[j - j0] = ej[j - j0];
    }
  }
  VX_INLINE double finish(const double *sums, int, int) const { return M::finish(sums, c.q); }
};

static size_t dense_scratch_bytes(int k) {
  const size_t doubles =
      (size_t)DT * k * DT + 2 * ((size_t)DW * DT + DT) + 2 * (size_t)(DT / DL) * DW * DL + DW;
  const size_t words = 2 * (DT / DL) * (DW / 64);
  const size_t ints = DW + 4 * DT;
  return (doubles * sizeof(double) + words * sizeof(uint64_t) + ints * sizeof(int) + 63) &
         ~(size_t)63;
}

template <class M>
static void *dense_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  beta_call *c = (beta_call *)w->ctx;
  if constexpr (!M::presence && M::dense)
    vx_dispatch<vx_tiles<dense_step>::kernel, M>(c->kernel, c, w->tid);
  return NULL;
}

// This worker's blocks of consecutive pairs (see plan_blocks), by stride.
template <class M>
static void *beta_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const beta_call &c = *(const beta_call *)w->ctx;
  each_unit(c.blocks.n_blocks, w->tid, w->n_threads, [&c](int64_t j) {
    int64_t p0, count;
    block_at(&c.blocks, j, &p0, &count);
    if constexpr (M::presence) {
      if (c.bits != NULL) bit_block<M>(c, p0, count);
      else pair_block<M, false>(c, p0, count);
    } else {
      if (c.clr != NULL) pair_block<M, true>(c, p0, count);
      else pair_block<M, false>(c, p0, count);
    }
  });
  return NULL;
}

// The lone terms of every stored entry, sample by sample: the term a fresh
// accumulator holds after the entry's taxon is added against an absent 0.
// Adding it equals adding the term itself, since no sum of these metrics
// is ever -0 (a sum that starts at +0 becomes -0 only by adding -0 to -0).
template <class M>
static void *lone_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const beta_call &c = *(const beta_call *)w->ctx;
  if constexpr (!M::presence && M::cache_lone) {
    each_unit(c.n_samples, w->tid, w->n_threads, [&c](int64_t s) {
      for (int k = c.pos[s]; k < c.pos[s + 1]; k++) {
        M ma(c.q), mb(c.q);
        ma.add(c.val[k], 0, c.otu[k]);
        mb.add(0, c.val[k], c.otu[k]);
        c.lone_a[k] = ma.s;
        c.lone_b[k] = mb.s;
      }
    });
  }
  return NULL;
}

// The workers of metric M and what its tiles need to know.
template <class M>
static void select_metric(beta_call *c, worker_fn *worker, worker_fn *lone, worker_fn *tiles,
                          int *n_acc) {
  *worker = beta_worker<M>;
  *lone = NULL;
  *tiles = NULL;
  *n_acc = 0;
  c->dense_meet = c->dense_masked = 0;
  c->dense_cost = 1;
  c->presence = M::presence;
  if constexpr (!M::presence) {
    c->dense_meet = M::lone_zero;
    c->dense_masked = M::masked;
    c->dense_cost = M::tile_cost;
  }
  if constexpr (!M::presence && M::cache_lone) {
    if (c->clr == NULL) *lone = lone_worker<M>;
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
//
// The range from the extremes of a taxon's stored values, when some sample
// lacks the taxon (`absent`) and its value there is 0.
static inline double zero_absent_range(double lo, double hi, bool absent) {
  if (absent) {
    if (lo > 0) lo = 0;
    if (hi < 0) hi = 0;
  }
  return hi >= lo ? hi - lo : R_NaN;
}

// The extremes of the stored values of each taxon (NaN never becomes one) and
// how many values it stores, into arrays of n_otus.
static void taxon_extremes(const beta_call *c, double *lo, double *hi, int *count) {
  const int nt = c->n_otus, ns = c->n_samples;
  const int nnz = ns > 0 ? c->pos[ns] : 0;
  for (int t = 0; t < nt; t++) {
    lo[t] = R_PosInf;
    hi[t] = R_NegInf;
    count[t] = 0;
  }
  for (int k = 0; k < nnz; k++) {
    const int t = c->otu[k];
    const double v = c->val[k];
    count[t]++;
    if (v < lo[t]) lo[t] = v;
    if (v > hi[t]) hi[t] = v;
  }
}

// Taxa far more than the stored values (and no clr): the range of each
// stored entry's taxon, per entry, with the entries grouped by taxon by
// sorting them. Taxa that no sample stores never meet a stored value, so
// nothing is spent on them.
static bool gower_ranges_by_entry(const vxmatrix *m) {
  return m->clr == NULL && (int64_t)m->n_otus > 2 * (int64_t)m->nnz + 4096;
}
static double *gower_entry_ranges(const beta_call *c) {
  const int ns = c->n_samples;
  const int *otu = c->otu;
  const double *val = c->val;
  const int nnz = ns > 0 ? c->pos[ns] : 0;
  double *range = (double *)safe_array(nnz, sizeof(double));
  // (taxon << 32 | entry): each taxon's entries in storage order.
  uint64_t *key = (uint64_t *)safe_array(nnz, sizeof(uint64_t));
  for (int k = 0; k < nnz; k++) key[k] = (uint64_t)otu[k] << 32 | (uint32_t)k;
  std::sort(key, key + nnz);
  for (int g = 0, e; g < nnz; g = e) {
    double lo = R_PosInf, hi = R_NegInf;
    for (e = g; e < nnz && key[e] >> 32 == key[g] >> 32; e++) {
      const double v = val[key[e] & 0xffffffffu];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const double r = zero_absent_range(lo, hi, e - g < ns);
    for (int k = g; k < e; k++) range[key[k] & 0xffffffffu] = r;
  }
  free_one(key);
  return range;
}

// Per taxon.
static double *gower_ranges(const beta_call *c) {
  const int nt = c->n_otus, ns = c->n_samples;
  const int *pos = c->pos, *otu = c->otu;
  const double *clr = c->clr;
  const int nnz = ns > 0 ? pos[ns] : 0;
  // Three more: the tiles read a taxon's range as a broadcast of 4 lanes.
  double *range = (double *)safe_array((int64_t)nt + 3, sizeof(double));
  range[nt] = range[nt + 1] = range[nt + 2] = 0;
  double *lo = (double *)safe_array(2 * (int64_t)nt, sizeof(double));
  double *hi = lo + nt;
  // Integer scratch: count (nt); with clr also the samples storing each
  // taxon (nt + 1 offsets, nnz samples) and the samples ranked by their
  // absent value (order, rank, mark: ns each).
  const int64_t n_int = (int64_t)nt + (clr != NULL ? (int64_t)nt + 1 + nnz + 3 * (int64_t)ns : 0);
  int *count = (int *)safe_array(n_int, sizeof(int));
  taxon_extremes(c, lo, hi, count);
  if (clr == NULL) {
    for (int t = 0; t < nt; t++) range[t] = zero_absent_range(lo[t], hi[t], count[t] < ns);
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
    std::sort(order, order + n_ok, [clr](int a, int b) {
      if (clr[a] != clr[b]) return clr[a] < clr[b];
      return a < b;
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
    for (int t = 0; t < nt; t++) range[t] = hi[t] >= lo[t] ? hi[t] - lo[t] : R_NaN;
  }
  free_one(count);
  free_one(lo);
  return range;
}

// ---- blocks ----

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

// Bit sets of the presence metrics, when a pair's AND and count over all
// words costs less than its merge (about 2 nnz / n steps) and the sets take
// no more than 1 GB. The bits are set on the calling thread in one pass.
// Dense tiles need them whatever their cost (`always`).
static void build_bits(beta_call *c, const vxmatrix *m, bool always) {
  c->bits = NULL;
  const int64_t n_words = ((int64_t)m->n_otus + 63) / 64;
  c->n_words = n_words;
  const double steps = 2.0 * (double)m->nnz / (m->n_samples > 0 ? m->n_samples : 1);
  const double bytes = (double)n_words * 8 * m->n_samples;
  if (m->n_samples < 2 || (!always && (double)n_words > steps) || bytes > 1e9) return;
  uint64_t *bits = (uint64_t *)safe_array((int64_t)m->n_samples * n_words, sizeof(uint64_t));
  memset(bits, 0, (size_t)m->n_samples * (size_t)n_words * sizeof(uint64_t));
  for (int s = 0; s < m->n_samples; s++) {
    uint64_t *row = bits + (int64_t)s * n_words;
    for (int k = m->pos[s]; k < m->pos[s + 1]; k++)
      row[m->otu[k] >> 6] |= (uint64_t)1 << (m->otu[k] & 63);
  }
  c->bits = bits;
  // Integer counts are exact in any order, so the count of taxa stored in
  // both samples equals the merge's c.
  c->shared_taxa = vx_count_both(vx_widest_kernel());
}

// Dense tiles pay when a step's list of taxa, the union of 8 rows and 8
// columns, visited once for their 64 pairs in vector lanes, costs less than
// the 64 merges over the union of each pair's two samples: on tables where
// samples share most of their taxa, or have many taxa of few. The union of
// 16 samples is estimated from 64 groups of the table's own neighbouring
// samples (tiles hold neighbours). The costs per 64 pairs, in microseconds,
// were measured on uniform and skewed tables with the AVX-512 kernels of an
// x86-64 server; only their ratio matters: a taxon of a dense list 0.0185, a window of
// the tile's taxa 0.094 (its bookkeeping), a merge 0.07 plus 0.0026 per
// step. A metric whose term costs a division or a logarithm weighs its
// tiles by its tile_cost (1.7 and 2, measured likewise). Either choice
// gives the same distances.
static bool dense_pays(const vxmatrix *m, double dense_cost) {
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

// One beta diversity computation on a loaded table: the metric chosen and
// set up (normalization, bit sets, lone terms, Gower's ranges) once, then
// run on any set of pairs. C_beta_div runs it once; repeated rarefaction
// (rarefied.cpp) sets it up for every drawn table and runs it on blocks of
// pairs. The record is a registry block of plain data.
struct beta_job {
  beta_call c;
  const vxmatrix *m;
  worker_fn worker, lone, tiles;
  int n_acc, code;
  bool dense_on;
};

beta_job *beta_job_new(vxmatrix *m, int code, int norm_code, double pseudocount, SEXP extra_obj,
                       int n_threads) {
  beta_job *j = (beta_job *)safe_malloc(sizeof(beta_job));
  memset((void *)j, 0, sizeof *j);
  beta_call *c = &j->c;
  if (norm_code != NORM_NONE) normalize(m, norm_code, n_threads, pseudocount);
  j->m = m;
  j->code = code;
  c->n_samples = m->n_samples;
  c->n_otus = m->n_otus;
  c->pos = m->pos;
  c->otu = m->otu;
  c->val = m->val;
  c->clr = m->clr;
  c->q.n_otus = (double)m->n_otus;

  worker_fn worker, lone, tiles;
  int n_acc;
  switch (code) {
    case BETA_BHATTACHARYYA: select_metric<bhattacharyya>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_BRAY: select_metric<bray_curtis>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_CANBERRA: select_metric<canberra>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_CHEBYSHEV:
      if (stores_nan(m)) select_metric<chebyshev_nan>(c, &worker, &lone, &tiles, &n_acc);
      else select_metric<chebyshev>(c, &worker, &lone, &tiles, &n_acc);
      break;
    case BETA_CLARK: select_metric<clark>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_DIVERGENCE: select_metric<divergence>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_EUCLIDEAN: select_metric<euclidean>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_GOWER:
      if (gower_ranges_by_entry(m)) select_metric<gower_by_entry>(c, &worker, &lone, &tiles, &n_acc);
      else select_metric<gower>(c, &worker, &lone, &tiles, &n_acc);
      break;
    case BETA_HAMMING: select_metric<hamming>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_HORN: select_metric<morisita_horn>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_JACCARD: select_metric<jaccard>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_JSD: select_metric<jensen_shannon>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_LORENTZIAN: select_metric<lorentzian>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_MANHATTAN: select_metric<manhattan>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_MINKOWSKI: select_metric<minkowski>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_MORISITA: select_metric<morisita>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_MOTYKA: select_metric<motyka>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_OCHIAI: select_metric<ochiai>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_RUZICKA: select_metric<ruzicka>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_SORENSEN: select_metric<sorensen>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_SQUARED_CHISQ: select_metric<squared_chisq>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_SQUARED_CHORD: select_metric<squared_chord>(c, &worker, &lone, &tiles, &n_acc); break;
    case BETA_WAVE_HEDGES: select_metric<wave_hedges>(c, &worker, &lone, &tiles, &n_acc); break;
    default: Rf_error("Invalid beta diversity algorithm.");
  }
  bool dense_on = false;
  if (c->presence) build_bits(c, m, false);
  // A stored NaN or infinity makes a lone term NaN: every taxon is visited.
  for (int k = 0; c->dense_meet && k < m->nnz; k++) c->dense_meet = R_FINITE(c->val[k]);
  // A stored 0 (left by a transformation such as rclr) is a taxon of the
  // merge whose value is 0: masked tiles would not see it.
  for (int k = 0; c->dense_masked && tiles != NULL && k < m->nnz; k++)
    if (c->val[k] == 0) tiles = NULL;
  if (tiles != NULL && c->clr == NULL && dense_pays(m, c->dense_cost)) {
    build_bits(c, m, true);
    dense_on = c->bits != NULL;
  }
  if (code == BETA_GOWER) c->q.range = gower_ranges_by_entry(m) ? gower_entry_ranges(c) : gower_ranges(c);
  if (code == BETA_MINKOWSKI) {
    const double extra = Rf_asReal(extra_obj);
    c->q.p = extra;
    c->q.r = 1 / extra;
  }
  if (code == BETA_LORENTZIAN) {
    double *memo = (double *)safe_array(LOG_MEMO, sizeof(double));
    for (int d = 0; d < LOG_MEMO; d++) memo[d] = log((double)d + 1);
    c->q.log_memo = memo;
  }
  if (lone != NULL && c->n_samples > 1 && !dense_on) {  // tiles spread their own
    c->lone_a = (double *)safe_array(m->nnz, sizeof(double));
    c->lone_b = (double *)safe_array(m->nnz, sizeof(double));
    run_parallel(lone, n_threads, c->n_samples, c);
  }
  j->worker = worker;
  j->lone = lone;
  j->tiles = tiles;
  j->n_acc = n_acc;
  j->dense_on = dense_on;
  return j;
}

// The distances of the pairs `ps` (whose result, dist and out_offset, is
// set) with `n_threads` threads. Registry blocks it takes (plans, scratch)
// stay until the caller releases them.
void beta_job_run(beta_job *j, const pair_set *ps, int n_threads, bool verbose) {
  beta_call *c = &j->c;
  const vxmatrix *m = j->m;
  c->pairs = *ps;
  c->dist = c->pairs.dist;
  c->out_offset = c->pairs.out_offset;
  const int64_t n_items = c->pairs.n_items;
  const int items = n_items > INT_MAX ? INT_MAX : (int)n_items;
  if (verbose) {
    Rprintf("beta_div(): %s on %d samples x %d taxa, %.0f stored values%s\n", beta_name(j->code),
            c->n_samples, c->n_otus, (double)m->nnz,
            c->clr != NULL ? ", absent taxa valued by log-ratio" : "");
    vx_say_pairs(&c->pairs);
  }
  if (n_items > 0 && j->dense_on) {
    plan_tiles(&c->plan, &c->pairs, DT);
    const int nth = vx_workers(n_threads, c->plan.n_work);
    c->scratch_row = dense_scratch_bytes(j->n_acc);
    char *scratch = (char *)safe_array(nth * (int64_t)c->scratch_row + 64, 1);
    c->scratch = (char *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
    memset(c->scratch, 0, (size_t)nth * c->scratch_row);  // the dense arrays start at zero
    c->kernel = vx_widest_kernel();
    c->next_tile.store(0);
    if (verbose)
      Rprintf("  path: %s tiles of %d x %d samples, %.0f tiles handed out one at a time, "
              "%s kernel, %d workers\n",
              c->dense_masked ? "masked dense" : "dense", DT, DT, (double)c->plan.n_work,
              vx_kernel_name(c->kernel), nth);
    vx_set_units(c->plan.n_work);
    run_parallel(j->tiles, nth, items, c);
  } else if (n_items > 0) {
    plan_blocks(&c->blocks, &c->pairs, pairs_per_block(m));
    if (verbose) {
      if (c->bits != NULL)
        Rprintf("  path: bit sets of the taxa (%s popcount), ", vx_kernel_name(vx_widest_kernel()));
      else
        Rprintf("  path: merge of the two samples' runs, %d pairs in lock step%s, ", (int)IN_FLIGHT,
                c->lone_a != NULL ? ", lone terms cached" : "");
      Rprintf("%.0f blocks of up to %.0f pairs dealt by stride, %d workers\n",
              (double)c->blocks.n_blocks, (double)c->blocks.per_block,
              n_threads > 1 ? n_threads : 1);
    }
    vx_set_units(c->blocks.n_blocks);
    run_parallel(j->worker, n_threads, items, c);
  }
}

extern "C" SEXP C_beta_div(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                           SEXP pairs_obj, SEXP n_threads_obj, SEXP pseudocount_obj,
                           SEXP extra_obj) {
  const int norm_code = Rf_asInteger(norm);
  const double pseudocount = Rf_asReal(pseudocount_obj);
  const int n_threads = Rf_asInteger(n_threads_obj);
  init_n_ptrs(16);
  vxmatrix *m = new_vxmatrix(matrix, margin);
  // Pair numbers index the result: all are checked here, before any worker
  // (normalization's included) runs.
  pair_set pairs;
  read_pairs(&pairs, pairs_obj, m->n_samples);
  beta_job *j = beta_job_new(m, Rf_asInteger(algorithm), norm_code, pseudocount, extra_obj,
                             n_threads);
  SEXP res = pairs_result(&pairs, m->sample_names);
  beta_job_run(j, &pairs, n_threads, vx_verbose());
  free_all();
  UNPROTECT(1);
  return res;
}
