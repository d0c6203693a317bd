// Distances on disk: the native parts of results written to a file in
// blocks of pairs (the file itself is written by the R code, through rhdf5).
//
// * A fingerprint of the inputs of a call (table, tree, parameters), kept in
//   the file, so that a run resumed on the file is refused when its inputs
//   differ from those of the run that began it.
// * Checksums of the values of each block, kept in the file and checked by
//   the readers of whole files.
// * The product of the squared distances of one block of packed pairs with
//   a block of vectors, the step of principal coordinates computed by
//   streaming the file: B X = J A J X with A = -1/2 D2 (Gower 1966) needs
//   only D2 X, summed block by block.
// * The discarding of what the HDF5 library still means to write to a file
//   that it cannot write (a full disk), so that its identifiers close.
#define VX_LANES
#include "vornix.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <new>

// ---- fingerprint ----

// xxHash64 (Collet 2012), reimplemented: a fast non-cryptographic 64-bit
// hash. It guards against resuming with other inputs by mistake, not
// against forgery.
static const uint64_t P1 = 11400714785074694791ULL, P2 = 14029467366897019727ULL,
                      P3 = 1609587929392839161ULL, P4 = 9650029242287828579ULL,
                      P5 = 2870177450012600261ULL;

static inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
static inline uint64_t round64(uint64_t acc, uint64_t in) {
  acc += in * P2;
  acc = rotl(acc, 31);
  return acc * P1;
}
static inline uint64_t merge64(uint64_t acc, uint64_t v) {
  acc ^= round64(0, v);
  return acc * P1 + P4;
}
static inline uint64_t read64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
static inline uint32_t read32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

static uint64_t xxh64(const void *data, size_t len, uint64_t seed) {
  const unsigned char *p = (const unsigned char *)data, *end = p + len;
  uint64_t h;
  if (len >= 32) {
    uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    const unsigned char *limit = end - 32;
    do {
      v1 = round64(v1, read64(p));
      v2 = round64(v2, read64(p + 8));
      v3 = round64(v3, read64(p + 16));
      v4 = round64(v4, read64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge64(h, v1);
    h = merge64(h, v2);
    h = merge64(h, v3);
    h = merge64(h, v4);
  } else {
    h = seed + P5;
  }
  h += (uint64_t)len;
  for (; p + 8 <= end; p += 8) h = rotl(h ^ round64(0, read64(p)), 27) * P1 + P4;
  if (p + 4 <= end) {
    h ^= (uint64_t)read32(p) * P1;
    h = rotl(h, 23) * P2 + P3;
    p += 4;
  }
  for (; p < end; p++) {
    h ^= (*p) * P5;
    h = rotl(h, 11) * P1;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

// The hash of an R object: its type, length and contents, then its
// attributes (names, dims, dimnames, class; the slots of an S4 object), each
// with its tag. Lists are followed into their elements. Strings count by
// their bytes and encoding-free content; NA strings differ from "NA".
// Functions and environments count by their type only.
static uint64_t hash_sexp(SEXP x, uint64_t h, int depth) {
  const int type = TYPEOF(x);
  const R_xlen_t n = Rf_isVector(x) ? Rf_xlength(x) : 0;
  int64_t head[2] = {type, (int64_t)n};
  h = xxh64(head, sizeof head, h);
  if (depth > 64) return h;  // a list that deep is not a table or a tree
  switch (type) {
    case REALSXP:
      h = xxh64(REAL(x), (size_t)n * sizeof(double), h);
      break;
    case INTSXP:
    case LGLSXP:
      h = xxh64(type == INTSXP ? INTEGER(x) : LOGICAL(x), (size_t)n * sizeof(int), h);
      break;
    case CPLXSXP:
      h = xxh64(COMPLEX(x), (size_t)n * sizeof(Rcomplex), h);
      break;
    case RAWSXP:
      h = xxh64(RAW(x), (size_t)n, h);
      break;
    case STRSXP:
      for (R_xlen_t i = 0; i < n; i++) {
        SEXP s = STRING_ELT(x, i);
        if (s == NA_STRING) {
          h = xxh64("\xff", 1, h);
        } else {
          h = xxh64(R_CHAR(s), (size_t)LENGTH(s) + 1, h);  // with its terminator
        }
      }
      break;
    case VECSXP:
    case EXPRSXP:
      for (R_xlen_t i = 0; i < n; i++) h = hash_sexp(VECTOR_ELT(x, i), h, depth + 1);
      break;
    case SYMSXP:
      h = xxh64(R_CHAR(PRINTNAME(x)), strlen(R_CHAR(PRINTNAME(x))), h);
      break;
    default:
      break;
  }
  if (type == SYMSXP || type == ENVSXP || type == CLOSXP) return h;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    h = hash_sexp(TAG(a), h, depth + 1);
    h = hash_sexp(CAR(a), h, depth + 1);
  }
  return h;
}

// .Call entry: the fingerprint of an object as 16 hexadecimal digits.
extern "C" SEXP C_disk_fingerprint(SEXP x) {
  const uint64_t h = hash_sexp(x, 0x766f726e6978ULL, 0);
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
  return Rf_mkString(buf);
}

// ---- checksums of the values of the blocks ----
//
// Each block of a file keeps a 32-bit checksum of its values, so that a
// block marked written whose values are not those written (never written,
// or changed since) is found by any reader that reads the whole file. The
// checksum of a block is the sum, modulo 2^32, of a mix of each value's bits
// with its position in the file: a sum, so that readers may take the values
// in any stretches (rows, passes) and add the stretches' sums; mixed with
// the position, so that values moved within a block change it.

// The bits of a value as the file holds it: in single precision, as HDF5
// converts a double (beyond the largest float, infinite); every NaN alike
// (conversions need not keep a NaN's payload).
static inline uint64_t stored_bits(double v, int single) {
  if (v != v) return 0x7ff8000000000000ULL;
  if (single) {
    if (v > FLT_MAX) v = R_PosInf;
    else if (v < -FLT_MAX) v = R_NegInf;
    else v = (double)(float)v;
  }
  uint64_t u;
  memcpy(&u, &v, 8);
  return u;
}

static inline uint32_t mix_value(uint64_t bits, uint64_t pos) {
  uint64_t x = bits ^ (pos * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 31;
  x *= 0xff51afd7ed558ccdULL;
  return (uint32_t)(x ^ (x >> 32));
}

// .Call entry: `acc` (one sum per block) plus the sums of the first `count`
// values of `vals`, which lie at 0-based positions first .. first + count - 1
// of a file in blocks of `block_pairs` values; `single`: the values as they
// are before they are stored in single precision.
extern "C" SEXP C_disk_checksum(SEXP vals, SEXP count_, SEXP first_, SEXP block_pairs_,
                                SEXP single_, SEXP acc) {
  const double count_d = Rf_asReal(count_), first_d = Rf_asReal(first_);
  const double bp_d = Rf_asReal(block_pairs_);
  const int single = Rf_asLogical(single_);
  if (TYPEOF(vals) != REALSXP || TYPEOF(acc) != REALSXP)
    Rf_error("The values and the sums must be double vectors.");
  if (!(count_d >= 0) || count_d != floor(count_d) || count_d > (double)Rf_xlength(vals) ||
      !(first_d >= 0) || first_d != floor(first_d) || first_d > 9e15 ||
      !(bp_d >= 1) || bp_d != floor(bp_d) || bp_d > 9e15 || single == NA_LOGICAL)
    Rf_error("The stretch of values is malformed.");
  const int64_t count = (int64_t)count_d, first = (int64_t)first_d, bp = (int64_t)bp_d;
  const R_xlen_t n_blocks = Rf_xlength(acc);
  if (count > 0 && (first + count - 1) / bp >= (int64_t)n_blocks)
    Rf_error("The stretch of values lies beyond the blocks of the file.");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n_blocks));
  memcpy(REAL(out), REAL(acc), (size_t)n_blocks * sizeof(double));
  const double *v = REAL(vals);
  double *o = REAL(out);
  int64_t i = 0;
  while (i < count) {
    const int64_t pos = first + i, k = pos / bp;
    const int64_t end = count < i + (k + 1) * bp - pos ? count : i + (k + 1) * bp - pos;
    uint32_t s = 0;
    for (; i < end; i++) s += mix_value(stored_bits(v[i], single), (uint64_t)(first + i));
    o[k] = fmod(fmod(o[k], 4294967296.0) + (double)s, 4294967296.0);
  }
  UNPROTECT(1);
  return out;
}

// ---- product of a block of packed pairs with a block of vectors ----
//
// The block holds the squared-to-be distances of the pairs at 0-based
// positions first .. first + len - 1 of R's "dist" order of n samples; x is
// an m x n matrix (the m values of sample i in column i, so that the values
// a pair needs are adjacent). The result y, m x n, gets for each pair (a, b)
// of the block
//
//   y[, a] += d2 x[, b]   and   y[, b] += d2 x[, a].
//
// Rows of the result (samples) are dealt out in runs of ROW_RUN; the worker
// that takes a run writes only its samples, so no buffers are reduced and
// nothing depends on the number of threads: sample b first gets the terms of
// the block's columns a < b, in increasing a, then those of its own column,
// in increasing partner. The partners of the run's own columns are taken in
// tiles of COL_TILE samples, whose vectors stay in cache while all columns
// of the run pass over them (each y[, a] still adds its terms in increasing
// partner). The m values of a sample are padded to a multiple of eight and
// computed as lanes: each lane is its own sum, so every kernel gives the
// same bits.
enum { ROW_RUN = 256, COL_TILE = 512 };

struct product_state {
  const double *dist;  // the block's values
  int64_t first, len;  // positions of the block in the packed triangle
  int n, m, mp;        // mp: m padded to a multiple of 8
  int a_first, a_last;  // the columns (first samples) of the block's pairs
  int b_first, b_last;  // partners of the first pair of a_first, last of a_last
  const double *x;      // n x mp, sample-major
  double *y;            // n x mp
  double *run_ss;  // per run of rows: the sum of squared distances of its columns
  int n_runs, kernel;
  std::atomic<int64_t> next;
};

// Partners lo..hi of column a that lie in the block.
static inline void column_span(const product_state *s, int a, int *lo, int *hi) {
  *lo = a == s->a_first ? s->b_first : a + 1;
  *hi = a == s->a_last ? s->b_last : s->n - 1;
}

// y[0 .. mp) += w x[0 .. mp), in lanes V.
template <class V>
static VX_INLINE void add_scaled(double *__restrict__ y, const double *__restrict__ x, double w,
                                 int mp) {
  const int W = width<V>::value;
  for (int v = 0; v < mp; v += W) {
    V yv = load_lanes<V>(y + v);
    yv += w * load_lanes<V>(x + v);
    memcpy(y + v, &yv, sizeof yv);
  }
}

template <class V>
static VX_INLINE void product_runs(product_state *s, int tid) {
  (void)tid;
  const int n = s->n, mp = s->mp;
  const double *x = s->x;
  double *y = s->y;
  for (int64_t r; (r = s->next.fetch_add(1, std::memory_order_relaxed)) < s->n_runs;) {
    if (vx_cancelled()) return;
    const int r0 = (int)r * ROW_RUN, r1 = r0 + ROW_RUN < n ? r0 + ROW_RUN : n;
    // The terms that the block's columns a < b scatter to the run's samples b.
    const int a_top = s->a_last < r1 - 2 ? s->a_last : r1 - 2;
    for (int a = s->a_first; a <= a_top; a++) {
      int lo, hi;
      column_span(s, a, &lo, &hi);
      if (lo < r0) lo = r0;
      if (hi > r1 - 1) hi = r1 - 1;
      if (lo > hi) continue;
      const double *__restrict__ col = s->dist + (dist_pair_base(a, n) + lo - s->first);
      const double *__restrict__ xa = x + (int64_t)a * mp;
      for (int b = lo; b <= hi; b++) {
        const double d = col[b - lo];
        add_scaled<V>(y + (int64_t)b * mp, xa, d * d, mp);
      }
    }
    // The run's own columns: each sample a gets d2 x[, b] over its partners,
    // the partners in tiles.
    const int c0 = r0 > s->a_first ? r0 : s->a_first;
    const int c1 = r1 - 1 < s->a_last ? r1 - 1 : s->a_last;
    double ss = 0;
    if (c0 <= c1) {
      int lo, hi, b_min = n, b_max = -1;
      for (int a = c0; a <= c1; a++) {
        column_span(s, a, &lo, &hi);
        if (lo < b_min) b_min = lo;
        if (hi > b_max) b_max = hi;
      }
      for (int t0 = b_min; t0 <= b_max; t0 += COL_TILE) {
        const int t1 = t0 + COL_TILE - 1 < b_max ? t0 + COL_TILE - 1 : b_max;
        for (int a = c0; a <= c1; a++) {
          column_span(s, a, &lo, &hi);
          if (lo < t0) lo = t0;
          if (hi > t1) hi = t1;
          if (lo > hi) continue;
          const double *__restrict__ col = s->dist + (dist_pair_base(a, n) + lo - s->first);
          double *__restrict__ ya = y + (int64_t)a * mp;
          for (int b = lo; b <= hi; b++) {
            const double d = col[b - lo];
            add_scaled<V>(ya, x + (int64_t)b * mp, d * d, mp);
          }
        }
      }
      // Their squared distances, column by column.
      for (int a = c0; a <= c1; a++) {
        column_span(s, a, &lo, &hi);
        const double *col = s->dist + (dist_pair_base(a, n) + lo - s->first);
        for (int b = lo; b <= hi; b++) ss += col[b - lo] * col[b - lo];
      }
    }
    s->run_ss[r] = ss;
    vx_tick(tid, 1);
  }
}

template <class T, class V>
struct product_kernel {
  static VX_INLINE void run(product_state *s, int tid) { product_runs<V>(s, tid); }
};

static void *product_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  product_state *s = (product_state *)w->ctx;
  vx_dispatch<product_kernel, int>(s->kernel, s, w->tid);
  return NULL;
}

// .Call entry: list(y, ss) for the block `dist` (a double vector) at 0-based
// position `first` (a double) of the packed triangle of `n` samples, with x
// an m x n double matrix; ss is the sum of the squared distances of the
// block. Every argument is checked here: a block that does not lie inside
// the triangle is an error, not a read outside it.
extern "C" SEXP C_disk_product(SEXP dist, SEXP first_, SEXP n_, SEXP x_, SEXP n_threads_) {
  const int n = Rf_asInteger(n_);
  const double first_d = Rf_asReal(first_);
  const int n_threads = Rf_asInteger(n_threads_);
  if (n == NA_INTEGER || n < 2) Rf_error("The number of samples must be at least 2.");
  const int64_t n_pairs = dist_n_pairs(n);
  if (TYPEOF(dist) != REALSXP) Rf_error("The block of distances must be a double vector.");
  const int64_t len = (int64_t)Rf_xlength(dist);
  if (!(first_d >= 0) || first_d != floor(first_d) || first_d > (double)n_pairs ||
      len < 1 || (int64_t)first_d + len > n_pairs)
    Rf_error("The block of distances does not lie within the pairs of %d samples.", n);
  if (TYPEOF(x_) != REALSXP || Rf_xlength(x_) % n != 0 || Rf_xlength(x_) == 0)
    Rf_error("The block of vectors must be a double matrix with one column per sample.");
  const int64_t m64 = Rf_xlength(x_) / n;
  if (m64 > 4096) Rf_error("The block of vectors has too many rows.");

  init_n_ptrs(3);
  product_state *s = (product_state *)safe_array(1, sizeof(product_state));
  new (s) product_state();
  s->dist = REAL(dist);
  s->first = (int64_t)first_d;
  s->len = len;
  s->n = n;
  s->m = (int)m64;
  s->mp = (s->m + 7) / 8 * 8;
  decode_pair(s->first + 1, n, &s->a_first, &s->b_first);
  decode_pair(s->first + len, n, &s->a_last, &s->b_last);
  // x and y padded with zeros to mp values per sample.
  double *xp = (double *)safe_array((int64_t)n * s->mp, sizeof(double));
  double *yp = (double *)safe_array((int64_t)n * s->mp, sizeof(double));
  memset(xp, 0, (size_t)n * s->mp * sizeof(double));
  memset(yp, 0, (size_t)n * s->mp * sizeof(double));
  const double *x = REAL(x_);
  for (int i = 0; i < n; i++) memcpy(xp + (int64_t)i * s->mp, x + (int64_t)i * s->m, s->m * sizeof(double));
  s->x = xp;
  s->y = yp;
  s->n_runs = (n + ROW_RUN - 1) / ROW_RUN;
  s->kernel = vx_widest_kernel();
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP y = PROTECT(Rf_allocMatrix(REALSXP, s->m, n));
  SET_VECTOR_ELT(res, 0, y);
  SEXP run_ss = PROTECT(Rf_allocVector(REALSXP, s->n_runs));
  s->run_ss = REAL(run_ss);
  s->next.store(0);
  vx_set_units(s->n_runs);
  // The pair count decides whether threads start at all.
  run_parallel(product_worker, n_threads, len > INT32_MAX ? INT32_MAX : (int)len, s);
  double *out = REAL(y);
  for (int i = 0; i < n; i++) memcpy(out + (int64_t)i * s->m, yp + (int64_t)i * s->mp, s->m * sizeof(double));
  // Sums of the runs in run order: the same for any number of threads.
  double ss = 0;
  for (int r = 0; r < s->n_runs; r++) ss += s->run_ss[r];
  SET_VECTOR_ELT(res, 1, Rf_ScalarReal(ss));
  free_all();
  UNPROTECT(3);
  return res;
}

// ---- discarding the writes of a file that cannot be written ----
//
// The HDF5 library closes a file (or an object of it) only once it has
// written what its caches hold; on a full disk the close fails, its
// identifier stays behind unusable, and the library's own close at exit
// crashes the session. The file is either a new one that is removed or one
// whose every step was flushed (what is lost is what a kill loses), so its
// pending writes can go: every descriptor of the process open on the file
// is pointed at a scratch file in memory (Linux's memfd; elsewhere an
// unlinked temporary file), where writes and the library's resizing
// succeed, and the caller then closes the identifiers. The scratch file is
// sparse and disappears with the last descriptor.

#ifndef _WIN32
static int scratch_fd(void) {
#if defined(__linux__) && defined(MFD_CLOEXEC)
  const int memory = memfd_create("vornix-discarded-writes", MFD_CLOEXEC);
  if (memory >= 0) return memory;
#endif
  FILE *f = tmpfile();
  if (f == NULL) return -1;
  const int fd = dup(fileno(f));
  fclose(f);
  return fd;
}

// Points descriptor fd at scratch when it is open on the file (dev, ino).
static int redirect_fd(int fd, int scratch, dev_t dev, ino_t ino) {
  struct stat st;
  if (fd == scratch || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev ||
      st.st_ino != ino)
    return 0;
  return dup2(scratch, fd) == fd;
}
#endif

// .Call entry: the number of descriptors redirected for the file `path`
// (0 when it does not exist or none is open on it).
extern "C" SEXP C_disk_discard(SEXP path_) {
  if (TYPEOF(path_) != STRSXP || Rf_xlength(path_) != 1 || STRING_ELT(path_, 0) == NA_STRING)
    Rf_error("The path must be a single string.");
  int count = 0;
#ifndef _WIN32
  struct stat target;
  const char *path = Rf_translateChar(STRING_ELT(path_, 0));
  if (stat(path, &target) != 0) return Rf_ScalarInteger(0);
  const int scratch = scratch_fd();
  if (scratch < 0) return Rf_ScalarInteger(0);
  // The open descriptors as Linux lists them, else every possible one.
  DIR *dir = opendir("/proc/self/fd");
  if (dir) {
    const int own = dirfd(dir);
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
      char *end;
      const long fd = strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == 0 && fd != own && fd >= 0 && fd <= INT32_MAX)
        count += redirect_fd((int)fd, scratch, target.st_dev, target.st_ino);
    }
    closedir(dir);
  } else {
    long top = sysconf(_SC_OPEN_MAX);
    if (top < 0 || top > 65536) top = 65536;
    for (int fd = 0; fd < top; fd++) count += redirect_fd(fd, scratch, target.st_dev, target.st_ino);
  }
  close(scratch);
#endif
  return Rf_ScalarInteger(count);
}
