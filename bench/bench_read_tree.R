# Benchmark: read_newick() against ape::read.tree on the Newick text of a
# 100,000-tip tree, from a string and from a file, in one run.
#
# Run from the package root with vornix installed:
#   Rscript bench/bench_read_tree.R [n_tips] [repetitions]
#
# Times are medians over the repetitions, taken alternately for both readers;
# the ratio is ape / vornix (above 1: vornix is faster). Peak memory is R's
# "max used" memory (gc) above the memory in use before the call, measured
# for each reader in a fresh R process so that neither inherits the other's
# heap.
suppressPackageStartupMessages({
  library(vornix)
  library(ape)
})

args <- commandArgs(trailingOnly = TRUE)
n_tips <- if (length(args) >= 1) as.integer(args[1]) else 100000L
reps <- if (length(args) >= 2) as.integer(args[2]) else 7L

set.seed(42)
tree <- rtree(n_tips)
text <- write.tree(tree)
path <- tempfile(fileext = ".nwk")
writeLines(text, path)
on.exit(unlink(path))

a <- read.tree(text = text)
b <- read_newick(text, keep_underscores = TRUE)
stopifnot(identical(a$edge, b$edge), identical(a$tip.label, b$tip.label),
          isTRUE(all.equal(a$edge.length, b$edge.length, tolerance = 1e-15)))
rm(a, b)

cat(sprintf("Newick text of %d tips, %.1f MB; %d repetitions\n\n",
            n_tips, nchar(text, "bytes") / 2^20, reps))

time_it <- function(expr) {
  invisible(gc())
  system.time(expr)[["elapsed"]]
}

cases <- list(
  text = list(ape = function() read.tree(text = text),
              vornix = function() read_newick(text, keep_underscores = TRUE)),
  file = list(ape = function() read.tree(path),
              vornix = function() read_newick(file = path, keep_underscores = TRUE))
)
cat(sprintf("%-6s %12s %12s %12s\n", "input", "ape (s)", "vornix (s)", "ape/vornix"))
for (case in names(cases)) {
  t_ape <- t_vx <- numeric(reps)
  for (r in seq_len(reps)) {
    t_ape[r] <- time_it(cases[[case]]$ape())
    t_vx[r] <- time_it(cases[[case]]$vornix())
  }
  cat(sprintf("%-6s %12.4f %12.4f %12.1f\n", case, median(t_ape), median(t_vx),
              median(t_ape) / median(t_vx)))
}

# Peak memory of one call in a fresh R process.
rds <- tempfile(fileext = ".rds")
saveRDS(text, rds)
peak_mb <- function(call) {
  code <- sprintf(paste(
    "suppressPackageStartupMessages({library(vornix); library(ape)})",
    "text <- readRDS('%s')",
    "invisible(gc(reset = TRUE)); before <- sum(gc()[, 2])",
    "tree <- %s",
    "cat(sum(gc()[, 6]) - before)", sep = "; "), rds, call)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}
mem_ape <- peak_mb("read.tree(text = text)")
mem_vx <- peak_mb("read_newick(text, keep_underscores = TRUE)")
unlink(rds)
cat(sprintf("\npeak memory above baseline (MB): ape %.1f, vornix %.1f, ape/vornix %.1f\n",
            mem_ape, mem_vx, mem_ape / mem_vx))
