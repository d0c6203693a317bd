# Benchmark of the tests on distances: permanova() (one factor with 3
# levels, and a factor plus a covariate), dispersion_test() and
# mantel_test(), 999 permutations each, against vegan's adonis2(),
# betadisper() + permutest() and mantel(), and the one-factor PERMANOVA
# against scikit-bio's C++ PERMANOVA (skbb-permanova, its own printed time of
# the call alone) at equal threads.
#
# Usage (from the package root, vornix installed):
#   Rscript bench/bench_stats.R [sizes] [cpus]
#   sizes: comma-separated sample counts (default 2000,5000)
#   Environment: VORNIX_BENCH_VEGAN_MAX (largest size vegan runs at,
#   default 5000), VORNIX_BENCH_REPS (repetitions of vornix calls, default
#   3), VORNIX_BENCH_MANTEL_MAX (largest size of the Mantel test, default
#   5000: its cost grows as n^2 per permutation, with one permuted
#   "dist" streamed from memory per permutation), SKBB_PERMANOVA (path of the
#   skbb-permanova binary).
# 50,000 samples: Rscript bench/bench_stats.R 50000 2  (vornix only: vegan
# and skbb need n x n matrices there; Bray-Curtis of the scale benchmark's
# realistic table).
suppressPackageStartupMessages(library(vornix))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "common.R"))
args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1) as.numeric(strsplit(args[1], ",")[[1]]) else c(2000, 5000)
cpus <- if (length(args) >= 2) as.integer(args[2]) else 2L
vegan_max <- as.numeric(Sys.getenv("VORNIX_BENCH_VEGAN_MAX", "5000"))
reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "3"))
mantel_max <- as.numeric(Sys.getenv("VORNIX_BENCH_MANTEL_MAX", "5000"))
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
# after one warm-up call. On a machine shared with other work the elapsed
# time depends on the share of the cores a process gets; the CPU time does
# not.
median_times <- function(f, reps) {
  f()
  t <- vapply(seq_len(reps), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, numeric(2))
  c(elapsed = median(t[1, ]), cpu = median(t[2, ]))
}

run_skbb <- function(d, group, threads) {
  if (!file.exists(skbb)) return(NA_real_)
  n <- attr(d, "Size")
  mfile <- tempfile(fileext = ".bin")
  gfile <- tempfile(fileext = ".txt")
  on.exit(unlink(c(mfile, gfile)))
  con <- file(mfile, "wb")
  # Row by row, so that no n x n matrix is made here either.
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
  st <- system.time(
    out <- system2(skbb, c(mfile, gfile, n, 999, 42, threads), stdout = TRUE, stderr = TRUE))
  line <- grep("seconds=", out, value = TRUE)
  if (!length(line)) return(NA_real_)
  secs <- as.numeric(sub(".*seconds=([0-9.eE+-]+).*", "\\1", line))
  attr(secs, "F") <- as.numeric(sub(".*F=([0-9.eE+-]+).*", "\\1", line))
  # CPU of the whole run, reading the matrix file included.
  attr(secs, "cpu") <- st[["user.child"]] + st[["sys.child"]]
  secs
}

rows <- list()
add <- function(n, task, tool, seconds, ratio = NA, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(n = n, task = task, tool = tool,
                                           seconds = round(seconds, 3), ratio = round(ratio, 1),
                                           note = note)
  cat(sprintf("%6d %-26s %-14s %9.3f s %s %s\n", n, task, tool, seconds,
              if (is.na(ratio)) "" else sprintf("(vornix %.1fx)", ratio), note))
}

for (n in sizes) {
  set.seed(1)
  if (n >= 20000) {
    tab <- skewed_counts(n, 20000, 300)
    d <- beta_div(tab, "bray", margin = 2, cpus = cpus)
    rm(tab)
  } else {
    tab <- skewed_counts(n, 5000, 300)
    d <- beta_div(tab, "bray", margin = 2, cpus = cpus)
    rm(tab)
  }
  gc()
  env <- data.frame(g = factor(sample(c("a", "b", "c"), n, replace = TRUE)), z = rnorm(n))
  # A second "dist" for the Mantel test (not at 50,000 samples: two of them
  # would need 20 GB).
  set.seed(2)
  d2 <- if (n <= min(20000, mantel_max)) beta_div(skewed_counts(n, 5000, 200), "jaccard", margin = 2,
                                 cpus = cpus)
  cat(sprintf("\n== %d samples, %d threads\n", n, cpus))

  tt <- median_times(function() { set.seed(3); permanova(d ~ g, data = env, cpus = cpus) },
                     reps)
  t_one <- tt[["elapsed"]]
  mem_one <- peak_above(function() { set.seed(3); permanova(d ~ g, data = env, cpus = cpus) })
  add(n, "PERMANOVA one factor", "vornix", t_one,
      note = sprintf("CPU %.2f s; peak %.0f MB above the dist", tt[["cpu"]], mem_one))
  if (n <= 20000 && file.exists(skbb)) {
    s <- lapply(seq_len(reps), function(i) run_skbb(d, env$g, cpus))
    secs <- vapply(s, as.numeric, 0)
    cpu <- vapply(s, function(x) attr(x, "cpu"), 0)
    add(n, "PERMANOVA one factor", "skbb-permanova", median(secs), median(secs) / t_one,
        note = sprintf("CPU %.2f s (whole run; vornix %.1fx)", median(cpu),
                       median(cpu) / tt[["cpu"]]))
  }
  t_cov <- median_time(function() {
    set.seed(3); permanova(d ~ g + z, data = env, cpus = cpus) }, reps)
  add(n, "PERMANOVA factor + cov.", "vornix", t_cov)
  t_disp <- median_time(function() {
    set.seed(3); dispersion_test(d, env$g, cpus = cpus) }, reps)
  add(n, "dispersion (centroid)", "vornix", t_disp)
  if (!is.null(d2)) {
    t_man <- median_time(function() { set.seed(3); mantel_test(d, d2, cpus = cpus) }, reps)
    add(n, "Mantel (Pearson)", "vornix", t_man)
  }

  if (have_vegan && n <= vegan_max) {
    suppressPackageStartupMessages(library(vegan))
    # One run each: vegan takes minutes here.
    tv <- system.time({ set.seed(3); vegan::adonis2(d ~ g, data = env) })[["elapsed"]]
    add(n, "PERMANOVA one factor", "vegan adonis2", tv, tv / t_one)
    tv <- system.time({ set.seed(3); vegan::adonis2(d ~ g + z, data = env) })[["elapsed"]]
    add(n, "PERMANOVA factor + cov.", "vegan adonis2", tv, tv / t_cov)
    tv <- system.time({
      set.seed(3)
      vegan::permutest(vegan::betadisper(d, env$g, type = "centroid"), permutations = 999)
    })[["elapsed"]]
    add(n, "dispersion (centroid)", "vegan betadisper", tv, tv / t_disp)
    tv <- system.time({ set.seed(3); vegan::mantel(d, d2) })[["elapsed"]]
    add(n, "Mantel (Pearson)", "vegan mantel", tv, tv / t_man)
  }
  rm(d, d2)
  gc()
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
