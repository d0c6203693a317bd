// UniFrac distances between samples over a rooted tree whose tips are the
// table's taxa, in five variants:
//   1 unweighted (Lozupone & Knight 2005),
//   2 weighted, unnormalized and 3 weighted, normalized (Lozupone et al. 2007),
//   4 generalized (Chen et al. 2012),
//   5 variance-adjusted weighted (Chang et al. 2011).
//
// Phase 1 pushes every stored value of a sample up its path to the root and
// leaves one weight per edge and sample. Phase 2 combines the weights of two
// samples edge by edge. Each distance is a chain of IEEE operations in edge
// order that is the same whatever the thread count, the pair mode or the
// instruction set; the layouts below only change how many pairs one pass
// over the edges serves:
//   - the weights are stored edge-major in panels of 8 samples, so that one
//     edge of 8 samples is one cache line;
//   - all-pairs mode works on tiles of 32 x 32 samples: each thread owns
//     whole tiles, and a tile's pairs advance together through the edges
//     (in chunks, to stay in cache), 2 or 4 rows x 8 columns of pairs per
//     step, in vector lanes.
//     Edges that none of the tile's samples observes are left out of its
//     edge list: they would take part in none of its pairs.
// An edge that takes part in no pair contributes a masked +0 to the sums,
// which leaves them unchanged (a sum that starts at +0 never becomes -0), so
// the vector lanes follow exactly the scalar per-pair formula.
#include "vornix.h"

#include <math.h>
#include <string.h>

#include <atomic>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
// Products and sums are kept as written: a fused multiply-add would change
// the last bit of some distances and make them depend on the code path.
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#if defined(__GNUC__)
// The lane vectors never cross a library boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#define AI inline __attribute__((always_inline))
#if defined(__GNUC__) && !defined(__clang__)
#define UNROLL _Pragma("GCC unroll 4")
#else
#define UNROLL
#endif

enum { LANES = 8, TILE = 32, CHUNK = 256 };  // ROWS (policy) must divide LANES

typedef double vd __attribute__((vector_size(32)));
typedef decltype(vd{} != vd{}) vm;  // lane mask: all bits set or clear

// ---- module state, written on the calling thread before the workers ----

static int n_samples, n_edges, n_panels, n_blocks;
static const int *pos;
static const int *otu;
static const double *val;
static double *lengths;  // branch length of each edge row (padded copy)
static const tree_node *nodes;
static double alpha;
static double *w1;      // edge weights, panel-major: [panel][edge][lane]
static double *w2;      // per-sample derived weights (codes 4 and 5), same layout
static double *totals;  // per-sample totals (codes 3 and 5), n_panels * LANES
static double *dist;
static const int64_t *pairs_list;  // distinct listed pair numbers
static int64_t n_items;
static char *scratch;   // one row per worker
static std::atomic<int> next_item;  // all-pairs mode: next item of work
static size_t scratch_row;

// ---- lane helpers: one spelling for a scalar and for a vector of lanes ----

static AI int nz(double x) { return x != 0; }
static AI vm nz(vd x) { return x != 0; }
static AI double sel(int m, double x) { return m ? x : 0.0; }
static AI vd sel(vm m, vd x) { return (vd)((vm)x & m); }
static AI double blend(int m, double x, double y) { return m ? x : y; }
static AI double blend(bool m, double x, double y) { return m ? x : y; }
static AI vd blend(vm m, vd x, vd y) { return (vd)(((vm)x & m) | ((vm)y & ~m)); }
static AI double absv(double x) { return fabs(x); }
static AI vd absv(vd x) {
  const vm sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  return (vd)((vm)x & ~sign);
}
static AI double bit_and(double x, double y) {
  uint64_t a, b;
  memcpy(&a, &x, 8);
  memcpy(&b, &y, 8);
  a &= b;
  memcpy(&x, &a, 8);
  return x;
}
static AI vd bit_and(vd x, vd y) { return (vd)((vm)x & (vm)y); }
static AI double bit_xor(double x, double y) {
  uint64_t a, b;
  memcpy(&a, &x, 8);
  memcpy(&b, &y, 8);
  a ^= b;
  memcpy(&x, &a, 8);
  return x;
}
static AI vd bit_xor(vd x, vd y) { return (vd)((vm)x ^ (vm)y); }
static AI bool any(int m) { return m != 0; }
static AI bool any(vm m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
template <class F>
static AI double lanes(double x, F f) { return f(x, 0); }
template <class F>
static AI vd lanes(vd x, F f) {
  for (int l = 0; l < 4; l++) x[l] = f(x[l], l);
  return x;
}
template <class V>
static AI double lane(V v, int l) { return v[l]; }
template <class V>
static AI V one() { return V{} + 1.0; }
static AI double root(double x) { return sqrt(x); }
#if defined(__SSE2__)
static AI vd root(vd x) {
  __m128d lo = _mm_sqrt_pd(__m128d{x[0], x[1]}), hi = _mm_sqrt_pd(__m128d{x[2], x[3]});
  return vd{lo[0], lo[1], hi[0], hi[1]};
}
#else
static AI vd root(vd x) { return lanes(x, [](double v, int) { return sqrt(v); }); }
#endif
static AI double lane(double v, int) { return v; }
static AI double lane(int v, int) { return v; }
static AI double lane(bool v, int) { return v; }

// ---- per-variant formulas ----
//
// step() applies one edge to the sums of a pair (or of a vector of pairs):
// a and b are the two samples' weights, a2 and b2 their derived weights, L
// the branch length and T the sum of the two samples' totals. finish() gives
// the distance.

struct Unweighted {
  enum { NACC = 2, CODE = 1, ROWS = 2 };
  // shared: length observed in both samples; unique: in exactly one. A
  // weight is the branch length where the sample observes the edge and +0
  // elsewhere, so the bits of a & b are L where both observe it and +0
  // otherwise, and those of a ^ b are L where exactly one does.
  template <class V>
  static AI void step(V *acc, V a, V b, V, V, V, V) {
    acc[0] += bit_and(a, b);
    acc[1] += bit_xor(a, b);
  }
  static double finish(const double *acc, double) { return acc[1] / (acc[0] + acc[1]); }
};

// Weighted: the rows already hold relative abundance times branch length;
// an edge observed in neither sample adds |0 - 0| = +0.
template <int C>
struct Weighted {
  enum { NACC = 1, CODE = C, ROWS = 4 };
  template <class V>
  static AI void step(V *acc, V a, V b, V, V, V, V) {
    acc[0] += absv(a - b);
  }
  static double finish(const double *acc, double T) { return C == 3 ? acc[0] / T : acc[0]; }
};

// Generalized: w = (a + b)^alpha * L. Where only one sample observes the
// edge, a + b is that sample's weight exactly, so w was computed once per
// sample and edge in phase 1 (a2, b2); pow runs here only for edges that
// both samples observe.
struct Generalized {
  enum { NACC = 2, CODE = 4, ROWS = 2 };
  template <class V>
  static AI void step(V *acc, V a, V b, V a2, V b2, V L, V) {
    auto ma = nz(a), mb = nz(b), both = ma & mb;
    V s = a + b;
    V w = blend(ma, a2, b2);
    if (any(both)) {
      w = lanes(w, [&](double wl, int l) {
        return lane(both, l) ? pow(lane(s, l), alpha) * lane(L, l) : wl;
      });
    }
    auto part = ma | mb;
    acc[0] = sel(part, absv((a - b) / s) * w) + acc[0];
    acc[1] = acc[1] + sel(part, w);
  }
  static double finish(const double *acc, double) { return acc[0] / acc[1]; }
};

// Variance-adjusted: a and b are raw sums below the edge, a2 and b2 the
// proportions a / A and b / B (computed once per sample in phase 1).
struct VarianceAdjusted {
  enum { NACC = 2, CODE = 5, ROWS = 2 };
  template <class V>
  static AI void step(V *acc, V a, V b, V a2, V b2, V L, V T) {
    auto part = nz(a) | nz(b);
    V m = a + b;
    V t = m * (T - m);
    auto pos = t > 0;
    V u = sel(pos, L / root(blend(pos, t, one<V>())));
    acc[0] += sel(part, absv(a2 - b2) * u);
    acc[1] += sel(part, (a2 + b2) * u);
  }
  static double finish(const double *acc, double) { return acc[0] / acc[1]; }
};

// ---- phase 1: branch weights of each sample ----

static AI size_t cell(int s, int e) {
  return ((size_t)(s / LANES) * (size_t)n_edges + (size_t)e) * LANES + (size_t)(s % LANES);
}

// Fills row[] (n_edges doubles) with the weights of sample s and returns its
// total, adding every contribution in storage order.
template <int CODE>
static double sample_row(int s, double *row) {
  memset(row, 0, (size_t)n_edges * sizeof(double));
  int a = pos[s], z = pos[s + 1];
  double x = 0, total = 0;
  if (CODE == 2 || CODE == 3 || CODE == 4)
    for (int k = a; k < z; k++) x += val[k];
  for (int k = a; k < z; k++) {
    double v = val[k];
    if (CODE == 5) total += v;
    for (int n = otu[k]; n >= 0; n = nodes[n].parent) {
      int e = nodes[n].edge;
      double len = nodes[n].length;
      if (CODE == 1) {
        if (row[e] != 0) break;
        row[e] = 1.0;
      } else if (CODE == 2) {
        row[e] += (v / x) * len;
      } else if (CODE == 3) {
        double c = (v / x) * len;
        row[e] += c;
        total += c;
      } else if (CODE == 4) {
        row[e] += v / x;
      } else {
        row[e] += v;
      }
    }
  }
  return total;
}

// Worker: panels p = tid, tid + n_threads, ... (8 samples each, so no two
// workers write the same cache line).
template <int CODE>
static void *phase1_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  double *row = (double *)(scratch + (size_t)w->tid * scratch_row);
  for (int p = w->tid; p < n_panels; p += w->n_threads) {
    for (int l = 0; l < LANES; l++) {
      int s = p * LANES + l;
      double total = 0;
      if (s < n_samples) {
        total = sample_row<CODE>(s, row);
      } else {
        memset(row, 0, (size_t)n_edges * sizeof(double));
      }
      totals[s] = total;
      for (int e = 0; e < n_edges; e++) {
        double a = row[e];
        w1[cell(s, e)] = a;
        if (CODE == 1) w1[cell(s, e)] = a != 0 ? lengths[e] : 0.0;
        if (CODE == 4) w2[cell(s, e)] = a != 0 ? pow(a, alpha) * lengths[e] : 0.0;
        if (CODE == 5) w2[cell(s, e)] = a / total;
      }
    }
  }
  return NULL;
}

// ---- phase 2: distances ----


// One pair, all edges in order: listed-pairs mode.
template <class P>
static double one_pair(int i, int j) {
  double acc[P::NACC];
  for (int k = 0; k < P::NACC; k++) acc[k] = 0.0;
  double T = totals[i] + totals[j];
  for (int e = 0; e < n_edges; e++) {
    double a = w1[cell(i, e)], b = w1[cell(j, e)];
    if (a == 0 && b == 0) continue;  // takes no part: the step would add +0
    double a2 = 0, b2 = 0;
    if (P::CODE == 4 || P::CODE == 5) {
      a2 = w2[cell(i, e)];
      b2 = w2[cell(j, e)];
    }
    P::step(acc, a, b, a2, b2, lengths[e], T);
  }
  return P::finish(acc, T);
}

template <class P>
static void *listed_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  for (int64_t k = w->tid; k < n_items; k += w->n_threads) {
    int64_t p = pairs_list[k];
    int i, j;
    decode_pair(p, n_samples, &i, &j);
    dist[p - 1] = one_pair<P>(i, j);
  }
  return NULL;
}

static AI vd load(const double *p) {
  vd v;
  memcpy(&v, p, sizeof v);
  return v;
}
// *p in every lane (a broadcast load; the arrays are padded so that the
// 4-lane read stays inside them).
static AI vd bcast(const double *p) {
#if defined(__clang__)
  vd v = load(p);
  return __builtin_shufflevector(v, v, 0, 0, 0, 0);
#else
  return __builtin_shuffle(load(p), vm{0, 0, 0, 0});
#endif
}

// Sums of the P::ROWS rows i[] against the 8 samples of panel q over the
// edges idx[0..n-1]. acc[r] holds, per sum, the 8 lanes of row r.
template <class P>
static AI void micro(const int *idx, int n, const int *i, int q, double *const *acc) {
  enum { R = P::ROWS, K = P::NACC };
  const bool derived = P::CODE == 4 || P::CODE == 5;
  const size_t stride = (size_t)n_edges * LANES;
  vd sum[R][K][2], T[R][2];
  const double *ap[R], *cp[R];
  UNROLL
  for (int r = 0; r < R; r++) {
    ap[r] = w1 + (size_t)(i[r] / LANES) * stride + i[r] % LANES;
    cp[r] = w2 + (size_t)(i[r] / LANES) * stride + i[r] % LANES;
    UNROLL
    for (int h = 0; h < 2; h++) {
      T[r][h] = bcast(totals + i[r]) + load(totals + q * LANES + 4 * h);
      UNROLL
      for (int k = 0; k < K; k++) sum[r][k][h] = load(acc[r] + k * TILE + 4 * h);
    }
  }
  const double *bp = w1 + (size_t)q * stride, *dp = w2 + (size_t)q * stride;
  for (int x = 0; x < n; x++) {
    size_t off = (size_t)idx[x] * LANES;
    vd L = bcast(lengths + idx[x]);
    vd b[2], d[2];
    UNROLL
    for (int h = 0; h < 2; h++) {
      b[h] = load(bp + off + 4 * h);
      d[h] = derived ? load(dp + off + 4 * h) : vd{};
    }
    UNROLL
    for (int r = 0; r < R; r++) {
      vd a = bcast(ap[r] + off), c = derived ? bcast(cp[r] + off) : vd{};
      UNROLL
      for (int h = 0; h < 2; h++) {
        vd t[K];
        UNROLL
        for (int k = 0; k < K; k++) t[k] = sum[r][k][h];
        P::step(t, a, b[h], c, d[h], L, T[r][h]);
        UNROLL
        for (int k = 0; k < K; k++) sum[r][k][h] = t[k];
      }
    }
  }
  UNROLL
  for (int r = 0; r < R; r++)
    UNROLL
    for (int h = 0; h < 2; h++)
      UNROLL
      for (int k = 0; k < K; k++) memcpy(acc[r] + k * TILE + 4 * h, &sum[r][k][h], sizeof(vd));
}

// Block bi of rows against block bj of columns (bi <= bj): all pairs i < j.
template <class P>
static AI void tile(int bi, int bj, char *row) {
  const int ppb = TILE / LANES;  // panels per block
  int p_lo = bi * ppb, p_hi = p_lo + ppb, q_lo = bj * ppb, q_hi = q_lo + ppb;
  if (p_hi > n_panels) p_hi = n_panels;
  if (q_hi > n_panels) q_hi = n_panels;
  int i_hi = bi * TILE + TILE;
  if (i_hi > n_samples) i_hi = n_samples;

  double *acc = (double *)row;  // [row in block][sum][TILE lanes]
  int *idx = (int *)(acc + (size_t)TILE * P::NACC * TILE);
  memset(acc, 0, sizeof(double) * TILE * P::NACC * TILE);

  // Edges that some sample of either block observes, in edge order.
  int n = 0;
  const size_t stride = (size_t)n_edges * LANES;
  for (int e = 0; e < n_edges; e++) {
    vm m = {0, 0, 0, 0};
    for (int p = p_lo; p < p_hi; p++) {
      const double *c = w1 + p * stride + (size_t)e * LANES;
      m |= nz(load(c)) | nz(load(c + 4));
    }
    if (bj != bi)
      for (int p = q_lo; p < q_hi; p++) {
        const double *c = w1 + p * stride + (size_t)e * LANES;
        m |= nz(load(c)) | nz(load(c + 4));
      }
    if (any(m)) idx[n++] = e;
  }

  for (int c0 = 0; c0 < n; c0 += CHUNK) {
    int cn = n - c0 < CHUNK ? n - c0 : CHUNK;
    for (int q = q_lo; q < q_hi; q++) {
      int jl = (q - q_lo) * LANES;
      for (int i = bi * TILE; i < i_hi; i += P::ROWS) {
        if (bi == bj && q < i / LANES) continue;  // every j of q is below i
        // Rows past the last sample repeat it; their sums are not read.
        int rows[P::ROWS];
        double *accs[P::ROWS];
        for (int r = 0; r < P::ROWS; r++) {
          rows[r] = i + r < i_hi ? i + r : i_hi - 1;
          accs[r] = acc + (size_t)(i + r - bi * TILE) * P::NACC * TILE + jl;
        }
        micro<P>(idx + c0, cn, rows, q, accs);
      }
    }
  }

  for (int i = bi * TILE; i < i_hi; i++) {
    const double *ai = acc + (size_t)(i - bi * TILE) * P::NACC * TILE;
    int j_lo = bj * TILE > i + 1 ? bj * TILE : i + 1;
    int j_hi = bj * TILE + TILE < n_samples ? bj * TILE + TILE : n_samples;
    for (int j = j_lo; j < j_hi; j++) {
      double s[P::NACC];
      for (int k = 0; k < P::NACC; k++) s[k] = ai[k * TILE + (j - bj * TILE)];
      dist[dist_col_start(i, n_samples) + (j - i) - 1] = P::finish(s, totals[i] + totals[j]);
    }
  }
}

// This worker's tiles; compiled once for the baseline instruction set and,
// on x86-64, once more for AVX2: the same operations on the same lanes, in
// wider registers.
//
// Work is handed out from a shared counter rather than by a fixed stride:
// on a machine busy with other work a thread that gets less time must not
// hold up the others. Item k is the row of tiles of block k together with
// that of block n_blocks - 1 - k, so that items are of one size. Which thread
// computes a tile does not change its result.
template <class P>
static AI void tiles(int tid) {
  char *row = scratch + (size_t)tid * scratch_row;
  int n_work = (n_blocks + 1) / 2;
  for (int k; (k = next_item.fetch_add(1, std::memory_order_relaxed)) < n_work;) {
    for (int bj = k; bj < n_blocks; bj++) tile<P>(k, bj, row);
    int other = n_blocks - 1 - k;
    if (other != k)
      for (int bj = other; bj < n_blocks; bj++) tile<P>(other, bj, row);
  }
}

template <class P>
static void tiles_generic(int tid) { tiles<P>(tid); }

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VX_AVX2 1
template <class P>
__attribute__((target("avx2"))) static void tiles_avx2(int tid) {
  tiles<P>(tid);
}
static int use_avx2;
#endif

template <class P>
static void *all_pairs_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
#ifdef VX_AVX2
  if (use_avx2) {
    tiles_avx2<P>(w->tid);
    return NULL;
  }
#endif
  tiles_generic<P>(w->tid);
  return NULL;
}

// ---- entry ----

template <class P>
static void select_workers(worker_fn *p1, worker_fn *all, worker_fn *listed) {
  *p1 = phase1_worker<P::CODE>;
  *all = all_pairs_worker<P>;
  *listed = listed_worker<P>;
}

extern "C" SEXP C_unifrac(SEXP algorithm, SEXP matrix, SEXP tree, SEXP margin,
                          SEXP pairs, SEXP n_threads_obj, SEXP alpha_obj) {
  int n_threads = Rf_asInteger(n_threads_obj);
  // One slot per thread plus ten, without overflow for absurd counts.
  init_n_ptrs(n_threads > 1 && n_threads <= 65536 ? n_threads + 10 : 11);
  vxmatrix *m = new_vxmatrix(matrix, margin);
  vxtree *t = new_vxtree(tree);
  // Taxon t walks from tip record t: the table may not reach past the tips.
  check_tree_taxa(tree, t, m->n_otus);
  n_samples = m->n_samples;
  pos = m->pos;
  otu = m->otu;
  val = m->val;
  n_edges = t->n_edges;
  nodes = t->nodes;

  worker_fn p1, all, listed;
  int code = Rf_asInteger(algorithm);
  switch (code) {
    case 1: select_workers<Unweighted>(&p1, &all, &listed); break;
    case 2: select_workers<Weighted<2> >(&p1, &all, &listed); break;
    case 3: select_workers<Weighted<3> >(&p1, &all, &listed); break;
    case 4: select_workers<Generalized>(&p1, &all, &listed); break;
    case 5: select_workers<VarianceAdjusted>(&p1, &all, &listed); break;
    default:
      free_all();
      Rf_error("Invalid UniFrac algorithm.");
  }
  if (code == 4) alpha = Rf_asReal(alpha_obj);

  int64_t n_pairs = dist_n_pairs(n_samples);
  // The result holds every pair, also for listed pairs: refuse a table too
  // large for it before sizing any working memory by its samples.
  if (n_pairs > (int64_t)R_XLEN_T_MAX) Rf_error("Too many samples for a distance result.");
  int listed_mode = !Rf_isNull(pairs);
  if (listed_mode) check_pair_numbers(pairs, n_pairs);

  // Weights: n_panels x n_edges x 8 doubles, 64-byte aligned.
  n_panels = (int)(((int64_t)n_samples + LANES - 1) / LANES);
  n_blocks = (int)(((int64_t)n_samples + TILE - 1) / TILE);
  int64_t cells = (int64_t)n_panels * n_edges * LANES;
  int derived = code == 4 || code == 5;
  w1 = (double *)safe_array(cells + 16, sizeof(double));
  w1 = (double *)(((uintptr_t)w1 + 63) & ~(uintptr_t)63);
  w2 = w1;
  if (derived) {
    w2 = (double *)safe_array(cells + 16, sizeof(double));
    w2 = (double *)(((uintptr_t)w2 + 63) & ~(uintptr_t)63);
  }
  // totals and lengths share a block; both are padded for 4-lane reads.
  totals = (double *)safe_array((int64_t)n_panels * LANES + 8 + (int64_t)n_edges + 8,
                                sizeof(double));
  lengths = totals + (size_t)n_panels * LANES + 8;
  memcpy(lengths, t->edge_length, (size_t)n_edges * sizeof(double));

  // Per-worker scratch: a weight row in phase 1; a tile's sums and edge list
  // in phase 2. Workers beyond the number of panels and tiles would idle.
  int64_t units = n_panels > n_blocks ? n_panels : n_blocks;
  if (listed_mode && Rf_xlength(pairs) > units) units = Rf_xlength(pairs);
  int nth = n_threads < 1 ? 1 : n_threads;
  if (nth > units) nth = units < 1 ? 1 : (int)units;
  size_t row_bytes = (size_t)n_edges * sizeof(double);
  size_t tile_bytes = sizeof(double) * TILE * 2 * TILE + sizeof(int) * (size_t)n_edges;
  scratch_row = ((row_bytes > tile_bytes ? row_bytes : tile_bytes) + 63) & ~(size_t)63;
  scratch = (char *)safe_array((int64_t)nth * (int64_t)scratch_row + 64, 1);
  scratch = (char *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
#ifdef VX_AVX2
  __builtin_cpu_init();
  use_avx2 = __builtin_cpu_supports("avx2");
#endif

  SEXP res = new_dist_result(n_samples, m->sample_names);
  dist = REAL(res);
  if (listed_mode) {
    for (int64_t k = 0; k < n_pairs; k++) dist[k] = R_NaReal;
    pairs_list = distinct_pairs(pairs, dist, &n_items);
    if (n_items == 0) {
      free_all();
      UNPROTECT(1);
      return res;
    }
  } else {
    n_items = n_pairs;
  }
  int items = n_items > INT32_MAX ? INT32_MAX : (int)n_items;
  run_parallel(p1, nth, items);
  next_item.store(0);
  run_parallel(listed_mode ? listed : all, nth, items);
  free_all();
  UNPROTECT(1);
  return res;
}
