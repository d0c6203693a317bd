# Runs the test suite against the installed vornix and ends with the line
# "N passed, N failed"; exits non-zero on any failure or error. An optional
# argument, a regular expression, runs only the test files whose names
# (without "test-" and ".R") match it.
suppressPackageStartupMessages({
  library(testthat)
  library(vornix)
})
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[1] else NULL
res <- testthat::test_dir("tests/testthat", package = "vornix", filter = filter,
                          load_package = "installed", reporter = "summary",
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
