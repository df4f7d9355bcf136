# Calls at the edges of what the arguments allow, each with the right value or its clear error.

test_that("weights that amount to fewer than 3 observations are refused, whatever their number", {
  effective <- "at least 2.5 effective observations, \\(sum w\\)\\^2 / sum w\\^2, not 2:"
  cases <- list(
    list(quote(corlambda(longley, weights = c(1, 1, rep(1e-250, 14)))), effective),
    list(quote(corlambda(mtcars, weights = c(1, 1, rep(5e-324, 30)))), effective),
    list(quote(varlambda(mtcars, weights = c(1, 1, rep(5e-324, 30)))), effective),
    list(quote(cov_shrink(mtcars, weights = c(1, 1, rep(5e-324, 30)))), effective),
    list(quote(shrinkage(longley, weights = c(1e300, 1e300, rep(1, 14)))), effective),
    # Decaying by e each row: (e + 1) / (e - 1) = 2.16 effective observations.
    list(quote(corlambda(longley, weights = exp(-(1:16)))), "observations, .*not 2.16:"),
    list(quote(corlambda(longley[1:3, ], weights = c(1, 1, 0.2))), "observations, .*not 2.37:"),
    # Row 5 holds an NA: what is left is rows 7 and 8.
    list(quote(corlambda(airquality, weights = replace(rep(1e-20, 153), c(5, 7, 8), 1),
                         na.rm = TRUE)),
         "not 2 \\(on the rows that na.rm = TRUE leaves\\)")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("rows whose weights vanish beside the others count as rows of weight 0", {
  tiny <- c(1, 1, 1, rep(5e-324, 13))
  expect_identical(corlambda(longley, weights = tiny), corlambda(longley[1:3, ]))
  expect_identical(varlambda(longley, weights = tiny), varlambda(longley[1:3, ]))
  expect_identical(var_shrink(longley, weights = tiny), var_shrink(longley[1:3, ]))
  # Ordinary unequal weights, and equal ones on exactly 3 rows, still count.
  expect_equal(cor_shrink(mtcars, weights = mtcars$wt, lambda = 0),
               cov.wt(mtcars, wt = mtcars$wt, cor = TRUE)$cor, tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_identical(corlambda(longley[1:3, ], weights = rep(0.1, 3)), corlambda(longley[1:3, ]))
  expect_no_error(corlambda(longley[1:3, ], weights = c(1, 1, 0.3)))
})

test_that("logical weights choose rows", {
  chosen <- longley$Year > 1950
  expect_identical(corlambda(longley, weights = chosen), corlambda(longley[chosen, ]))
  expect_identical(cov_shrink(longley, weights = chosen), cov_shrink(longley[chosen, ]))
  expect_error(corlambda(longley, weights = c(NA, rep(TRUE, 15))), "'weights' must not contain NA")
})

test_that("an infinite value is an error with na.rm = TRUE, also beside an NA", {
  m <- as.matrix(airquality)
  m[5, "Wind"] <- Inf
  expect_true(anyNA(m[5, ]))
  message <- "must not contain infinite values: column 'Wind' does, in a row that na.rm = TRUE"
  expect_error(corlambda(m, na.rm = TRUE), message)
  expect_error(var_shrink(m, na.rm = TRUE), message)
  # A row of weight 0 is not looked at.
  expect_identical(corlambda(m, weights = replace(rep(1, 153), 5, 0), na.rm = TRUE),
                   corlambda(m[-5, ], na.rm = TRUE))
})

test_that("a variance target far from the data's scale is kept, or its answer refused by value", {
  x <- as.matrix(longley)
  v <- apply(x, 2, var)
  # lambda = 1: every shrunk variance is the target, exactly.
  for (case in list(c(1e100, 1e-200), c(1e61, 1.234567e-200), c(1e-100, 1e120), c(1, 1e-300),
                    c(1, 1e300), c(1e-150, 1e250))) {
    expect_identical(unclass(var_shrink(x * case[1], target = case[2], lambda = 1))[1:7],
                     stats::setNames(rep(case[2], 7), colnames(x)), info = format(case))
  }
  expect_equal(unclass(var_shrink(x * 1e-100, target = 1e120, lambda = 0.5))[1:7],
               0.5 * 1e120 + 0.5 * v * 1e-200, ignore_attr = TRUE)
  expect_equal(unclass(var_shrink(x * 1e100, target = 1e-200, lambda = 0.5))[1:7],
               0.5 * v * 1e200, ignore_attr = TRUE)
  # The intensity of a far target: sum h3 V over sum (v - t)^2, of which the target's p t^2 is all.
  h3 <- 16 / 15^3
  numerator <- function(x) {
    xc <- sweep(x, 2, colMeans(x))
    sum(sapply(seq_len(ncol(x)), function(j) {
      s <- xc[, j]^2
      sum((s - mean(s))^2) / 16
    })) * h3
  }
  expect_equal(varlambda(x, target = 1e10), numerator(x) / (7 * 1e20 + sum(v^2) - 2e10 * sum(v)),
               tolerance = 1e-10)
  expect_equal(varlambda(x * 1e-100, target = 1e-30), numerator(x) / (7 * 1e170), tolerance = 1e-10)
  expect_identical(as.vector(varlambda(x * 1e-100, target = 1e110)), 0)
  expect_identical(as.vector(varlambda(x * 1e100, target = 1e-200)),
                   as.vector(varlambda(x * 1e100, target = 0)))
  # Constant columns, whose variances are all 0: lambda is 0 whatever the target's size.
  for (target in c(1e-200, 1, 1e200)) {
    expect_identical(as.vector(varlambda(matrix(1, 5, 3), target = target)), 0)
  }
  # The rest of the estimate follows: the covariance matrix, its inverse, distances.
  s <- cov_shrink(x * 1e100, target = 1e-200, lambda_var = 1, lambda = 0.5)
  expect_equal(diag(unclass(s)), stats::setNames(rep(1e-200, 7), colnames(x)))
  expect_equal(unclass(precision_shrink(x * 1e100, target = 1e-200, lambda_var = 1, lambda = 0.5)),
               solve(unclass(s)[1:7, 1:7]), ignore_attr = TRUE)
  fit <- shrinkage(x * 1e-100, target = 1e-300, lambda_var = 1, lambda = 0.5)
  expect_equal(mahalanobis_shrink(fit),
               unname(mahalanobis(x * 1e-100, colMeans(x * 1e-100), unclass(cov_shrink(fit))[, 1:7])))
  expect_equal(as.vector(determinant(fit)$modulus),
               as.vector(determinant(unclass(cov_shrink(fit))[, 1:7])$modulus))
  # Where the answer itself is beyond double range, the error says so, with its size.
  expect_error(var_shrink(x * 1e-100, target = 1e-310, lambda = 1),
               "shrunk variances are beyond double range: that of column 'GNP.deflator' is about 1e-310")
  expect_error(var_shrink(x * 1e200, target = 1, lambda = 0.5),
               "beyond double range: that of column 'GNP.deflator' is about 1e\\+402")
})

# ---- The inverse: given where it is accurate, refused where it would not be ---------------------

# Error-free transformations: a + b = s + e and a b = p + e exactly, in double arithmetic.
two_sum <- function(a, b) {
  s <- a + b
  v <- s - a
  list(s = s, e = (a - (s - v)) + (b - v))
}
two_product <- function(a, b) {
  split <- function(a) {
    t <- 134217729 * a
    hi <- t - (t - a)
    list(hi = hi, lo = a - hi)
  }
  p <- a * b
  sa <- split(a)
  sb <- split(b)
  list(p = p, e = ((sa$hi * sb$hi - p) + sa$hi * sb$lo + sa$lo * sb$hi) + sa$lo * sb$lo)
}

# A %*% x as if in twice the double precision (Ogita, Rump and Oishi's Dot2), starting from
# `start` (a matrix of A's rows by x's columns): a pair of matrices whose sum is the product.
accurate_product <- function(a, x, start = 0) {
  s <- matrix(start, nrow(a), ncol(x))
  e <- 0
  for (j in seq_len(ncol(a))) {
    product <- two_product(outer(a[, j], rep(1, ncol(x))), matrix(x[j, ], nrow(a), ncol(x),
                                                                 byrow = TRUE))
    sum <- two_sum(s, product$p)
    s <- sum$s
    e <- e + (sum$e + product$e)
  }
  list(hi = s, lo = e)
}

# The solution of M X = Y by iterative refinement from `x`, each residual Y - M X taken as if in
# twice the double precision by `residual`, each correction by `correct`: a contraction towards
# the exact solution wherever `correct` is off by less than 100 %.
refine <- function(x, residual, correct, steps = 40) {
  for (step in seq_len(steps)) x <- x + correct(residual(x))
  x
}

relative_error <- function(x, reference) max(abs(x - reference)) / max(abs(reference))

# The unit vectors `columns` minus R* x, R* = lambda I + c B'B with c = n / (n - 1) (1 - lambda)
# for B = Z / sqrt(n), each term to about eps of its own size: R* as the data give it, not as
# any p x p matrix of doubles holds it.
shrunk_residual <- function(b, lambda, x, columns) {
  n <- nrow(b)
  p <- ncol(b)
  c <- n / (n - 1) * (1 - lambda)
  bx <- accurate_product(b, x)
  btbx <- accurate_product(t(b), bx$hi)
  btbx_lo <- t(b) %*% bx$lo + btbx$lo
  lam <- two_product(matrix(lambda, p, length(columns)), x)
  cb <- two_product(matrix(c, p, length(columns)), btbx$hi)
  ((diag(p)[, columns, drop = FALSE] - lam$p) - cb$p) - (lam$e + cb$e + c * btbx_lo)
}

test_that("a wide inverse is given where it is accurate, however ill-conditioned R* is", {
  skip_under_valgrind()
  set.seed(3)
  n <- 200
  p <- 400
  y <- matrix(rnorm(n * p), n)
  # R* = lambda I + c B'B, B = Z / sqrt(n), exactly as the package standardises.
  b <- scale(y) / sqrt(n)
  for (lambda in c(3e-12, 1e-13, 1e-15)) {
    omega <- unclass(precision_shrink(y, lambda = lambda, lambda_var = 1, target = 1))
    columns <- 1:3
    residual <- function(x) shrunk_residual(b, lambda, x, columns)
    reference <- refine(omega[, columns], residual, function(r) omega %*% r, steps = 6)
    expect_lt(relative_error(omega[, columns], reference), 1e-10)
  }
  # The fitted rows lie in the data's directions, where R*^-1 is a difference of nearly equal
  # terms: their distances are given while that leaves them accurate, and refused after.
  limit <- (n - 1)^2 / n
  expect_equal(mahalanobis_shrink(shrinkage(y, lambda = 1e-6, lambda_var = 0)), rep(limit, n),
               tolerance = 1e-4)
  expect_error(mahalanobis_shrink(shrinkage(y, lambda = 1e-13, lambda_var = 0)),
               paste("the squared distances, from the shrunk correlation matrix with lambda =",
                     "1e-13, would be inaccurate in double precision: its relative error is",
                     "estimated at about .*, above 1e-06, from the reciprocal condition number",
                     "of the n x n matrix it is computed through"))
})

test_that("an inverse that would be inaccurate is refused, with its true condition", {
  skip_under_valgrind()
  set.seed(1)
  n <- 200
  p <- 6
  common <- rnorm(n)
  x <- sapply(seq_len(p), function(j) common + 1e-7 * rnorm(n))
  b <- scale(x) / sqrt(n)
  check <- function(lambda) {
    a <- unclass(cor_shrink(x, lambda = lambda))[1:p, 1:p]
    # The exact inverse of R* by refinement from solve()'s, and that of the matrix of doubles
    # factorised, whose condition the message reports.
    reference <- refine(solve(a), function(x) shrunk_residual(b, lambda, x, 1:p),
                        function(r) solve(a, r))
    of_a <- refine(solve(a), function(x) {
      product <- accurate_product(a, x, start = -diag(p))
      -(product$hi + product$lo)
    }, function(r) solve(a, r))
    list(error = relative_error(chol2inv(chol(a)), reference),
         answer = tryCatch(unclass(precision_shrink(x, lambda = lambda, lambda_var = 1,
                                                    target = 1))[1:p, 1:p],
                           error = conditionMessage),
         reference = reference, rcond = 1 / (norm(a, "1") * norm(of_a, "1")))
  }
  given <- check(1e-8)
  expect_lt(relative_error(given$answer, given$reference), 1e-6)
  for (lambda in c(1e-10, 1e-18)) {
    refused <- check(lambda)
    expect_gt(refused$error, 1e-6)
    expect_match(refused$answer,
                 paste0("the precision matrix, from the shrunk correlation matrix with lambda = ",
                        format(lambda), ", would be inaccurate in double precision: its relative ",
                        "error is estimated at about .*, above 1e-06, from the reciprocal ",
                        "condition number of the p x p matrix it is computed through, about"))
    # The figure reported is the matrix's own.
    reported <- as.numeric(sub(".* through, about ([0-9.e+-]+)\\. Give.*", "\\1", refused$answer))
    expect_equal(reported, refused$rcond, tolerance = 0.05)
  }
  for (f in list(pcor_shrink, function(x, lambda) cov_shrink_solve(x, rep(1, p), lambda = lambda),
                 function(x, lambda) solve(shrinkage(x, lambda = lambda)))) {
    expect_error(f(x, lambda = 1e-18), "lambda = 1e-18, would be inaccurate in double precision")
  }
})

test_that("lambda estimated as 0 says so, and why there is then no inverse", {
  x <- matrix(rep(c(1, 1, -1, -1), 6), 4)
  estimated <- paste("lambda was estimated as 0 \\(the products of the standardised columns do",
                     "not vary from row to row.*from 4 observations of 6 variables its rank is",
                     "below 6. Give a lambda above 0$")
  expect_error(precision_shrink(x), estimated)
  expect_error(pcor_shrink(x), estimated)
  expect_error(cov_shrink_solve(x, rep(1, 6)), estimated)
  expect_error(precision_shrink(x, lambda = 0), "lambda = 0 leaves .* or NULL to estimate it")
})

test_that("the reciprocal condition number is the matrix's own, and its estimate a close bound", {
  # Q diag(d) Q' with Q a reflection: its inverse is known to the rounding of m's own values.
  spd <- function(size, condition, seed) {
    set.seed(seed)
    v <- rnorm(size)
    q <- diag(size) - 2 * tcrossprod(v) / sum(v * v)
    d <- condition^(-(seq_len(size) - 1) / (size - 1))
    m <- q %*% (d * t(q))
    list(m = (m + t(m)) / 2, inverse = q %*% (t(q) / d))
  }
  for (size in c(5, 40, 200)) {
    for (condition in c(10, 1e6, 1e12)) {
      case <- spd(size, condition, size)
      label <- sprintf("%d x %d, condition %g", size, size, condition)
      u <- chol(case$m)
      truth <- 1 / (norm(case$m, "1") * norm(case$inverse, "1"))
      expect_equal(veltrum:::cholesky_rcond(case$m, u), truth, tolerance = 1e-3, label = label)
      # Hager's estimate of |m^-1| is a lower bound, within a factor of 3 or so.
      estimate <- 1 / (norm(case$m, "1") * veltrum:::estimated_inverse_norm(u))
      expect_gte(estimate, truth * (1 - 1e-3), label = label)
      expect_lt(estimate, truth * 3, label = label)
    }
  }
  # A duplicated column, where the estimate is 10 times too optimistic: the figure the answers
  # judge by is the exact one.
  set.seed(1)
  x <- matrix(rnorm(200 * 6), 200)
  r <- cor(cbind(x, x[, 1]))
  m <- (1 - 1e-14) * r + 1e-14 * diag(7)
  truth <- 1 / (norm(m, "1") * norm(solve(m), "1"))
  expect_equal(veltrum:::cholesky_rcond(m, chol(m)), truth, tolerance = 0.1)
  expect_gt(1 / (norm(m, "1") * veltrum:::estimated_inverse_norm(chol(m))), 5 * truth)
})

test_that("Bioconductor's containers, features in rows, are refused with the transpose to give", {
  # S4 classes of the same names, a subclass among them; none of them a matrix.
  where <- environment()
  setClass("ExpressionSet", representation(values = "matrix"), where = where)
  setClass("SummarizedExperiment", representation(values = "matrix"), where = where)
  setClass("RangedSummarizedExperiment", contains = "SummarizedExperiment", where = where)
  values <- t(as.matrix(longley))
  cases <- list(
    list(new("ExpressionSet", values = values),
         "is an ExpressionSet, which holds its features in rows .* t\\(Biobase::exprs\\(x\\)\\)"),
    list(new("RangedSummarizedExperiment", values = values),
         "is a RangedSummarizedExperiment, .*: t\\(SummarizedExperiment::assay\\(x\\)\\)")
  )
  for (case in cases) {
    expect_error(corlambda(case[[1]]), paste0("^'x' ", case[[2]]))
    expect_error(shrinkage(case[[1]]), case[[2]])
  }
  fit <- shrinkage(longley)
  expect_error(mahalanobis_shrink(fit, cases[[1]][[1]]), "^'newdata' is an ExpressionSet")
})
