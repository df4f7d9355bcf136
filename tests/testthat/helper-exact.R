# lambda exactly, as a rational number (the gmp package), from B = W^(1/2) Z (`from = "b"`, what
# the cross-products take) or from Z (`from = "z"`, what the library takes), by the algebra the
# cross-products use: in exact arithmetic it is the pairs' formula.
exact_lambda <- function(x, w, from) {
  `%*%` <- gmp::`%*%`
  n <- nrow(x)
  p <- ncol(x)
  xq <- gmp::as.bigq(x)
  wq <- gmp::as.bigq(w)
  s <- sum(wq * wq)
  h1 <- 1 / (1 - s)
  x2 <- xq * xq
  r <- x2 %*% gmp::as.bigq(rep(1, p))
  q <- (x2 * x2) %*% gmp::as.bigq(rep(1, p))
  # ||M||_F^2 through the n x n products where n < p: ||B'B||^2 = ||B B'||^2, and
  # ||Z'WZ||^2 = sum_lm w_l w_m (Z Z')_lm^2.
  if (from == "b") {
    m <- if (n < p) xq %*% t(xq) else t(xq) %*% xq
    frobenius <- sum(m * m)
    diagonal <- t(x2) %*% gmp::as.bigq(rep(1, n))
    a <- (r * r - q) / wq
  } else {
    if (n < p) {
      h <- xq %*% t(xq)
      frobenius <- sum(h * h * (wq %*% t(wq)))
    } else {
      m <- t(xq) %*% (xq * gmp::as.bigq(rep(w, p)))
      frobenius <- sum(m * m)
    }
    diagonal <- t(x2) %*% wq
    a <- (r * r - q) * wq
  }
  off <- (frobenius - sum(diagonal * diagonal)) / 2
  if (off == 0) return(gmp::as.bigq(1))
  lambda <- s * h1^3 * (sum(a) / 2 - (2 - sum(wq)) * off) / (h1 * h1 * off)
  if (lambda > 1) gmp::as.bigq(1) else lambda
}
