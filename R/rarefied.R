# Repeated rarefaction: the arguments `depth`, `iterations` and `seed` of
# beta_div(), unifrac() and alpha_div(), checked once here, and the loop of
# draws for the rare table that the native draws cannot take as it is.
#
# Draw i (1-based) is the table rarefy_counts(x, depth, seed = seed + i - 1)
# returns, and the result is the sum of the plain call's results over the
# draws, in draw order, divided by the number of draws. The native entries
# (C_beta_rarefied, C_unifrac_rarefied, C_alpha_rarefied) do it in one pass
# per draw without keeping any draw; they read each sample's stored values
# in taxon order, which is the order rarefy_counts() visits them in, except
# in a triplet table whose triplets are stored in another order (or hold a
# cell twice): there rarefied_loop() runs the draws one by one.

# NULL when `depth` is NULL (the plain call); otherwise the checked
# arguments of the native entries (`args`: depth, iterations, seed and the
# 0-based kept samples), the kept samples (1-based) and whether the native
# draws can take the table (`native`). Samples below `depth` are left out
# with rarefy_counts()' message, naming `caller`.
rarefied_draws <- function(tab, depth, iterations, seed, caller) {
  if (is.null(depth)) {
    if (!is.null(iterations))
      stop_arg("depth", "is needed with `iterations`: each draw rarefies every sample to ",
               "`depth` reads.")
    if (!is.null(seed))
      stop_arg("depth", "is needed with `seed`: the seed fixes the draws of a rarefaction to ",
               "`depth` reads.")
    return(NULL)
  }
  if (is.null(iterations)) iterations <- 100L
  check_scalar(iterations, "iterations", "whole", 1, .Machine$integer.max,
               must = "a positive whole number (the number of rarefied draws)")
  iterations <- as.integer(iterations)
  # The seeds of the draws, seed .. seed + iterations - 1, are R integers.
  last <- .Machine$integer.max - iterations + 1
  if (is.null(seed)) {
    seed <- sample.int(last, 1L)
  } else {
    check_scalar(seed, "seed", "whole", -.Machine$integer.max, last,
                 must = paste0("a single whole number (not NA) from -", .Machine$integer.max,
                               " to ", last, ", so that the seeds of all ", iterations,
                               " draws (seed to seed + iterations - 1) are R integers"))
  }
  table <- tab$table
  margin <- tab$margin
  check_sample_count(table, margin)
  depth <- rarefy_input(table, margin, depth)
  totals <- attr(depth, "totals")
  attr(depth, "totals") <- NULL
  shallow <- !is.na(totals) & totals < depth
  if (any(shallow)) note_dropped(table, margin, shallow, depth, caller)
  kept <- which(!shallow)
  list(args = list(depth = depth, iterations = iterations, seed = as.integer(seed),
                   kept = as.integer(kept - 1L)),
       kept = kept, native = draws_in_order(table, margin))
}

# Whether every sample's stored values that are not 0 come in ascending
# taxon order, each taxon once: always so in a base matrix, a "dgeMatrix"
# and a "dgCMatrix"; a triplet table may store its triplets in any order.
draws_in_order <- function(table, margin) {
  if (inherits(table, "simple_triplet_matrix")) {
    s <- if (margin == 1) table$i else table$j
    t <- if (margin == 1) table$j else table$i
    v <- table$v
  } else if (inherits(table, "dgTMatrix")) {
    s <- if (margin == 1) table@i else table@j
    t <- if (margin == 1) table@j else table@i
    v <- table@x
  } else {
    return(TRUE)
  }
  stored <- v != 0 | is.na(v)
  s <- s[stored]
  t <- t[stored]
  n <- length(s)
  if (n < 2L) return(TRUE)
  o <- order(s, method = "radix")  # stable: each sample's triplets in storage order
  s <- s[o]
  t <- t[o]
  all(s[-1L] != s[-n] | t[-1L] > t[-n])
}

# The table of the call with the kept samples only, as the computations
# see it (tab$kept).
rarefied_tab <- function(tab, rf) {
  tab$kept <- rf$kept
  tab
}

# The draws one by one, for a table the native draws cannot take: `plain`
# (a function of a table) on each rarefied table, summed in draw order and
# divided by the number of draws; with `sd`, also the standard deviation
# over the draws (Welford's running sums), as attribute "sd".
rarefied_loop <- function(plain, tab, rf, cpus, sd = FALSE) {
  a <- rf$args
  sum <- NULL
  for (i in seq_len(a$iterations)) {
    drawn <- suppressMessages(suppressWarnings(
      rarefy_counts(tab$table, a$depth, tab$margin, seed = a$seed + i - 1L, cpus = cpus)))
    value <- plain(drawn)
    if (is.null(sum)) {
      sum <- 0 + value
      if (sd) {
        mean <- 0 + value
        m2 <- 0 * value
      }
    } else {
      sum <- sum + value
      if (sd) {
        delta <- value - mean
        mean <- mean + delta / i
        m2 <- m2 + delta * (value - mean)
      }
    }
  }
  out <- sum / a$iterations
  if (sd) attr(out, "sd") <- if (a$iterations > 1L) sqrt(m2 / (a$iterations - 1L)) else NA * m2
  out
}

# The mean distances of the draws one by one (rarefied_loop()), labelled as
# the native path labels them.
rarefied_dist <- function(plain, tab, rf, chunks, file, cpus, call) {
  if (!is.null(chunks) || !is.null(file))
    stop_arg("x", "stores its triplets out of sample and taxon order (or a cell twice), which ",
             "repeated rarefaction takes only in memory, without `chunks` or `file`; sort the ",
             "triplets by sample and taxon first.")
  d <- rarefied_loop(plain, tab, rf, cpus)
  attr(d, "call") <- call
  d
}
