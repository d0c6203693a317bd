# Argument checks shared by the user-facing functions: one checker for
# scalars, the thread count, the margin, the number of blocks, and the
# matching of names against a list of choices. Every check raises a one-line
# error that names the offending argument.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

# Objects remembered for the rest of the session: the cores this session may
# use, the name tables of the measures, the notes already shown.
cache <- new.env(parent = emptyenv())

# The one checker of scalar arguments. `x` must be a single value of `type`:
#   "flag"    TRUE or FALSE;
#   "string"  a character string, not NA and not empty;
#   "number"  a number, not NA, within [lo, hi] (above `lo` when `above`),
#             finite when `finite`, other than the values in `not`;
#   "whole"   a finite whole number within [lo, hi].
# `null`: NULL is accepted too (and returned). An error names `arg` and says
# what is wanted: `must` when given, else a description of the type and
# range, followed by `hint`. Returns `x` unchanged.
check_scalar <- function(x, arg, type = "number", lo = -Inf, hi = Inf, finite = FALSE,
                         above = FALSE, not = NULL, null = FALSE, must = NULL, hint = NULL) {
  if (is.null(x) && null) return(x)
  ok <- if (type == "flag") is.logical(x) && length(x) == 1L && !is.na(x)
    else if (type == "string") is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)
    else is.numeric(x) && length(x) == 1L && !is.na(x) && x <= hi &&
      (if (above) x > lo else x >= lo) &&
      (if (type == "whole") is.finite(x) && x == trunc(x) else !finite || is.finite(x)) &&
      (is.null(not) || !(x %in% not))
  if (!ok) {
    if (is.null(must)) must <- paste0(if (null) "NULL or ", scalar_text(type, lo, hi, finite, above, not))
    stop_arg(arg, "must be ", must, if (length(hint)) ", ", hint, ".")
  }
  x
}

# What check_scalar() asks for, in words: "a single non-negative number",
# "a whole number from 1 to 1000000", "TRUE or FALSE"...
scalar_text <- function(type, lo, hi, finite, above, not) {
  num <- function(v) format(v, scientific = FALSE)
  other <- if (length(not)) paste0(" other than ", paste(num(not), collapse = ", ")) else ""
  switch(type,
    flag = "TRUE or FALSE",
    string = "a single character string",
    whole = paste0(
      if (is.finite(lo) && is.finite(hi)) paste0("a whole number from ", num(lo), " to ", num(hi))
      else if (is.finite(lo)) paste0("a single whole number, at least ", num(lo))
      else "a single whole number", other),
    number = paste0(
      if (lo == 0 && above && !is.finite(hi)) "a single positive number"
      else if (lo == 0 && !above && !is.finite(hi) && finite) "a single non-negative number"
      else if (is.finite(lo) && !is.finite(hi))
        paste0("a single ", if (finite) "finite ", "number ", if (above) "above " else "of at least ",
               num(lo), if (!finite) " (Inf allowed)")
      else if (finite) "a single finite number"
      else "a single number",
      if (is.finite(lo) && is.finite(hi)) paste0(" from ", num(lo), " to ", num(hi)), other))
}

# Number of threads: an explicit value, else the "vornix.cpus" option, else
# the cores this session may use (default_cpus()). A bad option is named as
# such: the user never passed `cpus`.
check_cpus <- function(cpus) {
  arg <- "cpus"
  if (is.null(cpus)) {
    cpus <- getOption("vornix.cpus", NULL)
    if (is.null(cpus)) cpus <- default_cpus() else arg <- "options(vornix.cpus)"
  }
  check_scalar(cpus, arg, "whole", 1, 1024, must = "a single whole number between 1 and 1024")
  as.integer(cpus)
}

# Threads when neither `cpus` nor options(vornix.cpus) says otherwise: the
# cores this R session may use, as parallelly::availableCores() counts them
# (cgroup CPU quotas, SLURM/PBS/SGE allocations, options(mc.cores),
# OMP_NUM_THREADS / OMP_THREAD_LIMIT), not every core of a shared node.
# Asked once per session.
default_cpus <- function() {
  if (is.null(cache$cores)) {
    n <- suppressWarnings(as.integer(parallelly::availableCores()))
    cache$cores <- if (length(n) != 1L || is.na(n) || n < 1L) 1L else min(n, 1024L)
  }
  cache$cores
}

check_margin <- function(margin) {
  check_scalar(margin, "margin", "whole", 1, 2,
               must = "1 (samples are rows) or 2 (samples are columns)")
  as.integer(margin)
}

check_chunks <- function(chunks) {
  if (is.null(chunks)) return(NULL)
  check_scalar(chunks, "chunks", "whole", 1, 1e6,
               must = "NULL or a single whole number of blocks (1 to 1e6)")
  as.double(chunks)
}

# Matches `value` against the names of `choices` and returns the matching
# element of `choices`. Case is ignored, and ".", "-" and spaces count as "_"
# (so vegan's "robust.aitchison" is "robust_aitchison"). An exact name or
# alias wins; otherwise `value` must be the start of names that all mean one
# choice, or of one name and longer names that extend it ("simp" is
# "simpson", not the later "simpson_e", so that adding a name never takes a
# start away from the name it extends). `aliases` maps other spellings users know from peers (matched
# exactly, after the same folding) to names of `choices`. A name that is not
# a choice gets the nearest names as "did you mean" suggestions; a prefix of
# several choices is reported as ambiguous, with its candidates.
match_choice <- function(value, choices, arg, aliases = character()) {
  keys <- names(choices)
  listing <- paste(dQuote(keys, FALSE), collapse = ", ")
  if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(value))
    stop_arg(arg, "must be one of: ", listing, ".")
  key <- fold_name(value)
  if (key %in% names(aliases)) key <- aliases[[key]]
  if (key %in% keys) return(choices[[key]])
  hit <- keys[startsWith(keys, key)]
  if (length(hit) && length(unique(choices[hit])) == 1L) return(choices[[hit[1L]]])
  base <- hit[which.min(nchar(hit))]
  if (length(hit) && all(startsWith(hit, base))) return(choices[[base]])
  if (length(hit))
    stop_arg(arg, dQuote(value, FALSE), " is ambiguous: it starts ",
             or_list(hit, "and"), "; give more letters.")
  near <- near_names(key, keys, aliases)
  if (length(near))
    stop_arg(arg, dQuote(value, FALSE), " is not a choice; did you mean ",
             or_list(near, "or"), "? Choices: ", listing, ".")
  stop_arg(arg, "must be one of: ", listing, "; got ", dQuote(value, FALSE), ".")
}

fold_name <- function(x) gsub("[.[:space:]-]", "_", tolower(x))

# "a", "b" or "c"
or_list <- function(x, word) {
  x <- dQuote(x, FALSE)
  if (length(x) < 2L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), word, x[length(x)])
}

# The choices whose name or alias is closest to `key` by edit distance
# (utils::adist), if that distance is small for the length of `key`: at most
# 2, or a third of its letters. Returned as the choices' own names.
near_names <- function(key, keys, aliases) {
  spellings <- c(keys, names(aliases))
  target <- c(keys, unname(aliases))
  d <- drop(utils::adist(key, spellings))
  best <- min(d)
  if (best > max(2, nchar(key) %/% 3)) return(character())
  unique(target[d == best])
}
