# Test-only native harnesses: small C files in tests/testthat/native/ that
# reach internal operations of the vornix library through its exported
# symbols. They are compiled at test time into tempdir() and loaded as their
# own DLL; nothing of them enters the package.

harness_cache <- new.env(parent = emptyenv())

# Compiles native/<name>.c (once per session) and loads it. Returns the
# DllInfo, or NULL when it cannot be built here (the caller then skips).
# If the harness defines `<prefix>_init(path)`, pass `init` to have it called
# with the path of the loaded vornix shared object.
compile_harness <- function(name, init = NULL) {
  if (!is.null(harness_cache[[name]])) return(harness_cache[[name]])
  src <- test_path("native", paste0(name, ".c"))
  vx <- getLoadedDLLs()[["vornix"]]
  if (!file.exists(src) || is.null(vx) || .Platform$OS.type != "unix") return(NULL)
  dir <- file.path(tempdir(), paste0("harness-", name))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  file.copy(src, dir, overwrite = TRUE)
  so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  r <- file.path(R.home("bin"), "R")
  log <- suppressWarnings(system2(
    r, c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, paste0(name, ".c"))),
         "-ldl", "-lpthread"),
    stdout = TRUE, stderr = TRUE))
  if (!file.exists(so)) return(NULL)
  dll <- tryCatch(dyn.load(so), error = function(e) NULL)
  if (is.null(dll)) return(NULL)
  if (!is.null(init)) .Call(getNativeSymbolInfo(init, dll), vx[["path"]])
  harness_cache[[name]] <- dll
  dll
}

# A function that calls harness routine `fun` of `dll` with .Call.
harness_fn <- function(dll, fun) {
  sym <- getNativeSymbolInfo(fun, dll)
  function(...) .Call(sym, ...)
}

# The frame harness as a list of callable routines; skips the calling test
# when the harness cannot be compiled.
frame_harness <- function() {
  dll <- compile_harness("frame_harness", init = "fh_init")
  if (is.null(dll)) skip("native test harness could not be compiled")
  fns <- c("fh_registry_fill", "fh_tracked", "fh_free_block", "fh_malloc_one",
           "fh_free_untracked", "fh_maybe_free_r", "fh_maybe_free_block",
           "fh_free_all", "fh_run", "fh_run_starved", "fh_get", "fh_set", "fh_load",
           "fh_normalize", "fh_rw_twice", "fh_registry_stats")
  h <- lapply(fns, function(f) harness_fn(dll, f))
  names(h) <- sub("^fh_", "", fns)
  h
}

# The same table in each accepted class. `m` is a base numeric matrix in the
# orientation of the R object (rows stay rows). Skips when Matrix or slam is
# missing.
table_classes_of <- function(m) {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("slam")
  storage.mode(m) <- "double"
  g <- methods::as(methods::as(m, "dMatrix"), "generalMatrix")
  list(
    base = m,
    dgeMatrix = methods::as(g, "unpackedMatrix"),
    dgCMatrix = methods::as(g, "CsparseMatrix"),
    dgTMatrix = methods::as(g, "TsparseMatrix"),
    simple_triplet_matrix = slam::as.simple_triplet_matrix(m)
  )
}

# A copy that shares no memory with `x`: a plain assignment shares the
# vectors, so it would change too if native code wrote into them.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# do.call(f, args) evaluated in a child R process whose environment holds
# `env`, e.g. "VORNIX_PORTABLE_KERNEL=1" (portable kernels) or
# "VORNIX_NO_AVX512=1" (at most AVX2): the kernels are chosen once per
# process. The child loads vornix from the library this session loaded it
# from; skips when that is not an installed library.
in_kernel_child <- function(f, args, env) {
  lib <- dirname(find.package("vornix"))
  testthat::skip_if_not(file.exists(file.path(lib, "vornix", "Meta", "package.rds")),
                        "vornix is not installed in a library")
  dir <- tempfile("kernel")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(list(f = f, args = args), file.path(dir, "in.rds"))
  writeLines(c(sprintf("library(vornix, lib.loc = %s)", deparse(lib)),
               sprintf("a <- readRDS(%s)", deparse(file.path(dir, "in.rds"))),
               sprintf("saveRDS(do.call(a$f, a$args), %s)", deparse(file.path(dir, "out.rds")))),
             file.path(dir, "child.R"))
  status <- system2(file.path(R.home("bin"), "Rscript"), file.path(dir, "child.R"),
                    env = env, stdout = FALSE, stderr = FALSE)
  testthat::expect_equal(status, 0, info = env)
  readRDS(file.path(dir, "out.rds"))
}

# The environments that select each narrower kernel than the widest.
narrower_kernels <- c("VORNIX_PORTABLE_KERNEL=1", "VORNIX_NO_AVX512=1")
