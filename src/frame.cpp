// Call frame and runtime support: routine registration, the working memory
// of each call (an allocation registry per call), the parallel runner and
// access to named R lists.
//
// A call can start while another is running: the progress bar, the
// interrupt checks and the garbage collector's finalizers run R code on the
// calling thread while a call's workers run, and that R code may call
// vornix again. Everything a call owns therefore belongs to that call:
// its registry (a record on a stack of calls, released when the .Call that
// made it ends, by return, error or interrupt), its cancel flag and
// progress counters (a record of each run_parallel, which its workers find
// through a thread-local pointer), and the state of each area's workers
// (a record the entry builds and run_parallel hands over as args->ctx).
#include "vornix.h"

#include <R_ext/Rdynload.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <utility>

// ---- calls and their registries ----

// The working memory of one call: `n_ptrs` slots, a null slot being free.
// The record and its slots are one block of the process heap.
typedef struct vx_call {
  struct vx_call *below;  // the call that was running when this one started
  int n_ptrs;
  void **ptrs;
  // The mark (see vx_mark) of each slot's block: the blocks taken since a
  // mark are those of a greater or equal number.
  int64_t *gens;
  int64_t next_gen;
  // Progress of a call that runs many run_parallel (repeated rarefaction):
  // the next runs fill parts span_base .. span_base + 1 of span_total
  // parts (span_total 0: each run reports its own units).
  int64_t span_base, span_total;
  // Work units of the call's next run_parallel (vx_set_units), -1 for its
  // item count.
  int64_t next_units;
} vx_call;

// The .Call of a registered entry, from its start to its end (see
// run_entry): the registries made above `base` are this .Call's, and are
// all released when it ends.
typedef struct vx_scope {
  struct vx_scope *outer;  // the .Call during which this one started, or NULL
  vx_call *base;           // the top of the call stack when it started
} vx_scope;

// The stacks of calls and .Calls. They are touched only on R's main thread,
// by the entries and their R code, never by workers.
static vx_call *top_call = NULL;
static vx_scope *scope = NULL;

// The registry of the running call, or NULL when the current .Call has none.
static inline vx_call *current_call(void) {
  vx_call *base = scope != NULL ? scope->base : NULL;
  return top_call != base ? top_call : NULL;
}

// Releases the registries above `base` with all their blocks.
static void release_above(vx_call *base) {
  while (top_call != NULL && top_call != base) {
    vx_call *c = top_call;
    for (int i = 0; i < c->n_ptrs; i++) {
      if (c->ptrs[i] != NULL) free(c->ptrs[i]);
    }
    top_call = c->below;
    free(c);
  }
}

// Runs a registered entry as one scope. R_UnwindProtect runs the cleanup
// both when the entry returns and when an error or interrupt jumps out of
// it, so a call's registry never outlives its .Call and a call started from
// R code inside another (a progress handler, a finalizer) releases only its
// own blocks.
static void leave_scope(void *data, Rboolean) {
  vx_scope *s = (vx_scope *)data;
  release_above(s->base);
  scope = s->outer;
}

static SEXP run_entry(SEXP (*body)(void *), void *data) {
  vx_scope s = {scope, top_call};
  SEXP cont = PROTECT(R_MakeUnwindCont());
  scope = &s;
  SEXP res = R_UnwindProtect(body, data, leave_scope, &s, cont);
  // The token keeps a reference to the result: dropped, so that the result
  // is not counted as shared (R would copy it at its first modification,
  // and a "dist" may hold gigabytes).
  SETCAR(cont, R_NilValue);
  UNPROTECT(1);
  return res;
}

// The registered form of entry `f`: its arguments travel as an array to
// run_entry's body, which calls `f` with them.
template <typename F, F f>
struct scoped;
template <typename... A, SEXP (*f)(A...)>
struct scoped<SEXP (*)(A...), f> {
  template <size_t... I>
  static SEXP call(const SEXP *argv, std::index_sequence<I...>) {
    return f(argv[I]...);
  }
  static SEXP body(void *data) {
    return call((const SEXP *)data, std::index_sequence_for<A...>{});
  }
  static SEXP entry(A... a) {
    SEXP argv[] = {a..., R_NilValue};
    return run_entry(body, argv);
  }
};
#define SCOPED(name, n) {#name, (DL_FUNC)&scoped<decltype(&name), &name>::entry, n}

// C_pthreads, C_check_interrupt and C_set_progress keep no working memory
// and run as they are.
static const R_CallMethodDef call_methods[] = {
    SCOPED(C_alpha_div, 6),
    SCOPED(C_alpha_div_many, 6),
    SCOPED(C_alpha_rarefied, 11),
    SCOPED(C_beta_div, 8),
    SCOPED(C_beta_rarefied, 12),
    SCOPED(C_centroid_chunks, 1),
    SCOPED(C_centroid_dist, 3),
    SCOPED(C_centroid_finish, 2),
    SCOPED(C_centroid_rows, 7),
    {"C_check_interrupt", (DL_FUNC)&C_check_interrupt, 0},
    SCOPED(C_disk_checksum, 6),
    SCOPED(C_disk_discard, 1),
    SCOPED(C_disk_fingerprint, 1),
    SCOPED(C_disk_product, 5),
    SCOPED(C_dist_subset, 4),
    SCOPED(C_draw_permutations, 2),
    SCOPED(C_first_fraction, 1),
    SCOPED(C_gower_matrix, 2),
    SCOPED(C_json_arrays, 2),
    SCOPED(C_group_f_perm, 4),
    SCOPED(C_group_sums, 6),
    SCOPED(C_group_moments, 4),
    SCOPED(C_mantel_cross, 5),
    SCOPED(C_mantel_gather, 8),
    SCOPED(C_measures, 0),
    SCOPED(C_nmds, 4),
    SCOPED(C_nmds_fit, 3),
    SCOPED(C_nmds_scale, 3),
    SCOPED(C_pcoa_dist, 4),
    SCOPED(C_permanova_finish, 3),
    SCOPED(C_permanova_rows, 8),
    SCOPED(C_permanova_ss, 5),
    {"C_pthreads", (DL_FUNC)&C_pthreads, 0},
    SCOPED(C_rank_ties, 2),
    SCOPED(C_rarecurve, 6),
    SCOPED(C_rarefy, 5),
    SCOPED(C_read_tree, 2),
    {"C_set_progress", (DL_FUNC)&C_set_progress, 1},
    SCOPED(C_simper, 5),
    SCOPED(C_spatial_median, 6),
    SCOPED(C_unifrac, 7),
    SCOPED(C_unifrac_rarefied, 11),
    {NULL, NULL, 0}};

static pthread_key_t run_key;

extern "C" void R_init_vornix(DllInfo *dll) {
  // The key of the run a thread works for (see vx_cancelled), made before
  // any call.
  if (pthread_key_create(&run_key, NULL) != 0) Rf_error("Could not create a thread key.");
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

// No call runs while the library is unloaded; a session that loads it
// again gets a new key.
extern "C" void R_unload_vornix(DllInfo *) { pthread_key_delete(run_key); }

extern "C" SEXP C_pthreads(void) { return Rf_ScalarLogical(1); }

// Lets R code that works in slices answer an interrupt between them (R's
// own loops check only every so many evaluations).
extern "C" SEXP C_check_interrupt(void) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// ---- allocation registry ----
//
// Every operation works on the registry of the running call: the top of the
// call stack, when it was made during the current .Call. Outside any
// registered entry (a test harness calling these directly) the registry
// lives from one init_n_ptrs to the next, as the only one.

extern "C" void free_all(void) { release_above(scope != NULL ? scope->base : NULL); }

extern "C" void init_n_ptrs(int n) {
  // What an earlier init_n_ptrs of this .Call left is released first; the
  // registries of the calls this one was started from are not touched.
  free_all();
  // At least one byte of slots, so that a zero-slot registry is still a
  // valid block.
  size_t slots = n > 0 ? (size_t)n * (sizeof(void *) + sizeof(int64_t)) : 1;
  vx_call *c = (vx_call *)malloc(sizeof(vx_call) + slots);
  if (c == NULL) Rf_error("Insufficient memory.");
  c->below = top_call;
  c->n_ptrs = n > 0 ? n : 0;
  c->gens = (int64_t *)(c + 1);
  c->ptrs = (void **)(c->gens + c->n_ptrs);
  c->next_gen = 0;
  c->next_units = -1;
  c->span_base = c->span_total = 0;
  for (int i = 0; i < n; i++) c->ptrs[i] = NULL;
  top_call = c;
}

extern "C" void *safe_malloc(uint64_t size) {
  vx_call *c = current_call();
  int slot = -1;
  for (int i = 0; c != NULL && i < c->n_ptrs; i++) {
    if (c->ptrs[i] == NULL) {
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
  c->ptrs[slot] = p;
  c->gens[slot] = c->next_gen;
  return p;
}

extern "C" int64_t vx_mark(void) {
  vx_call *c = current_call();
  return c != NULL ? ++c->next_gen : 0;
}

extern "C" void vx_release_since(int64_t mark) {
  vx_call *c = current_call();
  for (int i = 0; c != NULL && i < c->n_ptrs; i++) {
    if (c->ptrs[i] != NULL && c->gens[i] >= mark) {
      free(c->ptrs[i]);
      c->ptrs[i] = NULL;
    }
  }
  if (c != NULL && c->next_gen >= mark) c->next_gen = mark - 1;
}

void *safe_array(int64_t count, size_t size) {
  if (count < 0 || (size != 0 && (uint64_t)count > (uint64_t)INT64_MAX / size)) {
    free_all();
    Rf_error("Array size too large.");
  }
  return safe_malloc((uint64_t)count * (uint64_t)size);
}

static int slot_of(const void *p) {
  vx_call *c = current_call();
  if (p == NULL || c == NULL) return -1;
  for (int i = 0; i < c->n_ptrs; i++) {
    if (c->ptrs[i] == p) return i;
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
  vx_call *c = current_call();
  free(c->ptrs[slot]);
  c->ptrs[slot] = NULL;
}

extern "C" void *maybe_free_one(void *p) {
  if (slot_of(p) >= 0) free_one(p);
  return NULL;
}

// The registries alive and the blocks they hold, for tests: outside any
// call both are 0 once every call has ended.
extern "C" void vx_registry_stats(int *calls, int *blocks) {
  *calls = 0;
  *blocks = 0;
  for (const vx_call *c = top_call; c != NULL; c = c->below) {
    ++*calls;
    for (int i = 0; i < c->n_ptrs; i++) *blocks += c->ptrs[i] != NULL;
  }
}

// ---- cancellation and progress ----

// One progress counter per worker, on a cache line of its own, so that
// workers reporting progress do not contend.
typedef struct {
  std::atomic<int64_t> done;
  char pad[64 - sizeof(std::atomic<int64_t>)];
} tick_slot;

struct vx_run;

// A started thread: the worker gets the address of `args`, as a worker run
// on the calling thread does.
typedef struct {
  worker_args args;
  worker_fn worker;
  struct vx_run *run;
  tick_slot tick;
} thread_slot;

// One run_parallel: its cancel flag and its workers' progress counters
// (none when the worker runs once on the calling thread).
typedef struct vx_run {
  std::atomic<int> cancel;
  thread_slot *slots;
  int n_slots;
  int running;  // its threads still running, under run_mutex
} vx_run;

// The run whose worker this thread is executing, a thread-specific value:
// set by each started thread and, around the runs it makes, by the calling
// thread, whose own value is restored when a run ends (a call started from
// a progress handler runs its workers while the outer call's still run). A
// POSIX key rather than a thread_local variable: the dynamic TLS of a
// library loaded at run time is allocated and freed by the loader behind
// the back of the thread checkers.
static inline vx_run *this_run(void) { return (vx_run *)pthread_getspecific(run_key); }

extern "C" int vx_cancelled(void) {
  const vx_run *r = this_run();
  return r != NULL && r->cancel.load(std::memory_order_relaxed);
}

extern "C" void vx_tick(int tid, int64_t n) {
  vx_run *r = this_run();
  if (r != NULL && (unsigned)tid < (unsigned)r->n_slots)
    r->slots[tid].tick.done.fetch_add(n, std::memory_order_relaxed);
}

extern "C" void vx_progress_span(int64_t base, int64_t total) {
  vx_call *c = current_call();
  if (c == NULL) return;
  c->span_base = base;
  c->span_total = total;
}

extern "C" void vx_set_units(int64_t total) {
  vx_call *c = current_call();
  if (c != NULL) c->next_units = total;
}

#if defined(__GNUC__) && defined(__x86_64__)
static int env_flag(const char *name) {
  const char *v = getenv(name);
  return v != NULL && *v != '\0' && strcmp(v, "0") != 0;
}
#endif

extern "C" int vx_widest_kernel(void) {
  // Decided on a calling thread before workers start; two first calls in a
  // race would compute the same value.
  static int k = -1;
  if (k < 0) {
    int w = VX_KERNEL_PORTABLE;
    // GCC and clang both build the AVX2 and AVX-512 kernels on x86-64 (see
    // vx_dispatch); elsewhere the portable kernels are the only ones.
#if defined(__GNUC__) && defined(__x86_64__)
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
// The bar is the outermost call's: a call started while another runs (from
// that bar, say) neither changes it nor draws it.
static SEXP progress_fn = R_NilValue;

extern "C" SEXP C_set_progress(SEXP fn) {
  if (scope != NULL) return R_NilValue;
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
// between. One mutex and condition serve every run: each run counts its own
// threads, and only the innermost run waits at any time (an outer run's
// calling thread is busy with the R code that started the inner one).
static pthread_mutex_t run_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t done_cv;
static pthread_once_t cv_once = PTHREAD_ONCE_INIT;

static void init_done_cv(void) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Slices are measured on the monotonic clock: a change of the wall clock
  // must not stretch a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&done_cv, &attr);
  pthread_condattr_destroy(&attr);
}

static void *thread_main(void *p) {
  thread_slot *t = (thread_slot *)p;
  pthread_setspecific(run_key, t->run);
  t->worker(&t->args);
  pthread_mutex_lock(&run_mutex);
  t->run->running--;
  pthread_cond_broadcast(&done_cv);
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

// Waits up to one slice for the run's threads; returns how many still run.
static int wait_slice(vx_run *run) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += SLICE_MS * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&run_mutex);
  while (run->running > 0) {
    if (pthread_cond_timedwait(&done_cv, &run_mutex, &until) == ETIMEDOUT) break;
  }
  int left = run->running;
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
  if (progress_fn != R_NilValue) R_ReleaseObject(progress_fn);
  progress_fn = R_NilValue;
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

extern "C" void vx_progress_report(int64_t done, int64_t total) {
  const int may_draw = scope == NULL || scope->outer == NULL;
  if (!may_draw || progress_fn == R_NilValue) return;
  progress_state p = {done, total};
  R_tryCatchError(call_progress, &p, progress_failed, NULL);
}

static int64_t ticks_done(const vx_run *run) {
  int64_t sum = 0;
  for (int i = 0; i < run->n_slots; i++)
    sum += run->slots[i].tick.done.load(std::memory_order_relaxed);
  return sum;
}

// Interrupts arrive as an R condition once every thread has been joined and
// the call's registry released. Handlers may resume an interrupt; the call
// cannot resume (its work was abandoned), so it then ends with an error. In
// a call started from R code of another call (its progress bar, say), the
// condition reaches that R code first; unless it is handled there, the
// outer call is interrupted in turn.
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

void vx_poll_interrupt(void) {
  if (!R_ToplevelExec(check_user_interrupt, NULL)) raise_interrupt();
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
// this). Every worker receives `ctx`, the state of the call.
//
// While threads run, the calling thread waits in slices of SLICE_MS; between
// them it checks for a user interrupt and, in the outermost call only,
// updates the progress bar. On an interrupt it sets the run's cancel flag,
// which workers read between work units, joins every thread, releases the
// call's registry and raises R's interrupt.
extern "C" void run_parallel(worker_fn worker, int n_threads, int n_items, void *ctx) {
  const int n_workers = n_threads > 1 ? n_threads : 1;
  vx_call *call = current_call();
  int64_t units = n_items;
  if (call != NULL && call->next_units >= 0) units = call->next_units;
  if (call != NULL) call->next_units = -1;

  vx_run run;
  run.cancel.store(0, std::memory_order_relaxed);
  run.slots = NULL;
  run.n_slots = 0;
  run.running = 0;
  vx_run *const outer_run = this_run();
  pthread_setspecific(run_key, &run);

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
    pthread_setspecific(run_key, outer_run);
    return;
  }
  pthread_once(&cv_once, init_done_cv);
  for (int i = 0; i < n_workers; i++) {
    slot[i].args.tid = i;
    slot[i].args.n_threads = n_workers;
    slot[i].args.ctx = ctx;
    slot[i].worker = worker;
    slot[i].run = &run;
  }
  run.slots = slot;
  run.n_slots = n_workers;
  int started = 0;
  for (int i = 0; i < n_workers; i++) {
    pthread_mutex_lock(&run_mutex);
    run.running++;
    pthread_mutex_unlock(&run_mutex);
    if (pthread_create(&handles[i], NULL, thread_main, &slot[i]) != 0) {
      pthread_mutex_lock(&run_mutex);
      run.running--;
      pthread_mutex_unlock(&run_mutex);
      break;
    }
    started++;
  }
  // Shares of the threads that did not start run here, before the waits, so
  // the calling thread works alongside the threads that did.
  for (int i = started; i < n_workers; i++) worker(&slot[i].args);

  // The bar is the outermost call's (or, outside any registered entry, the
  // caller's).
  const int may_draw = scope == NULL || scope->outer == NULL;
  int interrupted = 0;
  session_state st = {{0, units}, 0};
  // A run that is one part of a longer call reports its share of the
  // call's parts, in thousandths of a part.
  const int64_t span_base = call != NULL ? call->span_base : 0;
  const int64_t span_total = call != NULL ? call->span_total : 0;
  if (span_total > 0) st.progress.total = span_total * 1000;
  for (int slice = 1; wait_slice(&run) > 0; slice++) {
    if (interrupted) continue;
    st.draw = may_draw && slice % PROGRESS_EVERY == 0;
    if (st.draw) st.progress.done = ticks_done(&run);
    if (st.draw && span_total > 0) {
      const int64_t part = units > 0 ? st.progress.done * 1000 / units : 0;
      st.progress.done = span_base * 1000 + (part < 1000 ? part : 1000);
    }
    if (!R_ToplevelExec(look_after_session, &st)) {
      interrupted = 1;
      run.cancel.store(1, std::memory_order_relaxed);
    }
  }
  for (int i = 0; i < started; i++) pthread_join(handles[i], NULL);
  free(handles);
  free(slot);
  pthread_setspecific(run_key, outer_run);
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
