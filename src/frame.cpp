// Call frame and runtime support: routine registration, the allocation
// registry that owns every block of working memory of a call, the parallel
// runner and access to named R lists.
#include "vornix.h"

#include <R_ext/Rdynload.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static int n_ptrs = 0;
static void **ptrs = NULL;

static const R_CallMethodDef call_methods[] = {
    {"C_alpha_div", (DL_FUNC)&C_alpha_div, 6},
    {"C_beta_div", (DL_FUNC)&C_beta_div, 8},
    {"C_pcoa_dist", (DL_FUNC)&C_pcoa_dist, 4},
    {"C_pthreads", (DL_FUNC)&C_pthreads, 0},
    {"C_rarefy", (DL_FUNC)&C_rarefy, 5},
    {"C_read_tree", (DL_FUNC)&C_read_tree, 2},
    {"C_unifrac", (DL_FUNC)&C_unifrac, 7},
    {NULL, NULL, 0}};

extern "C" void R_init_vornix(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

extern "C" SEXP C_pthreads(void) { return Rf_ScalarLogical(1); }

// ---- allocation registry ----

extern "C" void free_all(void) {
  if (ptrs == NULL) return;
  for (int i = 0; i < n_ptrs; i++) {
    if (ptrs[i] != NULL) free(ptrs[i]);
  }
  free(ptrs);
  ptrs = NULL;
  n_ptrs = 0;
}

extern "C" void init_n_ptrs(int n) {
  if (n_ptrs != 0 || ptrs != NULL) free_all();
  n_ptrs = n;
  // At least one byte, so that a zero-slot registry is still a valid block.
  size_t bytes = n > 0 ? (size_t)n * sizeof(void *) : 1;
  ptrs = (void **)malloc(bytes);
  if (ptrs == NULL) {
    n_ptrs = 0;
    Rf_error("Insufficient memory.");
  }
  for (int i = 0; i < n; i++) ptrs[i] = NULL;
}

extern "C" void *safe_malloc(uint64_t size) {
  int slot = -1;
  for (int i = 0; i < n_ptrs; i++) {
    if (ptrs[i] == NULL) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    free_all();
    Rf_error("Insufficient n_ptrs");
  }
  // malloc(0) may legitimately return NULL; ask for one byte instead so that
  // empty arrays are ordinary tracked blocks.
  void *p = (size > SIZE_MAX) ? NULL : malloc(size ? (size_t)size : 1);
  if (p == NULL) {
    free_all();
    Rf_error("Insufficient memory.");
  }
  ptrs[slot] = p;
  return p;
}

void *safe_array(int64_t count, size_t size) {
  if (count < 0 || (size != 0 && (uint64_t)count > (uint64_t)INT64_MAX / size)) {
    free_all();
    Rf_error("Array size too large.");
  }
  return safe_malloc((uint64_t)count * (uint64_t)size);
}

static int slot_of(const void *p) {
  if (p == NULL || n_ptrs <= 0 || ptrs == NULL) return -1;
  for (int i = 0; i < n_ptrs; i++) {
    if (ptrs[i] == p) return i;
  }
  return -1;
}

extern "C" int is_safe_ptr(const void *p) { return slot_of(p) >= 0; }

extern "C" void free_one(void *p) {
  if (p == NULL) return;
  int slot = slot_of(p);
  if (slot < 0) {
    free_all();
    Rf_error("free_one() cannot free that pointer");
  }
  free(ptrs[slot]);
  ptrs[slot] = NULL;
}

extern "C" void *maybe_free_one(void *p) {
  if (slot_of(p) >= 0) free_one(p);
  return NULL;
}

// ---- cancellation and progress ----

#include <atomic>

static std::atomic<int> cancel_flag(0);
enum { TICK_SLOTS = 1024 };
// One counter per worker, each on a cache line of its own, so that workers
// reporting progress do not contend.
struct alignas(64) tick_slot {
  std::atomic<int64_t> done;
};
static tick_slot ticks[TICK_SLOTS];
static int64_t next_units = -1;

extern "C" int vx_cancelled(void) { return cancel_flag.load(std::memory_order_relaxed); }

extern "C" void vx_tick(int tid, int64_t n) {
  ticks[(unsigned)tid % TICK_SLOTS].done.fetch_add(n, std::memory_order_relaxed);
}

extern "C" void vx_set_units(int64_t total) { next_units = total; }

// ---- parallel runner ----

// Runs `worker` over n_threads cyclic shares of the items. Threads start only
// for two or more workers and at least 100 items; below that, or when no
// thread can be started, the worker runs once on the calling thread as worker
// 0 of 1. When only some threads start, the shares of those that did not are
// run on the calling thread with the same stride, so every item is handled
// exactly once (workers that transform their input in place rely on this).
extern "C" void run_parallel(worker_fn worker, int n_threads, int n_items) {
  if (n_threads <= 1 || n_items < 100) {
    worker_args one = {0, 1};
    worker(&one);
    return;
  }
  pthread_t *handles = (pthread_t *)calloc((size_t)n_threads, sizeof(pthread_t));
  worker_args *args = (worker_args *)calloc((size_t)n_threads, sizeof(worker_args));
  if (handles == NULL || args == NULL) {
    free(handles);
    free(args);
    worker_args one = {0, 1};
    worker(&one);
    return;
  }
  for (int i = 0; i < n_threads; i++) {
    args[i].tid = i;
    args[i].n_threads = n_threads;
  }
  int started = 0;
  for (int i = 0; i < n_threads; i++) {
    if (pthread_create(&handles[i], NULL, worker, &args[i]) != 0) break;
    started++;
  }
  // Shares of the threads that did not start run here, before the joins, so
  // the calling thread works alongside the threads that did.
  for (int i = started; i < n_threads; i++) worker(&args[i]);
  for (int i = 0; i < started; i++) pthread_join(handles[i], NULL);
  free(handles);
  free(args);
}

// ---- named lists ----

static R_xlen_t index_of(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return -1;
  R_xlen_t n = Rf_xlength(list);
  if (Rf_xlength(names) < n) n = Rf_xlength(names);
  for (R_xlen_t i = 0; i < n; i++) {
    if (strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return i;
  }
  return -1;
}

extern "C" SEXP get(SEXP list, const char *name) {
  R_xlen_t i = index_of(list, name);
  return i < 0 ? R_NilValue : VECTOR_ELT(list, i);
}

extern "C" void set(SEXP list, const char *name, SEXP value) {
  R_xlen_t i = index_of(list, name);
  if (i < 0) Rf_error("Element does not exist: %s\n", name);
  SET_VECTOR_ELT(list, i, value);
}
