# The library's host entry points, called through .C as the host calls them.

host_var <- function(x, n, p, w, target) {
  .C("C_varlambda", as.double(x), as.integer(n), as.integer(p), as.double(w),
     as.double(target), lambda = double(1), NAOK = TRUE, PACKAGE = "veltrum")$lambda
}

host_cor <- function(x, n, p, w, fifth = 0) {
  .C("C_corlambda", as.double(x), as.integer(n), as.integer(p), as.double(w),
     fifth, lambda = double(1), NAOK = TRUE, PACKAGE = "veltrum")$lambda
}

quarters <- rep(0.25, 4)
two_columns <- c(1, -1, 1, -1, 2, 0, 0, -2)
three_columns <- c(two_columns, 1, 1, -1, -1)

test_that("C_varlambda gives the worked examples", {
  expect_equal(host_var(two_columns, 4, 2, quarters, 0), 4 / 15, tolerance = 1e-15)
  expect_identical(host_var(two_columns, 4, 2, quarters, 2), 1)
})

test_that("C_corlambda gives the worked examples", {
  expect_identical(host_cor(three_columns, 4, 3, quarters), 0.5)
  expect_identical(host_cor(rep(c(1, -1, -1, 1), 2), 4, 2, quarters), 0)
})

test_that("degenerate shapes follow the cap", {
  cases <- list(
    list("var, no columns", host_var(numeric(0), 4, 0, quarters, 3), 1),
    list("var, no rows, target 2", host_var(numeric(0), 0, 3, numeric(0), 2), 0),
    list("var, no rows, target 0", host_var(numeric(0), 0, 3, numeric(0), 0), 1),
    list("cor, no columns", host_cor(numeric(0), 4, 0, quarters), 1),
    list("cor, one column", host_cor(1:4, 4, 1, quarters), 1),
    list("cor, no rows", host_cor(numeric(0), 0, 4, numeric(0)), 1),
    list("cor, uncorrelated", host_cor(c(1, -1, 1, -1, 1, 1, -1, -1), 4, 2, quarters), 1)
  )
  for (case in cases) expect_identical(case[[2]], case[[3]], label = case[[1]])
})

test_that("NaN flows through to lambda", {
  with_nan <- replace(three_columns, 7, NaN)
  expect_true(is.nan(host_cor(with_nan, 4, 3, quarters)))
  expect_true(is.nan(host_cor(three_columns, 4, 3, c(0.25, NaN, 0.25, 0.25))))
  expect_true(is.nan(host_var(replace(two_columns, 2, NaN), 4, 2, quarters, 0)))
  expect_true(is.nan(host_var(two_columns, 4, 2, quarters, NaN)))
  # One row of weight 1: h1 and h3 are infinite.
  expect_true(is.nan(host_var(c(3, 4), 1, 2, 1, 0)))
  expect_true(is.nan(host_cor(c(1, 2, 3), 1, 3, 1)))
})

test_that("a negative lambda is not clipped", {
  # Weights 0.8 and 0.8 make h1 and h3 negative.
  x <- c(1, 3, 2, 5, 0, 1)
  lambda <- host_cor(x, 2, 3, c(0.8, 0.8))
  expect_lt(lambda, 0)
})

test_that("the fifth argument of C_corlambda is never read", {
  ref <- host_cor(three_columns, 4, 3, quarters)
  for (fifth in list(0, NaN, 1:10, "text", double(0))) {
    expect_identical(host_cor(three_columns, 4, 3, quarters, fifth), ref)
  }
})
