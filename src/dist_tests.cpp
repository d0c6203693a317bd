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
//
// A design of one factor needs only the within-group sums of squares
// sum_g (1/n_g) sum_{a<b in g} d_ab^2: the lanes hold the group of every
// sample under each permutation (a byte each for up to 256 groups), and
// acc_a adds d_ab^2 where the groups of a and b match. Adding 0 elsewhere
// leaves the same bits, so the kernels that mask the adds and those that
// multiply by an indicator agree; the sizes of blocks and tiles change no
// result either, as every lane is its own sum in increasing b.
// The shared lane section: vector types, the exact-arithmetic pragmas (no
// fused multiply-adds, so that every kernel gives the same bits) and the
// per-CPU kernel switch.
#define VX_LANES
#include "vornix.h"

#include <R_ext/Applic.h>
#include <float.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <type_traits>

// Lanes come in groups of 32 (four registers of eight), whose accumulators
// live in registers across a tile row. Columns per tile of a general design:
// the vector rows of a tile (512 x lanes doubles, 256 KB with 64 lanes) stay
// in the second-level cache while every row a of the triangle passes over
// them.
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
// checked to hold a permutation of 1..n in every row. Rows are checked 64 at
// a time in the order the matrix is stored, with one bit per row in a word
// per sample.
static const int *perm_data(SEXP perm, int n, int *nperm) {
  if (TYPEOF(perm) != INTSXP || (n > 0 && Rf_xlength(perm) % n != 0))
    Rf_error("The permutations must be an integer matrix with one column per sample.");
  const int64_t np = n > 0 ? Rf_xlength(perm) / n : 0;
  if (np >= INT32_MAX) Rf_error("Too many permutations.");
  const int *p = INTEGER(perm);
  uint64_t *seen = (uint64_t *)safe_array(n > 0 ? n : 1, sizeof(uint64_t));
  for (int64_t r0 = 0; r0 < np; r0 += 64) {
    const int nr = np - r0 < 64 ? (int)(np - r0) : 64;
    memset(seen, 0, (size_t)n * sizeof(uint64_t));
    for (int i = 0; i < n; i++) {
      const int *row = p + r0 + (int64_t)i * np;
      for (int r = 0; r < nr; r++) {
        const int v = row[r];
        if (v < 1 || v > n || (seen[v - 1] >> r & 1)) {
          free_all();
          Rf_error("Row %.0f of the permutations is not a permutation of 1..%d.",
                   (double)(r0 + r) + 1, n);
        }
        seen[v - 1] |= (uint64_t)1 << r;
      }
    }
  }
  *nperm = (int)np;
  return p;
}

// Reads the 1-based integer groups of n samples on the calling thread: the
// 0-based group of every sample and the size of every group; returns the
// number of groups (the largest group number). With `left_out`, group 0
// marks samples left out: their code is the number of groups, and their
// count follows the sizes (size[ng]).
int group_data(SEXP groups, int n, int **code, double **size, bool left_out) {
  if (TYPEOF(groups) != INTSXP || Rf_xlength(groups) != n)
    Rf_error("The groups must be an integer vector with one group per sample.");
  const int *g = INTEGER(groups);
  const int lowest = left_out ? 0 : 1;
  int ng = 0;
  for (int i = 0; i < n; i++) {
    if (g[i] == NA_INTEGER || g[i] < lowest || g[i] > n) Rf_error("Invalid group codes.");
    if (g[i] > ng) ng = g[i];
  }
  int *cd = (int *)safe_array(n > 0 ? n : 1, sizeof(int));
  double *sz = (double *)safe_array(ng + 1, sizeof(double));
  for (int j = 0; j <= ng; j++) sz[j] = 0;
  for (int i = 0; i < n; i++) {
    cd[i] = g[i] == 0 ? ng : g[i] - 1;
    sz[cd[i]] += 1;
  }
  *code = cd;
  *size = sz;
  return ng;
}

// A block of `bytes` from the registry, aligned to 64 bytes.
static void *aligned_block(int64_t bytes) {
  char *p = (char *)safe_array(bytes + 64, 1);
  return (void *)(((uintptr_t)p + 63) & ~(uintptr_t)63);
}

// ---- sums in double-double ----
//
// A number held as an unevaluated sum hi + lo of two doubles (|lo| at most
// half an ulp of hi) carries about 106 bits: the error-free transformations
// of Knuth (TwoSum) and Dekker (the exact product through a split in halves
// of 26 bits), as in Hida, Li & Bailey's double-double arithmetic. Written
// once for doubles and for vectors of eight, with no fused multiply-adds
// (see VX_LANES), they give the same bits on every kernel. Operands stay
// far below 2^996 (the split multiplies by 2^27 + 1): the tests refuse
// distances whose squares summed over all pairs could come near that.

// s + e = a + b exactly.
template <class T>
static VX_INLINE void two_sum(T a, T b, T *s, T *e) {
  const T t = a + b;
  const T bb = t - a;
  *e = (a - (t - bb)) + (b - bb);
  *s = t;
}
// The same when |a| >= |b| (or a = 0).
template <class T>
static VX_INLINE void quick_two_sum(T a, T b, T *s, T *e) {
  const T t = a + b;
  *e = b - (t - a);
  *s = t;
}
// p + e = a * b exactly.
template <class T>
static VX_INLINE void two_prod(T a, T b, T *p, T *e) {
  const T t = a * b;
  const T ca = a * 134217729.0, cb = b * 134217729.0;
  const T ah = ca - (ca - a), bh = cb - (cb - b);
  const T al = a - ah, bl = b - bh;
  *e = ((ah * bh - t) + ah * bl + al * bh) + al * bl;
  *p = t;
}
// (hi, lo) += (bh, bl).
template <class T>
static VX_INLINE void dd_add(T *hi, T *lo, T bh, T bl) {
  T s, e, t, f;
  two_sum(*hi, bh, &s, &e);
  two_sum(*lo, bl, &t, &f);
  e += t;
  quick_two_sum(s, e, &s, &e);
  e += f;
  quick_two_sum(s, e, hi, lo);
}
// (hi, lo) += x * (yh, yl), x a double.
template <class T>
static VX_INLINE void dd_add_prod(T *hi, T *lo, T x, T yh, T yl) {
  T p, e;
  two_prod(x, yh, &p, &e);
  e += x * yl;
  quick_two_sum(p, e, &p, &e);
  dd_add(hi, lo, p, e);
}
// (hi, lo) / m, m a whole number.
static void dd_div(double hi, double lo, double m, double *qh, double *ql) {
  const double q1 = hi / m;
  double p, e;
  two_prod(q1, m, &p, &e);
  const double r = (((hi - p) - e) + lo) / m;
  quick_two_sum(q1, r, qh, ql);
}
// 1 / m as (hi, lo).
static void dd_inverse(double m, double *hi, double *lo) {
  *hi = 1 / m;
  double p, e;
  two_prod(*hi, m, &p, &e);
  *lo = ((1 - p) - e) / m;
}

// ---- PERMANOVA: quadratic forms of blocks of permuted vectors ----

// The state of one PERMANOVA call, handed to its workers.
struct pm_call {
  // The rows a0 <= a < a1 of the triangle (all pairs (a, b), b > a), from
  // `dist`, which holds them from the first pair of row a0 on: the whole
  // "dist" (rows 0 to n), or a stretch of it read from a file.
  const double *dist;
  int64_t base0;  // dist_col_start(a0, n): the position of `dist` in the triangle
  int a0, a1;
  int n, k;
  int nperm;            // rows of `perm`; permutation 0 is the identity, p >= 1 is row p - 1
  int per_block;        // permutations per block
  int lanes;            // lanes per sample row, a multiple of LANE_GROUP
  int blocks, tiles, tile_b;
  const double *q;      // n x k, column-major
  const int *perm;      // nperm x n, column-major, 1-based
  // (nperm + 1) x 2k, column-major: the running sums over the rows before a0
  // on entry, over the rows before a1 on return, in double-double: the k
  // columns of high parts, then the k columns of low parts.
  double *out;
  char *scratch;        // per worker: vectors or labels, accumulators, squares
  int64_t scratch_row;
  // One-factor designs: the group (0-based) of every sample, 1 / n_g per
  // group (high and low parts) and the width of a label; group == NULL for a
  // general design.
  const int *group;
  const double *inv_hi, *inv_lo;
  int ng;
  // Samples left out (one-factor designs): `idx` lists the samples kept
  // (n of them, increasing, NULL when all are), which are the samples and
  // rows a0..a1 of the kernel; n_all samples in all, as the triangle holds
  // them. `keep`: 1 per sample kept, 0 per sample left out (for the total).
  const int *idx;
  const double *keep;
  int n_all;
  int label_bytes;
  // One-factor sums of the values as they are, not squared (the ranks of
  // ANOSIM, the distances of MRPP; see one_factor_sums).
  bool raw;
  int isa;  // the widest kernel
  std::atomic<int64_t> next;
};

// The image of sample i under permutation p (0-based).
static inline int pm_image(const pm_call *c, int p, int i) {
  return p == 0 ? i : c->perm[(p - 1) + (int64_t)i * c->nperm] - 1;
}

// All-ones lanes where the labels x[0 .. W) equal y[0 .. W), W the lanes
// of V: one vector compare widened to the lanes.
template <class V, typename L>
static inline __attribute__((always_inline)) mask_of<V> label_eq(const L *x, const L *y) {
  typedef L labels __attribute__((vector_size(width<V>::value * sizeof(L))));
  labels a, b;
  memcpy(&a, x, sizeof a);
  memcpy(&b, y, sizeof b);
  return __builtin_convertvector(a == b, mask_of<V>);
}

// The terms row a adds for samples s .. s + len - 1 (of the kernel's
// samples: the samples kept, when some are left out): the squared
// distances, or the values as they are (raw).
static inline __attribute__((always_inline)) void pm_row_squares(const pm_call *c, int a, int s,
                                                                int len, double *sq) {
  if (c->idx == NULL) {
    const double *col = c->dist + (dist_pair_base(a, c->n) - c->base0) + s;
    if (c->raw)
      for (int t = 0; t < len; t++) sq[t] = col[t];
    else
      for (int t = 0; t < len; t++) sq[t] = col[t] * col[t];
  } else {
    const double *col = c->dist + (dist_pair_base(c->idx[a], c->n_all) - c->base0);
    const int *b = c->idx + s;
    if (c->raw)
      for (int t = 0; t < len; t++) sq[t] = col[b[t]];
    else
      for (int t = 0; t < len; t++) sq[t] = col[b[t]] * col[b[t]];
  }
}

// One tile of a one-factor design: the lanes hold the group of each sample
// under each permutation (labels of type L, a row of `lanes` per sample), and
// acc_a += d_ab^2 where b is in a's group. Adding the square or 0 leaves the
// same bits as adding the square only where the groups match. The sums are
// vectors V of the kernel's lanes, 8 of them per pass over the tile row (as
// pm_tile), held in registers.
template <class V, typename L>
static inline __attribute__((always_inline)) void pm_tile_groups(
    const pm_call *c, const L *__restrict__ lab, double *__restrict__ acc,
    double *__restrict__ sq, int b0, int b1) {
  enum { W = width<V>::value, NV = 32 / W < 8 ? 32 / W : 8 };
  typedef mask_of<V> M_;
  const int M = c->lanes;
  for (int a = c->a0; a < c->a1 && a + 1 < b1; a++) {
    const int s = a + 1 > b0 ? a + 1 : b0;
    const int len = b1 - s;
    if (len <= 0) continue;
    pm_row_squares(c, a, s, len, sq);
    const L *la = lab + (int64_t)a * M;
    double *ac = acc + (int64_t)(a - c->a0) * M;
    for (int g = 0; g < M; g += NV * W) {
      V sum[NV];
      VX_UNROLL
      for (int v = 0; v < NV; v++) sum[v] = load_lanes<V>(ac + g + W * v);
      const L *x = lab + (int64_t)s * M + g;
      const L *y = la + g;
      for (int t = 0; t < len; t++, x += M) {
        const M_ w = (M_)(V{} + sq[t]);
        VX_UNROLL
        for (int v = 0; v < NV; v++) sum[v] += (V)(w & label_eq<V>(x + W * v, y + W * v));
      }
      VX_UNROLL
      for (int v = 0; v < NV; v++) memcpy(ac + g + W * v, &sum[v], sizeof(V));
    }
  }
}

#ifdef VX_WIDE_KERNELS
// The same tile with byte labels on AVX-512, 64 lanes at a time (the lanes
// are a multiple of 64): a byte compare gives the mask of eight lanes, and a
// masked add adds the square to the lanes whose groups match. The squares of
// a tile row are formed once for all lanes.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) static void pm_tile_bytes_avx512(
    const pm_call *c, const uint8_t *__restrict__ lab, double *__restrict__ acc,
    double *__restrict__ sq, int b0, int b1) {
  const int M = c->lanes;
  for (int a = c->a0; a < c->a1 && a + 1 < b1; a++) {
    const int s = a + 1 > b0 ? a + 1 : b0;
    const int len = b1 - s;
    if (len <= 0) continue;
    pm_row_squares(c, a, s, len, sq);
    for (int h = 0; h < M; h += 64) {
      const uint8_t *la = lab + (int64_t)a * M + h;
      double *ac = acc + (int64_t)(a - c->a0) * M + h;
      // Sixteen bytes are read for eight labels (the compare's memory
      // operand); the label rows are followed by padding.
      const __m128i g0 = _mm_loadu_si128((const __m128i *)la);
      const __m128i g1 = _mm_loadu_si128((const __m128i *)(la + 8));
      const __m128i g2 = _mm_loadu_si128((const __m128i *)(la + 16));
      const __m128i g3 = _mm_loadu_si128((const __m128i *)(la + 24));
      const __m128i g4 = _mm_loadu_si128((const __m128i *)(la + 32));
      const __m128i g5 = _mm_loadu_si128((const __m128i *)(la + 40));
      const __m128i g6 = _mm_loadu_si128((const __m128i *)(la + 48));
      const __m128i g7 = _mm_loadu_si128((const __m128i *)(la + 56));
      __m512d a0 = _mm512_load_pd(ac), a1 = _mm512_load_pd(ac + 8);
      __m512d a2 = _mm512_load_pd(ac + 16), a3 = _mm512_load_pd(ac + 24);
      __m512d a4 = _mm512_load_pd(ac + 32), a5 = _mm512_load_pd(ac + 40);
      __m512d a6 = _mm512_load_pd(ac + 48), a7 = _mm512_load_pd(ac + 56);
      const uint8_t *x = lab + (int64_t)s * M + h;
      for (int t = 0; t < len; t++, x += M) {
        const __m512d w = _mm512_set1_pd(sq[t]);
#define PM_LANES8(A, G, OFF) \
  A = _mm512_mask_add_pd(A, (__mmask8)_mm_cmpeq_epi8_mask(G, _mm_loadu_si128((const __m128i *)(x + OFF))), A, w)
        PM_LANES8(a0, g0, 0);
        PM_LANES8(a1, g1, 8);
        PM_LANES8(a2, g2, 16);
        PM_LANES8(a3, g3, 24);
        PM_LANES8(a4, g4, 32);
        PM_LANES8(a5, g5, 40);
        PM_LANES8(a6, g6, 48);
        PM_LANES8(a7, g7, 56);
#undef PM_LANES8
      }
      _mm512_store_pd(ac, a0);
      _mm512_store_pd(ac + 8, a1);
      _mm512_store_pd(ac + 16, a2);
      _mm512_store_pd(ac + 24, a3);
      _mm512_store_pd(ac + 32, a4);
      _mm512_store_pd(ac + 40, a5);
      _mm512_store_pd(ac + 48, a6);
      _mm512_store_pd(ac + 56, a7);
    }
  }
}
#endif

// One tile of columns b0 <= b < b1 for every row a0 <= a < min(a1, b1):
// acc_a += d_ab^2 v_b, in vectors V of the kernel's lanes: 8 of them per
// pass over the tile row (32 lanes with 4 or 8 lanes a vector, 16 with 2),
// held in registers.
template <class V>
static inline __attribute__((always_inline)) void pm_tile(const pm_call *c,
                                                         const double *__restrict__ vec,
                                                         double *__restrict__ acc,
                                                         double *__restrict__ sq, int b0,
                                                         int b1) {
  enum { W = width<V>::value, NV = 32 / W < 8 ? 32 / W : 8 };
  const int n = c->n, M = c->lanes;
  for (int a = c->a0; a < c->a1 && a + 1 < b1; a++) {
    const int s = a + 1 > b0 ? a + 1 : b0;
    const int len = b1 - s;
    if (len <= 0) continue;
    const double *col = c->dist + (dist_pair_base(a, n) - c->base0) + s;
    for (int t = 0; t < len; t++) sq[t] = col[t] * col[t];
    const double *vb = vec + (int64_t)s * M;
    double *ac = acc + (int64_t)(a - c->a0) * M;
    for (int g = 0; g < M; g += NV * W) {
      V sum[NV];
      VX_UNROLL
      for (int v = 0; v < NV; v++) sum[v] = load_lanes<V>(ac + g + W * v);
      const double *x = vb + g;
      for (int t = 0; t < len; t++, x += M) {
        const double w = sq[t];
        VX_UNROLL
        for (int v = 0; v < NV; v++) sum[v] += w * load_lanes<V>(x + W * v);
      }
      VX_UNROLL
      for (int v = 0; v < NV; v++) memcpy(ac + g + W * v, &sum[v], sizeof(V));
    }
  }
}

// Blocks of permutations of a one-factor design, labels of type L.
template <class V, typename L, bool BYTES512>
static inline __attribute__((always_inline)) void pm_group_blocks(pm_call *c, int tid) {
  const int n = c->n, M = c->lanes;
  char *row = c->scratch + (int64_t)tid * c->scratch_row;
  double *acc = (double *)row;
  double *sq = acc + (int64_t)(c->a1 - c->a0) * M;
  double *sum = sq + c->tile_b;
  L *lab = (L *)(sum + 2 * M);
  for (int64_t blk; (blk = c->next.fetch_add(1, std::memory_order_relaxed)) < c->blocks;) {
    if (vx_cancelled()) return;
    const int p0 = (int)blk * c->per_block;
    const int np = c->nperm + 1 - p0 < c->per_block ? c->nperm + 1 - p0 : c->per_block;
    memset(acc, 0, (size_t)(c->a1 - c->a0) * M * sizeof(double));
    // Lanes of unused permutations hold group 0 everywhere: they add every
    // distance and are never read.
    memset(lab, 0, (size_t)n * M * sizeof(L));
    for (int i = 0; i < n; i++) {
      const L gi = (L)c->group[i];
      for (int l = 0; l < np; l++) lab[(int64_t)pm_image(c, p0 + l, i) * M + l] = gi;
    }
    for (int t = (c->a0 + 1) / c->tile_b; t < c->tiles; t++) {
      if (vx_cancelled()) return;
      const int b0 = t * c->tile_b, b1 = b0 + c->tile_b < n ? b0 + c->tile_b : n;
#ifdef VX_WIDE_KERNELS
      if (BYTES512)
        pm_tile_bytes_avx512(c, (const uint8_t *)lab, acc, sq, b0, b1);
      else
#endif
        pm_tile_groups<V, L>(c, lab, acc, sq, b0, b1);
      vx_tick(tid, 1);
    }
    // Within-group sum of squares: sum_a acc_a / n_{group of a}, in
    // increasing a, continuing the sums of the rows before a0, in
    // double-double (the model's sum of squares is the total less this sum,
    // a thousandth of it when the groups explain a thousandth: its error
    // must be far below an ulp of the sum).
    pm_dd_rows(c, lab, acc, sum, np, p0);
  }
}

// Continues the double-double sums (hi: sum[0..M), lo: sum[M..2M)) of the
// lanes of a block, permutations p0 .. p0 + np - 1 (in c->out), over rows
// a0 <= a < a1: sum += acc_a * w_a, w_a the lane's weight of row a (1 / n_g
// of its group under the lane's permutation for a one-factor design, its
// vector entry v_a for a general design), in increasing a. Eight lanes at
// a time; the lanes are a multiple of eight, and unused lanes are never
// read.
template <typename L>
static VX_INLINE void pm_dd_rows(pm_call *c, const L *w, const double *acc, double *sum,
                                 int np, int p0) {
  const int M = c->lanes, k = c->k;
  const int64_t np1 = (int64_t)c->nperm + 1, lo_col = np1 * k;
  double *hi = sum, *lo = sum + M;
  for (int l = 0; l < M; l++) hi[l] = lo[l] = 0;
  for (int l = 0; l < np * k; l++) {
    const int64_t o = (p0 + l / k) + (int64_t)(l % k) * np1;
    hi[l] = c->out[o];
    lo[l] = c->out[o + lo_col];
  }
  for (int a = c->a0; a < c->a1; a++) {
    const L *v = w + (int64_t)a * M;
    const double *s = acc + (int64_t)(a - c->a0) * M;
    for (int l = 0; l < M; l += 8) {
      v8d yh, yl = v8d{};
      if constexpr (std::is_same<L, double>::value) {
        yh = load_lanes<v8d>(v + l);
      } else {
        for (int j = 0; j < 8; j++) {
          yh[j] = c->inv_hi[v[l + j]];
          yl[j] = c->inv_lo[v[l + j]];
        }
      }
      v8d h = load_lanes<v8d>(hi + l), e = load_lanes<v8d>(lo + l);
      dd_add_prod(&h, &e, load_lanes<v8d>(s + l), yh, yl);
      memcpy(hi + l, &h, sizeof h);
      memcpy(lo + l, &e, sizeof e);
    }
  }
  for (int l = 0; l < np * k; l++) {
    const int64_t o = (p0 + l / k) + (int64_t)(l % k) * np1;
    c->out[o] = hi[l];
    c->out[o + lo_col] = lo[l];
  }
}

template <class V>
static inline __attribute__((always_inline)) void pm_blocks_of(pm_call *c, int tid) {
  if (c->group != NULL) {
    // Labels compare eight at a time even where a vector holds two lanes
    // (SSE2, NEON): widening fewer labels costs more than the sums' trips
    // through memory.
    typedef typename std::conditional<(width<V>::value < 4), v8d, V>::type G;
    if (c->label_bytes == 1) {
#ifdef VX_WIDE_KERNELS
      if (c->isa == VX_KERNEL_AVX512) {
        pm_group_blocks<G, uint8_t, true>(c, tid);
        return;
      }
#endif
      pm_group_blocks<G, uint8_t, false>(c, tid);
    } else if (c->label_bytes == 2) {
      pm_group_blocks<G, uint16_t, false>(c, tid);
    } else {
      pm_group_blocks<G, uint32_t, false>(c, tid);
    }
    return;
  }
  const int n = c->n, k = c->k, M = c->lanes;
  char *row = c->scratch + (int64_t)tid * c->scratch_row;
  double *acc = (double *)row;
  double *sq = acc + (int64_t)(c->a1 - c->a0) * M;
  double *sum = sq + c->tile_b;
  double *vec = sum + 2 * M;
  for (int64_t blk; (blk = c->next.fetch_add(1, std::memory_order_relaxed)) < c->blocks;) {
    if (vx_cancelled()) return;
    const int p0 = (int)blk * c->per_block;
    const int np = c->nperm + 1 - p0 < c->per_block ? c->nperm + 1 - p0 : c->per_block;
    memset(acc, 0, (size_t)(c->a1 - c->a0) * M * sizeof(double));
    memset(vec, 0, (size_t)n * M * sizeof(double));
    for (int l = 0; l < np; l++) {
      for (int i = 0; i < n; i++) {
        double *dst = vec + (int64_t)pm_image(c, p0 + l, i) * M + l * k;
        for (int j = 0; j < k; j++) dst[j] = c->q[i + (int64_t)j * n];
      }
    }
    for (int t = (c->a0 + 1) / c->tile_b; t < c->tiles; t++) {
      if (vx_cancelled()) return;
      const int b0 = t * c->tile_b, b1 = b0 + c->tile_b < n ? b0 + c->tile_b : n;
      pm_tile<V>(c, vec, acc, sq, b0, b1);
      vx_tick(tid, 1);
    }
    // sum_a v_a acc_a, in increasing a, continuing the sums of the rows
    // before a0, in double-double (the caller negates the totals).
    pm_dd_rows(c, vec, acc, sum, np, p0);
  }
}

static void pm_generic(pm_call *c, int tid) { pm_blocks_of<vx_base_lanes>(c, tid); }
#ifdef VX_WIDE_KERNELS
__attribute__((target("avx2"))) static void pm_avx2(pm_call *c, int tid) {
  pm_blocks_of<vd>(c, tid);
}
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) static void pm_avx512(
    pm_call *c, int tid) {
  pm_blocks_of<v8d>(c, tid);
}
#endif

static void *pm_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  pm_call *c = (pm_call *)w->ctx;
#ifdef VX_WIDE_KERNELS
  if (c->isa == VX_KERNEL_AVX512) {
    pm_avx512(c, w->tid);
    return NULL;
  }
  if (c->isa == VX_KERNEL_AVX2) {
    pm_avx2(c, w->tid);
    return NULL;
  }
#endif
  pm_generic(c, w->tid);
  return NULL;
}

// Work items handed to run_parallel for its threading threshold.
static int items_of(int64_t work) { return work > INT32_MAX ? INT32_MAX : (int)work; }

// Checks a stretch of the triangle given with its rows on the calling
// thread: `rows` = c(a0, a1), 0-based, 0 <= a0 <= a1 <= n, and `vals`
// doubles that begin with all pairs of rows a0 <= a < a1, as they follow
// one another in a "dist" (a reader's buffer may hold more). Returns the
// values; sets *a0, *a1.
static const double *rows_data(SEXP vals, SEXP rows, int n, int *a0, int *a1) {
  if (TYPEOF(rows) != INTSXP || Rf_xlength(rows) != 2)
    Rf_error("The rows must be two integers.");
  const int r0 = INTEGER(rows)[0], r1 = INTEGER(rows)[1];
  if (r0 == NA_INTEGER || r1 == NA_INTEGER || r0 < 0 || r1 < r0 || r1 > n)
    Rf_error("The rows must lie between 0 and the number of samples.");
  if (TYPEOF(vals) != REALSXP ||
      (int64_t)Rf_xlength(vals) < dist_col_start(r1, n) - dist_col_start(r0, n))
    Rf_error("The distances must be doubles, at least as many as the pairs of their rows.");
  *a0 = r0;
  *a1 = r1;
  return REAL(vals);
}

// Reads the samples of the design and the permutations into a PERMANOVA
// call on rows a0 <= a < a1 of the triangle held from `dist` on, sizes its
// blocks and runs it: adds each row's terms to the running sums c->out
// ((nperm + 1) x 2k, column-major, high parts then low parts, set by the
// caller). Returns k; the matrix of sums (*res) is left protected, for the
// caller to unprotect.
static int pm_run(pm_call *c, const double *dist, int n, int a0, int a1, SEXP q, SEXP groups,
                  SEXP perm, int n_threads, double **out, SEXP *res) {
  int nperm;
  if (n < 2) Rf_error("The distances must be between at least 2 samples.");
  int64_t k = 1;
  // The kernel's samples and rows: all, or those kept.
  int m = n, c0 = a0, c1 = a1;
  if (Rf_isNull(q)) {
    int *code;
    double *size;
    const int ng = group_data(groups, n, &code, &size, true);
    double *inv = (double *)safe_array(2 * (int64_t)(ng > 0 ? ng : 1), sizeof(double));
    for (int j = 0; j < ng; j++) {
      inv[j] = inv[ng + j] = 0;
      if (size[j] > 0) dd_inverse(size[j], inv + j, inv + ng + j);
    }
    m = n - (int)size[ng];
    if (m < n) {
      // The kernel runs on the samples kept, their groups in their order.
      int *idx = (int *)safe_array(m > 0 ? m : 1, sizeof(int));
      int *kept_code = (int *)safe_array(m > 0 ? m : 1, sizeof(int));
      double *keep = (double *)safe_array(n, sizeof(double));
      for (int i = 0, j = 0; i < n; i++) {
        keep[i] = code[i] == ng ? 0 : 1;
        if (code[i] != ng) {
          idx[j] = i;
          kept_code[j++] = code[i];
        }
      }
      for (int i = 0; i < a0; i++) c0 += keep[i] != 0;
      c1 = c0;
      for (int i = a0; i < a1; i++) c1 += keep[i] != 0;
      c->idx = idx;
      c->keep = keep;
      code = kept_code;
    }
    c->group = code;
    c->inv_hi = inv;
    c->inv_lo = inv + ng;
    c->ng = ng;
    c->label_bytes = ng <= 256 ? 1 : ng <= 65536 ? 2 : 4;
  } else {
    if (TYPEOF(q) != REALSXP || Rf_xlength(q) % n != 0 || Rf_xlength(q) == 0)
      Rf_error("The model columns must be a double matrix with one row per sample.");
    k = Rf_xlength(q) / n;
    if (k > 4096) Rf_error("The model has too many columns.");
    c->q = REAL(q);
  }
  c->perm = perm_data(perm, m, &nperm);
  c->dist = dist;
  c->base0 = dist_col_start(a0, n);
  c->a0 = c0;
  c->a1 = c1;
  c->n = m;
  c->n_all = n;
  c->k = (int)k;
  c->nperm = nperm;
  c->isa = vx_widest_kernel();
#ifdef VX_WIDE_KERNELS
  // The AVX-512 kernels compare byte labels (AVX512BW).
  if (c->isa == VX_KERNEL_AVX512 && !__builtin_cpu_supports("avx512bw")) c->isa = VX_KERNEL_AVX2;
#endif
  // One factor with byte labels: blocks of 64 to 256 permutations (as many
  // as keep every thread busy), so that the squares of a tile row serve up
  // to 256 lanes, and tiles of 256 KB of labels, which stay in the
  // second-level cache. Wider labels: 64 permutations per block. A general
  // design: about 64 lanes per block, fewer permutations for wide models.
  // None of these sizes changes a result: every lane is its own sum.
  if (c->group != NULL && c->label_bytes == 1) {
    int64_t per_thread = ((int64_t)nperm + 1 + 64 * (int64_t)n_threads - 1) / (64 * (int64_t)n_threads);
    if (per_thread > 4) per_thread = 4;
    c->per_block = 64 * (int)per_thread;
    c->tile_b = 262144 / c->per_block;
  } else if (c->group != NULL) {
    c->per_block = 64;
    c->tile_b = TILE_B;
  } else {
    c->per_block = (int)(64 / k);
    if (c->per_block < 1) c->per_block = 1;
    if (c->per_block > 32) c->per_block = 32;
    c->tile_b = TILE_B;
  }
  c->lanes = (int)((c->per_block * k + LANE_GROUP - 1) / LANE_GROUP * LANE_GROUP);
  c->blocks = (nperm + 1 + c->per_block - 1) / c->per_block;
  c->tiles = (m + c->tile_b - 1) / c->tile_b;
  *res = PROTECT(Rf_allocMatrix(REALSXP, nperm + 1, 2 * (int)k));
  c->out = *out = REAL(*res);
  const int workers = n_threads < c->blocks ? n_threads : c->blocks;
  // Accumulators of the rows, squares of a tile row, sums, then the vectors
  // or labels of all samples (with a cache line of padding: byte compares
  // read past a label row).
  const int64_t lane_bytes =
      c->group != NULL ? (int64_t)c->label_bytes : (int64_t)sizeof(double);
  c->scratch_row = (((int64_t)(c1 - c0) * c->lanes + c->tile_b + 2 * c->lanes) * (int64_t)sizeof(double) +
                    (int64_t)m * c->lanes * lane_bytes + 64 + 63) & ~63;
  c->scratch = (char *)aligned_block(c->scratch_row * workers);
  c->next.store(0);
  return (int)k;
}

static void pm_go(pm_call *c, int n_threads) {
  const int workers = n_threads < c->blocks ? n_threads : c->blocks;
  vx_set_units((int64_t)c->blocks * (c->tiles - (c->a0 + 1) / c->tile_b));
  run_parallel(pm_worker, workers, items_of((int64_t)c->blocks * (c->a1 - c->a0)), c);
}

// The sum of the squared distances of rows a0 <= a < a1 (from `dist`, at
// position base0 of the triangle), continuing the double-double (*hi, *lo):
// each row summed in eight interleaved partial sums, added pairwise, then
// added to the running sum. A row is never split between calls, so any
// stretches of whole rows give the bits of the whole triangle. With `keep`
// (1 or 0 per sample), only the pairs of samples kept: the others add 0.
static void sum_squares(const double *dist, int64_t base0, int a0, int a1, int n,
                        const double *keep, double *hi, double *lo) {
  for (int a = a0; a < a1; a++) {
    if (keep != NULL && keep[a] == 0) continue;
    const double *x = dist + (dist_col_start(a, n) - base0);
    const int len = n - 1 - a;
    v8d acc = v8d{};
    int t = 0;
    if (keep != NULL) {
      const double *k = keep + a + 1;
      for (; t + 8 <= len; t += 8) {
        const v8d v = load_lanes<v8d>(x + t) * load_lanes<v8d>(k + t);
        acc += v * v;
      }
      for (int j = 0; t < len; t++, j++) acc[j] += (x[t] * k[t]) * (x[t] * k[t]);
    }
    for (; t + 8 <= len; t += 8) {
      const v8d v = load_lanes<v8d>(x + t);
      acc += v * v;
    }
    for (int j = 0; t < len; t++, j++) acc[j] += x[t] * x[t];
    const double row = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    dd_add(hi, lo, row, 0.0);
  }
}

// The result of the running sums `state` ((nperm + 1) x 2k, as c->out) and
// the running sum of squares (t_hi, t_lo) of n samples, rounded once:
// `res` (nperm + 1) x k. A one-factor design (k = 1) gives the model's sum
// of squares T / n - W, the total less the within-group sum, in
// double-double, so that it does not lose the digits the subtraction
// cancels; a general design gives q'Gq = -sum_a v_a acc_a. *total: T / n.
static void pm_finish(const double *state, int64_t np1, int k, bool one_factor, double t_hi,
                      double t_lo, int n, double *res, double *total) {
  double th, tl;
  dd_div(t_hi, t_lo, n > 0 ? n : 1, &th, &tl);
  const int64_t lo_col = np1 * k;
  for (int64_t i = 0; i < np1 * k; i++) {
    if (one_factor) {
      double h = th, e = tl;
      dd_add(&h, &e, -state[i], -state[i + lo_col]);
      res[i] = h + e;
    } else {
      res[i] = -(state[i] + state[i + lo_col]);
    }
  }
  *total = th + tl;
}

// .Call entry: for the "dist" d, the n x k matrix q (columns summing to
// zero) and the nperm x n matrix of permutations, the (nperm + 1) x k matrix
// of q_j' G[p, p] q_j for the identity (first row) and every permutation p,
// for every column j. With `groups` (an integer vector of 1-based groups,
// one per sample) instead of q (NULL), the (nperm + 1) x 1 matrix of the
// model's sums of squares, the total less the within-group sum of squares
// sum_g sum_{a<b in g} d_ab^2 / n_g. Attribute "total": the total sum of
// squares sum_{a<b} d_ab^2 / n. Samples of group 0 are left out: the sums
// are those of the samples kept, as from the "dist" of those alone, and the
// permutations are of the samples kept (one column each).
extern "C" SEXP C_permanova_ss(SEXP d, SEXP q, SEXP groups, SEXP perm, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  int n;
  // First: a call refused here must not have touched the state of a call
  // that is running.
  init_n_ptrs(10);
  pm_call *c = (pm_call *)safe_array(1, sizeof(pm_call));
  new (c) pm_call();
  const double *dist = dist_data(d, &n, "The distances");
  double *out;
  SEXP state;
  const int k = pm_run(c, dist, n, 0, n, q, groups, perm, n_threads, &out, &state);
  const int64_t np1 = (int64_t)c->nperm + 1;
  for (int64_t i = 0; i < 2 * np1 * k; i++) out[i] = 0;
  pm_go(c, n_threads);
  double t_hi = 0, t_lo = 0;
  sum_squares(dist, 0, 0, n, n, c->keep, &t_hi, &t_lo);
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int)np1, k));
  double total;
  pm_finish(out, np1, k, c->group != NULL, t_hi, t_lo, c->n, REAL(res), &total);
  free_all();
  Rf_setAttrib(res, Rf_install("total"), Rf_ScalarReal(total));
  UNPROTECT(2);
  return res;
}

// The one-factor sums of other statistics, for the packed values `vals` of
// n samples (the ranks of the distances, or the distances): for the
// identity (out[0]) and every permutation p (out[p]),
// sum_g weight[g] sum_{a<b in g} vals_ab, the values added as they are.
// Takes its memory from the running call's registry; returns the
// (nperm + 1) x 1 matrix, protected (the caller unprotects it).
SEXP one_factor_sums(const double *vals, int n, SEXP groups, const double *weight, SEXP perm,
                     int n_threads) {
  pm_call *c = (pm_call *)safe_array(1, sizeof(pm_call));
  new (c) pm_call();
  double *out;
  SEXP res;
  pm_run(c, vals, n, 0, n, R_NilValue, groups, perm, n_threads, &out, &res);
  // The weights replace 1 / n_g, exactly (no low parts); the sums run in
  // double-double as PERMANOVA's and are rounded once.
  const int ng = c->ng;
  double *zeros = (double *)safe_array(ng > 0 ? ng : 1, sizeof(double));
  for (int j = 0; j < ng; j++) zeros[j] = 0;
  c->inv_hi = weight;
  c->inv_lo = zeros;
  c->raw = true;
  const int64_t np1 = (int64_t)c->nperm + 1;
  for (int64_t i = 0; i < 2 * np1; i++) out[i] = 0;
  pm_go(c, n_threads);
  SEXP sums = PROTECT(Rf_allocMatrix(REALSXP, (int)np1, 1));
  for (int64_t i = 0; i < np1; i++) REAL(sums)[i] = out[i] + out[i + np1];
  UNPROTECT(2);
  PROTECT(sums);
  return sums;
}

// .Call entry: the same sums, row by row, for distances streamed from a
// file: `vals` begins with the pairs of rows rows[1] <= a < rows[2] (0-based) of
// the triangle of n samples, and `sums` the running sums over the rows
// before (a matrix of (nperm + 1) x 2k, the high parts of the k columns
// then their low parts, zero to begin with; attribute "total": the running
// sum of squared distances, high and low part). Returns the running sums
// over the rows before rows[2]. Taken over all rows in order and finished by
// C_permanova_finish, the sums are bit for bit those of the whole "dist".
extern "C" SEXP C_permanova_rows(SEXP vals, SEXP rows, SEXP n_, SEXP q, SEXP groups, SEXP perm,
                                 SEXP sums, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  const int n = Rf_asInteger(n_);
  if (n == NA_INTEGER || n < 2) Rf_error("The distances must be between at least 2 samples.");
  int a0, a1;
  const double *dist = rows_data(vals, rows, n, &a0, &a1);
  init_n_ptrs(10);
  pm_call *c = (pm_call *)safe_array(1, sizeof(pm_call));
  new (c) pm_call();
  double *out;
  SEXP res;
  const int k = pm_run(c, dist, n, a0, a1, q, groups, perm, n_threads, &out, &res);
  const int64_t len = 2 * ((int64_t)c->nperm + 1) * k;
  SEXP total_in = Rf_getAttrib(sums, Rf_install("total"));
  if (TYPEOF(sums) != REALSXP || Rf_xlength(sums) != len || TYPEOF(total_in) != REALSXP ||
      Rf_xlength(total_in) != 2)
    Rf_error("The running sums do not match the design and the permutations.");
  memcpy(out, REAL(sums), (size_t)len * sizeof(double));
  if (c->a1 > c->a0) pm_go(c, n_threads);
  double t_hi = REAL(total_in)[0], t_lo = REAL(total_in)[1];
  sum_squares(dist, dist_col_start(a0, n), a0, a1, n, c->keep, &t_hi, &t_lo);
  free_all();
  SEXP total = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(total)[0] = t_hi;
  REAL(total)[1] = t_lo;
  Rf_setAttrib(res, Rf_install("total"), total);
  UNPROTECT(2);
  return res;
}

// .Call entry: the result of C_permanova_ss from the running sums of
// C_permanova_rows over all rows of n samples; `one_factor` TRUE for a
// design given by its groups.
extern "C" SEXP C_permanova_finish(SEXP sums, SEXP n_, SEXP one_factor_) {
  const int n = Rf_asInteger(n_);
  if (n == NA_INTEGER || n < 2) Rf_error("The distances must be between at least 2 samples.");
  SEXP total_in = Rf_getAttrib(sums, Rf_install("total"));
  SEXP dim = Rf_getAttrib(sums, R_DimSymbol);
  if (TYPEOF(sums) != REALSXP || TYPEOF(total_in) != REALSXP || Rf_xlength(total_in) != 2 ||
      TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[1] % 2 != 0 ||
      INTEGER(dim)[1] == 0)
    Rf_error("The running sums must be a matrix of high and low parts with their total.");
  const int64_t np1 = INTEGER(dim)[0];
  const int k = INTEGER(dim)[1] / 2;
  const bool one_factor = Rf_asLogical(one_factor_) == TRUE;
  if (one_factor && k != 1) Rf_error("A one-factor design has one column of sums.");
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int)np1, k));
  double total;
  pm_finish(REAL(sums), np1, k, one_factor, REAL(total_in)[0], REAL(total_in)[1], n, REAL(res),
            &total);
  Rf_setAttrib(res, Rf_install("total"), Rf_ScalarReal(total));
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
//
// Distances streamed from a file go through the same pieces: the caller
// reads the rows of a chunk (or several chunks, or a part of one) at a time,
// carries the private row of a chunk that is not finished, and adds the
// rows of finished chunks in chunk order, which gives the same bits.

enum { CD_MAX_CHUNKS = 64 };
// The state of one call, handed to its workers: pieces of rows
// cuts[c] <= a < cuts[c + 1], each adding to its private row of sums.
struct cd_call {
  const double *dist;  // the pairs of rows cuts[0] <= a < cuts[pieces], from the first on
  int64_t base0;       // the position of `dist` in the triangle
  const int *group;    // 0-based
  int n, pieces;
  const int *cuts;     // pieces + 1 rows
  double *part;        // pieces x n
};

static void *cd_piece_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const cd_call *cc = (const cd_call *)w->ctx;
  const int n = cc->n;
  for (int c = w->tid; c < cc->pieces; c += w->n_threads) {
    if (vx_cancelled()) return NULL;
    double *s = cc->part + (int64_t)c * n;
    for (int a = cc->cuts[c]; a < cc->cuts[c + 1]; a++) {
      const double *col = cc->dist + (dist_pair_base(a, n) - cc->base0);
      const int ga = cc->group[a];
      double own = 0;
      for (int b = a + 1; b < n; b++) {
        if (cc->group[b] != ga) continue;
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

// The first rows of the chunks of n samples (chunks + 1 values, the last
// n - 1): chunk c starts at the first row whose pairs begin at or after
// c / chunks of all pairs. Returns the number of chunks.
static int cd_chunks(int n, int **bounds_out) {
  int chunks = n - 1 < CD_MAX_CHUNKS ? n - 1 : CD_MAX_CHUNKS;
  if (chunks < 1) chunks = 1;
  int *bounds = (int *)safe_array(chunks + 1, sizeof(int));
  const int64_t total = dist_n_pairs(n);
  int a = 0;
  bounds[0] = 0;
  for (int c = 1; c < chunks; c++) {
    const int64_t target = (int64_t)((double)total * c / chunks);
    while (a < n - 1 && dist_col_start(a, n) < target) a++;
    bounds[c] = a;
  }
  bounds[chunks] = n - 1 > 0 ? n - 1 : 0;
  *bounds_out = bounds;
  return chunks;
}

// z_i^2 from the sums S_i (in place): T_g = 1/2 sum_{i in g} S_i, in sample
// order.
static void cd_finish(double *sums, const int *code, const double *size, int ng, int n) {
  double *t = (double *)safe_array(ng > 0 ? ng : 1, sizeof(double));
  for (int j = 0; j < ng; j++) t[j] = 0;
  for (int i = 0; i < n; i++) t[code[i]] += sums[i];
  for (int i = 0; i < n; i++) {
    const double m = size[code[i]];
    sums[i] = sums[i] / m - (0.5 * t[code[i]]) / (m * m);
  }
}

// .Call entry: the squared distances z_i^2 of every sample to its group
// centroid (negative where the negative axes outweigh the positive ones),
// for the "dist" d and 1-based integer groups.
extern "C" SEXP C_centroid_dist(SEXP d, SEXP groups, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  int n;
  init_n_ptrs(10);
  cd_call call = {};
  cd_call *cc = &call;
  cc->dist = dist_data(d, &n, "The distances");
  int *code;
  double *size;
  const int ng = group_data(groups, n, &code, &size);
  cc->group = code;
  cc->n = n;
  SEXP res = PROTECT(Rf_allocVector(REALSXP, n));
  if (n > 0) {
    int *bounds;
    cc->pieces = cd_chunks(n, &bounds);
    cc->cuts = bounds;
    cc->part = (double *)safe_array((int64_t)cc->pieces * n, sizeof(double));
    memset(cc->part, 0, (size_t)cc->pieces * n * sizeof(double));
    vx_set_units(cc->pieces);
    run_parallel(cd_piece_worker, n_threads, n, cc);
    // S_i: the private rows added per sample in chunk order.
    double *sums = REAL(res);
    for (int i = 0; i < n; i++) sums[i] = 0;
    for (int c = 0; c < cc->pieces; c++) {
      const double *p = cc->part + (int64_t)c * n;
      for (int i = 0; i < n; i++) sums[i] += p[i];
    }
    cd_finish(sums, code, size, ng, n);
  }
  free_all();
  UNPROTECT(1);
  return res;
}

// .Call entry: the first rows of the chunks of the sums S_i for n samples
// (0-based, the last one n - 1).
extern "C" SEXP C_centroid_chunks(SEXP n_) {
  const int n = Rf_asInteger(n_);
  if (n == NA_INTEGER || n < 2) Rf_error("The distances must be between at least 2 samples.");
  init_n_ptrs(2);
  int *bounds;
  const int chunks = cd_chunks(n, &bounds);
  SEXP res = PROTECT(Rf_allocVector(INTSXP, chunks + 1));
  memcpy(INTEGER(res), bounds, (size_t)(chunks + 1) * sizeof(int));
  free_all();
  UNPROTECT(1);
  return res;
}

// .Call entry: the private rows of sums of pieces of chunks, for distances
// streamed from a file. `vals` begins with the pairs of rows rows[1] <= a < rows[2]
// of the triangle of n samples, `cuts` the first rows of its pieces (from
// rows[1] to rows[2]), each within one chunk, and `part` (n x pieces) the
// rows of sums they continue (0 for a piece that begins its chunk). Returns
// the rows continued over the pieces.
extern "C" SEXP C_centroid_rows(SEXP vals, SEXP rows, SEXP n_, SEXP groups, SEXP cuts,
                                SEXP part, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  const int n = Rf_asInteger(n_);
  if (n == NA_INTEGER || n < 2) Rf_error("The distances must be between at least 2 samples.");
  int a0, a1;
  const double *dist = rows_data(vals, rows, n, &a0, &a1);
  init_n_ptrs(4);
  cd_call call = {};
  cd_call *cc = &call;
  int *code;
  double *size;
  group_data(groups, n, &code, &size);
  const int pieces = TYPEOF(cuts) == INTSXP ? (int)Rf_xlength(cuts) - 1 : -1;
  if (pieces < 1) Rf_error("The pieces must be given by their first rows.");
  const int *ct = INTEGER(cuts);
  if (ct[0] != a0 || ct[pieces] != a1) Rf_error("The pieces must cover the rows.");
  for (int c = 0; c < pieces; c++)
    if (ct[c + 1] == NA_INTEGER || ct[c + 1] < ct[c]) Rf_error("The pieces must cover the rows.");
  if (TYPEOF(part) != REALSXP || Rf_xlength(part) != (R_xlen_t)n * pieces)
    Rf_error("The rows of sums must be an n x pieces double matrix.");
  SEXP res = PROTECT(Rf_duplicate(part));
  cc->dist = dist;
  cc->base0 = dist_col_start(a0, n);
  cc->group = code;
  cc->n = n;
  cc->pieces = pieces;
  cc->cuts = ct;
  cc->part = REAL(res);
  vx_set_units(pieces);
  run_parallel(cd_piece_worker, n_threads < pieces ? n_threads : pieces, n, cc);
  free_all();
  UNPROTECT(1);
  return res;
}

// .Call entry: the squared distances to the centroids from the sums S_i
// and the 1-based groups.
extern "C" SEXP C_centroid_finish(SEXP sums, SEXP groups) {
  const int n = (int)Rf_xlength(sums);
  if (TYPEOF(sums) != REALSXP) Rf_error("The sums must be doubles.");
  init_n_ptrs(4);
  int *code;
  double *size;
  const int ng = group_data(groups, n, &code, &size);
  SEXP res = PROTECT(Rf_duplicate(sums));
  cd_finish(REAL(res), code, size, ng, n);
  free_all();
  UNPROTECT(1);
  return res;
}

// ---- the permutation F-test of the distances to centroids ----
//
// As vegan's permutest() of betadisper(), the residuals e of the distances
// from their group means are permuted (r_i = e_{p_i}) and refitted: with the
// group means m_g of r and the mean f of the fitted values,
//
//   F = (sum_g n_g (m_g - f)^2 / (G - 1)) / (sum_i (r_i - m_{g_i})^2 / (N - G)).
//
// Permutations go in blocks of FT_BLOCK, each block read in the order the
// matrix is stored and computed by one worker, every sum in increasing i.

enum { FT_BLOCK = 64 };

// The per-sample values, groups and permutations of a test by group, read
// and checked on the calling thread.
struct grouped_perms {
  const double *y;
  const int *group;  // 0-based
  const double *size;
  const int *perm;  // nperm x n, column-major, 1-based
  int n, ng, nperm, blocks;  // blocks of FT_BLOCK permutations
};

static void read_grouped_perms(grouped_perms *in, SEXP y, SEXP groups, SEXP perm,
                               const char *what) {
  if (TYPEOF(y) != REALSXP || Rf_xlength(y) < 2 || Rf_xlength(y) > INT32_MAX)
    Rf_error("The %s must be a double vector.", what);
  in->y = REAL(y);
  in->n = (int)Rf_xlength(y);
  int *code;
  double *size;
  in->ng = group_data(groups, in->n, &code, &size);
  for (int j = 0; j < in->ng; j++)
    if (size[j] == 0) Rf_error("Every group must hold a sample.");
  if (in->ng < 2 || in->ng >= in->n) Rf_error("The groups must number between 2 and n - 1.");
  in->group = code;
  in->size = size;
  in->perm = perm_data(perm, in->n, &in->nperm);
  in->blocks = (in->nperm + FT_BLOCK - 1) / FT_BLOCK;
}

struct ft_call {
  grouped_perms in;  // y: the residuals
  double *out;       // nperm
  double *scratch;   // per worker: FT_BLOCK x ng sums, FT_BLOCK residual sums
  std::atomic<int64_t> next;
};

static void *ft_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  ft_call *c = (ft_call *)w->ctx;
  const grouped_perms *in = &c->in;
  const int n = in->n, ng = in->ng;
  double *gs = c->scratch + (int64_t)w->tid * (FT_BLOCK * ((int64_t)ng + 2));
  double *rss = gs + (int64_t)FT_BLOCK * ng;
  double *tot = rss + FT_BLOCK;
  const double df1 = ng - 1, df2 = n - ng;
  for (int64_t blk; (blk = c->next.fetch_add(1, std::memory_order_relaxed)) < in->blocks;) {
    if (vx_cancelled()) return NULL;
    const int p0 = (int)blk * FT_BLOCK;
    const int np = in->nperm - p0 < FT_BLOCK ? in->nperm - p0 : FT_BLOCK;
    for (int64_t j = 0; j < (int64_t)FT_BLOCK * ng; j++) gs[j] = 0;
    for (int l = 0; l < np; l++) rss[l] = tot[l] = 0;
    for (int i = 0; i < n; i++) {
      const int *p = in->perm + p0 + (int64_t)i * in->nperm;
      const int g = in->group[i];
      for (int l = 0; l < np; l++) gs[(int64_t)l * ng + g] += in->y[p[l] - 1];
    }
    for (int l = 0; l < np; l++) {
      double *m = gs + (int64_t)l * ng;
      for (int g = 0; g < ng; g++) {
        tot[l] += m[g];
        m[g] /= in->size[g];
      }
    }
    for (int i = 0; i < n; i++) {
      const int *p = in->perm + p0 + (int64_t)i * in->nperm;
      const int g = in->group[i];
      for (int l = 0; l < np; l++) {
        const double e = in->y[p[l] - 1] - gs[(int64_t)l * ng + g];
        rss[l] += e * e;
      }
    }
    for (int l = 0; l < np; l++) {
      const double *m = gs + (int64_t)l * ng;
      const double f = tot[l] / n;
      double mss = 0;
      for (int g = 0; g < ng; g++) mss += in->size[g] * ((m[g] - f) * (m[g] - f));
      c->out[p0 + l] = (mss / df1) / (rss[l] / df2);
    }
    vx_tick(w->tid, 1);
  }
  return NULL;
}

// .Call entry: the F statistics of the one-way analysis of variance of the
// residuals `resid` (from the means of the 1-based `groups`), permuted by
// every row of the nperm x n matrix perm.
extern "C" SEXP C_group_f_perm(SEXP resid, SEXP groups, SEXP perm, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  init_n_ptrs(10);
  ft_call *c = (ft_call *)safe_array(1, sizeof(ft_call));
  new (c) ft_call();
  read_grouped_perms(&c->in, resid, groups, perm, "residuals");
  const int nperm = c->in.nperm, n = c->in.n, ng = c->in.ng;
  SEXP res = PROTECT(Rf_allocVector(REALSXP, nperm));
  c->out = REAL(res);
  if (nperm > 0) {
    const int workers = n_threads < c->in.blocks ? n_threads : c->in.blocks;
    c->scratch = (double *)safe_array((int64_t)workers * FT_BLOCK * ((int64_t)ng + 2),
                                      sizeof(double));
    c->next.store(0);
    vx_set_units(c->in.blocks);
    run_parallel(ft_worker, workers, items_of((int64_t)nperm * n), c);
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
// The state of one call, handed to its workers. Permutation 0 is the
// identity, p >= 1 is row p - 1 of `perm`.
struct mt_call {
  const double *x, *y;
  double xm, ym;
  int n, nperm, blocks;
  const int *perm;  // nperm x n, column-major, 1-based
  double *out;      // nperm + 1
  char *scratch;
  int64_t scratch_row;
  std::atomic<int64_t> next;
};

static void *mt_worker(void *arg) {
  const worker_args *wa = (const worker_args *)arg;
  mt_call *m = (mt_call *)wa->ctx;
  const int n = m->n;
  char *row = m->scratch + (int64_t)wa->tid * m->scratch_row;
  double *xrows = (double *)row;                           // MT_ROWS x n
  int *fwd = (int *)(xrows + (int64_t)MT_ROWS * n);        // MT_PER_BLOCK x n: p_w
  int *inv = fwd + (int64_t)MT_PER_BLOCK * n;              // MT_PER_BLOCK x n: p^-1(u)
  double *acc = (double *)(inv + (int64_t)MT_PER_BLOCK * n + 2);
  acc = (double *)(((uintptr_t)acc + 7) & ~(uintptr_t)7);
  const double xm = m->xm, ym = m->ym;
  for (int64_t blk; (blk = m->next.fetch_add(1, std::memory_order_relaxed)) < m->blocks;) {
    if (vx_cancelled()) return NULL;
    const int p0 = (int)blk * MT_PER_BLOCK;
    const int np = m->nperm + 1 - p0 < MT_PER_BLOCK ? m->nperm + 1 - p0 : MT_PER_BLOCK;
    for (int l = 0; l < np; l++) {
      int *f = fwd + (int64_t)l * n, *v = inv + (int64_t)l * n;
      for (int i = 0; i < n; i++) {
        f[i] = p0 + l == 0 ? i : m->perm[(p0 + l - 1) + (int64_t)i * m->nperm] - 1;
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
        const double *col = m->x + dist_pair_base(c, n);
        for (int r = 0; r < nr; r++) {
          const int u = u0 + r;
          if (c < u) xrows[(int64_t)r * n + c] = col[u] - xm;
        }
      }
      for (int r = 0; r < nr; r++) {
        const int u = u0 + r;
        double *xr = xrows + (int64_t)r * n;
        const double *col = m->x + dist_pair_base(u, n);
        xr[u] = 0;
        for (int c = u + 1; c < n; c++) xr[c] = col[c] - xm;
      }
      for (int r = 0; r < nr; r++) {
        const double *xr = xrows + (int64_t)r * n;
        for (int l = 0; l < np; l++) {
          const int a = inv[(int64_t)l * n + u0 + r];
          if (a >= n - 1) continue;
          const int *f = fwd + (int64_t)l * n;
          const double *ycol = m->y + dist_pair_base(a, n);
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
    for (int l = 0; l < np; l++) m->out[p0 + l] = acc[l];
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
  mt_call *m = (mt_call *)safe_array(1, sizeof(mt_call));
  new (m) mt_call();
  m->x = dist_data(x, &n, "The first distances");
  m->y = dist_data(y, &ny, "The second distances");
  if (n != ny) Rf_error("The two \"dist\" objects must have the same size.");
  if (TYPEOF(means) != REALSXP || Rf_xlength(means) != 2) Rf_error("Invalid means.");
  m->xm = REAL(means)[0];
  m->ym = REAL(means)[1];
  m->perm = perm_data(perm, n, &nperm);
  m->n = n;
  m->nperm = nperm;
  SEXP res = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)nperm + 1));
  m->out = REAL(res);
  if (n > 1) {
    m->blocks = (nperm + 1 + MT_PER_BLOCK - 1) / MT_PER_BLOCK;
    const int workers = n_threads < m->blocks ? n_threads : m->blocks;
    m->scratch_row = (((int64_t)MT_ROWS * n + MT_PER_BLOCK + 2) * (int64_t)sizeof(double) +
                      2 * (int64_t)MT_PER_BLOCK * n * (int64_t)sizeof(int) + 64 + 63) & ~63;
    m->scratch = (char *)aligned_block(m->scratch_row * workers);
    m->next.store(0);
    vx_set_units((int64_t)m->blocks * ((n + MT_ROWS - 1) / MT_ROWS));
    run_parallel(mt_worker, workers, items_of((int64_t)m->blocks * n), m);
  } else {
    for (int i = 0; i <= nperm; i++) m->out[i] = 0;
  }
  double sxx = 0, syy = 0;
  const int64_t np2 = dist_n_pairs(n);
  for (int64_t i = 0; i < np2; i++) {
    const double dx = m->x[i] - m->xm, dy = m->y[i] - m->ym;
    sxx += dx * dx;
    syy += dy * dy;
  }
  free_all();
  Rf_setAttrib(res, Rf_install("sxx"), Rf_ScalarReal(sxx));
  Rf_setAttrib(res, Rf_install("syy"), Rf_ScalarReal(syy));
  UNPROTECT(1);
  return res;
}

// ---- the spatial medians of a dispersion test ----
//
// vegan's betadisper() measures by default the distance of every sample to
// the spatial median of its group (the point of least summed Euclidean
// distance to the group's samples) in the principal-coordinate space of all
// axes, the median being found separately among the axes of positive and
// of negative eigenvalues. It finds each median with optim(method = "BFGS")
// from the coordinatewise median, on f(m) = sum_i |x_i - m| with the
// gradient -sum_i (x_i - m) / |x_i - m|, and stops at optim's defaults: a
// relative change of f below sqrt(machine epsilon), or 100 iterations. That
// is short of the exact median (by some 1e-7 in the distances), so the same
// search is made here: R's own vmmin() (the minimiser behind optim's BFGS)
// on the same function, evaluated with the arithmetic of vegan's R
// expressions (rowSums(), colSums() and sum() add in long double; the
// differences and squares are doubles). Given the same coordinates, every
// step and the median it stops at are vegan's to the bit. (Where R is built
// without long double its sums are doubles, and these agree with vegan's
// up to rounding only; the same holds below for mean(), var() and cor().)
//
// The coordinates are those of eigen() of the double-centred matrix, which
// C_gower_matrix forms as betadisper() does. The evaluations of f and its
// gradient cost (samples of the group) x (axes) each and are multithreaded:
// every row sum and every column sum is one worker's, in increasing order,
// so the result does not depend on the thread count.

typedef long double ldouble;

enum { GM_ROWS = 64, SM_ROWS = 16, SM_COLS = 32 };

// The state of one C_gower_matrix call, handed to its workers.
struct gm_call {
  const double *dist;
  double *b;  // n x n, column-major
  int n;
};

// Column j: the squared distances (d_ij^2, 0 on the diagonal) less their
// mean, as colMeans() and sweep() make it.
static void *gm_column_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const gm_call *c = (const gm_call *)w->ctx;
  const int n = c->n;
  each_unit(n, w->tid, w->n_threads, [&](int64_t jj) {
    const int j = (int)jj;
    double *col = c->b + (int64_t)j * n;
    for (int i = 0; i < j; i++) {
      const double v = c->dist[dist_pair_base(i, n) + j];
      col[i] = v * v;
    }
    col[j] = 0;
    const double *dj = c->dist + dist_pair_base(j, n);
    for (int i = j + 1; i < n; i++) col[i] = dj[i] * dj[i];
    ldouble s = 0;
    for (int i = 0; i < n; i++) s += col[i];
    s /= n;
    const double mean = (double)s;
    for (int i = 0; i < n; i++) col[i] -= mean;
  });
  return NULL;
}

// Sums of k <= MAX sequences at once, as R's rowSums() and colSums() make
// them: each in long double over its terms t = 0 .. terms - 1 in increasing
// order, term(t, j) the t-th term of sequence j; done(j, sum) receives them.
template <int MAX, class T, class D>
static inline __attribute__((always_inline)) void ld_block_sums(int k, int64_t terms, T term,
                                                                D done) {
  ldouble acc[MAX];
  for (int j = 0; j < k; j++) acc[j] = 0;
  for (int64_t t = 0; t < terms; t++)
    for (int j = 0; j < k; j++) acc[j] += term(t, j);
  for (int j = 0; j < k; j++) done(j, acc[j]);
}

// Rows i0 <= i < i0 + GM_ROWS: their means (summed over the columns in
// order, as rowMeans() sums them) subtracted, then times -1/2.
static void *gm_row_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const gm_call *c = (const gm_call *)w->ctx;
  const int n = c->n;
  each_unit((n + GM_ROWS - 1) / GM_ROWS, w->tid, w->n_threads, [&](int64_t blk) {
    const int i0 = (int)blk * GM_ROWS, i1 = i0 + GM_ROWS < n ? i0 + GM_ROWS : n;
    double mean[GM_ROWS];
    ld_block_sums<GM_ROWS>(
        i1 - i0, n, [&](int64_t j, int r) { return c->b[j * n + i0 + r]; },
        [&](int r, ldouble s) { mean[r] = (double)(s / n); });
    for (int j = 0; j < n; j++) {
      double *col = c->b + (int64_t)j * n;
      for (int i = i0; i < i1; i++) col[i] = -(col[i] - mean[i - i0]) / 2;
    }
  });
  return NULL;
}

// .Call entry: the n x n matrix -1/2 J D2 J of the "dist" d (D2 its squared
// distances, J = I - 11'/n), centred as betadisper() centres it: the
// column means of D2 subtracted, then the row means of the result.
extern "C" SEXP C_gower_matrix(SEXP d, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  init_n_ptrs(2);
  gm_call call = {};
  int n;
  call.dist = dist_data(d, &n, "The distances");
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  call.b = REAL(res);
  call.n = n;
  if (n > 0) {
    run_parallel(gm_column_worker, vx_workers(n_threads, n), n, &call);
    run_parallel(gm_row_worker, vx_workers(n_threads, (n + GM_ROWS - 1) / GM_ROWS), n, &call);
  }
  free_all();
  UNPROTECT(1);
  return res;
}

// The search for the median of one group in one set of axes: its samples'
// coordinates and the distances to the point of the last evaluation.
struct sm_call {
  const double *x;  // rows x p, row-major: the coordinates of the group's samples
  int rows, p;
  int n_threads;
  const double *at;  // the point evaluated
  double *dn;        // rows: the distance of each sample to `at` (or its square)
  double *grad;      // p: the gradient at `at`
  double *cached;    // p: the point of `dn`
  int have, squared;
};

// Distances of the rows to c->at: sqrt(rowSums((x - at)^2)).
static void *sm_dist_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const sm_call *c = (const sm_call *)w->ctx;
  const int p = c->p;
  each_unit((c->rows + SM_ROWS - 1) / SM_ROWS, w->tid, w->n_threads, [&](int64_t u) {
    const int i0 = (int)u * SM_ROWS, i1 = i0 + SM_ROWS < c->rows ? i0 + SM_ROWS : c->rows;
    for (int i = i0; i < i1; i++) {
      const double *xi = c->x + (int64_t)i * p;
      ldouble s = 0;
      for (int j = 0; j < p; j++) {
        const double t = xi[j] - c->at[j];
        s += t * t;
      }
      c->dn[i] = c->squared ? (double)s : sqrt((double)s);
    }
  });
  return NULL;
}

// The gradient: colSums(-(x - at) / dn), SM_COLS columns per unit.
static void *sm_grad_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const sm_call *c = (const sm_call *)w->ctx;
  const int p = c->p;
  each_unit((p + SM_COLS - 1) / SM_COLS, w->tid, w->n_threads, [&](int64_t u) {
    const int j0 = (int)u * SM_COLS, j1 = j0 + SM_COLS < p ? j0 + SM_COLS : p;
    ld_block_sums<SM_COLS>(
        j1 - j0, c->rows,
        [&](int64_t i, int j) { return (-(c->x[i * p + j0 + j] - c->at[j0 + j])) / c->dn[i]; },
        [&](int j, ldouble s) { c->grad[j0 + j] = (double)s; });
  });
  return NULL;
}

// Threads for an evaluation: none below some 50,000 cells, where starting
// them costs more than they save.
static int sm_items(const sm_call *c) { return items_of((int64_t)c->rows * c->p / 512); }

static void sm_distances(sm_call *c, const double *b) {
  for (int j = 0; j < c->p; j++)
    if (!R_FINITE(b[j]))
      Rf_error("The search for a spatial median met a non-finite value "
               "(optim() stops there with \"non-finite value supplied by optim\").");
  c->at = b;
  run_parallel(sm_dist_worker, vx_workers(c->n_threads, (c->rows + SM_ROWS - 1) / SM_ROWS),
               sm_items(c), c);
  memcpy(c->cached, b, (size_t)c->p * sizeof(double));
  c->have = 1;
}

// vmmin()'s objective: sum(sqrt(rowSums(sweep(x, 2, b)^2)), na.rm = TRUE).
static double sm_fn(int, double *b, void *ex) {
  sm_call *c = (sm_call *)ex;
  vx_poll_interrupt();
  sm_distances(c, b);
  ldouble s = 0;
  for (int i = 0; i < c->rows; i++)
    if (!ISNAN(c->dn[i])) s += c->dn[i];
  if (s > DBL_MAX) return R_PosInf;
  return (double)s;
}

// vmmin()'s gradient; the distances of the last evaluation serve when it
// was made at the same point (vmmin asks for the gradient where it has
// just evaluated f).
static void sm_gr(int, double *b, double *df, void *ex) {
  sm_call *c = (sm_call *)ex;
  if (!c->have || memcmp(c->cached, b, (size_t)c->p * sizeof(double)) != 0) sm_distances(c, b);
  c->at = b;
  c->grad = df;
  run_parallel(sm_grad_worker, vx_workers(c->n_threads, (c->p + SM_COLS - 1) / SM_COLS),
               sm_items(c), c);
}

// R's median() of the n values v (reordered): the middle order statistic,
// or mean() of the two middle ones (a long double sum, corrected by a
// second pass).
static double r_median(double *v, int n) {
  const int half = (n + 1) / 2;
  std::nth_element(v, v + (half - 1), v + n);
  const double a = v[half - 1];
  if (n % 2 == 1) return a;
  const double b = *std::min_element(v + half, v + n);
  ldouble s = 0;
  s += a;
  s += b;
  s /= 2;
  if (R_FINITE((double)s)) {
    ldouble t = 0;
    t += a - s;
    t += b - s;
    s += t / 2;
  }
  return (double)s;
}

// .Call entry: the spatial median of every group among the axes of positive
// and among those of negative eigenvalues, and each sample's squared
// distance to its group's median (the part of the positive axes less that
// of the negative ones). `vectors` holds the unit eigenvectors (n x k);
// the coordinates are its columns `cols` (1-based) times `scale`, the first
// `npos` of them axes of positive eigenvalues. `groups`: 1-based codes.
// Returns list(z2, medians), medians a groups x length(cols) matrix.
extern "C" SEXP C_spatial_median(SEXP vectors, SEXP cols, SEXP scale, SEXP npos_,
                                 SEXP groups, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  if (TYPEOF(vectors) != REALSXP || !Rf_isMatrix(vectors))
    Rf_error("The eigenvectors must be a double matrix.");
  const int n = Rf_nrows(vectors), k = Rf_ncols(vectors);
  if (TYPEOF(cols) != INTSXP || TYPEOF(scale) != REALSXP || Rf_xlength(scale) != Rf_xlength(cols))
    Rf_error("The axes must be integer columns with a scale each.");
  const int r = (int)Rf_xlength(cols);
  const int *cl = INTEGER(cols);
  for (int j = 0; j < r; j++)
    if (cl[j] == NA_INTEGER || cl[j] < 1 || cl[j] > k) Rf_error("Invalid axis columns.");
  const int npos = Rf_asInteger(npos_);
  if (npos == NA_INTEGER || npos < 0 || npos > r) Rf_error("Invalid number of positive axes.");
  init_n_ptrs(16);
  int *code;
  double *size;
  const int ng = group_data(groups, n, &code, &size);
  // The samples of every group, in sample order.
  int *start = (int *)safe_array((int64_t)ng + 1, sizeof(int));
  int *order = (int *)safe_array(n > 0 ? n : 1, sizeof(int));
  start[0] = 0;
  int most = 1;
  for (int g = 0; g < ng; g++) {
    start[g + 1] = start[g] + (int)size[g];
    if ((int)size[g] > most) most = (int)size[g];
  }
  int *fill = (int *)safe_array(ng > 0 ? ng : 1, sizeof(int));
  for (int g = 0; g < ng; g++) fill[g] = start[g];
  for (int i = 0; i < n; i++) order[fill[code[i]]++] = i;
  const int pmax = npos > r - npos ? npos : r - npos;
  const int pm = pmax > 0 ? pmax : 1;
  double *x = (double *)safe_array((int64_t)most * pm, sizeof(double));
  double *dn = (double *)safe_array(most, sizeof(double));
  double *tmp = (double *)safe_array(most, sizeof(double));
  double *b = (double *)safe_array(pm, sizeof(double));
  double *cached = (double *)safe_array(pm, sizeof(double));
  int *mask = (int *)safe_array(pm, sizeof(int));
  for (int j = 0; j < pm; j++) mask[j] = 1;
  double *part = (double *)safe_array(2 * (int64_t)(n > 0 ? n : 1), sizeof(double));
  for (int64_t i = 0; i < 2 * (int64_t)n; i++) part[i] = 0;

  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP z2 = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(res, 0, z2);
  SEXP med = Rf_allocMatrix(REALSXP, ng, r);
  SET_VECTOR_ELT(res, 1, med);
  double *m = REAL(med);
  for (int64_t i = 0; i < (int64_t)ng * r; i++) m[i] = NA_REAL;
  const double *v = REAL(vectors);
  const double *sc = REAL(scale);
  for (int g = 0; g < ng; g++) {
    const int rows = start[g + 1] - start[g];
    if (rows == 0) continue;
    const int *members = order + start[g];
    for (int s = 0; s < 2; s++) {
      const int j0 = s == 0 ? 0 : npos, p = s == 0 ? npos : r - npos;
      if (p == 0) continue;
      for (int ri = 0; ri < rows; ri++) {
        const int64_t i = members[ri];
        for (int j = 0; j < p; j++)
          x[(int64_t)ri * p + j] = v[i + (int64_t)(cl[j0 + j] - 1) * n] * sc[j0 + j];
      }
      // The start: apply(x, 2, median).
      for (int j = 0; j < p; j++) {
        for (int ri = 0; ri < rows; ri++) tmp[ri] = x[(int64_t)ri * p + j];
        b[j] = r_median(tmp, rows);
      }
      sm_call c = {};
      c.x = x;
      c.rows = rows;
      c.p = p;
      c.n_threads = n_threads;
      c.dn = dn;
      c.cached = cached;
      double fmin;
      int fncount, grcount, fail;
      // vmmin's working memory comes from R_alloc(): given back after each
      // search, not at the end of the call.
      const void *vmax = vmaxget();
      vmmin(p, b, &fmin, sm_fn, sm_gr, 100, 0, mask, R_NegInf, sqrt(DBL_EPSILON), 10, &c,
            &fncount, &grcount, &fail);
      vmaxset(vmax);
      for (int j = 0; j < p; j++) m[g + (int64_t)(j0 + j) * ng] = b[j];
      // rowSums((x - median)^2) of the group's samples.
      c.squared = 1;
      sm_distances(&c, b);
      for (int ri = 0; ri < rows; ri++) part[(int64_t)s * n + members[ri]] = dn[ri];
    }
  }
  double *z = REAL(z2);
  for (int i = 0; i < n; i++) z[i] = part[i] - part[(int64_t)n + i];
  free_all();
  UNPROTECT(1);
  return res;
}

// ---- the pairwise t statistics of a dispersion test ----
//
// permutest(pairwise = TRUE) of vegan compares every two groups by the t
// statistic (pooled variance) of the permuted distances, each group's mean
// and variance coming from R's mean() and var(): a long double sum
// corrected by a second pass for the mean, a long double sum of squared
// deviations from it for the variance. The same sums here, over the samples
// of each group in increasing order, give the same bits; R forms the t
// statistic of every pair from them. Permutations go in blocks of
// FT_BLOCK, each computed by one worker.

struct gmo_call {
  grouped_perms in;    // y: the distances
  double *mean, *var;  // nperm x ng, column-major
  char *scratch;       // per worker: FT_BLOCK x n values, 3 ng sums
  int64_t scratch_bytes;
};

static void *gmo_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const gmo_call *c = (const gmo_call *)w->ctx;
  const grouped_perms *in = &c->in;
  const int n = in->n, ng = in->ng;
  double *vals = (double *)(c->scratch + w->tid * c->scratch_bytes);
  ldouble *sum = (ldouble *)(vals + (int64_t)FT_BLOCK * n);
  ldouble *corr = sum + ng, *sq = corr + ng;
  each_unit(in->blocks, w->tid, w->n_threads, [&](int64_t blk) {
    const int p0 = (int)blk * FT_BLOCK;
    const int np = in->nperm - p0 < FT_BLOCK ? in->nperm - p0 : FT_BLOCK;
    for (int i = 0; i < n; i++) {
      const int *p = in->perm + p0 + (int64_t)i * in->nperm;
      for (int l = 0; l < np; l++) vals[(int64_t)l * n + i] = in->y[p[l] - 1];
    }
    for (int l = 0; l < np; l++) {
      const double *v = vals + (int64_t)l * n;
      double *mean = c->mean + p0 + l, *var = c->var + p0 + l;
      for (int g = 0; g < ng; g++) sum[g] = corr[g] = sq[g] = 0;
      for (int i = 0; i < n; i++) sum[in->group[i]] += v[i];
      for (int g = 0; g < ng; g++) sum[g] /= in->size[g];
      for (int i = 0; i < n; i++) corr[in->group[i]] += v[i] - sum[in->group[i]];
      for (int g = 0; g < ng; g++) {
        if (R_FINITE((double)sum[g])) sum[g] += corr[g] / in->size[g];
        mean[(int64_t)g * in->nperm] = (double)sum[g];
        sum[g] = (double)sum[g];
      }
      for (int i = 0; i < n; i++) {
        const ldouble e = v[i] - sum[in->group[i]];
        sq[in->group[i]] += e * e;
      }
      for (int g = 0; g < ng; g++)
        var[(int64_t)g * in->nperm] = (double)(sq[g] / (in->size[g] - 1));
    }
  });
  return NULL;
}

// .Call entry: the mean and the variance of `y` within every group (1-based
// `groups`) under every permutation of the nperm x n matrix perm, as
// list(mean, var) of nperm x groups matrices.
extern "C" SEXP C_group_moments(SEXP y, SEXP groups, SEXP perm, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  init_n_ptrs(6);
  gmo_call *c = (gmo_call *)safe_array(1, sizeof(gmo_call));
  new (c) gmo_call();
  read_grouped_perms(&c->in, y, groups, perm, "distances");
  const int nperm = c->in.nperm, n = c->in.n, ng = c->in.ng;
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP mean = Rf_allocMatrix(REALSXP, nperm, ng);
  SET_VECTOR_ELT(res, 0, mean);
  SEXP var = Rf_allocMatrix(REALSXP, nperm, ng);
  SET_VECTOR_ELT(res, 1, var);
  c->mean = REAL(mean);
  c->var = REAL(var);
  if (nperm > 0) {
    const int workers = vx_workers(n_threads, c->in.blocks);
    c->scratch_bytes = (((int64_t)FT_BLOCK * n * (int64_t)sizeof(double) +
                         3 * (int64_t)ng * (int64_t)sizeof(ldouble)) + 63) & ~(int64_t)63;
    c->scratch = (char *)aligned_block(c->scratch_bytes * workers);
    run_parallel(gmo_worker, workers, items_of((int64_t)nperm * n / 64), c);
  }
  free_all();
  UNPROTECT(1);
  return res;
}

// ---- the Mantel test on gathered pairs: Kendall's tau, missing distances ----
//
// Kendall's rank correlation, and any correlation when the pairs with a
// missing distance are left out (vegan's na.rm = TRUE, that is
// cor(use = "complete.obs")), change with a permutation in more than a
// cross-product: the pairs kept, their means, ranks and ties follow it. Each
// permutation is computed whole by one worker: the permuted distances of x
// are gathered pair by pair, in the order of y, and the statistic is
// computed from them with the arithmetic of R's cor() (the observed one is
// cor()'s to the bit). x is held as a dense n x n matrix of codes (its
// distinct values numbered in increasing order, 0 for a missing one), so
// that a row of the permuted matrix is gathered from one row of it.
//
// Kendall's tau-b by Knight's (1966) algorithm: with the pairs of distances
// ordered by y, and within equal y by x, the discordant pairs D are the
// inversions of the sequence of x, counted by a merge sort in O(m log m)
// for m pairs of distances. With m0 = m (m - 1) / 2 and T_x, T_y, T_xy the
// pairs tied in x, in y and in both,
//
//   S = m0 - T_x - T_y + T_xy - 2 D,   tau = S / sqrt((m0 - T_x) (m0 - T_y)),
//
// cor() summing over ordered pairs, hence 2S, 2 (m0 - T_x) and 2 (m0 - T_y)
// in its arithmetic.

enum { MG_PEARSON = 1, MG_SPEARMAN = 2, MG_KENDALL = 3 };

struct mg_call {
  int n, method, nperm;
  int64_t m;            // pairs of distances
  const int *sq;        // n x n codes of x (0: missing)
  const int *ycode;     // m codes of y, in "dist" order (0: missing)
  const double *xval, *yval;  // kx + 1, ky + 1: the value of each code (from 1)
  int kx, ky;
  // Kendall: the pairs (ya, yw) with a y, ordered by its code yk (stably).
  const int *ya, *yw, *yk;
  int64_t my;
  const int *perm;  // nperm x n, column-major, 1-based
  double *out;      // nperm + 1
  char *scratch;
  int64_t scratch_bytes;
};

// R's mean() of the values of the t codes c (two passes in long double).
static double mg_mean(const int *c, int64_t t, const double *val) {
  ldouble s = 0;
  for (int64_t k = 0; k < t; k++) s += val[c[k]];
  s /= t;
  if (R_FINITE((double)s)) {
    ldouble e = 0;
    for (int64_t k = 0; k < t; k++) e += val[c[k]] - s;
    s += e / t;
  }
  return (double)s;
}

// cor(x, y) of the values of the t pairs of codes (xc, yc) as R's cor()
// computes it: means corrected by a second pass, sums of products of the
// deviations in long double, each standard deviation rounded to a double.
static double mg_pearson(const int *xc, const int *yc, int64_t t, const double *xv,
                         const double *yv) {
  if (t < 2) return NA_REAL;
  const ldouble xm = mg_mean(xc, t, xv), ym = mg_mean(yc, t, yv);
  ldouble sxy = 0, sxx = 0, syy = 0;
  for (int64_t k = 0; k < t; k++) {
    const ldouble dx = xv[xc[k]] - xm, dy = yv[yc[k]] - ym;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const int64_t n1 = t - 1;
  const double sx = (double)sqrtl(sxx / n1), sy = (double)sqrtl(syy / n1);
  if (sx == 0 || sy == 0) return NA_REAL;
  const double r = (double)(sxy / n1) / (sx * sy);
  return r > 1 ? 1 : (r < -1 ? -1 : r);
}

// The average ranks of the codes among the t codes c (codes 1..k), as
// rank() gives them to tied values: (first + last) / 2 of their places.
static void mg_ranks(const int *c, int64_t t, int k, int64_t *count, double *rank) {
  for (int v = 0; v <= k; v++) count[v] = 0;
  for (int64_t i = 0; i < t; i++) count[c[i]]++;
  int64_t below = 0;
  for (int v = 1; v <= k; v++) {
    rank[v] = (double)(2 * below + count[v] + 1) / 2;
    below += count[v];
  }
}

// The strict inversions of a[0..t) (pairs i < j with a[i] > a[j]), counted
// while merge-sorting it with the help of tmp; *sorted is a or tmp, which
// then holds the values in increasing order.
static int64_t mg_inversions(int *a, int *tmp, int64_t t, int **sorted) {
  int64_t inv = 0;
  int *src = a, *dst = tmp;
  for (int64_t w = 1; w < t; w *= 2) {
    for (int64_t lo = 0; lo < t; lo += 2 * w) {
      const int64_t mid = lo + w < t ? lo + w : t, hi = lo + 2 * w < t ? lo + 2 * w : t;
      int64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (src[i] <= src[j]) {
          dst[k++] = src[i++];
        } else {
          dst[k++] = src[j++];
          inv += mid - i;
        }
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    int *swap = src;
    src = dst;
    dst = swap;
  }
  *sorted = src;
  return inv;
}

// Pairs of equal values in the runs of a sorted sequence.
static int64_t mg_tied_pairs(const int *a, int64_t t) {
  int64_t tied = 0;
  for (int64_t i = 0; i < t;) {
    int64_t j = i + 1;
    while (j < t && a[j] == a[i]) j++;
    tied += (j - i) * (j - i - 1) / 2;
    i = j;
  }
  return tied;
}

// Kendall's tau-b of the permuted x (sample i of x is sample pm[i]) and y,
// over the pairs with both distances.
static double mg_kendall(const mg_call *c, const int *pm, int *seq, int *yk, int *tmp) {
  const int n = c->n;
  int64_t t = 0;
  for (int64_t j = 0; j < c->my; j++) {
    const int code = c->sq[(int64_t)pm[c->ya[j]] * n + pm[c->yw[j]]];
    if (code == 0) continue;
    seq[t] = code;
    yk[t] = c->yk[j];
    t++;
  }
  if (t < 2) return NA_REAL;
  int64_t ty = 0, txy = 0;
  for (int64_t i = 0; i < t;) {
    int64_t j = i + 1;
    while (j < t && yk[j] == yk[i]) j++;
    if (j - i > 1) {
      ty += (j - i) * (j - i - 1) / 2;
      std::sort(seq + i, seq + j);
      txy += mg_tied_pairs(seq + i, j - i);
    }
    i = j;
  }
  int *sorted;
  const int64_t d = mg_inversions(seq, tmp, t, &sorted);
  const int64_t tx = mg_tied_pairs(sorted, t);
  const int64_t m0 = t * (t - 1) / 2;
  const int64_t s = m0 - tx - ty + txy - 2 * d;
  const double sx = (double)sqrtl((ldouble)(2 * (m0 - tx)));
  const double sy = (double)sqrtl((ldouble)(2 * (m0 - ty)));
  if (sx == 0 || sy == 0) return NA_REAL;
  const double r = (double)(2 * s) / (sx * sy);
  return r > 1 ? 1 : (r < -1 ? -1 : r);
}

// Pearson's or Spearman's correlation of the permuted x and y over the
// pairs with both distances: the pairs gathered in "dist" order, then
// ranked among themselves for Spearman's.
static double mg_linear(const mg_call *c, const int *pm, int *xc, int *yc, int64_t *count,
                        double *xr, double *yr) {
  const int n = c->n;
  int64_t t = 0, k = 0;
  for (int a = 0; a < n - 1; a++) {
    const int *row = c->sq + (int64_t)pm[a] * n;
    for (int w = a + 1; w < n; w++, k++) {
      const int cx = row[pm[w]], cy = c->ycode[k];
      if (cx == 0 || cy == 0) continue;
      xc[t] = cx;
      yc[t] = cy;
      t++;
    }
  }
  if (c->method == MG_PEARSON) return mg_pearson(xc, yc, t, c->xval, c->yval);
  mg_ranks(xc, t, c->kx, count, xr);
  mg_ranks(yc, t, c->ky, count, yr);
  return mg_pearson(xc, yc, t, xr, yr);
}

// A worker's scratch: the permutation (n ints), then Kendall's three
// sequences of m ints, or the codes of the pairs kept (two of m ints) and,
// for Spearman's, counts and ranks of every code.
static int64_t mg_scratch_bytes(const mg_call *c) {
  const int kmax = c->kx > c->ky ? c->kx : c->ky;
  int64_t bytes = ((int64_t)c->n + (c->method == MG_KENDALL ? 3 : 2) * c->m) * 4 + 8;
  if (c->method == MG_SPEARMAN) bytes += ((int64_t)kmax + 1 + c->kx + 1 + c->ky + 1) * 8;
  return (bytes + 63) & ~(int64_t)63;
}

static void *mg_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const mg_call *c = (const mg_call *)w->ctx;
  int *pm = (int *)(c->scratch + w->tid * c->scratch_bytes);
  int *a1 = pm + c->n;
  int *a2 = a1 + c->m;
  int *a3 = a2 + c->m;
  int64_t *count = NULL;
  double *xr = NULL, *yr = NULL;
  if (c->method == MG_SPEARMAN) {
    count = (int64_t *)(((uintptr_t)a3 + 7) & ~(uintptr_t)7);
    xr = (double *)(count + (c->kx > c->ky ? c->kx : c->ky) + 1);
    yr = xr + c->kx + 1;
  }
  each_unit((int64_t)c->nperm + 1, w->tid, w->n_threads, [&](int64_t l) {
    for (int i = 0; i < c->n; i++)
      pm[i] = l == 0 ? i : c->perm[(l - 1) + (int64_t)i * c->nperm] - 1;
    c->out[l] = c->method == MG_KENDALL ? mg_kendall(c, pm, a1, a2, a3)
                                        : mg_linear(c, pm, a1, a2, count, xr, yr);
  });
  return NULL;
}

// Codes of m values: 1..k, or 0 for NA.
static int *mg_codes(SEXP codes, int64_t m, int k, const char *what) {
  if (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != m)
    Rf_error("The codes of %s must be an integer vector of one code per pair.", what);
  const int *c = INTEGER(codes);
  int *out = (int *)safe_array(m > 0 ? m : 1, sizeof(int));
  for (int64_t i = 0; i < m; i++) {
    if (c[i] == NA_INTEGER) {
      out[i] = 0;
    } else if (c[i] < 1 || c[i] > k) {
      free_all();
      Rf_error("Invalid codes of %s.", what);
    } else {
      out[i] = c[i];
    }
  }
  return out;
}

// .Call entry: the correlation (method 1 Pearson, 2 Spearman, 3 Kendall) of
// the distances of n samples x, permuted by each row of perm (the first
// value: unpermuted), with y, over the pairs where neither is missing. x and
// y come as codes (1-based positions in their increasing distinct values
// xval and yval, NA for missing) in "dist" order. Returns nperm + 1 values.
extern "C" SEXP C_mantel_gather(SEXP n_, SEXP xcode, SEXP ycode, SEXP xval, SEXP yval,
                                SEXP method_, SEXP perm, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  const int n = Rf_asInteger(n_), method = Rf_asInteger(method_);
  if (n == NA_INTEGER || n < 2) Rf_error("The distances must be between at least 2 samples.");
  if (method != MG_PEARSON && method != MG_SPEARMAN && method != MG_KENDALL)
    Rf_error("Invalid correlation method.");
  if (TYPEOF(xval) != REALSXP || TYPEOF(yval) != REALSXP || Rf_xlength(xval) >= INT32_MAX ||
      Rf_xlength(yval) >= INT32_MAX)
    Rf_error("The values of the codes must be double vectors.");
  const int64_t m = dist_n_pairs(n);
  if (m >= INT32_MAX) Rf_error("Too many pairs of distances for this test.");
  init_n_ptrs(16);
  mg_call *c = (mg_call *)safe_array(1, sizeof(mg_call));
  new (c) mg_call();
  c->n = n;
  c->m = m;
  c->method = method;
  c->kx = (int)Rf_xlength(xval);
  c->ky = (int)Rf_xlength(yval);
  const int *xs = mg_codes(xcode, m, c->kx, "x");
  const int *ys = mg_codes(ycode, m, c->ky, "y");
  c->ycode = ys;
  double *xv = (double *)safe_array((int64_t)c->kx + 1, sizeof(double));
  double *yv = (double *)safe_array((int64_t)c->ky + 1, sizeof(double));
  xv[0] = yv[0] = 0;
  memcpy(xv + 1, REAL(xval), (size_t)c->kx * sizeof(double));
  memcpy(yv + 1, REAL(yval), (size_t)c->ky * sizeof(double));
  c->xval = xv;
  c->yval = yv;
  int nperm;
  c->perm = perm_data(perm, n, &nperm);
  c->nperm = nperm;
  // x as a dense matrix of codes.
  int *sq = (int *)safe_array((int64_t)n * n, sizeof(int));
  int64_t budget = 0;
  int64_t k = 0;
  for (int a = 0; a < n; a++) {
    sq[(int64_t)a * n + a] = 0;
    for (int w = a + 1; w < n; w++, k++) sq[(int64_t)a * n + w] = sq[(int64_t)w * n + a] = xs[k];
    vx_poll_every(&budget, n - a);
  }
  c->sq = sq;
  if (method == MG_KENDALL) {
    // The pairs with a y, ordered by its code, stably (a counting sort).
    int64_t *at = (int64_t *)safe_array((int64_t)c->ky + 2, sizeof(int64_t));
    for (int v = 0; v <= c->ky + 1; v++) at[v] = 0;
    for (k = 0; k < m; k++) at[ys[k] + 1]++;
    c->my = m - at[1];
    at[1] = 0;
    for (int v = 1; v <= c->ky; v++) at[v + 1] += at[v];
    int *ya = (int *)safe_array(c->my > 0 ? c->my : 1, sizeof(int));
    int *yw = (int *)safe_array(c->my > 0 ? c->my : 1, sizeof(int));
    int *yk = (int *)safe_array(c->my > 0 ? c->my : 1, sizeof(int));
    k = 0;
    for (int a = 0; a < n; a++) {
      for (int w = a + 1; w < n; w++, k++) {
        const int v = ys[k];
        if (v == 0) continue;
        const int64_t j = at[v]++;
        ya[j] = a;
        yw[j] = w;
        yk[j] = v;
      }
    }
    c->ya = ya;
    c->yw = yw;
    c->yk = yk;
  }
  SEXP res = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)nperm + 1));
  c->out = REAL(res);
  const int workers = vx_workers(n_threads, (int64_t)nperm + 1);
  c->scratch_bytes = mg_scratch_bytes(c);
  c->scratch = (char *)aligned_block(c->scratch_bytes * workers);
  vx_set_units((int64_t)nperm + 1);
  run_parallel(mg_worker, workers, items_of(((int64_t)nperm + 1) * n), c);
  free_all();
  UNPROTECT(1);
  return res;
}

// ---- drawing permutations ----
//
// vegan draws every permutation of a free design with sample.int(n, n)
// (through permute::shuffleSet()). R draws it by taking, for i = 1..n, a
// uniform index j among the m = n - i + 1 values left (R_unif_index(m)) and
// moving the last value left into its place. The same steps here give the
// same permutations and leave the generator in the same state, without an R
// vector per permutation.
//
// With R's default generator (Mersenne-Twister, indices by rejection
// sampling) the steps are taken on a copy of its state: R_unif_index(m)
// draws bits = ceil(log2 m) bits, 16 at a time from uniforms u as
// floor(65536 u), until their value is below m; u is the tempered MT19937
// word times 2^-32, kept inside (0, 1). The state is read from and written
// back to .Random.seed, its layout being R's: the kind code, the position in
// the state, then the 624 words. Any other generator goes through
// R_unif_index() itself.

enum { MT_N = 624, MT_M = 397 };

struct mt19937 {
  uint32_t w[MT_N];
  int i;
};

static inline double mt_unif(mt19937 *s) {
  const uint32_t upper = 0x80000000u, lower = 0x7fffffffu, a = 0x9908b0dfu;
  uint32_t *mt = s->w, y;
  if (s->i >= MT_N) {
    int k;
    for (k = 0; k < MT_N - MT_M; k++) {
      y = (mt[k] & upper) | (mt[k + 1] & lower);
      mt[k] = mt[k + MT_M] ^ (y >> 1) ^ ((y & 1) ? a : 0);
    }
    for (; k < MT_N - 1; k++) {
      y = (mt[k] & upper) | (mt[k + 1] & lower);
      mt[k] = mt[k + (MT_M - MT_N)] ^ (y >> 1) ^ ((y & 1) ? a : 0);
    }
    y = (mt[MT_N - 1] & upper) | (mt[0] & lower);
    mt[MT_N - 1] = mt[MT_M - 1] ^ (y >> 1) ^ ((y & 1) ? a : 0);
    s->i = 0;
  }
  y = mt[s->i++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  const double u = (double)y * 2.3283064365386963e-10;
  const double half_step = 0.5 * 2.328306437080797e-10;
  if (u <= 0.0) return half_step;
  if (1.0 - u <= 0.0) return 1.0 - half_step;
  return u;
}

// A uniform index in 0..m-1, as R_unif_index(m) draws it by rejection.
static inline int mt_index(mt19937 *s, int m, int bits) {
  const int64_t mask = ((int64_t)1 << bits) - 1;
  for (;;) {
    int64_t v = 0;
    // floor() of a positive number is its truncation.
    for (int b = 0; b <= bits; b += 16) v = 65536 * v + (int)(mt_unif(s) * 65536);
    v &= mask;
    if (v < m) return (int)v;
  }
}

// The state of R's generator when it is Mersenne-Twister with rejection
// sampling, from .Random.seed (NULL otherwise).
static mt19937 *mt_from_seed(void) {
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  if (TYPEOF(seed) != INTSXP || Rf_xlength(seed) != MT_N + 2) return NULL;
  const int *v = INTEGER(seed);
  if (v[0] == NA_INTEGER || v[0] % 100 != 3 || v[0] / 10000 != 1) return NULL;
  if (v[1] < 0 || v[1] > MT_N) return NULL;
  mt19937 *s = (mt19937 *)safe_array(1, sizeof(mt19937));
  s->i = v[1];
  for (int k = 0; k < MT_N; k++) s->w[k] = (uint32_t)v[k + 2];
  return s;
}

static void mt_to_seed(const mt19937 *s) {
  SEXP sym = Rf_install(".Random.seed");
  SEXP old = Rf_findVarInFrame(R_GlobalEnv, sym);
  SEXP seed = PROTECT(Rf_allocVector(INTSXP, MT_N + 2));
  int *v = INTEGER(seed);
  v[0] = INTEGER(old)[0];
  v[1] = s->i;
  for (int k = 0; k < MT_N; k++) v[k + 2] = (int)s->w[k];
  Rf_defineVar(sym, seed, R_GlobalEnv);
  UNPROTECT(1);
}

// .Call entry: the nperm x n integer matrix of nperm such permutations of
// 1..n, one per row, drawn in row order.
extern "C" SEXP C_draw_permutations(SEXP n_, SEXP nperm_) {
  const int n = Rf_asInteger(n_), nperm = Rf_asInteger(nperm_);
  if (n == NA_INTEGER || n < 2 || nperm == NA_INTEGER || nperm < 0)
    Rf_error("Invalid numbers of samples or permutations.");
  init_n_ptrs(4);
  int *x = (int *)safe_array(n, sizeof(int));
  // Rows are drawn DRAW_ROWS at a time into `rows` and then written column
  // by column, a cache line at a time (the matrix is column-major).
  enum { DRAW_ROWS = 16 };
  int *rows = (int *)safe_array((int64_t)DRAW_ROWS * n, sizeof(int));
  SEXP res = PROTECT(Rf_allocMatrix(INTSXP, nperm, n));
  int *out = INTEGER(res);
  // A generator that has not been used yet is seeded here, as R seeds it.
  GetRNGstate();
  PutRNGstate();
  mt19937 *s = mt_from_seed();
  if (s == NULL) GetRNGstate();
  for (int r0 = 0; r0 < nperm; r0 += DRAW_ROWS) {
    const int nr = nperm - r0 < DRAW_ROWS ? nperm - r0 : DRAW_ROWS;
    for (int r = 0; r < nr; r++) {
      int *o = rows + (int64_t)r * n;
      for (int i = 0; i < n; i++) x[i] = i;
      int left = n, bits = 0;
      while (((int64_t)1 << bits) < left) bits++;
      for (int i = 0; i < n; i++) {
        int j;
        if (s != NULL) {
          while (bits > 0 && ((int64_t)1 << (bits - 1)) >= left) bits--;
          j = mt_index(s, left, bits);
        } else {
          j = (int)R_unif_index((double)left);
        }
        o[i] = x[j] + 1;
        x[j] = x[--left];
      }
    }
    for (int i = 0; i < n; i++) {
      int *o = out + r0 + (int64_t)i * nperm;
      for (int r = 0; r < nr; r++) o[r] = rows[(int64_t)r * n + i];
    }
  }
  if (s != NULL) {
    mt_to_seed(s);
    GetRNGstate();
  } else {
    PutRNGstate();
  }
  free_all();
  UNPROTECT(1);
  return res;
}
