test_that("corlambda and varlambda agree with the formulas on real data", {
  cases <- list(
    list(x = longley, weights = NULL),
    list(x = mtcars, weights = NULL),
    list(x = mtcars, weights = mtcars$wt),
    list(x = as.matrix(iris[, 1:4]), weights = rep(1:3, 50))
  )
  for (case in cases) {
    for (method in c("pairs", "crossprod")) {
      expect_equal(as.vector(corlambda(case$x, case$weights, method = method)),
                   reference_corlambda(case$x, case$weights), tolerance = 1e-12, label = method)
    }
    expect_equal(varlambda(case$x, case$weights),
                 reference_varlambda(case$x, case$weights), tolerance = 1e-12)
    expect_equal(varlambda(case$x, case$weights, target = 3),
                 reference_varlambda(case$x, case$weights, target = 3), tolerance = 1e-12)
  }
})

test_that("weights are rescaled", {
  x <- as.matrix(mtcars)
  w <- mtcars$wt
  expect_equal(corlambda(x, w), corlambda(x, 10 * w), tolerance = 1e-14)
})

test_that("a zero weight drops its row before any arithmetic, whatever the row holds", {
  x <- as.matrix(mtcars)
  w <- c(mtcars$wt[1:20], rep(0, 12))
  fill <- list(ordinary = x[21:32, ], huge = 1e155, largest = -.Machine$double.xmax, NA, NaN, Inf)
  for (i in seq_along(fill)) {
    y <- x
    y[21:32, ] <- fill[[i]]
    label <- paste("zero-weight rows:", deparse(fill[[i]])[1])
    expect_identical(corlambda(y, w), corlambda(x[1:20, ], w[1:20]), label = label)
    expect_identical(varlambda(y, w), varlambda(x[1:20, ], w[1:20]), label = label)
    expect_identical(cor_shrink(y, w), cor_shrink(x[1:20, ], w[1:20]), label = label)
    expect_identical(var_shrink(y, w, target = 3), var_shrink(x[1:20, ], w[1:20], target = 3),
                     label = label)
    expect_identical(precision_shrink(y, w), precision_shrink(x[1:20, ], w[1:20]), label = label)
  }
  # Dropped rows leave too few to estimate from.
  expect_error(corlambda(x, c(1, 1, rep(0, 30))), "at least 3 observations, not 2")
})

test_that("the dimensions come from the storage, whatever the class's methods say", {
  x <- as.matrix(longley[, 1:3])
  w <- seq_len(nrow(x))
  claims <- list(c(16L, 100000L), c(16L, 4L), c(16L, 1L), c(8L, 3L), c(48L, 1L))
  dims <- NULL
  registerS3method("dim", "veltrum_test_liar", function(x) dims)
  registerS3method("length", "veltrum_test_liar", function(x) prod(dims))
  for (claim in claims) {
    dims <- claim
    liar <- structure(x, class = "veltrum_test_liar")
    label <- sprintf("dim() says %d x %d", claim[1], claim[2])
    expect_identical(corlambda(liar, w), corlambda(x, w), label = label)
    expect_identical(varlambda(liar, w), varlambda(x, w), label = label)
    expect_identical(cor_shrink(liar, w), cor_shrink(x, w), label = label)
    expect_identical(var_shrink(liar, w), var_shrink(x, w), label = label)
    expect_identical(cov_shrink(liar, w), cov_shrink(x, w), label = label)
    expect_identical(cov_shrink_solve(x, structure(1:3, class = "veltrum_test_liar"), w),
                     cov_shrink_solve(x, 1:3, w), label = label)
    # Weights whose length() claims a row per row of 'x' but whose storage holds fewer.
    short <- structure(w[1:8], class = "veltrum_test_liar")
    dims <- c(16L, 1L)
    expect_error(corlambda(x, short), "one value per row of 'x' \\(16\\), not 8", label = label)
  }
})

test_that("a Matrix object is refused with the way to convert it", {
  skip_if_not_installed("Matrix")
  x <- as.matrix(longley)
  objects <- list(Matrix::Matrix(x, sparse = TRUE), Matrix::Matrix(x, sparse = FALSE),
                  Matrix::Matrix(diag(3), sparse = TRUE))
  for (m in objects) {
    message <- sprintf("'x' is a %s from the Matrix package: convert it with as.matrix\\(x\\)",
                       class(m)[1])
    for (f in list(corlambda, varlambda, cor_shrink, var_shrink, cov_shrink, precision_shrink,
                   pcor_shrink)) {
      expect_error(f(m), message, label = class(m)[1])
    }
    b <- Matrix::Matrix(1, ncol(x), 1)
    expect_error(cov_shrink_solve(x, b), sprintf("'b' is a %s from the Matrix package", class(b)[1]))
  }
})

test_that("data frames and matrices give the same lambda; integers count as numeric", {
  expect_identical(corlambda(mtcars), corlambda(as.matrix(mtcars)))
  m <- matrix(c(1L, 5L, 2L, 8L, 3L, 4L, 9L, 1L, 7L), 3)
  expect_identical(varlambda(m), varlambda(m + 0))
})

test_that("the result is a single number in the documented range", {
  set.seed(3)
  x <- matrix(rnorm(30 * 200), 30)
  for (lambda in c(corlambda(x), varlambda(x))) {
    expect_length(lambda, 1)
    expect_true(is.finite(lambda) && lambda <= 1)
  }
  expect_identical(as.vector(corlambda(x[, 1, drop = FALSE])), 1)
})

test_that("bad input is a clear error naming the argument", {
  for (case in bad_input$cases) {
    expect_error(eval(case[[1]], bad_input$env), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a constant column is found whatever rounding its centring leaves", {
  set.seed(11)
  for (value in c(1 / 3, -7e9 / 3, 1e-150 * pi, 123456.789)) {
    for (n in c(7, 1000)) {
      x <- cbind(a = rnorm(n), b = rep(value, n))
      expect_error(corlambda(x, weights = runif(n)), "column 'b' is constant",
                   label = sprintf("constant %g over %d rows", value, n))
    }
  }
})

test_that("a constant column counts as constant only among rows that carry weight", {
  x <- cbind(a = c(1, 2, 3, 4), b = c(9, 5, 5, 5))
  expect_error(corlambda(x, weights = c(0, 1, 1, 1)), "column 'b' is constant")
  expect_true(is.finite(corlambda(x)))
  # A constant column has variance 0, which the variances' intensity takes as it is.
  expect_equal(varlambda(x, weights = c(0, 1, 1, 1)),
               reference_varlambda(x, weights = c(0, 1, 1, 1)), tolerance = 1e-12)
})

test_that("a matrix too large to pass is refused", {
  # Checked from the dimensions alone: such a matrix is too large to build in a test.
  expect_error(veltrum:::check_dimensions(2^16, 2^15 + 1), "'x' is too large")
  expect_silent(veltrum:::check_dimensions(2^16, 2^15 - 1))
})
