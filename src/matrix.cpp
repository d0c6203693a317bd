// Abundance matrix: the sample-major compressed sparse table every
// computation runs on, and its loaders for base matrices, "dgeMatrix",
// "dgCMatrix", "dgTMatrix" and slam's "simple_triplet_matrix".
//
// Arrays are borrowed from the R input wherever nothing has to change and
// are copied (copy-on-write) before anything writes to them. Index vectors
// are validated once here, so that workers can trust every index.
#include "vornix.h"

#include <limits.h>
#include <string.h>

static int owned(const void *p) { return is_safe_ptr(p); }

// Replace a borrowed (or null) int array by an owned copy of `n` entries.
static int *own_int(int *a, int64_t n) {
  if (a != NULL && owned(a)) return a;
  int *b = (int *)safe_array(n, sizeof(int));
  if (a != NULL && n > 0) memcpy(b, a, (size_t)n * sizeof(int));
  return b;
}

static double *own_double(double *a, int64_t n) {
  if (a != NULL && owned(a)) return a;
  double *b = (double *)safe_array(n, sizeof(double));
  if (a != NULL && n > 0) memcpy(b, a, (size_t)n * sizeof(double));
  return b;
}

extern "C" double *rw_val_vec(vxmatrix *m) {
  m->val = own_double(m->val, m->nnz);
  return m->val;
}

extern "C" double *rw_clr_vec(vxmatrix *m) {
  m->clr = own_double(m->clr, m->n_samples);
  return m->clr;
}

int checked_count(R_xlen_t n, const char *what) {
  if (n > INT_MAX) Rf_error("Too many %s: at most %d are supported.", what, INT_MAX);
  return (int)n;
}

// ---- value import and dense build ----

static void import_values(vxmatrix *m, SEXP x) {
  if (TYPEOF(x) == REALSXP) {
    m->val = REAL(x);  // borrowed; copied by rw_val_vec before any write
  } else if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) {
    const int *src = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
    double *v = rw_val_vec(m);
    for (int i = 0; i < m->nnz; i++) v[i] = (double)src[i];
  } else {
    Rf_error("Input must be numeric");
  }
}

// Counts stored values of sample s per the layout and fills pos / otu / val.
// Taxa are visited in ascending order within each sample. For samples as
// rows the data are read in memory order with one cursor per sample, which
// gives the same layout as a per-sample walk without its strided reads.
template <typename T>
static void fill_dense(vxmatrix *m, const T *data, int margin) {
  const int ns = m->n_samples, nt = m->n_otus;
  int *pos = m->pos;
  int *otu = m->otu;
  double *val = m->val;
  if (margin == 1) {
    int *cursor = pos;  // pos[s] is used as the write cursor of sample s
    for (int t = 0; t < nt; t++) {
      const T *col = data + (int64_t)t * ns;
      for (int s = 0; s < ns; s++) {
        T x = col[s];
        if (x != 0) {
          int k = cursor[s]++;
          otu[k] = t;
          val[k] = (double)x;
        }
      }
    }
    // The cursors now stand at the next sample's start: shift them back.
    for (int s = ns; s > 0; s--) pos[s] = pos[s - 1];
    pos[0] = 0;
  } else {
    int k = 0;
    for (int s = 0; s < ns; s++) {
      const T *row = data + (int64_t)s * nt;
      for (int t = 0; t < nt; t++) {
        T x = row[t];
        if (x != 0) {
          otu[k] = t;
          val[k] = (double)x;
          k++;
        }
      }
    }
  }
}

template <typename T>
static void count_dense(vxmatrix *m, const T *data, int margin, int64_t *nnz_out) {
  const int ns = m->n_samples, nt = m->n_otus;
  int64_t nnz = 0;
  int *pos = m->pos;
  for (int s = 0; s <= ns; s++) pos[s] = 0;
  if (margin == 1) {
    // pos[s] accumulates the count of sample s, turned into offsets below.
    for (int t = 0; t < nt; t++) {
      const T *col = data + (int64_t)t * ns;
      for (int s = 0; s < ns; s++) pos[s] += (col[s] != 0);
    }
    for (int s = 0; s < ns; s++) {
      int c = pos[s];
      pos[s] = (int)(nnz > INT_MAX ? INT_MAX : nnz);
      nnz += c;
    }
  } else {
    for (int s = 0; s < ns; s++) {
      pos[s] = (int)(nnz > INT_MAX ? INT_MAX : nnz);
      const T *row = data + (int64_t)s * nt;
      for (int t = 0; t < nt; t++) nnz += (row[t] != 0);
    }
  }
  *nnz_out = nnz;
}

static void build_from_dense(vxmatrix *m, SEXP data, int margin) {
  int type = TYPEOF(data);
  if (type != REALSXP && type != INTSXP && type != LGLSXP) Rf_error("Input must be numeric");
  if ((int64_t)m->n_samples * m->n_otus != (int64_t)Rf_xlength(data))
    Rf_error("Matrix data do not match its dimensions.");
  m->pos = own_int(m->pos, (int64_t)m->n_samples + 1);
  int64_t nnz;
  if (type == REALSXP) {
    count_dense(m, REAL(data), margin, &nnz);
  } else {
    count_dense(m, type == INTSXP ? INTEGER(data) : LOGICAL(data), margin, &nnz);
  }
  m->nnz = checked_count((R_xlen_t)nnz, "non-zero values");
  m->pos[m->n_samples] = m->nnz;
  m->otu = own_int(m->otu, m->nnz);
  m->val = own_double(m->val, m->nnz);
  if (m->n_samples <= 0) return;
  if (type == REALSXP) {
    fill_dense(m, REAL(data), margin);
  } else {
    fill_dense(m, type == INTSXP ? INTEGER(data) : LOGICAL(data), margin);
  }
}

// ---- triplets ----

static inline int key_less(const int *sam, const int *otu, int i, int j) {
  return sam[i] < sam[j] || (sam[i] == sam[j] && otu[i] < otu[j]);
}

static inline void swap3(int *sam, int *otu, double *val, int i, int j) {
  int ts = sam[i]; sam[i] = sam[j]; sam[j] = ts;
  int to = otu[i]; otu[i] = otu[j]; otu[j] = to;
  double tv = val[i]; val[i] = val[j]; val[j] = tv;
}

static inline int key_cmp(const int *sam, const int *otu, int i, int ps, int po) {
  if (sam[i] != ps) return sam[i] < ps ? -1 : 1;
  if (otu[i] != po) return otu[i] < po ? -1 : 1;
  return 0;
}

// In-place quicksort of the parallel arrays by (sam, otu). The pivot is the
// median of the first, middle and last entries, so nearly ordered input does
// not degrade to quadratic time, and the partition is three-way (Dijkstra),
// so long runs of one repeated key are settled in one pass. Recursion goes
// into the smaller part and the loop continues with the larger, which bounds
// the depth by log2(n). Equal keys stay separate adjacent entries, in no
// particular order.
static void sort_triplets(int *sam, int *otu, double *val, int first, int last) {
  while (first < last) {
    int mid = first + (last - first) / 2;
    if (key_less(sam, otu, mid, first)) swap3(sam, otu, val, mid, first);
    if (key_less(sam, otu, last, first)) swap3(sam, otu, val, last, first);
    if (key_less(sam, otu, mid, last)) swap3(sam, otu, val, mid, last);
    // entry `last` now holds the median of the three
    const int ps = sam[last], po = otu[last];
    // [first, lt) < pivot, [lt, i) == pivot, (gt, last] > pivot
    int lt = first, i = first, gt = last;
    while (i <= gt) {
      int c = key_cmp(sam, otu, i, ps, po);
      if (c < 0) {
        swap3(sam, otu, val, lt++, i++);
      } else if (c > 0) {
        swap3(sam, otu, val, i, gt--);
      } else {
        i++;
      }
    }
    if (lt - first < last - gt) {
      sort_triplets(sam, otu, val, first, lt - 1);
      first = gt + 1;
    } else {
      sort_triplets(sam, otu, val, gt + 1, last);
      last = lt - 1;
    }
  }
}

static void compress_triplets(vxmatrix *m) {
  const int nnz = m->nnz;
  for (int i = 1; i < nnz; i++) {
    if (m->sam[i] < m->sam[i - 1] || (m->sam[i] == m->sam[i - 1] && m->otu[i] < m->otu[i - 1])) {
      m->sam = own_int(m->sam, nnz);
      m->otu = own_int(m->otu, nnz);
      rw_val_vec(m);
      sort_triplets(m->sam, m->otu, m->val, 0, nnz - 1);
      break;
    }
  }
  m->pos = own_int(m->pos, (int64_t)m->n_samples + 1);
  int k = 0;
  for (int s = 0; s < m->n_samples; s++) {
    m->pos[s] = k;
    while (k < nnz && m->sam[k] == s) k++;
  }
  m->pos[m->n_samples] = nnz;
  m->sam = (int *)maybe_free_one(m->sam);
}

// ---- validation of borrowed index vectors ----

const int *index_vector(SEXP x, int nnz, const char *cls, const char *part) {
  if (TYPEOF(x) != INTSXP) Rf_error("Invalid %s: '%s' must be an integer vector.", cls, part);
  if (Rf_xlength(x) != nnz)
    Rf_error("Invalid %s: '%s' and the values differ in length.", cls, part);
  return INTEGER(x);
}

// Indices must lie in [base, base + n).
static void check_range(const int *idx, int nnz, int base, int n, const char *cls,
                        const char *part) {
  for (int k = 0; k < nnz; k++) {
    int v = idx[k];
    if (v == NA_INTEGER || v < base || v - base >= n)
      Rf_error("Invalid %s: '%s' holds an index outside the dimensions.", cls, part);
  }
}

const int *column_offsets(SEXP p, int n_cols, int nnz, const char *cls) {
  if (TYPEOF(p) != INTSXP) Rf_error("Invalid %s: 'p' must be an integer vector.", cls);
  if (Rf_xlength(p) != (R_xlen_t)n_cols + 1)
    Rf_error("Invalid %s: 'p' must have one more element than there are columns.", cls);
  const int *pv = INTEGER(p);
  if (pv[0] != 0 || pv[n_cols] != nnz)
    Rf_error("Invalid %s: 'p' must run from 0 to the number of values.", cls);
  for (int c = 0; c < n_cols; c++) {
    if (pv[c + 1] < pv[c]) Rf_error("Invalid %s: 'p' must be non-decreasing.", cls);
  }
  return pv;
}

void read_dim(SEXP dim, int *nrow, int *ncol, const char *cls) {
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[0] == NA_INTEGER ||
      INTEGER(dim)[1] == NA_INTEGER || INTEGER(dim)[0] < 0 || INTEGER(dim)[1] < 0)
    Rf_error("Invalid %s: 'Dim' must hold two non-negative integers.", cls);
  *nrow = INTEGER(dim)[0];
  *ncol = INTEGER(dim)[1];
}
static SEXP dimnames_elt(SEXP dimnames, int margin) {
  if (Rf_isNull(dimnames) || TYPEOF(dimnames) != VECSXP || Rf_xlength(dimnames) < 2)
    return R_NilValue;
  return VECTOR_ELT(dimnames, margin == 1 ? 0 : 1);
}

SEXP slot(SEXP obj, const char *name) { return R_do_slot(obj, Rf_install(name)); }

// ---- loaders ----

static void load_base_matrix(vxmatrix *m, SEXP x, int margin) {
  if (!Rf_isMatrix(x)) Rf_error("Input must be a matrix");
  int nr = Rf_nrows(x), nc = Rf_ncols(x);
  m->n_samples = margin == 1 ? nr : nc;
  m->n_otus = margin == 1 ? nc : nr;
  m->sample_names = dimnames_elt(Rf_getAttrib(x, R_DimNamesSymbol), margin);
  build_from_dense(m, x, margin);
}

static void load_dge_matrix(vxmatrix *m, SEXP x, int margin) {
  SEXP xs = PROTECT(slot(x, "x"));
  SEXP dim = PROTECT(slot(x, "Dim"));
  SEXP dn = PROTECT(slot(x, "Dimnames"));
  int nr, nc;
  read_dim(dim, &nr, &nc, "dgeMatrix");
  m->n_samples = margin == 1 ? nr : nc;
  m->n_otus = margin == 1 ? nc : nr;
  m->sample_names = dimnames_elt(dn, margin);
  build_from_dense(m, xs, margin);
  UNPROTECT(3);
}

// Sorts the row indices of each column of a borrowed "dgCMatrix" into a
// private copy when some column is not ascending (a non-canonical object).
static void canonicalise_columns(vxmatrix *m) {
  for (int s = 0; s < m->n_samples; s++) {
    for (int k = m->pos[s] + 1; k < m->pos[s + 1]; k++) {
      if (m->otu[k] < m->otu[k - 1]) {
        m->otu = own_int(m->otu, m->nnz);
        rw_val_vec(m);
        // insertion-free approach: reuse the triplet sort per column
        int *sam = (int *)safe_array(m->nnz, sizeof(int));
        for (int t = 0; t < m->n_samples; t++)
          for (int j = m->pos[t]; j < m->pos[t + 1]; j++) sam[j] = t;
        if (m->nnz > 1) sort_triplets(sam, m->otu, m->val, 0, m->nnz - 1);
        free_one(sam);
        return;
      }
    }
  }
}

static void load_dgc_matrix(vxmatrix *m, SEXP x, int margin) {
  SEXP is = PROTECT(slot(x, "i"));
  SEXP ps = PROTECT(slot(x, "p"));
  SEXP xs = PROTECT(slot(x, "x"));
  SEXP dim = PROTECT(slot(x, "Dim"));
  SEXP dn = PROTECT(slot(x, "Dimnames"));
  int nr, nc;
  read_dim(dim, &nr, &nc, "dgCMatrix");
  m->nnz = checked_count(Rf_xlength(xs), "stored values");
  const int *iv = index_vector(is, m->nnz, "dgCMatrix", "i");
  const int *pv = column_offsets(ps, nc, m->nnz, "dgCMatrix");
  check_range(iv, m->nnz, 0, nr, "dgCMatrix", "i");
  import_values(m, xs);
  m->sample_names = dimnames_elt(dn, margin);
  if (margin == 1) {
    // Samples are rows: transpose by counting, which yields the entries of
    // each sample in ascending column (taxon) order in one linear pass.
    m->n_samples = nr;
    m->n_otus = nc;
    int *pos = own_int(NULL, (int64_t)nr + 1);
    for (int s = 0; s <= nr; s++) pos[s] = 0;
    for (int k = 0; k < m->nnz; k++) pos[iv[k] + 1]++;
    for (int s = 0; s < nr; s++) pos[s + 1] += pos[s];
    int *otu = own_int(NULL, m->nnz);
    double *val = (double *)safe_array(m->nnz, sizeof(double));
    const double *src = m->val;
    for (int c = 0; c < nc; c++) {
      for (int k = pv[c]; k < pv[c + 1]; k++) {
        int d = pos[iv[k]]++;
        otu[d] = c;
        val[d] = src[k];
      }
    }
    for (int s = nr; s > 0; s--) pos[s] = pos[s - 1];
    pos[0] = 0;
    m->val = (double *)maybe_free_one(m->val);
    m->val = val;
    m->pos = pos;
    m->otu = otu;
  } else {
    m->n_samples = nc;
    m->n_otus = nr;
    m->pos = (int *)pv;
    m->otu = (int *)iv;
    canonicalise_columns(m);
  }
  UNPROTECT(5);
}

static void load_dgt_matrix(vxmatrix *m, SEXP x, int margin) {
  SEXP is = PROTECT(slot(x, "i"));
  SEXP js = PROTECT(slot(x, "j"));
  SEXP xs = PROTECT(slot(x, "x"));
  SEXP dim = PROTECT(slot(x, "Dim"));
  SEXP dn = PROTECT(slot(x, "Dimnames"));
  int nr, nc;
  read_dim(dim, &nr, &nc, "dgTMatrix");
  m->nnz = checked_count(Rf_xlength(xs), "stored values");
  const int *iv = index_vector(is, m->nnz, "dgTMatrix", "i");
  const int *jv = index_vector(js, m->nnz, "dgTMatrix", "j");
  check_range(iv, m->nnz, 0, nr, "dgTMatrix", "i");
  check_range(jv, m->nnz, 0, nc, "dgTMatrix", "j");
  import_values(m, xs);
  m->n_samples = margin == 1 ? nr : nc;
  m->n_otus = margin == 1 ? nc : nr;
  m->sam = (int *)(margin == 1 ? iv : jv);
  m->otu = (int *)(margin == 1 ? jv : iv);
  m->sample_names = dimnames_elt(dn, margin);
  compress_triplets(m);
  UNPROTECT(5);
}

static int list_count(SEXP x, const char *name) {
  SEXP e = get(x, name);
  if (Rf_xlength(e) != 1) Rf_error("Invalid simple_triplet_matrix: '%s' must be a single number.", name);
  int n = Rf_asInteger(e);
  if (n == NA_INTEGER || n < 0)
    Rf_error("Invalid simple_triplet_matrix: '%s' must be a non-negative whole number.", name);
  return n;
}

static void load_triplet_matrix(vxmatrix *m, SEXP x, int margin) {
  SEXP is = PROTECT(get(x, "i"));
  SEXP js = PROTECT(get(x, "j"));
  SEXP vs = PROTECT(get(x, "v"));
  SEXP dn = PROTECT(get(x, "dimnames"));
  int nr = list_count(x, "nrow"), nc = list_count(x, "ncol");
  m->nnz = checked_count(Rf_xlength(vs), "stored values");
  const int *iv = index_vector(is, m->nnz, "simple_triplet_matrix", "i");
  const int *jv = index_vector(js, m->nnz, "simple_triplet_matrix", "j");
  check_range(iv, m->nnz, 1, nr, "simple_triplet_matrix", "i");
  check_range(jv, m->nnz, 1, nc, "simple_triplet_matrix", "j");
  import_values(m, vs);
  m->n_samples = margin == 1 ? nr : nc;
  m->n_otus = margin == 1 ? nc : nr;
  m->sample_names = dimnames_elt(dn, margin);
  int *sam = own_int(NULL, m->nnz);
  int *otu = own_int(NULL, m->nnz);
  const int *sv = margin == 1 ? iv : jv;
  const int *ov = margin == 1 ? jv : iv;
  for (int k = 0; k < m->nnz; k++) {
    sam[k] = sv[k] - 1;
    otu[k] = ov[k] - 1;
  }
  m->sam = sam;
  m->otu = otu;
  compress_triplets(m);
  UNPROTECT(4);
}

table_kind table_kind_of(SEXP x) {
  if (Rf_isMatrix(x)) return BASE_MATRIX;
  if (Rf_inherits(x, "simple_triplet_matrix") && TYPEOF(x) == VECSXP) return TRIPLET_LIST;
  if (Rf_inherits(x, "dgCMatrix") && IS_S4_OBJECT(x)) return DGC_MATRIX;
  if (Rf_inherits(x, "dgTMatrix") && IS_S4_OBJECT(x)) return DGT_MATRIX;
  if (Rf_inherits(x, "dgeMatrix") && IS_S4_OBJECT(x)) return DGE_MATRIX;
  Rf_error("Unrecognized matrix format.");
}

extern "C" vxmatrix *new_vxmatrix(SEXP x, SEXP margin_obj) {
  int margin = Rf_asInteger(margin_obj);
  void (*loader)(vxmatrix *, SEXP, int) = NULL;
  switch (table_kind_of(x)) {
    case BASE_MATRIX: loader = load_base_matrix; break;
    case TRIPLET_LIST: loader = load_triplet_matrix; break;
    case DGC_MATRIX: loader = load_dgc_matrix; break;
    case DGT_MATRIX: loader = load_dgt_matrix; break;
    case DGE_MATRIX: loader = load_dge_matrix; break;
  }
  vxmatrix *m = (vxmatrix *)safe_malloc(sizeof(vxmatrix));
  memset(m, 0, sizeof(vxmatrix));
  m->sample_names = R_NilValue;
  loader(m, x, margin);
  return m;
}
