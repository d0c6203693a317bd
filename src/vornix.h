// vornix: shared declarations of the native core.
//
// Records, the allocation registry, the parallel runner and the helpers that
// more than one area of the library uses. Everything declared extern "C" here
// is an exported symbol of the shared library.
#ifndef VORNIX_H
#define VORNIX_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Sample-major compressed sparse abundance table.
typedef struct {
  int n_samples;       // number of samples
  int n_otus;          // number of taxa
  int nnz;             // number of stored values
  int *sam;            // sample index per value; only while compressing triplets
  int *pos;            // n_samples + 1 offsets into otu / val
  int *otu;            // 0-based taxon index per value, ascending within a sample
  double *val;         // stored values
  double *clr;         // per-sample value of absent taxa after CLR, or NULL
  SEXP sample_names;   // borrowed character vector or R_NilValue
} vxmatrix;

// One record per non-root node of a rooted tree; record t is tip t + 1.
typedef struct {
  int edge;       // 0-based row of the edge matrix whose child is this node
  int parent;     // record index of the parent, -1 when the parent is the root
  double length;  // length of the branch above this node
} tree_node;

typedef struct {
  int n_edges;
  double *edge_length;  // borrowed from the phylo list
  tree_node *nodes;     // n_edges records, owned
} vxtree;

// What run_parallel hands every worker: its number, the number of workers,
// and the state of the call that started them (the entry's own record), so
// that workers read nothing from file-level variables.
typedef struct {
  int tid;
  int n_threads;
  void *ctx;
} worker_args;

typedef void *(*worker_fn)(void *);

extern "C" {

// Call frame and allocation registry (frame.cpp)
void init_n_ptrs(int n);
void *safe_malloc(uint64_t size);
int is_safe_ptr(const void *p);
void free_one(void *p);
void *maybe_free_one(void *p);
void free_all(void);
void run_parallel(worker_fn worker, int n_threads, int n_items, void *ctx = nullptr);
// Cooperative cancellation and progress of long calls. While run_parallel's
// workers run, the calling thread watches for a user interrupt; on one it
// sets the cancel flag, which workers read between work units (a sample, a
// column of pairs, a tile) and then return early; the calling thread joins
// every thread, releases the registry and raises R's interrupt. A worker
// that is not cancelled computes exactly what it would without these calls.
int vx_cancelled(void);
// Worker `tid` has finished `n` more work units (for the progress bar).
void vx_tick(int tid, int64_t n);
// Total work units of the next run_parallel call (default: its n_items).
void vx_set_units(int64_t total);
// The widest instruction set the distance kernels may use: the CPU's
// (checked at run time), limited by VORNIX_PORTABLE_KERNEL=1 (portable
// kernels) or VORNIX_NO_AVX512=1 (at most AVX2), read once per process, so
// that all kernels can be compared on one machine. All give the same bits.
enum { VX_KERNEL_PORTABLE, VX_KERNEL_AVX2, VX_KERNEL_AVX512 };
int vx_widest_kernel(void);
SEXP get(SEXP list, const char *name);
void set(SEXP list, const char *name, SEXP value);

// Abundance matrix (matrix.cpp)
vxmatrix *new_vxmatrix(SEXP matrix, SEXP margin);
double *rw_val_vec(vxmatrix *m);
double *rw_clr_vec(vxmatrix *m);

// Tree record (tree.cpp)
vxtree *new_vxtree(SEXP tree);

// Normalization (normalize.cpp)
void normalize(vxmatrix *m, int code, int n_threads, double pseudocount);

// PCG32 generator (rarefy.cpp)
typedef struct {
  uint64_t state;
  uint64_t inc;
} pcg32_state;
void pcg32_srandom_r(pcg32_state *rng, uint64_t initstate, uint64_t initseq);
uint32_t pcg32_random_r(pcg32_state *rng);

// .Call entries
SEXP C_alpha_div(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                 SEXP n_threads, SEXP extra);
SEXP C_alpha_div_many(SEXP codes, SEXP matrix, SEXP margin, SEXP norms,
                      SEXP n_threads, SEXP extras);
SEXP C_beta_div(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                SEXP pairs, SEXP n_threads, SEXP pseudocount, SEXP extra);
SEXP C_unifrac(SEXP algorithm, SEXP matrix, SEXP tree, SEXP margin,
               SEXP pairs, SEXP n_threads, SEXP alpha);
SEXP C_rarefy(SEXP matrix, SEXP depth, SEXP seed, SEXP margin,
              SEXP n_threads);
SEXP C_read_tree(SEXP newick, SEXP underscores);
// Rarefaction curves (rarecurve.cpp)
SEXP C_rarecurve(SEXP matrix, SEXP margin, SEXP depths, SEXP step, SEXP se,
                 SEXP n_threads);
SEXP C_pcoa_dist(SEXP dist, SEXP block, SEXP centring, SEXP n_threads);
SEXP C_pthreads(void);
SEXP C_check_interrupt(void);
// Position (1-based, a double) of the first finite value of a double vector
// that is not a whole number; 0 when there is none.
SEXP C_first_fraction(SEXP values);
// Tests on distances (dist_tests.cpp)
SEXP C_centroid_dist(SEXP dist, SEXP groups, SEXP n_threads);
SEXP C_mantel_cross(SEXP x, SEXP y, SEXP means, SEXP perm, SEXP n_threads);
SEXP C_permanova_ss(SEXP dist, SEXP q, SEXP groups, SEXP perm, SEXP n_threads);
SEXP C_draw_permutations(SEXP n, SEXP nperm);
SEXP C_group_f_perm(SEXP resid, SEXP groups, SEXP perm, SEXP n_threads);
// Sets (a function) or clears (NULL) the progress callback f(done, total).
SEXP C_set_progress(SEXP fn);

}  // extern "C"

// ---- internal helpers shared between areas (not exported) ----

// The five table classes the library reads, recognised in this order: a base
// matrix, then "simple_triplet_matrix", "dgCMatrix", "dgTMatrix",
// "dgeMatrix". Anything else raises "Unrecognized matrix format.".
enum table_kind { BASE_MATRIX, TRIPLET_LIST, DGC_MATRIX, DGT_MATRIX, DGE_MATRIX };
table_kind table_kind_of(SEXP x);
// Reads a "Dim" slot; raises a clear error unless it holds two
// non-negative integers.
void read_dim(SEXP dim, int *nrow, int *ncol, const char *cls);
// Slot `name` of an S4 object.
SEXP slot(SEXP obj, const char *name);
// The sample count of a table: at most INT_MAX - 1, so that its n + 1
// offsets are countable as an int; raises "Too many samples: ..." beyond.
int checked_samples(int64_t n);
// A vector length as an int count; raises "Too many <what>: ..." beyond it.
int checked_count(R_xlen_t n, const char *what);
// The data of an index vector that must be integer and hold nnz elements.
const int *index_vector(SEXP x, int nnz, const char *cls, const char *part);
// The data of a "p" slot of column offsets: integer, n_cols + 1 elements,
// non-decreasing from 0 to nnz.
const int *column_offsets(SEXP p, int n_cols, int nnz, const char *cls);

// Answers a pending user interrupt from a single-threaded step of a call:
// releases the registry and raises R's interrupt (see run_parallel). Steps
// whose cost grows with the table call it between slices of their work,
// through vx_poll_every.
void vx_poll_interrupt(void);
// Units (cells, values, bytes / 8) of single-threaded work between two polls:
// a few milliseconds of work.
enum { VX_POLL_UNITS = 1 << 20 };
// Counts `units` of work done into *budget and polls when a slice is full.
static inline void vx_poll_every(int64_t *budget, int64_t units) {
  *budget += units;
  if (*budget >= VX_POLL_UNITS) {
    *budget = 0;
    vx_poll_interrupt();
  }
}

// Polls at every VX_POLL_UNITS-th step k of a loop over single values.
static inline void vx_poll_at(int64_t k) {
  if ((k & (VX_POLL_UNITS - 1)) == VX_POLL_UNITS - 1) vx_poll_interrupt();
}

// memcpy in slices, polling for an interrupt between them.
void vx_copy(void *dst, const void *src, size_t bytes);
// memset to 0 in slices, polling between them. A new block of working memory
// is given its pages this way before a pass that scatters writes over it:
// the first touch of hundreds of megabytes takes a large share of a second
// on a busy machine, and the pass itself could poll only between whole
// rows.
void vx_zero(void *dst, size_t bytes);

// Registry block for `count` elements of `size` bytes each. The byte size is
// computed in 64 bits; a negative count or a size that does not fit raises
// "Array size too large." after releasing the registry.
void *safe_array(int64_t count, size_t size);

// Distance result shared by beta diversity and UniFrac (beta.cpp).
//
// Pairs (a, b), a < b, are numbered in R's "dist" order; pair numbers are
// 1-based. For n samples there are n (n - 1) / 2 pairs, computed in 64 bits.
int64_t dist_n_pairs(int n);
// Allocates and protects (one protect) a "dist" vector for n samples with the
// attributes class, Size, Diag, Upper and Labels, in that order.
SEXP new_dist_result(int n, SEXP labels);
// Checks every listed pair number against 1..n_pairs on the calling thread;
// raises a clear error for 0, negative, NA or too large numbers.
void check_pair_numbers(SEXP pairs, int64_t n_pairs);
// A contiguous range of pair numbers: the unit in which all-pairs work is
// split into blocks. It arrives as `pairs` in the form c(first, last), a
// double vector of class "vornix_pair_range", and the result is then a plain
// double vector of the last - first + 1 distances, in "dist" order.
int is_pair_range(SEXP pairs);
// Reads and checks a pair range against 1..n_pairs (first <= last); raises
// a clear error otherwise.
void read_pair_range(SEXP pairs, int64_t n_pairs, int64_t *first, int64_t *last);
// The distinct numbers of a checked pair list, in first-seen order (a pair
// listed twice is computed once, by one writer). `dist` must be all NA; the
// elements of the listed pairs are set to 0 as markers.
int64_t *distinct_pairs(SEXP list, double *dist, int64_t *n_out);
// ---- tiles of pairs (beta.cpp) ----
//
// The distance kernels that compute pairs in tiles of `side` x `side`
// samples (block row bi: samples a, block column bj >= bi: samples b, a < b)
// share one plan of the requested pairs: all pairs, a range of positions
// (the unit in which all-pairs work is split over processes), or a list of
// distinct pairs grouped by tile. Tiles are handed out by number,
// 0 .. n_work - 1.
enum { VX_ALL_PAIRS, VX_PAIR_RANGE, VX_LISTED_PAIRS };
typedef struct {
  int mode;                // VX_ALL_PAIRS, VX_PAIR_RANGE or VX_LISTED_PAIRS
  int side;                // samples per tile side
  int n_samples;
  int n_side;              // tiles per side of the full matrix
  int64_t first, last;     // all pairs and range: positions (0-based, inclusive)
  int64_t n_work;          // tiles to compute
  int bi_lo;               // all pairs and range: the first tile row
  int64_t *row_first;      // tiles before tile row bi_lo + r (and a sentinel)
  const uint64_t *listed;  // listed: the pairs as (a << 32 | b), grouped by tile
  const int64_t *at;       // listed: offsets of the groups (n_work + 1)
} tile_plan;
// All pairs (mode VX_ALL_PAIRS) or the positions first..last (VX_PAIR_RANGE):
// every tile of the tile rows that hold them, row by row.
void plan_tile_rows(tile_plan *p, int mode, int n_samples, int side, int64_t first,
                    int64_t last);
// Listed pairs: the n distinct pair numbers of `list`.
void plan_tile_list(tile_plan *p, int n_samples, int side, const int64_t *list, int64_t n);
// A checked list of pair numbers that counts up by one: its first and last
// number (1-based); the result's other pairs are then set NA by
// fill_outside_run.
int pair_list_run(SEXP list, int64_t *first, int64_t *last);
void fill_outside_run(double *dist, int64_t n_pairs, int64_t first, int64_t last);
// Listed pairs, as a range when they are one run of pair numbers, else as
// plan_tile_list.
void plan_listed(tile_plan *p, int n_samples, int side, const int64_t *list, int64_t n);
// Tile t: its block row and column and, in listed mode, its pairs (else
// NULL). *cursor (0 at the start of a worker) follows the tile rows of
// increasing t, so that a worker's lookups cost O(1) each.
static inline void plan_tile(const tile_plan *p, int64_t t, int *cursor, int *bi, int *bj,
                             const uint64_t **lst, int64_t *nl) {
  if (p->mode == VX_LISTED_PAIRS) {
    *lst = p->listed + p->at[t];
    *nl = p->at[t + 1] - p->at[t];
    *bi = (int)((*lst)[0] >> 32) / p->side;
    *bj = (int)((*lst)[0] & 0xffffffffu) / p->side;
  } else {
    while (p->row_first[*cursor + 1] <= t) ++*cursor;
    *bi = p->bi_lo + *cursor;
    *bj = *bi + (int)(t - p->row_first[*cursor]);
    *lst = NULL;
    *nl = 0;
  }
}
// Worker `tid`'s share of the plan's tiles, f(bi, bj, lst, nl) for each. Tiles
// are handed out one at a time from the shared counter `next` (0 before the
// workers start) rather than by a fixed stride: on a machine busy with other
// work a thread that gets less time does not hold up the others, and which
// thread computes a tile changes nothing in it. The cancel flag is read
// between tiles and each tile counts as one unit of progress.
// A lambda passed to each_tile that must be compiled into its caller, for
// the caller's instruction set.
#define ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
template <class F>
static inline __attribute__((always_inline)) void each_tile(const tile_plan *p,
                                                            std::atomic<int64_t> *next, int tid,
                                                            F f) {
  int cursor = 0;
  for (int64_t t; (t = next->fetch_add(1, std::memory_order_relaxed)) < p->n_work;) {
    if (vx_cancelled()) return;
    int bi, bj;
    const uint64_t *lst;
    int64_t nl;
    plan_tile(p, t, &cursor, &bi, &bj, &lst, &nl);
    f(bi, bj, lst, nl);
    vx_tick(tid, 1);
  }
}
// The requested pairs of tile (bi, bj), as `lanes`-sample panels of its
// columns (at most 16 panels): need[r] has bit q set when row r of the block pairs with a
// sample of panel q; without a list, row r's requested columns are
// lo[r] <= b < hi[r]. Returns the union of need[].
unsigned tile_needs(const tile_plan *p, int bi, int bj, const uint64_t *lst, int64_t nl,
                    int lanes, uint16_t *need, int *lo, int *hi);

// 0-based position of the pair (a, a + 1) in the result: the start of column
// a of the lower triangle, whose columns hold n - 1, n - 2, ... pairs.
static inline int64_t dist_col_start(int64_t a, int64_t n) { return a * n - a * (a + 1) / 2; }
// 0-based position of the pair (a, b), a < b, of n samples is
// dist_pair_base(a, n) + b.
static inline int64_t dist_pair_base(int64_t a, int64_t n) { return dist_col_start(a, n) - a - 1; }
// Decodes 1-based pair number p of n samples into a < b (0-based). The
// column comes from the quadratic start(a) <= p - 1 in closed form and is
// then corrected by whole steps, so the cost does not grow with a.
static inline void decode_pair(int64_t p, int n, int *a, int *b) {
  const int64_t k = p - 1;
  const double m = 2.0 * (double)n - 1;
  double disc = m * m - 8.0 * (double)k;
  if (!(disc > 0)) disc = 0;
  int64_t aa = (int64_t)((m - sqrt(disc)) / 2);
  if (aa > (int64_t)n - 2) aa = (int64_t)n - 2;
  if (aa < 0) aa = 0;
  while (aa > 0 && dist_col_start(aa, n) > k) aa--;
  while (aa + 1 <= (int64_t)n - 2 && dist_col_start(aa + 1, n) <= k) aa++;
  *a = (int)aa;
  *b = (int)(aa + 1 + (k - dist_col_start(aa, n)));
}

// ---- tree record helpers (tree.cpp) ----
// Raises an error unless the taxa 0..n_otus - 1 of a table all name tips of
// the tree that new_vxtree built from the phylo list `tree`.
void check_tree_taxa(SEXP tree, const vxtree *t, int n_otus);

#endif  // VORNIX_H
