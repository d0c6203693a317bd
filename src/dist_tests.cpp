// Permutation tests on distances, read straight from the packed lower
// triangle of a "dist" object: PERMANOVA (McArdle & Anderson 2001; the
// statistics of vegan's adonis2), the distances to group centroids of a
// dispersion test (Anderson 2006) and the Mantel cross-product.
//
// PERMANOVA. With A = -1/2 D2 (D2 the squared distances), J = I - 11'/n and
// the Gower-centred G = J A J, the sum of squares a model explains is
// trace(Q'GQ) for an orthonormal basis Q of its centred design columns.
// Each column q sums to zero (the design is centred, and a permutation of
// its rows keeps that), so Jq = q and
//
//   q'Gq = -1/2 q'D2 q = -sum_{a<b} d_ab^2 q_a q_b.
//
// Permuting the samples (G -> G[p, p]) is permuting the rows of Q: the
// vector v with v[p_i] = q_i gives q'G[p, p]q = v'Gv. So one pass over the
// triangle serves a block of permutations and columns at once: for every
// sample a the sums acc_a = sum_{b>a} d_ab^2 v_b of all vectors of the block,
// then -sum_a v_a acc_a. The vectors of the block are stored interleaved
// (sample-major, one lane per vector), so the inner loop over b reads one
// squared distance and adds it, times a row of lanes, to the lanes'
// accumulators. Columns b go in tiles whose vector rows stay in cache, and
// every accumulator is one sum in increasing b; a block of permutations is
// computed by one worker, whichever it is, so each result is the same sum in
// the same order for any number of threads. The squares are formed on the
// fly: no second copy of the distances is made.
#include "vornix.h"

#include <string.h>

#include <atomic>

#if defined(__GNUC__) && !defined(__clang__)
// Products and sums are kept as written, so that the generic, AVX2 and
// AVX-512 builds of the kernels give the same bits.
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

typedef double v8d __attribute__((vector_size(64)));

// Columns per tile: the vector rows of a tile (TILE_B x lanes doubles, 256 KB
// with 64 lanes) stay in the second-level cache while every row a of the
// triangle passes over them. Lanes come in groups of 32 (four registers of
// eight), whose accumulators live in registers across a tile row.
enum { TILE_B = 512, LANE_GROUP = 32 };

// Reads and checks a "dist" argument on the calling thread: its distances
// and its number of samples.
static const double *dist_data(SEXP d, int *n, const char *what) {
  if (TYPEOF(d) != REALSXP || !Rf_inherits(d, "dist"))
    Rf_error("%s must be a \"dist\" object of doubles.", what);
  SEXP size = Rf_getAttrib(d, Rf_install("Size"));
  if (Rf_length(size) != 1 || Rf_asInteger(size) == NA_INTEGER || Rf_asInteger(size) < 0)
    Rf_error("%s has no valid \"Size\" attribute.", what);
  *n = Rf_asInteger(size);
  if ((int64_t)Rf_xlength(d) != dist_n_pairs(*n))
    Rf_error("%s holds %.0f distances; its size %d needs %.0f.", what, (double)Rf_xlength(d),
             *n, (double)dist_n_pairs(*n));
  return REAL(d);
}

// A matrix of permutations (one per row, 1-based, nperm x n, column-major)
// checked to hold a permutation of 1..n in every row; `seen` is n ints of
// scratch.
static const int *perm_data(SEXP perm, int n, int *nperm, int *seen) {
  if (TYPEOF(perm) != INTSXP || (n > 0 && Rf_xlength(perm) % n != 0))
    Rf_error("The permutations must be an integer matrix with one column per sample.");
  const int64_t np = n > 0 ? Rf_xlength(perm) / n : 0;
  if (np > INT32_MAX) Rf_error("Too many permutations.");
  const int *p = INTEGER(perm);
  for (int i = 0; i < n; i++) seen[i] = -1;
  for (int64_t r = 0; r < np; r++) {
    for (int i = 0; i < n; i++) {
      const int v = p[r + i * np];
      if (v < 1 || v > n || seen[v - 1] == (int)r) {
        free_all();
        Rf_error("Row %.0f of the permutations is not a permutation of 1..%d.", (double)r + 1, n);
      }
      seen[v - 1] = (int)r;
    }
  }
  *nperm = (int)np;
  return p;
}

// A block of `bytes` from the registry, aligned to 64 bytes.
static void *aligned_block(int64_t bytes) {
  char *p = (char *)safe_array(bytes + 64, 1);
  return (void *)(((uintptr_t)p + 63) & ~(uintptr_t)63);
}

// ---- PERMANOVA: quadratic forms of blocks of permuted vectors ----

static const double *pm_dist;
static int pm_n, pm_k, pm_nperm;
static int pm_per_block;  // permutations per block
static int pm_lanes;      // lanes per sample row: pm_per_block * pm_k, padded to LANE_GROUP
static const double *pm_q;   // n x k, column-major
static const int *pm_perm;   // nperm x n, column-major, 1-based
static double *pm_out;       // nperm x k, column-major
static char *pm_scratch;     // per worker: vectors, accumulators, squares
static int64_t pm_scratch_row;
static int pm_blocks, pm_tiles;
// One-factor designs: the group (0-based) of every sample and 1 / n_g per
// group; NULL for a general design.
static const int *pm_group;
static const double *pm_inv_size;
static std::atomic<int64_t> pm_next;

typedef decltype(v8d{} != v8d{}) vm8;

// One tile of a one-factor design: the lanes hold the group of each sample
// under each permutation, and acc_a += d_ab^2 where b is in a's group.
static inline __attribute__((always_inline)) void pm_tile_groups(
    const double *__restrict__ lab, double *__restrict__ acc, double *__restrict__ sq, int b0,
    int b1) {
  const int n = pm_n, M = pm_lanes, MV = M / 8;
  for (int a = 0; a + 1 < b1; a++) {
    const int s = a + 1 > b0 ? a + 1 : b0;
    const int len = b1 - s;
    if (len <= 0) continue;
    const double *col = pm_dist + dist_pair_base(a, n) + s;
    for (int t = 0; t < len; t++) sq[t] = col[t] * col[t];
    const v8d *lb = (const v8d *)(lab + (int64_t)s * M);
    const v8d *la = (const v8d *)(lab + (int64_t)a * M);
    v8d *ac = (v8d *)(acc + (int64_t)a * M);
    for (int g = 0; g < MV; g += 4) {
      v8d a0 = ac[g], a1 = ac[g + 1], a2 = ac[g + 2], a3 = ac[g + 3];
      const v8d g0 = la[g], g1 = la[g + 1], g2 = la[g + 2], g3 = la[g + 3];
      const v8d *x = lb + g;
      for (int t = 0; t < len; t++, x += MV) {
        const vm8 w = (vm8)(v8d{} + sq[t]);
        a0 += (v8d)(w & (x[0] == g0));
        a1 += (v8d)(w & (x[1] == g1));
        a2 += (v8d)(w & (x[2] == g2));
        a3 += (v8d)(w & (x[3] == g3));
      }
      ac[g] = a0;
      ac[g + 1] = a1;
      ac[g + 2] = a2;
      ac[g + 3] = a3;
    }
  }
}

// One tile of columns b0 <= b < b1 for every row a < b1: acc_a += d_ab^2 v_b.
static inline __attribute__((always_inline)) void pm_tile(const double *__restrict__ vec,
                                                         double *__restrict__ acc,
                                                         double *__restrict__ sq, int b0,
                                                         int b1) {
  const int n = pm_n, M = pm_lanes, MV = M / 8;
  for (int a = 0; a + 1 < b1; a++) {
    const int s = a + 1 > b0 ? a + 1 : b0;
    const int len = b1 - s;
    if (len <= 0) continue;
    const double *col = pm_dist + dist_pair_base(a, n) + s;
    for (int t = 0; t < len; t++) sq[t] = col[t] * col[t];
    const v8d *vb = (const v8d *)(vec + (int64_t)s * M);
    v8d *ac = (v8d *)(acc + (int64_t)a * M);
    for (int g = 0; g < MV; g += 4) {
      v8d a0 = ac[g], a1 = ac[g + 1], a2 = ac[g + 2], a3 = ac[g + 3];
      const v8d *x = vb + g;
      for (int t = 0; t < len; t++, x += MV) {
        const double w = sq[t];
        a0 += w * x[0];
        a1 += w * x[1];
        a2 += w * x[2];
        a3 += w * x[3];
      }
      ac[g] = a0;
      ac[g + 1] = a1;
      ac[g + 2] = a2;
      ac[g + 3] = a3;
    }
  }
}

static inline __attribute__((always_inline)) void pm_blocks_of(int tid) {
  const int n = pm_n, k = pm_k, M = pm_lanes;
  char *row = pm_scratch + (int64_t)tid * pm_scratch_row;
  double *vec = (double *)row;
  double *acc = vec + (int64_t)n * M;
  double *sq = acc + (int64_t)n * M;
  double *sum = sq + TILE_B;
  for (int64_t blk; (blk = pm_next.fetch_add(1, std::memory_order_relaxed)) < pm_blocks;) {
    if (vx_cancelled()) return;
    const int p0 = (int)blk * pm_per_block;
    const int np = pm_nperm - p0 < pm_per_block ? pm_nperm - p0 : pm_per_block;
    memset(acc, 0, (size_t)n * M * sizeof(double));
    if (pm_group != NULL) {
      // Lanes of unused permutations hold group -1 everywhere: they add
      // every distance and are never read.
      for (int64_t i = 0; i < (int64_t)n * M; i++) vec[i] = -1;
      for (int l = 0; l < np; l++) {
        const int *perm = pm_perm + (p0 + l);
        for (int i = 0; i < n; i++)
          vec[(int64_t)(perm[(int64_t)i * pm_nperm] - 1) * M + l] = pm_group[i];
      }
      for (int t = 0; t < pm_tiles; t++) {
        if (vx_cancelled()) return;
        const int b0 = t * TILE_B, b1 = b0 + TILE_B < n ? b0 + TILE_B : n;
        pm_tile_groups(vec, acc, sq, b0, b1);
        vx_tick(tid, 1);
      }
      // Within-group sum of squares: sum_a acc_a / n_{group of a}, in
      // increasing a.
      for (int c = 0; c < M; c++) sum[c] = 0;
      for (int a = 0; a < n; a++) {
        const double *v = vec + (int64_t)a * M, *s = acc + (int64_t)a * M;
        for (int l = 0; l < np; l++) sum[l] += s[l] * pm_inv_size[(int)v[l]];
      }
      for (int l = 0; l < np; l++) pm_out[p0 + l] = sum[l];
      continue;
    }
    memset(vec, 0, (size_t)n * M * sizeof(double));
    for (int l = 0; l < np; l++) {
      const int *perm = pm_perm + (p0 + l);
      for (int i = 0; i < n; i++) {
        double *dst = vec + (int64_t)(perm[(int64_t)i * pm_nperm] - 1) * M + l * k;
        for (int j = 0; j < k; j++) dst[j] = pm_q[i + (int64_t)j * n];
      }
    }
    for (int t = 0; t < pm_tiles; t++) {
      if (vx_cancelled()) return;
      const int b0 = t * TILE_B, b1 = b0 + TILE_B < n ? b0 + TILE_B : n;
      pm_tile(vec, acc, sq, b0, b1);
      vx_tick(tid, 1);
    }
    // -sum_a v_a acc_a, in increasing a.
    for (int c = 0; c < M; c++) sum[c] = 0;
    for (int a = 0; a < n; a++) {
      const double *v = vec + (int64_t)a * M, *s = acc + (int64_t)a * M;
      for (int c = 0; c < M; c++) sum[c] += v[c] * s[c];
    }
    for (int l = 0; l < np; l++)
      for (int j = 0; j < k; j++)
        pm_out[(p0 + l) + (int64_t)j * pm_nperm] = -sum[l * k + j];
  }
}

static void pm_generic(int tid) { pm_blocks_of(tid); }
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VX_TESTS_X86 1
__attribute__((target("avx2"))) static void pm_avx2(int tid) { pm_blocks_of(tid); }
__attribute__((target("avx512f,avx512vl,avx512dq"))) static void pm_avx512(int tid) {
  pm_blocks_of(tid);
}
#endif
static int tests_isa;

static void *pm_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
#ifdef VX_TESTS_X86
  if (tests_isa == VX_KERNEL_AVX512) {
    pm_avx512(w->tid);
    return NULL;
  }
  if (tests_isa == VX_KERNEL_AVX2) {
    pm_avx2(w->tid);
    return NULL;
  }
#endif
  pm_generic(w->tid);
  return NULL;
}

// Work items handed to run_parallel for its threading threshold.
static int items_of(int64_t work) { return work > INT32_MAX ? INT32_MAX : (int)work; }

// .Call entry: for the "dist" d, the n x k matrix q (columns summing to
// zero) and the nperm x n matrix of permutations, the nperm x k matrix of
// q_j' G[p, p] q_j for every permutation p and column j. With `groups` (an
// integer vector of 1-based groups, one per sample) instead of q (NULL),
// the nperm x 1 matrix of within-group sums of squares
// sum_g sum_{a<b in g} d_ab^2 / n_g under every permutation.
// Attribute "total": the total sum of squares sum_{a<b} d_ab^2 / n.
extern "C" SEXP C_permanova_ss(SEXP d, SEXP q, SEXP groups, SEXP perm, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  int n, nperm;
  // First: a call refused here must not have touched the state of a call
  // that is running.
  init_n_ptrs(10);
  pm_dist = dist_data(d, &n, "The distances");
  if (n < 2) Rf_error("The distances must be between at least 2 samples.");
  int64_t k = 1;
  pm_group = NULL;
  pm_q = NULL;
  if (Rf_isNull(q)) {
    if (TYPEOF(groups) != INTSXP || Rf_xlength(groups) != n)
      Rf_error("The groups must be an integer vector with one group per sample.");
    const int *g = INTEGER(groups);
    int ng = 0;
    for (int i = 0; i < n; i++) {
      if (g[i] == NA_INTEGER || g[i] < 1 || g[i] > n) Rf_error("Invalid group codes.");
      if (g[i] > ng) ng = g[i];
    }
    int *code = (int *)safe_array(n, sizeof(int));
    double *inv = (double *)safe_array(ng, sizeof(double));
    for (int j = 0; j < ng; j++) inv[j] = 0;
    for (int i = 0; i < n; i++) {
      code[i] = g[i] - 1;
      inv[code[i]] += 1;
    }
    for (int j = 0; j < ng; j++) inv[j] = inv[j] > 0 ? 1 / inv[j] : 0;
    pm_group = code;
    pm_inv_size = inv;
  } else {
    if (TYPEOF(q) != REALSXP || Rf_xlength(q) % n != 0 || Rf_xlength(q) == 0)
      Rf_error("The model columns must be a double matrix with one row per sample.");
    k = Rf_xlength(q) / n;
    if (k > 4096) Rf_error("The model has too many columns.");
    pm_q = REAL(q);
  }
  pm_perm = perm_data(perm, n, &nperm, (int *)safe_array(n, sizeof(int)));
  pm_n = n;
  pm_k = (int)k;
  pm_nperm = nperm;
  // About 64 lanes per block: up to 32 permutations, fewer for wide models.
  pm_per_block = pm_group != NULL ? 32 : (int)(64 / k);
  if (pm_per_block < 1) pm_per_block = 1;
  if (pm_per_block > 32) pm_per_block = 32;
  pm_lanes = (int)((pm_per_block * k + LANE_GROUP - 1) / LANE_GROUP * LANE_GROUP);
  pm_blocks = (nperm + pm_per_block - 1) / pm_per_block;
  pm_tiles = (n + TILE_B - 1) / TILE_B;
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, nperm, (int)k));
  pm_out = REAL(res);
  if (nperm > 0) {
    const int workers = n_threads < pm_blocks ? n_threads : pm_blocks;
    pm_scratch_row =
        ((2 * (int64_t)n * pm_lanes + TILE_B + pm_lanes) * (int64_t)sizeof(double) + 63) & ~63;
    pm_scratch = (char *)aligned_block(pm_scratch_row * (workers > 0 ? workers : 1));
    tests_isa = vx_widest_kernel();
    pm_next.store(0);
    vx_set_units((int64_t)pm_blocks * pm_tiles);
    run_parallel(pm_worker, workers, items_of((int64_t)pm_blocks * n));
  }
  free_all();
  // The total sum of squares, trace(G) = sum_{a<b} d_ab^2 / n, in "dist" order.
  double total = 0;
  const int64_t n_pairs = dist_n_pairs(n);
  for (int64_t i = 0; i < n_pairs; i++) total += pm_dist[i] * pm_dist[i];
  Rf_setAttrib(res, Rf_install("total"), Rf_ScalarReal(n > 0 ? total / n : 0));
  UNPROTECT(1);
  return res;
}

// ---- distances to group centroids ----
//
// In the principal-coordinate space of the distances (all axes, those of
// negative eigenvalues counting negatively), the squared distance of sample
// i to the centroid of its group g of n_g samples is
//
//   z_i^2 = S_i / n_g - T_g / n_g^2,  S_i = sum_{k in g} d_ik^2,
//   T_g = sum_{k<l in g} d_kl^2 = 1/2 sum_{i in g} S_i,
//
// so no eigen-decomposition is needed: one pass over the triangle gives
// every S_i. The pass is split into column chunks fixed by n alone; a chunk
// adds its squares to a private row of sums, and the rows are added per
// sample in chunk order, so the result does not depend on the thread count.

enum { CD_MAX_CHUNKS = 64 };
static const double *cd_dist;
static const int *cd_group;
static int cd_n, cd_chunks;
static const int *cd_bounds;
static double *cd_part;  // cd_chunks x n
static double *cd_sums;  // n

static void *cd_chunk_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const int n = cd_n;
  for (int c = w->tid; c < cd_chunks; c += w->n_threads) {
    if (vx_cancelled()) return NULL;
    double *s = cd_part + (int64_t)c * n;
    memset(s, 0, (size_t)n * sizeof(double));
    for (int a = cd_bounds[c]; a < cd_bounds[c + 1]; a++) {
      const double *col = cd_dist + dist_pair_base(a, n);
      const int ga = cd_group[a];
      double own = 0;
      for (int b = a + 1; b < n; b++) {
        if (cd_group[b] != ga) continue;
        const double q = col[b] * col[b];
        own += q;
        s[b] += q;
      }
      s[a] += own;
    }
    vx_tick(w->tid, 1);
  }
  return NULL;
}

static void *cd_reduce_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  for (int i = w->tid; i < cd_n; i += w->n_threads) {
    double s = 0;
    for (int c = 0; c < cd_chunks; c++) s += cd_part[(int64_t)c * cd_n + i];
    cd_sums[i] = s;
  }
  return NULL;
}

// .Call entry: the squared distances z_i^2 of every sample to its group
// centroid (negative where the negative axes outweigh the positive ones),
// for the "dist" d and 1-based integer groups.
extern "C" SEXP C_centroid_dist(SEXP d, SEXP groups, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  int n;
  init_n_ptrs(10);
  cd_dist = dist_data(d, &n, "The distances");
  if (TYPEOF(groups) != INTSXP || Rf_xlength(groups) != n)
    Rf_error("The groups must be an integer vector with one group per sample.");
  const int *g = INTEGER(groups);
  int ng = 0;
  for (int i = 0; i < n; i++) {
    if (g[i] == NA_INTEGER || g[i] < 1 || g[i] > n) Rf_error("Invalid group codes.");
    if (g[i] > ng) ng = g[i];
  }
  cd_group = g;
  cd_n = n;
  SEXP res = PROTECT(Rf_allocVector(REALSXP, n));
  if (n > 0) {
    cd_chunks = n - 1 < CD_MAX_CHUNKS ? n - 1 : CD_MAX_CHUNKS;
    if (cd_chunks < 1) cd_chunks = 1;
    int *bounds = (int *)safe_array(cd_chunks + 1, sizeof(int));
    // Chunk c starts at the first column whose pairs begin at or after
    // c / chunks of all pairs.
    const int64_t total = dist_n_pairs(n);
    int a = 0;
    bounds[0] = 0;
    for (int c = 1; c < cd_chunks; c++) {
      const int64_t target = (int64_t)((double)total * c / cd_chunks);
      while (a < n - 1 && dist_col_start(a, n) < target) a++;
      bounds[c] = a;
    }
    bounds[cd_chunks] = n - 1 > 0 ? n - 1 : 0;
    cd_bounds = bounds;
    cd_part = (double *)safe_array((int64_t)cd_chunks * n, sizeof(double));
    cd_sums = REAL(res);
    vx_set_units(cd_chunks);
    run_parallel(cd_chunk_worker, n_threads, n);
    run_parallel(cd_reduce_worker, n_threads, n);
    // Group sizes and T_g = 1/2 sum_{i in g} S_i, in sample order.
    double *size = (double *)safe_array(ng, sizeof(double));
    double *t = (double *)safe_array(ng, sizeof(double));
    for (int j = 0; j < ng; j++) size[j] = t[j] = 0;
    for (int i = 0; i < n; i++) {
      size[g[i] - 1] += 1;
      t[g[i] - 1] += cd_sums[i];
    }
    for (int i = 0; i < n; i++) {
      const double m = size[g[i] - 1];
      cd_sums[i] = cd_sums[i] / m - (0.5 * t[g[i] - 1]) / (m * m);
    }
  }
  free_all();
  UNPROTECT(1);
  return res;
}

// ---- Mantel cross-products ----
//
// The Mantel statistic of the "dist" objects x and y under the permutation p
// of x's samples is the correlation of x[p, p] with y, whose means and
// variances do not change with p; what does is
//
//   C_p = sum_{a<w} (x(p_a, p_w) - mean x) (y(a, w) - mean y).
//
// For pair (a, w) y is read from column a of its packed triangle, and x
// from the full row u = p_a of x, unpacked densely; the rows of x are
// unpacked in runs of consecutive samples (reading their upper parts as
// short contiguous pieces of every column), shared by a block of
// permutations, and row u serves permutation p at a = p^-1(u). The
// unpacked row (less the mean of x) is small enough to stay in cache while the gather x(u, p_w)
// runs along column a of y. Each C_p is the sum over u in increasing order
// of the sums over w in increasing order, computed by one worker.

enum { MT_ROWS = 16, MT_PER_BLOCK = 16 };
static const double *mt_x, *mt_y;
static double mt_xm, mt_ym;
static int mt_n, mt_nperm, mt_blocks;
static const int *mt_perm;  // nperm x n, column-major, 1-based
static double *mt_out;
static char *mt_scratch;
static int64_t mt_scratch_row;
static std::atomic<int64_t> mt_next;

static void *mt_worker(void *arg) {
  const worker_args *wa = (const worker_args *)arg;
  const int n = mt_n;
  char *row = mt_scratch + (int64_t)wa->tid * mt_scratch_row;
  double *xrows = (double *)row;                           // MT_ROWS x n
  int *fwd = (int *)(xrows + (int64_t)MT_ROWS * n);        // MT_PER_BLOCK x n: p_w
  int *inv = fwd + (int64_t)MT_PER_BLOCK * n;              // MT_PER_BLOCK x n: p^-1(u)
  double *acc = (double *)(inv + (int64_t)MT_PER_BLOCK * n + 2);
  acc = (double *)(((uintptr_t)acc + 7) & ~(uintptr_t)7);
  const double xm = mt_xm, ym = mt_ym;
  for (int64_t blk; (blk = mt_next.fetch_add(1, std::memory_order_relaxed)) < mt_blocks;) {
    if (vx_cancelled()) return NULL;
    const int p0 = (int)blk * MT_PER_BLOCK;
    const int np = mt_nperm - p0 < MT_PER_BLOCK ? mt_nperm - p0 : MT_PER_BLOCK;
    for (int l = 0; l < np; l++) {
      int *f = fwd + (int64_t)l * n, *v = inv + (int64_t)l * n;
      for (int i = 0; i < n; i++) {
        f[i] = mt_perm[(p0 + l) + (int64_t)i * mt_nperm] - 1;
        v[f[i]] = i;
      }
      acc[l] = 0;
    }
    for (int u0 = 0; u0 < n; u0 += MT_ROWS) {
      if (vx_cancelled()) return NULL;
      const int nr = n - u0 < MT_ROWS ? n - u0 : MT_ROWS;
      // Rows u0 .. u0 + nr - 1 of x: x(c, u) for c < u from the columns c,
      // x(u, c) for c > u from column u.
      for (int c = 0; c < u0 + nr - 1; c++) {
        const double *col = mt_x + dist_pair_base(c, n);
        for (int r = 0; r < nr; r++) {
          const int u = u0 + r;
          if (c < u) xrows[(int64_t)r * n + c] = col[u] - xm;
        }
      }
      for (int r = 0; r < nr; r++) {
        const int u = u0 + r;
        double *xr = xrows + (int64_t)r * n;
        const double *col = mt_x + dist_pair_base(u, n);
        xr[u] = 0;
        for (int c = u + 1; c < n; c++) xr[c] = col[c] - xm;
      }
      for (int r = 0; r < nr; r++) {
        const double *xr = xrows + (int64_t)r * n;
        for (int l = 0; l < np; l++) {
          const int a = inv[(int64_t)l * n + u0 + r];
          if (a >= n - 1) continue;
          const int *f = fwd + (int64_t)l * n;
          const double *ycol = mt_y + dist_pair_base(a, n);
          // Four partial sums over w = a + 1 + 4i, ..., added as
          // (s0 + s1) + (s2 + s3).
          double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
          int w = a + 1;
          for (; w + 3 < n; w += 4) {
            s0 += xr[f[w]] * (ycol[w] - ym);
            s1 += xr[f[w + 1]] * (ycol[w + 1] - ym);
            s2 += xr[f[w + 2]] * (ycol[w + 2] - ym);
            s3 += xr[f[w + 3]] * (ycol[w + 3] - ym);
          }
          if (w < n) s0 += xr[f[w]] * (ycol[w] - ym), w++;
          if (w < n) s1 += xr[f[w]] * (ycol[w] - ym), w++;
          if (w < n) s2 += xr[f[w]] * (ycol[w] - ym);
          acc[l] += (s0 + s1) + (s2 + s3);
        }
      }
      vx_tick(wa->tid, 1);
    }
    for (int l = 0; l < np; l++) mt_out[p0 + l] = acc[l];
  }
  return NULL;
}

// .Call entry: the cross-products C_p of x (permuted) and y for every
// permutation of the nperm x n matrix perm, given the means of x and y;
// attributes "sxx" and "syy": the sums of squared deviations of x and y.
extern "C" SEXP C_mantel_cross(SEXP x, SEXP y, SEXP means, SEXP perm, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  int n, ny, nperm;
  init_n_ptrs(10);
  mt_x = dist_data(x, &n, "The first distances");
  mt_y = dist_data(y, &ny, "The second distances");
  if (n != ny) Rf_error("The two \"dist\" objects must have the same size.");
  if (TYPEOF(means) != REALSXP || Rf_xlength(means) != 2) Rf_error("Invalid means.");
  mt_xm = REAL(means)[0];
  mt_ym = REAL(means)[1];
  mt_perm = perm_data(perm, n, &nperm, (int *)safe_array(n > 0 ? n : 1, sizeof(int)));
  mt_n = n;
  mt_nperm = nperm;
  SEXP res = PROTECT(Rf_allocVector(REALSXP, nperm));
  mt_out = REAL(res);
  if (nperm > 0 && n > 1) {
    mt_blocks = (nperm + MT_PER_BLOCK - 1) / MT_PER_BLOCK;
    const int workers = n_threads < mt_blocks ? n_threads : mt_blocks;
    mt_scratch_row = (((int64_t)MT_ROWS * n + MT_PER_BLOCK + 2) * (int64_t)sizeof(double) +
                      2 * (int64_t)MT_PER_BLOCK * n * (int64_t)sizeof(int) + 64 + 63) & ~63;
    mt_scratch = (char *)aligned_block(mt_scratch_row * workers);
    mt_next.store(0);
    vx_set_units((int64_t)mt_blocks * ((n + MT_ROWS - 1) / MT_ROWS));
    run_parallel(mt_worker, workers, items_of((int64_t)mt_blocks * n));
  } else {
    for (int i = 0; i < nperm; i++) mt_out[i] = 0;
  }
  free_all();
  double sxx = 0, syy = 0;
  const int64_t np2 = dist_n_pairs(n);
  for (int64_t i = 0; i < np2; i++) {
    const double dx = mt_x[i] - mt_xm, dy = mt_y[i] - mt_ym;
    sxx += dx * dx;
    syy += dy * dy;
  }
  Rf_setAttrib(res, Rf_install("sxx"), Rf_ScalarReal(sxx));
  Rf_setAttrib(res, Rf_install("syy"), Rf_ScalarReal(syy));
  UNPROTECT(1);
  return res;
}
