library(testthat)
library(veltrum)

test_check("veltrum")
