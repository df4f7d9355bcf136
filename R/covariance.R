#' Shrunk covariance matrix
#'
#' The weighted covariance matrix of the columns of `x`, built from the shrunk
#' correlations and the shrunk variances: \eqn{S^* = D R^* D}, where
#' \eqn{R^* = (1 - \lambda) R + \lambda I} is [cor_shrink()]'s matrix and
#' \eqn{D} the diagonal matrix of the square roots of [var_shrink()]'s shrunk
#' variances \eqn{v^*_j}. The correlations are pulled towards 0 and the
#' variances towards their common target, each with its own intensity.
#'
#' Both intensities are estimated from the same prepared data as
#' [corlambda()] and [varlambda()] estimate them, to the bit, unless they are
#' given: `lambda` for the correlations, `lambda_var` for the variances. The
#' diagonal of the result is exactly `var_shrink(x, weights, target,
#' lambda_var)`, and `cov2cor()` of it gives [cor_shrink()]'s matrix, to
#' rounding. With `lambda = 0` and `lambda_var = 0` the result is the sample
#' covariance matrix, `stats::cov.wt(x, wt = weights)$cov`.
#'
#' With fewer observations than variables the sample covariance matrix has no
#' inverse; for any `lambda` above 0 this one has, and [precision_shrink()]
#' and [cov_shrink_solve()] compute it, or its product with a matrix, without
#' inverting anything larger than \eqn{n \times n}{n x n}.
#'
#' The result needs \eqn{p^2} doubles, and no more than one such matrix is
#' held at once: beyond it, the call needs a few copies of the
#' \eqn{n \times p}{n x p} data. The products are taken on the scale the
#' variances are prepared on, so that data near either end of double range
#' keep their digits (see [varlambda()]).
#'
#' @inheritParams cor_shrink
#' @inheritParams var_shrink
#' @param lambda Optional shrinkage intensity for the correlations, from 0 to
#'   1. By default the one [corlambda()] computes.
#' @param lambda_var Optional shrinkage intensity for the variances, from 0 to
#'   1. By default the one [varlambda()] computes for `target`.
#' @param target The common target of the variances, a single finite number,
#'   0 or more. By default the median of the variances.
#' @return A symmetric \eqn{p \times p}{p x p} matrix, with the column names
#'   of `x` as its dimnames and the attributes `"lambda"` and `"lambda_var"`
#'   (the intensities used) and `"target"`; with `na.rm = TRUE`, also
#'   `"n_used"` (see [corlambda()]).
#' @seealso [precision_shrink()] for its inverse, [cov_shrink_solve()] for
#'   the inverse times a matrix, [pcor_shrink()] for partial correlations.
#' @examples
#' s <- cov_shrink(longley)
#' attributes(s)[c("lambda", "lambda_var", "target")]
#' signif(s[1:3, 1:3], 3)
#'
#' # The sample covariance matrix, and one shrunk by intensities of one's own.
#' all.equal(cov_shrink(mtcars, lambda = 0, lambda_var = 0), cov(mtcars),
#'           check.attributes = FALSE)
#' signif(cov_shrink(mtcars, lambda = 0.3, lambda_var = 0.1)[1:3, 1:3], 3)
#'
#' # Wide data: 30 observations of 200 variables. The sample covariance
#' # matrix is singular; the shrunk one is well conditioned.
#' set.seed(1)
#' x <- matrix(rnorm(30 * 200, sd = 2), 30)
#' s <- cov_shrink(x)
#' kappa(s, exact = TRUE)
#' @export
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
                         diagonal = estimates$variances$v, names = colnames(cor$x))
  attributes(s) <- c(attributes(s), estimates$attributes, rows_used(prepared$cor, na.rm))
  s
}

#' Inverse of the shrunk covariance matrix
#'
#' The precision matrix \eqn{S^{*-1} = D^{-1} R^{*-1} D^{-1}}, the inverse of
#' [cov_shrink()]'s matrix, with the same arguments; for fewer observations
#' than variables, through an \eqn{n \times n}{n x n} solve rather than the
#' inverse of a \eqn{p \times p}{p x p} matrix.
#'
#' With \eqn{B = W^{1/2} Z} (the standardised columns \eqn{Z} of `x`, each
#' row times the square root of its weight), the sample correlation matrix is
#' \eqn{R = h_1 B^T B}, of rank below \eqn{n}. For \eqn{\lambda > 0} the
#' Woodbury identity gives
#' \deqn{R^{*-1} = \frac{1}{\lambda}\left(I - c B^T K^{-1} B\right),\quad
#'   K = \lambda I_n + c B B^T,\quad c = h_1 (1 - \lambda),}{R*^-1 = (I - c
#'   B' K^-1 B) / lambda,  K = lambda I_n + c B B',  c = h1 (1 - lambda),}
#' so with fewer observations than variables the only factorisation is the
#' Cholesky factorisation of the \eqn{n \times n}{n x n} matrix \eqn{K}, and
#' the time is \eqn{O(n^2 p + n p^2)}{O(n^2 p + n p^2)} rather than the
#' \eqn{O(p^3)}{O(p^3)} of `solve(cov_shrink(x))`. With at least as many
#' observations as variables, the Cholesky factorisation of the
#' \eqn{p \times p}{p x p} matrix \eqn{R^*} is the cheaper route, and is the
#' one taken. Either way the result is the matrix `solve(cov_shrink(x, ...))`
#' gives, to rounding, and no more than one \eqn{p \times p}{p x p} matrix is
#' held at once beyond copies of the data.
#'
#' With `lambda = 1`, \eqn{R^* = I} and the result is the diagonal matrix of
#' the reciprocal shrunk variances: with `lambda_var = 1` too, one over the
#' target. With `lambda = 0` and no more observations than variables there is
#' no inverse, and that is an error, as is any matrix that is singular in
#' double precision (a reciprocal condition number below
#' `.Machine$double.eps`, as [solve()] has it), and shrunk variances of 0
#' (`lambda_var = 1` with `target = 0`).
#'
#' @inheritParams cov_shrink
#' @return A symmetric \eqn{p \times p}{p x p} matrix, with the column names
#'   of `x` as its dimnames and the attributes of [cov_shrink()]'s result.
#' @seealso [cov_shrink_solve()] for the inverse times a matrix, without
#'   forming the inverse; [pcor_shrink()] for partial correlations.
#' @examples
#' omega <- precision_shrink(longley)
#' all.equal(omega, solve(cov_shrink(longley)), check.attributes = FALSE)
#' attr(omega, "lambda")
#'
#' # Wide data: 40 observations of 1000 variables. An n x n solve, not a
#' # 1000 x 1000 one.
#' set.seed(1)
#' x <- matrix(rnorm(40 * 1000), 40)
#' omega <- precision_shrink(x, lambda = 0.5, lambda_var = 0.5)
#' dim(omega)
#' range(diag(omega))
#' @export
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
                             diagonal = scaled_inverse_diagonal(inverse, estimates$lambda) /
                               inverse$t / v,
                             names = colnames(prepared$cor$x))
  check_precision_diagonal(omega, v)
  attributes(omega) <- c(attributes(omega), estimates$attributes,
                         rows_used(prepared$cor, na.rm))
  omega
}

#' Shrunk partial correlations
#'
#' The partial correlation of every pair of columns of `x` given all the
#' others, from the inverse \eqn{\Omega}{Omega} of the shrunk correlation
#' matrix: \eqn{-\Omega_{jk} / \sqrt{\Omega_{jj} \Omega_{kk}}}{-Omega_jk /
#' sqrt(Omega_jj Omega_kk)} off the diagonal, 1 on it.
#'
#' Partial correlations are what gene networks and other graphical models are
#' read from: a partial correlation of 0 says that two variables are
#' independent given the rest (for normal data). The sample correlation
#' matrix has no inverse when there are fewer observations than variables;
#' [cor_shrink()]'s matrix, for any \eqn{\lambda > 0}, has one, computed as
#' [precision_shrink()] computes it, through an \eqn{n \times n}{n x n} solve
#' when \eqn{n < p}. The variances cancel, so only the correlations'
#' intensity matters: the result is the same for [precision_shrink()]'s
#' matrix, with any shrunk variances.
#'
#' With `lambda = 1` the result is the identity. With `lambda = 0` and no
#' more observations than variables there is no inverse, and that is an
#' error.
#'
#' @inheritParams cor_shrink
#' @return A symmetric \eqn{p \times p}{p x p} matrix with unit diagonal, the
#'   column names of `x` as its dimnames, and the attribute `"lambda"`; with
#'   `na.rm = TRUE`, also `"n_used"` (see [corlambda()]).
#' @seealso [precision_shrink()], [cor_shrink()]; `vignette("veltrum")` for a
#'   worked example on a network of known structure.
#' @examples
#' round(pcor_shrink(longley)[1:4, 1:4], 3)
#'
#' # The same from the inverse of the shrunk covariance matrix.
#' omega <- solve(cov_shrink(longley))
#' all.equal(pcor_shrink(longley), -cov2cor(omega) + 2 * diag(7),
#'           check.attributes = FALSE)
#'
#' # A chain: each variable depends on the one before it alone, so only
#' # neighbours have a partial correlation.
#' set.seed(1)
#' x <- matrix(rnorm(60 * 8), 60)
#' for (j in 2:8) x[, j] <- x[, j] + 0.8 * x[, j - 1]
#' round(pcor_shrink(x), 2)
#' @export
pcor_shrink <- function(x, weights = NULL, lambda = NULL, na.rm = FALSE) {
  estimate <- correlation_estimate(x, weights, lambda, na.rm)
  prepared <- estimate$prepared
  lambda <- estimate$lambda
  inverse <- correlation_inverse(prepared, lambda)
  f <- inverse$f
  # -Q_jk / sqrt(Q_jj Q_kk) for Q = R*^-1, in which the common 1 / t cancels.
  q <- scaled_inverse_diagonal(inverse, lambda)
  pcor <- symmetric_product(f / down_columns(sqrt(q), nrow(f)), -inverse$s, diagonal = 1,
                            names = colnames(prepared$x))
  attributes(pcor) <- c(attributes(pcor), list(lambda = lambda), rows_used(prepared, na.rm))
  pcor
}

#' Solve with the shrunk covariance matrix
#'
#' \eqn{S^{*-1} b}{S*^-1 b}, the inverse of [cov_shrink()]'s matrix times `b`,
#' as `solve(cov_shrink(x, ...), b)` would give it, without forming any
#' \eqn{p \times p}{p x p} matrix when there are fewer observations than
#' variables: this is what classifiers, Mahalanobis distances and portfolio
#' weights need, and it is within reach for \eqn{p} far too large for the
#' matrix itself (at \eqn{p = 100000} that would take 80 GB).
#'
#' With fewer observations \eqn{n} than variables \eqn{p}, the product is
#' taken through the Woodbury identity described in [precision_shrink()]: one
#' Cholesky factorisation of an \eqn{n \times n}{n x n} matrix and products
#' with the \eqn{n \times p}{n x p} data, in time
#' \eqn{O(n^2 p + n p k)}{O(n^2 p + n p k)} and memory
#' \eqn{O(n p + p k)}{O(n p + p k)} for a \eqn{p \times k}{p x k} matrix
#' `b`. With at least as many observations as variables, two triangular
#' solves with the Cholesky factor of the \eqn{p \times p}{p x p} matrix
#' \eqn{R^*}, which is then no larger than the data. Estimating `lambda` takes
#' longer than all of that, \eqn{O(n p^2)}{O(n p^2)}, though in memory that
#' does not grow with \eqn{p} ([corlambda()]); give it to skip that.
#'
#' The same cases as for [precision_shrink()] are errors: `lambda = 0` with
#' no more observations than variables, a matrix singular in double
#' precision, and shrunk variances of 0.
#'
#' @inheritParams cov_shrink
#' @param b A numeric vector with one value per column of `x`, or a numeric
#'   matrix with one row per column of `x` (any number of columns), without
#'   missing or infinite values.
#' @return For a matrix `b`, a matrix of its shape, with the column names of
#'   `x` as its row names and those of `b` as its column names; for a vector,
#'   a vector named after the columns of `x`. Either carries the attributes of
#'   [cov_shrink()]'s result.
#' @seealso [precision_shrink()] for the inverse itself.
#' @examples
#' b <- diag(7)[, 1:2]
#' all.equal(cov_shrink_solve(longley, b), solve(cov_shrink(longley), b),
#'           check.attributes = FALSE)
#'
#' # Two groups of 20 observations of 5000 variables, the second shifted in
#' # its first 50: the direction that separates them (a linear discriminant),
#' # without a 5000 x 5000 matrix. Intensities given skip their estimation,
#' # the longest part of the call.
#' set.seed(1)
#' p <- 5000
#' x <- matrix(rnorm(40 * p), 40)
#' group <- rep(1:2, each = 20)
#' x[group == 2, 1:50] <- x[group == 2, 1:50] + 1
#' centred <- x - rbind(colMeans(x[group == 1, ]), colMeans(x[group == 2, ]))[group, ]
#' direction <- cov_shrink_solve(centred, colMeans(x[group == 2, ]) - colMeans(x[group == 1, ]),
#'                               lambda = 0.9, lambda_var = 0.5)
#' # The shifted variables weigh most.
#' c(shifted = mean(abs(direction[1:50])), others = mean(abs(direction[-(1:50)])))
#' @export
cov_shrink_solve <- function(x, b, weights = NULL, lambda = NULL, lambda_var = NULL,
                             target = NULL, na.rm = FALSE) {
  # Given lambda, only W^(1/2) Z is built from the standardised columns, not Z itself.
  prepared <- prepare_covariance(x, weights, na.rm, standardised = is.null(lambda))
  column_names <- colnames(prepared$var$x)
  used <- rows_used(prepared$var, na.rm)
  # Checked before lambda is estimated, which takes far longer than anything else here.
  rhs <- right_hand_side(b, ncol(prepared$var$x))
  estimates <- covariance_estimates(prepared, lambda, lambda_var, target)
  v <- check_invertible_variances(estimates$variances, prepared$var)
  # The centred columns are not read past the intensities: dropped, their n x p storage can be
  # reused while the factors of the solve are made.
  prepared$var$x <- NULL
  inverse <- correlation_inverse(prepared$cor, estimates$lambda, factor = FALSE)
  d <- sqrt(estimates$variances$scaled)
  y <- inverse_times(inverse, rhs$b / d) / d
  y <- times_power_of_two(y, 2 * prepared$var$scale)
  if (!all(is.finite(range(y, 0)))) {
    stop("the solution is beyond double range: some of its values are too large for doubles",
         call. = FALSE)
  }
  dimnames(y) <- list(column_names, colnames(rhs$b))
  if (rhs$vector) y <- y[, 1]
  attributes(y) <- c(attributes(y), estimates$attributes, used)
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
  d <- dim(if (is.null(prepared$x)) prepared$b else prepared$x)
  if (lambda == 1) return(list(a = 1, s = 0, t = 1, f = matrix(0, 0, d[2])))
  if (lambda == 0 && d[1] <= d[2]) {
    stop(sprintf(paste("lambda = 0 leaves the sample covariance matrix, which has no inverse:",
                       "from %d observations of %d variables its rank is below %d. Give a",
                       "lambda above 0, or NULL to estimate it"), d[1], d[2], d[2]),
         call. = FALSE)
  }
  h1 <- bias_factor(prepared$w)
  if (d[1] < d[2]) {
    b <- weighted_standardised(prepared)
    k <- (h1 * (1 - lambda)) * tcrossprod(b)
    diagonal <- diagonal_positions(d[1])
    k[diagonal] <- k[diagonal] + lambda
    u <- positive_definite_factor(k, lambda)
    return(list(a = 1, s = -h1 * (1 - lambda), t = lambda, f = backsolve(u, b, transpose = TRUE)))
  }
  u <- positive_definite_factor(shrunk_correlations(prepared, lambda), lambda)
  list(a = 0, s = 1, t = 1, u = u, f = if (factor) backsolve(u, diag(d[2]), transpose = TRUE))
}

# t times the diagonal of R*^-1, which is positive unless rounding has taken all its digits.
scaled_inverse_diagonal <- function(inverse, lambda) {
  q <- inverse$a + inverse$s * colSums(inverse$f * inverse$f)
  if (!all(q > 0)) singular_shrunk_matrix(lambda)
  q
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
# The condition number of K (Woodbury) is that of R* itself: the weighted centring leaves B of
# rank below n, so both have lambda as their smallest eigenvalue, and both the same largest.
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
  diagonal <- omega[diagonal_positions(p)]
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
  refuse_matrix_object(b, "b")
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
