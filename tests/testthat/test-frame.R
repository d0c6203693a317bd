# Call frame: registration, the allocation registry, the parallel runner and
# named-list access. Operations that no R entry reaches are driven through
# the test-only native harness.

test_that("C_pthreads reports thread support and only the entries are registered", {
  expect_identical(.Call(vornix:::C_pthreads), TRUE)
  routines <- getDLLRegisteredRoutines("vornix")$.Call
  # Every registered entry and its number of arguments, one per line.
  expected <- c(
    C_alpha_div = 6L,
    C_alpha_div_many = 6L,
    C_alpha_rarefied = 11L,
    C_beta_div = 8L,
    C_beta_rarefied = 12L,
    C_centroid_chunks = 1L,
    C_centroid_dist = 3L,
    C_centroid_finish = 2L,
    C_centroid_rows = 7L,
    C_check_interrupt = 0L,
    C_disk_checksum = 6L,
    C_disk_discard = 1L,
    C_disk_fingerprint = 1L,
    C_disk_product = 5L,
    C_dist_subset = 4L,
    C_draw_permutations = 2L,
    C_first_fraction = 1L,
    C_gower_matrix = 2L,
    C_json_arrays = 2L,
    C_group_f_perm = 4L,
    C_group_sums = 6L,
    C_group_moments = 4L,
    C_mantel_cross = 5L,
    C_mantel_gather = 8L,
    C_measures = 0L,
    C_nmds = 4L,
    C_nmds_fit = 3L,
    C_nmds_scale = 3L,
    C_pcoa_dist = 4L,
    C_permanova_finish = 3L,
    C_permanova_rows = 8L,
    C_permanova_ss = 5L,
    C_pthreads = 0L,
    C_rank_ties = 2L,
    C_rarecurve = 6L,
    C_rarefy = 5L,
    C_read_tree = 2L,
    C_set_progress = 1L,
    C_simper = 5L,
    C_spatial_median = 6L,
    C_unifrac = 7L,
    C_unifrac_rarefied = 11L
  )
  expect_setequal(names(routines), names(expected))
  expect_identical(vapply(routines, `[[`, 0L, "numParameters")[names(expected)], expected)
})

test_that("the registry holds exactly its slots and releases all when full", {
  h <- frame_harness()
  expect_identical(h$registry_fill(10L, 10L), 10L)
  expect_true(all(h$tracked()))
  # An eleventh block: every block is released before the error.
  expect_error(h$malloc_one(), "^Insufficient n_ptrs$")
  expect_false(any(h$tracked()))

  # A freed slot is reused: after one free_one the registry takes one more
  # block, and only one.
  h$registry_fill(10L, 10L)
  h$free_block(4L)
  expect_identical(h$tracked(), replace(rep(TRUE, 10), 4, FALSE))
  expect_silent(h$malloc_one())
  expect_true(all(h$tracked()[-4]))
  expect_error(h$malloc_one(), "^Insufficient n_ptrs$")

  # No slots at all.
  expect_error(h$registry_fill(0L, 1L), "^Insufficient n_ptrs$")
  expect_error(h$registry_fill(-3L, 1L), "^Insufficient n_ptrs$")
  h$free_all()
})

test_that("free_one ignores NULL and rejects an untracked address", {
  h <- frame_harness()
  h$registry_fill(10L, 3L)
  expect_silent(h$free_block(0L))
  expect_true(all(h$tracked()))
  expect_error(h$free_untracked(), "^free_one\\(\\) cannot free that pointer$")
  expect_false(any(h$tracked()))
})

test_that("maybe_free_one releases owned blocks only and always returns NULL", {
  h <- frame_harness()
  h$registry_fill(10L, 2L)
  x <- c(1, 2, 3)
  expect_true(h$maybe_free_r(x))
  expect_true(all(h$tracked()))
  expect_identical(x, c(1, 2, 3))
  expect_true(h$maybe_free_block(1L))
  expect_identical(h$tracked(), c(FALSE, TRUE))
  h$free_all()
})

test_that("init_n_ptrs releases what an earlier call left tracked", {
  h <- frame_harness()
  h$registry_fill(10L, 5L)
  expect_true(all(h$tracked()))
  # A failed entry call leaves blocks behind; the next entry starts afresh
  # and still has all its slots.
  expect_error(alpha_div(matrix(letters[1:4], 2), "observed"), "Input must be numeric")
  expect_identical(alpha_div(matrix(1:4, 2), "observed", cpus = 1), c(2, 2))
  h$registry_fill(10L, 10L)
  expect_true(all(h$tracked()))
  h$free_all()
  expect_false(any(h$tracked()))
})

test_that("run_parallel starts threads from 100 items and handles each item once", {
  h <- frame_harness()
  # From 100 items on, workers run on threads of their own, a single worker
  # too (the calling thread then watches for interrupts).
  cases <- list(
    list(threads = 8L, items = 99L, parallel = FALSE),
    list(threads = 8L, items = 100L, parallel = TRUE),
    list(threads = 1L, items = 99L, parallel = FALSE),
    list(threads = 1L, items = 500L, parallel = TRUE),
    list(threads = 0L, items = 500L, parallel = TRUE),
    list(threads = -4L, items = 500L, parallel = TRUE),
    list(threads = 7L, items = 1000L, parallel = TRUE),
    # More threads than items: all start, the surplus handle nothing.
    list(threads = 200L, items = 150L, parallel = TRUE),
    list(threads = 3L, items = 0L, parallel = FALSE)
  )
  for (case in cases) {
    r <- h$run(case$threads, case$items)
    names(r) <- c("hits", "n_threads", "tid", "on_caller", "calls")
    info <- sprintf("%d threads, %d items", case$threads, case$items)
    expect_true(all(r$hits == 1L), info = info)
    items <- seq_len(case$items) - 1L
    if (case$parallel) {
      nt <- max(case$threads, 1L)
      expect_true(all(r$n_threads == nt), info = info)
      expect_identical(r$tid, items %% nt, info = info)
      expect_true(!any(r$on_caller == 1L), info = info)
      expect_identical(r$calls, rep(1L, nt), info = info)
    } else {
      expect_true(all(r$n_threads == 1L), info = info)
      expect_true(all(r$tid == 0L), info = info)
      expect_true(all(r$on_caller == 1L), info = info)
      expect_identical(r$calls[1], 1L, info = info)
      expect_true(all(r$calls[-1] == 0L), info = info)
    }
  }
})

test_that("when only some threads start, the calling thread runs the other shares", {
  skip_on_os(c("windows", "mac", "solaris"))
  if (nzchar(Sys.getenv("VORNIX_SANITIZE")) || grepl("asan", Sys.getenv("LD_PRELOAD")))
    skip("an address-space limit does not mix with sanitizers")
  h <- frame_harness()
  # 300 thread stacks cannot fit into 64 MB of extra address space.
  r <- h$run_starved(300L, 3000L, 64)
  if (is.null(r)) skip("the address space cannot be limited here")
  names(r) <- c("hits", "n_threads", "tid", "on_caller", "calls")
  if (all(r$on_caller == 0L)) skip("every thread started despite the limit")
  expect_true(all(r$hits == 1L))
  expect_identical(r$calls, rep(1L, 300))
  # Same stride for every share, and the shares left to the calling thread
  # are those of the threads that did not start: the trailing tids.
  expect_true(all(r$n_threads == 300L))
  expect_identical(r$tid, (seq_len(3000) - 1L) %% 300L)
  on_caller <- sort(unique(r$tid[r$on_caller == 1L]))
  expect_identical(on_caller, seq(on_caller[1], 299L))

  # Normalization transforms values in place, so a share run twice would
  # show; with a partial start every code still gives the one-thread result.
  set.seed(5)
  m <- matrix(rpois(400 * 10, 2) + 0.5 * rbinom(400 * 10, 1, 0.2), 400, 10)
  for (code in 1:5) {
    starved <- h$normalize(m, 1L, code, 300L, 1, 64)
    expect_false(is.null(starved))
    expect_identical(starved, h$normalize(m, 1L, code, 1L, 1, NA_real_), info = code)
  }
})

test_that("get and set find the first element of a name", {
  h <- frame_harness()
  l <- list(a = 1, b = "two", a = 3)
  expect_identical(h$get(l, "a"), 1)
  expect_identical(h$get(l, "b"), "two")
  expect_null(h$get(l, "c"))
  expect_null(h$get(l, "A"))
  l2 <- h$set(list(a = 1, b = "two", a = 3), "a", 10)
  expect_identical(l2$a, 10)
  expect_identical(l2[[3]], 3)
  expect_error(h$set(l, "zz", 1), "^Element does not exist: zz\n$")
  # A list without names holds no named element.
  expect_null(h$get(list(1, 2), "a"))
  expect_error(h$set(list(1, 2), "a", 1), "^Element does not exist: a\n$")
  expect_null(h$get(list(), "a"))
})
