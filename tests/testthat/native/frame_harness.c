/* Test-only harness for the internal operations of the vornix library that no
 * R entry reaches directly: the allocation registry, the parallel runner,
 * named-list access, the matrix loaders and normalization.
 *
 * It is compiled at test time into a separate shared object and finds the
 * library's exported symbols in the already loaded vornix DLL with dlopen()
 * (RTLD_NOLOAD) and dlsym(); nothing here is part of the package. Functions
 * are reached with .Call through this DLL's own dynamic symbol lookup.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

/* Layouts shared with the library (its header is C++ only). */
typedef struct {
  int n_samples;
  int n_otus;
  int nnz;
  int *sam;
  int *pos;
  int *otu;
  double *val;
  double *clr;
  SEXP sample_names;
} vxmatrix;

typedef struct {
  int tid;
  int n_threads;
  void *ctx;
} worker_args;

typedef void *(*worker_fn)(void *);

static void (*p_init_n_ptrs)(int);
static void *(*p_safe_malloc)(uint64_t);
static int (*p_is_safe_ptr)(const void *);
static void (*p_free_one)(void *);
static void *(*p_maybe_free_one)(void *);
static void (*p_free_all)(void);
static void (*p_run_parallel)(worker_fn, int, int, void *);
static SEXP (*p_get)(SEXP, const char *);
static void (*p_set)(SEXP, const char *, SEXP);
static vxmatrix *(*p_new_vxmatrix)(SEXP, SEXP);
static double *(*p_rw_val_vec)(vxmatrix *);
static void (*p_normalize)(vxmatrix *, int, int, double);
static void (*p_registry_stats)(int *, int *);

static void *lookup(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  if (p == NULL) Rf_error("harness: symbol %s not found", name);
  return p;
}

/* fh_init(path): binds the library's exported symbols. */
SEXP fh_init(SEXP path) {
  const char *file = R_CHAR(STRING_ELT(path, 0));
  void *lib = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (lib == NULL) Rf_error("harness: %s is not loaded", file);
  *(void **)&p_init_n_ptrs = lookup(lib, "init_n_ptrs");
  *(void **)&p_safe_malloc = lookup(lib, "safe_malloc");
  *(void **)&p_is_safe_ptr = lookup(lib, "is_safe_ptr");
  *(void **)&p_free_one = lookup(lib, "free_one");
  *(void **)&p_maybe_free_one = lookup(lib, "maybe_free_one");
  *(void **)&p_free_all = lookup(lib, "free_all");
  *(void **)&p_run_parallel = lookup(lib, "run_parallel");
  *(void **)&p_get = lookup(lib, "get");
  *(void **)&p_set = lookup(lib, "set");
  *(void **)&p_new_vxmatrix = lookup(lib, "new_vxmatrix");
  *(void **)&p_rw_val_vec = lookup(lib, "rw_val_vec");
  *(void **)&p_normalize = lookup(lib, "normalize");
  *(void **)&p_registry_stats = lookup(lib, "vx_registry_stats");
  /* The handle only pins a library that R keeps loaded anyway. */
  dlclose(lib);
  return R_NilValue;
}

/* ---- allocation registry ---- */

#define MAX_BLOCKS 64
static void *blocks[MAX_BLOCKS];
static int n_blocks = 0;

/* fh_registry_fill(slots, n): init_n_ptrs(slots), then n safe_malloc calls.
 * The block addresses are remembered for fh_tracked(). */
SEXP fh_registry_fill(SEXP slots, SEXP n) {
  int k = Rf_asInteger(n);
  if (k > MAX_BLOCKS) k = MAX_BLOCKS;
  n_blocks = 0;
  p_init_n_ptrs(Rf_asInteger(slots));
  for (int i = 0; i < k; i++) {
    void *b = p_safe_malloc(16);
    blocks[n_blocks++] = b;
  }
  return Rf_ScalarInteger(n_blocks);
}

/* fh_tracked(): is_safe_ptr of every remembered block. */
SEXP fh_tracked(void) {
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n_blocks));
  for (int i = 0; i < n_blocks; i++) LOGICAL(out)[i] = p_is_safe_ptr(blocks[i]);
  UNPROTECT(1);
  return out;
}

/* fh_free_block(i): free_one of remembered block i (1-based), 0 for NULL. */
SEXP fh_free_block(SEXP i) {
  int k = Rf_asInteger(i);
  p_free_one(k == 0 ? NULL : blocks[k - 1]);
  return R_NilValue;
}

/* fh_malloc_one(): one more safe_malloc, remembered like the others. */
SEXP fh_malloc_one(void) {
  void *b = p_safe_malloc(16);
  if (n_blocks < MAX_BLOCKS) blocks[n_blocks++] = b;
  return R_NilValue;
}

/* fh_free_untracked(): free_one of an address that no slot holds. */
SEXP fh_free_untracked(void) {
  static double not_tracked;
  p_free_one(&not_tracked);
  return R_NilValue;
}

/* fh_maybe_free_r(x): maybe_free_one of the data of an R double vector;
 * returns whether the result was null. */
SEXP fh_maybe_free_r(SEXP x) {
  void *r = p_maybe_free_one(REAL(x));
  return Rf_ScalarLogical(r == NULL);
}

/* fh_maybe_free_block(i): maybe_free_one of remembered block i. */
SEXP fh_maybe_free_block(SEXP i) {
  void *r = p_maybe_free_one(blocks[Rf_asInteger(i) - 1]);
  return Rf_ScalarLogical(r == NULL);
}

/* fh_registry_stats(): c(registries alive, blocks they hold). */
SEXP fh_registry_stats(void) {
  int calls, blocks;
  p_registry_stats(&calls, &blocks);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(out)[0] = calls;
  INTEGER(out)[1] = blocks;
  UNPROTECT(1);
  return out;
}

SEXP fh_free_all(void) {
  p_free_all();
  return R_NilValue;
}

/* ---- parallel runner ---- */

static int *hits;          /* per item: how many times it was handled */
static int *seen_threads;  /* per item: n_threads of the worker that handled it */
static int *seen_tid;      /* per item: tid of the worker that handled it */
static int *on_caller;     /* per item: handled on the calling thread */
static int run_items;
static pthread_t caller;
static int calls[1024];    /* per tid: number of worker calls */

static void *recording_worker(void *arg) {
  const worker_args *w = (const worker_args *)arg;
  if (w->tid >= 0 && w->tid < 1024) __atomic_add_fetch(&calls[w->tid], 1, __ATOMIC_RELAXED);
  int here = pthread_equal(pthread_self(), caller) != 0;
  for (int i = w->tid; i < run_items; i += w->n_threads) {
    hits[i]++;
    seen_threads[i] = w->n_threads;
    seen_tid[i] = w->tid;
    on_caller[i] = here;
  }
  return NULL;
}

/* Allocates the record list(hits, n_threads, tid, on_caller, calls per tid)
 * and points the recording worker at it. */
static SEXP new_record(int nt, int n_items) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  for (int k = 0; k < 4; k++) SET_VECTOR_ELT(out, k, Rf_allocVector(INTSXP, n_items));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(INTSXP, nt > 1 ? (nt < 1024 ? nt : 1024) : 1));
  run_items = n_items;
  hits = INTEGER(VECTOR_ELT(out, 0));
  seen_threads = INTEGER(VECTOR_ELT(out, 1));
  seen_tid = INTEGER(VECTOR_ELT(out, 2));
  on_caller = INTEGER(VECTOR_ELT(out, 3));
  memset(hits, 0, sizeof(int) * (size_t)n_items);
  memset(calls, 0, sizeof(calls));
  caller = pthread_self();
  UNPROTECT(1);
  return out;
}

static void copy_calls(SEXP out) {
  SEXP c = VECTOR_ELT(out, 4);
  memcpy(INTEGER(c), calls, sizeof(int) * (size_t)Rf_length(c));
}

/* fh_run(n_threads, n_items): runs the recording worker; returns the record. */
SEXP fh_run(SEXP n_threads, SEXP n_items) {
  int nt = Rf_asInteger(n_threads);
  SEXP out = PROTECT(new_record(nt, Rf_asInteger(n_items)));
  p_run_parallel(recording_worker, nt, run_items, NULL);
  copy_calls(out);
  UNPROTECT(1);
  return out;
}

static double vm_size_bytes(void) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  double kb = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "VmSize: %lf", &kb) == 1) break;
  }
  fclose(f);
  return kb * 1024;
}

/* Limits the address space to its current size plus `mb` megabytes, so
 * that thread stacks soon run out; the old limit goes to `old`. Returns 0
 * when the limit cannot be set. */
static int starve(double mb, struct rlimit *old) {
  double vm = vm_size_bytes();
  if (vm <= 0 || getrlimit(RLIMIT_AS, old) != 0) return 0;
  struct rlimit lim = *old;
  lim.rlim_cur = (rlim_t)(vm + mb * 1048576.0);
  if (old->rlim_max != RLIM_INFINITY && lim.rlim_cur > old->rlim_max) lim.rlim_cur = old->rlim_max;
  return setrlimit(RLIMIT_AS, &lim) == 0;
}

/* fh_run_starved(n_threads, n_items, headroom_mb): fh_run while only
 * headroom_mb of address space is left for thread stacks, so that only some
 * threads start. Returns NULL when the limit cannot be set. */
SEXP fh_run_starved(SEXP n_threads, SEXP n_items, SEXP headroom_mb) {
  int nt = Rf_asInteger(n_threads);
  SEXP out = PROTECT(new_record(nt, Rf_asInteger(n_items)));
  struct rlimit old;
  if (!starve(Rf_asReal(headroom_mb), &old)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  p_run_parallel(recording_worker, nt, run_items, NULL);
  setrlimit(RLIMIT_AS, &old);
  copy_calls(out);
  UNPROTECT(1);
  return out;
}

/* ---- named lists ---- */

SEXP fh_get(SEXP list, SEXP name) { return p_get(list, R_CHAR(STRING_ELT(name, 0))); }

SEXP fh_set(SEXP list, SEXP name, SEXP value) {
  p_set(list, R_CHAR(STRING_ELT(name, 0)), value);
  return list;
}

/* ---- abundance matrix and normalization ---- */

static SEXP int_vec(const int *a, int n) {
  SEXP v = Rf_allocVector(INTSXP, n);
  if (n > 0) memcpy(INTEGER(v), a, sizeof(int) * (size_t)n);
  return v;
}

static SEXP dbl_vec(const double *a, int n) {
  SEXP v = Rf_allocVector(REALSXP, n);
  if (n > 0) memcpy(REAL(v), a, sizeof(double) * (size_t)n);
  return v;
}

/* Pointer into the data of one of the value-carrying parts of x, or NULL. */
static const void *input_values(SEXP x) {
  if (TYPEOF(x) == VECSXP) {
    SEXP v = p_get(x, "v");
    return TYPEOF(v) == REALSXP ? (const void *)REAL(v) : NULL;
  }
  if (IS_S4_OBJECT(x) && R_has_slot(x, Rf_install("x"))) {
    SEXP v = R_do_slot(x, Rf_install("x"));
    return TYPEOF(v) == REALSXP ? (const void *)REAL(v) : NULL;
  }
  return NULL;
}

static SEXP describe(vxmatrix *m, SEXP x) {
  const char *names[] = {"n_samples", "n_otus", "nnz", "pos", "otu", "val",
                         "sample_names", "val_borrowed", "val_is_input", "clr", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(m->n_samples));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(m->n_otus));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(m->nnz));
  SET_VECTOR_ELT(out, 3, int_vec(m->pos, m->n_samples + 1));
  SET_VECTOR_ELT(out, 4, int_vec(m->otu, m->nnz));
  SET_VECTOR_ELT(out, 5, dbl_vec(m->val, m->nnz));
  SET_VECTOR_ELT(out, 6, m->sample_names);
  SET_VECTOR_ELT(out, 7, Rf_ScalarLogical(m->nnz == 0 ? NA_LOGICAL : !p_is_safe_ptr(m->val)));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical((const void *)m->val == input_values(x)));
  SET_VECTOR_ELT(out, 9, m->clr == NULL ? R_NilValue : dbl_vec(m->clr, m->n_samples));
  UNPROTECT(1);
  return out;
}

/* fh_load(x, margin): the record new_vxmatrix builds, as an R list. */
SEXP fh_load(SEXP x, SEXP margin) {
  p_init_n_ptrs(10);
  vxmatrix *m = p_new_vxmatrix(x, margin);
  SEXP out = PROTECT(describe(m, x));
  p_free_all();
  UNPROTECT(1);
  return out;
}

/* fh_normalize(x, margin, code, n_threads, pseudocount, headroom_mb): the
 * record after normalize, as an R list. A headroom that is not NA runs
 * normalize with the address space limited as in fh_run_starved (NULL when
 * the limit cannot be set). */
SEXP fh_normalize(SEXP x, SEXP margin, SEXP code, SEXP n_threads, SEXP pc, SEXP headroom_mb) {
  p_init_n_ptrs(10);
  vxmatrix *m = p_new_vxmatrix(x, margin);
  int limited = 0;
  struct rlimit old;
  if (!ISNA(Rf_asReal(headroom_mb))) {
    /* The copy that normalize writes into is made before the limit. */
    p_rw_val_vec(m);
    if (!starve(Rf_asReal(headroom_mb), &old)) {
      p_free_all();
      return R_NilValue;
    }
    limited = 1;
  }
  p_normalize(m, Rf_asInteger(code), Rf_asInteger(n_threads), Rf_asReal(pc));
  if (limited) setrlimit(RLIMIT_AS, &old);
  SEXP out = PROTECT(describe(m, x));
  p_free_all();
  UNPROTECT(1);
  return out;
}

/* fh_rw_twice(x, margin): whether two rw_val_vec calls return the same owned
 * block, and whether the first one copied a borrowed array. */
SEXP fh_rw_twice(SEXP x, SEXP margin) {
  p_init_n_ptrs(10);
  vxmatrix *m = p_new_vxmatrix(x, margin);
  const double *before = m->val;
  double *a = p_rw_val_vec(m);
  double *b = p_rw_val_vec(m);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, 3));
  LOGICAL(out)[0] = a == b;
  LOGICAL(out)[1] = p_is_safe_ptr(a);
  LOGICAL(out)[2] = a != before;
  p_free_all();
  UNPROTECT(1);
  return out;
}
