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

// Call frame and allocation registry (frame.cpp). Each call has a registry
// of its own: init_n_ptrs makes the running call's, the others work on it,
// and it is released, blocks and all, when the call's .Call ends (returned,
// failed or interrupted) at the latest. A call started from R code that
// another call runs (its progress bar, a finalizer) never touches the
// other's blocks.
void init_n_ptrs(int n);
void *safe_malloc(uint64_t size);
int is_safe_ptr(const void *p);
void free_one(void *p);
void *maybe_free_one(void *p);
void free_all(void);
// Registries alive (the running call's and those of the calls it was
// started from) and the blocks they hold.
void vx_registry_stats(int *calls, int *blocks);
void run_parallel(worker_fn worker, int n_threads, int n_items, void *ctx = nullptr);
// Cooperative cancellation and progress of long calls. While run_parallel's
// workers run, the calling thread watches for a user interrupt; on one it
// sets the cancel flag, which workers read between work units (a sample, a
// column of pairs, a tile) and then return early; the calling thread joins
// every thread, releases the call's registry and raises R's interrupt. A
// worker that is not cancelled computes exactly what it would without these
// calls. Flag and progress counters belong to one run_parallel (a worker
// finds its own run's), so a call started from another's progress bar
// neither resets nor cancels the other's.
int vx_cancelled(void);
// Worker `tid` has finished `n` more work units (for the progress bar).
void vx_tick(int tid, int64_t n);
// Total work units of the next run_parallel call (default: its n_items).
void vx_set_units(int64_t total);
// A call that runs many run_parallel (repeated rarefaction) shows one bar:
// the runs from now on fill part `base` (0-based) of `total` parts.
void vx_progress_span(int64_t base, int64_t total);
// Shows `done` of `total` units on the bar now, from the calling thread
// between runs (a failing bar is dropped, as in run_parallel).
void vx_progress_report(int64_t done, int64_t total);
// Marks of the registry: vx_release_since(mark) frees every block taken
// since vx_mark() returned `mark`, and no other; marks nest. A call that
// repeats a computation releases each round's blocks this way.
int64_t vx_mark(void);
void vx_release_since(int64_t mark);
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
// Repeated rarefaction (rarefied.cpp): the arguments of the plain entry,
// then the depth, the number of draws, the seed of the first draw and the
// 0-based samples kept; the mean over the draws.
SEXP C_beta_rarefied(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm, SEXP pairs,
                     SEXP n_threads, SEXP pseudocount, SEXP extra, SEXP depth, SEXP iterations,
                     SEXP seed, SEXP kept);
SEXP C_unifrac_rarefied(SEXP algorithm, SEXP matrix, SEXP tree, SEXP margin, SEXP pairs,
                        SEXP n_threads, SEXP alpha, SEXP depth, SEXP iterations, SEXP seed,
                        SEXP kept);
// Also the divisor of each index's values (NA: none); a list of the means
// and of the standard deviations over the draws, a vector per index.
SEXP C_alpha_rarefied(SEXP codes, SEXP matrix, SEXP margin, SEXP norms, SEXP n_threads,
                      SEXP extras, SEXP divisors, SEXP depth, SEXP iterations, SEXP seed,
                      SEXP kept);
SEXP C_unifrac(SEXP algorithm, SEXP matrix, SEXP tree, SEXP margin,
               SEXP pairs, SEXP n_threads, SEXP alpha);
SEXP C_rarefy(SEXP matrix, SEXP depth, SEXP seed, SEXP margin,
              SEXP n_threads);
SEXP C_read_tree(SEXP newick, SEXP underscores);
// Rarefaction curves (rarecurve.cpp)
SEXP C_rarecurve(SEXP matrix, SEXP margin, SEXP depths, SEXP step, SEXP se,
                 SEXP n_threads);
SEXP C_pcoa_dist(SEXP dist, SEXP block, SEXP centring, SEXP n_threads);
// The packed distances of some samples of a "dist", in the order chosen
// (pairs.cpp).
SEXP C_dist_subset(SEXP dist, SEXP n, SEXP pick, SEXP n_threads);
SEXP C_pthreads(void);
SEXP C_check_interrupt(void);
// Position (1-based, a double) of the first finite value of a double vector
// that is not a whole number; 0 when there is none.
SEXP C_first_fraction(SEXP values);
// The numbers of the "data" array of a BIOM 1.0 (JSON) table (biom.cpp).
SEXP C_json_arrays(SEXP bytes, SEXP open);
// Tests on distances (dist_tests.cpp)
SEXP C_centroid_dist(SEXP dist, SEXP groups, SEXP n_threads);
SEXP C_centroid_chunks(SEXP n);
SEXP C_centroid_rows(SEXP vals, SEXP rows, SEXP n, SEXP groups, SEXP cuts, SEXP part,
                     SEXP n_threads);
SEXP C_centroid_finish(SEXP sums, SEXP groups);
SEXP C_mantel_cross(SEXP x, SEXP y, SEXP means, SEXP perm, SEXP n_threads);
SEXP C_permanova_ss(SEXP dist, SEXP q, SEXP groups, SEXP perm, SEXP n_threads);
SEXP C_permanova_finish(SEXP sums, SEXP n, SEXP one_factor);
SEXP C_permanova_rows(SEXP vals, SEXP rows, SEXP n, SEXP q, SEXP groups, SEXP perm, SEXP sums,
                      SEXP n_threads);
// Tests of groups and the taxa behind them (group_tests.cpp): the
// within-group sums of ANOSIM and MRPP, and SIMPER's sums per taxon.
SEXP C_group_sums(SEXP vals, SEXP n, SEXP groups, SEXP weights, SEXP perm, SEXP n_threads);
SEXP C_simper(SEXP matrix, SEXP margin, SEXP groups, SEXP perms, SEXP n_threads);
SEXP C_rank_ties(SEXP values, SEXP order);
// Distances on disk (disk.cpp): the fingerprint of a call's inputs, the
// checksums of blocks of values, the product of a block of packed squared
// distances with a block of vectors, and the discarding of the writes of a
// file that cannot be written.
SEXP C_disk_discard(SEXP path);
SEXP C_disk_fingerprint(SEXP x);
SEXP C_disk_checksum(SEXP vals, SEXP count, SEXP first, SEXP block_pairs, SEXP single,
                     SEXP acc);
SEXP C_disk_product(SEXP dist, SEXP first, SEXP n, SEXP x, SEXP n_threads);
SEXP C_draw_permutations(SEXP n, SEXP nperm);
SEXP C_group_f_perm(SEXP resid, SEXP groups, SEXP perm, SEXP n_threads);
// Ordination (ordination.cpp): non-metric multidimensional scaling from
// every start of an array, the monotone regression of one configuration,
// and the sums of metaMDS's scaling of a result.
SEXP C_nmds(SEXP dist, SEXP starts, SEXP control, SEXP n_threads);
SEXP C_nmds_fit(SEXP dist, SEXP points, SEXP n_threads);
SEXP C_nmds_scale(SEXP dist, SEXP points, SEXP threshold);
// Dispersion (spatial medians, pairwise t statistics) and the Mantel test on
// gathered pairs (dist_tests.cpp).
SEXP C_gower_matrix(SEXP dist, SEXP n_threads);
SEXP C_spatial_median(SEXP vectors, SEXP cols, SEXP scale, SEXP npos, SEXP groups,
                      SEXP n_threads);
SEXP C_group_moments(SEXP y, SEXP groups, SEXP perm, SEXP n_threads);
SEXP C_mantel_gather(SEXP n, SEXP xcode, SEXP ycode, SEXP xval, SEXP yval, SEXP method,
                     SEXP perm, SEXP n_threads);
// Sets (a function) or clears (NULL) the progress callback f(done, total).
SEXP C_set_progress(SEXP fn);
// The name table of every measure family (measures.cpp).
SEXP C_measures(void);

}  // extern "C"

// ---- measure codes (measures.cpp holds their names and properties) ----
//
// Every measure is chosen by a small integer code that R passes to an entry;
// these codes are fixed. The name table of each family (C_measures) is the
// only place that maps names to them, so R writes no code of its own.
enum normalization_code {
  NORM_NONE = 0, NORM_PERCENT = 1, NORM_CLR = 2, NORM_UNIT = 3, NORM_BINARY = 4,
  NORM_RCLR = 5
};
enum beta_code {
  BETA_BHATTACHARYYA = 1, BETA_BRAY = 2, BETA_CANBERRA = 3, BETA_CHEBYSHEV = 4,
  BETA_CLARK = 6, BETA_DIVERGENCE = 7, BETA_EUCLIDEAN = 8, BETA_GOWER = 9,
  BETA_HAMMING = 10, BETA_HORN = 11, BETA_JACCARD = 12, BETA_JSD = 13,
  BETA_LORENTZIAN = 14, BETA_MANHATTAN = 15, BETA_MINKOWSKI = 16, BETA_MORISITA = 17,
  BETA_MOTYKA = 18, BETA_OCHIAI = 19, BETA_RUZICKA = 20, BETA_SORENSEN = 21,
  BETA_SQUARED_CHISQ = 22, BETA_SQUARED_CHORD = 23, BETA_WAVE_HEDGES = 24
};
enum alpha_code {
  ALPHA_ACE = 1, ALPHA_BERGER_PARKER = 2, ALPHA_BRILLOUIN = 3, ALPHA_CHAO1 = 4,
  ALPHA_FAITH = 5, ALPHA_FISHER = 6, ALPHA_INV_SIMPSON = 7, ALPHA_MARGALEF = 8,
  ALPHA_MCINTOSH = 9, ALPHA_MENHINICK = 10, ALPHA_OBSERVED = 11, ALPHA_SHANNON = 12,
  ALPHA_SIMPSON = 13, ALPHA_SQUARES = 14, ALPHA_CHAO1_BC = 15, ALPHA_HILL = 16,
  ALPHA_PIELOU_E = 17, ALPHA_SIMPSON_E = 18, ALPHA_HEIP_E = 19, ALPHA_MCINTOSH_E = 20,
  ALPHA_STRONG = 21, ALPHA_GOODS_COVERAGE = 22
};
enum unifrac_code {
  UNIFRAC_UNWEIGHTED = 1, UNIFRAC_WEIGHTED = 2, UNIFRAC_NORMALIZED = 3,
  UNIFRAC_GENERALIZED = 4, UNIFRAC_VARIANCE_ADJUSTED = 5
};
// Names of codes for messages (measures.cpp): the measure's name, the
// variant's label; "?" for an unknown code.
const char *beta_name(int code);
const char *unifrac_name(int code);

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

// Reads the 1-based integer groups of n samples on the calling thread
// (dist_tests.cpp): the 0-based group of every sample and the size of every
// group, in registry blocks; returns the number of groups (the largest group
// number). Raises a clear error on codes outside 1..n. With `left_out`,
// group 0 marks samples left out: their code is the number of groups, and
// their count follows the sizes.
int group_data(SEXP groups, int n, int **code, double **size, bool left_out = false);

// One-factor within-group sums of packed values, unsquared, weighted per
// group, for the identity and every permutation (dist_tests.cpp): the
// (nperm + 1) x 1 matrix, protected once. Memory from the running call's
// registry.
SEXP one_factor_sums(const double *vals, int n, SEXP groups, const double *weight, SEXP perm,
                     int n_threads);

// Registry block for `count` elements of `size` bytes each. The byte size is
// computed in 64 bits; a negative count or a size that does not fit raises
// "Array size too large." after releasing the registry.
void *safe_array(int64_t count, size_t size);

// ---- distance results and pairs (pairs.cpp) ----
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
// Offers the 2 MiB-aligned interior of a large fresh block to the kernel as
// huge pages (advice only; where the system has none, nothing changes).
void vx_advise_huge_pages(void *p, int64_t bytes);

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

// The pairs one call computes: all pairs (`pairs` R NULL), a range of pair
// numbers (see is_pair_range), or a list of pair numbers, whose other pairs
// are NA in the result. A list whose distinct numbers are one run of
// consecutive numbers runs as that range, into the full result.
enum { VX_ALL_PAIRS, VX_PAIR_RANGE, VX_LISTED_PAIRS };
typedef struct {
  int mode;            // VX_ALL_PAIRS, VX_PAIR_RANGE or VX_LISTED_PAIRS
  int own_vector;      // the result is a plain vector of a pair range
  SEXP arg;            // the `pairs` argument
  int n_samples;
  int64_t n_pairs;     // of the full result
  int64_t first, last; // all pairs and ranges: 1-based pair numbers
  int64_t *listed;     // listed: the distinct pair numbers, ascending
  int64_t n_items;     // pairs to compute
  double *dist;        // the result's elements
  int64_t out_offset;  // the distance of pair p goes to dist[p - 1 - out_offset]
} pair_set;
// Reads and checks `pairs` on the calling thread (before any worker runs:
// pair numbers index the result).
void read_pairs(pair_set *s, SEXP pairs, int n_samples);
// Allocates and protects (one protect) the result of the pairs: a "dist"
// object, or a plain vector for a pair range. Listed pairs are made
// distinct and ascending, and the result is NA but for them.
SEXP pairs_result(pair_set *s, SEXP labels);

// Blocks of consecutive pair numbers, the work units of kernels that take
// one pair at a time: block j holds the pairs first + j * per_block, ...
// (all pairs and ranges) or run j of the listed pairs (each run cut into
// blocks of at most per_block pairs).
typedef struct {
  int64_t per_block, n_blocks;
  int64_t first, last;
  const int64_t *run_first, *run_count;  // listed pairs; NULL otherwise
} block_plan;
void plan_blocks(block_plan *b, const pair_set *s, int64_t per_block);
static inline void block_at(const block_plan *b, int64_t j, int64_t *p0, int64_t *count) {
  if (b->run_first == NULL) {
    *p0 = b->first + j * b->per_block;
    *count = b->last - *p0 + 1 < b->per_block ? b->last - *p0 + 1 : b->per_block;
  } else {
    *p0 = b->run_first[j];
    *count = b->run_count[j];
  }
}

// Tiles of `side` x `side` samples (block row bi: samples a, block column
// bj >= bi: samples b, a < b), the work units of kernels that take many
// pairs at once: every tile of the tile rows that hold all pairs or a
// range, or the listed pairs grouped by tile. Tiles are handed out by
// number, 0 .. n_work - 1.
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
void plan_tiles(tile_plan *p, const pair_set *s, int side);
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
// The requested pairs of tile (bi, bj), as `lanes`-sample panels of its
// columns (at most 16 panels): need[r] has bit q set when row r of the block pairs with a
// sample of panel q; without a list, row r's requested columns are
// lo[r] <= b < hi[r]. Returns the union of need[].
unsigned tile_needs(const tile_plan *p, int bi, int bj, const uint64_t *lst, int64_t nl,
                    int lanes, uint16_t *need, int *lo, int *hi);

// ---- verbose mode ----
//
// With options(vornix.verbose = TRUE) a distance call prints, from the
// calling thread before its workers start, which path it takes (merge or
// tiles, kernel, threads, work units), so that a question of speed can be
// answered by its user. The option is read on the calling thread.
int vx_verbose(void);
// "portable", "AVX2" or "AVX-512".
const char *vx_kernel_name(int kernel);
// One line on the pairs of a call (after pairs_result).
void vx_say_pairs(const pair_set *s);

// ---- thread policy ----
//
// How many workers for `units` work units: the threads asked for (at least
// one), but no more than there are units, since a worker without a unit
// would only idle. Work is dealt in one of two ways: units of equal cost
// (samples, panels, blocks of pairs) go by a fixed stride, unit j to worker
// j mod n_threads (each_unit); units of uneven cost (tiles) are handed out
// one at a time from a counter shared by the call's workers (each_tile),
// so that on a busy machine a thread that gets less time does not hold up
// the others. Which worker computes a unit never changes its result.
int vx_workers(int n_threads, int64_t units);
// Worker `tid` of `nt`: f(j) for its units j, reading the cancel flag
// before each and counting each as one unit of progress.
template <class F>
static inline __attribute__((always_inline)) void each_unit(int64_t n_units, int tid, int nt,
                                                            F f) {
  for (int64_t j = tid; j < n_units; j += nt) {
    if (vx_cancelled()) return;
    f(j);
    vx_tick(tid, 1);
  }
}
// A lambda passed to each_tile that must be compiled into its caller, for
// the caller's instruction set.
#define ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
// Worker `tid`'s share of the plan's tiles, f(bi, bj, lst, nl) for each,
// from the shared counter `next` (0 before the workers start).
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

// ---- computations on a loaded table (beta.cpp, unifrac.cpp, alpha.cpp) ----
//
// Each is set up once for a table and then run on any set of pairs (the
// pair set's dist and out_offset say where the distances go). Their blocks
// are registry blocks, released by the caller (free_all, or
// vx_release_since for a repeated computation).
struct beta_job;
beta_job *beta_job_new(vxmatrix *m, int code, int norm_code, double pseudocount, SEXP extra,
                       int n_threads);
void beta_job_run(beta_job *j, const pair_set *ps, int n_threads, bool verbose);
struct unifrac_job;
unifrac_job *unifrac_job_new(const vxmatrix *m, const vxtree *t, int code, double alpha);
void unifrac_job_run(unifrac_job *j, const pair_set *ps, int n_threads, bool verbose);
// The one normalization of the indices of a call (alpha.cpp); a clear
// error when they ask for different ones.
int shared_normalization(const int *norm, int n_index);
void alpha_values(vxmatrix *m, int n_index, const int *code, const int *norm, int norm_code,
                  SEXP extras, int n_threads, double *const *out);

// ---- rarefaction of one sample (rarefy.cpp) ----
//
// The total of a sample's n values with which the depth is compared: the
// sum truncated (dense_rule: base matrices, "dgeMatrix") or the sum of the
// truncations (the sparse classes), both to their low 32 bits.
uint32_t rarefy_total(const double *v, int n, int dense_rule);
// Draws a sample of n values in visiting order down to `depth` individuals
// from its own stream (seed, stream), as C_rarefy does; a sample whose total
// does not exceed the depth is copied. Returns the values not 0.
int rarefy_sample(const double *in, double *out, int n, uint32_t total, uint32_t depth,
                  int64_t seed, int stream);

// ---- tree record helpers (tree.cpp) ----
// Raises an error unless the taxa 0..n_otus - 1 of a table all name tips of
// the tree that new_vxtree built from the phylo list `tree`.
void check_tree_taxa(SEXP tree, const vxtree *t, int n_otus);

// ======== lanes: the vector toolkit of the distance kernels ========
//
// For the translation units that define VX_LANES before including this
// header (the distance kernels of beta diversity and UniFrac). A formula is
// written once for vectors of 2, 4 or 8 doubles (lanes) and compiled for the
// baseline instruction set (the portable kernels, in the vectors that
// baseline holds in its registers: 2 lanes with SSE2 or NEON, 4 with AVX)
// and, on x86-64 with GCC or clang, again for AVX2 (4 lanes) and AVX-512
// (8 lanes) (vx_dispatch): the same IEEE operations on the same values,
// each lane its own chain, so every kernel gives the same bits.
// vx_widest_kernel() is the one switch that chooses among them, popcount
// included.
#ifdef VX_LANES
// Products and sums are kept as written: a fused multiply-add would change
// the last bit of some distances and make them depend on the kernel.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
// The lane vectors are passed by value only between functions of one
// translation unit compiled for one instruction set (the formulas are
// inlined into each kernel); none crosses a library boundary.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <string.h>
#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

// Steps and merge steps are the innermost loops: always inlined.
#define VX_INLINE inline __attribute__((always_inline))
// Loops over the lanes and rows of a step are unrolled fully.
#if defined(__clang__)
#define VX_UNROLL _Pragma("unroll 8")
#elif defined(__GNUC__)
#define VX_UNROLL _Pragma("GCC unroll 8")
#else
#define VX_UNROLL
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define VX_WIDE_KERNELS 1
#endif
// GCC's AVX-512 kernels select lanes through mask registers (km below);
// clang derives those from the plain vector compares.
#if defined(VX_WIDE_KERNELS) && !defined(__clang__)
#define VX_MASK_REGISTERS 1
#endif

typedef double v2d __attribute__((vector_size(16)));  // 2 lanes
typedef double vd __attribute__((vector_size(32)));   // 4 lanes
typedef decltype(vd{} != vd{}) vm;                     // its mask: all bits set or clear
typedef double v8d __attribute__((vector_size(64)));  // 8 lanes: AVX-512 kernels only
typedef decltype(v8d{} != v8d{}) vm8;
// The lanes of the portable kernels: the widest vector of the baseline
// instruction set. A wider one would not live in registers: the compiler
// keeps it in memory and splits every operation.
#if defined(__AVX__)
typedef vd vx_base_lanes;
#else
typedef v2d vx_base_lanes;
#endif
// Vector registers of the portable kernels: 32 on arm64, 16 on x86-64.
#if defined(__aarch64__)
enum { VX_BASE_REGISTERS = 32 };
#else
enum { VX_BASE_REGISTERS = 16 };
#endif
template <class V>
struct width {
  enum { value = sizeof(V) / sizeof(double) };
};
// The mask of lane vector V: 64-bit lanes, all bits set or clear.
template <class V>
using mask_of = decltype(V{} != V{});

// ---- loads ----
template <class V>
static VX_INLINE V load_lanes(const double *p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}
// *p in every lane.
template <class V>
static VX_INLINE V bcast_lanes(const double *p) {
  const double x = *p;
  V v;
  for (int l = 0; l < width<V>::value; l++) v[l] = x;
  return v;
}
// A broadcast load for 4 lanes: the arrays it reads are padded so that the
// 4-lane read stays inside them.
template <>
VX_INLINE vd bcast_lanes<vd>(const double *p) {
#if defined(__clang__)
  vd v = load_lanes<vd>(p);
  return __builtin_shufflevector(v, v, 0, 0, 0, 0);
#else
  return __builtin_shuffle(load_lanes<vd>(p), vm{0, 0, 0, 0});
#endif
}
template <class V>
static VX_INLINE double lane(V v, int l) { return v[l]; }
template <class V>
static VX_INLINE V one() { return V{} + 1.0; }

// ---- selects: exact, without a branch ----
// mask: all bits set (take x) or none (take y). A branch would mispredict on
// data-dependent choices; on x86-64 the mask is applied in a vector
// register, where the value already is.
static VX_INLINE double pick_mask(int64_t mask, double x, double y) {
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128d m = _mm_castsi128_pd(_mm_cvtsi64_si128(mask));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(m, _mm_set_sd(x)), _mm_andnot_pd(m, _mm_set_sd(y))));
#else
  uint64_t ux, uy;
  memcpy(&ux, &x, sizeof ux);
  memcpy(&uy, &y, sizeof uy);
  const uint64_t r = (ux & (uint64_t)mask) | (uy & ~(uint64_t)mask);
  double d;
  memcpy(&d, &r, sizeof d);
  return d;
#endif
}
static VX_INLINE double pick(bool c, double x, double y) { return pick_mask(-(int64_t)c, x, y); }
// x in the lanes where c is set, else y.
template <class V>
static VX_INLINE V pick(mask_of<V> c, V x, V y) {
  typedef mask_of<V> M;
  return (V)(((M)x & c) | ((M)y & ~c));
}
// x in the lanes where m is set, else +0.
template <class V>
static VX_INLINE V sel(mask_of<V> m, V x) { return (V)((mask_of<V>)x & m); }
template <class M>
static VX_INLINE bool any(M m) {
  int64_t a = 0;
  VX_UNROLL
  for (int l = 0; l < (int)(sizeof(M) / sizeof(int64_t)); l++) a |= m[l];
  return a != 0;
}
template <class V>
static VX_INLINE mask_of<V> nz(V x) { return x != 0; }
template <class V>
static VX_INLINE mask_of<V> positive(V x) { return x > 0; }
// x with f(l) in the lanes l where m is set.
template <class V, class F>
static VX_INLINE V lanes_where(mask_of<V> m, V x, F f) {
  for (int l = 0; l < width<V>::value; l++)
    if (m[l]) x[l] = f(l);
  return x;
}

// ---- bits and arithmetic ----
static VX_INLINE double absv(double x) { return fabs(x); }
template <class V>
static VX_INLINE V absv(V x) {
  typedef mask_of<V> M;
  return (V)((M)x & ~(M{} + INT64_MIN));
}
template <class V>
static VX_INLINE V bit_and(V x, V y) { return (V)((mask_of<V>)x & (mask_of<V>)y); }
template <class V>
static VX_INLINE V bit_xor(V x, V y) { return (V)((mask_of<V>)x ^ (mask_of<V>)y); }
static VX_INLINE double root(double x) { return sqrt(x); }
// Square roots of the lanes, correctly rounded as sqrt() is, in vector
// instructions where the baseline has them (sqrt() itself would test each
// lane for errno).
#if defined(__SSE2__) && defined(__x86_64__)
static VX_INLINE v2d root(v2d x) { return (v2d)_mm_sqrt_pd((__m128d)x); }
static VX_INLINE vd root(vd x) {
  const __m128d lo = _mm_sqrt_pd(__m128d{x[0], x[1]}), hi = _mm_sqrt_pd(__m128d{x[2], x[3]});
  return vd{lo[0], lo[1], hi[0], hi[1]};
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
static VX_INLINE v2d root(v2d x) { return (v2d)vsqrtq_f64((float64x2_t)x); }
static VX_INLINE vd root(vd x) {
  const v2d lo = root(v2d{x[0], x[1]}), hi = root(v2d{x[2], x[3]});
  return vd{lo[0], lo[1], hi[0], hi[1]};
}
#else
template <class V>
static VX_INLINE V root(V x) {
  for (int l = 0; l < width<V>::value; l++) x[l] = sqrt(x[l]);
  return x;
}
#endif
#if defined(VX_WIDE_KERNELS) && defined(__clang__)
// Eight lanes in clang's AVX-512 kernels: four SSE2 roots, which the
// back end may merge.
static VX_INLINE v8d root(v8d x) {
  const v2d r0 = root(v2d{x[0], x[1]}), r1 = root(v2d{x[2], x[3]});
  const v2d r2 = root(v2d{x[4], x[5]}), r3 = root(v2d{x[6], x[7]});
  return v8d{r0[0], r0[1], r1[0], r1[1], r2[0], r2[1], r3[0], r3[1]};
}
#endif
#ifdef VX_MASK_REGISTERS
// Eight lanes, expanded only in GCC's AVX-512 kernels: their masks are the
// mask registers' bits (compare, masked move and blend are exact selections
// of the lanes, as the bitwise ones on vm). Builtins rather than intrinsics,
// which could not be inlined into the target-neutral formulas.
struct km {
  unsigned char bits;
};
enum { VX_CMP_NEQ_UQ = 4, VX_CMP_GT_OQ = 30, VX_CUR_ROUNDING = 4 };
static VX_INLINE km operator&(km x, km y) { return km{(unsigned char)(x.bits & y.bits)}; }
static VX_INLINE km operator|(km x, km y) { return km{(unsigned char)(x.bits | y.bits)}; }
static VX_INLINE km nz(v8d x) {
  return km{__builtin_ia32_cmppd512_mask(x, v8d{}, VX_CMP_NEQ_UQ, 0xff, VX_CUR_ROUNDING)};
}
static VX_INLINE km positive(v8d x) {
  return km{__builtin_ia32_cmppd512_mask(x, v8d{}, VX_CMP_GT_OQ, 0xff, VX_CUR_ROUNDING)};
}
static VX_INLINE v8d sel(km m, v8d x) { return __builtin_ia32_movapd512_mask(x, v8d{}, m.bits); }
static VX_INLINE v8d pick(km m, v8d x, v8d y) {
  return __builtin_ia32_blendmpd_512_mask(y, x, m.bits);
}
static VX_INLINE bool any(km m) { return m.bits != 0; }
template <class F>
static VX_INLINE v8d lanes_where(km m, v8d x, F f) {
  for (unsigned b = m.bits; b; b &= b - 1) {
    int l = __builtin_ctz(b);
    x[l] = f(l);
  }
  return x;
}
static VX_INLINE v8d root(v8d x) {
  return __builtin_ia32_sqrtpd512_mask(x, x, -1, VX_CUR_ROUNDING);
}
#endif

// Where every lane is +-0 its square root is the lane itself: on sparse
// tables most steps are such, and a vector square root costs ten additions.
static VX_INLINE double root_sparse(double x) { return sqrt(x); }
template <class V>
static VX_INLINE V root_sparse(V x) {
  typedef decltype(V{} != V{}) M;
  const M z = x == 0;
  int64_t all = -1;
  VX_UNROLL
  for (int l = 0; l < width<V>::value; l++) all &= z[l];
  if (all != 0) return x;
  return root(x);
}

// ---- the tile driver ----
//
// The pairs of tile (bi, bj) (see tile_plan) advance together: a group of
// S::R rows against a panel of S::PANEL columns takes one step per element
// of a list (taxa, edges) that some of their samples hold, all R x PANEL
// pairs in vector lanes, and the list is walked in windows of the element
// range, in ascending order, so that a window's data serve all of the
// tile's steps from cache. Every pair adds its terms in the order of the
// elements; an element that neither of its samples holds adds +0 (or -0)
// to its sums, which leaves them unchanged. The driver owns the loops, the
// sums ([row][sum][S::SIDE lanes] in `acc`) and the write-out of the
// requested pairs; the step policy S owns the data of a window and the
// steps:
//   SIDE, PANEL, R, K (sums per pair), FINE (lists per row group rather
//     than per panel of rows);
//   windows(); window(w, need, cols): prepare window w (0: it holds
//     nothing, < 0: leave the tile unwritten); window_done(w);
//   panel_list(p0, q) or (FINE) group_list(i, i_end, p0, q): the list of
//     a step, its length returned; micro(n, i, q, acc): the steps;
//   finish(sums, i, j): the distance of pair (i, j).
template <class S>
static VX_INLINE void vx_tile(S &s, const tile_plan *p, int bi, int bj, const uint64_t *lst,
                              int64_t nl, double *acc, double *dist, int64_t out_offset) {
  enum { SIDE = S::SIDE, PANEL = S::PANEL, R = S::R, K = S::K, NP = SIDE / PANEL };
  static_assert(NP <= 16, "need[] holds a bit per panel of a block");
  const int n = p->n_samples;
  const int i0 = bi * SIDE, j0 = bj * SIDE;
  const int i_hi = i0 + SIDE < n ? i0 + SIDE : n;
  uint16_t need[SIDE];  // per row: the panels of block bj it pairs with
  int lo[SIDE], hi[SIDE];  // per row: its run of columns (all pairs, ranges)
  const unsigned cols = tile_needs(p, bi, bj, lst, nl, PANEL, need, lo, hi);
  if (cols == 0) return;
  memset(acc, 0, sizeof(double) * SIDE * K * SIDE);
  const int64_t n_windows = s.windows();
  for (int64_t w = 0; w < n_windows; w++) {
    const int go = s.window(w, need, cols);
    if (go < 0) return;
    for (int q = 0; go > 0 && q < NP; q++) {
      if (!(cols >> q & 1)) continue;
      const int jl = q * PANEL;
      for (int p0 = i0; p0 < i_hi; p0 += PANEL) {
        const int p1 = p0 + PANEL < i_hi ? p0 + PANEL : i_hi;
        unsigned g_all = 0;
        for (int r = p0; r < p1; r++) g_all |= need[r - i0];
        if (!(g_all >> q & 1)) continue;
        int m = 0;
        if (!S::FINE) {
          m = s.panel_list(p0, q);
          if (m == 0) continue;
        }
        for (int i = p0; i < p1; i += R) {
          unsigned g = 0;
          for (int r = i; r < i + R && r < p1; r++) g |= need[r - i0];
          if (!(g >> q & 1)) continue;
          if (S::FINE) {
            m = s.group_list(i, i + R < p1 ? i + R : p1, p0, q);
            if (m == 0) continue;
          }
          // Rows past the last sample read padding; their sums are not read.
          double *accs[R];
          for (int r = 0; r < R; r++) accs[r] = acc + (size_t)(i + r - i0) * K * SIDE + jl;
          s.micro(m, i, q, accs);
        }
      }
    }
    s.window_done(w);
  }

  double sums[K];
  if (lst == NULL) {
    for (int i = i0; i < i_hi; i++) {
      const double *ai = acc + (size_t)(i - i0) * K * SIDE;
      double *o = dist + (dist_pair_base(i, n) - out_offset);
      for (int j = lo[i - i0]; j < hi[i - i0]; j++) {
        for (int k = 0; k < K; k++) sums[k] = ai[k * SIDE + (j - j0)];
        o[j] = s.finish(sums, i, j);
      }
    }
  } else {
    for (int64_t e = 0; e < nl; e++) {
      const int i = (int)(lst[e] >> 32), j = (int)(lst[e] & 0xffffffffu);
      const double *ai = acc + (size_t)(i - i0) * K * SIDE;
      for (int k = 0; k < K; k++) sums[k] = ai[k * SIDE + (j - j0)];
      dist[dist_pair_base(i, n) + j - out_offset] = s.finish(sums, i, j);
    }
  }
}

// The tiles of a call as a kernel for vx_dispatch: worker `tid`'s share of
// c->plan (see each_tile, counter c->next_tile), each tile computed by the
// driver with the step policy S<T, V>(*c, bi, bj, row) on the worker's row
// of c->scratch, its pairs written to c->dist (offset c->out_offset).
template <template <class, class> class S>
struct vx_tiles {
  template <class T, class V>
  struct kernel {
    template <class C>
    static VX_INLINE void run(C *c, int tid) {
      char *row = c->scratch + (size_t)tid * c->scratch_row;
      each_tile(&c->plan, &c->next_tile, tid,
                [c, row](int bi, int bj, const uint64_t *lst, int64_t nl) ALWAYS_INLINE_LAMBDA {
                  S<T, V> s(*c, bi, bj, row);
                  vx_tile(s, &c->plan, bi, bj, lst, nl, (double *)row, c->dist, c->out_offset);
                });
    }
  };
};

// ---- per-CPU dispatch ----
//
// K<T, V>::run(c, tid) is a kernel (a worker's share of the work, c the
// call) for the policy T in lanes V. vx_dispatch runs it compiled for the
// instruction set `kernel` (vx_widest_kernel()): the baseline's lanes
// (vx_base_lanes) in the portable build, 4 in the AVX2 build, 8 in the
// AVX-512 build.
template <template <class, class> class K, class T, class C>
static void vx_run_portable(C *c, int tid) {
  K<T, vx_base_lanes>::run(c, tid);
}
#ifdef VX_WIDE_KERNELS
template <template <class, class> class K, class T, class C>
__attribute__((target("avx2"))) static void vx_run_avx2(C *c, int tid) {
  K<T, vd>::run(c, tid);
}
template <template <class, class> class K, class T, class C>
__attribute__((target("avx512f,avx512vl,avx512dq"))) static void vx_run_avx512(C *c, int tid) {
  K<T, v8d>::run(c, tid);
}
#endif
template <template <class, class> class K, class T, class C>
static inline void vx_dispatch(int kernel, C *c, int tid) {
#ifdef VX_WIDE_KERNELS
  if (kernel == VX_KERNEL_AVX512) return vx_run_avx512<K, T, C>(c, tid);
  if (kernel == VX_KERNEL_AVX2) return vx_run_avx2<K, T, C>(c, tid);
#else
  (void)kernel;
#endif
  vx_run_portable<K, T, C>(c, tid);
}

// ---- popcount ----
//
// The number of bits set in both x[w] and y[w], w < n: an integer count,
// exact in any order.
typedef int64_t (*vx_count_fn)(const uint64_t *, const uint64_t *, int64_t);
#if defined(__x86_64__) && !defined(__POPCNT__)
// The x86-64 baseline has no popcount instruction (the builtin becomes a
// library call per word): the bits are counted in the vector registers
// instead, two words per vector, by the halving sums of Knuth (TAOCP
// 7.1.3); each byte of a word's count is at most 8, so a few dozen words
// add up in the bytes before they need a wider sum.
static inline int64_t vx_count_both_portable(const uint64_t *x, const uint64_t *y, int64_t n) {
  typedef uint64_t v2u __attribute__((vector_size(16)));
  const v2u m1 = v2u{} + 0x5555555555555555u, m2 = v2u{} + 0x3333333333333333u;
  const v2u m4 = v2u{} + 0x0f0f0f0f0f0f0f0fu, m8 = v2u{} + 0x00ff00ff00ff00ffu;
  // The bytes of the counts of two words, 0 to 8 each.
  auto bytes = [&](int64_t w) ALWAYS_INLINE_LAMBDA {
    v2u a, b;
    memcpy(&a, x + w, sizeof a);
    memcpy(&b, y + w, sizeof b);
    v2u v = a & b;
    v -= (v >> 1) & m1;
    v = (v & m2) + ((v >> 2) & m2);
    return (v + (v >> 4)) & m4;
  };
  int64_t c = 0, w = 0;
  while (w + 2 <= n) {
    // Two independent sums of at most 15 words a lane, then one more pair
    // of words: at most 8 x 16 in a byte.
    const int64_t end = n - w >= 60 ? w + 60 : w + ((n - w) & ~(int64_t)3);
    v2u acc{}, acc1{};
    for (; w < end; w += 4) {
      acc += bytes(w);
      acc1 += bytes(w + 2);
    }
    if (end - w == 0 && n - w >= 2 && n - w < 4) {
      acc += bytes(w);
      w += 2;
    }
    acc = (acc & m8) + ((acc >> 8) & m8) + (acc1 & m8) + ((acc1 >> 8) & m8);
    acc += acc >> 16;
    acc += acc >> 32;
    c += (int64_t)((acc[0] & 0xffff) + (acc[1] & 0xffff));
  }
  for (; w < n; w++) c += __builtin_popcountll(x[w] & y[w]);
  return c;
}
#else
static inline int64_t vx_count_both_portable(const uint64_t *x, const uint64_t *y, int64_t n) {
  int64_t c = 0;
  for (int64_t w = 0; w < n; w++) c += __builtin_popcountll(x[w] & y[w]);
  return c;
}
#endif
#ifdef VX_WIDE_KERNELS
__attribute__((target("popcnt"))) static inline int64_t vx_count_both_popcnt(const uint64_t *x,
                                                                            const uint64_t *y,
                                                                            int64_t n) {
  // Four independent sums, so that the additions do not wait on each other.
  int64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, w = 0;
  for (; w + 4 <= n; w += 4) {
    c0 += __builtin_popcountll(x[w] & y[w]);
    c1 += __builtin_popcountll(x[w + 1] & y[w + 1]);
    c2 += __builtin_popcountll(x[w + 2] & y[w + 2]);
    c3 += __builtin_popcountll(x[w + 3] & y[w + 3]);
  }
  for (; w < n; w++) c0 += __builtin_popcountll(x[w] & y[w]);
  return (c0 + c1) + (c2 + c3);
}
#endif
// The counter for kernel `kernel`: every CPU with the vector kernels counts
// the bits of a word in one instruction.
static inline vx_count_fn vx_count_both(int kernel) {
#ifdef VX_WIDE_KERNELS
  if (kernel != VX_KERNEL_PORTABLE) return vx_count_both_popcnt;
#else
  (void)kernel;
#endif
  return vx_count_both_portable;
}
#endif  // VX_LANES

#endif  // VORNIX_H
