# Calls started while another vornix call runs. The progress bar, the
# interrupt checks and the garbage collector's finalizers run R code on the
# calling thread while a call's workers run; a vornix call made from there
# has working memory and state of its own, so both calls give what they give
# alone, and an error or interrupt in the inner call ends only what it must.

# Makes cli draw every progress bar with a handler "nest" that, the first
# time cli calls it, runs `inner()` and records its value. Returns the
# record and the function that puts things back.
nesting_progress_handler <- function(inner) {
  seen <- new.env()
  seen$fired <- 0
  hook <- function(...) {
    seen$fired <- seen$fired + 1
    if (seen$fired == 1) seen$inner <- inner()
  }
  restore <- draw_progress_with("nest", list(create = hook, add = hook, set = hook,
                                             complete = function(...) NULL))
  list(seen = seen, restore = restore)
}

# Small tables for the inner calls: 150 samples (threads start for 100 work
# units, so the inner call's workers run beside the outer call's) and a tree
# of their 20 taxa.
inner_fixture <- function() {
  set.seed(11)
  m <- matrix(rpois(150 * 20, 2), 150, 20)
  tree <- ape::rtree(20)
  colnames(m) <- tree$tip.label
  list(m = m, tree = tree)
}

inner_calls <- function(fx) {
  list(beta = beta_div(fx$m, "bray", cpus = 2),
       alpha = alpha_div(fx$m, "shannon", cpus = 2),
       unifrac = suppressMessages(unifrac(fx$m[1:40, ], fx$tree, "weighted", cpus = 2)))
}

# Long calls (about half a second on two threads here, so that the bar is
# drawn while their workers run), each as a function of its fixture.
outer_cases <- list(
  alpha_div = function() {
    set.seed(1)
    m <- matrix(rpois(1500 * 30, 3), 1500, 30)
    function() alpha_div(m, "ace", cutoff = 4e5, cpus = 2)
  },
  rarefy_counts = function() {
    set.seed(2)
    m <- matrix(rpois(300 * 200, 2000), 300, 200)
    function() rarefy_counts(m, depth = 3e5, seed = 7, cpus = 2)
  },
  pcoa_dist = function() {
    set.seed(3)
    d <- beta_div(matrix(rpois(700 * 50, 2), 700, 50), "bray", cpus = 2)
    function() pcoa_dist(d, k = 4, cpus = 2)
  },
  beta_div = function() {
    set.seed(4)
    m <- matrix(rpois(5000 * 400, 1), 5000, 400)
    function() beta_div(m, "manhattan", cpus = 2)
  },
  unifrac = function() {
    set.seed(5)
    tree <- ape::rtree(400)
    m <- matrix(rpois(5000 * 400, 1), 5000, 400, dimnames = list(NULL, tree$tip.label))
    function() suppressMessages(unifrac(m, tree, "weighted", cpus = 2))
  }
)

test_that("vornix calls from a progress handler of a running call give their results, and so does the running call", {
  skip_if_not_installed("callr")
  skip_if_not_installed("ape")
  fx <- inner_fixture()
  alone <- inner_calls(fx)
  for (name in names(outer_cases)) {
    # In a child process: before calls had state of their own, an inner
    # call overwrote the outer call's and R could abort.
    out <- tryCatch(callr::r(function(make_outer, handler, draw, inner_calls, fx) {
      library(vornix)
      # callr runs functions in the child's global environment.
      assign("draw_progress_with", draw, envir = globalenv())
      outer <- make_outer()
      ref <- outer()
      h <- handler(function() inner_calls(fx))
      got <- outer()
      h$restore()
      list(same = identical(got, ref), fired = h$seen$fired, inner = h$seen$inner,
           again = identical(outer(), ref))
    }, args = list(make_outer = outer_cases[[name]], handler = nesting_progress_handler,
                   draw = draw_progress_with,
                   inner_calls = inner_calls, fx = fx),
    env = c(callr::rcmd_safe_env(), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))),
    error = function(e) list(error = paste("child failed:", conditionMessage(e), collapse = " ")))
    expect_null(out$error, label = paste(name, "child"))
    if (!is.null(out$error)) next
    expect_gte(out$fired, 1)
    expect_true(out$same, label = paste(name, "outer result"))
    expect_true(out$again, label = paste(name, "outer result afterwards"))
    expect_identical(out$inner, alone, label = paste(name, "inner results"))
  }
})

# The registries alive and the blocks they hold, read through the native
# test harness.
registry_stats <- function() frame_harness()$registry_stats()

test_that("an inner call that fails releases its own memory and leaves the running call's", {
  skip_if_not_installed("ape")
  stats <- registry_stats
  stats()  # compiles the harness before any bar is drawn
  outer <- outer_cases$alpha_div()
  ref <- outer()
  fx <- inner_fixture()
  alone <- inner_calls(fx)
  h <- nesting_progress_handler(function() {
    during <- stats()
    # Raised by the native entry once it holds blocks of its own.
    err <- tryCatch(.Call(vornix:::C_alpha_div, 999L, fx$m, 1L, 0L, 2L, NULL),
                    error = conditionMessage)
    list(during = during, err = err, after_error = stats(), ok = inner_calls(fx),
         after_ok = stats())
  })
  got <- outer()
  h$restore()
  expect_identical(got, ref)
  seen <- h$seen$inner
  expect_identical(seen$err, "Invalid alpha diversity algorithm.")
  # Inside the running call: its registry, and nothing of the inner calls.
  expect_identical(seen$during[1], 1L)
  expect_identical(seen$after_error, seen$during)
  expect_identical(seen$after_ok, seen$during)
  expect_identical(seen$ok, alone)
  expect_identical(stats(), c(0L, 0L))
})

test_that("an inner call that fails from a handler without its own catch drops the bar, not the running call", {
  outer <- outer_cases$alpha_div()
  ref <- outer()
  h <- nesting_progress_handler(function() beta_div(matrix(1:6, 2), "no_such_measure"))
  got <- outer()
  h$restore()
  expect_identical(got, ref)
  expect_null(h$seen$inner)
  expect_identical(registry_stats(), c(0L, 0L))
})

test_that("an interrupt in an inner call ends the inner call, or both calls, cleanly", {
  skip_on_os("windows")
  outer <- outer_cases$alpha_div()
  ref <- outer()
  fx <- inner_fixture()
  big <- fx$m[rep(1:150, 4), ]
  interrupted_inner <- function() {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    alpha_div(big, "ace", cutoff = 1e5, cpus = 2)
  }
  # Caught by the handler: the outer call goes on and gives its result.
  h <- nesting_progress_handler(function() tryCatch(interrupted_inner(),
                                                     interrupt = function(e) "interrupted"))
  got <- outer()
  h$restore()
  expect_identical(h$seen$inner, "interrupted")
  expect_identical(got, ref)
  expect_identical(registry_stats(), c(0L, 0L))

  # Not caught there: the outer call is interrupted in turn, as a whole.
  h <- nesting_progress_handler(interrupted_inner)
  got <- tryCatch(outer(), interrupt = function(e) "interrupted")
  h$restore()
  expect_identical(got, "interrupted")
  expect_identical(registry_stats(), c(0L, 0L))
  expect_identical(outer(), ref)
})

test_that("a vornix call from a finalizer run during another call is a call of its own", {
  outer <- outer_cases$alpha_div()
  ref <- outer()
  small <- matrix(rpois(150 * 20, 2), 150, 20)
  small_ref <- beta_div(small, "bray", cpus = 2)
  seen <- new.env()
  h <- nesting_progress_handler(function() {
    e <- new.env()
    reg.finalizer(e, function(e) seen$inner <- beta_div(small, "bray", cpus = 2))
    rm(e)
    gc()
    TRUE
  })
  got <- outer()
  h$restore()
  expect_true(h$seen$inner)
  expect_identical(seen$inner, small_ref)
  expect_identical(got, ref)
  expect_identical(registry_stats(), c(0L, 0L))
})
