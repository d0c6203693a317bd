# The analyses after the alpha table, against the peers users run for them,
# timed in one run: medians and ratios.
#
#   * rarefaction curves: vornix::rarefaction_curve() against
#     vegan::rarefy(x, depths, se = TRUE) on a 2,000-sample x 5,000-taxon
#     sparse table (about 300 taxa per sample), 10 depths;
#   * reading that table from a BIOM file: vornix::read_biom_table() (samples
#     as rows, and with taxa_are_rows = TRUE the file's layout) against
#     phyloseq::import_biom() and biomformat::read_biom(), the file written as
#     BIOM 2.1 (HDF5, gzip-compressed as biom-format writes it) and as BIOM 1.0
#     (sparse JSON);
#   * evenness and Hill numbers: vornix::alpha_div() with Pielou's, Simpson's,
#     Heip's and McIntosh's evenness and Strong's dominance against abdiv's
#     functions of the same names applied to each sample, and the Hill number
#     of order 0.5 against vegan::renyi(x, scales = 0.5, hill = TRUE), on the
#     same table;
#   * a Hill profile (orders 0, 0.5, 1, 2, Inf) in one alpha_div() call
#     against vegan::renyi(x, scales = q, hill = TRUE) and against one
#     alpha_div() call per order.
#
# vegan, phyloseq, biomformat and abdiv run on one thread; vornix is timed on one
# thread (the like-for-like ratio) and on two. Each result is checked against
# the peer's before it is timed. The peers take minutes: they run
# VORNIX_BENCH_PEER_REPS times (default 1), vornix VORNIX_BENCH_REPS times
# (default 5); on a machine busy with other work compare the CPU seconds,
# printed alongside.
# Run with: Rscript bench/bench_analyses.R
suppressPackageStartupMessages({
  library(vornix)
  library(Matrix)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
source(file.path(here, "..", "tests", "testthat", "helper-biom.R"))  # the BIOM writers

reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "5"))
peer_reps <- as.integer(Sys.getenv("VORNIX_BENCH_PEER_REPS", "1"))

# Median elapsed and CPU seconds of `n` calls of f() (after a warm-up call
# when n > 1).
timed <- function(f, n) {
  if (n > 1) f()
  t <- vapply(seq_len(n), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, c(0, 0))
  c(elapsed = median(t[1, ]), cpu = median(t[2, ]))
}
rows <- list()
add <- function(task, who, t) {
  rows[[length(rows) + 1]] <<- data.frame(task = task, who = who, elapsed = t[["elapsed"]],
                                          cpu = t[["cpu"]])
  cat(sprintf("  %-34s %-28s %8.3f s elapsed %8.3f s CPU\n", task, who, t[["elapsed"]],
              t[["cpu"]]))
}

set.seed(42)
counts <- skewed_counts(2000, 5000, 300)  # taxa as rows, samples as columns
cat(sprintf("table: %d samples x %d taxa, %.0f taxa per sample, totals %d to %d\n",
            ncol(counts), nrow(counts), length(counts@x) / ncol(counts),
            as.integer(min(colSums(counts))), as.integer(max(colSums(counts)))))

# ---- rarefaction curves ----
samples_rows <- t(counts)                  # vegan's layout
dense <- as.matrix(samples_rows)
depths <- round(seq(100, min(rowSums(dense)), length.out = 10))
cat("\nrarefaction curves at depths", paste(depths, collapse = ", "), "\n")
ours <- rarefaction_curve(counts, depths, margin = 2, cpus = 2)
peer <- NULL
add("rarefaction curves", "vegan::rarefy",
    timed(function() peer <<- vegan::rarefy(dense, depths, se = TRUE), peer_reps))
peer <- matrix(peer, ncol = length(depths))
stopifnot(isTRUE(all.equal(matrix(ours$richness, ncol = length(depths), byrow = TRUE),
                           peer[seq(1, nrow(peer), 2), ], tolerance = 1e-10)),
          isTRUE(all.equal(matrix(ours$se, ncol = length(depths), byrow = TRUE),
                           peer[seq(2, nrow(peer), 2), ], tolerance = 1e-10)))
for (cpus in 1:2)
  add("rarefaction curves", sprintf("vornix, %d thread%s", cpus, if (cpus > 1) "s" else ""),
      timed(function() rarefaction_curve(counts, depths, margin = 2, cpus = cpus), reps))

# ---- BIOM files ----
dir <- tempfile("bench_biom")
dir.create(dir)
h5 <- file.path(dir, "table_hdf5.biom")
js <- file.path(dir, "table_json.biom")
# A seven-rank taxonomy, as in the files pipelines export (phyloseq cannot
# import an HDF5 table without one).
ranks <- c("k__", "p__", "c__", "o__", "f__", "g__", "s__")
taxonomy <- t(vapply(seq_len(nrow(counts)), function(t)
  paste0(ranks, c("Bacteria", paste0("taxon", (t - 1) %/% c(1000, 300, 100, 30, 10, 1)))), ranks))
write_biom_hdf5(counts, h5, taxonomy)
write_biom_json(counts, js, taxonomy)
cat(sprintf("\nBIOM files: HDF5 %.1f MB, JSON %.1f MB\n", file.size(h5) / 2^20, file.size(js) / 2^20))
# biomformat reads HDF5 through rhdf5 functions it finds only when attached.
suppressPackageStartupMessages(library(rhdf5))
for (f in c(h5, js)) {
  kind <- if (f == h5) "BIOM 2.1 (HDF5)" else "BIOM 1.0 (JSON)"
  task <- paste("read", kind)
  ours <- read_biom_table(f, taxa_are_rows = TRUE)  # the layout of `counts`
  stopifnot(isTRUE(all.equal(as.matrix(ours), as.matrix(counts), check.attributes = FALSE)),
            identical(unname(as.matrix(read_biom_table(f))), unname(t(as.matrix(ours)))))
  ps <- NULL
  add(task, "phyloseq::import_biom", timed(function() ps <<- phyloseq::import_biom(f), peer_reps))
  stopifnot(isTRUE(all.equal(methods::as(phyloseq::otu_table(ps), "matrix"),
                             as.matrix(ours), check.attributes = FALSE)))
  add(task, "biomformat::read_biom", timed(function() biomformat::read_biom(f), peer_reps))
  add(task, "biomformat::read_biom + biom_data",
      timed(function() biomformat::biom_data(biomformat::read_biom(f)), peer_reps))
  add(task, "vornix::read_biom_table", timed(function() read_biom_table(f), reps))
  add(task, "vornix, taxa_are_rows = TRUE",
      timed(function() read_biom_table(f, taxa_are_rows = TRUE), reps))
  add(task, "vornix, as = \"phyloseq\"", timed(function() read_biom_table(f, as = "phyloseq"), reps))
}
unlink(dir, recursive = TRUE)

# ---- evenness and Hill numbers ----
even <- c("pielou_e", "simpson_e", "heip_e", "mcintosh_e", "strong")
if (!exists("dense")) dense <- as.matrix(t(counts))   # samples as rows
cat("\nevenness indices:", paste(even, collapse = ", "), "; Hill number of order 0.5\n")
abdiv_even <- function() vapply(even, function(ix) apply(dense, 1, getExportedValue("abdiv", ix)),
                                numeric(nrow(dense)))
ours <- alpha_div(counts, even, margin = 2, cpus = 2)
stopifnot(isTRUE(all.equal(as.matrix(ours), abdiv_even(), check.attributes = FALSE,
                           tolerance = 1e-10)))
ours <- alpha_div(counts, "hill", margin = 2, q = 0.5, cpus = 2)
stopifnot(isTRUE(all.equal(ours, as.numeric(vegan::renyi(dense, scales = 0.5, hill = TRUE)),
                           check.attributes = FALSE, tolerance = 1e-10)))
add("evenness (5 indices)", "abdiv, apply per sample", timed(abdiv_even, peer_reps))
for (cpus in 1:2)
  add("evenness (5 indices)", sprintf("vornix, %d thread%s", cpus, if (cpus > 1) "s" else ""),
      timed(function() alpha_div(counts, even, margin = 2, cpus = cpus), reps))
add("Hill number, q = 0.5", "vegan::renyi(hill = TRUE)",
    timed(function() vegan::renyi(dense, scales = 0.5, hill = TRUE), peer_reps))
for (cpus in 1:2)
  add("Hill number, q = 0.5", sprintf("vornix, %d thread%s", cpus, if (cpus > 1) "s" else ""),
      timed(function() alpha_div(counts, "hill", margin = 2, q = 0.5, cpus = cpus), reps))

# ---- a Hill profile: several orders in one call ----
# One call reads and normalizes the table once for all orders; the loop over
# the orders (one call each) is timed beside it, as the alternative.
orders <- c(0, 0.5, 1, 2, Inf)
profile <- "Hill profile, 5 orders"
cat("\nHill numbers of orders", paste(orders, collapse = ", "), "\n")
ours <- alpha_div(counts, "hill", margin = 2, q = orders, cpus = 2)
stopifnot(isTRUE(all.equal(unname(as.matrix(ours)),
                           unname(as.matrix(vegan::renyi(dense, scales = orders, hill = TRUE))),
                           tolerance = 1e-12)))
add(profile, "vegan::renyi(hill = TRUE)",
    timed(function() vegan::renyi(dense, scales = orders, hill = TRUE), peer_reps))
for (cpus in 1:2) {
  add(profile, sprintf("vornix, %d thread%s", cpus, if (cpus > 1) "s" else ""),
      timed(function() alpha_div(counts, "hill", margin = 2, q = orders, cpus = cpus), reps))
  add(profile, sprintf("vornix, loop, %d thread%s", cpus, if (cpus > 1) "s" else ""),
      timed(function() lapply(orders, function(o)
        alpha_div(counts, "hill", margin = 2, q = o, cpus = cpus)), reps))
}

# ---- ratios ----
res <- do.call(rbind, rows)
ratio <- function(task, peer, who) {
  p <- res[res$task == task & res$who == peer, ]
  o <- res[res$task == task & res$who == who, ]
  if (!nrow(p) || !nrow(o)) return(invisible())  # a section that was not run
  cat(sprintf("  %-24s %-28s / %-26s %7.1fx elapsed %7.1fx CPU\n", task, peer, who,
              p$elapsed / o$elapsed, p$cpu / o$cpu))
}
cat("\nratios (peer time / vornix time):\n")
ratio("rarefaction curves", "vegan::rarefy", "vornix, 1 thread")
ratio("rarefaction curves", "vegan::rarefy", "vornix, 2 threads")
for (kind in c("BIOM 2.1 (HDF5)", "BIOM 1.0 (JSON)")) {
  task <- paste("read", kind)
  ratio(task, "phyloseq::import_biom", "vornix::read_biom_table")
  ratio(task, "phyloseq::import_biom", "vornix, as = \"phyloseq\"")
  ratio(task, "biomformat::read_biom", "vornix::read_biom_table")
  ratio(task, "biomformat::read_biom", "vornix, taxa_are_rows = TRUE")
}
for (task in c("evenness (5 indices)", "Hill number, q = 0.5")) {
  peer <- if (startsWith(task, "Hill")) "vegan::renyi(hill = TRUE)" else "abdiv, apply per sample"
  ratio(task, peer, "vornix, 1 thread")
  ratio(task, peer, "vornix, 2 threads")
}
for (who in c("vornix, 1 thread", "vornix, 2 threads", "vornix, loop, 1 thread"))
  ratio(profile, "vegan::renyi(hill = TRUE)", who)
ratio(profile, "vornix, loop, 1 thread", "vornix, 1 thread")
cat("\ntargets: rarefaction curves >= 50x vegan::rarefy on one thread;",
    "BIOM reading >= 20x phyloseq::import_biom\n")
