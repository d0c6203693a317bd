/* Reference sums for bench_accuracy.R: the sums of squares of PERMANOVA and
 * the squared distances to group centroids of packed distances, in long
 * double (64-bit significand on x86-64) with Neumaier's compensated
 * summation, so that their error is far below that of any double sum.
 * Built by the script with R CMD SHLIB and loaded with dyn.load(). */
#include <R.h>
#include <Rinternals.h>

typedef struct { long double s, c; } acc_t;

static void add(acc_t *a, long double x) {
  long double t = a->s + x;
  if (fabsl(a->s) >= fabsl(x)) a->c += (a->s - t) + x; else a->c += (x - t) + a->s;
  a->s = t;
}
static long double val(const acc_t *a) { return a->s + a->c; }

/* d: packed "dist" of n samples; g: 0-based groups; x: a covariate (or
 * NULL). Returns c(total, within, model, covariate SS): total = sum d^2 / n,
 * within = sum_g W_g / n_g, model = total - within, covariate SS =
 * -sum_{a<b} d^2 xc_a xc_b / sum xc^2 for the centred covariate xc. */
SEXP ref_permanova(SEXP d_, SEXP g_, SEXP ng_, SEXP x_) {
  const double *d = REAL(d_);
  const int *g = INTEGER(g_);
  const int n = LENGTH(g_), ng = asInteger(ng_);
  acc_t tot = {0, 0}, cov = {0, 0};
  acc_t *w = (acc_t *)R_alloc(ng, sizeof(acc_t));
  long double *size = (long double *)R_alloc(ng, sizeof(long double));
  long double *xc = (long double *)R_alloc(n, sizeof(long double));
  for (int j = 0; j < ng; j++) { w[j].s = w[j].c = 0; size[j] = 0; }
  for (int i = 0; i < n; i++) size[g[i]] += 1;
  int has_x = !isNull(x_);
  acc_t xs = {0, 0}, xx = {0, 0};
  if (has_x) {
    const double *x = REAL(x_);
    for (int i = 0; i < n; i++) add(&xs, x[i]);
    long double m = val(&xs) / n;
    for (int i = 0; i < n; i++) { xc[i] = x[i] - m; add(&xx, xc[i] * xc[i]); }
  }
  R_xlen_t k = 0;
  for (int a = 0; a < n; a++)
    for (int b = a + 1; b < n; b++, k++) {
      long double s = (long double)d[k] * d[k];
      add(&tot, s);
      if (g[a] == g[b]) add(&w[g[a]], s);
      if (has_x) add(&cov, -s * xc[a] * xc[b]);
    }
  acc_t within = {0, 0};
  for (int j = 0; j < ng; j++) add(&within, val(&w[j]) / size[j]);
  SEXP out = PROTECT(allocVector(REALSXP, 4));
  long double t = val(&tot) / n, wi = val(&within);
  REAL(out)[0] = (double)t;
  REAL(out)[1] = (double)wi;
  REAL(out)[2] = (double)(t - wi);
  REAL(out)[3] = has_x ? (double)(val(&cov) / val(&xx)) : NA_REAL;
  UNPROTECT(1);
  return out;
}

/* Squared distances to group centroids: S_i / n_g - T_g / n_g^2. */
SEXP ref_centroid(SEXP d_, SEXP g_, SEXP ng_) {
  const double *d = REAL(d_);
  const int *g = INTEGER(g_);
  const int n = LENGTH(g_), ng = asInteger(ng_);
  acc_t *s = (acc_t *)R_alloc(n, sizeof(acc_t));
  acc_t *t = (acc_t *)R_alloc(ng, sizeof(acc_t));
  long double *size = (long double *)R_alloc(ng, sizeof(long double));
  for (int i = 0; i < n; i++) s[i].s = s[i].c = 0;
  for (int j = 0; j < ng; j++) { t[j].s = t[j].c = 0; size[j] = 0; }
  for (int i = 0; i < n; i++) size[g[i]] += 1;
  R_xlen_t k = 0;
  for (int a = 0; a < n; a++)
    for (int b = a + 1; b < n; b++, k++)
      if (g[a] == g[b]) {
        long double q = (long double)d[k] * d[k];
        add(&s[a], q);
        add(&s[b], q);
        add(&t[g[a]], q);
      }
  SEXP out = PROTECT(allocVector(REALSXP, n));
  for (int i = 0; i < n; i++) {
    long double m = size[g[i]];
    REAL(out)[i] = (double)(val(&s[i]) / m - val(&t[g[i]]) / (m * m));
  }
  UNPROTECT(1);
  return out;
}
