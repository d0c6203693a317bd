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

#include <algorithm>
#include <cmath>

static int owned(const void *p) { return is_safe_ptr(p); }

// Replace a borrowed (or null) int array by an owned copy of `n` entries.
static int *own_int(int *a, int64_t n) {
  if (a != NULL && owned(a)) return a;
  int *b = (int *)safe_array(n, sizeof(int));
  if (a != NULL && n > 0) vx_copy(b, a, (size_t)n * sizeof(int));
  return b;
}

static double *own_double(double *a, int64_t n) {
  if (a != NULL && owned(a)) return a;
  double *b = (double *)safe_array(n, sizeof(double));
  if (a != NULL && n > 0) vx_copy(b, a, (size_t)n * sizeof(double));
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
    for (int i = 0; i < m->nnz; i++) {
      vx_poll_at(i);
      v[i] = (double)src[i];
    }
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
  int64_t budget = 0;
  if (margin == 1) {
    int *cursor = pos;  // pos[s] is used as the write cursor of sample s
    for (int t = 0; t < nt; t++) {
      vx_poll_every(&budget, ns);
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
      vx_poll_every(&budget, nt);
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
  int64_t budget = 0;
  for (int s = 0; s <= ns; s++) pos[s] = 0;
  if (margin == 1) {
    // pos[s] accumulates the count of sample s, turned into offsets below.
    for (int t = 0; t < nt; t++) {
      vx_poll_every(&budget, ns);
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
      vx_poll_every(&budget, nt);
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
  vx_zero(m->otu, (size_t)m->nnz * sizeof(int));
  vx_zero(m->val, (size_t)m->nnz * sizeof(double));
  if (m->n_samples <= 0) return;
  if (type == REALSXP) {
    fill_dense(m, REAL(data), margin);
  } else {
    fill_dense(m, type == INTSXP ? INTEGER(data) : LOGICAL(data), margin);
  }
}

// ---- canonical form ----
//
// Every routine reads, within a sample, strictly ascending taxa and no value
// equal to 0. The sparse classes may break both: the triplet classes may
// hold one (sample, taxon) cell more than once, which the Matrix and slam
// packages define as the sum of its entries, and any of them may store
// explicit zeros (left by arithmetic without drop0()). The loaders find out
// while they validate the index vectors; only a table that is not canonical
// gets a private copy, and the caller's object is never written. NaN and NA
// are stored values.

// What the validation pass learns about a sparse input.
enum { BY_SAMPLE = 1, CANONICAL = 2 };

// Sample count of a table. The offsets of a table of n samples have n + 1
// entries, which must be countable as an int.
int checked_samples(int64_t n) {
  if (n > INT_MAX - 1) Rf_error("Too many samples: at most %d are supported.", INT_MAX - 1);
  return (int)n;
}

// Turns the runs of samples whose entries are in storage order into
// canonical runs, in place on owned arrays: a run not in ascending taxon
// order is sorted by (taxon, storage position), repeated taxa are summed in
// storage order, and entries equal to 0 (also sums equal to 0) are dropped.
// A taxon stored once keeps its value bit for bit.
static void canonical_runs(vxmatrix *m) {
  const int ns = m->n_samples;
  int *pos = m->pos, *otu = m->otu;
  double *val = m->val;
  uint64_t *keys = NULL;  // sort scratch, made at the first unsorted run
  double *tmp = NULL;
  int w = 0, a = pos[0];
  int64_t budget = 0;
  for (int s = 0; s < ns; s++) {
    const int b = pos[s + 1];
    vx_poll_every(&budget, (int64_t)(b - a) + 1);
    int sorted = 1;
    for (int k = a + 1; k < b && sorted; k++) sorted = otu[k] >= otu[k - 1];
    if (!sorted) {
      if (keys == NULL) {
        // The runs from s on, whose offsets are not rewritten yet.
        int longest = 0;
        for (int r = s; r < ns; r++)
          if (pos[r + 1] - pos[r] > longest) longest = pos[r + 1] - pos[r];
        keys = (uint64_t *)safe_array(longest, sizeof(uint64_t));
        tmp = (double *)safe_array(longest, sizeof(double));
      }
      const int len = b - a;
      for (int j = 0; j < len; j++) keys[j] = ((uint64_t)(uint32_t)otu[a + j] << 32) | (uint32_t)j;
      std::sort(keys, keys + len);  // keys are distinct: the order is fixed
      for (int j = 0; j < len; j++) tmp[j] = val[a + (int)(keys[j] & 0xffffffffu)];
      for (int j = 0; j < len; j++) {
        otu[a + j] = (int)(keys[j] >> 32);
        val[a + j] = tmp[j];
      }
    }
    pos[s] = w;
    for (int k = a; k < b;) {
      const int t = otu[k];
      double x = val[k];
      for (k++; k < b && otu[k] == t; k++) x += val[k];
      if (x != 0) {  // NaN is kept
        otu[w] = t;
        val[w] = x;
        w++;
      }
    }
    a = b;
  }
  pos[ns] = w;
  m->nnz = w;
  if (keys != NULL) {
    free_one(tmp);
    free_one(keys);
  }
}

// Validates triplet indices (sample indices in [base, base + n_samples),
// taxon indices in [base, base + n_otus)) and tells their shape: BY_SAMPLE
// when the sample indices never decrease, CANONICAL when moreover the taxa
// strictly ascend within each sample and no value is 0.
static int scan_triplets(const vxmatrix *m, const int *sv, const int *ov, int base,
                         const char *cls, const char *sname, const char *oname) {
  const int nnz = m->nnz, ns = m->n_samples, nt = m->n_otus;
  const double *val = m->val;
  int by_sample = 1, canonical = 1;
  int ps = INT_MIN, po = INT_MIN;
  for (int k = 0; k < nnz; k++) {
    vx_poll_at(k);
    const int s = sv[k], t = ov[k];
    if (s == NA_INTEGER || s < base || s - base >= ns)
      Rf_error("Invalid %s: '%s' holds an index outside the dimensions.", cls, sname);
    if (t == NA_INTEGER || t < base || t - base >= nt)
      Rf_error("Invalid %s: '%s' holds an index outside the dimensions.", cls, oname);
    by_sample &= s >= ps;
    canonical &= (s > ps) | ((s == ps) & (t > po));
    canonical &= val[k] != 0;
    ps = s;
    po = t;
  }
  return (by_sample ? BY_SAMPLE : 0) | (by_sample && canonical ? CANONICAL : 0);
}

// Builds the sample-major record from validated triplets (indices from
// `base`). A canonical input keeps its taxon vector (borrowed when 0-based);
// any other is gathered sample by sample, in storage order, into private
// arrays and made canonical.
static void compress_triplets(vxmatrix *m, const int *sv, const int *ov, int base, int shape) {
  const int ns = m->n_samples, nnz = m->nnz;
  int *pos = own_int(NULL, (int64_t)ns + 1);
  memset(pos, 0, ((size_t)ns + 1) * sizeof(int));
  for (int k = 0; k < nnz; k++) {
    vx_poll_at(k);
    pos[sv[k] - base + 1]++;
  }
  for (int s = 0; s < ns; s++) pos[s + 1] += pos[s];
  m->pos = pos;
  if (shape & CANONICAL) {
    if (base == 0) {
      m->otu = (int *)ov;
    } else {
      int *otu = own_int(NULL, nnz);
      for (int k = 0; k < nnz; k++) {
        vx_poll_at(k);
        otu[k] = ov[k] - base;
      }
      m->otu = otu;
    }
    return;
  }
  int *otu = own_int(NULL, nnz);
  double *val = (double *)safe_array(nnz, sizeof(double));
  vx_zero(otu, (size_t)nnz * sizeof(int));
  vx_zero(val, (size_t)nnz * sizeof(double));
  const double *src = m->val;
  if (shape & BY_SAMPLE) {
    for (int k = 0; k < nnz; k++) {
      vx_poll_at(k);
      otu[k] = ov[k] - base;
      val[k] = src[k];
    }
  } else {
    // Stable counting sort by sample: pos[s] serves as the write cursor of
    // sample s and then stands at the next sample's start.
    for (int k = 0; k < nnz; k++) {
      vx_poll_at(k);
      const int d = pos[sv[k] - base]++;
      otu[d] = ov[k] - base;
      val[d] = src[k];
    }
    for (int s = ns; s > 0; s--) pos[s] = pos[s - 1];
    pos[0] = 0;
  }
  m->val = (double *)maybe_free_one(m->val);
  m->val = val;
  m->otu = otu;
  canonical_runs(m);
}

// ---- validation of borrowed index vectors ----

const int *index_vector(SEXP x, int nnz, const char *cls, const char *part) {
  if (TYPEOF(x) != INTSXP) Rf_error("Invalid %s: '%s' must be an integer vector.", cls, part);
  if (Rf_xlength(x) != nnz)
    Rf_error("Invalid %s: '%s' and the values differ in length.", cls, part);
  return INTEGER(x);
}

// Validates the row indices of a "dgCMatrix" (in [0, n_rows)) column by
// column and tells whether every column is canonical: rows strictly
// ascending and no value 0.
static int scan_columns(const vxmatrix *m, const int *iv, const int *pv, int n_cols, int n_rows) {
  const double *val = m->val;
  int canonical = 1;
  int64_t budget = 0;
  for (int c = 0; c < n_cols; c++) {
    vx_poll_every(&budget, (int64_t)(pv[c + 1] - pv[c]) + 1);
    int prev = -1;
    for (int k = pv[c]; k < pv[c + 1]; k++) {
      const int r = iv[k];
      if (r == NA_INTEGER || r < 0 || r >= n_rows)
        Rf_error("Invalid dgCMatrix: 'i' holds an index outside the dimensions.");
      canonical &= (r > prev) & (val[k] != 0);
      prev = r;
    }
  }
  return canonical;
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
  m->n_samples = checked_samples(margin == 1 ? nr : nc);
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
  m->n_samples = checked_samples(margin == 1 ? nr : nc);
  m->n_otus = margin == 1 ? nc : nr;
  m->sample_names = dimnames_elt(dn, margin);
  build_from_dense(m, xs, margin);
  UNPROTECT(3);
}

static void load_dgc_matrix(vxmatrix *m, SEXP x, int margin) {
  SEXP is = PROTECT(slot(x, "i"));
  SEXP ps = PROTECT(slot(x, "p"));
  SEXP xs = PROTECT(slot(x, "x"));
  SEXP dim = PROTECT(slot(x, "Dim"));
  SEXP dn = PROTECT(slot(x, "Dimnames"));
  int nr, nc;
  read_dim(dim, &nr, &nc, "dgCMatrix");
  m->n_samples = checked_samples(margin == 1 ? nr : nc);
  m->n_otus = margin == 1 ? nc : nr;
  m->nnz = checked_count(Rf_xlength(xs), "stored values");
  const int *iv = index_vector(is, m->nnz, "dgCMatrix", "i");
  const int *pv = column_offsets(ps, nc, m->nnz, "dgCMatrix");
  import_values(m, xs);
  const int canonical = scan_columns(m, iv, pv, nc, nr);
  m->sample_names = dimnames_elt(dn, margin);
  if (margin == 1) {
    // Samples are rows: transpose by counting, which yields the entries of
    // each sample in ascending column (taxon) order, a repeated cell as
    // adjacent entries in storage order, in one linear pass.
    int *pos = own_int(NULL, (int64_t)nr + 1);
    memset(pos, 0, ((size_t)nr + 1) * sizeof(int));
    for (int k = 0; k < m->nnz; k++) {
      vx_poll_at(k);
      pos[iv[k] + 1]++;
    }
    for (int s = 0; s < nr; s++) pos[s + 1] += pos[s];
    int *otu = own_int(NULL, m->nnz);
    double *val = (double *)safe_array(m->nnz, sizeof(double));
    vx_zero(otu, (size_t)m->nnz * sizeof(int));
    vx_zero(val, (size_t)m->nnz * sizeof(double));
    const double *src = m->val;
    int64_t budget = 0;
    for (int c = 0; c < nc; c++) {
      vx_poll_every(&budget, (int64_t)(pv[c + 1] - pv[c]) + 1);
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
    if (!canonical) canonical_runs(m);
  } else if (canonical) {
    // The common case: the object's own arrays, used in place.
    m->pos = (int *)pv;
    m->otu = (int *)iv;
  } else {
    m->pos = own_int((int *)pv, (int64_t)nc + 1);
    m->otu = own_int((int *)iv, m->nnz);
    rw_val_vec(m);
    canonical_runs(m);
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
  m->n_samples = checked_samples(margin == 1 ? nr : nc);
  m->n_otus = margin == 1 ? nc : nr;
  m->nnz = checked_count(Rf_xlength(xs), "stored values");
  const int *iv = index_vector(is, m->nnz, "dgTMatrix", "i");
  const int *jv = index_vector(js, m->nnz, "dgTMatrix", "j");
  import_values(m, xs);
  m->sample_names = dimnames_elt(dn, margin);
  const int *sv = margin == 1 ? iv : jv, *ov = margin == 1 ? jv : iv;
  const int shape = scan_triplets(m, sv, ov, 0, "dgTMatrix", margin == 1 ? "i" : "j",
                                  margin == 1 ? "j" : "i");
  compress_triplets(m, sv, ov, 0, shape);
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
  m->n_samples = checked_samples(margin == 1 ? nr : nc);
  m->n_otus = margin == 1 ? nc : nr;
  m->nnz = checked_count(Rf_xlength(vs), "stored values");
  const int *iv = index_vector(is, m->nnz, "simple_triplet_matrix", "i");
  const int *jv = index_vector(js, m->nnz, "simple_triplet_matrix", "j");
  import_values(m, vs);
  m->sample_names = dimnames_elt(dn, margin);
  const int *sv = margin == 1 ? iv : jv, *ov = margin == 1 ? jv : iv;
  const int shape = scan_triplets(m, sv, ov, 1, "simple_triplet_matrix", margin == 1 ? "i" : "j",
                                  margin == 1 ? "j" : "i");
  compress_triplets(m, sv, ov, 1, shape);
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

// The estimators that count individuals, and rarefaction, need whole
// numbers: the R layer asks where the first stored value that is not one
// lies, to name it in its message. One pass that stops at the first hit,
// without the temporaries an R expression would allocate. NA, NaN and
// infinities are not fractions.
extern "C" SEXP C_first_fraction(SEXP values) {
  if (TYPEOF(values) != REALSXP) Rf_error("Values must be stored as doubles.");
  const double *v = REAL(values);
  const R_xlen_t n = XLENGTH(values);
  R_xlen_t k = 0;
  for (; k < n; k++) {
    const double x = v[k];
    if (std::isfinite(x) && x != std::floor(x)) break;
  }
  return Rf_ScalarReal(k < n ? (double)k + 1 : 0.0);
}
