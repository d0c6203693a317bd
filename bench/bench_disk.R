# Distances on disk: all pairs written to an HDF5 file in blocks, and
# principal coordinates streamed from the file.
#
#   Rscript bench/bench_disk.R                      # 100,000 / 50,000 / 20,000 samples
#   Rscript bench/bench_disk.R 5000 5000 5000       # a quick run
#
# Arguments: the samples of the Bray-Curtis run to disk (100,000 by
# default: 5e9 pairs, a 40 GB file), of the unweighted UniFrac runs
# (50,000), and of the in-memory Bray-Curtis call that the run to disk is
# compared with (20,000). Tables come from skewed_counts() (bench/common.R):
# 20,000 taxa, about 300 per sample, samples as columns; UniFrac runs over a
# random 20,000-tip tree (ape::rtree).
#
# Every call runs once, in a fresh R process of its own, on `threads`
# threads (2 by default; env VORNIX_BENCH_THREADS): wall time, CPU time,
# pairs per second and the peak resident memory of the process during the
# call (the kernel's high-water mark, reset after the table is loaded, so it
# includes the table, the blocks and the HDF5 library's buffers). Files go
# to env VORNIX_BENCH_DIR (default: a temporary folder), which needs room
# for the largest file: 8 bytes per pair.
#
# Rows:
#   bray to disk          beta_div(file =) at the first size
#   bray to disk (mem n)  the same at the in-memory size, for a like-for-like rate
#   bray in memory        beta_div() at the in-memory size
#   pcoa from file        pcoa_dist(h, k = 10): streamed when the distances
#                         take more than half the available memory, else in memory
#   pcoa streamed         the streamed solver forced (its figures at small sizes)
#   permanova from file   permanova(h ~ group), one factor of 4 groups, 99
#                         permutations, streamed from the file
#   dispersion from file  dispersion_test(h, group), 99 permutations
#   unweighted to disk / in memory   unifrac() at the UniFrac size
#
# env VORNIX_BENCH_STEPS picks the steps (default all): a comma-separated
# list of "write" (Bray-Curtis to disk), "pcoa", "tests" (PERMANOVA and
# dispersion), "memory" (the in-memory comparison) and "unifrac". The
# downstream steps read bray.h5 from VORNIX_BENCH_DIR, so a long run can be
# taken in parts (the file is kept when the write step is not run in the
# same call).
args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "common.R"))

arg_n <- function(i, default) if (length(args) >= i) as.numeric(args[i]) else default
n_disk <- arg_n(1, 100000)
n_unifrac <- arg_n(2, 50000)
n_memory <- arg_n(3, 20000)
threads <- as.integer(Sys.getenv("VORNIX_BENCH_THREADS", "2"))
dir <- Sys.getenv("VORNIX_BENCH_DIR", tempfile("bench_disk"))
steps <- strsplit(Sys.getenv("VORNIX_BENCH_STEPS", "write,pcoa,tests,memory,unifrac"), ",")[[1]]
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

# One step in a fresh R process: `code` (a function of the data list `d`,
# the thread count and the folder) is timed; list(seconds, cpu, peak, value).
run_step <- function(data_file, code) {
  callr::r(function(data_file, code, threads, dir) {
    suppressPackageStartupMessages(library(vornix))
    options(vornix.progress = FALSE)
    d <- if (nzchar(data_file)) readRDS(data_file)
    invisible(gc())
    try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
    value <- NULL
    tm <- system.time(value <- code(d, threads, dir))
    st <- readLines("/proc/self/status")
    hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", st, value = TRUE))) * 1024
    list(seconds = tm[["elapsed"]], cpu = tm[["user.self"]] + tm[["sys.self"]], peak = hwm,
         value = value)
  }, args = list(data_file, code, threads, dir), env = c(callr::rcmd_safe_env(),
    R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
}

rows <- NULL
add_row <- function(step, n, r, file = NA, extra = "") {
  n_pairs <- n * (n - 1) / 2
  row <- data.frame(step = step, samples = n, seconds = r$seconds, cpu_s = r$cpu,
                    Mpairs_s = if (grepl("pcoa", step)) NA else n_pairs / r$seconds / 1e6,
                    peak_GB = r$peak / 2^30,
                    file_GB = if (is.na(file)) NA else file.size(file) / 2^30,
                    note = extra)
  print(row, digits = 3, row.names = FALSE)
  rows <<- rbind(rows, row)
}

make_data <- function(n, tree = NULL) {
  f <- file.path(dir, sprintf("data_%d.rds", n))
  saveRDS(list(x = skewed_counts(n), tree = tree), f, compress = FALSE)
  f
}

cat(sprintf("Distances on disk: %d threads; files in %s\n", threads, dir))
set.seed(2024)

# Bray-Curtis to disk, then principal coordinates and the tests from the file.
bray_file <- file.path(dir, "bray.h5")
if ("write" %in% steps) {
  data <- make_data(n_disk)
  unlink(bray_file)
  r <- run_step(data, function(d, threads, dir) {
    h <- beta_div(d$x, "bray", margin = 2, cpus = threads, file = file.path(dir, "bray.h5"))
    h$n_blocks
  })
  add_row("bray to disk", n_disk, r, bray_file, sprintf("%d blocks", r$value))
  unlink(data)
}
if ("pcoa" %in% steps) {
  r <- run_step("", function(d, threads, dir) {
    ord <- pcoa_dist(read_dist_file(file.path(dir, "bray.h5")), k = 10, cpus = threads)
    attr(ord, "passes")
  })
  add_row("pcoa from file", n_disk, r, NA, if (is.null(r$value)) "k = 10, in memory" else
    sprintf("k = 10, streamed in %d passes", r$value))
  # The streamed solver forced, when the distances fitted in memory.
  if (is.null(r$value)) {
    r <- run_step("", function(d, threads, dir) {
      ord <- vornix:::pcoa_dist_file(read_dist_file(file.path(dir, "bray.h5")), 10, threads,
                                     stream = TRUE)
      attr(ord, "passes")
    })
    add_row("pcoa streamed", n_disk, r, NA, sprintf("k = 10, %d passes", r$value))
  }
}
if ("tests" %in% steps) {
  r <- run_step("", function(d, threads, dir) {
    h <- read_dist_file(file.path(dir, "bray.h5"))
    set.seed(1)
    env <- data.frame(group = factor(sample(letters[1:4], h$size, TRUE)))
    tab <- permanova(h ~ group, env, permutations = 99, cpus = threads)
    tab$F[1]
  })
  add_row("permanova from file", n_disk, r, NA,
          sprintf("one factor, 99 permutations, F = %.4g", r$value))
  r <- run_step("", function(d, threads, dir) {
    h <- read_dist_file(file.path(dir, "bray.h5"))
    set.seed(1)
    group <- factor(sample(letters[1:4], h$size, TRUE))
    dispersion_test(h, group, permutations = 99, cpus = threads)$tab$F[1]
  })
  add_row("dispersion from file", n_disk, r, NA,
          sprintf("4 groups, 99 permutations, F = %.4g", r$value))
}
if ("write" %in% steps) unlink(bray_file)

# The in-memory rate, and the rate to disk at the same size.
mem_rate <- NA
if ("memory" %in% steps) {
  data <- make_data(n_memory)
  r <- run_step(data, function(d, threads, dir) {
    invisible(beta_div(d$x, "bray", margin = 2, cpus = threads))
  })
  add_row("bray in memory", n_memory, r)
  mem_rate <- n_memory * (n_memory - 1) / 2 / r$seconds
  small_file <- file.path(dir, "bray_small.h5")
  unlink(small_file)
  r <- run_step(data, function(d, threads, dir) {
    invisible(beta_div(d$x, "bray", margin = 2, cpus = threads,
                       file = file.path(dir, "bray_small.h5")))
  })
  add_row("bray to disk", n_memory, r, small_file)
  unlink(c(data, small_file))
}

# Unweighted UniFrac to disk and in memory.
if ("unifrac" %in% steps) {
  tree <- ape::rtree(20000, tip.label = paste0("t", seq_len(20000)))
  data <- make_data(n_unifrac, tree)
  uw_file <- file.path(dir, "unweighted.h5")
  unlink(uw_file)
  r <- run_step(data, function(d, threads, dir) {
    h <- unifrac(d$x, d$tree, "unweighted", margin = 2, cpus = threads,
                 file = file.path(dir, "unweighted.h5"))
    h$n_blocks
  })
  add_row("unweighted to disk", n_unifrac, r, uw_file, sprintf("%d blocks", r$value))
  unlink(uw_file)
  r <- run_step(data, function(d, threads, dir) {
    invisible(unifrac(d$x, d$tree, "unweighted", margin = 2, cpus = threads))
  })
  add_row("unweighted in memory", n_unifrac, r)
  unlink(data)
}

disk_rate <- rows$Mpairs_s[rows$step == "bray to disk"][1] * 1e6
if (!is.na(mem_rate) && length(disk_rate) && !is.na(disk_rate))
  cat(sprintf("\nBray-Curtis to disk at %s samples: %.3g pairs/s, %.2fx the in-memory rate at %s\n",
              format(n_disk, big.mark = ","), disk_rate, disk_rate / mem_rate,
              format(n_memory, big.mark = ",")))
cat("\nAll steps:\n")
print(rows, digits = 3, row.names = FALSE)
