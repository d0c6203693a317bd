// Alpha diversity: one index per sample. Every sum adds its terms in storage
// (ascending taxon) order, so results do not depend on the thread count.
//
// The indices of relative abundance (Berger-Parker, inverse Simpson, Shannon,
// Gini-Simpson) expect each sample to sum to 1, which relative-abundance
// normalization provides; the count-based ones (Brillouin, Margalef,
// McIntosh, Menhinick, observed richness) expect raw counts.
#include "vornix.h"

#include <math.h>

static int n_samples;
static const int *pos;
static const int *otu;
static const double *val;
static double *result;

// Applies the per-sample index F to each of this worker's samples; empty
// samples are NA for every index.
template <double (*F)(const double *x, int S)>
static void *alpha_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  for (int s = w->tid; s < n_samples; s += w->n_threads) {
    int a = pos[s], S = pos[s + 1] - a;
    result[s] = S == 0 ? R_NaReal : F(val + a, S);
  }
  return NULL;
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

// Brillouin (1956): (ln N! - sum ln x_i!) / N.
static double brillouin(const double *x, int S) {
  double n = 0, lf = 0;
  for (int i = 0; i < S; i++) {
    n += x[i];
    lf += lgamma(x[i] + 1);
  }
  return (lgamma(n + 1) - lf) / n;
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

extern "C" SEXP C_alpha_div(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                            SEXP n_threads_obj, SEXP extra) {
  init_n_ptrs(10);
  int norm_code = Rf_asInteger(norm);
  int n_threads = Rf_asInteger(n_threads_obj);
  (void)extra;
  vxmatrix *m = new_vxmatrix(matrix, margin);
  if (norm_code != 0) normalize(m, norm_code, n_threads, 0);
  n_samples = m->n_samples;
  pos = m->pos;
  otu = m->otu;
  val = m->val;

  worker_fn worker;
  switch (Rf_asInteger(algorithm)) {
    case 2: worker = alpha_worker<berger_parker>; break;
    case 3: worker = alpha_worker<brillouin>; break;
    case 7: worker = alpha_worker<inv_simpson>; break;
    case 8: worker = alpha_worker<margalef>; break;
    case 9: worker = alpha_worker<mcintosh>; break;
    case 10: worker = alpha_worker<menhinick>; break;
    case 11: worker = alpha_worker<observed>; break;
    case 12: worker = alpha_worker<shannon>; break;
    case 13: worker = alpha_worker<gini_simpson>; break;
    default: Rf_error("Invalid alpha diversity algorithm.");
  }

  SEXP res = PROTECT(Rf_allocVector(REALSXP, n_samples));
  Rf_setAttrib(res, R_NamesSymbol, m->sample_names);
  result = REAL(res);
  run_parallel(worker, n_threads, n_samples);
  free_all();
  UNPROTECT(1);
  return res;
}
