# Benchmark of the tests on distances: permanova() (one factor with 3
# levels, and a factor plus a covariate), permanova_pairwise() (4 groups,
# against the pairwiseAdonis loop of adonis2()), dispersion_test() (to centroids
# and to spatial medians) and mantel_test() (Pearson, and Kendall at small
# sizes), 999 permutations each, against vegan's adonis2(),
# betadisper() + permutest() and mantel(), and the one-factor PERMANOVA
# against scikit-bio's C++ PERMANOVA (skbb-permanova, its own printed time of
# the call alone) at equal threads.
#
# Usage (from the package root, vornix installed):
#   Rscript bench/bench_stats.R [sizes] [cpus]
#   sizes: comma-separated sample counts (default 2000,5000,20000)
#   Environment: VORNIX_BENCH_VEGAN_MAX (largest size vegan runs at,
#   default 2000), VORNIX_BENCH_REPS (repetitions of the timed calls, default
#   5; at most 3 at 20,000 samples, one at 50,000 and more), VORNIX_BENCH_MANTEL_MAX (largest size
#   of the Mantel test, default 5000: its cost grows as n^2 per permutation,
#   with one permuted "dist" streamed from memory per permutation),
#   VORNIX_BENCH_SKBB_MAX (largest size skbb runs at, default 20000: it
#   needs the full n x n matrix in a file and in memory),
#   VORNIX_BENCH_MEDIAN_MAX (largest size of the dispersion test to spatial
#   medians, default 2000: its eigen-decomposition takes O(n^3) time, in
#   vornix as in vegan), VORNIX_BENCH_KENDALL_SIZES (sample counts of the
#   Mantel test by Kendall's tau, default 60: vegan's cor() takes
#   O(m^2) time per permutation for m pairs of distances), SKBB_PERMANOVA
#   (path of the skbb-permanova binary), VORNIX_BENCH_RANDOM_DIST=1 (uniform
#   random distances instead of Bray-Curtis of the realistic table: the same
#   work for the tests, without the ten minutes Bray-Curtis takes at 50,000
#   samples).
# Times are medians of the repetitions, elapsed and CPU (user + system) in
# the same run; ratios are the peer's median over vornix's. skbb's elapsed
# time is the one it prints (the library call alone); its CPU time is that of
# its whole run less that of a run without permutations (reading the
# matrix).
# 50,000 samples: Rscript bench/bench_stats.R 50000 2  (vornix only: vegan
# and skbb need n x n matrices there): the one-factor PERMANOVA and the
# dispersion test, time and peak memory above the "dist".
suppressPackageStartupMessages(library(vornix))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "common.R"))
args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1) as.numeric(strsplit(args[1], ",")[[1]]) else c(2000, 5000, 20000)
cpus <- if (length(args) >= 2) as.integer(args[2]) else 2L
vegan_max <- as.numeric(Sys.getenv("VORNIX_BENCH_VEGAN_MAX", "2000"))
reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "5"))
mantel_max <- as.numeric(Sys.getenv("VORNIX_BENCH_MANTEL_MAX", "5000"))
skbb_max <- as.numeric(Sys.getenv("VORNIX_BENCH_SKBB_MAX", "20000"))
median_max <- as.numeric(Sys.getenv("VORNIX_BENCH_MEDIAN_MAX", "2000"))
kendall_sizes <- as.numeric(strsplit(Sys.getenv("VORNIX_BENCH_KENDALL_SIZES", "60"),
                                     ",")[[1]])
random_dist <- identical(Sys.getenv("VORNIX_BENCH_RANDOM_DIST"), "1")
skbb <- Sys.getenv("SKBB_PERMANOVA", "/work/shared/peers/skbb-permanova/bin/skbb-permanova")
have_vegan <- requireNamespace("vegan", quietly = TRUE)
options(vornix.progress = FALSE)

# Peak resident memory of this process (VmHWM), in MB; it is reset before
# each vornix call where the kernel allows it, so that the peak of one call
# can be read above the memory held before it.
vm <- function(key) {
  l <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(l)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", l)) / 1024
}
reset_peak <- function() {
  ok <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
                 warning = function(w) FALSE)
  invisible(ok)
}
peak_above <- function(f) {
  gc()
  before <- vm("VmRSS")
  ok <- reset_peak()
  f()
  if (!ok) return(NA_real_)
  vm("VmHWM") - before
}

# Median elapsed and CPU (user + system) seconds of `reps` calls of f(),
# after one warm-up call (none with `warm = FALSE`). On a machine shared with
# other work the elapsed time depends on the share of the cores a process
# gets; the CPU time does not.
median_times <- function(f, reps, warm = TRUE) {
  if (warm) f()
  t <- vapply(seq_len(reps), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]] + s[["user.child"]] + s[["sys.child"]])
  }, numeric(2))
  c(elapsed = median(t[1, ]), cpu = median(t[2, ]))
}

# Writes the full matrix of d (row by row, so that no n x n matrix is made
# in R either) and the groups as skbb-permanova reads them.
write_skbb_input <- function(d, group, mfile, gfile) {
  n <- attr(d, "Size")
  con <- file(mfile, "wb")
  for (i in seq_len(n)) {
    row <- numeric(n)
    if (i > 1) {
      j <- seq_len(i - 1)
      row[j] <- d[(j - 1) * n - (j - 1) * j / 2 + (i - j)]
    }
    if (i < n) {
      k <- (i + 1):n
      row[k] <- d[(i - 1) * n - (i - 1) * i / 2 + (k - i)]
    }
    writeBin(row, con, size = 8, endian = "little")
  }
  close(con)
  writeLines(paste(as.integer(group) - 1L, collapse = " "), gfile)
}

# One run of skbb-permanova: its printed seconds and F, and the CPU time of
# the whole run.
run_skbb <- function(mfile, gfile, n, nperm, threads) {
  st <- system.time(
    out <- system2(skbb, c(mfile, gfile, n, nperm, 42, threads), stdout = TRUE, stderr = TRUE))
  line <- grep("seconds=", out, value = TRUE)
  if (!length(line)) return(c(seconds = NA, cpu = NA, F = NA))
  c(seconds = as.numeric(sub(".*seconds=([0-9.eE+-]+).*", "\\1", line)),
    cpu = st[["user.child"]] + st[["sys.child"]],
    F = as.numeric(sub(".*F=([0-9.eE+-]+).*", "\\1", line)))
}

rows <- list()
# A row of the table; for a peer, `vs` holds vornix's times and the ratios
# are the peer's over vornix's.
add <- function(n, task, tool, t, vs = NULL, note = "") {
  ratio_el <- if (is.null(vs)) NA else t[["elapsed"]] / vs[["elapsed"]]
  ratio_cpu <- if (is.null(vs)) NA else t[["cpu"]] / vs[["cpu"]]
  rows[[length(rows) + 1L]] <<- data.frame(
    n = n, task = task, tool = tool, elapsed = round(t[["elapsed"]], 3),
    cpu = round(t[["cpu"]], 3), peer_over_vornix_elapsed = round(ratio_el, 2),
    peer_over_vornix_cpu = round(ratio_cpu, 2), note = note)
  cat(sprintf("%6d %-26s %-16s %9.3f s elapsed %9.3f s CPU %s %s\n", n, task, tool,
              t[["elapsed"]], t[["cpu"]],
              if (is.null(vs)) "" else sprintf("(peer/vornix: %.2fx elapsed, %.2fx CPU)",
                                               ratio_el, ratio_cpu), note))
}

# A uniform random "dist" of n samples, made in place (no second copy of
# its 8 n (n - 1) / 2 bytes).
random_dist_of <- function(n) {
  d <- stats::runif(n * (n - 1) / 2)
  attr(d, "Size") <- as.integer(n)
  class(d) <- "dist"
  d
}

for (n in sizes) {
  set.seed(1)
  big <- n >= 50000
  r <- if (big) 1L else if (n >= 20000) min(reps, 3L) else reps
  d <- if (random_dist) random_dist_of(n) else {
    tab <- skewed_counts(n, if (n >= 20000) 20000 else 5000, 300)
    beta_div(tab, "bray", margin = 2, cpus = cpus)
  }
  suppressWarnings(rm(tab))
  gc()
  env <- data.frame(g = factor(sample(c("a", "b", "c"), n, replace = TRUE)), z = rnorm(n))
  # A second "dist" for the Mantel test (not at 50,000 samples: two of them
  # would need 20 GB).
  set.seed(2)
  d2 <- if (n <= min(20000, mantel_max))
    beta_div(skewed_counts(n, 5000, 200), "jaccard", margin = 2, cpus = cpus)
  cat(sprintf("\n== %d samples, %d threads, %s\n", n, cpus,
              if (random_dist) "uniform random distances" else "Bray-Curtis"))

  one <- function() { set.seed(3); permanova(d ~ g, data = env, cpus = cpus) }
  if (n <= skbb_max && file.exists(skbb)) {
    mfile <- tempfile(fileext = ".bin")
    gfile <- tempfile(fileext = ".txt")
    write_skbb_input(d, env$g, mfile, gfile)
    # Alternating runs, so that both meet the same load of the machine.
    one()
    run_skbb(mfile, gfile, n, 999, cpus)
    both <- vapply(seq_len(r), function(i) {
      s <- system.time(one())
      c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]], run_skbb(mfile, gfile, n, 999, cpus))
    }, numeric(5))
    read <- median(vapply(seq_len(r), function(i) run_skbb(mfile, gfile, n, 0, cpus)[["cpu"]], 0))
    unlink(c(mfile, gfile))
    t_one <- c(elapsed = median(both[1, ]), cpu = median(both[2, ]))
    peer <- c(elapsed = median(both[3, ]), cpu = median(both[4, ]) - read)
    skbb_f <- median(both[5, ])
  } else {
    t_one <- median_times(one, r, warm = !big)
    peer <- NULL
  }
  mem_one <- peak_above(one)
  add(n, "PERMANOVA one factor", "vornix", t_one,
      note = sprintf("peak %.0f MB above the dist (%.0f MB)", mem_one,
                     8 * length(d) / 2^20))
  if (!is.null(peer)) {
    f_vx <- one()$F[1]
    add(n, "PERMANOVA one factor", "skbb-permanova", peer, t_one,
        note = sprintf("F rel. diff. %.1e; its input read: %.2f s CPU (not counted)",
                       abs(skbb_f - f_vx) / f_vx, read))
  }
  # Pairwise PERMANOVA over 4 groups (6 pairs), against the pairwiseAdonis
  # loop of adonis2() on each pair's samples.
  g4 <- factor(sample(c("w", "x", "y", "z"), n, replace = TRUE))
  pw <- function() { set.seed(3); permanova_pairwise(d, g4, cpus = cpus) }
  t_pw <- if (!big) median_times(pw, r)
  if (!big) add(n, "PERMANOVA pairwise (4 gr.)", "vornix", t_pw)
  if (!big) {
    t_cov <- median_times(function() {
      set.seed(3); permanova(d ~ g + z, data = env, cpus = cpus) }, r)
    add(n, "PERMANOVA factor + cov.", "vornix", t_cov)
  }
  disp <- function() { set.seed(3); dispersion_test(d, env$g, type = "centroid", cpus = cpus) }
  t_disp <- median_times(disp, r, warm = !big)
  add(n, "dispersion (centroid)", "vornix", t_disp,
      note = if (big) sprintf("peak %.0f MB above the dist", peak_above(disp)) else "")
  # The spatial median needs the eigen-decomposition of the n x n matrix
  # (vegan's too): O(n^3), timed once or twice.
  if (n <= median_max) {
    disp_med <- function() { set.seed(3); dispersion_test(d, env$g, cpus = cpus) }
    t_med <- median_times(disp_med, min(r, 2L), warm = FALSE)
    add(n, "dispersion (median)", "vornix", t_med)
  }
  if (!is.null(d2)) {
    t_man <- median_times(function() { set.seed(3); mantel_test(d, d2, cpus = cpus) }, r)
    add(n, "Mantel (Pearson)", "vornix", t_man)
  }

  if (have_vegan && n <= vegan_max) {
    suppressPackageStartupMessages(library(vegan))
    # One run each: vegan takes minutes here.
    once <- function(f) median_times(f, 1L, warm = FALSE)
    add(n, "PERMANOVA one factor", "vegan adonis2",
        once(function() { set.seed(3); vegan::adonis2(d ~ g, data = env) }), t_one)
    add(n, "PERMANOVA factor + cov.", "vegan adonis2",
        once(function() { set.seed(3); vegan::adonis2(d ~ g + z, data = env) }), t_cov)
    add(n, "PERMANOVA pairwise (4 gr.)", "adonis2 loop", once(function() {
      set.seed(3)
      m <- as.matrix(d)
      co <- utils::combn(unique(as.character(g4)), 2L)
      for (k in seq_len(ncol(co))) {
        keep <- g4 %in% co[, k]
        sub <- stats::as.dist(m[keep, keep])
        gk <- g4[keep]
        vegan::adonis2(sub ~ gk)
      }
    }), t_pw)
    add(n, "dispersion (centroid)", "vegan betadisper",
        once(function() {
          set.seed(3)
          vegan::permutest(vegan::betadisper(d, env$g, type = "centroid"), permutations = 999)
        }), t_disp)
    if (n <= median_max)
      add(n, "dispersion (median)", "vegan betadisper",
          once(function() {
            set.seed(3)
            vegan::permutest(vegan::betadisper(d, env$g), permutations = 999)
          }), t_med)
    if (!is.null(d2))
      add(n, "Mantel (Pearson)", "vegan mantel",
          once(function() { set.seed(3); vegan::mantel(d, d2) }), t_man)
  }
  rm(d, d2)
  gc()
}

# The Mantel test by Kendall's tau: vegan's cor(method = "kendall") takes
# O(m^2) time per permutation for m pairs of distances, vornix O(m log m);
# at small sizes only.
for (n in kendall_sizes) {
  set.seed(4)
  dk <- beta_div(skewed_counts(n, 2000, 300), "bray", margin = 2, cpus = cpus)
  dk2 <- beta_div(skewed_counts(n, 2000, 200), "jaccard", margin = 2, cpus = cpus)
  cat(sprintf("\n== Kendall Mantel, %d samples, %d threads\n", n, cpus))
  t_k <- median_times(function() {
    set.seed(3); mantel_test(dk, dk2, method = "kendall", cpus = cpus) }, reps)
  add(n, "Mantel (Kendall)", "vornix", t_k)
  if (have_vegan)
    add(n, "Mantel (Kendall)", "vegan mantel",
        median_times(function() {
          set.seed(3); vegan::mantel(dk, dk2, method = "kendall") }, 1L, warm = FALSE), t_k)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
