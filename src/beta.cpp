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
// in both modes.
#include "vornix.h"

#include <limits.h>
#include <math.h>
#include <string.h>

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
static const int64_t *pairs;  // distinct listed pair numbers; NULL for all pairs
static int64_t n_items;
static double *otu_range;
static double extra;

namespace {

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
  const metric_params &q;
  explicit value_metric(const metric_params &q) : q(q) {}
};

struct presence_metric {
  static constexpr bool presence = true;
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
    double r = q.range[t];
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
  double s = 0;
  void add(double x, double y, int) {
    if (x != 0) s += x * log((x + x) / (x + y));
    if (y != 0) s += y * log((y + y) / (x + y));
  }
  double result() const { return 0.5 * s; }
};

struct lorentzian : value_metric {
  using value_metric::value_metric;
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
  double s = 0;
  void add(double x, double y, int) { s += pow(fabs(x - y), q.p); }
  double result() const { return pow(s, q.r); }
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
    if (x < y) {
      lo += x;
      hi += y;
    } else {
      lo += y;
      hi += x;
    }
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
  double s = 0;
  void add(double x, double y, int) { s += (sqrt(x) - sqrt(y)) * (sqrt(x) - sqrt(y)); }
  double result() const { return s; }
};

struct wave_hedges : value_metric {
  using value_metric::value_metric;
  double s = 0;
  void add(double x, double y, int) { s += y < x ? (x - y) / x : (y - x) / y; }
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
// interface: step() takes one merge step while both runs have entries left,
// finish() completes the walk and returns the distance. A worker advances
// two independent walks in lock step, so that the processor overlaps their
// dependency chains; the terms of each pair keep their own order.

// Bitwise select without a branch: which run advances is data-dependent and
// unpredictable, so a branch would mispredict on about every other taxon.
static inline double pick(bool c, double x, double y) {
  uint64_t ux, uy;
  memcpy(&ux, &x, sizeof ux);
  memcpy(&uy, &y, sizeof uy);
  const uint64_t mask = -(uint64_t)c;
  const uint64_t r = (ux & mask) | (uy & ~mask);
  double d;
  memcpy(&d, &r, sizeof d);
  return d;
}

// Value merge: the term of every taxon stored in either sample, in ascending
// taxon order (x from a, y from b, an absent entry taking its sample's
// absent value), then, after log-ratio normalization, one term per taxon
// stored in neither.
template <class M>
struct value_walk {
  M acc;
  int a, b, ia, ea, ib, eb, u;
  double za, zb;
  value_walk(int a, int b, const metric_params &q)
      : acc(q), a(a), b(b), ia(pos[a]), ea(pos[a + 1]), ib(pos[b]), eb(pos[b + 1]), u(0),
        za(clr ? clr[a] : 0), zb(clr ? clr[b] : 0) {}
  bool both_left() const { return ia < ea && ib < eb; }
  // The lower taxon's sample (or both, when equal) gives its stored value
  // and advances; the other gives its absent value.
  ALWAYS_INLINE void step() {
    const int ta = otu[ia], tb = otu[ib];
    const bool la = ta <= tb, lb = tb <= ta;
    acc.add(pick(la, val[ia], za), pick(lb, val[ib], zb), ta < tb ? ta : tb);
    ia += la;
    ib += lb;
    u++;
  }
  ALWAYS_INLINE double finish() {
    while (both_left()) step();
    for (; ia < ea; ia++, u++) acc.add(val[ia], zb, otu[ia]);
    for (; ib < eb; ib++, u++) acc.add(za, val[ib], otu[ib]);
    if (clr) {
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
template <class M>
struct presence_walk {
  int ia, ea, ib, eb, c;
  double na, nb;
  presence_walk(int a, int b, const metric_params &)
      : ia(pos[a]), ea(pos[a + 1]), ib(pos[b]), eb(pos[b + 1]), c(0), na(ea - ia), nb(eb - ib) {}
  bool both_left() const { return ia < ea && ib < eb; }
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

template <class M>
using walk_of = typename std::conditional<M::presence, presence_walk<M>, value_walk<M>>::type;

}  // namespace

// Distances of two pairs, their walks advanced together.
template <class M>
static inline void two_distances(int a1, int b1, int a2, int b2, const metric_params &q,
                                 double *d1, double *d2) {
  walk_of<M> w1(a1, b1, q), w2(a2, b2, q);
  while (w1.both_left() && w2.both_left()) {
    w1.step();
    w2.step();
  }
  *d1 = w1.finish();
  *d2 = w2.finish();
}

template <class M>
static inline double one_distance(int a, int b, const metric_params &q) {
  walk_of<M> w(a, b, q);
  return w.finish();
}

// All pairs: position k of the result goes to worker k mod n_threads; each
// worker jumps straight to its first position within every column of the
// triangle and takes its positions two at a time. Listed pairs: list
// entries tid, tid + n_threads, ..., also two at a time.
template <class M>
static void *beta_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const int64_t nt = w->n_threads, tid = w->tid;
  metric_params q;
  q.p = extra;
  q.r = 1 / extra;
  q.range = otu_range;
  if (pairs == NULL) {
    for (int a = 0; a + 1 < n_samples; a++) {
      const int64_t k0 = dist_col_start(a, n_samples) - a - 1;  // position of (a, b) is k0 + b
      int64_t b = a + 1 + ((tid - (k0 + a + 1) % nt) % nt + nt) % nt;
      for (; b + nt < n_samples; b += 2 * nt)
        two_distances<M>(a, (int)b, a, (int)(b + nt), q, dist + k0 + b, dist + k0 + b + nt);
      if (b < n_samples) dist[k0 + b] = one_distance<M>(a, (int)b, q);
    }
  } else {
    int64_t e = tid;
    for (; e + nt < n_items; e += 2 * nt) {
      int a1, b1, a2, b2;
      decode_pair(pairs[e], n_samples, &a1, &b1);
      decode_pair(pairs[e + nt], n_samples, &a2, &b2);
      two_distances<M>(a1, b1, a2, b2, q, dist + pairs[e] - 1, dist + pairs[e + nt] - 1);
    }
    if (e < n_items) {
      int a, b;
      decode_pair(pairs[e], n_samples, &a, &b);
      dist[pairs[e] - 1] = one_distance<M>(a, b, q);
    }
  }
  return NULL;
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

// ---- entry ----

extern "C" SEXP C_beta_div(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                           SEXP pairs_obj, SEXP n_threads_obj, SEXP pseudocount_obj,
                           SEXP extra_obj) {
  const int norm_code = Rf_asInteger(norm);
  const double pseudocount = Rf_asReal(pseudocount_obj);
  const int n_threads = Rf_asInteger(n_threads_obj);
  init_n_ptrs(10);
  vxmatrix *m = new_vxmatrix(matrix, margin);
  const int64_t n_pairs = dist_n_pairs(m->n_samples);
  // Listed pair numbers index the result: all are checked here, before any
  // worker (normalization's included) runs.
  if (!Rf_isNull(pairs_obj)) check_pair_numbers(pairs_obj, n_pairs);
  if (norm_code != 0) normalize(m, norm_code, n_threads, pseudocount);
  n_samples = m->n_samples;
  n_otus = m->n_otus;
  pos = m->pos;
  otu = m->otu;
  val = m->val;
  clr = m->clr;
  otu_range = NULL;
  extra = 0;

  worker_fn worker;
  const int code = Rf_asInteger(algorithm);
  switch (code) {
    case 1: worker = beta_worker<bhattacharyya>; break;
    case 2: worker = beta_worker<bray_curtis>; break;
    case 3: worker = beta_worker<canberra>; break;
    case 4: worker = beta_worker<chebyshev>; break;
    case 6: worker = beta_worker<clark>; break;
    case 7: worker = beta_worker<divergence>; break;
    case 8: worker = beta_worker<euclidean>; break;
    case 9: worker = beta_worker<gower>; break;
    case 10: worker = beta_worker<hamming>; break;
    case 11: worker = beta_worker<morisita_horn>; break;
    case 12: worker = beta_worker<jaccard>; break;
    case 13: worker = beta_worker<jensen_shannon>; break;
    case 14: worker = beta_worker<lorentzian>; break;
    case 15: worker = beta_worker<manhattan>; break;
    case 16: worker = beta_worker<minkowski>; break;
    case 17: worker = beta_worker<morisita>; break;
    case 18: worker = beta_worker<motyka>; break;
    case 19: worker = beta_worker<ochiai>; break;
    case 20: worker = beta_worker<ruzicka>; break;
    case 21: worker = beta_worker<sorensen>; break;
    case 22: worker = beta_worker<squared_chisq>; break;
    case 23: worker = beta_worker<squared_chord>; break;
    case 24: worker = beta_worker<wave_hedges>; break;
    default: Rf_error("Invalid beta diversity algorithm.");
  }
  if (code == 9) otu_range = gower_ranges();
  if (code == 16) extra = Rf_asReal(extra_obj);

  SEXP res = new_dist_result(n_samples, m->sample_names);
  dist = REAL(res);

  if (Rf_isNull(pairs_obj)) {
    pairs = NULL;
    n_items = n_pairs;
  } else {
    for (int64_t k = 0; k < n_pairs; k++) dist[k] = R_NaReal;
    pairs = distinct_pairs(pairs_obj, dist, &n_items);
  }
  if (n_items > 0) run_parallel(worker, n_threads, n_items > INT_MAX ? INT_MAX : (int)n_items);
  free_all();
  UNPROTECT(1);
  return res;
}
