# Example analysis on the bundled data: a table of 24 samples (rows) by 60
# taxa (columns) from two habitats, and the taxa's phylogeny.
library(vornix)

ext <- function(f) system.file("extdata", f, package = "vornix")
counts <- as.matrix(read.csv(ext("example_counts.csv"), row.names = 1))
samples <- read.csv(ext("example_samples.csv"))
tree <- read_newick(file = ext("example_tree.nwk"))
cat(sprintf("Table: %d samples x %d taxa; tree: %d tips\n",
            nrow(counts), ncol(counts), length(tree$tip.label)))

# Rarefy every sample to the smallest sample total, reproducibly.
depth <- min(rowSums(counts))
rare <- rarefy_counts(counts, depth = depth, seed = 1)
cat(sprintf("Rarefied to %d reads per sample\n", depth))

# Alpha diversity: several indices in one call, one column each
alpha <- cbind(habitat = samples$habitat,
               alpha_div(rare, c("observed", "shannon", "simpson", "chao1_bc", "faith"),
                         tree = tree))
cat("\nAlpha diversity (first rows):\n")
print(head(round(alpha[, -1], 3)))
cat("\nMean by habitat:\n")
means <- aggregate(. ~ habitat, data = alpha, FUN = mean)
means[-1] <- round(means[-1], 3)
print(means)

# Beta diversity and what users do next: an ordination (PCoA) of the
# distances, saved as a picture.
bray <- beta_div(rare, "bray")
uu <- unifrac(rare, tree, method = "unweighted")
wu <- unifrac(rare, tree, method = "weighted")
cat("\nBray-Curtis (first 4 samples):\n")
print(round(as.matrix(bray)[1:4, 1:4], 3))
cat("\nUnweighted UniFrac (first 4 samples):\n")
print(round(as.matrix(uu)[1:4, 1:4], 3))
cat("\nWeighted UniFrac (first 4 samples):\n")
print(round(as.matrix(wu)[1:4, 1:4], 3))

pcoa <- pcoa_dist(bray, k = 2)
print(pcoa)
png("example_pcoa.png", width = 700, height = 600)
plot(pcoa, group = samples$habitat, col = c("firebrick", "darkgreen"), cex = 1.5,
     main = "Bray-Curtis PCoA of the example samples")
invisible(dev.off())
cat("\nPCoA of the Bray-Curtis distances written to example_pcoa.png\n")

# PERMANOVA: do the habitats differ in composition? (adonis2's statistics,
# computed on the "dist" objects as they are)
set.seed(1)
cat("\nPERMANOVA of Bray-Curtis by habitat:\n")
print(permanova(bray ~ habitat, data = samples, permutations = 999))
cat("\nPERMANOVA of weighted UniFrac by habitat:\n")
print(permanova(wu ~ habitat, data = samples, permutations = 999))

# PERMANOVA assumes equal spread within groups: test the dispersions
# (distances to the habitat centroids).
cat("\nDispersion of Bray-Curtis by habitat:\n")
print(dispersion_test(bray, samples$habitat, permutations = 999))
