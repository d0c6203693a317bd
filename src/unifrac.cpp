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
//     edge of 8 samples is one cache line, and each panel holds only the
//     edges that its samples observe (every other edge reads a shared row of
//     the values it would hold), so that memory grows with what the table
//     observes rather than with samples x edges;
//   - phase 2 works on tiles of 128 x 128 samples, handed out one at a time
//     to the threads; a tile's pairs advance together through the edges
//     (in windows of the edge range, to stay in cache), 2 to 8 rows x 8
//     columns of pairs per step, in vector lanes (2 lanes with SSE2 or
//     NEON, 4 with AVX2, 8 with AVX-512). Such a step runs only over the
//     edges that some of its samples observe (phase 1 records each
//     sample's edge set).
//   - the three pair modes share the tiles: all pairs; a range of pair
//     positions (the unit in which all-pairs work is split over processes);
//     listed pairs, grouped by tile, so that only the steps that hold a
//     listed pair run and only listed pairs are written.
// An edge that takes part in no pair contributes a masked +0 to the sums,
// which leaves them unchanged (a sum that starts at +0 never becomes -0), so
// the vector lanes follow exactly the scalar per-pair formula.
#define VX_LANES
#include "vornix.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

// ROWS (policy) must divide LANES; WINDOW is a multiple of 64. PREFETCH: how
// many edges ahead of the current one the kernel asks for the weights of its
// two panels (an edge list skips edges, which defeats the hardware's stride
// prefetch).
enum { LANES = 8, TILE = 128, WINDOW = 512, PREFETCH = 32 };

// ---- the call ----

// Everything one unifrac() call owns, built by the entry on the calling
// thread and handed to its workers (worker_args::ctx). Workers write only
// their own panels of the weight store, their own row of `scratch`, the
// result's elements of their own pairs and the shared tile counter; so a
// call started while another runs (from its progress bar) cannot touch the
// running call's state.
struct uf_call {
  int n_samples, n_edges, n_panels;
  const int *pos;
  const int *otu;
  const double *val;
  double *lengths;  // branch length of each edge row (padded copy)
  const tree_node *nodes;
  double alpha;
  // The weight store (see "phase 1"): panel p's rows start at cell
  // panel_at[p] of wt (and of wd), one row of 8 lanes per slot.
  double *wt;      // edge weights: [panel][slot][lane]
  double *wd;      // per-sample derived weights (codes 4 and 5), same layout
  int64_t *panel_at;      // first cell of each panel's rows; n_panels + 1 entries
  uint64_t *panel_bits;   // per panel: the edges some sample of it observes
  int *panel_rank;        // per panel and word: its edges in the words before
  double *totals;  // per-sample totals (codes 3 and 5), n_panels * LANES
  uint64_t *edge_bits;  // per sample: the edges it observes, a bit each
  uint64_t *nonzero_length;  // edges of non-zero length, a bit each
  int n_words;         // 64-bit words per sample in edge_bits
  unsigned char *panel_needed;  // panels that requested pairs read; NULL: all
  // Which pairs phase 2 computes (its tiles) and where their distances go:
  // position k of R's "dist" order is written to dist[k - out_offset].
  pair_set pairs;
  tile_plan plan;
  double *dist;
  int64_t out_offset;
  char *scratch;   // one row per worker
  size_t scratch_row;
  std::atomic<int64_t> next_tile;  // next tile to compute
  int kernel;  // VX_KERNEL_PORTABLE, VX_KERNEL_AVX2 or VX_KERNEL_AVX512
};

// ---- per-variant formulas ----
//
// step() applies one edge to the sums of a pair (or of a vector of pairs):
// a and b are the two samples' weights, a2 and b2 their derived weights, L
// the branch length and T the sum of the two samples' totals. finish() gives
// the distance.

struct Unweighted {
  enum { NACC = 2, CODE = 1, ROWS = 2, ROWS_WIDE = 8, FINE = 0 };
  // shared: length observed in both samples; unique: in exactly one. A
  // weight is the branch length where the sample observes the edge and +0
  // elsewhere, so the bits of a & b are L where both observe it and +0
  // otherwise, and those of a ^ b are L where exactly one does.
  template <class V>
  static VX_INLINE void step(V *acc, V a, V b, V, V, V, V, double) {
    acc[0] += bit_and(a, b);
    acc[1] += bit_xor(a, b);
  }
  static double finish(const double *acc, double) { return acc[1] / (acc[0] + acc[1]); }
};

// Weighted: the rows already hold relative abundance times branch length;
// an edge observed in neither sample adds |0 - 0| = +0.
template <int C>
struct Weighted {
  enum { NACC = 1, CODE = C, ROWS = 4, ROWS_WIDE = 8, FINE = 0 };
  template <class V>
  static VX_INLINE void step(V *acc, V a, V b, V, V, V, V, double) {
    acc[0] += absv(a - b);
  }
  static double finish(const double *acc, double T) { return C == 3 ? acc[0] / T : acc[0]; }
};

// Generalized: w = (a + b)^alpha * L. Where only one sample observes the
// edge, a + b is that sample's weight exactly, so w was computed once per
// sample and edge in phase 1 (a2, b2); pow runs here only for edges that
// both samples observe.
struct Generalized {
  enum { NACC = 2, CODE = 4, ROWS = 2, ROWS_WIDE = 4, FINE = 1 };
  template <class V>
  static VX_INLINE void step(V *acc, V a, V b, V a2, V b2, V L, V, double alpha) {
    auto ma = nz(a), mb = nz(b), both = ma & mb;
    V s = a + b;
    V w = pick(ma, a2, b2);
    if (any(both))
      w = lanes_where(both, w, [&](int l) { return pow(lane(s, l), alpha) * lane(L, l); });
    auto part = ma | mb;
    acc[0] = sel(part, absv((a - b) / s) * w) + acc[0];
    acc[1] = acc[1] + sel(part, w);
  }
  static double finish(const double *acc, double) { return acc[0] / acc[1]; }
};

// Variance-adjusted: a and b are raw sums below the edge, a2 and b2 the
// proportions a / A and b / B (computed once per sample in phase 1).
struct VarianceAdjusted {
  enum { NACC = 2, CODE = 5, ROWS = 2, ROWS_WIDE = 4, FINE = 1 };
  template <class V>
  static VX_INLINE void step(V *acc, V a, V b, V a2, V b2, V L, V T, double) {
    auto part = nz(a) | nz(b);
    V m = a + b;
    V t = m * (T - m);
    auto pos = positive(t);
    V u = sel(pos, L / root(pick(pos, t, one<V>())));
    acc[0] += sel(part, absv(a2 - b2) * u);
    acc[1] += sel(part, (a2 + b2) * u);
  }
  static double finish(const double *acc, double) { return acc[0] / acc[1]; }
};

// ---- phase 1: branch weights of each sample ----
//
// The weight store. A sample of a large table observes a few thousand of
// the tree's edges, and the 8 samples of a panel together seldom more than a
// quarter of them, so each panel keeps only the rows (8 lanes each) of the
// edges that some of its samples observe, in edge order: slots 1, 2, ...
// Slot 0 is the panel's row of every other edge, holding what such an edge
// weighs: +0, and under code 5 each sample's derived weight 0 / total. Every
// read thus gives the very value a weight per sample and edge would hold.
// Edge e of word wd (e / 64) sits in slot
//   1 + panel_rank[wd] + (bits of panel_bits[wd] below e)
// of its panel, counted while phase 2 lists the edges of a step.
//
// Two passes over the panels: the first marks the edges on the paths of each
// panel's taxa (a walk that stops at a marked edge) and counts them, which
// bounds the panel's rows, so that the store is one block sized by what the
// table observes; the second computes the weights and writes the rows.

// Fills row[] (n_edges doubles, all +0 on entry) with the weights of sample
// s and returns its total, adding every contribution in storage order. Only
// the edges on the paths of the sample's taxa are written.
template <int CODE>
static double sample_row(const uf_call &c, int s, double *row) {
  int a = c.pos[s], z = c.pos[s + 1];
  double x = 0, total = 0;
  if (CODE == 2 || CODE == 3 || CODE == 4)
    for (int k = a; k < z; k++) x += c.val[k];
  for (int k = a; k < z; k++) {
    double v = c.val[k];
    if (CODE == 5) total += v;
    for (int n = c.otu[k]; n >= 0; n = c.nodes[n].parent) {
      int e = c.nodes[n].edge;
      double len = c.nodes[n].length;
      if (CODE == 1) {
        if (row[e] != 0) break;
        row[e] = 1.0;
      } else if (CODE == 2) {
        row[e] += (v / x) * len;
      } else if (CODE == 3) {
        double cv = (v / x) * len;
        row[e] += cv;
        total += cv;
      } else if (CODE == 4) {
        row[e] += v / x;
      } else {
        row[e] += v;
      }
    }
  }
  return total;
}

static VX_INLINE bool panel_read(const uf_call &c, int p) { return c.panel_needed == NULL || c.panel_needed[p]; }

// First pass. panel_bits of panel p: the edges on the paths of its samples'
// taxa; panel_at[p + 1]: how many of them can hold a non-zero weight (under
// unweighted UniFrac, an edge of zero length weighs 0 wherever it is
// observed). Panels that no requested pair reads get no rows.
template <int CODE>
static void *count_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const uf_call &c = *(const uf_call *)w->ctx;
  each_unit(c.n_panels, w->tid, w->n_threads, [&](int64_t panel) {
    const int p = (int)panel;
    uint64_t *mark = c.panel_bits + (size_t)p * c.n_words;
    memset(mark, 0, (size_t)c.n_words * sizeof(uint64_t));
    int64_t rows = 0;
    if (panel_read(c, p)) {
      const int s_end = p * LANES + LANES < c.n_samples ? p * LANES + LANES : c.n_samples;
      for (int s = p * LANES; s < s_end; s++)
        for (int k = c.pos[s]; k < c.pos[s + 1]; k++)
          for (int n = c.otu[k]; n >= 0; n = c.nodes[n].parent) {
            const int e = c.nodes[n].edge;
            const uint64_t bit = (uint64_t)1 << (e & 63);
            if (mark[e >> 6] & bit) break;  // so is the rest of the path
            mark[e >> 6] |= bit;
          }
      for (int wd = 0; wd < c.n_words; wd++)
        rows += __builtin_popcountll(CODE == 1 ? mark[wd] & c.nonzero_length[wd] : mark[wd]);
    }
    c.panel_at[p + 1] = rows;
  });
  return NULL;
}

// Second pass; panels p = tid, tid + n_threads, ... (no two workers write
// the same cache line). Each sample's weights go to the slots of the marked
// edges, in edge order; the rows of edges that no sample of the panel
// observes (all weights 0) are then dropped, so that the panel's slots are
// exactly its samples' observed edges. Besides the weights, each sample gets
// the set of edges that it observes (a bit per edge): phase 2 runs a group
// of pairs over the union of its samples' sets only.
template <int CODE>
static void *phase1_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const uf_call &c = *(const uf_call *)w->ctx;
  double *row = (double *)(c.scratch + (size_t)w->tid * c.scratch_row);
  // sample_row() finds it all +0; the loop below clears what it wrote.
  memset(row, 0, (size_t)c.n_edges * sizeof(double));
  each_unit(c.n_panels, w->tid, w->n_threads, [&](int64_t panel) {
    const int p = (int)panel;
    uint64_t *mark = c.panel_bits + (size_t)p * c.n_words;
    uint64_t *pbits = c.edge_bits + (size_t)p * LANES * c.n_words;
    memset(pbits, 0, (size_t)c.n_words * LANES * sizeof(uint64_t));
    double *b1 = c.wt + c.panel_at[p], *b2 = c.wd + c.panel_at[p];
    for (int l = 0; l < LANES; l++) {
      const int s = p * LANES + l;
      double total = 0;
      if (s < c.n_samples && panel_read(c, p)) total = sample_row<CODE>(c, s, row);
      c.totals[s] = total;
      b1[l] = 0.0;
      if (CODE == 4) b2[l] = 0.0;
      if (CODE == 5) b2[l] = 0.0 / total;
      uint64_t *bits = pbits + (size_t)l * c.n_words;
      size_t slot = LANES + l;  // slot 1, lane l
      for (int wd = 0; wd < c.n_words; wd++) {
        const uint64_t keep = CODE == 1 ? c.nonzero_length[wd] : ~(uint64_t)0;
        for (uint64_t m = mark[wd]; m; m &= m - 1) {
          const int b = __builtin_ctzll(m), e = wd * 64 + b;
          const double a = row[e];
          row[e] = 0;
          if (!(keep >> b & 1)) continue;  // weight 0, not counted
          double wa = CODE == 1 ? (a != 0 ? c.lengths[e] : 0.0) : a;
          b1[slot] = wa;
          bits[wd] |= (uint64_t)(wa != 0) << b;
          if (CODE == 4) b2[slot] = a != 0 ? pow(a, c.alpha) * c.lengths[e] : 0.0;
          if (CODE == 5) b2[slot] = a / total;
          slot += LANES;
        }
      }
    }
    // The panel's set: the union of its samples' sets, a part of the marked
    // edges (all of them but where weights are 0). Its slots move down over
    // those of the dropped edges.
    const bool derived = CODE == 4 || CODE == 5;
    int64_t from = 1, to = 1;
    int *rank = c.panel_rank + (size_t)p * c.n_words;
    for (int wd = 0; wd < c.n_words; wd++) {
      uint64_t u = 0;
      for (int l = 0; l < LANES; l++) u |= pbits[(size_t)l * c.n_words + wd];
      const uint64_t keep = CODE == 1 ? c.nonzero_length[wd] : ~(uint64_t)0;
      rank[wd] = (int)(to - 1);
      if (u == (mark[wd] & keep)) {  // nothing dropped in this word
        const int k = __builtin_popcountll(u);
        if (from != to) {
          memmove(b1 + to * LANES, b1 + from * LANES, (size_t)k * LANES * sizeof(double));
          if (derived)
            memmove(b2 + to * LANES, b2 + from * LANES, (size_t)k * LANES * sizeof(double));
        }
        from += k;
        to += k;
      } else {
        for (uint64_t m = mark[wd] & keep; m; m &= m - 1, from++) {
          if (!(u >> __builtin_ctzll(m) & 1)) continue;
          if (from != to) {
            memcpy(b1 + to * LANES, b1 + from * LANES, LANES * sizeof(double));
            if (derived) memcpy(b2 + to * LANES, b2 + from * LANES, LANES * sizeof(double));
          }
          to++;
        }
      }
      mark[wd] = u;
    }
  });
  return NULL;
}

// ---- phase 2: distances ----

// Rows per step: P::ROWS with 2- and 4-lane vectors (with 2 lanes the
// sums spill a little, which costs less than the steps of fewer rows),
// P::ROWS_WIDE with 8-lane ones, whose 32 registers hold more sums.
template <class P, class V>
struct rows_of {
  enum { value = width<V>::value == 8 ? P::ROWS_WIDE : P::ROWS };
};

// Sums of the R rows i0, i0 + 1, ... (samples of one panel) against the 8
// samples of panel q over the edges idx[0..n-1], whose slots are sa[] in the
// rows' panel and sb[] in panel q, in vectors V of W lanes, H = 8 / W per
// panel row. acc[r] holds, per sum, the 8 lanes of row r.
template <class P, class V>
static VX_INLINE void micro(const uf_call &c, const int *idx, const int *sa, const int *sb, int n,
                     int i0, int q, double *const *acc) {
  enum { R = rows_of<P, V>::value, K = P::NACC, W = width<V>::value, H = LANES / W };
  const bool derived = P::CODE == 4 || P::CODE == 5;
  V sum[R][K][H], T[R][H];
  // The rows are i0, i0 + 1, ..., in one panel: their weights of an edge
  // are neighbours in one cache line.
  const double *ap = c.wt + c.panel_at[i0 / LANES] + i0 % LANES;
  const double *cp = c.wd + c.panel_at[i0 / LANES] + i0 % LANES;
  VX_UNROLL
  for (int r = 0; r < R; r++) {
    VX_UNROLL
    for (int h = 0; h < H; h++) {
      T[r][h] = bcast_lanes<V>(c.totals + i0 + r) + load_lanes<V>(c.totals + q * LANES + W * h);
      VX_UNROLL
      for (int k = 0; k < K; k++) sum[r][k][h] = load_lanes<V>(acc[r] + k * TILE + W * h);
    }
  }
  const double *bp = c.wt + c.panel_at[q], *dp = c.wd + c.panel_at[q];
  for (int x = 0; x < n; x++) {
    const size_t off_a = (size_t)sa[x] * LANES, off_b = (size_t)sb[x] * LANES;
    {
      const int px = x + PREFETCH < n ? x + PREFETCH : n - 1;
      const size_t pa = (size_t)sa[px] * LANES, pb = (size_t)sb[px] * LANES;
      __builtin_prefetch(bp + pb);
      __builtin_prefetch(ap + pa);
      if (derived) {
        __builtin_prefetch(dp + pb);
        __builtin_prefetch(cp + pa);
      }
    }
    V L = bcast_lanes<V>(c.lengths + idx[x]);
    V b[H], d[H];
    VX_UNROLL
    for (int h = 0; h < H; h++) {
      b[h] = load_lanes<V>(bp + off_b + W * h);
      d[h] = derived ? load_lanes<V>(dp + off_b + W * h) : V{};
    }
    VX_UNROLL
    for (int r = 0; r < R; r++) {
      V a = bcast_lanes<V>(ap + off_a + r), a2 = derived ? bcast_lanes<V>(cp + off_a + r) : V{};
      VX_UNROLL
      for (int h = 0; h < H; h++) {
        V t[K];
        VX_UNROLL
        for (int k = 0; k < K; k++) t[k] = sum[r][k][h];
        P::step(t, a, b[h], a2, d[h], L, T[r][h], c.alpha);
        VX_UNROLL
        for (int k = 0; k < K; k++) sum[r][k][h] = t[k];
      }
    }
  }
  VX_UNROLL
  for (int r = 0; r < R; r++)
    VX_UNROLL
    for (int h = 0; h < H; h++)
      VX_UNROLL
      for (int k = 0; k < K; k++) memcpy(acc[r] + k * TILE + W * h, &sum[r][k][h], sizeof(V));
}

// set = the union of the edge sets of samples a..z-1. Words w0..w1-1 only.
static VX_INLINE void union_of(const uf_call &c, uint64_t *set, int a, int z, int w0, int w1) {
  for (int wd = w0; wd < w1; wd++) set[wd] = 0;
  for (int s = a; s < z; s++) {
    const uint64_t *b = c.edge_bits + (size_t)s * c.n_words;
    for (int wd = w0; wd < w1; wd++) set[wd] |= b[wd];
  }
}

// The edges of a step within words w0..w1-1, ascending, into idx: those of
// the set `rows` (the step's rows, samples of panel rp; NULL: the whole
// panel) and those of column panel cp. Their slots in the two panels go to
// sa and sb (0 where the panel observes no such edge), counted along the
// bits of each panel's set; the walk also passes the edges of panel rp
// outside `rows`, to count them. Returns the number of edges.
template <bool WHOLE>
static VX_INLINE int edge_list(const uf_call &c, int *idx, int *sa, int *sb, const uint64_t *rows, int rp,
                        int cp, int w0, int w1) {
  const uint64_t *rb = c.panel_bits + (size_t)rp * c.n_words, *cb = c.panel_bits + (size_t)cp * c.n_words;
  const int *rr = c.panel_rank + (size_t)rp * c.n_words, *cr = c.panel_rank + (size_t)cp * c.n_words;
  int n = 0;
  for (int wd = w0; wd < w1; wd++) {
    const uint64_t rw = rb[wd], cw = cb[wd], in = (WHOLE ? rw : rows[wd]) | cw;
    int ra = rr[wd], ca = cr[wd];
    for (uint64_t m = in | rw; m; m &= m - 1) {
      const int b = __builtin_ctzll(m);
      const int hr = (int)(rw >> b & 1), hc = (int)(cw >> b & 1);
      ra += hr;
      ca += hc;
      idx[n] = wd * 64 + b;
      sa[n] = ra & -hr;
      sb[n] = ca & -hc;
      n += WHOLE ? 1 : (int)(in >> b & 1);
    }
  }
  return n;
}


// The step policy of the tiles (see vx_tile): windows of WINDOW edges; a
// group of rows runs against a panel of 8 columns over the edges that some
// of their samples observe, in edge order: the union of their edge sets.
// For the cheap formulas the rows' part of the union is that of their
// whole panel, shared by the panel's row groups; for those with divisions,
// square roots or powers (FINE) it is that of the group's own rows. Which
// other pairs a tile computes, and which extra edges its list holds,
// changes nothing in a requested pair: an edge that neither sample of a
// pair observes adds +0 to its sums.
template <class P, class V>
struct uf_step {
  enum { SIDE = TILE, PANEL = LANES, R = rows_of<P, V>::value, K = P::NACC, FINE = P::FINE };
  enum { PPB = TILE / LANES };  // panels per block
  const uf_call &c;
  const int bj;
  int *idx, *sa, *sb;  // a step's edges (at most a window) and their slots
  uint64_t *rowset;    // a row group's edges (FINE)
  int w0, w1;          // the window's words
  VX_INLINE uf_step(const uf_call &c, int, int bj, char *row) : c(c), bj(bj) {
    double *acc = (double *)row;  // [row in block][sum][TILE lanes], the driver's
    idx = (int *)(acc + (size_t)TILE * K * TILE);
    sa = idx + WINDOW + 1;
    sb = sa + WINDOW + 1;
    rowset = (uint64_t *)(((uintptr_t)(sb + WINDOW + 1) + 7) & ~(uintptr_t)7);
    w0 = w1 = 0;
  }
  VX_INLINE int64_t windows() const { return ((int64_t)c.n_words + WINDOW / 64 - 1) / (WINDOW / 64); }
  VX_INLINE int window(int64_t w, const uint16_t *, unsigned) {
    // One tile over a large tree can take a second: an interrupt does not
    // wait for it. A cancelled call's values are never read.
    if (vx_cancelled()) return -1;
    w0 = (int)w * (WINDOW / 64);
    w1 = w0 + WINDOW / 64 < c.n_words ? w0 + WINDOW / 64 : c.n_words;
    return 1;
  }
  VX_INLINE void window_done(int64_t) {}
  VX_INLINE int panel_list(int p0, int q) {
    return edge_list<true>(c, idx, sa, sb, NULL, p0 / LANES, bj * PPB + q, w0, w1);
  }
  VX_INLINE int group_list(int i, int i_end, int p0, int q) {
    union_of(c, rowset, i, i_end, w0, w1);
    return edge_list<false>(c, idx, sa, sb, rowset, p0 / LANES, bj * PPB + q, w0, w1);
  }
  // Rows past the last sample are the last panel's padding, whose weights
  // are +0 (0 / 0 in the derived weights of code 5) and whose totals are
  // +0; their sums are not read.
  VX_INLINE void micro(int n, int i, int q, double *const *accs) {
    ::micro<P, V>(c, idx, sa, sb, n, i, bj * PPB + q, accs);
  }
  VX_INLINE double finish(const double *sums, int i, int j) const {
    return P::finish(sums, c.totals[i] + c.totals[j]);
  }
};

// Phase 2 runs the widest kernel the CPU and the switches allow (c.kernel).
template <class P>
static void *phase2_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  uf_call *c = (uf_call *)w->ctx;
  vx_dispatch<vx_tiles<uf_step>::kernel, P>(c->kernel, c, w->tid);
  return NULL;
}

// ---- work lists, made on the calling thread ----

// The panels that some requested pair reads: in range mode those from the
// first row's on, in listed mode those of the listed samples (NULL: all).
static void mark_needed_panels(uf_call &c) {
  c.panel_needed = NULL;
  if (c.plan.mode == VX_ALL_PAIRS) return;
  c.panel_needed = (unsigned char *)safe_array(c.n_panels, 1);
  if (c.plan.mode == VX_PAIR_RANGE) {
    int a_first = 0, b;
    decode_pair(c.plan.first + 1, c.n_samples, &a_first, &b);
    for (int p = 0; p < c.n_panels; p++) c.panel_needed[p] = p >= a_first / LANES;
  } else {
    memset(c.panel_needed, 0, (size_t)c.n_panels);
    for (int64_t e = 0; e < c.plan.at[c.plan.n_work]; e++) {
      c.panel_needed[(int)(c.plan.listed[e] >> 32) / LANES] = 1;
      c.panel_needed[(int)(c.plan.listed[e] & 0xffffffffu) / LANES] = 1;
    }
  }
}

// ---- entry ----

// A block of `cells` weights (plus padding for 4-lane reads), 64-byte
// aligned. Large blocks are aligned to 2 MiB and offered to the kernel as
// huge pages: phase 1 writes every cell once, and with 4 KiB pages the page
// faults of a fresh block cost as much as the writes themselves.
static double *weight_block(int64_t cells) {
  const size_t huge = (size_t)2 << 20;
  int64_t bytes = (cells + 16) * (int64_t)sizeof(double);
  if (bytes < (int64_t)(8 * huge)) {
    char *p = (char *)safe_array(bytes + 64, 1);
    return (double *)(((uintptr_t)p + 63) & ~(uintptr_t)63);
  }
  char *p = (char *)safe_array(bytes + (int64_t)huge, 1);
  char *a = (char *)(((uintptr_t)p + huge - 1) & ~(uintptr_t)(huge - 1));
  vx_advise_huge_pages(a, bytes);
  return (double *)a;
}

template <class P>
static void select_workers(worker_fn *p0, worker_fn *p1, worker_fn *p2) {
  *p0 = count_worker<P::CODE>;
  *p1 = phase1_worker<P::CODE>;
  *p2 = phase2_worker<P>;
}

// One UniFrac computation on a loaded table and tree: the variant chosen
// and the per-sample edge sets sized once, then run on any set of pairs.
// C_unifrac runs it once; repeated rarefaction (rarefied.cpp) sets it up for
// every drawn table and runs it on blocks of pairs. The record is a registry
// block of plain data.
struct unifrac_job {
  uf_call c;
  worker_fn p0, p1, p2;
  int code, derived;
};

unifrac_job *unifrac_job_new(const vxmatrix *m, const vxtree *t, int code, double alpha) {
  unifrac_job *j = (unifrac_job *)safe_malloc(sizeof(unifrac_job));
  memset((void *)j, 0, sizeof *j);
  uf_call &c = j->c;
  c.n_samples = m->n_samples;
  c.pos = m->pos;
  c.otu = m->otu;
  c.val = m->val;
  c.n_edges = t->n_edges;
  c.nodes = t->nodes;
  switch (code) {
    case UNIFRAC_UNWEIGHTED: select_workers<Unweighted>(&j->p0, &j->p1, &j->p2); break;
    case UNIFRAC_WEIGHTED: select_workers<Weighted<2> >(&j->p0, &j->p1, &j->p2); break;
    case UNIFRAC_NORMALIZED: select_workers<Weighted<3> >(&j->p0, &j->p1, &j->p2); break;
    case UNIFRAC_GENERALIZED: select_workers<Generalized>(&j->p0, &j->p1, &j->p2); break;
    case UNIFRAC_VARIANCE_ADJUSTED: select_workers<VarianceAdjusted>(&j->p0, &j->p1, &j->p2); break;
    default:
      free_all();
      Rf_error("Invalid UniFrac algorithm.");
  }
  j->code = code;
  if (code == UNIFRAC_GENERALIZED) c.alpha = alpha;

  int64_t n_pairs = dist_n_pairs(c.n_samples);
  // The result holds every pair, also for listed pairs: refuse a table too
  // large for it before sizing any working memory by its samples.
  if (n_pairs > (int64_t)R_XLEN_T_MAX) Rf_error("Too many samples for a distance result.");

  c.n_panels = (int)(((int64_t)c.n_samples + LANES - 1) / LANES);
  c.n_words = (c.n_edges + 63) / 64;
  j->derived = code == UNIFRAC_GENERALIZED || code == UNIFRAC_VARIANCE_ADJUSTED;
  // Edge sets: per sample, then per panel, then the edges of non-zero length.
  c.edge_bits = (uint64_t *)safe_array(((int64_t)c.n_panels * (LANES + 1) + 1) * c.n_words + 1,
                                     sizeof(uint64_t));
  c.panel_bits = c.edge_bits + (size_t)c.n_panels * LANES * c.n_words;
  c.nonzero_length = c.panel_bits + (size_t)c.n_panels * c.n_words;
  // totals and lengths share a block; both are padded for 4-lane reads.
  c.totals = (double *)safe_array((int64_t)c.n_panels * LANES + 8 + (int64_t)c.n_edges + 8,
                                sizeof(double));
  c.lengths = c.totals + (size_t)c.n_panels * LANES + 8;
  memcpy(c.lengths, t->edge_length, (size_t)c.n_edges * sizeof(double));
  memset(c.nonzero_length, 0, (size_t)c.n_words * sizeof(uint64_t));
  for (int e = 0; e < c.n_edges; e++)
    c.nonzero_length[e >> 6] |= (uint64_t)(c.lengths[e] != 0) << (e & 63);
  // Where each panel's rows start, then its per-word slot counts.
  const int64_t n_ranks = (int64_t)c.n_panels * c.n_words;
  c.panel_at = (int64_t *)safe_array(c.n_panels + 1 + (n_ranks + 1) / 2 + 1, sizeof(int64_t));
  c.panel_rank = (int *)(c.panel_at + c.n_panels + 1);
  return j;
}

// The distances of the pairs `ps` (whose result, dist and out_offset, is
// set) with `n_threads` threads: the weights of the panels the pairs read,
// then the pairs. Registry blocks it takes (plan, weights, scratch) stay
// until the caller releases them.
void unifrac_job_run(unifrac_job *j, const pair_set *ps, int n_threads, bool verbose) {
  uf_call &c = j->c;
  c.pairs = *ps;
  c.dist = c.pairs.dist;
  c.out_offset = c.pairs.out_offset;
  const int64_t n_items = c.pairs.n_items;
  if (c.pairs.mode == VX_LISTED_PAIRS && n_items == 0) return;
  plan_tiles(&c.plan, &c.pairs, TILE);
  mark_needed_panels(c);

  // Per-worker scratch: a weight row in phase 1; a tile's sums, edge list
  // and slots, column runs and row set in phase 2. Workers beyond the number
  // of panels and tiles would idle.
  const int nth = vx_workers(n_threads, c.n_panels > c.plan.n_work ? c.n_panels : c.plan.n_work);
  size_t row_bytes = (size_t)c.n_edges * sizeof(double);
  size_t tile_bytes = sizeof(double) * TILE * 2 * TILE +
                      sizeof(int) * (3 * (WINDOW + 1)) +
                      sizeof(uint64_t) * (size_t)c.n_words + 64;
  c.scratch_row = ((row_bytes > tile_bytes ? row_bytes : tile_bytes) + 63) & ~(size_t)63;
  c.scratch = (char *)safe_array((int64_t)nth * (int64_t)c.scratch_row + 64, 1);
  c.scratch = (char *)(((uintptr_t)c.scratch + 63) & ~(uintptr_t)63);
  c.kernel = vx_widest_kernel();

  int items = n_items > INT32_MAX ? INT32_MAX : (int)n_items;
  if (verbose) {
    Rprintf("unifrac(): %s on %d samples, a tree of %d edges\n", unifrac_name(j->code),
            c.n_samples, c.n_edges);
    vx_say_pairs(&c.pairs);
    Rprintf("  path: weights per panel of %d samples, then tiles of %d x %d samples, %.0f tiles "
            "handed out one at a time, %s kernel, %d workers\n",
            (int)LANES, (int)TILE, (int)TILE, (double)c.plan.n_work, vx_kernel_name(c.kernel), nth);
  }
  vx_set_units(c.n_panels);
  run_parallel(j->p0, nth, items, &c);
  // The store: per panel its default row and one row per counted edge,
  // 64-byte aligned.
  c.panel_at[0] = 0;
  for (int p = 0; p < c.n_panels; p++) c.panel_at[p + 1] = c.panel_at[p] + (c.panel_at[p + 1] + 1) * LANES;
  c.wt = weight_block(c.panel_at[c.n_panels]);
  c.wd = j->derived ? weight_block(c.panel_at[c.n_panels]) : c.wt;
  vx_set_units(c.n_panels);
  run_parallel(j->p1, nth, items, &c);
  c.next_tile.store(0);
  vx_set_units(c.plan.n_work);
  run_parallel(j->p2, nth, items, &c);
}

extern "C" SEXP C_unifrac(SEXP algorithm, SEXP matrix, SEXP tree, SEXP margin,
                          SEXP pairs, SEXP n_threads_obj, SEXP alpha_obj) {
  int n_threads = Rf_asInteger(n_threads_obj);
  // One slot per thread plus twenty, without overflow for absurd counts.
  init_n_ptrs(n_threads > 1 && n_threads <= 65536 ? n_threads + 21 : 22);
  vxmatrix *m = new_vxmatrix(matrix, margin);
  vxtree *t = new_vxtree(tree);
  // Taxon t walks from tip record t: the table may not reach past the tips.
  check_tree_taxa(tree, t, m->n_otus);
  unifrac_job *j = unifrac_job_new(m, t, Rf_asInteger(algorithm), Rf_asReal(alpha_obj));
  pair_set ps;
  read_pairs(&ps, pairs, m->n_samples);
  SEXP res = pairs_result(&ps, m->sample_names);
  unifrac_job_run(j, &ps, n_threads, vx_verbose());
  free_all();
  UNPROTECT(1);
  return res;
}
