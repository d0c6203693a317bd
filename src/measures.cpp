// Name table of every measure family: normalizations, beta dissimilarities,
// alpha indices and UniFrac variants. One row per name a user can give,
// with the code the entries switch on and the properties the R layer needs
// to check arguments and choose defaults. R reads the tables once per session
// through C_measures and writes no code of its own, so a measure's identity
// and its properties live here only.
#include "vornix.h"

// ---- normalizations ----

typedef struct {
  const char *name;
  int code;
  bool whole;  // keeps whole counts whole (no fractions from counts)
} norm_row;

static const norm_row norm_rows[] = {
    {"none", NORM_NONE, true},     {"percent", NORM_PERCENT, false},
    {"clr", NORM_CLR, false},      {"unit", NORM_UNIT, false},
    {"binary", NORM_BINARY, true}, {"rclr", NORM_RCLR, false},
};

// ---- beta dissimilarities ----

typedef struct {
  const char *name;
  int code;
  int normalize;  // default normalization (a normalization_code)
  bool fixed;     // the normalization is part of the measure (Aitchison)
  bool is_signed; // meaningful for values of either sign (no warning)
  bool presence;  // reads only which taxa are present
  bool counts;    // defined on counts of individuals
  bool synonym;   // another name of the first other row with its code
} beta_row;

// Listed in the order users see them in messages. Metrics on probability
// distributions (Jensen-Shannon, Bhattacharyya) take relative abundances by
// default; Aitchison distances are Euclidean after (robust) centred
// log-ratio normalization. vegan::vegdist() warns on non-integer data for
// its count-based "morisita".
static const beta_row beta_rows[] = {
    {"bhattacharyya", BETA_BHATTACHARYYA, NORM_PERCENT, false, false, false, false, false},
    {"bray", BETA_BRAY, NORM_NONE, false, false, false, false, false},
    {"canberra", BETA_CANBERRA, NORM_NONE, false, false, false, false, false},
    {"chebyshev", BETA_CHEBYSHEV, NORM_NONE, false, true, false, false, false},
    {"clark", BETA_CLARK, NORM_NONE, false, false, false, false, false},
    {"divergence", BETA_DIVERGENCE, NORM_NONE, false, false, false, false, false},
    {"euclidean", BETA_EUCLIDEAN, NORM_NONE, false, true, false, false, false},
    {"gower", BETA_GOWER, NORM_NONE, false, true, false, false, false},
    {"hamming", BETA_HAMMING, NORM_NONE, false, true, true, false, false},
    {"horn", BETA_HORN, NORM_NONE, false, false, false, false, false},
    {"morisita_horn", BETA_HORN, NORM_NONE, false, false, false, false, true},
    {"jaccard", BETA_JACCARD, NORM_NONE, false, false, true, false, false},
    {"jsd", BETA_JSD, NORM_PERCENT, false, false, false, false, false},
    {"jensen_shannon", BETA_JSD, NORM_PERCENT, false, false, false, false, true},
    {"lorentzian", BETA_LORENTZIAN, NORM_NONE, false, true, false, false, false},
    {"manhattan", BETA_MANHATTAN, NORM_NONE, false, true, false, false, false},
    {"minkowski", BETA_MINKOWSKI, NORM_NONE, false, true, false, false, false},
    {"morisita", BETA_MORISITA, NORM_NONE, false, false, false, true, false},
    {"motyka", BETA_MOTYKA, NORM_NONE, false, false, false, false, false},
    {"ochiai", BETA_OCHIAI, NORM_NONE, false, false, true, false, false},
    {"ruzicka", BETA_RUZICKA, NORM_NONE, false, false, false, false, false},
    {"sorensen", BETA_SORENSEN, NORM_NONE, false, false, true, false, false},
    {"squared_chisq", BETA_SQUARED_CHISQ, NORM_NONE, false, false, false, false, false},
    {"squared_chord", BETA_SQUARED_CHORD, NORM_NONE, false, false, false, false, false},
    {"wave_hedges", BETA_WAVE_HEDGES, NORM_NONE, false, false, false, false, false},
    {"aitchison", BETA_EUCLIDEAN, NORM_CLR, true, false, false, false, false},
    {"robust_aitchison", BETA_EUCLIDEAN, NORM_RCLR, true, false, false, false, false},
};

// ---- alpha indices ----

typedef struct {
  const char *name;
  int code;
  int normalize;      // default normalization (a normalization_code)
  bool whole;         // counts whole individuals: refuses fractions
  const char *extra;  // the argument the index takes, or NULL
  double extra_default, extra_min, extra_max;  // NA default: none
  bool extra_whole;   // the argument is a whole number
} alpha_row;

// Indices of relative abundance take relative abundances by default, so
// that they agree with vegan::diversity(). The estimators of singletons,
// doubletons, abundance classes and individuals (as vegan::estimateR() and
// vegan::fisher.alpha()) need whole counts. The ACE cutoff defaults to 10 as
// in vegan::estimateR(); Fisher's alpha is solved to full precision unless
// `digits` asks for decimal places; the Hill order defaults to 1 (e^H).
static const alpha_row alpha_rows[] = {
    {"ace", ALPHA_ACE, NORM_NONE, true, "cutoff", 10, 1, 1e6, true},
    {"berger_parker", ALPHA_BERGER_PARKER, NORM_PERCENT, false, NULL, 0, 0, 0, false},
    {"brillouin", ALPHA_BRILLOUIN, NORM_NONE, false, NULL, 0, 0, 0, false},
    {"chao1", ALPHA_CHAO1, NORM_NONE, true, NULL, 0, 0, 0, false},
    {"chao1_bc", ALPHA_CHAO1_BC, NORM_NONE, true, NULL, 0, 0, 0, false},
    {"faith", ALPHA_FAITH, NORM_NONE, false, "tree", 0, 0, 0, false},
    {"fisher", ALPHA_FISHER, NORM_NONE, true, "digits", NAN, 0, 15, true},
    {"goods_coverage", ALPHA_GOODS_COVERAGE, NORM_NONE, true, NULL, 0, 0, 0, false},
    {"heip_e", ALPHA_HEIP_E, NORM_PERCENT, false, NULL, 0, 0, 0, false},
    {"hill", ALPHA_HILL, NORM_PERCENT, false, "q", 1, 0, INFINITY, false},
    {"inv_simpson", ALPHA_INV_SIMPSON, NORM_PERCENT, false, NULL, 0, 0, 0, false},
    {"margalef", ALPHA_MARGALEF, NORM_NONE, false, NULL, 0, 0, 0, false},
    {"mcintosh", ALPHA_MCINTOSH, NORM_NONE, false, NULL, 0, 0, 0, false},
    {"mcintosh_e", ALPHA_MCINTOSH_E, NORM_NONE, false, NULL, 0, 0, 0, false},
    {"menhinick", ALPHA_MENHINICK, NORM_NONE, false, NULL, 0, 0, 0, false},
    {"observed", ALPHA_OBSERVED, NORM_NONE, false, NULL, 0, 0, 0, false},
    {"pielou_e", ALPHA_PIELOU_E, NORM_PERCENT, false, NULL, 0, 0, 0, false},
    {"shannon", ALPHA_SHANNON, NORM_PERCENT, false, NULL, 0, 0, 0, false},
    {"simpson", ALPHA_SIMPSON, NORM_PERCENT, false, NULL, 0, 0, 0, false},
    {"simpson_e", ALPHA_SIMPSON_E, NORM_PERCENT, false, NULL, 0, 0, 0, false},
    {"squares", ALPHA_SQUARES, NORM_NONE, true, NULL, 0, 0, 0, false},
    {"strong", ALPHA_STRONG, NORM_NONE, false, NULL, 0, 0, 0, false},
};

// ---- UniFrac variants ----

typedef struct {
  const char *name;
  int code;
  const char *label;  // the "method" attribute of the result
  const char *param;  // the argument the variant reads, or NULL
} unifrac_row;

static const unifrac_row unifrac_rows[] = {
    {"unweighted", UNIFRAC_UNWEIGHTED, "unweighted UniFrac", NULL},
    {"weighted", UNIFRAC_WEIGHTED, "weighted UniFrac", NULL},
    {"normalized", UNIFRAC_NORMALIZED, "normalized weighted UniFrac", NULL},
    {"generalized", UNIFRAC_GENERALIZED, "generalized UniFrac", "alpha"},
    {"variance_adjusted", UNIFRAC_VARIANCE_ADJUSTED, "variance-adjusted weighted UniFrac",
     NULL},
};

// ---- names for messages ----

// The first name of beta code `code` (the measure itself, not a synonym or
// an Aitchison distance, which reach the native code as Euclidean), or "?".
const char *beta_name(int code) {
  for (const beta_row &r : beta_rows)
    if (r.code == code && !r.synonym && !r.fixed) return r.name;
  return "?";
}

const char *unifrac_name(int code) {
  for (const unifrac_row &r : unifrac_rows)
    if (r.code == code) return r.label;
  return "?";
}

// ---- the tables as R lists ----

#define N_ROWS(t) ((int)(sizeof(t) / sizeof((t)[0])))

// A list of `n` named columns, protected once; the caller fills them.
static SEXP new_columns(int n, const char **names) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(1);
  return out;
}

static SEXP column(SEXP cols, int j, SEXPTYPE type, int n) {
  SET_VECTOR_ELT(cols, j, Rf_allocVector(type, n));
  return VECTOR_ELT(cols, j);
}

static void put_string(SEXP col, int i, const char *s) {
  SET_STRING_ELT(col, i, s == NULL ? NA_STRING : Rf_mkChar(s));
}

static SEXP norm_table(void) {
  const char *names[] = {"name", "code", "whole"};
  const int n = N_ROWS(norm_rows);
  SEXP t = new_columns(3, names);
  SEXP name = column(t, 0, STRSXP, n), code = column(t, 1, INTSXP, n),
       whole = column(t, 2, LGLSXP, n);
  for (int i = 0; i < n; i++) {
    put_string(name, i, norm_rows[i].name);
    INTEGER(code)[i] = norm_rows[i].code;
    LOGICAL(whole)[i] = norm_rows[i].whole;
  }
  UNPROTECT(1);
  return t;
}

static SEXP beta_table(void) {
  const char *names[] = {"name", "code", "normalize", "fixed", "signed",
                         "presence", "counts", "synonym"};
  const int n = N_ROWS(beta_rows);
  SEXP t = new_columns(8, names);
  SEXP name = column(t, 0, STRSXP, n), code = column(t, 1, INTSXP, n),
       norm = column(t, 2, INTSXP, n);
  int *flag[5];
  for (int j = 0; j < 5; j++) flag[j] = LOGICAL(column(t, 3 + j, LGLSXP, n));
  for (int i = 0; i < n; i++) {
    const beta_row *r = &beta_rows[i];
    put_string(name, i, r->name);
    INTEGER(code)[i] = r->code;
    INTEGER(norm)[i] = r->normalize;
    flag[0][i] = r->fixed;
    flag[1][i] = r->is_signed;
    flag[2][i] = r->presence;
    flag[3][i] = r->counts;
    flag[4][i] = r->synonym;
  }
  UNPROTECT(1);
  return t;
}

static SEXP alpha_table(void) {
  const char *names[] = {"name", "code", "normalize", "whole", "extra",
                         "extra_default", "extra_min", "extra_max", "extra_whole"};
  const int n = N_ROWS(alpha_rows);
  SEXP t = new_columns(9, names);
  SEXP name = column(t, 0, STRSXP, n), code = column(t, 1, INTSXP, n),
       norm = column(t, 2, INTSXP, n), whole = column(t, 3, LGLSXP, n),
       extra = column(t, 4, STRSXP, n), def = column(t, 5, REALSXP, n),
       lo = column(t, 6, REALSXP, n), hi = column(t, 7, REALSXP, n),
       ewhole = column(t, 8, LGLSXP, n);
  for (int i = 0; i < n; i++) {
    const alpha_row *r = &alpha_rows[i];
    const bool numeric = r->extra != NULL && r->extra_max > r->extra_min;
    put_string(name, i, r->name);
    INTEGER(code)[i] = r->code;
    INTEGER(norm)[i] = r->normalize;
    LOGICAL(whole)[i] = r->whole;
    put_string(extra, i, r->extra);
    REAL(def)[i] = numeric && !ISNAN(r->extra_default) ? r->extra_default : NA_REAL;
    REAL(lo)[i] = numeric ? r->extra_min : NA_REAL;
    REAL(hi)[i] = numeric ? r->extra_max : NA_REAL;
    LOGICAL(ewhole)[i] = r->extra_whole;
  }
  UNPROTECT(1);
  return t;
}

static SEXP unifrac_table(void) {
  const char *names[] = {"name", "code", "label", "param"};
  const int n = N_ROWS(unifrac_rows);
  SEXP t = new_columns(4, names);
  SEXP name = column(t, 0, STRSXP, n), code = column(t, 1, INTSXP, n),
       label = column(t, 2, STRSXP, n), param = column(t, 3, STRSXP, n);
  for (int i = 0; i < n; i++) {
    put_string(name, i, unifrac_rows[i].name);
    INTEGER(code)[i] = unifrac_rows[i].code;
    put_string(label, i, unifrac_rows[i].label);
    put_string(param, i, unifrac_rows[i].param);
  }
  UNPROTECT(1);
  return t;
}

// list(normalize, beta, alpha, unifrac): each a list of equal-length
// columns, one element per row of the family's table.
extern "C" SEXP C_measures(void) {
  const char *names[] = {"normalize", "beta", "alpha", "unifrac"};
  SEXP out = new_columns(4, names);
  SET_VECTOR_ELT(out, 0, norm_table());
  SET_VECTOR_ELT(out, 1, beta_table());
  SET_VECTOR_ELT(out, 2, alpha_table());
  SET_VECTOR_ELT(out, 3, unifrac_table());
  UNPROTECT(1);
  return out;
}
