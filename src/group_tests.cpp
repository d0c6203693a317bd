// Tests of groups of samples and the taxa behind their differences.
//
// ANOSIM (Clarke 1993) and MRPP (Mielke 1984) are statistics of one
// grouping of the samples: of the ranks r_ab of the distances and of the
// distances d_ab within groups. Both come from the within-group sums
//
//   W = sum_g w_g sum_{a<b in g} v_ab,
//
// with v the ranks and w_g = 1 (ANOSIM: R = (mean between rank - mean within
// rank) / (m / 2), m pairs, and the between sum is the total m (m + 1) / 2
// less W) or v the distances and w_g the weight of group g over its number
// of pairs (MRPP's delta, the weighted mean of the mean within-group
// distances). The permuted sums are the one-factor sums of PERMANOVA's
// kernel (dist_tests.cpp), which serves a block of permutations with every
// pass over the packed triangle. Sums of ranks (multiples of 1/2) are exact
// below 2^53 (up to some 13,000 samples), so ANOSIM's statistics are then
// those of any order of addition.
//
// SIMPER (Clarke 1993) splits the Bray-Curtis dissimilarity of every pair of
// samples i, j into the contributions of the taxa,
//
//   c_ijk = |x_ik - x_jk| / (X_i + X_j),   X_i = sum_k x_ik,
//
// and reports, for every pair of groups, the mean and standard deviation
// of c_ijk over the pairs of samples that straddle them. No pair x taxon
// matrix is formed: the sums of c and c^2 of each taxon are accumulated over
// the pairs, from the stored values of the table. For a sample i (its values
// scattered into a vector of the taxa) and a partner j, the taxa j stores
// are read from j, those only i stores from i (a stamp per taxon says which
// taxa j holds), so a pair costs the values the two samples store. The taxa
// are split into blocks, each computed whole by one worker over all pairs
// in a fixed order (i ascending, then j ascending, the order of a "dist"):
// every sum is the same for any number of threads and any blocks. Working
// memory: a few vectors of a block's taxa per thread.
#include "vornix.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <atomic>
#include <new>

// ---- ANOSIM and MRPP: one-factor sums ----

// .Call entry: for the packed values `vals` (ranks of distances, or
// distances) of n samples, 1-based groups and a weight per group, the
// (nperm + 1) x 1 matrix of the weighted within-group sums for the identity
// (first) and every row of the permutations. Attribute "class_sums": the
// sum of the values within each group, unpermuted, in "dist" order.
extern "C" SEXP C_group_sums(SEXP vals, SEXP n_, SEXP groups, SEXP weights, SEXP perm,
                             SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  const int n = Rf_asInteger(n_);
  if (n == NA_INTEGER || n < 2) Rf_error("The values must be between at least 2 samples.");
  if (TYPEOF(vals) != REALSXP || (int64_t)Rf_xlength(vals) != dist_n_pairs(n))
    Rf_error("The values must be %.0f doubles, one per pair of %d samples.",
             (double)dist_n_pairs(n), n);
  init_n_ptrs(12);
  int *code;
  double *size;
  const int ng = group_data(groups, n, &code, &size);
  if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != ng)
    Rf_error("The weights must be doubles, one per group.");
  const double *v = REAL(vals);
  SEXP res = one_factor_sums(v, n, groups, REAL(weights), perm, n_threads);
  SEXP cls = PROTECT(Rf_allocVector(REALSXP, ng));
  double *cs = REAL(cls);
  for (int j = 0; j < ng; j++) cs[j] = 0;
  int64_t budget = 0;
  for (int a = 0; a + 1 < n; a++) {
    const double *col = v + dist_pair_base(a, n);
    const int ga = code[a];
    double *to = cs + ga;
    for (int b = a + 1; b < n; b++)
      if (code[b] == ga) *to += col[b];
    vx_poll_every(&budget, n - a);
  }
  free_all();
  Rf_setAttrib(res, Rf_install("class_sums"), cls);
  UNPROTECT(2);
  return res;
}

// .Call entry: the ranks of `values` (doubles, none missing), ties taking
// their mean rank as rank() gives them, from `order` (the 1-based order of
// the values, as order() gives it): one pass over the runs of equal values.
// The mean (first + last) / 2 of whole ranks is exact.
extern "C" SEXP C_rank_ties(SEXP values, SEXP order) {
  if (TYPEOF(values) != REALSXP || TYPEOF(order) != INTSXP ||
      Rf_xlength(order) != Rf_xlength(values))
    Rf_error("The order must be an integer vector as long as the values.");
  const R_xlen_t m = Rf_xlength(values);
  const double *v = REAL(values);
  const int *o = INTEGER(order);
  for (R_xlen_t i = 0; i < m; i++)
    if (o[i] < 1 || o[i] > m) Rf_error("The order must hold positions 1..%.0f.", (double)m);
  SEXP res = PROTECT(Rf_allocVector(REALSXP, m));
  double *r = REAL(res);
  for (R_xlen_t i = 0; i < m;) {
    R_xlen_t j = i + 1;
    const double x = v[o[i] - 1];
    while (j < m && v[o[j] - 1] == x) j++;
    const double rank = ((double)(i + 1) + (double)j) / 2;
    for (R_xlen_t k = i; k < j; k++) r[o[k] - 1] = rank;
    vx_poll_at(i);
    i = j;
  }
  UNPROTECT(1);
  return res;
}

// ---- SIMPER ----

// The state of one SIMPER call, handed to its workers.
struct sp_call {
  int n, n_taxa, ng, n_pairs;  // samples, taxa, groups, pairs of groups
  const int *pos, *otu;        // the table, sample-major
  const double *val;
  const double *total;         // X_i
  const int *group;            // 0-based group of every sample
  const int *pair_of;          // ng x ng: the pair of groups (g, h), g != h
  int n_blocks;
  const int *block_start;      // n_blocks + 1 first taxa
  const int *row_cut;          // n x (n_blocks + 1): first value of row i in block b
  int max_block;               // taxa of the largest block
  // Outputs, taxa x pairs (column-major): sums of c and c^2, and the group
  // sums of the values, taxa x groups.
  double *sum, *sumsq, *gsum;
  // Permutations: one matrix per pair of groups (nperm x n, 1-based),
  // the observed means (sum / pairs) and the counts of permuted means at
  // least as large.
  int nperm;
  const int *const *perm;
  const double *n_straddle;    // pairs of samples of each pair of groups
  double *count;
  int64_t scratch_row;         // bytes per worker
  char *scratch;
  std::atomic<int64_t> next;
};

// Per-worker scratch: the scattered sample and the permuted sums of a
// block, the stamps of the taxa of a block, labels and active samples (n
// each).
struct sp_scratch {
  double *xi, *perm_sum;
  int *stamp, *lab, *act;
};

static sp_scratch sp_scratch_of(const sp_call *c, int tid) {
  sp_scratch s;
  char *p = c->scratch + (int64_t)tid * c->scratch_row;
  const int64_t B = c->max_block;
  s.xi = (double *)p;
  s.perm_sum = s.xi + B;
  s.stamp = (int *)(s.perm_sum + B);
  s.lab = s.stamp + B;
  s.act = s.lab + c->n;
  return s;
}

static int64_t sp_scratch_bytes(int n, int max_block) {
  const int64_t B = max_block;
  return (2 * B * (int64_t)sizeof(double) + (B + 2 * (int64_t)n) * (int64_t)sizeof(int) + 63) &
         ~(int64_t)63;
}

// One pass over the pairs of the active samples act[0..na) (ascending) of
// different labels, for the taxa of block b: adds c_ijk (and c_ijk^2 with
// SQ) of every pair i < j to out1[P * stride + k] (out2), P the pair of
// their labels, k the taxon within the block. Each c is formed as
// vegan::simper() forms it, |x_ik - x_jk| / (X_i + X_j), and added in the
// order of the pairs, so taxa whose contributions are the same give the
// same sums, and tie as in vegan.
template <bool SQ>
static void sp_pass(const sp_call *c, const sp_scratch &s, int b, int na, double *out1,
                    double *out2, int64_t stride) {
  const int k0 = c->block_start[b];
  const int B = c->block_start[b + 1] - k0;
  const int nb1 = c->n_blocks + 1;
  const int ng = c->ng;
  // stamp[k] == j: sample j stores taxon k (true whenever it is set).
  int *stamp = s.stamp;
  for (int k = 0; k < B; k++) stamp[k] = -1;
  for (int ii = 0; ii < na; ii++) {
    const int i = s.act[ii], gi = s.lab[i];
    const int lo_i = c->row_cut[(int64_t)i * nb1 + b], hi_i = c->row_cut[(int64_t)i * nb1 + b + 1];
    const int *oi = c->otu + lo_i;
    const double *vi = c->val + lo_i;
    const int len_i = hi_i - lo_i;
    for (int t = 0; t < len_i; t++) s.xi[oi[t] - k0] = vi[t];
    const double xt = c->total[i];
    const int *pair_row = c->pair_of + gi * ng;
    for (int jj = ii + 1; jj < na; jj++) {
      const int j = s.act[jj], h = s.lab[j];
      if (h == gi) continue;
      const double rs = xt + c->total[j];
      const int64_t at = (int64_t)pair_row[h] * stride;
      double *__restrict__ o1 = out1 + at;
      double *__restrict__ o2 = SQ ? out2 + at : NULL;
      const int lo = c->row_cut[(int64_t)j * nb1 + b], hi = c->row_cut[(int64_t)j * nb1 + b + 1];
      const int *__restrict__ oj = c->otu + lo;
      const double *__restrict__ vj = c->val + lo;
      const int len = hi - lo;
      for (int t = 0; t < len; t++) {
        const int k = oj[t] - k0;
        const double e = fabs(s.xi[k] - vj[t]) / rs;
        o1[k] += e;
        if (SQ) o2[k] += e * e;
        stamp[k] = j;
      }
      // Taxa of i that j lacks.
      for (int t = 0; t < len_i; t++) {
        const int k = oi[t] - k0;
        if (stamp[k] == j) continue;
        const double e = vi[t] / rs;
        o1[k] += e;
        if (SQ) o2[k] += e * e;
      }
    }
    for (int t = 0; t < len_i; t++) s.xi[oi[t] - k0] = 0;
    if (vx_cancelled()) return;
  }
}

// Work unit u < n_blocks: the observed sums of block u for all pairs of
// groups, and the group sums of its taxa. Unit n_blocks + P * n_blocks + b:
// the permutations of pair of groups P on block b, counted against the
// observed means.
static void *sp_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  sp_call *c = (sp_call *)w->ctx;
  const sp_scratch s = sp_scratch_of(c, w->tid);
  const int64_t observed = c->n_blocks;
  const int64_t units = observed + (c->nperm > 0 ? (int64_t)c->n_pairs * c->n_blocks : 0);
  const int n = c->n, K = c->n_taxa, nb1 = c->n_blocks + 1;
  // The observed units run first, in a run of their own (c->nperm is 0
  // then): a permuted unit compares with the observed means of its block.
  for (int64_t u; (u = c->next.fetch_add(1, std::memory_order_relaxed)) < units;) {
    if (vx_cancelled()) return NULL;
    if (u < observed) {
      const int b = (int)u, k0 = c->block_start[b];
      for (int i = 0; i < n; i++) {
        s.lab[i] = c->group[i];
        s.act[i] = i;
        double *gs = c->gsum + (int64_t)c->group[i] * K;
        const int lo = c->row_cut[(int64_t)i * nb1 + b], hi = c->row_cut[(int64_t)i * nb1 + b + 1];
        for (int t = lo; t < hi; t++) gs[c->otu[t]] += c->val[t];
      }
      sp_pass<true>(c, s, b, n, c->sum + k0, c->sumsq + k0, K);
      vx_tick(w->tid, 1);
      continue;
    }
    const int64_t v = u - observed;
    const int P = (int)(v / c->n_blocks), b = (int)(v % c->n_blocks);
    const int k0 = c->block_start[b], B = c->block_start[b + 1] - k0;
    // The two groups of pair P.
    int ga = -1, gb = -1;
    for (int g = 0; g < c->ng && ga < 0; g++)
      for (int h = g + 1; h < c->ng; h++)
        if (c->pair_of[g * c->ng + h] == P) {
          ga = g;
          gb = h;
          break;
        }
    const int *pm = c->perm[P];
    const double m = c->n_straddle[P];
    const double eps = sqrt(DBL_EPSILON);
    const double *obs = c->sum + (int64_t)P * K + k0;
    double *cnt = c->count + (int64_t)P * K + k0;
    for (int p = 0; p < c->nperm; p++) {
      if (vx_cancelled()) return NULL;
      // Sample i takes the group of sample perm[p, i], as vegan's
      // tmat[perm, perm] does.
      int na = 0;
      for (int i = 0; i < n; i++) {
        const int g = c->group[pm[p + (int64_t)i * c->nperm] - 1];
        s.lab[i] = g;
        if (g == ga || g == gb) s.act[na++] = i;
      }
      for (int k = 0; k < B; k++) s.perm_sum[k] = 0;
      sp_pass<false>(c, s, b, na, s.perm_sum, NULL, 0);
      for (int k = 0; k < B; k++) cnt[k] += (s.perm_sum[k] / m - eps >= obs[k] / m) ? 1 : 0;
      vx_tick(w->tid, 1);
    }
  }
  return NULL;
}

// .Call entry: SIMPER's sums for the table (samples on `margin`), 1-based
// groups (ng of them) and either NULL or a list of one permutation matrix
// (nperm x n, integer, 1-based) per pair of groups, the pairs in the order
// (1, 2), (1, 3), ..., (2, 3), ... Returns a list: "sum" and "sumsq"
// (taxa x pairs: the sums of c and c^2 over the pairs of samples that
// straddle each pair of groups), "group_sum" (taxa x groups: the sums of
// the values), "pairs" (the pairs of samples of each pair of groups) and,
// with permutations, "count" (taxa x pairs: permutations whose mean is at
// least the observed one less sqrt(machine epsilon)).
extern "C" SEXP C_simper(SEXP matrix, SEXP margin, SEXP groups, SEXP perms, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  init_n_ptrs(20);
  vxmatrix *m = new_vxmatrix(matrix, margin);
  const int n = m->n_samples, K = m->n_otus;
  int *grp;
  double *size;
  const int ng = group_data(groups, n, &grp, &size);
  if (ng < 2) Rf_error("SIMPER needs at least 2 groups.");
  if (ng > 4096) Rf_error("SIMPER handles at most 4096 groups.");
  const int n_pairs = ng * (ng - 1) / 2;
  sp_call *c = (sp_call *)safe_array(1, sizeof(sp_call));
  new (c) sp_call();
  c->n = n;
  c->n_taxa = K;
  c->ng = ng;
  c->n_pairs = n_pairs;
  c->pos = m->pos;
  c->otu = m->otu;
  c->val = m->val;
  c->group = grp;
  int *pair_of = (int *)safe_array((int64_t)ng * ng, sizeof(int));
  for (int g = 0, P = 0; g < ng; g++) {
    pair_of[g * ng + g] = -1;
    for (int h = g + 1; h < ng; h++, P++) pair_of[g * ng + h] = pair_of[h * ng + g] = P;
  }
  c->pair_of = pair_of;
  // Permutations: one checked matrix per pair of groups.
  c->nperm = 0;
  const int **pm = (const int **)safe_array(n_pairs, sizeof(int *));
  if (!Rf_isNull(perms)) {
    if (TYPEOF(perms) != VECSXP || Rf_xlength(perms) != n_pairs)
      Rf_error("The permutations must be a list of one matrix per pair of groups.");
    for (int P = 0; P < n_pairs; P++) {
      SEXP x = VECTOR_ELT(perms, P);
      if (TYPEOF(x) != INTSXP || (n > 0 && Rf_xlength(x) % n != 0))
        Rf_error("The permutations must be integer matrices with one column per sample.");
      const int64_t np = n > 0 ? Rf_xlength(x) / n : 0;
      if (P == 0 && np >= INT32_MAX) Rf_error("Too many permutations.");
      if (P == 0) c->nperm = (int)np;
      if (np != c->nperm) Rf_error("Every pair of groups must have as many permutations.");
      const int *p = INTEGER(x);
      for (int64_t e = 0; e < np * n; e++)
        if (p[e] < 1 || p[e] > n) Rf_error("The permutations must hold sample numbers 1..%d.", n);
      pm[P] = p;
    }
  }
  c->perm = pm;
  // Sample totals, in storage order.
  double *total = (double *)safe_array(n > 0 ? n : 1, sizeof(double));
  for (int i = 0; i < n; i++) {
    double s = 0;
    for (int t = m->pos[i]; t < m->pos[i + 1]; t++) s += m->val[t];
    total[i] = s;
  }
  c->total = total;
  // Blocks of taxa with about equal numbers of stored values (each taxon
  // counting one more), several per thread for balance. The blocks change
  // no result.
  int *per_taxon = (int *)safe_array(K > 0 ? K : 1, sizeof(int));
  for (int k = 0; k < K; k++) per_taxon[k] = 0;
  for (int t = 0; t < m->nnz; t++) per_taxon[m->otu[t]]++;
  int want = 4 * n_threads;
  if (want < (K + 2047) / 2048) want = (K + 2047) / 2048;
  if (want > K) want = K > 0 ? K : 1;
  int *start = (int *)safe_array(want + 1, sizeof(int));
  {
    const double weight = (double)m->nnz + K;
    double acc = 0;
    int b = 0;
    start[0] = 0;
    for (int k = 0; k < K && b + 1 < want; k++) {
      acc += per_taxon[k] + 1;
      if (acc >= weight * (b + 1) / want && k + 1 < K) start[++b] = k + 1;
    }
    c->n_blocks = b + 1;
    start[c->n_blocks] = K;
  }
  c->block_start = start;
  c->max_block = 1;
  for (int b = 0; b < c->n_blocks; b++)
    if (start[b + 1] - start[b] > c->max_block) c->max_block = start[b + 1] - start[b];
  const int nb1 = c->n_blocks + 1;
  int *cut = (int *)safe_array((int64_t)n * nb1 + 1, sizeof(int));
  for (int i = 0; i < n; i++) {
    int t = m->pos[i];
    for (int b = 0; b <= c->n_blocks; b++) {
      while (t < m->pos[i + 1] && m->otu[t] < start[b]) t++;
      cut[(int64_t)i * nb1 + b] = t;
    }
    cut[(int64_t)i * nb1 + c->n_blocks] = m->pos[i + 1];
  }
  c->row_cut = cut;
  // The pairs of samples straddling each pair of groups.
  double *straddle = (double *)safe_array(n_pairs, sizeof(double));
  for (int g = 0; g < ng; g++)
    for (int h = g + 1; h < ng; h++) straddle[pair_of[g * ng + h]] = size[g] * size[h];
  c->n_straddle = straddle;

  const char *names[] = {"sum", "sumsq", "group_sum", "pairs", "count", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP s1 = Rf_allocMatrix(REALSXP, K, n_pairs);
  SET_VECTOR_ELT(res, 0, s1);
  SEXP s2 = Rf_allocMatrix(REALSXP, K, n_pairs);
  SET_VECTOR_ELT(res, 1, s2);
  SEXP gs = Rf_allocMatrix(REALSXP, K, ng);
  SET_VECTOR_ELT(res, 2, gs);
  SEXP np = Rf_allocVector(REALSXP, n_pairs);
  SET_VECTOR_ELT(res, 3, np);
  memcpy(REAL(np), straddle, (size_t)n_pairs * sizeof(double));
  c->sum = REAL(s1);
  c->sumsq = REAL(s2);
  c->gsum = REAL(gs);
  vx_zero(c->sum, (size_t)K * n_pairs * sizeof(double));
  vx_zero(c->sumsq, (size_t)K * n_pairs * sizeof(double));
  vx_zero(c->gsum, (size_t)K * ng * sizeof(double));
  c->count = NULL;
  if (c->nperm > 0) {
    SEXP cn = Rf_allocMatrix(REALSXP, K, n_pairs);
    SET_VECTOR_ELT(res, 4, cn);
    c->count = REAL(cn);
    vx_zero(c->count, (size_t)K * n_pairs * sizeof(double));
  }
  const int64_t units = c->n_blocks + (c->nperm > 0 ? (int64_t)n_pairs * c->n_blocks : 0);
  const int workers = n_threads < units ? n_threads : (int)units;
  c->scratch_row = sp_scratch_bytes(n, c->max_block);
  c->scratch = (char *)safe_array(c->scratch_row * (workers > 0 ? workers : 1) + 64, 1);
  for (int t = 0; t < (workers > 0 ? workers : 1); t++) {
    const sp_scratch s = sp_scratch_of(c, t);
    memset(s.xi, 0, (size_t)c->max_block * sizeof(double));
  }
  c->next.store(0);
  // The permuted units need the observed sums of their block: run the
  // observed units first, then the permutations.
  int64_t work = (int64_t)m->nnz * (n > 0 ? n : 1) / 2;
  const int items = work > INT32_MAX ? INT32_MAX : (int)work;
  const int saved_nperm = c->nperm;
  c->nperm = 0;
  vx_set_units(c->n_blocks);
  run_parallel(sp_worker, workers, items, c);
  if (saved_nperm > 0) {
    c->nperm = saved_nperm;
    c->next.store(c->n_blocks);
    vx_set_units((int64_t)n_pairs * c->n_blocks * saved_nperm);
    run_parallel(sp_worker, workers, items, c);
  }
  free_all();
  UNPROTECT(1);
  return res;
}
