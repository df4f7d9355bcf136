# Both intensities against a second plain-R version built differently from helper-reference.R:
# whole matrices at once through crossprod, and every second central moment in one pass as
# E[s^2] - E[s]^2, so that a shared mistake in the loops would not cancel out.
matrix_corlambda <- function(x, w) {
  w <- w / sum(w)
  s <- sum(w^2)
  h1 <- 1 / (1 - s)
  h3 <- s * h1^3
  xc <- sweep(x, 2, colSums(w * x))
  z <- sweep(xc, 2, sqrt(h1 * colSums(w * xc^2)), "/")
  m <- crossprod(z, w * z)
  v <- crossprod(z^2, w * z^2) - m^2
  pairs <- upper.tri(m)
  den <- sum((h1 * m[pairs])^2)
  if (den == 0) 1 else min(1, h3 * sum(v[pairs]) / den)
}

matrix_varlambda <- function(x, w, target = NULL) {
  w <- w / sum(w)
  s <- sum(w^2)
  h1 <- 1 / (1 - s)
  h3 <- s * h1^3
  sq <- sweep(x, 2, colSums(w * x))^2
  m <- drop(crossprod(w, sq))
  v <- drop(crossprod(w, sq^2)) - m^2
  if (is.null(target)) target <- stats::median(h1 * m)
  den <- sum((h1 * m - target)^2)
  if (den == 0) 1 else min(1, h3 * sum(v) / den)
}

random_case <- function(seed, n, p, weights) {
  set.seed(seed)
  # Correlated columns on scales a million apart, some with heavy tails, each off centre by a
  # few of its own units (a larger offset would cost digits that no formula gets back).
  x <- matrix(rnorm(n * p), n) %*% matrix(runif(p * p, -1, 1), p)
  heavy <- seq_len(p) %% 3 == 0
  x[, heavy] <- x[, heavy] + rt(n * sum(heavy), df = 5)
  x <- sweep(x + 5, 2, 10^runif(p, -3, 3), "*")
  w <- switch(weights,
              equal = rep(1, n),
              uniform = runif(n),
              integers = sample(1:5, n, replace = TRUE),
              with_zeros = c(0, 0, runif(n - 2)) * (runif(n) > 0.3) + c(0, 0, 1, 1, rep(0, n - 4)))
  list(x = x, w = w, weights = if (weights == "equal") NULL else w)
}

test_that("on random data both intensities equal the matrix formulas", {
  shapes <- list(c(6, 3), c(12, 40), c(50, 7), c(200, 25), c(9, 2), c(1000, 4), c(31, 17))
  below_cap <- 0
  for (i in seq_along(shapes)) {
    for (weights in c("equal", "uniform", "integers", "with_zeros")) {
      n <- shapes[[i]][1]
      p <- shapes[[i]][2]
      case <- random_case(100 * i + nchar(weights), n, p, weights)
      label <- sprintf("n = %d, p = %d, %s weights", n, p, weights)
      cor <- corlambda(case$x, case$weights)
      expect_equal(as.vector(cor), matrix_corlambda(case$x, case$w), tolerance = 1e-12,
                   label = label)
      expect_equal(varlambda(case$x, case$weights),
                   matrix_varlambda(case$x, case$w), tolerance = 1e-12, label = label)
      target <- stats::median(apply(case$x, 2, stats::var))
      var <- varlambda(case$x, case$weights, target = target)
      expect_equal(var, matrix_varlambda(case$x, case$w, target), tolerance = 1e-12, label = label)
      below_cap <- below_cap + (cor < 1) + (var < 1)
    }
  }
  # Capped results agree trivially; most of these must not be capped.
  expect_gt(below_cap, length(shapes) * 4)
})
