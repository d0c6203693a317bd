// Call frame and runtime support: routine registration, the allocation
// registry that owns every block of working memory of a call, the parallel
// runner and access to named R lists.
#include "vornix.h"

#include <R_ext/Rdynload.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

static int n_ptrs = 0;
static void **ptrs = NULL;
// Work units of the next run_parallel call (vx_set_units), -1 for its item
// count; every entry starts without one.
static int64_t next_units = -1;

static const R_CallMethodDef call_methods[] = {
    {"C_alpha_div", (DL_FUNC)&C_alpha_div, 6},
    {"C_alpha_div_many", (DL_FUNC)&C_alpha_div_many, 6},
    {"C_beta_div", (DL_FUNC)&C_beta_div, 8},
    {"C_centroid_dist", (DL_FUNC)&C_centroid_dist, 3},
    {"C_check_interrupt", (DL_FUNC)&C_check_interrupt, 0},
    {"C_draw_permutations", (DL_FUNC)&C_draw_permutations, 2},
    {"C_first_fraction", (DL_FUNC)&C_first_fraction, 1},
    {"C_group_f_perm", (DL_FUNC)&C_group_f_perm, 4},
    {"C_mantel_cross", (DL_FUNC)&C_mantel_cross, 5},
    {"C_pcoa_dist", (DL_FUNC)&C_pcoa_dist, 4},
    {"C_permanova_ss", (DL_FUNC)&C_permanova_ss, 5},
    {"C_pthreads", (DL_FUNC)&C_pthreads, 0},
    {"C_rarecurve", (DL_FUNC)&C_rarecurve, 6},
    {"C_rarefy", (DL_FUNC)&C_rarefy, 5},
    {"C_read_tree", (DL_FUNC)&C_read_tree, 2},
    {"C_set_progress", (DL_FUNC)&C_set_progress, 1},
    {"C_unifrac", (DL_FUNC)&C_unifrac, 7},
    {NULL, NULL, 0}};

extern "C" void R_init_vornix(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

extern "C" SEXP C_pthreads(void) { return Rf_ScalarLogical(1); }

// Lets R code that works in slices answer an interrupt between them (R's
// own loops check only every so many evaluations).
extern "C" SEXP C_check_interrupt(void) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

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

// R code that a call runs while it holds its working memory (the progress
// bar, the handlers of an interrupt check) counts here; see run_r_code().
static int r_code_depth = 0;

extern "C" void init_n_ptrs(int n) {
  // A call started from such R code would release the running call's blocks
  // and overwrite the state its workers read: it is refused, before it
  // touches either.
  if (r_code_depth > 0)
    Rf_error("A vornix computation cannot start while another is running (from its "
             "progress bar or an interrupt check); call it after that one returns.");
  if (n_ptrs != 0 || ptrs != NULL) free_all();
  next_units = -1;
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

static std::atomic<int> cancel_flag(0);
enum { TICK_SLOTS = 1024 };
// One counter per worker, each on a cache line of its own, so that workers
// reporting progress do not contend.
struct alignas(64) tick_slot {
  std::atomic<int64_t> done;
};
static tick_slot ticks[TICK_SLOTS];

extern "C" int vx_cancelled(void) { return cancel_flag.load(std::memory_order_relaxed); }

extern "C" void vx_tick(int tid, int64_t n) {
  ticks[(unsigned)tid % TICK_SLOTS].done.fetch_add(n, std::memory_order_relaxed);
}

extern "C" void vx_set_units(int64_t total) { next_units = total; }

static int env_flag(const char *name) {
  const char *v = getenv(name);
  return v != NULL && *v != '\0' && strcmp(v, "0") != 0;
}

extern "C" int vx_widest_kernel(void) {
  // Decided on a calling thread before workers start; two first calls in a
  // race would compute the same value.
  static int k = -1;
  if (k < 0) {
    int w = VX_KERNEL_PORTABLE;
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    __builtin_cpu_init();
    if (!env_flag("VORNIX_PORTABLE_KERNEL") && __builtin_cpu_supports("avx2")) {
      w = VX_KERNEL_AVX2;
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
          __builtin_cpu_supports("avx512dq") && !env_flag("VORNIX_NO_AVX512"))
        w = VX_KERNEL_AVX512;
    }
#endif
    k = w;
  }
  return k;
}

// The R function that draws the progress bar, called as f(done, total) from
// the calling thread while workers run; R_NilValue when no bar is wanted.
// The package's R code sets it around a native call and clears it after.
static SEXP progress_fn = R_NilValue;

extern "C" SEXP C_set_progress(SEXP fn) {
  // The bar belongs to the running call; a call refused from inside it
  // leaves it alone.
  if (r_code_depth > 0) return R_NilValue;
  if (progress_fn != R_NilValue) R_ReleaseObject(progress_fn);
  progress_fn = R_NilValue;
  if (Rf_isFunction(fn)) {
    R_PreserveObject(fn);
    progress_fn = fn;
  }
  return R_NilValue;
}

// ---- parallel runner ----

// Threads that are running; each signals `done_cv` as it ends, so that the
// calling thread can wait in short slices and look after the session in
// between.
static pthread_mutex_t run_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t done_cv;
static pthread_once_t cv_once = PTHREAD_ONCE_INIT;
static int running = 0;

static void init_done_cv(void) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Slices are measured on the monotonic clock: a change of the wall clock
  // must not stretch a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&done_cv, &attr);
  pthread_condattr_destroy(&attr);
}

// A started thread: the worker gets the address of `args`, as a worker run
// on the calling thread does.
typedef struct {
  worker_args args;
  worker_fn worker;
} thread_slot;

static void *thread_main(void *p) {
  thread_slot *t = (thread_slot *)p;
  t->worker(&t->args);
  pthread_mutex_lock(&run_mutex);
  running--;
  pthread_cond_signal(&done_cv);
  pthread_mutex_unlock(&run_mutex);
  return NULL;
}

// Length of one wait of the calling thread, and the item count from which
// workers run on threads of their own (one worker too, so that the calling
// thread can watch for interrupts; the cost of an item ranges from
// nanoseconds to milliseconds, and a thread costs tens of microseconds).
enum { SLICE_MS = 25, THREAD_MIN_ITEMS = 100 };
// Slices between two calls of the progress function (it decides itself how
// often to redraw, which costs far more than the call).
enum { PROGRESS_EVERY = 4 };

// Waits up to one slice for the running threads; returns how many still run.
static int wait_slice(void) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += SLICE_MS * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&run_mutex);
  while (running > 0) {
    if (pthread_cond_timedwait(&done_cv, &run_mutex, &until) == ETIMEDOUT) break;
  }
  int left = running;
  pthread_mutex_unlock(&run_mutex);
  return left;
}

// What the calling thread does between slices. R_CheckUserInterrupt() jumps
// when an interrupt is pending; R_ToplevelExec() stops that jump here (it
// returns FALSE), so nothing leaves this frame while workers run.
typedef struct {
  int64_t done, total;
} progress_state;

static SEXP call_progress(void *data) {
  const progress_state *p = (const progress_state *)data;
  SEXP done = PROTECT(Rf_ScalarReal((double)p->done));
  SEXP total = PROTECT(Rf_ScalarReal((double)p->total));
  SEXP call = PROTECT(Rf_lang3(progress_fn, done, total));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(3);
  return R_NilValue;
}

// A failing progress function must not end the call: the bar is dropped.
static SEXP progress_failed(SEXP, void *) {
  C_set_progress(R_NilValue);
  return R_NilValue;
}

typedef struct {
  progress_state progress;
  int draw;  // update the bar in this slice
} session_state;

static void look_after_session(void *data) {
  session_state *st = (session_state *)data;
  R_CheckUserInterrupt();
  if (st->draw && progress_fn != R_NilValue)
    R_tryCatchError(call_progress, &st->progress, progress_failed, NULL);
}

static int64_t ticks_done(int n_workers) {
  int64_t sum = 0;
  const int n = n_workers < TICK_SLOTS ? n_workers : TICK_SLOTS;
  for (int i = 0; i < n; i++) sum += ticks[i].done.load(std::memory_order_relaxed);
  return sum;
}

// Interrupts arrive as an R condition once every thread has been joined and
// the registry released. Handlers may resume an interrupt; the call cannot
// resume (its work was abandoned), so it then ends with an error.
extern "C" void Rf_onintr(void);

static void raise_interrupt(void) {
  free_all();
  Rf_onintr();
  Rf_error("The computation was interrupted.");
}

// Single-threaded steps of a call (loading a table, copying it, sample
// totals) call this between slices of their work, so that an interrupt is
// answered within a fraction of a second however large the table.
// R_CheckUserInterrupt() would jump out of the call with the registry still
// holding its blocks; R_ToplevelExec() stops the jump here and the
// interrupt is raised as from run_parallel. The caller's frame holds
// nothing that needs a destructor (as for any R error).
static void check_user_interrupt(void *) { R_CheckUserInterrupt(); }

// Runs R code from inside a call: R_ToplevelExec() stops any jump out of it
// (FALSE then), and r_code_depth marks the call's memory as in use.
static Rboolean run_r_code(void (*fun)(void *), void *data) {
  r_code_depth++;
  Rboolean ok = R_ToplevelExec(fun, data);
  r_code_depth--;
  return ok;
}

void vx_poll_interrupt(void) {
  if (!run_r_code(check_user_interrupt, NULL)) raise_interrupt();
}

void vx_copy(void *dst, const void *src, size_t bytes) {
  const size_t slice = (size_t)VX_POLL_UNITS * 8;
  char *d = (char *)dst;
  const char *from = (const char *)src;
  for (size_t done = 0; done < bytes; done += slice) {
    if (done > 0) vx_poll_interrupt();
    memcpy(d + done, from + done, bytes - done < slice ? bytes - done : slice);
  }
}

void vx_zero(void *dst, size_t bytes) {
  const size_t slice = (size_t)VX_POLL_UNITS * 8;
  char *d = (char *)dst;
  for (size_t done = 0; done < bytes; done += slice) {
    if (done > 0) vx_poll_interrupt();
    memset(d + done, 0, bytes - done < slice ? bytes - done : slice);
  }
}

// Runs `worker` over n_threads cyclic shares of the items. Threads start only
// for at least THREAD_MIN_ITEMS items; below that, or when no
// thread can be started, the worker runs once on the calling thread as worker
// 0 of 1 (from THREAD_MIN_ITEMS items on, a single worker runs on a thread
// of its own too). When only some threads start, the shares of those that did not
// are run on the calling thread with the same stride, so every item is
// handled exactly once (workers that transform their input in place rely on
// this).
//
// While threads run, the calling thread waits in slices of SLICE_MS; between
// them it checks for a user interrupt and updates the progress bar. On an
// interrupt it sets the cancel flag, which workers read between work units,
// joins every thread, releases the registry and raises R's interrupt.
extern "C" void run_parallel(worker_fn worker, int n_threads, int n_items, void *ctx) {
  cancel_flag.store(0, std::memory_order_relaxed);
  const int n_workers = n_threads > 1 ? n_threads : 1;
  const int slots = n_workers < TICK_SLOTS ? n_workers : TICK_SLOTS;
  for (int i = 0; i < slots; i++) ticks[i].done.store(0, std::memory_order_relaxed);
  const int64_t units = next_units >= 0 ? next_units : (int64_t)n_items;
  next_units = -1;

  const int threaded = n_items >= THREAD_MIN_ITEMS;
  pthread_t *handles = NULL;
  thread_slot *slot = NULL;
  if (threaded) {
    handles = (pthread_t *)calloc((size_t)n_workers, sizeof(pthread_t));
    slot = (thread_slot *)calloc((size_t)n_workers, sizeof(thread_slot));
  }
  if (handles == NULL || slot == NULL) {
    free(handles);
    free(slot);
    worker_args one = {0, 1, ctx};
    worker(&one);
    return;
  }
  pthread_once(&cv_once, init_done_cv);
  for (int i = 0; i < n_workers; i++) {
    slot[i].args.tid = i;
    slot[i].args.n_threads = n_workers;
    slot[i].args.ctx = ctx;
    slot[i].worker = worker;
  }
  int started = 0;
  for (int i = 0; i < n_workers; i++) {
    pthread_mutex_lock(&run_mutex);
    running++;
    pthread_mutex_unlock(&run_mutex);
    if (pthread_create(&handles[i], NULL, thread_main, &slot[i]) != 0) {
      pthread_mutex_lock(&run_mutex);
      running--;
      pthread_mutex_unlock(&run_mutex);
      break;
    }
    started++;
  }
  // Shares of the threads that did not start run here, before the waits, so
  // the calling thread works alongside the threads that did.
  for (int i = started; i < n_workers; i++) worker(&slot[i].args);

  int interrupted = 0;
  session_state st = {{0, units}, 0};
  for (int slice = 1; wait_slice() > 0; slice++) {
    if (interrupted) continue;
    st.draw = slice % PROGRESS_EVERY == 0;
    if (st.draw) st.progress.done = ticks_done(n_workers);
    if (!run_r_code(look_after_session, &st)) {
      interrupted = 1;
      cancel_flag.store(1, std::memory_order_relaxed);
    }
  }
  for (int i = 0; i < started; i++) pthread_join(handles[i], NULL);
  free(handles);
  free(slot);
  if (interrupted) raise_interrupt();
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
