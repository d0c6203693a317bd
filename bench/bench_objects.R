# phyloseq objects: vornix on a phyloseq object against phyloseq's own
# functions on the same object (GlobalPatterns: 26 samples, 19,216 taxa and
# their tree), in one run:
#   alpha_div(ps, c("observed", "chao1_bc", "shannon", "simpson"))
#     against estimate_richness(ps, measures = c("Observed", "Chao1", "Shannon", "Simpson"))
#   rarefy_counts(ps, depth) against rarefy_even_depth(ps, depth, trimOTUs = FALSE)
# The time of vornix includes reading the table out of the object and, for
# rarefaction, building the phyloseq result. Prints medians and the
# phyloseq / vornix ratios, after checking that the alpha indices agree.
#
# Environment: VORNIX_BENCH_REPS (default 5), VORNIX_BENCH_CPUS (default 2).
suppressPackageStartupMessages({
  library(vornix)
  library(phyloseq)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "common.R"))

reps <- as.integer(Sys.getenv("VORNIX_BENCH_REPS", "5"))
cpus <- as.integer(Sys.getenv("VORNIX_BENCH_CPUS", "2"))
data(GlobalPatterns)
ps <- GlobalPatterns
depth <- min(sample_sums(ps))

ours <- alpha_div(ps, c("observed", "chao1_bc", "shannon", "simpson"), cpus = cpus)
theirs <- estimate_richness(ps, measures = c("Observed", "Chao1", "Shannon", "Simpson"))
stopifnot(isTRUE(all.equal(unname(as.matrix(ours)),
                           unname(as.matrix(theirs[, c("Observed", "Chao1", "Shannon", "Simpson")])))))

timings <- c(
  phyloseq_estimate_richness = median_time(function()
    estimate_richness(ps, measures = c("Observed", "Chao1", "Shannon", "Simpson")), reps),
  vornix_alpha_div = median_time(function()
    alpha_div(ps, c("observed", "chao1_bc", "shannon", "simpson"), cpus = cpus), reps),
  phyloseq_rarefy_even_depth = median_time(function()
    suppressMessages(rarefy_even_depth(ps, depth, rngseed = 1, trimOTUs = FALSE,
                                       verbose = FALSE)), reps),
  vornix_rarefy_counts = median_time(function()
    rarefy_counts(ps, depth, seed = 1, cpus = cpus), reps)
)
cat(sprintf("GlobalPatterns: %d samples x %d taxa; %d threads; median of %d runs\n",
            nsamples(ps), ntaxa(ps), cpus, reps))
print(round(timings, 4))
cat("\nratios phyloseq / vornix:\n")
print(round(c(alpha = timings[["phyloseq_estimate_richness"]] / timings[["vornix_alpha_div"]],
              rarefy = timings[["phyloseq_rarefy_even_depth"]] / timings[["vornix_rarefy_counts"]]), 1))
