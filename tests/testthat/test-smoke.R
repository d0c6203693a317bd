test_that("the library loads and answers", {
  expect_true(.Call(vornix:::C_pthreads))
})
