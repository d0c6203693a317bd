library(testthat)
library(vornix)

test_check("vornix")
