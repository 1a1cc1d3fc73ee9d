library(testthat)
library(Varkum)

test_check("Varkum")
