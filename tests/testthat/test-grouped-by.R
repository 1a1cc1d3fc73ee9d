# A grouped data frame as `by` groups by its grouping columns, as dplyr's
# group_by() made them, read from its own "groups" attribute.

# What group_by() makes, without dplyr: the data frame with class grouped_df
# and the table of its groups, whose last column .rows lists their rows.
grouped_by <- function(df, columns) {
  keys <- unique(df[columns])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    which(Reduce(`&`, Map(function(column) df[[column]] == keys[[column]][i], columns)))
  })
  groups <- keys
  groups$.rows <- rows
  structure(df, class = c("grouped_df", "tbl_df", "tbl", "data.frame"), groups = groups)
}

test_that("a grouped data frame's keys are its grouping columns", {
  set.seed(5)
  n <- 301
  df <- data.frame(store = sample(c("north", "south", "east"), n, replace = TRUE),
                   day = sample(1:4, n, replace = TRUE), w = runif(n, 0, 4))
  one <- grouped_by(df, "store")
  two <- grouped_by(df, c("store", "day"))
  expect_identical(cumsum_groups(df$w, 10, by = one), cumsum_groups(df$w, 10, by = df$store))
  expect_identical(cumsum_groups(df$w, 10, by = two),
                   cumsum_groups(df$w, 10, by = df[c("store", "day")]))
  expect_identical(balanced_limit(df$w, 3, by = one), unname(balanced_limit(df$w, 3, by = df$store)))
  expect_identical(balanced_groups(df$w, 3, by = two),
                   balanced_groups(df$w, 3, by = list(df$store, df$day)))
  expect_identical(window_groups(cumsum(df$w), gap = 2, by = two),
                   window_groups(cumsum(df$w), gap = 2, by = df[c("store", "day")]))
  # Every row its own key would leave each weight alone in group 1.
  expect_gt(max(cumsum_groups(df$w, 10, by = one)), 1)
})

test_that("dplyr's grouped data frames give the same groups", {
  skip_if_not_installed("dplyr")
  set.seed(6)
  df <- data.frame(store = sample(c("a", "b"), 300, replace = TRUE), w = runif(300, 0, 4))
  grouped <- dplyr::group_by(df, store)
  expect_identical(cumsum_groups(df$w, 10, by = grouped), cumsum_groups(df$w, 10, by = df$store))
  # Within a grouped mutate(), each group's call sees its own rows.
  per_group <- dplyr::mutate(grouped, g = cumsum_groups(w, 10))$g
  expect_identical(per_group, cumsum_groups(df$w, 10, by = df$store))
  expect_error(cumsum_groups(df$w[-1], 10, by = grouped),
               "column 1 of 'by' must be as long as 'weights' (299), not 300.", fixed = TRUE,
               class = "varkum_error")
})
