# lambda for correlations through cross-products, its error bound and the choice between it
# and the library's pairs, against lambda in exact rational arithmetic; and the fixed-order
# sums it is built on.

crossprod_sums <- function(...) getFromNamespace("cor_sums_crossprod", "veltrum")(...)
is_accurate <- function(sums) getFromNamespace("crossprod_is_accurate", "veltrum")(sums)
pairwise <- function(name) getFromNamespace(name, "veltrum")

# The tree the sums are defined by, level by level on a list of terms (numbers, or vectors
# added element by element).
tree_sum <- function(terms) {
  if (!length(terms)) return(0)
  while (length(terms) > 1) {
    h <- length(terms) %/% 2
    pairs <- Map(`+`, terms[2 * seq_len(h) - 1], terms[2 * seq_len(h)])
    terms <- if (length(terms) > 2 * h) c(pairs, terms[length(terms)]) else pairs
  }
  terms[[1]]
}

# Every column's tree at once, its terms the rows.
tree_col_sums <- function(m) {
  if (nrow(m) == 0) return(numeric(ncol(m)))
  tree_sum(lapply(seq_len(nrow(m)), function(i) m[i, ]))
}

test_that("the fixed-order sums are the tree's, bit for bit", {
  skip_under_valgrind()
  vector_sum <- pairwise("vector_sum")
  column_sums <- pairwise("column_sums")
  set.seed(3)
  for (k in c(0, 1, 2, 3, 5, 8, 13, 1000)) {
    x <- rnorm(k) * 10^runif(k, -8, 8)
    expect_identical(vector_sum(x), tree_sum(as.list(x)), label = paste("vector_sum, k =", k))
  }
  shapes <- list(c(3, 7001), c(50, 301), c(2^14, 3), c(70001, 2), c(7, 1), c(1, 9), c(0, 4),
                 c(4, 0))
  for (d in shapes) {
    m <- matrix(rnorm(d[1] * d[2]) * 10^runif(d[1] * d[2], -8, 8), d[1], d[2])
    expect_identical(column_sums(m), tree_col_sums(m), label = paste(d, collapse = " x "))
  }
  # The order is the position's: pairs first, an odd last term carried.
  tiny <- 2^-53
  expect_identical(vector_sum(c(1, tiny, tiny, tiny)), 1 + 2^-52)
  expect_identical(vector_sum(c(tiny, tiny, 1)), 1 + 2^-52)
  expect_identical(vector_sum(c(1, tiny, tiny)), 1)
})

# lambda exactly, as a rational number, from b = W^(1/2) Z (`from = "b"`, what the
# cross-products take) or from Z (`from = "z"`, what the library takes), by the same algebra
# the cross-products use: in exact arithmetic it is the pairs' formula.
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
  if (from == "b") {
    m <- t(xq) %*% xq
    diagonal <- t(x2) %*% gmp::as.bigq(rep(1, n))
    a <- (r * r - q) / wq
  } else {
    m <- t(xq) %*% (xq * gmp::as.bigq(rep(w, p)))
    diagonal <- t(x2) %*% wq
    a <- (r * r - q) * wq
  }
  off <- (sum(m * m) - sum(diagonal * diagonal)) / 2
  if (off == 0) return(gmp::as.bigq(1))
  lambda <- s * h1^3 * (sum(a) / 2 - (2 - sum(wq)) * off) / (h1 * h1 * off)
  if (lambda > 1) gmp::as.bigq(1) else lambda
}

exact_error <- function(lambda, exact) as.double(abs(gmp::as.bigq(lambda) - exact))

# The standardised columns of x, as the library takes them, in plain R.
standardised <- function(x, w) {
  h1 <- 1 / (1 - sum(w^2))
  apply(x, 2, function(col) {
    d <- col - sum(w * col)
    d / sqrt(h1 * sum(w * d^2))
  })
}

library_lambda <- function(z, w) {
  .C("C_corlambda", z, nrow(z), ncol(z), w, 0, lambda = double(1), PACKAGE = "veltrum")$lambda
}

# Columns that all equal one balanced binary column or its complement: every product
# z_j z_k is one constant, so every pair's variance is exactly 0 and so is lambda.
repeated_binary <- function(n, p) {
  column <- rep(c(0, 1), n / 2)
  sapply(seq_len(p), function(j) if (j %% 2) column else 1 - column)
}

crossprod_cases <- local({
  set.seed(11)
  normal <- function(n, p) matrix(rnorm(n * p), n)
  weights <- function(n) { v <- runif(n, 0.2, 1); v / sum(v) }
  list(
    # name, x, weights, block, whether the cross-products should be taken (NA: either)
    list("wide: the Gram matrix", normal(20, 60), NULL, NULL, TRUE),
    list("n just below p: the diagonal outweighs the rest", normal(45, 50), NULL, NULL, NA),
    list("tall: blocks of M", normal(60, 20), NULL, NULL, TRUE),
    list("n = p", normal(30, 30), NULL, NULL, TRUE),
    list("p = 2", normal(40, 2), NULL, NULL, NA),
    list("weights, wide", normal(25, 80), weights(25), NULL, TRUE),
    list("weights, tall", normal(50, 12), weights(50), NULL, NA),
    list("a row of negligible weight", normal(20, 40), c(1e-300, rep(1, 19)) / 19, NULL, TRUE),
    list("a block grid that does not divide p", normal(60, 37), NULL, 8, TRUE),
    list("one column per block", normal(12, 5), NULL, 1, NA),
    list("tall, tiny correlations (capped at 1)", normal(600, 8), NULL, NULL, NA),
    list("binary columns repeated: lambda exactly 0", repeated_binary(20, 50), NULL, NULL, FALSE),
    list("binary columns repeated, tall", repeated_binary(40, 12), NULL, NULL, FALSE),
    list("nearly collinear pairs", repeated_binary(20, 50) + 1e-6 * normal(20, 50), NULL, NULL,
         FALSE)
  )
})

test_that("both routes are within their bounds of exact lambda, and the choice follows", {
  skip_if_not_installed("gmp")
  skip_under_valgrind()
  for (case in crossprod_cases) {
    x <- case[[2]]
    w <- case[[3]] %||% rep(1 / nrow(x), nrow(x))
    z <- standardised(x, w)
    b <- z * sqrt(w)
    sums <- if (is.null(case[[4]])) crossprod_sums(b, w) else
      crossprod_sums(b, w, block = case[[4]])
    label <- case[[1]]
    expect_identical(sums$route, if (nrow(x) < ncol(x)) "gram" else "blocks", label = label)
    expect_lte(exact_error(sums$lambda, exact_lambda(b, w, "b")), sums$bound, label = label)
    expect_lte(exact_error(library_lambda(z, w), exact_lambda(z, w, "z")), sums$pairs_bound,
               label = label)
    if (!is.na(case[[5]])) expect_identical(is_accurate(sums), case[[5]], label = label)
    # Where they are to be taken, the bound is one worth having.
    if (isTRUE(case[[5]])) expect_lt(sums$bound, 1e-11 * max(sums$lambda, 1e-3), label = label)
  }
})

test_that("the Gram matrix comes back as tcrossprod() gives it, and only for n < p", {
  set.seed(5)
  b <- matrix(rnorm(10 * 30), 10) / sqrt(10)
  w <- rep(0.1, 10)
  expect_identical(crossprod_sums(b, w)$gram, tcrossprod(b))
  expect_null(crossprod_sums(t(b), rep(1 / 30, 30))$gram)
})

test_that("degenerate shapes and NaN follow the library", {
  w <- rep(0.25, 4)
  one <- crossprod_sums(matrix(c(1, -1, 1, -1) / 2, 4), w)
  expect_identical(one[c("lambda", "numerator", "denominator", "bound")],
                   list(lambda = 1, numerator = 0, denominator = 0, bound = 0))
  expect_identical(library_lambda(matrix(c(1, -1, 1, -1) * 1, 4), w), 1)
  with_nan <- crossprod_sums(matrix(c(1, -1, NaN, 1, 1, -1, -1, 1, 0, 0, 1, -1) / 2, 4), w)
  expect_true(is.nan(with_nan$lambda))
  expect_false(is_accurate(with_nan))
  expect_error(crossprod_sums(matrix(1:8, 4), w), "internal error")
})

test_that("a forked cross-products call gives the bits of the call in the session", {
  skip_on_os("windows")
  skip_if(identical(.Platform$GUI, "AQUA"), "no forking in the macOS GUI")
  set.seed(2)
  x <- matrix(rnorm(60 * 3000), 60)
  # The BLAS's threads, where it has any, are running in this process before the fork.
  invisible(crossprod(matrix(rnorm(1e5), 100)))
  with_fork <- function(fork, code) {
    old <- options(veltrum.fork = fork)
    on.exit(options(old))
    code
  }
  expect_identical(with_fork(TRUE, corlambda(x, method = "crossprod")),
                   with_fork(FALSE, corlambda(x, method = "crossprod")))
  forked <- with_fork(TRUE, shrinkage(x))
  expect_identical(forked$factor, with_fork(FALSE, shrinkage(x))$factor)
})
