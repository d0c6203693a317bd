// Principal coordinates: the product of the double-centred matrix
//
//   B = -1/2 J D2 J,   J = I - 11'/n,   D2 the squared distances,
//
// with a block of vectors, read straight from the packed lower triangle of a
// "dist" object (Gower 1966). B is never formed: with A = -1/2 D2, its row
// means r and their mean g,
//
//   B x = A x - r (1'x) - 1 (r'x) + g (1'x) 1,
//
// so one pass over the triangle per product is all an iterative eigensolver
// needs, and the memory is the "dist" itself plus a few vectors. The trace
// of B, the sum of all its eigenvalues, is sum(diag(B)) = -n g = -sum(r).
//
// The triangle is read once per product: column a of the packed triangle
// (pairs (a, b), b > a, contiguous in R's "dist" order) adds its dot product
// with x to row a and x[a] times its elements to the rows b > a. Those
// scattered updates go to a private buffer per chunk of columns; chunks are
// fixed by n alone (equal numbers of pairs), and the buffers are added per row
// in chunk order, so every element of the result is the same sum, in the same
// order, for any number of threads.
#include "vornix.h"

#include <string.h>

// Upper bound of the number of column chunks: enough to spread the pass over
// many cores, small enough that the chunk buffers stay far below the "dist"
// itself (64 n doubles per vector, 26 MB per vector at 50,000 samples).
enum { MAX_CHUNKS = 64, ROW_BLOCK = 1024 };

// State of one call, set on the calling thread before the workers of each
// product run and only read by them; workers get it as args->ctx.
typedef struct {
  const double *dist;   // packed triangle, n (n - 1) / 2 elements
  int n;                // number of samples
  int m;                // number of vectors in the block
  const double *x;      // block, n x m, column-major
  double *y;            // result, n x m, column-major
  double *part;         // chunk buffers, n_chunks x m x n
  const int *bounds;    // first column of every chunk; n_chunks + 1
  int chunks;
  const double *rmean;  // row means of A, or NULL: plain A x
  const double *shift;  // per vector: the terms 1'x and r'x (2 m)
} pcoa_call;

static int64_t col_start(int a, int n) { return dist_col_start(a, n); }

// Chunk c: columns bounds[c] .. bounds[c + 1] - 1 of the triangle. Its buffer
// rows below bounds[c] are never touched (no column of the chunk reaches
// them), so only rows bounds[c] .. n - 1 are cleared and later read.
static void *pcoa_chunk_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const pcoa_call *pc = (const pcoa_call *)w->ctx;
  const int n = pc->n, m = pc->m;
  for (int c = w->tid; c < pc->chunks; c += w->n_threads) {
    if (vx_cancelled()) return NULL;
    const int a0 = pc->bounds[c], a1 = pc->bounds[c + 1];
    for (int v = 0; v < m; v++) {
      double *y = pc->part + ((int64_t)c * m + v) * n;
      const double *x = pc->x + (int64_t)v * n;
      memset(y + a0, 0, (size_t)(n - a0) * sizeof(double));
      for (int a = a0; a < a1; a++) {
        // Pairs (a, a + 1 + j), j = 0 .. len - 1, and the rows they touch.
        const int len = n - 1 - a;
        const double *__restrict__ col = pc->dist + col_start(a, n);
        const double *__restrict__ xb = x + a + 1;
        double *__restrict__ yb = y + a + 1;
        const double xa = x[a];
        // Four partial sums over j = 4i, 4i + 1, ..., added as (s0 + s1) + (s2 + s3).
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int j = 0;
        for (; j + 3 < len; j += 4) {
          const double w0 = col[j] * col[j], w1 = col[j + 1] * col[j + 1];
          const double w2 = col[j + 2] * col[j + 2], w3 = col[j + 3] * col[j + 3];
          s0 += w0 * xb[j];
          s1 += w1 * xb[j + 1];
          s2 += w2 * xb[j + 2];
          s3 += w3 * xb[j + 3];
          yb[j] += w0 * xa;
          yb[j + 1] += w1 * xa;
          yb[j + 2] += w2 * xa;
          yb[j + 3] += w3 * xa;
        }
        if (j < len) {
          const double w0 = col[j] * col[j];
          s0 += w0 * xb[j];
          yb[j] += w0 * xa;
          j++;
        }
        if (j < len) {
          const double w1 = col[j] * col[j];
          s1 += w1 * xb[j];
          yb[j] += w1 * xa;
          j++;
        }
        if (j < len) {
          const double w2 = col[j] * col[j];
          s2 += w2 * xb[j];
          yb[j] += w2 * xa;
        }
        y[a] += (s0 + s1) + (s2 + s3);
      }
    }
    vx_tick(w->tid, 1);
  }
  return NULL;
}

// Rows in blocks of ROW_BLOCK, block i to worker i mod n_threads: each result
// row is the sum of the chunk buffers in chunk order, times -1/2 (exact), and
// then centred.
static void *pcoa_reduce_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  const pcoa_call *pc = (const pcoa_call *)w->ctx;
  const int n = pc->n, m = pc->m;
  const int n_blocks = (n + ROW_BLOCK - 1) / ROW_BLOCK;
  for (int blk = w->tid; blk < n_blocks; blk += w->n_threads) {
    if (vx_cancelled()) return NULL;
    const int i0 = blk * ROW_BLOCK, i1 = i0 + ROW_BLOCK < n ? i0 + ROW_BLOCK : n;
    for (int v = 0; v < m; v++) {
      double *y = pc->y + (int64_t)v * n;
      for (int i = i0; i < i1; i++) {
        double s = 0;
        for (int c = 0; c < pc->chunks && pc->bounds[c] <= i; c++)
          s += pc->part[((int64_t)c * m + v) * n + i];
        double ax = -0.5 * s;
        if (pc->rmean != NULL) {
          const double sx = pc->shift[2 * v], rx = pc->shift[2 * v + 1];
          ax = ax - pc->rmean[i] * sx - rx;
        }
        y[i] = ax;
      }
    }
    vx_tick(w->tid, 1);
  }
  return NULL;
}

// Chunk bounds: chunk c starts at the first column whose pairs begin at or
// after c / n_chunks of all pairs.
static void chunk_bounds(int n, int n_chunks, int *bounds) {
  const int64_t total = dist_n_pairs(n);
  int a = 0;
  bounds[0] = 0;
  for (int c = 1; c < n_chunks; c++) {
    const int64_t target = (int64_t)((double)total * c / n_chunks);
    while (a < n - 1 && col_start(a, n) < target) a++;
    bounds[c] = a;
  }
  bounds[n_chunks] = n > 0 ? n - 1 : 0;
}

// y = A x (rmean NULL) or y = B x, for the n x m block x, into y.
static void product(pcoa_call *pc, const double *x, int m, double *y, const double *rmean,
                    double grand_mean, int n_threads) {
  const int n = pc->n;
  pc->x = x;
  pc->y = y;
  pc->m = m;
  pc->rmean = rmean;
  if (rmean != NULL) {
    // Per vector: 1'x and (r'x - g 1'x), summed in row order on this thread.
    double *shift = (double *)safe_array(2 * (int64_t)m, sizeof(double));
    for (int v = 0; v < m; v++) {
      const double *xv = x + (int64_t)v * n;
      double sx = 0, rx = 0;
      for (int i = 0; i < n; i++) {
        sx += xv[i];
        rx += rmean[i] * xv[i];
      }
      shift[2 * v] = sx;
      shift[2 * v + 1] = rx - grand_mean * sx;
    }
    pc->shift = shift;
  }
  vx_set_units(pc->chunks);
  run_parallel(pcoa_chunk_worker, n_threads, n, pc);
  vx_set_units((n + ROW_BLOCK - 1) / ROW_BLOCK);
  run_parallel(pcoa_reduce_worker, n_threads, n, pc);
}

// Reads and checks the "dist" argument on the calling thread.
static void read_dist(pcoa_call *pc, SEXP d) {
  if (TYPEOF(d) != REALSXP || !Rf_inherits(d, "dist"))
    Rf_error("The distances must be a \"dist\" object of doubles.");
  SEXP size = Rf_getAttrib(d, Rf_install("Size"));
  if (Rf_length(size) != 1 || Rf_asInteger(size) == NA_INTEGER || Rf_asInteger(size) < 0)
    Rf_error("The \"dist\" object has no valid \"Size\" attribute.");
  const int n = Rf_asInteger(size);
  if ((int64_t)Rf_xlength(d) != dist_n_pairs(n))
    Rf_error("The \"dist\" object holds %.0f distances; its size %d needs %.0f.",
             (double)Rf_xlength(d), n, (double)dist_n_pairs(n));
  pc->dist = REAL(d);
  pc->n = n;
}

// .Call entry. With `block` NULL: the centring terms of the "dist" `d`, as
// list(row_means, grand_mean, trace) (row means of -1/2 D2). Otherwise the
// product of B with `block`, an n x m double matrix (or a vector of n), given
// the centring terms `centring` of the same "dist"; the result has the
// block's dimensions.
extern "C" SEXP C_pcoa_dist(SEXP d, SEXP block, SEXP centring, SEXP n_threads_) {
  const int n_threads = Rf_asInteger(n_threads_);
  init_n_ptrs(10);
  pcoa_call call;
  memset(&call, 0, sizeof call);
  pcoa_call *const pc = &call;
  read_dist(pc, d);
  const int n = pc->n;
  pc->chunks = n - 1 < MAX_CHUNKS ? n - 1 : MAX_CHUNKS;
  if (pc->chunks < 1) pc->chunks = 1;
  int *bounds = (int *)safe_array(pc->chunks + 1, sizeof(int));
  chunk_bounds(n, pc->chunks, bounds);
  pc->bounds = bounds;

  if (Rf_isNull(block)) {
    // Row sums of A are A 1: the same pass as any product.
    double *ones = (double *)safe_array(n, sizeof(double));
    for (int i = 0; i < n; i++) ones[i] = 1;
    pc->part = (double *)safe_array((int64_t)pc->chunks * n, sizeof(double));
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SEXP rmean = PROTECT(Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(res, 0, rmean);
    double *r = REAL(rmean);
    product(pc, ones, 1, r, NULL, 0, n_threads);
    double sum = 0;
    for (int i = 0; i < n; i++) {
      r[i] /= n;
      sum += r[i];
    }
    SET_VECTOR_ELT(res, 1, Rf_ScalarReal(n > 0 ? sum / n : 0));
    SET_VECTOR_ELT(res, 2, Rf_ScalarReal(-sum));
    SET_STRING_ELT(names, 0, Rf_mkChar("row_means"));
    SET_STRING_ELT(names, 1, Rf_mkChar("grand_mean"));
    SET_STRING_ELT(names, 2, Rf_mkChar("trace"));
    Rf_setAttrib(res, R_NamesSymbol, names);
    free_all();
    UNPROTECT(3);
    return res;
  }

  if (TYPEOF(block) != REALSXP || n == 0 || Rf_xlength(block) % n != 0)
    Rf_error("The block must be a double matrix with one row per sample.");
  const int64_t m64 = Rf_xlength(block) / n;
  if (m64 > INT32_MAX) Rf_error("The block has too many columns.");
  const int m = (int)m64;
  SEXP rmean = get(centring, "row_means");
  SEXP gmean = get(centring, "grand_mean");
  if (TYPEOF(rmean) != REALSXP || Rf_xlength(rmean) != n || TYPEOF(gmean) != REALSXP ||
      Rf_xlength(gmean) != 1)
    Rf_error("The centring terms do not belong to this \"dist\" object.");
  pc->part = (double *)safe_array((int64_t)pc->chunks * m * n, sizeof(double));
  SEXP res = PROTECT(Rf_allocVector(REALSXP, Rf_xlength(block)));
  Rf_setAttrib(res, R_DimSymbol, Rf_getAttrib(block, R_DimSymbol));
  product(pc, REAL(block), m, REAL(res), REAL(rmean), REAL(gmean)[0], n_threads);
  free_all();
  UNPROTECT(1);
  return res;
}
