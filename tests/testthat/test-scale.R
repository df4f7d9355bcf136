# Both intensities are ratios of like powers of the data: a correlation does not depend on any
# column's scale, and the variances' lambda not on one scale shared by the data and the target.
# Four columns on scales of their own, two pairs of them correlated, so that neither lambda is
# capped; whole numbers, so that a power of two moves them exactly, into subnormals too.
scale_fixture <- local({
  set.seed(3)
  x <- matrix(rnorm(240, sd = rep(c(1, 1.4, 0.7, 1.2), each = 60)), 60, 4)
  x[, 2] <- x[, 2] + x[, 1]
  x[, 4] <- x[, 4] - 0.5 * x[, 3]
  colnames(x) <- c("a", "b", "c", "d")
  round(100 * x)
})
scale_weights <- rep(1:3, 20)

# The shrunk variances, and their target, times `factor`.
scaled_shrink <- function(v, factor) {
  structure(v * factor, target = attr(v, "target") * factor)
}

test_that("the fixture is not capped", {
  expect_lt(corlambda(scale_fixture), 0.5)
  expect_lt(varlambda(scale_fixture), 0.5)
  expect_lt(varlambda(scale_fixture, target = 1e4), 0.5)
})

test_that("a power of two changes no bit of either intensity", {
  x <- scale_fixture
  for (e in c(-1060, -900, -600, -300, -100, 100, 300, 600, 900, 1000)) {
    label <- sprintf("x * 2^%d", e)
    y <- x * 2^e
    expect_identical(corlambda(y), corlambda(x), label = label)
    expect_identical(corlambda(y, scale_weights), corlambda(x, scale_weights), label = label)
    expect_identical(cor_shrink(y), cor_shrink(x), label = label)
    expect_identical(varlambda(y), varlambda(x), label = label)
    expect_identical(varlambda(y, scale_weights), varlambda(x, scale_weights), label = label)
    if (abs(e) <= 500) {
      expect_identical(varlambda(y, target = 1e4 * 2^(2 * e)), varlambda(x, target = 1e4),
                       label = label)
    }
    if (abs(e) <= 400) {
      expect_identical(var_shrink(y, scale_weights),
                       scaled_shrink(var_shrink(x, scale_weights), 2^(2 * e)), label = label)
    }
  }
})

test_that("a power of ten changes lambda only by the rounding of the scaled data", {
  x <- scale_fixture
  for (e in seq(-300, 300, by = 25)) {
    label <- sprintf("x * 1e%d", e)
    y <- x * 10^e
    expect_equal(corlambda(y), corlambda(x), tolerance = 1e-13, label = label)
    expect_equal(varlambda(y, scale_weights), varlambda(x, scale_weights), tolerance = 1e-13,
                 label = label)
    if (abs(e) <= 150) {
      expect_equal(varlambda(y, target = 1e4 * 10^(2 * e)), varlambda(x, target = 1e4),
                   tolerance = 1e-13, label = label)
      expect_equal(var_shrink(y), scaled_shrink(var_shrink(x), 10^(2 * e)), tolerance = 1e-13,
                   label = label)
    }
  }
})

test_that("correlations take each column on its own scale, subnormal ones too", {
  x <- scale_fixture
  y <- cbind(a = x[, 1] * 1e-300, b = x[, 2] * 1e300, c = x[, 3] * 1e-160, d = x[, 4] * 2^-1060)
  for (weights in list(NULL, scale_weights)) {
    expect_equal(corlambda(y, weights), corlambda(x, weights), tolerance = 1e-13)
    expect_equal(cor_shrink(y, weights), cor_shrink(x, weights), tolerance = 1e-13)
  }
  # Values near the largest double: their mean and their centring no longer overflow.
  big <- cbind(x[, 1:2], c = .Machine$double.xmax * sign(x[, 3]), d = x[, 4] * 2^960)
  expect_equal(corlambda(big), corlambda(cbind(x[, 1:2], c = sign(x[, 3]), d = x[, 4])),
               tolerance = 1e-13)
})

test_that("variances on scales apart share one power of two, as far as one reaches", {
  x <- scale_fixture
  # Fourth powers from 1e-360 to 1e-180: no double holds the smallest, but one power does.
  y <- cbind(a = x[, 1] * 1e-90, b = x[, 2] * 1e-60, c = x[, 3] * 1e-45, d = x[, 4] * 1e-75)
  for (weights in list(NULL, scale_weights)) {
    expect_equal(varlambda(y, weights), reference_varlambda(y * 1e75, weights), tolerance = 1e-12)
    expect_equal(varlambda(y, weights, target = 1e-150),
                 reference_varlambda(y * 1e75, weights, target = 1), tolerance = 1e-12)
    expect_equal(var_shrink(y, weights), scaled_shrink(var_shrink(y * 1e75, weights), 1e-150),
                 tolerance = 1e-12)
  }
  # A constant column is exactly 0 then, not rounding noise to be scaled up with the rest.
  expect_equal(varlambda(cbind(a = x[, 1] * 1e-200, b = 5)), varlambda(cbind(a = x[, 1], b = 0)),
               tolerance = 1e-13)
})

test_that("variances beyond double range are refused, though lambda is within reach", {
  x <- scale_fixture
  expect_equal(varlambda(x * 1e200), varlambda(x), tolerance = 1e-13)
  expect_error(var_shrink(x * 1e200), "beyond double range: that of column 'a' is about 1e\\+404")
  expect_error(var_shrink(x * 1e-170), "beyond double range: that of column 'a' is about 1e-336")
})

test_that("a constant column has variance exactly 0", {
  set.seed(11)
  for (value in c(1 / 3, -7e9 / 3, 1e-150 * pi, 123456.789)) {
    for (n in c(7, 1000)) {
      x <- cbind(a = rnorm(n), b = rep(value, n))
      v <- var_shrink(x, weights = runif(n), lambda = 0)
      expect_identical(v[["b"]], 0, label = sprintf("constant %g over %d rows", value, n))
    }
  }
})
