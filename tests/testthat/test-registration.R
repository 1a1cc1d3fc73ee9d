test_that("the .Call routines are registered with their numbers of arguments", {
  routines <- getDLLRegisteredRoutines("Varkum")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  arguments <- vapply(routines$.Call, function(r) r$numParameters, 0L)
  expect_identical(arguments[sort(names(arguments))],
                   c("_Varkum_balanced_groups" = 4L, "_Varkum_balanced_limit" = 4L,
                     "_Varkum_cumsum_carry" = 10L, "_Varkum_cumsum_groups" = 8L,
                     "_Varkum_describe" = 1L,
                     "_Varkum_group_table" = 3L, "_Varkum_pcnt_loop" = 4L,
                     "_Varkum_window_carry" = 7L, "_Varkum_window_groups" = 5L))
})

test_that("the routine is reached by its registration object or its name", {
  expected <- c(1, 1, 2, 2, 3)
  routine <- Varkum:::`_Varkum_pcnt_loop`
  expect_identical(.Call(routine, c(2, 3, 1, 4, 5), numeric(), 3, 5), expected)
  expect_identical(
    .Call("_Varkum_pcnt_loop", c(2, 3, 1, 4, 5), numeric(), 3, 5, PACKAGE = "Varkum"),
    expected
  )
})

test_that("R refuses a call with a wrong number of arguments", {
  routine <- Varkum:::`_Varkum_pcnt_loop`
  expect_error(.Call(routine, c(2, 3, 1, 4, 5), numeric(), 3),
               "Incorrect number of arguments (3), expecting 4", fixed = TRUE)
  expect_error(.Call(routine, c(2, 3, 1, 4, 5), numeric(), 3, 5, 6),
               "Incorrect number of arguments (5), expecting 4", fixed = TRUE)
})

test_that("symbols outside the registration table cannot be called", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is needed to list the library's symbols")
  path <- getLoadedDLLs()[["Varkum"]][["path"]]
  symbols <- system2(nm, c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  symbols <- sub(".* ", "", symbols)
  mangled <- grep("pcnt_loop", symbols, value = TRUE)
  mangled <- setdiff(mangled, "_Varkum_pcnt_loop")
  # the computation itself is in the library, under its C++ name
  expect_length(mangled, 1)
  expect_true("R_init_Varkum" %in% symbols)
  for (symbol in c(mangled, "R_init_Varkum")) {
    expect_false(is.loaded(symbol, PACKAGE = "Varkum"))
    expect_error(
      .Call(symbol, c(2, 3, 1, 4, 5), numeric(), 3, 5, PACKAGE = "Varkum"),
      "not available for .Call() for package \"Varkum\"", fixed = TRUE
    )
  }
})
