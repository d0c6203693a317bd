# Expects f() to fail with a one-line message that starts with `prefix`.
expect_one_line_error <- function(f, prefix, info = NULL) {
  err <- tryCatch({
    f()
    NULL
  }, error = identity)
  msg <- if (inherits(err, "error")) conditionMessage(err) else "(no error)"
  expect_true(startsWith(msg, prefix), info = paste0(info, ": ", msg))
  expect_false(grepl("\n", msg), info = paste0(info, ": ", msg))
}
