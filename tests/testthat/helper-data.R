# A data set of a peer package (vegan, phyloseq, GUniFrac), loaded without
# leaving the package attached: loading phyloseq's data may attach phyloseq,
# whose read_newick() would then mask vornix's for the rest of the session.
peer_data <- function(name, package) {
  attached <- paste0("package:", package) %in% search()
  env <- new.env()
  utils::data(list = name, package = package, envir = env)
  if (!attached && paste0("package:", package) %in% search())
    detach(paste0("package:", package), character.only = TRUE)
  get(name, envir = env)
}

# A data set of vegan's; the test is skipped where vegan is not installed.
vegan_data <- function(name) {
  skip_if_not_installed("vegan")
  peer_data(name, "vegan")
}
