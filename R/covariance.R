cov_shrink <- function(x, weights = NULL, lambda = NULL, lambda_var = NULL, target = NULL,
                       na.rm = FALSE) {
  prepared <- prepare_covariance(x, weights, na.rm)
  estimates <- covariance_estimates(prepared, lambda, lambda_var, target)
  cor <- prepared$cor
  # D R* D, with D on the prepared variances' scale inside the product (where the data's own
  # variances might underflow in it) and the data's outside.
  d <- sqrt(estimates$variances$scaled)
  h <- cor$x * down_columns(d, nrow(cor$x)) * sqrt(cor$w)
  s <- symmetric_product(h, c(bias_factor(cor$w), 1 - estimates$lambda,
                              power_of_two_factors(-2 * prepared$var$scale)),
                         diagonal = estimates$variances$v)
  attributes(s) <- c(attributes(s), estimates$attributes, rows_used(prepared$cor, na.rm))
  s
}

precision_shrink <- function(x, weights = NULL, lambda = NULL, lambda_var = NULL,
                             target = NULL, na.rm = FALSE) {
  prepared <- prepare_covariance(x, weights, na.rm)
  estimates <- covariance_estimates(prepared, lambda, lambda_var, target)
  v <- check_invertible_variances(estimates$variances, prepared$var)
  inverse <- correlation_inverse(prepared$cor, estimates$lambda)
  f <- inverse$f
  # D^-1 R*^-1 D^-1: off the diagonal, s / t times the products of the columns of F / D.
  d <- sqrt(estimates$variances$scaled)
  omega <- symmetric_product(f / down_columns(d, nrow(f)),
                             c(inverse$s / inverse$t, power_of_two_factors(2 * prepared$var$scale)),
                             diagonal = scaled_inverse_diagonal(inverse) / inverse$t / v)
  check_precision_diagonal(omega, v)
  attributes(omega) <- c(attributes(omega), estimates$attributes,
                         rows_used(prepared$cor, na.rm))
  omega
}

pcor_shrink <- function(x, weights = NULL, lambda = NULL, na.rm = FALSE) {
  lambda <- check_lambda(lambda)
  prepared <- prepare_correlations(x, weights, na.rm)
  if (is.null(lambda)) lambda <- applied_lambda(cor_intensity(prepared))
  inverse <- correlation_inverse(prepared, lambda)
  f <- inverse$f
  # -Q_jk / sqrt(Q_jj Q_kk) for Q = R*^-1, in which the common 1 / t cancels.
  q <- scaled_inverse_diagonal(inverse)
  if (!all(q > 0)) singular_shrunk_matrix(lambda)
  pcor <- symmetric_product(f / down_columns(sqrt(q), nrow(f)), -inverse$s, diagonal = 1)
  attributes(pcor) <- c(attributes(pcor), list(lambda = lambda), rows_used(prepared, na.rm))
  pcor
}

cov_shrink_solve <- function(x, b, weights = NULL, lambda = NULL, lambda_var = NULL,
                             target = NULL, na.rm = FALSE) {
  prepared <- prepare_covariance(x, weights, na.rm)
  # Checked before lambda is estimated, which takes far longer than anything else here.
  rhs <- right_hand_side(b, ncol(prepared$cor$x))
  estimates <- covariance_estimates(prepared, lambda, lambda_var, target)
  v <- check_invertible_variances(estimates$variances, prepared$var)
  inverse <- correlation_inverse(prepared$cor, estimates$lambda, factor = FALSE)
  d <- sqrt(estimates$variances$scaled)
  y <- inverse_times(inverse, rhs$b / d) / d
  y <- times_power_of_two(y, 2 * prepared$var$scale)
  if (!all(is.finite(range(y, 0)))) {
    stop("the solution is beyond double range: some of its values are too large for doubles",
         call. = FALSE)
  }
  dimnames(y) <- list(colnames(prepared$cor$x), colnames(rhs$b))
  if (rhs$vector) y <- y[, 1]
  attributes(y) <- c(attributes(y), estimates$attributes, rows_used(prepared$cor, na.rm))
  y
}

# ---- What the four share ------------------------------------------------------------------

# Both intensities and the shrunk variances, from prepare_covariance()'s inputs. The variances
# come first: their lambda takes a moment, and their target is checked before the correlations'
# lambda, which takes longest of all, is estimated.
covariance_estimates <- function(prepared, lambda, lambda_var, target) {
  lambda <- check_lambda(lambda)
  lambda_var <- check_lambda(lambda_var, "lambda_var")
  variances <- shrunk_variances(prepared$var, target, lambda_var)
  if (is.null(lambda)) lambda <- applied_lambda(cor_intensity(prepared$cor))
  list(lambda = lambda, variances = variances,
       attributes = list(lambda = lambda, lambda_var = variances$lambda,
                         target = variances$target))
}

# ---- The inverse of the shrunk correlation matrix -----------------------------------------

# R* = (1 - lambda) R + lambda I with R = h1 B'B, B = W^(1/2) Z (n x p), as
#   R*^-1 = (a I + s F'F) / t.
# With fewer rows than columns (Woodbury, through the n x n matrix K = lambda I + c B B',
# c = h1 (1 - lambda), never anything p x p):
#   R*^-1 = (I - c B' K^-1 B) / lambda, so a = 1, s = -c, t = lambda and F = U^-T B, K = U'U.
# With at least as many rows as columns (Cholesky of the p x p R* = U'U, no larger than B):
#   R*^-1 = U^-1 U^-T, so a = 0, s = 1, t = 1 and F = U^-T; `u` is kept for solving.
# For lambda = 1, R* = I: a = 1, s = 0, t = 1 and F has no rows. `factor = FALSE` leaves the
# p x p F of the Cholesky route out where only products with R*^-1 are wanted: two triangular
# solves with `u` give those.
correlation_inverse <- function(prepared, lambda, factor = TRUE) {
  d <- dim(prepared$x)
  if (lambda == 1) return(list(a = 1, s = 0, t = 1, f = matrix(0, 0, d[2])))
  if (lambda == 0 && d[1] <= d[2]) {
    stop(sprintf(paste("lambda = 0 leaves the sample covariance matrix, which has no inverse:",
                       "from %d observations of %d variables its rank is below %d. Give a",
                       "lambda above 0, or NULL to estimate it"), d[1], d[2], d[2]),
         call. = FALSE)
  }
  h1 <- bias_factor(prepared$w)
  if (d[1] < d[2]) {
    b <- prepared$x * sqrt(prepared$w)
    k <- (h1 * (1 - lambda)) * tcrossprod(b)
    diagonal <- seq.int(1, by = d[1] + 1, length.out = d[1])
    k[diagonal] <- k[diagonal] + lambda
    u <- positive_definite_factor(k, lambda)
    return(list(a = 1, s = -h1 * (1 - lambda), t = lambda, f = backsolve(u, b, transpose = TRUE)))
  }
  u <- positive_definite_factor(shrunk_correlations(prepared, lambda), lambda)
  list(a = 0, s = 1, t = 1, u = u, f = if (factor) backsolve(u, diag(d[2]), transpose = TRUE))
}

# t times the diagonal of R*^-1.
scaled_inverse_diagonal <- function(inverse) {
  inverse$a + inverse$s * colSums(inverse$f * inverse$f)
}

# R*^-1 y for a p x k matrix y.
inverse_times <- function(inverse, y) {
  if (is.null(inverse$f)) {
    return(backsolve(inverse$u, backsolve(inverse$u, y, transpose = TRUE)))
  }
  f <- inverse$f
  (inverse$a * y + inverse$s * crossprod(f, f %*% y)) / inverse$t
}

# The upper Cholesky factor of a positive definite matrix, refused as solve() refuses a matrix
# whose reciprocal condition number is below the double precision: its inverse would be noise.
# The condition number of K (Woodbury) is that of R* itself, as both have the eigenvalue lambda
# and the same largest eigenvalue.
positive_definite_factor <- function(m, lambda) {
  u <- tryCatch(chol(m), error = function(e) NULL)
  if (is.null(u)) singular_shrunk_matrix(lambda)
  condition <- rcond(u, triangular = TRUE)^2
  if (!(condition >= .Machine$double.eps)) singular_shrunk_matrix(lambda, condition)
  u
}

singular_shrunk_matrix <- function(lambda, condition = NULL) {
  what <- if (lambda == 0) "the sample correlation matrix (lambda = 0)" else
    sprintf("the shrunk correlation matrix with lambda = %s", format_exactly(lambda))
  stop(sprintf("%s has no inverse in double precision%s", what,
               if (is.null(condition)) "" else
                 sprintf(" (reciprocal condition number about %.2g)", condition)),
       call. = FALSE)
}

# The shrunk variances on the data's scale, none of them 0: with lambda_var = 1 and target 0
# every one is, and D has no inverse.
check_invertible_variances <- function(variances, prepared) {
  zero <- which(!(variances$v > 0))
  if (length(zero)) {
    stop(sprintf(paste("the shrunk covariance matrix has no inverse: %s (lambda_var = %s,",
                       "target = %s)"),
                 columns_are(prepared$x, zero, "of shrunk variance 0"),
                 format_exactly(variances$lambda), format_exactly(variances$target)),
         call. = FALSE)
  }
  variances$v
}

# |S*^-1_jk| <= sqrt(S*^-1_jj S*^-1_kk): a finite diagonal bounds every value.
check_precision_diagonal <- function(omega, v) {
  p <- ncol(omega)
  diagonal <- omega[seq.int(1, by = p + 1, length.out = p)]
  lost <- which(!(is.finite(diagonal) & diagonal > 0))
  if (length(lost)) {
    stop(sprintf(paste("the precision matrix is beyond double range: the shrunk variance of",
                       "column %s is %s"), column_label(omega, lost[1]),
                 format_exactly(v[lost[1]])), call. = FALSE)
  }
}

# ---- The right-hand side ------------------------------------------------------------------

# `b` as a plain p x k double matrix, and whether it came as a vector.
right_hand_side <- function(b, p) {
  if (isS4(b) && identical(attr(class(b), "package"), "Matrix")) {
    stop(sprintf("'b' is a %s from the Matrix package: convert it with as.matrix(b) first",
                 class(b)[1]), call. = FALSE)
  }
  if (!is.numeric(b) || !is.numeric(unclass(b)) || is.data.frame(b) || is.list(b)) {
    stop(sprintf("'b' must be a numeric vector or matrix with one row per column of 'x', not %s",
                 describe(b)), call. = FALSE)
  }
  values <- unclass(b)
  d <- attr(values, "dim")
  vector <- is.null(d)
  if (vector) d <- c(length(values), 1)
  if (length(d) != 2) {
    stop(sprintf("'b' must be a numeric vector or matrix, not an array of %d dimensions",
                 length(d)), call. = FALSE)
  }
  if (as.double(d[1]) * d[2] != length(values)) {
    stop(sprintf("'b' claims %d x %d values but holds %d", d[1], d[2], length(values)),
         call. = FALSE)
  }
  if (d[1] != p) {
    stop(sprintf("'b' must have one %s per column of 'x' (%d), not %d",
                 if (vector) "value" else "row", p, d[1]), call. = FALSE)
  }
  if (length(values) && !all(is.finite(range(values)))) {
    stop("'b' must not contain NA, NaN or infinite values", call. = FALSE)
  }
  m <- as.double(values)
  dim(m) <- d
  if (!vector) dimnames(m) <- list(NULL, colnames(values))
  list(b = m, vector = vector)
}
