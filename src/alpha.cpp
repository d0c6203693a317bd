// Alpha diversity: one index per sample. Every sum adds its terms in storage
// (ascending taxon) order, so results do not depend on the thread count.
//
// The indices of relative abundance (Berger-Parker, inverse Simpson, Shannon,
// Gini-Simpson) expect each sample to sum to 1, which relative-abundance
// normalization provides; the count-based ones (Brillouin, Margalef,
// McIntosh, Menhinick, observed richness) expect raw counts. Hill numbers
// and the evenness indices built on Shannon and Simpson (Pielou, Simpson's
// evenness, Heip) are of relative abundance too, and go through the very
// functions of those indices, so that Hill numbers of order 0, 1 and 2 are
// observed richness, exp(Shannon) and inverse Simpson to the bit.
#include "vornix.h"

#include <math.h>
#include <string.h>

#include <algorithm>

// What the workers of one index read: the table, the result and the set-up
// of the estimators that take a parameter or scratch. The entry builds it;
// workers get it as args->ctx.
typedef struct {
  int n_samples;
  const int *pos;
  const int *otu;
  const double *val;
  double *result;
  int64_t ace_len;          // tally row length: cutoff + 1
  double *ace_tally;        // one tally row per worker
  const tree_node *nodes;   // Faith's PD: tree records
  int n_edges;
  unsigned char *pd_flags;  // one row of edge flags per worker
  double fisher_scale;      // 10^digits
  int fisher_full;          // 1: to full precision, digits unused
  double hill_q;            // order of the Hill numbers
  int64_t strong_len;       // sort row length: the longest sample
  double *strong_rows;      // one sort row per worker
} alpha_call;

// Samples per progress report (cheap indices take nanoseconds per sample);
// the cancel flag, a plain load, is read after every sample, since some
// indices (ACE with a large cutoff) take milliseconds per sample.
enum { ALPHA_BATCH = 256 };

// Applies the index F to each of this worker's samples (F gets the call's
// set-up, the sample's first storage position, its number of stored values
// and the worker's index, for indices that need the sample's taxa or a
// scratch row of their worker); empty samples are NA for every index.
template <double (*F)(const alpha_call *c, int first, int S, int tid)>
static void *alpha_row_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const alpha_call *c = (const alpha_call *)w->ctx;
  const int n_samples = c->n_samples;
  const int *pos = c->pos;
  double *result = c->result;
  int k = 0;
  for (int s = w->tid; s < n_samples; s += w->n_threads) {
    int a = pos[s], S = pos[s + 1] - a;
    result[s] = S == 0 ? R_NaReal : F(c, a, S, w->tid);
    if (++k == ALPHA_BATCH) {
      vx_tick(w->tid, k);
      k = 0;
    }
    if (vx_cancelled()) return NULL;
  }
  vx_tick(w->tid, k);
  return NULL;
}

// Most indices read only the sample's values, some also the call's set-up
// (a parameter): the same worker, through these adapters (inlined).
template <double (*F)(const double *x, int S)>
static inline double values_only(const alpha_call *c, int first, int S, int) {
  return F(c->val + first, S);
}
template <double (*F)(const alpha_call *c, const double *x, int S)>
static inline double with_setup(const alpha_call *c, int first, int S, int) {
  return F(c, c->val + first, S);
}
template <double (*F)(const double *x, int S)>
static void *alpha_worker(void *arg) {
  return alpha_row_worker<values_only<F>>(arg);
}
template <double (*F)(const alpha_call *c, const double *x, int S)>
static void *alpha_param_worker(void *arg) {
  return alpha_row_worker<with_setup<F>>(arg);
}

static inline double sum_of(const double *x, int S) {
  double n = 0;
  for (int i = 0; i < S; i++) n += x[i];
  return n;
}

static inline double sum_sq(const double *x, int S) {
  double q = 0;
  for (int i = 0; i < S; i++) q += x[i] * x[i];
  return q;
}

// Berger & Parker (1970): the largest value; negative values and NaN never
// exceed the running maximum, which starts at 0.
static double berger_parker(const double *x, int S) {
  double m = 0;
  for (int i = 0; i < S; i++)
    if (x[i] > m) m = x[i];
  return m;
}

// lgamma() stores the sign of the gamma function in the global `signgam`,
// a data race when workers run concurrently; lgamma_r() returns the same
// value and keeps the sign local.
static inline double log_gamma(double x) {
  int sign;
  return lgamma_r(x, &sign);
}

// Brillouin (1956): (ln N! - sum ln x_i!) / N.
static double brillouin(const double *x, int S) {
  double n = 0, lf = 0;
  for (int i = 0; i < S; i++) {
    n += x[i];
    lf += log_gamma(x[i] + 1);
  }
  return (log_gamma(n + 1) - lf) / n;
}

static double inv_simpson(const double *x, int S) { return 1 / sum_sq(x, S); }

// Margalef (1958): (S - 1) / ln N.
static double margalef(const double *x, int S) { return (S - 1) / log(sum_of(x, S)); }

// McIntosh (1967): (N - sqrt(sum x_i^2)) / (N - sqrt(N)).
static double mcintosh(const double *x, int S) {
  double n = 0, q = 0;
  for (int i = 0; i < S; i++) {
    n += x[i];
    q += x[i] * x[i];
  }
  return (n - sqrt(q)) / (n - sqrt(n));
}

// Menhinick (1964): S / sqrt(N).
static double menhinick(const double *x, int S) { return S / sqrt(sum_of(x, S)); }

static double observed(const double *, int S) { return (double)S; }

// Shannon (1948): -sum p_i ln p_i, negated once the sum is complete.
static double shannon(const double *x, int S) {
  double h = 0;
  for (int i = 0; i < S; i++) h += x[i] * log(x[i]);
  return -h;
}

// Gini-Simpson: 1 - sum p_i^2.
static double gini_simpson(const double *x, int S) { return 1 - sum_sq(x, S); }

// Hill (1973) numbers, the effective number of taxa of order q:
// (sum p_i^q)^(1 / (1 - q)). Its limits and special orders are the indices
// they equal, computed by those indices' own functions: q = 0 richness,
// q = 1 exp(Shannon), q = 2 inverse Simpson, q = Inf 1 / max p_i.
static double hill(const alpha_call *c, const double *x, int S) {
  const double q = c->hill_q;
  if (q == 0) return observed(x, S);
  if (q == 1) return exp(shannon(x, S));
  if (q == 2) return inv_simpson(x, S);
  if (q == INFINITY) return 1 / berger_parker(x, S);
  double d = 0;
  for (int i = 0; i < S; i++) d += pow(x[i], q);
  return pow(d, 1 / (1 - q));
}

// Pielou (1966) evenness J = H / ln S; 0/0 = NaN for a single taxon.
static double pielou_e(const double *x, int S) { return shannon(x, S) / log((double)S); }

// Simpson's evenness (Smith & Wilson 1996): (1 / sum p_i^2) / S.
static double simpson_e(const double *x, int S) { return inv_simpson(x, S) / (double)S; }

// Heip (1974) evenness: (e^H - 1) / (S - 1); 0/0 = NaN for a single taxon.
static double heip_e(const double *x, int S) { return (exp(shannon(x, S)) - 1) / (double)(S - 1); }

// McIntosh evenness (Pielou 1975; as abdiv and scikit-bio compute it):
// sqrt(sum x_i^2) / sqrt((N - S + 1)^2 + S - 1), on counts.
static double mcintosh_e(const double *x, int S) {
  double n = 0, q = 0;
  for (int i = 0; i < S; i++) {
    n += x[i];
    q += x[i] * x[i];
  }
  double d = n - (double)S + 1;
  return sqrt(q) / sqrt(d * d + (double)S - 1);
}

// Good (1953) coverage: 1 - F1 / N, F1 the number of singletons.
static double goods_coverage(const double *x, int S) {
  double f1 = 0, n = 0;
  for (int i = 0; i < S; i++) {
    if (x[i] == 1.0) f1 += 1;
    n += x[i];
  }
  return 1 - f1 / n;
}

// F1 and F2, the numbers of taxa seen exactly once and exactly twice.
static inline void singletons_doubletons(const double *x, int S, double *f1, double *f2) {
  double a = 0, b = 0;
  for (int i = 0; i < S; i++) {
    if (x[i] == 1.0)
      a += 1;
    else if (x[i] == 2.0)
      b += 1;
  }
  *f1 = a;
  *f2 = b;
}

// Chao (1984): S + F1^2 / (2 F2). No bias correction: F2 = 0 gives +Inf (or
// NaN when F1 = 0).
static double chao1(const double *x, int S) {
  double f1, f2;
  singletons_doubletons(x, S, &f1, &f2);
  return (double)S + (f1 * f1) / (f2 + f2);
}

// Bias-corrected Chao1 (Chao 1987, as vegan's estimateR() computes it):
// S + F1 (F1 - 1) / (F2 + 1) / 2, finite for every sample.
static double chao1_bc(const double *x, int S) {
  double f1, f2;
  singletons_doubletons(x, S, &f1, &f2);
  return (double)S + f1 * (f1 - 1) / (f2 + 1) / 2;
}

// Alroy (2018), squares estimator: S + F1^2 sum x_i^2 / (N^2 - S F1).
static double squares(const double *x, int S) {
  double f1 = 0, n = 0, q = 0;
  for (int i = 0; i < S; i++) {
    if (x[i] == 1.0) f1 += 1;
    n += x[i];
    q += x[i] * x[i];
  }
  double d = n * n - (double)S * f1;
  if (d == 0) return INFINITY;
  return (double)S + (f1 * f1 * q) / d;
}

// Fisher, Corbet & Williams (1943): the alpha that solves
// S = alpha ln(1 + N / alpha), by bracketing and bisection until both
// bounds round to the same multiple of 10^-digits. Bisection also stops
// when the midpoint no longer moves (the bounds are neighbouring doubles),
// which ends it for any number of digits. At full precision only that stop
// ends it, and the bound whose f is nearer S is the result.
static double fisher(const alpha_call *c, const double *x, int S) {
  const int fisher_full = c->fisher_full;
  double n = sum_of(x, S), s = (double)S, scale = c->fisher_scale;
  if (n == s) return INFINITY;
  auto f = [n](double a) { return log(n / a + 1) * a; };
  double hi = 16, lo = 2;
  while (f(lo) > s) {
    hi = lo;
    lo = lo * 0.5;
  }
  while (s > f(hi)) {
    lo = hi;
    hi = hi + hi;
  }
  double hr = round(hi * scale), lr = round(lo * scale);
  for (;;) {
    if (lr == hr && !fisher_full) return hr / scale;
    double mid = (hi + lo) * 0.5;
    if (mid == lo || mid == hi) {
      if (!fisher_full) return hr / scale;
      return fabs(f(lo) - s) < fabs(f(hi) - s) ? lo : hi;
    }
    double mr = round(scale * mid);
    if (f(mid) > s) {
      hi = mid;
      hr = mr;
    } else {
      lo = mid;
      lr = mr;
    }
  }
}

// Chao & Lee (1992), abundance-based coverage estimator. Values count by
// their ceiling; those up to the cutoff are rare and tallied by abundance.
// A value whose ceiling is negative or NaN has no abundance class: the
// sample gives NaN. A ceiling above the cutoff (however large) is abundant.
static double ace(const alpha_call *ac, int first, int S, int tid) {
  const int64_t ace_len = ac->ace_len;
  const double *val = ac->val;
  double *cell = ac->ace_tally + (size_t)tid * (size_t)ace_len;
  for (int64_t k = 0; k < ace_len; k++) cell[k] = 0;
  double s_rare = 0, s_abund = 0, n_rare = 0;
  for (int i = first; i < first + S; i++) {
    double c = ceil(val[i]);
    if (!(c >= 0)) return NAN;
    if (c < (double)ace_len) {
      int k = (int)c;
      cell[k] += 1;
      s_rare += 1;
      n_rare += k;
    } else {
      s_abund += 1;
    }
  }
  double sigma = 0;
  for (int64_t i = 1; i < ace_len; i++) sigma += (double)(i * (i - 1)) * cell[i];
  double f1 = cell[1];
  double c_ace = 1 - f1 / n_rare;
  double gamma2 = (sigma * s_rare) / ((c_ace * n_rare) * (n_rare - 1)) - 1;
  if (gamma2 < 0) gamma2 = 0;
  return (s_rare / c_ace + s_abund) + (gamma2 * f1) / c_ace;
}

// Faith (1992): total branch length of the union of the paths from the
// sample's taxa to the root. A walk stops at the first edge that an earlier
// walk of the sample counted, since every edge above it is counted too.
static double faith(const alpha_call *c, int first, int S, int tid) {
  const int n_edges = c->n_edges;
  const int *otu = c->otu;
  const tree_node *nodes = c->nodes;
  unsigned char *flag = c->pd_flags + (size_t)tid * (size_t)n_edges;
  memset(flag, 0, (size_t)n_edges);
  double x = 0;
  for (int i = first; i < first + S; i++) {
    for (int r = otu[i]; r >= 0; r = nodes[r].parent) {
      int e = nodes[r].edge;
      if (flag[e]) break;
      flag[e] = 1;
      x += nodes[r].length;
    }
  }
  return x;
}

// Strong (2002) dominance: max over i of (b_i / N - i / S), b_i the sum of
// the i largest values. The values are sorted in the worker's row; ties do
// not change the partial sums, so the result does not depend on the order of
// equal values. A NaN value (which would leave the order undefined) makes
// the sample NaN, as its sum is.
static double strong(const alpha_call *c, int first, int S, int tid) {
  const double *val = c->val;
  double *row = c->strong_rows + (size_t)tid * (size_t)c->strong_len;
  double n = 0;
  for (int i = 0; i < S; i++) {
    row[i] = val[first + i];
    n += row[i];
  }
  if (isnan(n)) return n;
  std::sort(row, row + S);
  double b = 0, d = -INFINITY;
  for (int i = 1; i <= S; i++) {
    b += row[S - i];
    double v = b / n - (double)i / (double)S;
    if (v > d) d = v;
  }
  return d;
}

// Selects the worker of index `code` for the loaded matrix `m` and sets up
// its parameters and scratch from `extra`. Scratch blocks are listed in
// `scratch` (up to 3, the others NULL) so that a caller computing several
// indices can release them. `drop_otu`: ACE does not read the taxa, so a
// single index may release them.
static worker_fn select_index(alpha_call *c, int code, SEXP extra, vxmatrix *m, int n_threads,
                              int drop_otu, void **scratch) {
  scratch[0] = scratch[1] = scratch[2] = NULL;
  c->otu = m->otu;
  switch (code) {
    case ALPHA_ACE: {
      int cutoff = Rf_asInteger(extra);
      if (cutoff == NA_INTEGER || cutoff < 1)
        Rf_error("The ACE cutoff must be a whole number of at least 1.");
      c->ace_len = (int64_t)cutoff + 1;
      c->ace_tally = (double *)safe_array((int64_t)n_threads * c->ace_len, sizeof(double));
      scratch[0] = c->ace_tally;
      if (drop_otu) {
        m->otu = (int *)maybe_free_one(m->otu);  // not read by ACE
        c->otu = NULL;
      }
      return alpha_row_worker<ace>;
    }
    case ALPHA_BERGER_PARKER: return alpha_worker<berger_parker>;
    case ALPHA_BRILLOUIN: return alpha_worker<brillouin>;
    case ALPHA_CHAO1: return alpha_worker<chao1>;
    case ALPHA_FAITH: {
      vxtree *t = new_vxtree(extra);
      // Taxon t walks from tip record t: the table may not reach past the tips.
      check_tree_taxa(extra, t, m->n_otus);
      c->nodes = t->nodes;
      c->n_edges = t->n_edges;
      c->pd_flags = (unsigned char *)safe_array((int64_t)n_threads * c->n_edges, 1);
      scratch[0] = c->pd_flags;
      scratch[1] = t->nodes;
      scratch[2] = t;
      return alpha_row_worker<faith>;
    }
    case ALPHA_FISHER: {
      int digits = Rf_asInteger(extra);
      c->fisher_full = digits == NA_INTEGER;
      c->fisher_scale = c->fisher_full ? 1.0 : pow(10.0, (double)digits);
      return alpha_param_worker<fisher>;
    }
    case ALPHA_INV_SIMPSON: return alpha_worker<inv_simpson>;
    case ALPHA_MARGALEF: return alpha_worker<margalef>;
    case ALPHA_MCINTOSH: return alpha_worker<mcintosh>;
    case ALPHA_MENHINICK: return alpha_worker<menhinick>;
    case ALPHA_OBSERVED: return alpha_worker<observed>;
    case ALPHA_SHANNON: return alpha_worker<shannon>;
    case ALPHA_SIMPSON: return alpha_worker<gini_simpson>;
    case ALPHA_SQUARES: return alpha_worker<squares>;
    case ALPHA_CHAO1_BC: return alpha_worker<chao1_bc>;
    case ALPHA_HILL: {
      c->hill_q = Rf_asReal(extra);
      if (!(c->hill_q >= 0))
        Rf_error("The order of Hill numbers must be a number of at least 0.");
      return alpha_param_worker<hill>;
    }
    case ALPHA_PIELOU_E: return alpha_worker<pielou_e>;
    case ALPHA_SIMPSON_E: return alpha_worker<simpson_e>;
    case ALPHA_HEIP_E: return alpha_worker<heip_e>;
    case ALPHA_MCINTOSH_E: return alpha_worker<mcintosh_e>;
    case ALPHA_STRONG: {
      int longest = 0;
      for (int s = 0; s < m->n_samples; s++)
        if (m->pos[s + 1] - m->pos[s] > longest) longest = m->pos[s + 1] - m->pos[s];
      c->strong_len = longest;
      c->strong_rows = (double *)safe_array((int64_t)n_threads * c->strong_len, sizeof(double));
      scratch[0] = c->strong_rows;
      return alpha_row_worker<strong>;
    }
    case ALPHA_GOODS_COVERAGE: return alpha_worker<goods_coverage>;
    default: Rf_error("Invalid alpha diversity algorithm.");
  }
}

// The matrix as the workers read it.
static void use_matrix(alpha_call *c, const vxmatrix *m) {
  c->n_samples = m->n_samples;
  c->pos = m->pos;
  c->otu = m->otu;
  c->val = m->val;
}

// Workers beyond the number of samples would idle: scratch rows are sized
// by the workers that can run, and there is always one.
static int usable_threads(int n_threads, int n_samples) {
  if (n_threads > n_samples) n_threads = n_samples;
  return n_threads < 1 ? 1 : n_threads;
}

extern "C" SEXP C_alpha_div(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                            SEXP n_threads_obj, SEXP extra) {
  init_n_ptrs(10);
  int norm_code = Rf_asInteger(norm);
  int n_threads = Rf_asInteger(n_threads_obj);
  vxmatrix *m = new_vxmatrix(matrix, margin);
  if (norm_code != NORM_NONE) normalize(m, norm_code, n_threads, 0);
  alpha_call c;
  memset(&c, 0, sizeof c);
  use_matrix(&c, m);
  n_threads = usable_threads(n_threads, c.n_samples);

  void *scratch[3];
  worker_fn worker = select_index(&c, Rf_asInteger(algorithm), extra, m, n_threads, 1, scratch);

  SEXP res = PROTECT(Rf_allocVector(REALSXP, c.n_samples));
  Rf_setAttrib(res, R_NamesSymbol, m->sample_names);
  c.result = REAL(res);
  run_parallel(worker, n_threads, c.n_samples, &c);
  free_all();
  UNPROTECT(1);
  return res;
}

// The one normalization of the indices of a call (NORM_NONE when none is
// normalized): indices computed from one loaded table share it.
int shared_normalization(const int *norm, int n_index) {
  int norm_code = NORM_NONE;
  for (int i = 0; i < n_index; i++) {
    if (norm[i] == NORM_NONE) continue;
    if (norm_code != NORM_NONE && norm[i] != norm_code)
      Rf_error("All normalized indices of one call must share their normalization.");
    norm_code = norm[i];
  }
  return norm_code;
}

// Several indices of one table, which is loaded once: `codes` (integers),
// `norms` (a normalization code per index: 0, or one code shared by all the
// indices that are normalized) and `extras` (a list, the extra argument of
// each index). The indices on raw values are computed first; the table is
// then normalized in place, once, for the others. Each result is the one
// C_alpha_div gives for its index alone. Returns a list of the results, in
// the order of `codes`.
extern "C" SEXP C_alpha_div_many(SEXP codes, SEXP matrix, SEXP margin, SEXP norms,
                                 SEXP n_threads_obj, SEXP extras) {
  init_n_ptrs(16);
  if (TYPEOF(codes) != INTSXP || TYPEOF(norms) != INTSXP || TYPEOF(extras) != VECSXP ||
      Rf_xlength(norms) != Rf_xlength(codes) || Rf_xlength(extras) != Rf_xlength(codes))
    Rf_error("Codes, normalizations and extra arguments must be given one per index.");
  const int n_index = (int)Rf_xlength(codes);
  const int *code = INTEGER(codes), *norm = INTEGER(norms);
  const int norm_code = shared_normalization(norm, n_index);
  int n_threads = Rf_asInteger(n_threads_obj);
  vxmatrix *m = new_vxmatrix(matrix, margin);

  SEXP out = PROTECT(Rf_allocVector(VECSXP, n_index));
  double **cols = (double **)safe_array(n_index, sizeof(double *));
  for (int i = 0; i < n_index; i++) {
    SEXP res = Rf_allocVector(REALSXP, m->n_samples);
    SET_VECTOR_ELT(out, i, res);
    Rf_setAttrib(res, R_NamesSymbol, m->sample_names);
    cols[i] = REAL(res);
  }
  alpha_values(m, n_index, code, norm, norm_code, extras, n_threads, cols);
  free_all();
  UNPROTECT(1);
  return out;
}

// The indices `code` (normalized by `norm[i]`: 0, or the one code
// `norm_code` shared by all normalized indices) of the loaded table `m` into
// out[i], n_samples values each. The indices on raw values come first; the
// table is then normalized in place, once, for the others. Each index gets
// the values C_alpha_div gives for it alone. Scratch is released as it goes.
void alpha_values(vxmatrix *m, int n_index, const int *code, const int *norm, int norm_code,
                  SEXP extras, int n_threads, double *const *out) {
  alpha_call c;
  memset(&c, 0, sizeof c);
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      int any = 0;
      for (int i = 0; i < n_index; i++) any |= norm[i] != 0;
      if (!any) break;
      normalize(m, norm_code, n_threads, 0);
    }
    use_matrix(&c, m);
    const int threads = usable_threads(n_threads, c.n_samples);
    for (int i = 0; i < n_index; i++) {
      if ((norm[i] != 0) != (pass == 1)) continue;
      void *scratch[3];
      worker_fn worker =
          select_index(&c, code[i], VECTOR_ELT(extras, i), m, threads, 0, scratch);
      c.result = out[i];
      run_parallel(worker, threads, c.n_samples, &c);
      for (int j = 0; j < 3; j++) free_one(scratch[j]);
    }
  }
}
