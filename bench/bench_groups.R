# Benchmark of the tests of groups and the contributions of taxa:
# anosim_test() and mrpp_test() (999 permutations) against vegan's anosim()
# and mrpp(), and ANOSIM against scikit-bio's (Debian's python3-skbio, run
# with /usr/bin/python3; skipped when it is not installed); simper_taxa()
# against vegan's simper(); and simper_taxa() alone on a large table, with
# its peak memory.
#
# Usage (from the package root, vornix installed):
#   Rscript bench/bench_groups.R [cpus]
#   cpus: threads of vornix and of vegan's `parallel` (default 2).
#   Environment: VORNIX_BENCH_N (samples of the tests on distances, default
#   2000), VORNIX_BENCH_REPS (repetitions of vornix's timed calls, default
#   5), VORNIX_BENCH_VEGAN_PERM (permutations vegan runs, default 99: its
#   time for 999 is then estimated as its time without permutations plus
#   999/99 of the time the permutations take, since every permutation costs
#   it the same; set 999 to time it whole), VORNIX_BENCH_SIMPER
#   (samples,taxa of the comparison with simper(), default 300,2000),
#   VORNIX_BENCH_SIMPER_BIG (samples,taxa of the large run, default
#   5000,5000; 0 to skip).
# Tables: skewed_counts() (bench/common.R), realistic amplicon tables;
# distances: Bray-Curtis; groups: 4, of random sizes. Times are medians of
# elapsed seconds in one run; ratios are the peer's time over vornix's.
suppressPackageStartupMessages(library(vornix))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "common.R"))
args <- commandArgs(TRUE)
cpus <- if (length(args) >= 1) as.integer(args[1]) else 2L
n <- as.numeric(Sys.getenv("VORNIX_BENCH_N", "2000"))
reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "5"))
vegan_perm <- as.numeric(Sys.getenv("VORNIX_BENCH_VEGAN_PERM", "99"))
simper_size <- as.numeric(strsplit(Sys.getenv("VORNIX_BENCH_SIMPER", "300,2000"), ",")[[1]])
big_size <- as.numeric(strsplit(Sys.getenv("VORNIX_BENCH_SIMPER_BIG", "5000,5000"), ",")[[1]])
have_vegan <- requireNamespace("vegan", quietly = TRUE)
python <- "/usr/bin/python3"
have_skbio <- file.exists(python) &&
  identical(suppressWarnings(system2(python, c("-c", shQuote("import skbio")),
                                     stdout = FALSE, stderr = FALSE)), 0L)
options(vornix.progress = FALSE)
nperm <- 999

rows <- list()
report <- function(task, tool, t, vs = NULL, note = "") {
  ratio <- if (is.null(vs)) NA else t / vs
  rows[[length(rows) + 1L]] <<- data.frame(task = task, tool = tool, seconds = round(t, 3),
                                           peer_over_vornix = round(ratio, 1), note = note)
  cat(sprintf("%-34s %-22s %9.3f s %s %s\n", task, tool, t,
              if (is.null(vs)) "" else sprintf("(%.1fx vornix)", ratio), note))
}

# vegan's time with 999 permutations: timed whole, or estimated from its
# time with none and with `vegan_perm` (see the header).
vegan_time <- function(run) {
  if (vegan_perm >= nperm) return(c(median_time(function() run(nperm), 1L), 0))
  t0 <- system.time(run(0))[["elapsed"]]
  tp <- system.time(run(vegan_perm))[["elapsed"]]
  c(t0 + (tp - t0) * nperm / vegan_perm, 1)
}
vegan_note <- function(v) if (v[2]) sprintf("estimated from %d permutations", vegan_perm) else ""

cat(sprintf("Tests of groups: %d samples, %d permutations, %d threads\n", n, nperm, cpus))
set.seed(1)
x <- skewed_counts(n, 5000)
d <- beta_div(x, "bray", margin = 2, cpus = cpus)
g <- factor(sample(c("A", "B", "C", "D"), n, TRUE, prob = c(0.4, 0.3, 0.2, 0.1)))

t_an <- median_time(function() { set.seed(2); anosim_test(d, g, nperm, cpus = cpus) }, reps)
report("ANOSIM", "vornix", t_an)
if (have_vegan) {
  v <- vegan_time(function(p) { set.seed(2); vegan::anosim(d, g, p, parallel = cpus) })
  report("ANOSIM", "vegan::anosim", v[1], t_an, vegan_note(v))
}
if (have_skbio) {
  # The full matrix and the groups in files; scikit-bio's own time of the
  # anosim() call alone (median of `reps`), with its DistanceMatrix built
  # beforehand.
  dir <- tempfile("skbio")
  dir.create(dir)
  writeBin(as.vector(as.matrix(d)), file.path(dir, "d.bin"))
  writeLines(as.character(g), file.path(dir, "g.txt"))
  writeLines(c(
    "import sys, time, numpy as np",
    "from skbio import DistanceMatrix",
    "from skbio.stats.distance import anosim",
    "d, n, reps, nperm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])",
    "m = np.fromfile(d + '/d.bin', dtype=np.float64).reshape(n, n)",
    "g = open(d + '/g.txt').read().split()",
    "dm = DistanceMatrix(m, [str(i) for i in range(n)])",
    "anosim(dm, g, permutations=9)",
    "t = []",
    "for r in range(reps):",
    "    s = time.perf_counter(); res = anosim(dm, g, permutations=nperm); t.append(time.perf_counter() - s)",
    "print('seconds=%r R=%r' % (float(np.median(t)), float(res['test statistic'])))"),
    file.path(dir, "run.py"))
  out <- system2(python, c(file.path(dir, "run.py"), dir, n, max(1L, reps %/% 2L), nperm),
                 stdout = TRUE, stderr = TRUE,
                 env = c(paste0("OMP_NUM_THREADS=", cpus), paste0("OPENBLAS_NUM_THREADS=", cpus)))
  line <- grep("seconds=", out, value = TRUE)
  if (length(line)) {
    t_sk <- as.numeric(sub(".*seconds=([0-9.eE+-]+).*", "\\1", line))
    r_sk <- as.numeric(sub(".*R=([0-9.eE+-]+).*", "\\1", line))
    r_vx <- anosim_test(d, g, 0)$statistic
    report("ANOSIM", "scikit-bio anosim", t_sk, t_an,
           sprintf("single-threaded; R differs by %.1e", abs(r_sk - r_vx)))
  } else {
    cat("scikit-bio failed:\n", paste(out, collapse = "\n"), "\n")
  }
  unlink(dir, recursive = TRUE)
} else {
  cat("scikit-bio (python3-skbio) is not installed: skipped\n")
}

t_mr <- median_time(function() { set.seed(3); mrpp_test(d, g, nperm, cpus = cpus) }, reps)
report("MRPP", "vornix", t_mr)
if (have_vegan) {
  v <- vegan_time(function(p) { set.seed(3); vegan::mrpp(d, g, p, parallel = cpus) })
  report("MRPP", "vegan::mrpp", v[1], t_mr, vegan_note(v))
}
rm(d)
invisible(gc())

ns <- simper_size[1]
nt <- simper_size[2]
cat(sprintf("\nSIMPER: %d samples x %d taxa, 4 groups, no permutations\n", ns, nt))
set.seed(4)
xs <- skewed_counts(ns, nt, per_sample = min(300, nt / 4))
gs <- sample(c("A", "B", "C", "D"), ns, TRUE)
t_sv <- median_time(function() simper_taxa(xs, gs, margin = 2, cpus = cpus), reps)
report(sprintf("SIMPER %dx%d", ns, nt), "vornix", t_sv)
if (have_vegan) {
  dense <- as.matrix(Matrix::t(xs))
  tp <- time_and_peak(function() vegan::simper(dense, gs, permutations = 0))
  report(sprintf("SIMPER %dx%d", ns, nt), "vegan::simper", tp[["time"]], t_sv,
         sprintf("peak %.0f MB", tp[["peak"]] / 2^20))
  rm(dense)
}
invisible(gc())

if (all(big_size > 0)) {
  nb <- big_size[1]
  tb <- big_size[2]
  cat(sprintf("\nSIMPER: %d samples x %d taxa, 4 groups, no permutations (vornix alone)\n",
              nb, tb))
  set.seed(5)
  xb <- skewed_counts(nb, tb, per_sample = min(300, tb / 4))
  gb <- sample(c("A", "B", "C", "D"), nb, TRUE)
  tp <- time_and_peak(function() simper_taxa(xb, gb, margin = 2, cpus = cpus))
  report(sprintf("SIMPER %dx%d", nb, tb), "vornix", tp[["time"]],
         note = sprintf("peak %.0f MB above the table (%.0f MB)", tp[["peak"]] / 2^20,
                        as.numeric(utils::object.size(xb)) / 2^20))
}

cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
