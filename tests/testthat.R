library(testthat)
library(blockmeans)

test_check("blockmeans")
