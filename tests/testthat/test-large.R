# Large studies: interrupting long calls, progress bars, all pairs in blocks
# under future, the default thread count and the memory check of results.
# Interrupts and progress bars are tested in child R sessions.

sanitized <- function() nzchar(Sys.getenv("VORNIX_SANITIZE")) || grepl("asan", Sys.getenv("LD_PRELOAD"))
# Under ThreadSanitizer native code runs 5 to 15 times slower and R takes
# seconds to start: bounds on time are loosened and long fixtures shrunk;
# what that pass checks is that threads share nothing unsynchronized.
tsan <- function() grepl("tsan", Sys.getenv("LD_PRELOAD"))

# A child R session that loads this vornix build.
child_session <- function() {
  skip_if_not_installed("callr")
  env <- c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  if (sanitized()) {
    # A small quarantine, so that memory freed by the sanitizer's allocator
    # is soon reused and the process size tells leaks apart.
    env <- c(env, ASAN_OPTIONS = paste0(Sys.getenv("ASAN_OPTIONS"), ":quarantine_size_mb=8"))
  }
  # An instrumented R takes seconds to start on a busy machine.
  rs <- callr::r_session$new(callr::r_session_options(env = env), wait = TRUE,
                             wait_timeout = if (sanitized()) 60000 else 3000)
  rs$run(function() suppressPackageStartupMessages(library(vornix)))
  rs
}

# Long calls, each lasting about a minute on two threads (longer under the
# sanitizers), and a small call of the same routine with its expected value.
# `setup` runs once in the child and defines `big` and `small`.
interrupt_cases <- list(
  alpha = list(
    setup = function() {
      set.seed(1)
      big <<- matrix(rpois(25000 * 40, 3), 25000, 40)
      small <<- matrix(c(1, 2, 0, 4, 1, 1), 2)
    },
    long = function() alpha_div(big, "ace", cutoff = 1e6, cpus = 2),
    short = function() alpha_div(small, "shannon", normalize = "percent"),
    expected = function(small) {
      p <- small / rowSums(small)
      -rowSums(ifelse(p > 0, p * log(p), 0))
    }
  ),
  rarefaction = list(
    setup = function() {
      # Samples as columns, each of 100 taxa of 1e5 individuals.
      big <<- Matrix::sparseMatrix(i = rep(1:100, 4000), j = rep(1:4000, each = 100),
                                   x = 1e5, dims = c(100, 4000))
      small <<- matrix(c(5, 0, 3, 2), 2)
    },
    long = function() rarefy_counts(big, depth = 5e6, margin = 2, seed = 1, cpus = 2),
    short = function() rarefy_counts(small, depth = 3, seed = 1),
    expected = NULL
  ),
  rarefied = list(
    # Many draws, each a few tenths of a second: the interrupt comes within
    # a draw or between two.
    setup = function() {
      set.seed(1)
      big <<- matrix(rpois(2000 * 300, 2), 2000, 300)
      small <<- matrix(c(1, 2, 0, 4, 1, 1), 2)
    },
    long = function() beta_div(big, "bray", depth = 400, iterations = 1e5, seed = 1, cpus = 2),
    short = function() unclass(beta_div(small, "bray", depth = 2, iterations = 2, seed = 1))[1],
    expected = NULL
  ),
  beta = list(
    # After log-ratio normalization every pair costs one term per taxon:
    # 5e7 pairs of 400 terms (a 400 MB result).
    setup = function() {
      set.seed(1)
      big <<- matrix(rpois(10000 * 400, 0.5), 10000, 400)
      small <<- matrix(c(1, 2, 0, 4, 1, 1), 2)
    },
    long = function() beta_div(big, "euclidean", normalize = "clr", cpus = 2),
    short = function() unclass(beta_div(small, "bray"))[1],
    expected = function(small) sum(abs(small[1, ] - small[2, ])) / sum(small)
  ),
  unifrac = list(
    # 1.8e7 pairs over a tree of 8,000 edges.
    setup = function() {
      set.seed(1)
      tree <<- ape::rtree(4000, tip.label = paste0("t", 1:4000))
      big <<- matrix(rpois(6000 * 4000, 0.05), 6000, 4000,
                     dimnames = list(NULL, paste0("t", 1:4000)))
      small <<- matrix(c(1, 2, 0, 4, 1, 1), 2, dimnames = list(NULL, paste0("t", 1:3)))
    },
    long = function() unifrac(big, tree, "weighted", cpus = 2),
    short = function() unclass(unifrac(small, tree, "unweighted"))[1],
    expected = NULL
  )
)

test_that("long calls end within a second of an interrupt and the session goes on", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("Matrix")
  skip_if_not_installed("ape")
  for (name in names(interrupt_cases)) {
    case <- interrupt_cases[[name]]
    rs <- child_session()
    rs$run(case$setup)
    # The short call's value before any interrupt, for comparison after.
    before <- rs$run(case$short)
    rs$call(case$long)
    Sys.sleep(2)
    expect_identical(rs$poll_process(0), "timeout", info = name)  # still running
    rs$interrupt()
    # The session answers (the bound leaves room for callr's own messages
    # on a busy machine; the latency itself is timed in the child below).
    expect_identical(rs$poll_process(if (tsan()) 30000 else 5000), "ready", info = name)
    res <- rs$read()
    expect_s3_class(res$error, "callr_error")
    expect_true(inherits(res$error$parent, "interrupt"), info = name)
    # The session goes on, and the next call is right.
    after <- rs$run(case$short)
    expect_identical(after, before, info = name)
    if (!is.null(case$expected)) {
      expect_equal(after, case$expected(rs$run(function() small)), info = name)
    }
    # tryCatch(interrupt = ) sees the interrupt as for any R function. A
    # SIGINT sent from outside 1.5 s into the call; the sender notes the
    # moment of the signal, and the call must end within 1 s of it.
    long <- case$long
    environment(long) <- globalenv()
    caught <- rs$run(function(long) {
      sent <- tempfile()
      system(sprintf("(sleep 1.5; date +%%s.%%N > %s; kill -INT %d)", sent, Sys.getpid()),
             wait = FALSE)
      r <- tryCatch(long(), interrupt = function(e) "interrupted")
      done <- as.numeric(Sys.time())
      list(r, done - as.numeric(readLines(sent)))
    }, list(long))
    expect_identical(caught[[1]], "interrupted", info = name)
    expect_lt(caught[[2]], if (tsan()) 5 else 1, label = paste(name, "latency"))
    rs$close()
  }
})

test_that("the single-threaded preparation of a call answers an interrupt", {
  # Calls whose time goes mostly into work outside the threads: rarefying a
  # 20,000 x 2,000 integer matrix (its copy, its sample totals) and several
  # alpha indices of it (loading the table, once). SIGINTs sent from outside
  # early in the call, while the table is being prepared.
  skip_on_os(c("windows", "mac", "solaris"))
  rs <- child_session()
  rs$run(function() {
    set.seed(3)
    big <<- matrix(sample(0:5, 4e7, TRUE, prob = c(0.7, 0.1, 0.05, 0.05, 0.05, 0.05)), 20000)
    small <<- matrix(c(5L, 0L, 3L, 2L, 4L, 1L), 2)
    NULL
  })
  calls <- list(
    rarefy = function() rarefy_counts(big, seed = 1, cpus = 2),
    alpha = function() alpha_div(big, c("shannon", "observed", "chao1", "ace"), cpus = 2)
  )
  short <- function() list(rarefy_counts(small, depth = 3, seed = 2),
                           alpha_div(small, c("shannon", "observed", "ace")))
  before <- rs$run(short)
  expect_true(is.integer(before[[1]]))
  for (name in names(calls)) {
    f <- calls[[name]]
    environment(f) <- globalenv()
    out <- rs$run(function(f, delays) {
      lapply(delays, function(d) {
        sent <- tempfile()
        system(sprintf("(sleep %.2f; date +%%s.%%N > %s; kill -INT %d)", d, sent, Sys.getpid()),
               wait = FALSE)
        r <- tryCatch({
          f()
          "done"
        }, interrupt = function(e) "interrupted")
        done <- as.numeric(Sys.time())
        # A call done before the signal (a fast machine) waits for it here,
        # so that it lands in this handler and not after it.
        if (identical(r, "done")) tryCatch({
          t0 <- Sys.time()
          while (difftime(Sys.time(), t0, units = "secs") < 30) Sys.sleep(0.01)
        }, interrupt = function(e) NULL)
        list(r, done - as.numeric(readLines(sent)))
      })
    }, list(f, c(0.1, 0.3, 0.6)))
    outcome <- vapply(out, `[[`, "", 1)
    latency <- vapply(out, `[[`, 0, 2)
    expect_true(any(outcome == "interrupted"), info = name)
    for (i in which(outcome == "interrupted"))
      expect_lt(latency[i], if (tsan()) 5 else 1, label = paste(name, "latency"))
  }
  expect_identical(rs$run(short), before)
  rs$close()
})

test_that("interrupted calls in a row leave the process size flat", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("ps")
  rs <- child_session()
  # ACE's scratch takes 8 MB per thread: a leak would show at once.
  rs$run(function() {
    set.seed(1)
    big <<- matrix(rpois(25000 * 40, 3), 25000, 40)
  })
  interrupt_once <- function() {
    rs$call(function() alpha_div(big, "ace", cutoff = 1e6, cpus = 2))
    Sys.sleep(0.2)
    rs$interrupt()
    expect_identical(rs$poll_process(if (tsan()) 30000 else 5000), "ready")
    expect_true(inherits(rs$read()$error$parent, "interrupt"))
  }
  rss <- function() {
    rs$run(function() invisible(gc()))
    ps::ps_memory_info(ps::ps_handle(rs$get_pid()))[["rss"]]
  }
  for (i in 1:5) interrupt_once()
  start <- rss()
  for (i in 1:20) interrupt_once()
  grown <- (rss() - start) / 2^20
  expect_lt(grown, 40)  # 20 leaked scratch blocks alone would be 320 MB
  rs$close()
})

test_that("a forced progress bar draws from the calling thread and changes no result", {
  skip_if_not_installed("callr")
  run <- function(progress) {
    out <- tempfile()
    callr::r(function(progress) {
      library(vornix)
      options(vornix.progress = progress, cli.progress_show_after = 0)
      set.seed(1)
      m <- matrix(rpois(1500 * 30, 3), 1500, 30)
      # Long enough (about a second) for many polls of the calling thread.
      invisible(alpha_div(m, "ace", cutoff = 2e5, cpus = 2))
    }, args = list(progress = progress), stdout = out, stderr = "2>&1",
    env = c(callr::rcmd_safe_env(), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
    paste(readLines(out, warn = FALSE), collapse = "\n")
  }
  # Values: the same with and without a bar (computed in this process too).
  set.seed(1)
  m <- matrix(rpois(1500 * 30, 3), 1500, 30)
  plain <- alpha_div(m, "ace", cutoff = 2e5, cpus = 2)
  old <- options(vornix.progress = TRUE, cli.progress_show_after = 0)
  on.exit(options(old))
  capture.output(with_bar <- alpha_div(m, "ace", cutoff = 2e5, cpus = 2), type = "message")
  expect_identical(with_bar, plain)

  shown <- run(TRUE)
  expect_match(shown, "Alpha diversity")
  expect_match(shown, "[0-9]+%")
  hidden <- run(FALSE)
  expect_false(grepl("%", hidden, fixed = TRUE))
})

test_that("a progress function that fails does not end the call", {
  on.exit(.Call(vornix:::C_set_progress, NULL))
  set.seed(2)
  m <- matrix(rpois(500 * 20, 3), 500, 20)
  ref <- alpha_div(m, "ace", cutoff = 1e5, cpus = 2)
  .Call(vornix:::C_set_progress, function(done, total) stop("broken bar"))
  expect_identical(suppressMessages(alpha_div(m, "ace", cutoff = 1e5, cpus = 2)), ref)
})

test_that("a vornix call from inside a running call's progress bar runs as a call of its own", {
  skip_if_not_installed("callr")
  # In a child process: before calls had memory of their own, the inner call
  # released the outer call's memory and R aborted.
  out <- callr::r(function() {
    library(vornix)
    set.seed(1)
    m <- matrix(rpois(1500 * 30, 3), 1500, 30)
    small <- m[1:5, ]
    # About a second on two threads: many polls of the calling thread.
    ref <- alpha_div(m, "ace", cutoff = 2e5, cpus = 2)
    ref_small <- beta_div(small, "bray", cpus = 2)
    seen <- new.env()
    seen$inner <- list()
    .Call(vornix:::C_set_progress, function(done, total) {
      seen$inner[[length(seen$inner) + 1L]] <- tryCatch(
        beta_div(small, "bray", cpus = 2), error = conditionMessage)
    })
    outer <- alpha_div(m, "ace", cutoff = 2e5, cpus = 2)
    .Call(vornix:::C_set_progress, NULL)
    list(same = identical(outer, ref), n_inner = length(seen$inner),
         inner = all(vapply(seen$inner, identical, NA, ref_small)),
         after = identical(beta_div(small, "bray", cpus = 2), ref_small))
  }, env = c(callr::rcmd_safe_env(), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_true(out$same)
  expect_true(out$after)
  expect_true(out$n_inner >= 1L)
  expect_true(out$inner)
})

# Makes cli draw every progress bar with a handler that counts its calls and
# fails in each of them (creating, drawing and closing a bar). Returns the
# counter and the function that puts things back.
failing_progress_handler <- function() {
  hits <- new.env()
  hits$n <- 0
  boom <- function(...) {
    hits$n <- hits$n + 1
    stop("boom from progress hook")
  }
  restore <- draw_progress_with("boom", list(create = boom, add = boom, set = boom,
                                             complete = boom))
  list(hits = hits, restore = restore)
}

test_that("a progress handler that fails drops the bar, never the call", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("ape")
  # Each native call lasts a few tenths of a second on two threads, long
  # enough for the calling thread to update the bar; pcoa_dist() updates it
  # after every product.
  # Under TSan a tenth of the work: of the samples, or of the pairs.
  f <- if (tsan()) 1 / 10 else 1
  nr <- max(120, 600 * f)  # threads (and bars) start from 100 samples
  nb <- round(1500 * sqrt(f))
  nu <- round(5000 * sqrt(f))
  set.seed(3)
  a <- matrix(rpois(3000 * f * 20, 3), 3000 * f, 20)
  b <- matrix(rpois(nb * 200, 0.5), nb, 200)
  tree <- ape::rtree(300, tip.label = paste0("t", 1:300))
  u <- matrix(rpois(nu * 300, 0.2), nu, 300, dimnames = list(NULL, tree$tip.label))
  r <- Matrix::sparseMatrix(i = rep(1:50, nr), j = rep(1:nr, each = 50), x = 1e4,
                            dims = c(50, nr))
  d <- beta_div(b[1:100, ], "bray", cpus = 1)
  calls <- list(
    alpha_div = function() alpha_div(a, "ace", cutoff = 1e5, cpus = 2),
    beta_div = function() beta_div(b, "euclidean", normalize = "clr", cpus = 2),
    unifrac = function() unifrac(u, tree, "weighted", cpus = 2),
    rarefy_counts = function() rarefy_counts(r, depth = 2.5e5, margin = 2, seed = 1, cpus = 2),
    pcoa_dist = function() pcoa_dist(d, 3, cpus = 2)
  )
  old <- options(vornix.progress = FALSE)
  on.exit(options(old), add = TRUE)
  plain <- lapply(calls, function(f) f())
  failing <- failing_progress_handler()
  on.exit(failing$restore(), add = TRUE, after = FALSE)
  hits <- failing$hits
  for (name in names(calls)) {
    before <- hits$n
    expect_identical(calls[[name]](), plain[[name]], info = name)
    expect_gt(hits$n, before, label = paste(name, "handler calls"))
  }
})

# ---- all pairs in blocks ----

chunk_fixture <- function() {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("ape")
  set.seed(11)
  n <- 61
  tree <- ape::rtree(40)
  x <- Matrix::rsparsematrix(n, 40, 0.2, rand.x = function(k) rpois(k, 4) + 1)
  x[5, ] <- 0  # an empty sample
  dimnames(x) <- list(sprintf("s%02d", seq_len(n)), tree$tip.label)
  list(x = x, tree = tree)
}

# Calls whose chunked results must equal one call's, bit for bit.
chunk_calls <- list(
  bray = function(f, chunks) beta_div(f$x, "bray", chunks = chunks, cpus = 1),
  aitchison = function(f, chunks) beta_div(f$x, "aitchison", chunks = chunks),
  gower = function(f, chunks) beta_div(f$x, "gower", chunks = chunks),
  jaccard_cols = function(f, chunks) beta_div(Matrix::t(f$x), "jaccard", margin = 2, chunks = chunks),
  unweighted = function(f, chunks) unifrac(f$x, f$tree, "unweighted", chunks = chunks),
  weighted = function(f, chunks) unifrac(f$x, f$tree, "weighted", chunks = chunks, cpus = 2),
  generalized = function(f, chunks) unifrac(as.matrix(f$x), f$tree, "generalized", chunks = chunks)
)

expect_chunks_identical <- function(f, chunks, calls = names(chunk_calls)) {
  for (name in calls) {
    one <- chunk_calls[[name]](f, NULL)
    expect_identical(chunk_calls[[name]](f, chunks), one, info = paste(name, chunks))
  }
}

test_that("blocks of pairs under plan(sequential) give one call's dist", {
  skip_if_not_installed("future")
  f <- chunk_fixture()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  # 1 block, uneven blocks, and more blocks than pairs of a tiny table.
  for (chunks in c(1, 7)) expect_chunks_identical(f, chunks)
  expect_chunks_identical(f, 40, c("bray", "weighted"))
  tiny <- f$x[1:3, ]
  expect_identical(beta_div(tiny, chunks = 50), beta_div(tiny))
  unnamed <- f$x
  dimnames(unnamed) <- list(NULL, NULL)
  expect_identical(beta_div(unnamed, chunks = 4), beta_div(unnamed))
})

test_that("blocks of pairs on other R processes give one call's dist", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  f <- chunk_fixture()
  libs <- .libPaths()
  plans <- list(
    multisession = function() future::plan(future::multisession, workers = 2, rscript_libs = libs),
    cluster = function() future::plan(future::cluster, workers = c("localhost", "localhost"),
                                      rscript_libs = libs)
  )
  old <- future::plan()
  on.exit(future::plan(old))
  for (name in names(plans)) {
    plans[[name]]()
    expect_chunks_identical(f, 5, c("bray", "aitchison", "weighted"))
    future::plan(future::sequential)
  }
})

test_that("chunks is checked", {
  f <- chunk_fixture()
  expect_error(beta_div(f$x, chunks = 0), "^`chunks` must be NULL or a single whole number")
  expect_error(beta_div(f$x, chunks = 2.5), "^`chunks` must be")
  expect_error(unifrac(f$x, f$tree, chunks = "4"), "^`chunks` must be")
  expect_error(beta_div(f$x, pairs = 1:3, chunks = 2),
               "^`chunks` splits the work on all pairs; it cannot be combined with `pairs`.")
})

# ---- memory and threads ----

test_that("a result larger than the available memory stops before any work", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("ape")
  if (!file.exists("/proc/meminfo")) skip("available memory is only known on Linux")
  # 3,000,000 samples: a dist of 36 TB.
  x <- Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(3e6, 2))
  t <- system.time(expect_error(beta_div(x, "bray"),
    "^Not enough memory for the result: the distances between 3,000,000 samples need 32\\.7 TB"))
  expect_lt(t[["elapsed"]], 5)
  tree <- ape::read.tree(text = "(a:1,b:1);")
  colnames(x) <- c("a", "b")
  expect_error(unifrac(x, tree), "^Not enough memory for the result")
})

test_that("the default thread count follows parallelly::availableCores()", {
  skip_if_not_installed("callr")
  n <- callr::r(function() {
    options(mc.cores = 1)
    vornix:::default_cpus()
  }, env = c(callr::rcmd_safe_env(), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(n, 1L)
  expect_identical(vornix:::check_cpus(NULL), vornix:::check_cpus(vornix:::default_cpus()))
  old <- options(vornix.cpus = 3)
  on.exit(options(old))
  expect_identical(vornix:::check_cpus(NULL), 3L)
  expect_identical(vornix:::check_cpus(2), 2L)
})

test_that("a bad vornix.cpus option is named as the option, before any work", {
  skip_if_not_installed("ape")
  m <- matrix(c(1, 3, 0, 2, 0, 2), 2, dimnames = list(c("s1", "s2"), c("a", "b", "c")))
  tree <- ape::read.tree(text = "((a:1,b:2):1,c:3);")
  d <- stats::dist(matrix(1:8, 4))
  calls <- list(
    alpha_div = function() alpha_div(m, "shannon"),
    beta_div = function() beta_div(m, "bray"),
    unifrac = function() unifrac(m, tree),
    rarefy_counts = function() rarefy_counts(m, 2, seed = 1),
    pcoa_dist = function() pcoa_dist(d, 1)
  )
  ref <- alpha_div(m, "shannon", cpus = 1)
  old <- options(vornix.cpus = NULL)
  on.exit(options(old))
  for (value in list("a", 0, -1, NA, 1.5, 1e6, c(2, 2), TRUE)) {
    options(vornix.cpus = value)
    for (name in names(calls))
      expect_one_line_error(calls[[name]], "`options(vornix.cpus)` must be a single whole number",
                            info = paste(name, deparse(value)))
    # an explicit `cpus` is taken instead of the option, and named itself
    expect_identical(alpha_div(m, "shannon", cpus = 1), ref)
    expect_one_line_error(function() beta_div(m, "bray", cpus = 0), "`cpus` must be")
  }
})
