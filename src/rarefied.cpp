// Repeated rarefaction: distances and alpha diversity averaged over many
// rarefied draws of one table, in one call.
//
// Draw i (0-based here) is the table rarefy_counts() returns with seed
// `seed + i`, restricted to the samples kept (those not below the depth),
// and its distances or indices are those of the plain call on that table.
// Both hold by construction: every kept sample of the loaded table is drawn
// with rarefy_sample() from its own stream, into a working table that holds
// the drawn non-zero values in taxon order, which is the loaded form of
// rarefy_counts()' result; the computation of the plain call (beta_job,
// unifrac_job, alpha_values) then runs on it. The caller (R code) makes sure
// that each sample's stored values are in taxon order, which is the order in
// which rarefy_counts() visits them.
//
// Nothing of a draw is kept: its table is rewritten by the next, and its
// distances go through one buffer of at most BLOCK_PAIRS pairs, added into
// the result in draw order; the result is then divided by the number of
// draws once. So every mean is the sum over draws, in draw order, divided
// by their number, and is bitwise independent of the thread count.
#include "vornix.h"

#include <limits.h>
#include <math.h>
#include <string.h>

// Pairs of one draw computed before they are added into the sum: 64 MB.
enum { BLOCK_PAIRS = 1 << 23 };

// The loaded table, the kept samples and the working table of the draws.
typedef struct {
  const vxmatrix *m0;   // the table as loaded
  int n_kept;
  const int *kept;      // 0-based samples of m0 that are drawn, in order
  uint32_t *totals;     // per kept sample: its total by the class's rule
  int stream_base;      // 1 for "simple_triplet_matrix" (1-based samples)
  uint32_t depth;
  int64_t seed;         // the seed of the draw under way
  double *drawn;        // per stored value of m0: its drawn count
  int *count;           // per kept sample: its values not 0 after the draw
  vxmatrix *w;          // the drawn table: the kept samples
} draw_call;

static void *draw_worker(void *arg) {
  const worker_args *a = (const worker_args *)arg;
  draw_call *d = (draw_call *)a->ctx;
  const vxmatrix *m0 = d->m0;
  for (int i = a->tid; i < d->n_kept; i += a->n_threads) {
    if (vx_cancelled()) return NULL;
    const int s = d->kept[i], first = m0->pos[s], n = m0->pos[s + 1] - first;
    d->count[i] = rarefy_sample(m0->val + first, d->drawn + first, n, d->totals[i], d->depth,
                                d->seed, s + d->stream_base);
    vx_tick(a->tid, 1);
  }
  return NULL;
}

// The drawn values not 0, sample by sample, into the working table.
static void *pack_worker(void *arg) {
  const worker_args *a = (const worker_args *)arg;
  draw_call *d = (draw_call *)a->ctx;
  const vxmatrix *m0 = d->m0;
  vxmatrix *w = d->w;
  for (int i = a->tid; i < d->n_kept; i += a->n_threads) {
    if (vx_cancelled()) return NULL;
    const int s = d->kept[i];
    int o = w->pos[i];
    for (int k = m0->pos[s]; k < m0->pos[s + 1]; k++) {
      if (d->drawn[k] == 0) continue;
      w->otu[o] = m0->otu[k];
      w->val[o] = d->drawn[k];
      o++;
    }
  }
  return NULL;
}

// Loads `table` and sets up the draws: totals, working arrays and the
// working table of the kept samples (named as they are).
static void setup_draws(draw_call *d, SEXP table, SEXP margin, SEXP depth_arg, SEXP kept_arg) {
  const table_kind kind = table_kind_of(table);
  vxmatrix *m0 = new_vxmatrix(table, margin);
  d->m0 = m0;
  const int depth = Rf_asInteger(depth_arg);
  if (depth == NA_INTEGER || depth < 0)
    Rf_error("Invalid depth: it must be a non-negative whole number.");
  d->depth = (uint32_t)depth;
  d->stream_base = kind == TRIPLET_LIST ? 1 : 0;
  if (TYPEOF(kept_arg) != INTSXP) Rf_error("The kept samples must be an integer vector.");
  d->n_kept = checked_count(Rf_xlength(kept_arg), "kept samples");
  d->kept = INTEGER(kept_arg);
  int64_t nnz = 0;
  for (int i = 0; i < d->n_kept; i++) {
    const int s = d->kept[i];
    if (s < 0 || s >= m0->n_samples || (i > 0 && s <= d->kept[i - 1]))
      Rf_error("The kept samples must be ascending sample numbers of the table.");
    nnz += m0->pos[s + 1] - m0->pos[s];
  }
  const int dense_rule = kind == BASE_MATRIX || kind == DGE_MATRIX;
  d->totals = (uint32_t *)safe_array(d->n_kept, sizeof(uint32_t));
  for (int i = 0; i < d->n_kept; i++) {
    const int s = d->kept[i];
    d->totals[i] = rarefy_total(m0->val + m0->pos[s], m0->pos[s + 1] - m0->pos[s], dense_rule);
  }
  d->drawn = (double *)safe_array(m0->nnz, sizeof(double));
  d->count = (int *)safe_array(d->n_kept, sizeof(int));
  vxmatrix *w = (vxmatrix *)safe_malloc(sizeof(vxmatrix));
  memset(w, 0, sizeof *w);
  w->n_samples = d->n_kept;
  w->n_otus = m0->n_otus;
  w->pos = (int *)safe_array((int64_t)d->n_kept + 1, sizeof(int));
  w->otu = (int *)safe_array(nnz, sizeof(int));
  w->val = (double *)safe_array(nnz, sizeof(double));
  w->sample_names = R_NilValue;
  d->w = w;
}

// The names of the kept samples (R_NilValue when the table has none);
// protected.
static SEXP kept_names(const draw_call *d) {
  SEXP all = d->m0->sample_names;
  if (Rf_isNull(all)) return PROTECT(R_NilValue);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, d->n_kept));
  for (int i = 0; i < d->n_kept; i++) SET_STRING_ELT(out, i, STRING_ELT(all, d->kept[i]));
  return out;
}

// Draw `draw` (0-based) into the working table.
static void draw_table(draw_call *d, int64_t seed0, int draw, int n_threads) {
  d->seed = seed0 + draw;
  vx_set_units(d->n_kept);
  run_parallel(draw_worker, n_threads, d->n_kept, d);
  vxmatrix *w = d->w;
  w->pos[0] = 0;
  for (int i = 0; i < d->n_kept; i++) w->pos[i + 1] = w->pos[i] + d->count[i];
  w->nnz = w->pos[d->n_kept];
  w->clr = NULL;
  vx_set_units(d->n_kept);
  run_parallel(pack_worker, n_threads, d->n_kept, d);
}

static int draws_of(SEXP iterations) {
  const int n = Rf_asInteger(iterations);
  if (n == NA_INTEGER || n < 1) Rf_error("Invalid iterations: it must be a positive whole number.");
  return n;
}

// ---- distances ----

// The sum's blocks of pairs: the pairs of `all` cut into runs of at most
// BLOCK_PAIRS consecutive pair numbers, each written to `buf`.
static int64_t n_blocks_of(const pair_set *all) {
  if (all->n_items == 0) return 0;
  if (all->mode != VX_LISTED_PAIRS || all->listed == NULL)
    return (all->last - all->first) / BLOCK_PAIRS + 1;
  int64_t n = 1;
  for (int64_t e = 1, start = all->listed[0]; e < all->n_items; e++)
    if (all->listed[e] - start >= BLOCK_PAIRS) {
      n++;
      start = all->listed[e];
    }
  return n;
}

// Block b of `all` as a pair set of its own into `buf`; *cursor walks the
// listed pairs (0 at block 0).
static void block_pairs(const pair_set *all, int64_t b, int64_t *cursor, double *buf,
                        pair_set *out) {
  *out = *all;
  out->dist = buf;
  out->own_vector = 1;
  if (all->mode != VX_LISTED_PAIRS || all->listed == NULL) {
    out->mode = VX_PAIR_RANGE;
    out->listed = NULL;
    out->first = all->first + b * BLOCK_PAIRS;
    out->last = out->first + BLOCK_PAIRS - 1 < all->last ? out->first + BLOCK_PAIRS - 1 : all->last;
    out->n_items = out->last - out->first + 1;
  } else {
    const int64_t e0 = *cursor, start = all->listed[e0];
    int64_t e = e0 + 1;
    while (e < all->n_items && all->listed[e] - start < BLOCK_PAIRS) e++;
    *cursor = e;
    out->mode = VX_LISTED_PAIRS;
    out->listed = all->listed + e0;
    out->n_items = e - e0;
    out->first = start;
    out->last = all->listed[e - 1];
    // One run of consecutive numbers runs as that range, as pairs_result
    // makes it.
    if (out->last - out->first + 1 == out->n_items) out->mode = VX_PAIR_RANGE;
  }
  out->out_offset = out->first - 1;
}

typedef struct {
  const pair_set *block;
  double *sum;            // the result's elements
  int64_t sum_offset;     // pair p's sum is sum[p - 1 - sum_offset]
  const double *buf;
  double scale;           // the division at the end: 1 / nothing (add) or draws
  int divide;
} add_call;

enum { ADD_CHUNK = 1 << 16 };

static void *add_worker(void *arg) {
  const worker_args *a = (const worker_args *)arg;
  const add_call *c = (const add_call *)a->ctx;
  const pair_set *s = c->block;
  const int64_t n = s->n_items;
  for (int64_t j = (int64_t)a->tid * ADD_CHUNK; j < n; j += (int64_t)a->n_threads * ADD_CHUNK) {
    if (vx_cancelled()) return NULL;
    const int64_t end = j + ADD_CHUNK < n ? j + ADD_CHUNK : n;
    for (int64_t e = j; e < end; e++) {
      const int64_t p = s->listed != NULL ? s->listed[e] : s->first + e;
      double *x = c->sum + (p - 1 - c->sum_offset);
      if (c->divide)
        *x = *x / c->scale;
      else
        *x = *x + c->buf[p - 1 - s->out_offset];
    }
  }
  return NULL;
}

static void add_block(const pair_set *block, double *sum, int64_t sum_offset, const double *buf,
                      int n_threads) {
  add_call c = {block, sum, sum_offset, buf, 1.0, 0};
  const int64_t units = (block->n_items + ADD_CHUNK - 1) / ADD_CHUNK;
  run_parallel(add_worker, n_threads, units > INT_MAX ? INT_MAX : (int)units, &c);
}

// The shared path of the distance entries: the result of the pairs of the
// kept samples, then per draw its table and, per block of pairs, the
// computation of `run` (beta or UniFrac) added into the result.
typedef void (*setup_fn)(void *ctx, vxmatrix *w);
typedef void (*run_fn)(void *ctx, const pair_set *ps);

// *verbose: print the draws and, for the first block, the computation's path;
// cleared after it.
static SEXP mean_distances(draw_call *d, SEXP pairs_arg, int n_draws, int64_t seed0,
                           int n_threads, setup_fn setup, run_fn run, void *ctx, int *verbose) {
  pair_set all;
  read_pairs(&all, pairs_arg, d->n_kept);
  SEXP labels = kept_names(d);
  SEXP res = pairs_result(&all, labels);
  // The elements of all pairs or of a range start at 0; those of listed
  // pairs are 0 already, the others NA.
  if (all.listed == NULL) vx_zero(all.dist, (size_t)all.n_items * sizeof(double));
  const int64_t n_blocks = n_blocks_of(&all);
  const int64_t span = all.n_items > 0 ? all.last - all.first + 1 : 0;
  const int64_t buf_len = span < BLOCK_PAIRS ? span : BLOCK_PAIRS;
  double *buf = (double *)safe_array(buf_len > 0 ? buf_len : 1, sizeof(double));
  if (*verbose)
    Rprintf("rarefied draws: %d of %u reads per sample, %d of %d samples kept; each draw's pairs "
            "in %.0f block%s of at most %d, added into the mean in draw order\n",
            n_draws, (unsigned)d->depth, d->n_kept, d->m0->n_samples, (double)n_blocks,
            n_blocks == 1 ? "" : "s", (int)BLOCK_PAIRS);
  for (int i = 0; i < n_draws && n_blocks > 0; i++) {
    vx_progress_span(i, n_draws);
    draw_table(d, seed0, i, n_threads);
    const int64_t draw_mark = vx_mark();
    setup(ctx, d->w);
    int64_t cursor = 0;
    for (int64_t b = 0; b < n_blocks; b++) {
      pair_set block;
      block_pairs(&all, b, &cursor, buf, &block);
      const int64_t block_mark = vx_mark();
      run(ctx, &block);
      *verbose = 0;  // the path of the first block stands for all
      add_block(&block, all.dist, all.out_offset, buf, n_threads);
      vx_release_since(block_mark);
    }
    vx_release_since(draw_mark);
    vx_progress_report((int64_t)(i + 1) * 1000, (int64_t)n_draws * 1000);
    vx_poll_interrupt();
  }
  vx_progress_span(0, 0);
  // The mean: each sum divided by the number of draws, once.
  add_call c = {&all, all.dist, all.out_offset, NULL, (double)n_draws, 1};
  const int64_t units = (all.n_items + ADD_CHUNK - 1) / ADD_CHUNK;
  run_parallel(add_worker, n_threads, units > INT_MAX ? INT_MAX : (int)units, &c);
  UNPROTECT(2);  // res, labels: the caller protects the result again
  return res;
}

typedef struct {
  int code, norm_code, n_threads, verbose;
  double pseudocount;
  SEXP extra;
  beta_job *job;
} beta_draws;

static void beta_setup(void *ctx, vxmatrix *w) {
  beta_draws *b = (beta_draws *)ctx;
  b->job = beta_job_new(w, b->code, b->norm_code, b->pseudocount, b->extra, b->n_threads);
}

static void beta_run(void *ctx, const pair_set *ps) {
  beta_draws *b = (beta_draws *)ctx;
  beta_job_run(b->job, ps, b->n_threads, b->verbose != 0);
}

static int64_t seed_of(SEXP seed, int n_draws) {
  const int s = Rf_asInteger(seed);
  if (s == NA_INTEGER || (int64_t)s + n_draws - 1 > INT_MAX)
    Rf_error("Invalid seed: the seeds of all draws must be whole numbers of R's integer range.");
  return (int64_t)s;
}

extern "C" SEXP C_beta_rarefied(SEXP algorithm, SEXP matrix, SEXP margin, SEXP norm,
                                SEXP pairs, SEXP n_threads_obj, SEXP pseudocount, SEXP extra,
                                SEXP depth, SEXP iterations, SEXP seed, SEXP kept) {
  const int n_threads = Rf_asInteger(n_threads_obj);
  const int n_draws = draws_of(iterations);
  const int64_t seed0 = seed_of(seed, n_draws);
  init_n_ptrs(64);
  draw_call d;
  memset(&d, 0, sizeof d);
  setup_draws(&d, matrix, margin, depth, kept);
  beta_draws b = {Rf_asInteger(algorithm), Rf_asInteger(norm), n_threads, vx_verbose(),
                  Rf_asReal(pseudocount), extra, NULL};
  SEXP res = PROTECT(
      mean_distances(&d, pairs, n_draws, seed0, n_threads, beta_setup, beta_run, &b, &b.verbose));
  free_all();
  UNPROTECT(1);
  return res;
}

typedef struct {
  int code, n_threads, verbose;
  double alpha;
  const vxtree *tree;
  unifrac_job *job;
} unifrac_draws;

static void unifrac_setup(void *ctx, vxmatrix *w) {
  unifrac_draws *u = (unifrac_draws *)ctx;
  u->job = unifrac_job_new(w, u->tree, u->code, u->alpha);
}

static void unifrac_run(void *ctx, const pair_set *ps) {
  unifrac_draws *u = (unifrac_draws *)ctx;
  unifrac_job_run(u->job, ps, u->n_threads, u->verbose != 0);
}

extern "C" SEXP C_unifrac_rarefied(SEXP algorithm, SEXP matrix, SEXP tree, SEXP margin,
                                   SEXP pairs, SEXP n_threads_obj, SEXP alpha, SEXP depth,
                                   SEXP iterations, SEXP seed, SEXP kept) {
  const int n_threads = Rf_asInteger(n_threads_obj);
  const int n_draws = draws_of(iterations);
  const int64_t seed0 = seed_of(seed, n_draws);
  init_n_ptrs(n_threads > 1 && n_threads <= 65536 ? n_threads + 64 : 65);
  draw_call d;
  memset(&d, 0, sizeof d);
  setup_draws(&d, matrix, margin, depth, kept);
  vxtree *t = new_vxtree(tree);
  check_tree_taxa(tree, t, d.m0->n_otus);
  unifrac_draws u = {Rf_asInteger(algorithm), n_threads, vx_verbose(), Rf_asReal(alpha), t, NULL};
  SEXP res = PROTECT(mean_distances(&d, pairs, n_draws, seed0, n_threads, unifrac_setup,
                                    unifrac_run, &u, &u.verbose));
  free_all();
  UNPROTECT(1);
  return res;
}

// ---- alpha diversity ----

extern "C" SEXP C_alpha_rarefied(SEXP codes, SEXP matrix, SEXP margin, SEXP norms,
                                 SEXP n_threads_obj, SEXP extras, SEXP divisors, SEXP depth,
                                 SEXP iterations, SEXP seed, SEXP kept) {
  const int n_threads = Rf_asInteger(n_threads_obj);
  const int n_draws = draws_of(iterations);
  const int64_t seed0 = seed_of(seed, n_draws);
  init_n_ptrs(64);
  if (TYPEOF(codes) != INTSXP || TYPEOF(norms) != INTSXP || TYPEOF(extras) != VECSXP ||
      TYPEOF(divisors) != REALSXP || Rf_xlength(norms) != Rf_xlength(codes) ||
      Rf_xlength(extras) != Rf_xlength(codes) || Rf_xlength(divisors) != Rf_xlength(codes))
    Rf_error("Codes, normalizations, extra arguments and divisors must be given one per index.");
  const int n_index = (int)Rf_xlength(codes);
  const int *code = INTEGER(codes), *norm = INTEGER(norms);
  const double *divisor = REAL(divisors);
  const int norm_code = shared_normalization(norm, n_index);
  draw_call d;
  memset(&d, 0, sizeof d);
  setup_draws(&d, matrix, margin, depth, kept);
  const int n = d.n_kept;

  SEXP labels = kept_names(&d);
  SEXP means = PROTECT(Rf_allocVector(VECSXP, n_index));
  SEXP sds = PROTECT(Rf_allocVector(VECSXP, n_index));
  double **draw_vals = (double **)safe_array(n_index, sizeof(double *));
  // Per index: the draw's values, and Welford's running mean and sum of
  // squared deviations for the standard deviation.
  double *work = (double *)safe_array(3 * (int64_t)n_index * n, sizeof(double));
  for (int i = 0; i < n_index; i++) {
    SET_VECTOR_ELT(means, i, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(sds, i, Rf_allocVector(REALSXP, n));
    Rf_setAttrib(VECTOR_ELT(means, i), R_NamesSymbol, labels);
    Rf_setAttrib(VECTOR_ELT(sds, i), R_NamesSymbol, labels);
    draw_vals[i] = work + (int64_t)3 * i * n;
    double *sum = REAL(VECTOR_ELT(means, i)), *run_mean = draw_vals[i] + n,
           *m2 = draw_vals[i] + 2 * (int64_t)n;
    for (int s = 0; s < n; s++) sum[s] = run_mean[s] = m2[s] = 0;
  }
  for (int r = 0; r < n_draws; r++) {
    vx_progress_span(r, n_draws);
    draw_table(&d, seed0, r, n_threads);
    const int64_t mark = vx_mark();
    alpha_values(d.w, n_index, code, norm, norm_code, extras, n_threads, draw_vals);
    vx_release_since(mark);
    for (int i = 0; i < n_index; i++) {
      double *v = draw_vals[i], *sum = REAL(VECTOR_ELT(means, i)), *run_mean = v + n,
             *m2 = v + 2 * (int64_t)n;
      for (int s = 0; s < n; s++) {
        // As the plain call's R code divides its values (a logarithm's base).
        const double x = ISNAN(divisor[i]) ? v[s] : v[s] / divisor[i];
        sum[s] = sum[s] + x;
        const double delta = x - run_mean[s];
        run_mean[s] += delta / (r + 1);
        m2[s] += delta * (x - run_mean[s]);
      }
    }
    vx_progress_report((int64_t)(r + 1) * 1000, (int64_t)n_draws * 1000);
    vx_poll_interrupt();
  }
  vx_progress_span(0, 0);
  for (int i = 0; i < n_index; i++) {
    double *sum = REAL(VECTOR_ELT(means, i)), *sd = REAL(VECTOR_ELT(sds, i));
    const double *m2 = draw_vals[i] + 2 * (int64_t)n;
    for (int s = 0; s < n; s++) {
      sum[s] = sum[s] / n_draws;
      sd[s] = n_draws > 1 ? sqrt(m2[s] / (n_draws - 1)) : NA_REAL;
    }
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, means);
  SET_VECTOR_ELT(out, 1, sds);
  free_all();
  UNPROTECT(4);
  return out;
}
