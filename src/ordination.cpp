// Non-metric multidimensional scaling (Kruskal 1964a, b) of a "dist"
// object: the global model, stress formula 1 and the primary approach to
// ties, by the steepest-descent method of Minchin's monoMDS (the engine of
// vegan's metaMDS), with its step-size rules and stopping criteria.
//
// One evaluation of a configuration X (n points in k dimensions) needs the
// distances d of all pairs in the order of their dissimilarities, the
// monotone (isotonic) regression dhat of d on that order, the stress
//
//   S = sqrt(S* / T*),  S* = sum (d - dhat)^2,  T* = sum d^2,
//
// and the direction of steepest descent (the negative half gradient of S^2)
//
//   g_i = sum_j (S*/T*^2 - (d_ij - dhat_ij) / (T* d_ij)) (x_i - x_j)
//       = (S*/T*^2 - 1/T*) (n x_i - sum_j x_j) + (1/T*) sum_j (dhat_ij / d_ij) (x_i - x_j),
//
// the pairs with d_ij = 0 (where x_i = x_j) adding nothing.
//
// The pairs are sorted once by dissimilarity and kept, per run, as a list
// of their two samples and current distance; every evaluation streams that
// list and reads the coordinates, which stay in cache (160 KB for 10,000
// samples in 2 dimensions). A run of tied dissimilarities (consecutive
// differences within sqrt(epsilon), as monoMDS has it) is ordered by the
// current distances for the regression (the primary approach: tied
// dissimilarities may get different fitted values), but only as far as the
// regression needs an order (see pava below).
//
// An evaluation has three steps: the distances of all pairs (pass 1), the
// regression (the pool-adjacent-violators algorithm, a sequence of merges
// over the whole list on one thread), and the stress sums and the gradient
// (pass 2). The passes are cut into chunks of pairs fixed by their number
// alone; the gradient sums are made per chunk and added in chunk order. So
// every result is the same sum in the same order whether a run's chunks are
// computed by several threads (a single run) or one after another by one
// thread (several runs side by side, one per thread): results are bitwise
// independent of the thread count.
// The lane section of vornix.h: its vector types, square roots, exact
// selections and its pragmas (no fused multiply-adds), so that the kernels
// compiled for each instruction set give the same bits.
#define VX_LANES
#include "vornix.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace {

// sqrt(DBL_EPSILON): dissimilarities closer than this are tied (monoMDS).
const double TIE_TOLERANCE = 1.4901161193847656e-08;
// Pairs per chunk, and the largest number of chunks.
const int64_t CHUNK_PAIRS = 32768;
const int MAX_CHUNKS = 64;
// Pairs of a batch: their distances (and in the second pass their terms)
// are computed eight at a time into small buffers before the regression
// (or the scatter of the gradient) reads them one by one. A multiple of 8.
enum { BATCH = 256, MAX_K = 16 };

template <class I>
struct vpair {
  I a, b;
};

// A pair with its distance (the sort of tied runs) or dissimilarity (the
// first sort of all pairs).
template <class I>
struct keyed {
  double d;
  vpair<I> p;
};

// What every run of one call shares: the sorted pairs and their chunks.
struct nm_data {
  int n, k;
  int64_t np;
  const void *pairs;     // np vpair<I>, sorted by dissimilarity
  int chunks;
  const int64_t *cut;    // chunks + 1 positions
  const int64_t *ties;   // 2 per tied run: first position, length (>= 2)
  int64_t n_ties;
  int kernel;            // vx_widest_kernel()
  // Control of the iterations.
  int maxit;
  double smin, sfgrmin, sratmax;
};

// The working memory of one run (a configuration being improved).
template <class I, class C>
struct nm_work {
  keyed<I> *items;  // the pairs in the run's order (tied runs reordered), with distances
  double *bsum;     // blocks of the regression: np sums (or heap marks)
  C *bcnt;          // and np counts
  int64_t gnb;      // blocks of the regression
  int64_t *cblock;  // per chunk: the block that holds its first pair
  int64_t *coff;    // and the position of that pair in the block
  double *h;        // n * k: sum_j (dhat / d) (x_i - x_j)
  double *hc;       // per chunk (or one): its share of h
  double *sc, *tc;  // per chunk: its share of S* and T*
  double *x, *grad, *grlast;  // n * k, point-major
};

// Per thread: the fitted values and the gradient terms of a batch.
struct nm_scratch {
  double *mbuf;  // BATCH fitted values
  double *ubuf;  // MAX_K x BATCH terms of the gradient
};

struct by_distance {
  template <class I>
  bool operator()(const keyed<I> &u, const keyed<I> &v) const {
    return u.d < v.d;
  }
};

// The pool-adjacent-violators stack: blocks (sum, count) whose means
// increase strictly, the top one in registers, the others in memory. A new
// block joins the top while the top's mean is not below its own (means are
// compared as s1 c2 < s2 c1: counts are positive).
//
// A tied run is ordered by distance (the primary approach to ties). Sorted,
// its values would join the blocks below it only from its smallest ones
// (while they do not exceed the mean they bring down), then stand alone in
// increasing order, and later values would merge only with its largest
// ones. So only those ends are ordered: the smallest values by selection,
// as far as they join, and the others are kept as a max-heap, a "lazy"
// entry of the stack (sum -(first position + 1), count its size) whose
// largest value is popped as a block of one whenever a merge reaches it.
// std::pop_heap leaves every popped value after the heap, so the positions
// still run in increasing order of the values merged; the values left in
// the heap are blocks of one (fitted value = distance).
template <class I, class C>
struct pava {
  double *sum;
  C *cnt;
  keyed<I> *it;
  int64_t nb;  // blocks, the top one included
  double ts, tc;
  VX_INLINE void cascade() {
    while (nb > 1) {
      const int64_t j = nb - 2;
      const double s2 = sum[j];
      if (s2 >= 0) {
        const double c2 = (double)cnt[j];
        if (s2 * tc < ts * c2) return;
        ts = s2 + ts;
        tc = c2 + tc;
        nb--;
      } else {
        const int64_t hs = (int64_t)(-s2) - 1;
        int64_t h = (int64_t)cnt[j];
        const double v = it[hs].d;
        if (v * tc < ts) return;
        std::pop_heap(it + hs, it + hs + h, by_distance());
        ts = v + ts;
        tc = 1.0 + tc;
        h--;
        if (h == 0) nb--;
        else cnt[j] = (C)h;
      }
    }
  }
  VX_INLINE void push(double s, double c) {
    if (nb == 0) {
      ts = s;
      tc = c;
      nb = 1;
      return;
    }
    if (ts * c < s * tc) {
      sum[nb - 1] = ts;
      cnt[nb - 1] = (C)tc;
      nb++;
      ts = s;
      tc = c;
      return;
    }
    ts = ts + s;
    tc = tc + c;
    cascade();
  }
  // Values at positions [hs, hs + h), a max-heap, all above the top's mean.
  void push_heap_run(int64_t hs, int64_t h) {
    std::pop_heap(it + hs, it + hs + h, by_distance());
    const double v = it[hs + h - 1].d;
    h--;
    if (nb > 0) {
      sum[nb - 1] = ts;
      cnt[nb - 1] = (C)tc;
    }
    if (h > 0) {
      sum[nb] = -(double)(hs + 1);
      cnt[nb] = (C)h;
      nb++;
    }
    ts = v;
    tc = 1;
    nb++;
  }
  void finish() {
    if (nb > 0) {
      sum[nb - 1] = ts;
      cnt[nb - 1] = (C)tc;
    }
  }
  // The tied run [s, s + m): its smallest values, in increasing order, as
  // far as they join the top; the rest as a heap.
  void push_tied(int64_t s, int64_t m) {
    keyed<I> *r = it + s;
    if (m <= 32) {
      for (int64_t q = 1; q < m; q++) {
        const keyed<I> v = r[q];
        int64_t t = q;
        while (t > 0 && v.d < r[t - 1].d) {
          r[t] = r[t - 1];
          t--;
        }
        r[t] = v;
      }
      for (int64_t q = 0; q < m; q++) push(r[q].d, 1.0);
      return;
    }
    int64_t lo = 0, k = 64;
    while (lo < m) {
      const int64_t kk = k < m - lo ? k : m - lo;
      if (kk < m - lo) std::nth_element(r + lo, r + lo + kk, r + m, by_distance());
      std::sort(r + lo, r + lo + kk, by_distance());
      for (int64_t q = lo; q < lo + kk; q++) {
        const double v = r[q].d;
        if (nb > 0 && ts < v * tc) {
          std::make_heap(r + q, r + m, by_distance());
          push_heap_run(s + q, m - q);
          return;
        }
        push(v, 1.0);
      }
      lo += kk;
      k *= 4;
    }
  }
};

// Square roots of eight lanes: one instruction on AVX-512, two halves
// otherwise; the same bits either way.
template <bool WIDE>
static VX_INLINE v8d sqrt8(v8d x) {
#ifdef VX_WIDE_KERNELS
  if constexpr (WIDE) return root(x);
#endif
  vd lo = {x[0], x[1], x[2], x[3]}, hi = {x[4], x[5], x[6], x[7]};
  lo = root(lo);
  hi = root(hi);
  return v8d{lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
}

template <int K>
static VX_INLINE int dims_of(int k) {
  return K > 0 ? K : k;
}

// ---- the two passes over a chunk ----
//
// Template over the sample index I, the block count C, the dimensions K (0:
// any, read at run time) and WIDE (the AVX-512 build). Eight pairs go
// together in vector lanes when K is known; the last pairs of a batch, and
// every pair when K is not, take the scalar path, which makes the same
// operations on the same values.

template <class I, class C, int K, bool WIDE>
struct nm_pass {
  // The squared distance of a pair, dimension by dimension from 0.
  static VX_INLINE double dist2(const double *x, int k, vpair<I> p) {
    const double *xa = x + (int64_t)p.a * k, *xb = x + (int64_t)p.b * k;
    double s = 0;
    for (int l = 0; l < k; l++) {
      const double t = xa[l] - xb[l];
      s += t * t;
    }
    return s;
  }

  // Pass 1 of chunk c: the distance of every pair of the chunk.
  static VX_INLINE void pass1(const nm_data *D, nm_work<I, C> *w, int c) {
    const int k = dims_of<K>(D->k);
    const double *x = w->x;
    keyed<I> *it = w->items;
    const int64_t end = D->cut[c + 1];
    int64_t q = D->cut[c];
    if (K > 0) {
      for (; q + 8 <= end; q += 8) {
        v8d s = {};
        for (int l = 0; l < K; l++) {
          v8d t;
          for (int e = 0; e < 8; e++)
            t[e] = x[(int64_t)it[q + e].p.a * K + l] - x[(int64_t)it[q + e].p.b * K + l];
          s += t * t;
        }
        const v8d d = sqrt8<WIDE>(s);
        for (int e = 0; e < 8; e++) it[q + e].d = d[e];
      }
    }
    for (; q < end; q++) it[q].d = root_sparse(dist2(x, k, it[q].p));
  }

  // Pass 2 of chunk c: its shares of S* and T* (eight sums, one per
  // position modulo 8 in the chunk, added in a fixed order) into sc[c] and
  // tc[c], and of h into hc.
  static VX_INLINE void pass2(const nm_data *D, nm_work<I, C> *w, const nm_scratch *s, int c,
                              double *hc) {
    const int k = dims_of<K>(D->k);
    const double *x = w->x;
    const keyed<I> *it = w->items;
    memset(hc, 0, sizeof(double) * (size_t)D->n * k);
    int64_t b = w->cblock[c];
    int64_t left = (int64_t)w->bcnt[b] - w->coff[c];
    double mean = w->bsum[b] / (double)w->bcnt[b];
    v8d S8 = {}, T8 = {};
    double *mb = s->mbuf, *ub = s->ubuf;
    for (int64_t pos = D->cut[c]; pos < D->cut[c + 1]; pos += BATCH) {
      const int m = D->cut[c + 1] - pos < BATCH ? (int)(D->cut[c + 1] - pos) : BATCH;
      const keyed<I> *pp = it + pos;
      // The fitted value of every pair of the batch: its block's mean (its
      // own distance in a heap of tied values).
      for (int q = 0; q < m;) {
        if (left == 0) {
          b++;
          left = (int64_t)w->bcnt[b];
          mean = w->bsum[b] / (double)w->bcnt[b];
        }
        const int take = left < m - q ? (int)left : m - q;
        if (w->bsum[b] >= 0) {
          for (int e = 0; e < take; e++) mb[q + e] = mean;
        } else {
          for (int e = 0; e < take; e++) mb[q + e] = pp[q + e].d;
        }
        q += take;
        left -= take;
      }
      int q = 0;
      if (K > 0) {
        for (; q + 8 <= m; q += 8) {
          v8d dx[K > 0 ? K : 1];
          v8d d, mv;
          for (int e = 0; e < 8; e++) d[e] = pp[q + e].d;
          for (int l = 0; l < K; l++)
            for (int e = 0; e < 8; e++)
              dx[l][e] = x[(int64_t)pp[q + e].p.a * K + l] - x[(int64_t)pp[q + e].p.b * K + l];
          memcpy(&mv, mb + q, sizeof mv);
          T8 += d * d;
          const v8d r = d - mv;
          S8 += r * r;
          const v8d qv = pick(d > 0, mv / d, v8d{});
          for (int l = 0; l < K; l++) {
            const v8d u = qv * dx[l];
            memcpy(ub + l * BATCH + q, &u, sizeof u);
          }
        }
      }
      for (; q < m; q++) {
        const int lane = q & 7;
        const double *xa = x + (int64_t)pp[q].p.a * k, *xb = x + (int64_t)pp[q].p.b * k;
        const double d = pp[q].d;
        T8[lane] += d * d;
        const double r = d - mb[q];
        S8[lane] += r * r;
        const double qv = d > 0 ? mb[q] / d : 0;
        for (int l = 0; l < k; l++) ub[l * BATCH + q] = qv * (xa[l] - xb[l]);
      }
      // The terms of the gradient, scattered to the two samples of each
      // pair in order.
      for (int e = 0; e < m; e++) {
        double *ha = hc + (int64_t)pp[e].p.a * k, *hb = hc + (int64_t)pp[e].p.b * k;
        for (int l = 0; l < k; l++) {
          const double u = ub[l * BATCH + e];
          ha[l] += u;
          hb[l] -= u;
        }
      }
    }
    w->sc[c] = ((S8[0] + S8[1]) + (S8[2] + S8[3])) + ((S8[4] + S8[5]) + (S8[6] + S8[7]));
    w->tc[c] = ((T8[0] + T8[1]) + (T8[2] + T8[3])) + ((T8[4] + T8[5]) + (T8[6] + T8[7]));
  }
};

// The passes compiled for each instruction set (see vx_dispatch), chosen by
// D->kernel.
template <class I, class C, int K>
static void pass1_portable(const nm_data *D, nm_work<I, C> *w, int c) {
  nm_pass<I, C, K, false>::pass1(D, w, c);
}
template <class I, class C, int K>
static void pass2_portable(const nm_data *D, nm_work<I, C> *w, const nm_scratch *s, int c,
                           double *hc) {
  nm_pass<I, C, K, false>::pass2(D, w, s, c, hc);
}
#ifdef VX_WIDE_KERNELS
template <class I, class C, int K>
__attribute__((target("avx2"))) static void pass1_avx2(const nm_data *D, nm_work<I, C> *w,
                                                       int c) {
  nm_pass<I, C, K, false>::pass1(D, w, c);
}
template <class I, class C, int K>
__attribute__((target("avx2"))) static void pass2_avx2(const nm_data *D, nm_work<I, C> *w,
                                                       const nm_scratch *s, int c, double *hc) {
  nm_pass<I, C, K, false>::pass2(D, w, s, c, hc);
}
template <class I, class C, int K>
__attribute__((target("avx512f,avx512vl,avx512dq"))) static void pass1_avx512(
    const nm_data *D, nm_work<I, C> *w, int c) {
  nm_pass<I, C, K, true>::pass1(D, w, c);
}
template <class I, class C, int K>
__attribute__((target("avx512f,avx512vl,avx512dq"))) static void pass2_avx512(
    const nm_data *D, nm_work<I, C> *w, const nm_scratch *s, int c, double *hc) {
  nm_pass<I, C, K, true>::pass2(D, w, s, c, hc);
}
#endif

template <class I, class C, int K>
static void pass1(const nm_data *D, nm_work<I, C> *w, int c) {
#ifdef VX_WIDE_KERNELS
  if (D->kernel == VX_KERNEL_AVX512) return pass1_avx512<I, C, K>(D, w, c);
  if (D->kernel == VX_KERNEL_AVX2) return pass1_avx2<I, C, K>(D, w, c);
#endif
  pass1_portable<I, C, K>(D, w, c);
}
template <class I, class C, int K>
static void pass2(const nm_data *D, nm_work<I, C> *w, const nm_scratch *s, int c, double *hc) {
#ifdef VX_WIDE_KERNELS
  if (D->kernel == VX_KERNEL_AVX512) return pass2_avx512<I, C, K>(D, w, s, c, hc);
  if (D->kernel == VX_KERNEL_AVX2) return pass2_avx2<I, C, K>(D, w, s, c, hc);
#endif
  pass2_portable<I, C, K>(D, w, s, c, hc);
}

// The monotone regression of the distances of the run's pairs, in their
// order, into w->bsum and w->bcnt (one pass on one thread: the regression
// is a sequence of merges), then where every chunk starts in its blocks.
template <class I, class C>
static void nm_regress(const nm_data *D, nm_work<I, C> *w) {
  pava<I, C> g = {w->bsum, w->bcnt, w->items, 0, 0, 0};
  const keyed<I> *it = w->items;
  int64_t pos = 0;
  for (int64_t t = 0; t <= D->n_ties; t++) {
    const int64_t end = t < D->n_ties ? D->ties[2 * t] : D->np;
    for (; pos < end; pos++) g.push(it[pos].d, 1.0);
    if (t < D->n_ties) {
      g.push_tied(pos, D->ties[2 * t + 1]);
      pos += D->ties[2 * t + 1];
    }
  }
  g.finish();
  w->gnb = g.nb;
  int64_t at = 0;
  int c = 0;
  for (int64_t b = 0; b < w->gnb && c < D->chunks; b++) {
    const int64_t next = at + (int64_t)w->bcnt[b];
    while (c < D->chunks && D->cut[c] < next) {
      w->cblock[c] = b;
      w->coff[c] = D->cut[c] - at;
      c++;
    }
    at = next;
  }
}

template <class I, class C, int K>
struct nm_engine {
  typedef nm_work<I, C> work;

  // ---- one evaluation: the stress of w->x and the descent direction ----

  struct par_ctx {
    const nm_data *D;
    work *w;
    const nm_scratch *s;  // one per thread
  };

  static void *pass1_worker(void *arg) {
    const worker_args *a = (const worker_args *)arg;
    const par_ctx *p = (const par_ctx *)a->ctx;
    for (int c = a->tid; c < p->D->chunks; c += a->n_threads) {
      if (vx_cancelled()) return NULL;
      pass1<I, C, K>(p->D, p->w, c);
    }
    return NULL;
  }

  static void *pass2_worker(void *arg) {
    const worker_args *a = (const worker_args *)arg;
    const par_ctx *p = (const par_ctx *)a->ctx;
    const int64_t nk = (int64_t)p->D->n * p->D->k;
    for (int c = a->tid; c < p->D->chunks; c += a->n_threads) {
      if (vx_cancelled()) return NULL;
      pass2<I, C, K>(p->D, p->w, p->s + a->tid, c, p->w->hc + c * nk);
    }
    return NULL;
  }

  // Stress of w->x (already normalized by the caller) and the descent
  // direction into w->grad. n_threads 0: on this thread (a worker running
  // whole runs); otherwise the chunks of the two passes go to run_parallel
  // (the calling thread of an entry).
  static double evaluate(const nm_data *D, work *w, const nm_scratch *s, int n_threads) {
    const int n = D->n, k = dims_of<K>(D->k);
    const int64_t nk = (int64_t)n * k;
    par_ctx p = {D, w, s};
    const int items = D->np > INT32_MAX ? INT32_MAX : (int)D->np;
    const int workers = n_threads < D->chunks ? n_threads : D->chunks;
    if (n_threads == 0) {
      for (int c = 0; c < D->chunks; c++) pass1<I, C, K>(D, w, c);
    } else {
      run_parallel(pass1_worker, workers, items, &p);
    }
    nm_regress(D, w);
    for (int64_t i = 0; i < nk; i++) w->h[i] = 0;
    if (n_threads == 0) {
      for (int c = 0; c < D->chunks; c++) {
        pass2<I, C, K>(D, w, s, c, w->hc);
        for (int64_t i = 0; i < nk; i++) w->h[i] += w->hc[i];
      }
    } else {
      run_parallel(pass2_worker, workers, items, &p);
      for (int c = 0; c < D->chunks; c++) {
        const double *hc = w->hc + c * nk;
        for (int64_t i = 0; i < nk; i++) w->h[i] += hc[i];
      }
    }
    double S = 0, T = 0;
    for (int c = 0; c < D->chunks; c++) {
      S += w->sc[c];
      T += w->tc[c];
    }
    const double stress = sqrt(S / T);
    if (!(stress > 0)) {
      for (int64_t i = 0; i < nk; i++) w->grad[i] = 0;
      return stress;
    }
    const double sotsq = S / (T * T), recipt = 1.0 / T;
    double sx[MAX_K];
    for (int l = 0; l < k; l++) sx[l] = 0;
    for (int i = 0; i < n; i++)
      for (int l = 0; l < k; l++) sx[l] += w->x[(int64_t)i * k + l];
    for (int i = 0; i < n; i++)
      for (int l = 0; l < k; l++) {
        const int64_t e = (int64_t)i * k + l;
        w->grad[e] = (sotsq - recipt) * ((double)n * w->x[e] - sx[l]) + recipt * w->h[e];
      }
    return stress;
  }

  // ---- one run: monoMDS's iterations from the start in w->x ----

  struct outcome {
    double stress;
    int iters, cause;
  };

  // Centres the configuration and scales it to a sum of squares of n
  // (monoMDS's normalization); returns the scale factor.
  static double normalize(int n, int k, double *x) {
    double ss = 0;
    for (int l = 0; l < k; l++) {
      double m = 0;
      for (int i = 0; i < n; i++) m += x[(int64_t)i * k + l];
      m /= n;
      for (int i = 0; i < n; i++) {
        double &v = x[(int64_t)i * k + l];
        v -= m;
        ss += v * v;
      }
    }
    const double f = sqrt((double)n / ss);
    const int64_t nk = (int64_t)n * k;
    for (int64_t i = 0; i < nk; i++) x[i] *= f;
    return f;
  }

  // Kruskal's steepest descent with monoMDS's rules for the step size (from
  // the averages of the stress ratio and of the cosine between successive
  // gradients), its backing up after a step that raised the stress by more
  // than 10% or reversed the gradient (at most three times in a row), and
  // its stopping rules, in this order: stress below smin (cause 2); the
  // stress ratio and its average both within [sratmax, 1] (cause 3); the
  // scale factor of the gradient at or below sfgrmin (cause 4); maxit
  // iterations (cause 1). The constants that monoMDS writes in single
  // precision keep their single-precision values.
  static outcome run(const nm_data *D, work *w, const nm_scratch *s, int n_threads, int tid) {
    const int n = D->n, k = dims_of<K>(D->k);
    const int64_t nk = (int64_t)n * k;
    double *x = w->x, *grad = w->grad, *grlast = w->grlast;
    const double sqrtn = (double)sqrtf((float)D->np);
    const double sratf1 = 0.5 * (1.0 + D->sratmax), sratf2 = 1.0 - sratf1;
    const double strinc = (double)1.1f, cosmin = (double)-0.95f;
    double stress = 1.0, cosav = 0, acosav = 0, sratav = (double)0.8f, step = 0;
    double sfgr = sqrtn, sratio = 0, strlst = 0, ssfact = 1, ssfacb = 1, sfglst = 0, cagrgl = 0;
    const double g0 = (double)sqrtf(1.0f / (float)k);
    for (int64_t i = 0; i < nk; i++) grad[i] = g0;
    outcome out = {stress, 0, 1};
    for (int it = 0; it <= D->maxit; it++) {
      int nback = 0;
      for (;;) {
        if (n_threads == 0 && vx_cancelled()) return out;
        strlst = stress;
        ssfact = normalize(n, k, x);
        for (int64_t i = 0; i < nk; i++) grlast[i] = grad[i] * ssfact;
        sfglst = sfgr * ssfact;
        stress = evaluate(D, w, s, n_threads);
        sratio = it == 0 ? 0.8 : stress / strlst;
        // Scale factor of the gradient and its cosine with the last one.
        double g2 = 0, gg = 0;
        for (int64_t i = 0; i < nk; i++) {
          g2 += grad[i] * grad[i];
          gg += grad[i] * grlast[i];
        }
        sfgr = sqrt(g2 / n);
        const double f = sfgr * sfglst * n;
        cagrgl = f != 0 ? gg / f : gg;
        if ((sratio > strinc || cagrgl < cosmin) && nback < 3) {
          // Back up: a tenth of the last step.
          const double stpnew = step * 0.1;
          nback++;
          ssfacb = nback == 1 ? 1.0 : ssfacb * ssfact;
          const double factor = ssfacb * (step - stpnew) / sfglst;
          for (int64_t i = 0; i < nk; i++) {
            x[i] -= factor * grlast[i];
            grad[i] = grlast[i];
          }
          step = stpnew;
          sfgr = sfglst;
          stress = strlst;
          continue;
        }
        break;
      }
      sratav = pow(sratio, 0.33334) * pow(sratav, 0.66666);
      cosav = cagrgl * 0.66666 + cosav * 0.33334;
      acosav = fabs(cagrgl) * 0.66666 + acosav * 0.33334;
      if (it == 0) {
        step = 25.0 * stress * sfgr;
      } else {
        const double sa = sratav < 1 ? sratav : 1.0;
        // clang turns pow() of a constant power of two into exp2(), whose
        // last bit can differ: the base is read at run time, so that every
        // compiler calls pow().
        static const volatile double four = 4.0;
        const double f1 = pow(four, cosav);
        const double f2 = (double)1.6f / ((1.0 + sa * sa * sa * sa * sa) * (1.0 + acosav - fabs(cosav)));
        const double f3 = sqrt(sratio < 1 ? sratio : 1.0);
        step = step * f1 * f2 * f3;
      }
      out.stress = stress;
      out.iters = it;
      if (n_threads == 0) vx_tick(tid, 1);
      if (stress < D->smin) {
        out.cause = 2;
        break;
      }
      if (fabs(sratav - sratf1) <= sratf2 && fabs(sratio - sratf1) <= sratf2) {
        out.cause = 3;
        break;
      }
      if (sfgr <= D->sfgrmin) {
        out.cause = 4;
        break;
      }
      if (it == D->maxit) {
        out.cause = 1;
        break;
      }
      const double factor = step / sfgr;
      for (int64_t i = 0; i < nk; i++) x[i] += factor * grad[i];
    }
    return out;
  }
};

// ---- the call: shared data, the runs, and their outputs ----

struct nm_call {
  nm_data D;
  int runs;
  const double *starts;  // n x k x runs, column-major per run
  double *points;        // n x k x runs
  double *stress;
  int *iters, *cause;
  int side;              // runs 0 .. side - 1 go one per thread
  void *works;           // one nm_work per worker (whole runs) or one
  void *scratch;         // one nm_scratch per thread
  std::atomic<int> next;
};

template <class I, class C>
static void load_start(const nm_call *cl, nm_work<I, C> *w, int r) {
  const int n = cl->D.n, k = cl->D.k;
  const double *s = cl->starts + (int64_t)r * n * k;
  for (int i = 0; i < n; i++)
    for (int l = 0; l < k; l++) w->x[(int64_t)i * k + l] = s[i + (int64_t)l * n];
  const vpair<I> *pr = (const vpair<I> *)cl->D.pairs;
  for (int64_t q = 0; q < cl->D.np; q++) w->items[q].p = pr[q];
}

template <class I, class C>
static void save_run(nm_call *cl, const nm_work<I, C> *w, int r, double stress, int iters,
                     int cause) {
  const int n = cl->D.n, k = cl->D.k;
  double *o = cl->points + (int64_t)r * n * k;
  for (int i = 0; i < n; i++)
    for (int l = 0; l < k; l++) o[i + (int64_t)l * n] = w->x[(int64_t)i * k + l];
  cl->stress[r] = stress;
  cl->iters[r] = iters;
  cl->cause[r] = cause;
}

template <class I, class C, int K>
static void *runs_worker(void *arg) {
  const worker_args *a = (const worker_args *)arg;
  nm_call *cl = (nm_call *)a->ctx;
  nm_work<I, C> *w = (nm_work<I, C> *)cl->works + a->tid;
  const nm_scratch *s = (const nm_scratch *)cl->scratch + a->tid;
  for (int r; (r = cl->next.fetch_add(1)) < cl->side;) {
    if (vx_cancelled()) return NULL;
    load_start(cl, w, r);
    typename nm_engine<I, C, K>::outcome o = nm_engine<I, C, K>::run(&cl->D, w, s, 0, a->tid);
    save_run(cl, w, r, o.stress, o.iters, o.cause);
  }
  return NULL;
}

// Working memory of a run. `chunk_buffers`: one share of h per chunk (the
// chunks of one run computed by several threads) or a single one.
template <class I, class C>
static void alloc_work(nm_call *cl, nm_work<I, C> *w, int chunk_buffers) {
  const nm_data *D = &cl->D;
  const int64_t nk = (int64_t)D->n * D->k;
  w->items = (keyed<I> *)safe_array(D->np, sizeof(keyed<I>));
  w->bsum = (double *)safe_array(D->np, sizeof(double));
  w->bcnt = (C *)safe_array(D->np, sizeof(C));
  int64_t *idx = (int64_t *)safe_array(2 * (int64_t)D->chunks, sizeof(int64_t));
  w->cblock = idx;
  w->coff = idx + D->chunks;
  double *v = (double *)safe_array(4 * nk + (int64_t)chunk_buffers * nk + 2 * D->chunks,
                                   sizeof(double));
  w->x = v;
  w->grad = v + nk;
  w->grlast = v + 2 * nk;
  w->h = v + 3 * nk;
  w->hc = v + 4 * nk;
  w->sc = w->hc + (int64_t)chunk_buffers * nk;
  w->tc = w->sc + D->chunks;
}

static void alloc_scratch(nm_scratch *s) {
  s->mbuf = (double *)safe_array(BATCH, sizeof(double));
  s->ubuf = (double *)safe_array((int64_t)MAX_K * BATCH, sizeof(double));
}

// Runs every start: several runs side by side (one per worker, each on one
// thread) when there are at least as many runs as threads, else one after
// another with their chunks spread over the threads.
template <class I, class C, int K>
static void nm_run_all(nm_call *cl, int n_threads) {
  const nm_data *D = &cl->D;
  // Whole rounds of runs, one per thread, side by side; the runs left over
  // (or all of them with one thread) one after another, their chunks
  // spread over the threads.
  const int side = n_threads > 1 ? cl->runs / n_threads * n_threads : 0;
  if (side > 0) {
    const int workers = n_threads;
    nm_work<I, C> *w = (nm_work<I, C> *)safe_array(workers, sizeof(nm_work<I, C>));
    nm_scratch *s = (nm_scratch *)safe_array(workers, sizeof(nm_scratch));
    for (int t = 0; t < workers; t++) {
      alloc_work(cl, w + t, 1);
      alloc_scratch(s + t);
    }
    cl->works = w;
    cl->scratch = s;
    cl->side = side;
    cl->next.store(0);
    vx_set_units((int64_t)side * (D->maxit + 1));
    // The item count only lets run_parallel start its threads.
    run_parallel(runs_worker<I, C, K>, workers, INT32_MAX, cl);
    for (int t = 0; t < workers; t++) {
      free_one(w[t].items);
      free_one(w[t].bsum);
      free_one(w[t].bcnt);
    }
  }
  if (side == cl->runs) return;
  nm_work<I, C> *w = (nm_work<I, C> *)safe_array(1, sizeof(nm_work<I, C>));
  alloc_work(cl, w, D->chunks);
  const int threads = n_threads > 0 ? n_threads : 1;
  nm_scratch *s = (nm_scratch *)safe_array(threads, sizeof(nm_scratch));
  for (int t = 0; t < threads; t++) alloc_scratch(s + t);
  for (int r = side; r < cl->runs; r++) {
    load_start(cl, w, r);
    typename nm_engine<I, C, K>::outcome o = nm_engine<I, C, K>::run(D, w, s, threads, 0);
    save_run(cl, w, r, o.stress, o.iters, o.cause);
  }
}

// ---- sorting the pairs by dissimilarity ----

struct sort_ctx {
  const double *dist;
  int n, parts;
  const int *col;    // parts + 1 first columns
  void *items;       // keyed<I>, in packed order
};

template <class I>
static void *sort_worker(void *arg) {
  const worker_args *a = (const worker_args *)arg;
  const sort_ctx *s = (const sort_ctx *)a->ctx;
  keyed<I> *it = (keyed<I> *)s->items;
  const int n = s->n;
  for (int p = a->tid; p < s->parts; p += a->n_threads) {
    if (vx_cancelled()) return NULL;
    const int64_t first = dist_col_start(s->col[p], n), last = dist_col_start(s->col[p + 1], n);
    for (int c = s->col[p]; c < s->col[p + 1]; c++) {
      const double *d = s->dist + dist_col_start(c, n);
      keyed<I> *o = it + dist_col_start(c, n);
      for (int b = c + 1; b < n; b++) {
        o[b - c - 1].d = d[b - c - 1];
        o[b - c - 1].p.a = (I)c;
        o[b - c - 1].p.b = (I)b;
      }
    }
    std::sort(it + first, it + last, [](const keyed<I> &u, const keyed<I> &v) {
      return u.d < v.d || (u.d == v.d && (u.p.a < v.p.a || (u.p.a == v.p.a && u.p.b < v.p.b)));
    });
    vx_tick(a->tid, 1);
  }
  return NULL;
}

// The pairs of the "dist" in increasing dissimilarity (ties by pair), its
// tied runs and its chunks, into cl->D. The dissimilarities are sorted in
// parts of columns (in parallel), then merged.
template <class I>
static void sort_pairs(nm_call *cl, const double *dist, int n_threads) {
  nm_data *D = &cl->D;
  const int n = D->n;
  const int64_t np = D->np;
  // Parts: columns holding about equal numbers of pairs, fixed by n.
  int parts = np < 65536 ? 1 : 16;
  if (parts > n - 1) parts = n - 1 > 0 ? n - 1 : 1;
  int *col = (int *)safe_array(parts + 1, sizeof(int));
  col[0] = 0;
  int a = 0;
  for (int p = 1; p < parts; p++) {
    const int64_t target = (int64_t)((double)np * p / parts);
    while (a < n - 1 && dist_col_start(a, n) < target) a++;
    col[p] = a;
  }
  col[parts] = n - 1;
  keyed<I> *items = (keyed<I> *)safe_array(np, sizeof(keyed<I>));
  sort_ctx sc = {dist, n, parts, col, items};
  vx_set_units(parts);
  run_parallel(sort_worker<I>, n_threads < parts ? n_threads : parts,
               np > INT32_MAX ? INT32_MAX : (int)np, &sc);
  // Merge the parts: the smallest head each time (ties: the earlier part,
  // whose pairs come first).
  vpair<I> *pairs = (vpair<I> *)safe_array(np, sizeof(vpair<I>));
  double *sorted_d = (double *)safe_array(np, sizeof(double));
  int64_t *head = (int64_t *)safe_array(2 * (int64_t)parts, sizeof(int64_t));
  for (int p = 0; p < parts; p++) {
    head[2 * p] = dist_col_start(col[p], n);
    head[2 * p + 1] = dist_col_start(col[p + 1], n);
  }
  int64_t budget = 0;
  for (int64_t o = 0; o < np; o++) {
    int best = -1;
    for (int p = 0; p < parts; p++) {
      if (head[2 * p] >= head[2 * p + 1]) continue;
      if (best < 0 || items[head[2 * p]].d < items[head[2 * best]].d) best = p;
    }
    const keyed<I> &e = items[head[2 * best]++];
    pairs[o] = e.p;
    sorted_d[o] = e.d;
    vx_poll_every(&budget, parts);
  }
  free_one(items);
  // Tied runs: consecutive dissimilarities within the tolerance.
  int64_t n_ties = 0;
  for (int pass = 0; pass < 2; pass++) {
    int64_t *ties = pass == 1 ? (int64_t *)safe_array(2 * (n_ties > 0 ? n_ties : 1), sizeof(int64_t))
                              : NULL;
    int64_t t = 0;
    for (int64_t s = 0; s < np;) {
      int64_t e = s + 1;
      while (e < np && fabs(sorted_d[e] - sorted_d[e - 1]) <= TIE_TOLERANCE) e++;
      if (e - s > 1) {
        if (ties != NULL) {
          ties[2 * t] = s;
          ties[2 * t + 1] = e - s;
        }
        t++;
      }
      s = e;
    }
    if (pass == 0) n_ties = t;
    else D->ties = ties;
  }
  free_one(sorted_d);
  D->n_ties = n_ties;
  D->pairs = pairs;
  // Chunks of about CHUNK_PAIRS pairs.
  int chunks = (int)((np + CHUNK_PAIRS - 1) / CHUNK_PAIRS);
  if (chunks > MAX_CHUNKS) chunks = MAX_CHUNKS;
  if (chunks < 1) chunks = 1;
  int64_t *cut = (int64_t *)safe_array((int64_t)chunks + 1, sizeof(int64_t));
  for (int c = 0; c < chunks; c++) cut[c] = (int64_t)((double)np * c / chunks);
  cut[chunks] = np;
  D->chunks = chunks;
  D->cut = cut;
}

// Reads and checks a "dist" argument: its values and size.
static const double *nm_dist(SEXP d, int *n) {
  if (TYPEOF(d) != REALSXP || !Rf_inherits(d, "dist"))
    Rf_error("The dissimilarities must be a \"dist\" object of doubles.");
  SEXP size = Rf_getAttrib(d, Rf_install("Size"));
  if (Rf_length(size) != 1 || Rf_asInteger(size) == NA_INTEGER || Rf_asInteger(size) < 3)
    Rf_error("The dissimilarities need a valid \"Size\" of at least 3.");
  *n = Rf_asInteger(size);
  if ((int64_t)Rf_xlength(d) != dist_n_pairs(*n))
    Rf_error("The \"dist\" object holds %.0f values; its size %d needs %.0f.",
             (double)Rf_xlength(d), *n, (double)dist_n_pairs(*n));
  const double *v = REAL(d);
  const int64_t np = dist_n_pairs(*n);
  for (int64_t i = 0; i < np; i++)
    if (!R_FINITE(v[i])) Rf_error("The dissimilarities must be finite.");
  return v;
}

// A points argument: an n x k double matrix (or n x k x runs array), k >= 1.
static int nm_points(SEXP x, int n, int *k) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_length(dim) < 2 ||
      INTEGER(dim)[0] != n || INTEGER(dim)[1] < 1 || INTEGER(dim)[1] > 16)
    Rf_error("The configurations must be n x k double arrays, 1 <= k <= 16.");
  *k = INTEGER(dim)[1];
  const int runs = Rf_length(dim) > 2 ? INTEGER(dim)[2] : 1;
  for (R_xlen_t i = 0; i < Rf_xlength(x); i++)
    if (!R_FINITE(REAL(x)[i])) Rf_error("The configurations must be finite.");
  return runs;
}

template <class I, class C>
static void nm_dispatch(nm_call *cl, int n_threads) {
  switch (cl->D.k) {
    case 2: nm_run_all<I, C, 2>(cl, n_threads); break;
    case 3: nm_run_all<I, C, 3>(cl, n_threads); break;
    default: nm_run_all<I, C, 0>(cl, n_threads); break;
  }
}

// The regression of one configuration (no normalization), for the Shepard
// diagram: the distances and fitted values in "dist" order, and the stress.
template <class I, class C>
static double nm_fit_one(nm_call *cl, int n_threads, double *dist, double *dhat) {
  const nm_data *D = &cl->D;
  nm_work<I, C> w;
  alloc_work(cl, &w, D->chunks);
  const int threads = n_threads > 0 ? n_threads : 1;
  nm_scratch *s = (nm_scratch *)safe_array(threads, sizeof(nm_scratch));
  for (int t = 0; t < threads; t++) alloc_scratch(s + t);
  load_start(cl, &w, 0);
  const double stress = nm_engine<I, C, 0>::evaluate(D, &w, s, threads);
  const int n = D->n, k = D->k;
  int64_t b = 0, left = w.gnb > 0 ? (int64_t)w.bcnt[0] : 0;
  (void)k;
  for (int64_t pos = 0; pos < D->np; pos++) {
    if (left == 0) {
      b++;
      left = (int64_t)w.bcnt[b];
    }
    left--;
    const keyed<I> e = w.items[pos];
    const int64_t at = dist_pair_base(e.p.a, n) + e.p.b;
    dist[at] = e.d;
    dhat[at] = w.bsum[b] >= 0 ? w.bsum[b] / (double)w.bcnt[b] : e.d;
    vx_poll_at(pos);
  }
  return stress;
}

}  // namespace

// The setup shared by the entries: the call's record, the "dist" and the
// configurations (n x k x runs) checked, and the pairs sorted. Returns
// whether sample indices fit 16 bits.
static bool nm_setup(nm_call *cl, SEXP d, SEXP starts, int n_threads) {
  new (cl) nm_call();
  int n, k;
  const double *dist = nm_dist(d, &n);
  const int runs = nm_points(starts, n, &k);
  if (k >= n) Rf_error("The number of dimensions must be below the number of samples.");
  nm_data *D = &cl->D;
  D->n = n;
  D->k = k;
  D->np = dist_n_pairs(n);
  D->kernel = vx_widest_kernel();
  cl->runs = runs;
  cl->starts = REAL(starts);
  const bool narrow = n <= 65536;
  if (narrow) sort_pairs<uint16_t>(cl, dist, n_threads);
  else sort_pairs<uint32_t>(cl, dist, n_threads);
  return narrow;
}

// Names the elements of the list `res`.
static void name_list(SEXP res, const char *const *names, int n) {
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(res, R_NamesSymbol, nm);
  UNPROTECT(1);
}

// .Call entry: monoMDS's iterations from every start of `starts` (an
// n x k x runs array) on the "dist" d. `control`: maxit, smin, sfgrmin,
// sratmax. Returns list(points (n x k x runs, each normalized: centred,
// sum of squares n), stress, iters, cause).
extern "C" SEXP C_nmds(SEXP d, SEXP starts, SEXP control, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  init_n_ptrs(16 + 8 * n_threads);
  if (TYPEOF(control) != REALSXP || Rf_xlength(control) != 4)
    Rf_error("The control must be 4 numbers.");
  const double *ctl = REAL(control);
  if (!(ctl[0] >= 0 && ctl[0] <= 1e6)) Rf_error("Invalid number of iterations.");
  nm_call *cl = (nm_call *)safe_array(1, sizeof(nm_call));
  const bool narrow = nm_setup(cl, d, starts, n_threads);
  nm_data *D = &cl->D;
  D->maxit = (int)ctl[0];
  D->smin = ctl[1];
  D->sfgrmin = ctl[2];
  D->sratmax = ctl[3];
  const int n = D->n, k = D->k, runs = cl->runs;
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP pts = Rf_allocVector(REALSXP, (R_xlen_t)n * k * runs);
  SET_VECTOR_ELT(res, 0, pts);
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = n;
  INTEGER(dim)[1] = k;
  INTEGER(dim)[2] = runs;
  Rf_setAttrib(pts, R_DimSymbol, dim);
  SET_VECTOR_ELT(res, 1, Rf_allocVector(REALSXP, runs));
  SET_VECTOR_ELT(res, 2, Rf_allocVector(INTSXP, runs));
  SET_VECTOR_ELT(res, 3, Rf_allocVector(INTSXP, runs));
  cl->points = REAL(pts);
  cl->stress = REAL(VECTOR_ELT(res, 1));
  cl->iters = INTEGER(VECTOR_ELT(res, 2));
  cl->cause = INTEGER(VECTOR_ELT(res, 3));
  if (narrow) nm_dispatch<uint16_t, uint32_t>(cl, n_threads);
  else nm_dispatch<uint32_t, uint64_t>(cl, n_threads);
  free_all();
  static const char *const names[] = {"points", "stress", "iters", "cause"};
  name_list(res, names, 4);
  UNPROTECT(2);
  return res;
}

// .Call entry: the monotone regression of the distances of `points` (n x k)
// on the dissimilarities d, as they stand (no normalization): list(dist,
// dhat, stress), the first two in "dist" order.
extern "C" SEXP C_nmds_fit(SEXP d, SEXP points, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_) > 0 ? Rf_asInteger(n_threads_) : 1;
  init_n_ptrs(16 + 8 * n_threads);
  nm_call *cl = (nm_call *)safe_array(1, sizeof(nm_call));
  const bool narrow = nm_setup(cl, d, points, n_threads);
  if (cl->runs != 1) Rf_error("One configuration is expected.");
  const int64_t np = cl->D.np;
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(res, 0, Rf_allocVector(REALSXP, (R_xlen_t)np));
  SET_VECTOR_ELT(res, 1, Rf_allocVector(REALSXP, (R_xlen_t)np));
  double *od = REAL(VECTOR_ELT(res, 0)), *oh = REAL(VECTOR_ELT(res, 1));
  const double stress = narrow ? nm_fit_one<uint16_t, uint32_t>(cl, n_threads, od, oh)
                               : nm_fit_one<uint32_t, uint64_t>(cl, n_threads, od, oh);
  SET_VECTOR_ELT(res, 2, Rf_ScalarReal(stress));
  free_all();
  static const char *const names[] = {"dist", "dhat", "stress"};
  name_list(res, names, 3);
  UNPROTECT(1);
  return res;
}

// .Call entry: what metaMDS's scaling of a configuration needs, over all
// pairs in "dist" order: c(count, intercept, slope, largest ordination
// distance), where intercept and slope are those of the least-squares line
// of the dissimilarities below `threshold` on their ordination distances
// (vegan's half-change scaling), computed about the means.
extern "C" SEXP C_nmds_scale(SEXP d, SEXP points, SEXP threshold_) {
  int n, k;
  const double *dist = nm_dist(d, &n);
  if (nm_points(points, n, &k) != 1) Rf_error("One configuration is expected.");
  const double thr = Rf_asReal(threshold_);
  const double *x = REAL(points);
  init_n_ptrs(2);
  double *xr = (double *)safe_array((int64_t)n * k, sizeof(double));
  for (int i = 0; i < n; i++)
    for (int l = 0; l < k; l++) xr[(int64_t)i * k + l] = x[i + (int64_t)l * n];
  double cnt = 0, so = 0, sd = 0, mx = 0;
  int64_t budget = 0;
  for (int pass = 0; pass < 2; pass++) {
    const double mo = cnt > 0 ? so / cnt : 0, md = cnt > 0 ? sd / cnt : 0;
    double sxy = 0, sxx = 0;
    for (int a = 0; a < n - 1; a++) {
      const double *col = dist + dist_col_start(a, n);
      for (int b = a + 1; b < n; b++) {
        double o = 0;
        for (int l = 0; l < k; l++) {
          const double t = xr[(int64_t)a * k + l] - xr[(int64_t)b * k + l];
          o += t * t;
        }
        o = sqrt(o);
        const double v = col[b - a - 1];
        if (pass == 0) {
          if (o > mx) mx = o;
          if (v < thr) {
            cnt += 1;
            so += o;
            sd += v;
          }
        } else if (v < thr) {
          sxy += (o - mo) * (v - md);
          sxx += (o - mo) * (o - mo);
        }
      }
      vx_poll_every(&budget, n - a);
    }
    if (pass == 1) {
      SEXP res = PROTECT(Rf_allocVector(REALSXP, 4));
      const double slope = sxy / sxx;
      REAL(res)[0] = cnt;
      REAL(res)[1] = md - slope * mo;
      REAL(res)[2] = slope;
      REAL(res)[3] = mx;
      free_all();
      UNPROTECT(1);
      return res;
    }
  }
  return R_NilValue;
}
