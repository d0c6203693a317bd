# Computes a broad set of results with the installed vornix and saves them,
# so that two builds can be compared bit for bit:
#   R_LIBS=<lib of build A> Rscript tools/results_snapshot.R a.rds
#   R_LIBS=<lib of build B> Rscript tools/results_snapshot.R b.rds
#   Rscript tools/results_snapshot.R --compare a.rds b.rds
# Run it once per kernel (VORNIX_NO_AVX512=1, VORNIX_PORTABLE_KERNEL=1) to
# cover the narrower kernels. Only inputs every build accepts are used.
args <- commandArgs(TRUE)
if (length(args) == 3L && args[1] == "--compare") {
  a <- readRDS(args[2]); b <- readRDS(args[3])
  keys <- union(names(a), names(b))
  differ <- keys[!vapply(keys, function(k) identical(a[[k]], b[[k]]), TRUE)]
  cat(sprintf("%d result sets, %d values; %d differ\n", length(keys),
              sum(lengths(lapply(a, unlist))), length(differ)))
  if (length(differ)) cat(differ, sep = "\n")
  quit(status = if (length(differ)) 1 else 0)
}
suppressPackageStartupMessages({ library(vornix); library(Matrix) })
out <- if (length(args)) args[1] else "snapshot.rds"
res <- list()
keep <- function(key, expr) {
  v <- tryCatch(suppressWarnings(suppressMessages(expr)),
                error = function(e) paste("error:", conditionMessage(e)))
  res[[key]] <<- v
}

set.seed(20261215)
sparse_table <- function(n, p, dens, frac = FALSE) {
  x <- matrix(0, n, p)
  nz <- sample(length(x), round(length(x) * dens))
  x[nz] <- if (frac) rexp(length(nz)) * 10 else rpois(length(nz), 20) + 1
  dimnames(x) <- list(paste0("s", seq_len(n)), paste0("t", seq_len(p)))
  x
}
tables <- list(
  realistic = sparse_table(120, 900, 0.05),
  fractional = sparse_table(60, 300, 0.15, frac = TRUE),
  small_empty = {x <- sparse_table(30, 80, 0.2); x[c(3, 17), ] <- 0; x},
  nan = {x <- sparse_table(40, 100, 0.2, frac = TRUE); x[5, 7] <- NaN; x[9, 7] <- 3; x},
  signed = {x <- sparse_table(40, 100, 0.3, frac = TRUE); x[x > 0] <- x[x > 0] - 5; x}
)
classes <- list(
  matrix = identity,
  dgC = function(x) as(x, "CsparseMatrix"),
  trip = function(x) slam::as.simple_triplet_matrix(x)
)
metrics <- c("bhattacharyya", "bray", "canberra", "chebyshev", "clark",
             "divergence", "euclidean", "gower", "hamming", "morisita_horn",
             "jaccard", "jsd", "lorentzian", "manhattan", "minkowski", "morisita",
             "motyka", "ochiai", "ruzicka", "sorensen", "squared_chisq",
             "squared_chord", "wave_hedges", "aitchison", "robust_aitchison")
norms <- c("none", "percent", "clr", "rclr")
for (tn in names(tables)) {
  x0 <- tables[[tn]]
  n <- nrow(x0)
  listed <- c(5L, 1L, 5L, n * (n - 1) / 2, 2L, 40L)
  for (cn in names(classes)) {
    if (cn == "trip" && !requireNamespace("slam", quietly = TRUE)) next
    x <- classes[[cn]](x0)
    for (m in metrics) for (th in c(1L, 2L)) {
      nm <- if (m %in% c("aitchison", "robust_aitchison")) "default" else norms
      for (no in nm) {
        normalize <- if (no == "default") NULL else no
        base <- paste(tn, cn, m, no, th, sep = "/")
        keep(paste0(base, "/all"), beta_div(x, m, normalize = normalize, cpus = th))
        keep(paste0(base, "/listed"), beta_div(x, m, normalize = normalize, cpus = th,
                                               pairs = listed))
        keep(paste0(base, "/range"), beta_div(x, m, normalize = normalize, cpus = th,
                                              pairs = seq_len(3L * n)))
      }
    }
    for (idx in c("observed", "shannon", "simpson", "inv_simpson", "berger_parker",
                  "brillouin", "margalef", "mcintosh", "menhinick", "chao1",
                  "chao1_bc", "ace", "squares", "fisher"))
      for (th in c(1L, 2L))
        keep(paste(tn, cn, "alpha", idx, th, sep = "/"), alpha_div(x, idx, cpus = th))
  }
  if (tn %in% c("realistic", "small_empty")) {
    xi <- round(x0)
    storage.mode(xi) <- "integer"
    for (th in c(1L, 2L)) for (cn in names(classes)) {
      keep(paste(tn, cn, "rarefy", th, sep = "/"),
           as.matrix(rarefy_counts(classes[[cn]](xi), depth = 15, seed = 7, cpus = th)))
    }
  }
}

# UniFrac and Faith's PD on random trees, one with zero-length branches.
rtree <- function(tips, seed, zero = FALSE) {
  set.seed(seed)
  tr <- ape::rtree(length(tips), tip.label = tips)
  if (zero) tr$edge.length[seq(1, length(tr$edge.length), by = 7)] <- 0
  tr
}
for (tn in c("realistic", "small_empty")) {
  x0 <- tables[[tn]]
  for (zero in c(FALSE, TRUE)) {
    tr <- rtree(colnames(x0), 11, zero)
    for (cn in names(classes)) {
      x <- classes[[cn]](x0)
      for (m in c("unweighted", "weighted", "normalized", "generalized",
                  "variance_adjusted")) for (th in c(1L, 2L)) {
        base <- paste(tn, zero, cn, "unifrac", m, th, sep = "/")
        keep(paste0(base, "/all"), unifrac(x, tr, m, cpus = th))
        keep(paste0(base, "/listed"), unifrac(x, tr, m, cpus = th, pairs = c(9L, 1L, 9L, 3L)))
        keep(paste0(base, "/range"), unifrac(x, tr, m, cpus = th,
                                             pairs = seq_len(2L * nrow(x0))))
      }
      for (th in c(1L, 2L))
        keep(paste(tn, zero, cn, "faith", th, sep = "/"), alpha_div(x, "faith", tree = tr, cpus = th))
    }
  }
}

# PCoA of ordinary distances; Newick text.
for (tn in c("realistic", "fractional")) for (th in c(1L, 2L)) {
  d <- beta_div(tables[[tn]], "bray", cpus = 1)
  keep(paste(tn, "pcoa", th, sep = "/"), unclass(pcoa_dist(d, k = 5, cpus = th))[c("points", "eig", "share", "trace")])
}
# Indices added since the first comparisons, rarefaction curves, and the
# tests on distances (permutations drawn after a fixed seed, so that their
# p-values are compared too).
x <- tables$realistic
for (th in c(1L, 2L)) {
  for (ix in c("pielou_e", "simpson_e", "heip_e", "mcintosh_e", "strong", "goods_coverage"))
    keep(paste("realistic", ix, th, sep = "/"), alpha_div(x, ix, cpus = th))
  for (q in c(0, 1, 2, Inf))
    keep(paste("realistic/hill", q, th, sep = "/"), alpha_div(x, "hill", q = q, cpus = th))
  keep(paste("realistic/rarecurve", th, sep = "/"),
       rarefaction_curve(x, step = 25, cpus = th))
}
d <- beta_div(x, "bray", cpus = 1)
env <- data.frame(g = factor(rep(c("a", "b", "c"), length.out = nrow(x))),
                  h = factor(rep(c("u", "v"), each = nrow(x) / 2)),
                  z = seq_len(nrow(x)) / 7)
for (th in c(1L, 2L)) for (by in c("terms", "margin", "none")) {
  set.seed(7)
  keep(paste("permanova", by, th, sep = "/"),
       permanova(d ~ g + h + z, data = env, permutations = 199,
                 by = if (by == "none") NULL else by, cpus = th))
}
for (th in c(1L, 2L)) {
  set.seed(8)
  keep(paste("permanova/one factor", th, sep = "/"),
       permanova(d ~ g, data = env, permutations = 199, cpus = th))
  set.seed(9)
  keep(paste("dispersion", th, sep = "/"),
       unclass(dispersion_test(d, env$g, permutations = 199, cpus = th)))
  for (me in c("pearson", "spearman")) {
    set.seed(10)
    keep(paste("mantel", me, th, sep = "/"),
         unclass(mantel_test(d, beta_div(x, "jaccard", cpus = 1), method = me,
                             permutations = 199, cpus = th)))
  }
}
# Ordinations: NMDS (random starts after a fixed seed), db-RDA and its
# tests, fitted environmental variables.
for (th in c(1L, 2L)) {
  set.seed(11)
  keep(paste("nmds", th, sep = "/"),
       unclass(nmds_dist(d, k = 2, tries = 3, maxit = 50, cpus = th))[
         c("points", "stress", "stresses", "converged", "bestry")])
  m <- dbrda_dist(d ~ g + z, data = env, cpus = th)
  keep(paste("dbrda", th, sep = "/"), list(m$CCA[c("eig", "u", "wa", "biplot")],
                                           m$CA[c("eig", "u", "tot.chi")]))
  for (by in c("terms", "axis")) {
    set.seed(12)
    keep(paste("dbrda/anova", by, th, sep = "/"),
         anova(m, by = by, permutations = 99, cpus = th))
  }
  set.seed(13)
  keep(paste("envfit", th, sep = "/"),
       unclass(envfit_ord(m, env, permutations = 99))[c("vectors", "factors")])
}
keep("newick", read_newick("((a:1,b:2.5)x:0.5,(c:1e-3,'d e':4):2)root;"))
# Dispersion to centroids (the fields of the first versions) and to spatial
# medians with the pairwise tests; the Mantel test by Kendall's tau and with
# missing distances left out.
dj <- beta_div(x, "jaccard", cpus = 1)
uncalled_test <- function(r) unclass(r)[names(r) != "call"]
for (th in c(1L, 2L)) {
  set.seed(9)
  keep(paste("dispersion/centroid", th, sep = "/"),
       unclass(dispersion_test(d, env$g, type = "centroid", permutations = 199,
                               cpus = th))[c("distances", "group", "group.distances", "tab",
                                             "F.perm", "control")])
  set.seed(9)
  keep(paste("dispersion/median pairwise", th, sep = "/"),
       uncalled_test(dispersion_test(d, env$g, pairwise = TRUE, bias.adjust = TRUE,
                                     permutations = 199, cpus = th)))
  for (me in c("pearson", "spearman", "kendall")) {
    set.seed(10)
    keep(paste("mantel/missing", me, th, sep = "/"),
         uncalled_test(mantel_test(replace(d, c(4, 90, 1000), NA), dj, method = me,
                                   permutations = 99, na.rm = TRUE, cpus = th)))
  }
}
saveRDS(res, out)
cat(length(res), "result sets saved to", out, "\n")
