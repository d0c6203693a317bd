// Rarefaction curves: the expected number of taxa in a random subsample of n
// of a sample's N individuals, drawn without replacement (Hurlbert 1971;
// Heck, van Belle & Simberloff 1975),
//
//   E[S_n] = sum_i (1 - p_i),   p_i = C(N - N_i, n) / C(N, n),
//
// p_i being the probability that taxon i (N_i individuals) is missed, and
// its variance (Heck et al. 1975, eq. 4; the form vegan::rarefy() uses)
//
//   Var[S_n] = sum_i p_i (1 - p_i) + 2 sum_{i<j} (p_ij - p_i p_j),
//   p_ij = C(N - N_i - N_j, n) / C(N, n),
//
// with the standard error sqrt(max(Var, 0)).
//
// Every probability is Q(m) = C(N - m, n) / C(N, n) for some m (N_i, or
// N_i + N_j), which is 0 for m > N - n. Taxa with equal counts contribute
// equal terms, so a sample's counts are grouped into distinct values v_k
// held c_k times, and the pair sum runs over pairs of distinct values:
//
//   sum_{i<j} (p_ij - p_i p_j) = sum_k c_k (c_k - 1) / 2 (Q(2 v_k) - Q(v_k)^2)
//                              + sum_{k<l} c_k c_l (Q(v_k + v_l) - Q(v_k) Q(v_l)).
//
// Q is tabulated for m = 0 .. the largest m needed: exactly (see
// log_q_ratio) at every 64th m, and in between by the recurrence
// Q(m) = Q(m - 1) (N - m + 1 - n) / (N - m + 1), so that each value is
// within a few dozen roundings of the exact one, also at depths of
// millions of reads.
//
// Each sample is computed by one worker from its sorted counts, in a fixed
// order: results do not depend on the thread count, nor on the class or
// storage order of the table.
#include "vornix.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>

// One call's inputs, scratch and outputs, written before the workers start;
// workers get it as args->ctx.
typedef struct {
  int samples;
  const int *pos;
  const double *val;
  const double *total;      // N of each sample
  const int64_t *row;       // first result row of each sample
  const double *depths;     // explicit depths, or NULL: per-sample grid
  int n_depths;
  double step;              // grid step, 0: chosen per sample
  int se;
  int64_t width;            // length of a worker's Q table
  int longest;              // most values of a sample
  double *q;                // one Q table per worker
  double *buf;              // per worker: sorted values, then distinct values
  double *cnt;              // per worker: multiplicities
  int *out_sample;
  double *out_depth, *out_rich, *out_se;
} curve_call;

enum { ANCHOR_EVERY = 64, HEAD_SPLITS = 16 };

// The step of a sample's default grid: about 100 depths up to its total.
// `fixed`: the call's step, 0 when chosen per sample.
static inline double grid_step(double total, double fixed) {
  if (fixed > 0) return fixed;
  double s = ceil(total / 100);
  return s < 1 ? 1 : s;
}

// The head of a default grid (no step given): the whole numbers nearest to
// (1 + step)^(j / 16), j = 1..15, that lie strictly between 1 and 1 + step,
// each once, ascending, written to `head` (room for HEAD_SPLITS - 1);
// returns their number. A curve rises fastest at its first depths, which a
// step of total / 100 would join by one straight chord from depth 1 (from 1
// to 1001 for 100,000 reads); geometric spacing follows the rise for some
// 15 more points whatever the depth. A given step keeps vegan's grid.
static int grid_head(double total, double fixed, double *head) {
  if (fixed > 0) return 0;
  const double top = 1 + grid_step(total, fixed);
  int h = 0;
  double last = 1;
  for (int j = 1; j < HEAD_SPLITS; j++) {
    const double d = floor(pow(top, (double)j / HEAD_SPLITS) + 0.5);
    if (d > last && d < top) head[h++] = last = d;
  }
  return h;
}

// Depths of a sample's grid: 1, the head (none with a given step), 1 + step,
// 1 + 2 step, ... up to the total, and the total itself when the steps miss
// it (with a given step, vegan::rarecurve()'s grid).
static inline int64_t grid_length(double total, double fixed) {
  if (!(total >= 1)) return 0;
  const double step = grid_step(total, fixed);
  double head[HEAD_SPLITS];
  int64_t n = (int64_t)floor((total - 1) / step) + 1;
  if (1 + (double)(n - 1) * step != total) n++;
  return n + grid_head(total, fixed, head);
}

// Depth r of the grid whose head (h depths) is `head`.
static inline double grid_depth(double total, int64_t r, double fixed, const double *head,
                                int h) {
  if (r >= 1 && r <= h) return head[r - 1];
  if (r > h) r -= h;
  const double step = grid_step(total, fixed);
  const double d = 1 + (double)r * step;
  return d > total ? total : d;
}

// The remainder of Stirling's series, ln Gamma(z) - ((z - 1/2) ln z - z +
// ln(2 pi) / 2), for z >= 15, where six terms are exact to rounding.
static inline double stirling_rest(double z) {
  const double z2 = 1 / (z * z);
  return (1.0 / 12 - z2 * (1.0 / 360 - z2 * (1.0 / 1260 - z2 * (1.0 / 1680 -
          z2 * (1.0 / 1188 - z2 * (691.0 / 360360)))))) / z;
}

static inline double log_gamma(double x) {
  int sign;
  return lgamma_r(x, &sign);  // lgamma() writes the global signgam: a race
}

// ln [C(N - m, n) / C(N, n)] for whole numbers 0 <= m, n, m + n <= N. The
// ratio is (N - m)! (N - n)! / (N! (N - m - n)!), symmetric in m and n; with
// k = min(m, n) and K = max(m, n):
//   k <= 16: sum_{i < k} ln(1 - K / (N - i)), each term by log1p;
//   otherwise, with a = N + 1 and Stirling's formula for the four factorials,
//     (a - k - 1/2) log1p(-k / a) - (a - K - k - 1/2) log1p(-k / (a - K))
//     + k log1p(-K / a) + rest(a - k) - rest(a) - rest(a - K - k) + rest(a - K),
//   whose terms are of the size of k rather than of ln N!, so that nothing
//   of the size of ln N! cancels (differences of lgamma() at N = 10^6 would
//   lose eight digits);
//   when a - K - k < 15 (depth close to the total), differences of lgamma().
static double log_q_ratio(double N, double n, double m) {
  const double k = m < n ? m : n, K = m < n ? n : m;
  if (k == 0) return 0;
  if (k <= 16) {
    double s = 0;
    for (int i = 0; i < (int)k; i++) s += log1p(-K / (N - i));
    return s;
  }
  const double a = N + 1;
  if (a - K - k >= 15) {
    return (a - k - 0.5) * log1p(-k / a) - (a - K - k - 0.5) * log1p(-k / (a - K)) +
           k * log1p(-K / a) +
           (((stirling_rest(a - k) - stirling_rest(a)) - stirling_rest(a - K - k)) +
            stirling_rest(a - K));
  }
  return ((log_gamma(N - m + 1) - log_gamma(N - m - n + 1)) - log_gamma(N + 1)) +
         log_gamma(N - n + 1);
}

// Q(m) for m = 0 .. top into q; returns the last m whose Q is not 0 (Q
// falls with m), or -1.
static int64_t fill_q(double *q, double N, double n, int64_t top) {
  const double limit = N - n;  // Q(m) = 0 beyond
  if ((double)top > limit) top = (int64_t)limit;
  for (int64_t m = 0; m <= top; m++) {
    if (m % ANCHOR_EVERY == 0) {
      q[m] = exp(log_q_ratio(N, n, (double)m));
      if (q[m] == 0) return m - 1;
    } else {
      const double r = N - (double)m + 1;
      q[m] = q[m - 1] * ((r - n) / r);
    }
  }
  return top;
}

static void *rarecurve_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const curve_call *rc = (const curve_call *)w->ctx;
  double *q = rc->q + (int64_t)w->tid * rc->width;
  double *v = rc->buf + (int64_t)w->tid * rc->longest;
  double *c = rc->cnt + (int64_t)w->tid * rc->longest;
  for (int s = w->tid; s < rc->samples; s += w->n_threads) {
    if (vx_cancelled()) return NULL;
    const int a = rc->pos[s], S = rc->pos[s + 1] - a;
    const double N = rc->total[s];
    // Distinct counts, ascending, and how many taxa hold each.
    memcpy(v, rc->val + a, (size_t)S * sizeof(double));
    std::sort(v, v + S);
    int D = 0;
    for (int i = 0; i < S; i++) {
      if (D > 0 && v[i] == v[D - 1]) {
        c[D - 1] += 1;
      } else {
        v[D] = v[i];
        c[D] = 1;
        D++;
      }
    }
    const double vmax = D > 0 ? v[D - 1] : 0;
    const int64_t first = rc->row[s], rows = rc->row[s + 1] - first;
    double head[HEAD_SPLITS];
    const int h = rc->depths != NULL ? 0 : grid_head(N, rc->step, head);
    for (int64_t r = 0; r < rows; r++) {
      const double n = rc->depths != NULL ? rc->depths[r] : grid_depth(N, r, rc->step, head, h);
      const int64_t o = first + r;
      rc->out_sample[o] = s + 1;
      rc->out_depth[o] = n;
      if (!(n <= N)) {  // a subsample cannot be larger than the sample
        rc->out_rich[o] = R_NaReal;
        if (rc->se) rc->out_se[o] = R_NaReal;
        continue;
      }
      const int64_t top = fill_q(q, N, n, (int64_t)(rc->se ? 2 * vmax : vmax));
      // Q(m) for any m a sum of counts needs
#define QV(m) ((int64_t)(m) <= top ? q[(int64_t)(m)] : 0.0)
      double e = 0;
      for (int k = 0; k < D; k++) e += c[k] * (1 - QV(v[k]));
      rc->out_rich[o] = e;
      if (!rc->se) continue;
      double v1 = 0, v2 = 0;
      for (int k = 0; k < D; k++) {
        const double pk = QV(v[k]);
        v1 += c[k] * (pk * (1 - pk));
        v2 += (c[k] * (c[k] - 1) / 2) * (QV(2 * v[k]) - pk * pk);
        for (int l = k + 1; l < D; l++) {
          const double pl = QV(v[l]);
          v2 += (c[k] * c[l]) * (QV(v[k] + v[l]) - pk * pl);
        }
      }
#undef QV
      // A subsample of 0 or 1 individual holds exactly 0 or 1 taxon: no
      // variance. The sum above returns only its rounding noise there
      // (about 1e-15, 3e-8 as a standard error).
      const double var = n <= 1 ? 0 : v1 + 2 * v2;
      rc->out_se[o] = sqrt(var > 0 ? var : 0);
    }
    vx_tick(w->tid, 1);
  }
  return NULL;
}

// table, margin, depths (a double vector, or NULL for each sample's grid),
// step (grid step; 0 chooses it per sample), se flag, thread count.
// Returns list(sample = 1-based index, depth, richness, se) with one element
// per (sample, depth); se is NULL when not asked for.
extern "C" SEXP C_rarecurve(SEXP matrix, SEXP margin, SEXP depths, SEXP step, SEXP se,
                            SEXP n_threads) {
  init_n_ptrs(16);
  curve_call call;
  memset(&call, 0, sizeof call);
  curve_call *const rc = &call;
  int threads = Rf_asInteger(n_threads);
  if (threads < 1 || threads == NA_INTEGER) threads = 1;
  rc->se = Rf_asLogical(se) == 1;
  rc->step = Rf_asReal(step);
  if (!(rc->step > 0)) rc->step = 0;
  if (depths != R_NilValue && TYPEOF(depths) != REALSXP) Rf_error("Depths must be doubles.");
  rc->depths = depths == R_NilValue ? NULL : REAL(depths);
  rc->n_depths = depths == R_NilValue ? 0 : checked_count(Rf_xlength(depths), "depths");

  vxmatrix *m = new_vxmatrix(matrix, margin);
  const int ns = m->n_samples;
  rc->samples = ns;
  rc->pos = m->pos;
  rc->val = m->val;

  // Totals, the size of the Q tables and the rows of each sample.
  double *total = (double *)safe_array(ns, sizeof(double));
  int64_t *row = (int64_t *)safe_array((int64_t)ns + 1, sizeof(int64_t));
  int64_t width = 1;
  int longest = 1;
  row[0] = 0;
  for (int s = 0; s < ns; s++) {
    double N = 0, vmax = 0;
    for (int k = m->pos[s]; k < m->pos[s + 1]; k++) {
      N += m->val[k];
      if (m->val[k] > vmax) vmax = m->val[k];
    }
    total[s] = N;
    const int S = m->pos[s + 1] - m->pos[s];
    if (S > longest) longest = S;
    double need = rc->se ? 2 * vmax : vmax;
    if (need > N) need = N;
    if (need + 1 > (double)width) {
      if (need + 1 > 1e12) Rf_error("A sample's counts are too large (%.0f).", N);
      width = (int64_t)need + 1;
    }
    const int64_t rows = rc->depths != NULL ? rc->n_depths : grid_length(N, rc->step);
    row[s + 1] = row[s] + rows;
  }
  const int64_t n_rows = row[ns];
  if (n_rows > (int64_t)INT_MAX) Rf_error("Too many rows in the result: %.0f.", (double)n_rows);
  rc->total = total;
  rc->row = row;
  rc->longest = longest;
  rc->width = width;
  rc->q = (double *)safe_array((int64_t)threads * width, sizeof(double));
  rc->buf = (double *)safe_array((int64_t)threads * longest, sizeof(double));
  rc->cnt = (double *)safe_array((int64_t)threads * longest, sizeof(double));

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char *nm[4] = {"sample", "depth", "richness", "se"};
  for (int i = 0; i < 4; i++) SET_STRING_ELT(names, i, Rf_mkChar(nm[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, (R_xlen_t)n_rows));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, (R_xlen_t)n_rows));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, (R_xlen_t)n_rows));
  if (rc->se) SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, (R_xlen_t)n_rows));
  rc->out_sample = INTEGER(VECTOR_ELT(out, 0));
  rc->out_depth = REAL(VECTOR_ELT(out, 1));
  rc->out_rich = REAL(VECTOR_ELT(out, 2));
  rc->out_se = rc->se ? REAL(VECTOR_ELT(out, 3)) : NULL;

  run_parallel(rarecurve_worker, threads, ns, rc);
  free_all();
  UNPROTECT(2);
  return out;
}
