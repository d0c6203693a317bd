// Tree record: one node record per non-root node of a rooted phylo tree,
// placed so that record t is tip t + 1 of the tree (and taxon t of the
// table). Walking `parent` from a tip visits every edge up to the root once.
//
// Phylo numbering: tips are 1..n_tips, the root is n_tips + 1, the other
// internal nodes n_tips + 2..n_tips + Nnode. The list is validated here, on
// the calling thread, because the records are written at indices taken from
// the edge matrix and the workers walk them without checks.
#include "vornix.h"

#include <string.h>

// Record of node number c: tips keep c - 1, internal nodes move down by one
// more because the root has no record.
static inline int record_of(int c, int n_tips) { return c - 1 <= n_tips ? c - 1 : c - 2; }

// Record of the parent with node number p, -1 for the root.
static inline int parent_of(int p, int n_tips) { return p - 2 < n_tips ? -1 : p - 2; }

// Every record must reach the root by its parents: a cycle among internal
// nodes would let a walk run forever. state: 0 unvisited, 1 on the current
// path, 2 known to reach the root.
static void check_acyclic(const tree_node *nodes, int n_edges) {
  unsigned char *state = (unsigned char *)safe_array(n_edges, 1);
  for (int r = 0; r < n_edges; r++) state[r] = 0;
  for (int r = 0; r < n_edges; r++) {
    int q = r;
    while (q >= 0 && state[q] == 0) {
      state[q] = 1;
      q = nodes[q].parent;
    }
    if (q >= 0 && state[q] == 1) Rf_error("Invalid tree: its edges form a cycle.");
    for (q = r; q >= 0 && state[q] == 1; q = nodes[q].parent) state[q] = 2;
  }
  free_one(state);
}

extern "C" vxtree *new_vxtree(SEXP tree) {
  SEXP edge = PROTECT(get(tree, "edge"));
  SEXP len = PROTECT(get(tree, "edge.length"));
  SEXP nnode = PROTECT(get(tree, "Nnode"));

  if (TYPEOF(edge) != INTSXP || !Rf_isMatrix(edge) || Rf_ncols(edge) != 2)
    Rf_error("Invalid tree: \"edge\" must be a two-column integer matrix.");
  int n_edges = Rf_nrows(edge);
  if (TYPEOF(len) != REALSXP) Rf_error("Invalid tree: it has no branch lengths.");
  if (Rf_xlength(len) != n_edges)
    Rf_error("Invalid tree: \"edge.length\" must hold one length per edge.");
  int n_node = Rf_xlength(nnode) == 1 ? Rf_asInteger(nnode) : NA_INTEGER;
  if (n_node == NA_INTEGER || n_node < 1 || (int64_t)n_node > (int64_t)n_edges + 1)
    Rf_error("Invalid tree: \"Nnode\" must be a whole number between 1 and the number of edges plus one.");
  // n_node >= 1, so the tip count fits an int; n_edges + 1 may not.
  int n_tips = (int)((int64_t)n_edges + 1 - n_node);
  int64_t last = (int64_t)n_tips + n_node;  // highest node number

  vxtree *t = (vxtree *)safe_malloc(sizeof(vxtree));
  t->n_edges = n_edges;
  t->edge_length = REAL(len);
  t->nodes = (tree_node *)safe_array(n_edges, sizeof(tree_node));
  // Fill markers: a record still at edge -1 after the loop has no parent row.
  for (int r = 0; r < n_edges; r++) t->nodes[r].edge = -1;

  const int *e = INTEGER(edge);
  for (int i = 0; i < n_edges; i++) {
    int p = e[i], c = e[(int64_t)i + n_edges];
    if (p == NA_INTEGER || p <= n_tips || p > last)
      Rf_error("Invalid tree: edge %d has parent node %d, which is not an internal node.", i + 1, p);
    if (c == NA_INTEGER || c < 1 || c > last)
      Rf_error("Invalid tree: edge %d has child node %d, outside 1 to %lld.", i + 1, c, (long long)last);
    if ((int64_t)c == (int64_t)n_tips + 1) Rf_error("Invalid tree: edge %d has the root as its child.", i + 1);
    tree_node *nd = &t->nodes[record_of(c, n_tips)];
    if (nd->edge >= 0) Rf_error("Invalid tree: node %d is the child of more than one edge.", c);
    nd->edge = i;
    nd->parent = parent_of(p, n_tips);
    nd->length = t->edge_length[i];
  }
  // n_edges distinct children drawn from the n_edges non-root nodes: every
  // record is filled. The walks must also end at the root.
  check_acyclic(t->nodes, n_edges);
  UNPROTECT(3);
  return t;
}

void check_tree_taxa(SEXP tree, const vxtree *t, int n_otus) {
  int n_tips = (int)((int64_t)t->n_edges + 1 - Rf_asInteger(get(tree, "Nnode")));
  if (n_otus > n_tips)
    Rf_error("The table has %d taxa but the tree only %d tips.", n_otus, n_tips);
}
