library(testthat)
library(Quorin)

test_check("Quorin")
