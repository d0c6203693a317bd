// Normalization of the stored values of a table, sample by sample, in place:
// relative abundance, centred log-ratio (Aitchison 1986) with a pseudocount,
// unit length, presence/absence and robust centred log-ratio (Martino et al.
// 2019, mSystems 4:e00016-19), which centres on the observed values only.
#include "vornix.h"

#include <atomic>
#include <math.h>

// What the workers of one normalization read and write; args->ctx.
typedef struct {
  int n_samples;
  int n_otus;
  const int *pos;
  double *val;
  double *clr;
  double pseudocount;
  std::atomic<int> is_proportions;
} norm_call;

// This worker's samples, with the call's fields as locals. Every 256th
// sample it reports progress and stops when the call is cancelled (its table
// is then dropped unfinished).
#define FOR_MY_SAMPLES(args)                                                         \
  norm_call *nc_ = (norm_call *)((worker_args *)(args))->ctx;                        \
  const int n_samples = nc_->n_samples;                                              \
  const int *pos = nc_->pos;                                                         \
  double *val = nc_->val;                                                            \
  for (int s = ((worker_args *)(args))->tid, k_ = 0;                                 \
       s < n_samples && !(++k_ % 256 == 0 && batch_done(((worker_args *)(args))->tid)); \
       s += ((worker_args *)(args))->n_threads)

static inline int batch_done(int tid) {
  vx_tick(tid, 256);
  return vx_cancelled();
}

// Clears the flag when some sample is not a vector of proportions (all values
// in [0, 1] summing to 1 within 1e-6). A NaN passes, as the tests are
// written as "x < 0 or x > 1" and "|sum - 1| > 1e-6".
static void *check_worker(void *args) {
  FOR_MY_SAMPLES(args) {
    int a = pos[s], b = pos[s + 1];
    if (a == b) {
      nc_->is_proportions.store(0, std::memory_order_relaxed);
      return NULL;
    }
    double sum = 0;
    for (int k = a; k < b; k++) {
      double x = val[k];
      if (x < 0 || x > 1) {
        nc_->is_proportions.store(0, std::memory_order_relaxed);
        return NULL;
      }
      sum += x;
    }
    if (fabs(sum - 1) > 1e-6) {
      nc_->is_proportions.store(0, std::memory_order_relaxed);
      return NULL;
    }
  }
  return NULL;
}

static void *percent_worker(void *args) {
  FOR_MY_SAMPLES(args) {
    int a = pos[s], b = pos[s + 1];
    if (a == b) continue;
    double total = 0;
    for (int k = a; k < b; k++) total += val[k];
    for (int k = a; k < b; k++) val[k] = val[k] / total;
  }
  return NULL;
}

// clr(x)_i = ln((x_i + d) / g), g the geometric mean of x + d over all taxa,
// absent taxa taking the value d.
static void *clr_worker(void *args) {
  FOR_MY_SAMPLES(args) {
    const double d = nc_->pseudocount;
    const int n_otus = nc_->n_otus;
    int a = pos[s], b = pos[s + 1];
    double log_sum = 0;
    for (int k = a; k < b; k++) log_sum += log(val[k] + d);
    double absent = (double)(n_otus - (b - a));
    double g = exp((absent * log(d) + log_sum) / n_otus);
    for (int k = a; k < b; k++) val[k] = log((val[k] + d) / g);
    nc_->clr[s] = log(d / g);
  }
  return NULL;
}

static void *unit_worker(void *args) {
  FOR_MY_SAMPLES(args) {
    int a = pos[s], b = pos[s + 1];
    if (a == b) continue;
    double ss = 0;
    for (int k = a; k < b; k++) ss += val[k] * val[k];
    double r = sqrt(ss);
    for (int k = a; k < b; k++) val[k] = val[k] / r;
  }
  return NULL;
}

static void *binary_worker(void *args) {
  FOR_MY_SAMPLES(args) {
    for (int k = pos[s]; k < pos[s + 1]; k++) val[k] = 1;
  }
  return NULL;
}

static void *rclr_worker(void *args) {
  FOR_MY_SAMPLES(args) {
    int a = pos[s], b = pos[s + 1];
    if (a == b) continue;
    double log_sum = 0;
    for (int k = a; k < b; k++) log_sum += log(val[k]);
    double mean = log_sum / (b - a);
    for (int k = a; k < b; k++) val[k] = log(val[k]) - mean;
  }
  return NULL;
}

extern "C" void normalize(vxmatrix *m, int code, int n_threads, double pc) {
  norm_call c;
  c.n_otus = m->n_otus;
  c.pos = m->pos;
  c.n_samples = m->n_samples;
  c.val = m->val;
  c.clr = NULL;
  worker_fn worker;
  switch (code) {
    case NORM_PERCENT:
      // A table without stored values has nothing to transform.
      if (m->nnz == 0) return;
      if (c.val[0] <= 1) {
        c.is_proportions.store(1, std::memory_order_relaxed);
        run_parallel(check_worker, n_threads, c.n_samples, &c);
        if (c.is_proportions.load(std::memory_order_relaxed) == 1) return;
      }
      worker = percent_worker;
      break;
    case NORM_CLR:
      c.clr = rw_clr_vec(m);
      worker = clr_worker;
      break;
    case NORM_UNIT: worker = unit_worker; break;
    case NORM_BINARY: worker = binary_worker; break;
    case NORM_RCLR: worker = rclr_worker; break;
    default: Rf_error("Invalid normalization algorithm.");
  }
  c.pseudocount = pc;
  c.val = rw_val_vec(m);
  run_parallel(worker, n_threads, c.n_samples, &c);
}
