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
  num <- 0
  den <- 0
  for (j in seq_len(ncol(xs) - 1)) {
    for (k in (j + 1):ncol(xs)) {
      s <- xs[, j] * xs[, k]
      m <- sum(w * s)
      num <- num + h3 * sum(w * (s - m)^2)
      den <- den + (h1 * m)^2
    }
  }
  if (den == 0) 1 else min(1, num / den)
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
