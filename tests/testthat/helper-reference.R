# The intensities written again in plain R, straight from their formulas, for comparison.
reference_weights <- function(weights, n) {
  if (is.null(weights)) rep(1 / n, n) else weights / sum(weights)
}

reference_corlambda <- function(x, weights = NULL) {
  x <- as.matrix(x)
  n <- nrow(x)
  w <- reference_weights(weights, n)
  h1 <- 1 / (1 - sum(w^2))
  h3 <- sum(w^2) * h1^3
  xs <- apply(x, 2, function(col) {
    d <- col - sum(w * col)
    d / sqrt(h1 * sum(w * d^2))
  })
  sums <- reference_pair_sums(xs, w, h1, h3)
  if (sums[["denominator"]] == 0) 1 else min(1, sums[["numerator"]] / sums[["denominator"]])
}

# The correlations' numerator and denominator over every pair of the standardised columns z.
reference_pair_sums <- function(z, w, h1, h3) {
  numerator <- denominator <- 0
  for (j in seq_len(ncol(z) - 1)) {
    for (k in (j + 1):ncol(z)) {
      y <- z[, j] * z[, k]
      m <- sum(w * y)
      numerator <- numerator + h3 * sum(w * (y - m)^2)
      denominator <- denominator + (h1 * m)^2
    }
  }
  c(numerator = numerator, denominator = denominator)
}

reference_varlambda <- function(x, weights = NULL, target = NULL) {
  x <- as.matrix(x)
  n <- nrow(x)
  w <- reference_weights(weights, n)
  h1 <- 1 / (1 - sum(w^2))
  h3 <- sum(w^2) * h1^3
  s <- apply(x, 2, function(col) (col - sum(w * col))^2)
  m <- colSums(w * s)
  v <- h1 * m
  if (is.null(target)) target <- stats::median(v)
  num <- sum(h3 * colSums(w * sweep(s, 2, m)^2))
  den <- sum((v - target)^2)
  if (den == 0) 1 else min(1, num / den)
}

# The shrunk estimates written again in plain R: stats::cov.wt() for the weighted moments
# (its unbiased method divides by 1 - sum(w^2), the same bias correction), and the reference
# intensities for lambda.
reference_cor_shrink <- function(x, weights = NULL, lambda = NULL) {
  x <- as.matrix(x)
  w <- reference_weights(weights, nrow(x))
  r <- stats::cov.wt(x, wt = w, cor = TRUE)$cor
  if (is.null(lambda)) lambda <- reference_corlambda(x, weights)
  (1 - lambda) * r + lambda * diag(ncol(x))
}

reference_var_shrink <- function(x, weights = NULL, target = NULL, lambda = NULL) {
  x <- as.matrix(x)
  w <- reference_weights(weights, nrow(x))
  v <- diag(stats::cov.wt(x, wt = w)$cov)
  if (is.null(target)) target <- stats::median(v)
  if (is.null(lambda)) lambda <- reference_varlambda(x, weights, target)
  structure(lambda * target + (1 - lambda) * v, target = target)
}

# D R* D: the shrunk correlations scaled by the square roots of the shrunk variances.
reference_cov_shrink <- function(x, weights = NULL, lambda = NULL, lambda_var = NULL,
                                 target = NULL) {
  r <- reference_cor_shrink(x, weights, lambda)
  d <- sqrt(as.vector(reference_var_shrink(x, weights, target, lambda_var)))
  r * outer(d, d)
}

# R*^alpha from the eigen-decomposition of the p x p matrix.
reference_power <- function(r, alpha) {
  e <- eigen(r, symmetric = TRUE)
  e$vectors %*% (e$values^alpha * t(e$vectors))
}

# Correlated columns on scales of their own, off centre.
covariance_data <- function(seed, n, p) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) %*% matrix(runif(p * p, -1, 1), p)
  x <- sweep(x + 2, 2, 10^runif(p, -1, 1), "*")
  colnames(x) <- paste0("v", seq_len(p))
  x
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# For the references that are long loops of plain R and call the library little or not at all:
# under valgrind they would take many minutes and check nothing native (make valgrind sets it).
skip_under_valgrind <- function() {
  skip_if(nzchar(Sys.getenv("VELTRUM_UNDER_VALGRIND")), "plain-R refinement, too slow under valgrind")
}
