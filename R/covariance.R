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
#' @param lambda Optional shrinkage intensity for the correlations, a single
#'   number from 0 to 1. By default the one [corlambda()] computes.
#' @param lambda_var Optional shrinkage intensity for the variances, a single
#'   number from 0 to 1. By default the one [varlambda()] computes for
#'   `target`.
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
  fit <- as_fit(x, c("cor", "var"), weights, lambda, lambda_var, target, na.rm)
  cor <- fit$cor
  # D R* D, with D on the prepared variances' scale inside the product (where the data's own
  # variances might underflow in it) and the data's outside.
  variances <- fit_variances(fit)
  d <- sqrt(variances$scaled)
  h <- weighted_standardised(cor) * down_columns(d, fit$n_used)
  s <- symmetric_product(h, c(bias_factor(cor$w), 1 - fit$lambda, data_scale_factors(variances)),
                         diagonal = fit_variances(fit)$v, names = names(fit$location))
  attributes(s) <- c(attributes(s), covariance_attributes(fit), rows_used(fit))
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
#' no inverse, and that is an error, as are shrunk variances of 0
#' (`lambda_var = 1` with `target = 0`).
#'
#' @section Accuracy:
#' No answer through the inverse (this one, [cov_shrink_solve()],
#' [pcor_shrink()], and from a fit [solve()], [determinant()],
#' [mahalanobis_shrink()], [logLik()], [whiten_shrink()] and
#' [cor_shrink_power()]) is given where it would be off by more than 1e-6:
#' relatively, its largest error against its largest value, or absolutely for
#' a log-determinant. Each answer is judged on its own, by the change that one
#' rounding of the matrix factorised (each entry \eqn{m_{ij}}{m_ij} moved by
#' \eqn{\epsilon \sqrt{m_{ii} m_{jj}}}{eps sqrt(m_ii m_jj)}, \eqn{\epsilon}{eps}
#' being `.Machine$double.eps`, the size of what forming and factorising it
#' leaves) would make in it, to first order, beside the rounding of its last
#' sum where that cancels. So an answer that lies in the directions where
#' \eqn{R^*} is nearly singular is refused where one outside them, from the
#' same fit, is not. For \eqn{n < p} the matrix factorised is
#' \eqn{K_1 = \lambda I + c B_1 B_1^T}{K_1 = lambda I + c B_1 B_1'}, of size
#' \eqn{n - 1}: \eqn{B_1} is \eqn{B} in a basis whose dropped direction,
#' \eqn{W^{1/2} 1}{sqrt(w)}, the weighted centring makes orthogonal to every
#' column of \eqn{B} (the columns are centred twice where once would leave
#' them measurably off, on data far from 0), so that
#' \eqn{R^* = \lambda I + c B_1^T B_1}{R* = lambda I + c B_1'B_1} exactly; for
#' \eqn{n \ge p}, \eqn{R^*} itself. A refusal says what the error was
#' estimated at, and the reciprocal condition number of the matrix factorised
#' in the 1-norm (exact up to 1500 rows, Hager's estimate beyond); a matrix
#' whose Cholesky factorisation fails is the extreme case, of a reciprocal
#' condition number of about 0. Against answers computed in 256 bits over
#' shapes, data (independent, nearly collinear, with a duplicated column,
#' centred on 0 and on 1e8) and intensities from 1e-2 to 1e-16, under the
#' reference BLAS and OpenBLAS, this gave no answer off by more than 1e-6, and
#' about 1 in 20 refusals were of answers that would have been within it.
#'
#' The last bits of this and every matrix answer depend on the BLAS and LAPACK
#' that R uses, through which they are computed; \eqn{\lambda}, \eqn{\lambda_{var}},
#' the location and the shrunk variances do not.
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
  fit <- as_fit(x, c("cor", "var", "factor"), weights, lambda, lambda_var, target, na.rm)
  v <- check_invertible_variances(fit)
  inverse <- correlation_inverse(fit)
  f <- factor_matrix(inverse)
  q <- judged_inverse_diagonal(fit, inverse, f, "the precision matrix")
  # D^-1 R*^-1 D^-1: off the diagonal, s / t times the products of the columns of F / D.
  d <- sqrt(fit_variances(fit)$scaled)
  omega <- symmetric_product(f / down_columns(d, nrow(f)),
                             c(inverse$s / inverse$t, data_scale_factors(fit_variances(fit), -2)),
                             diagonal = q / inverse$t / v, names = names(fit$location))
  check_precision_diagonal(omega, v)
  attributes(omega) <- c(attributes(omega), covariance_attributes(fit), rows_used(fit))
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
  fit <- as_fit(x, c("cor", "factor"), weights = weights, lambda = lambda, na.rm = na.rm)
  inverse <- correlation_inverse(fit)
  f <- factor_matrix(inverse)
  # -Q_jk / sqrt(Q_jj Q_kk) for Q = R*^-1, in which the common 1 / t cancels.
  q <- judged_inverse_diagonal(fit, inverse, f, "the partial correlation matrix")
  pcor <- symmetric_product(f / down_columns(sqrt(q), nrow(f)), -inverse$s, diagonal = 1,
                            names = names(fit$location))
  attributes(pcor) <- c(attributes(pcor), list(lambda = fit$lambda), rows_used(fit))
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
#' no more observations than variables, an inverse that would be inaccurate
#' (judged as there), and shrunk variances of 0.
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
  rhs <- NULL
  fit <- as_fit(x, c("cor", "var", "factor"), weights, lambda, lambda_var, target, na.rm,
                check_columns = function(p) rhs <<- right_hand_side(b, p))
  y <- covariance_solve(fit, rhs$b)
  dimnames(y) <- list(names(fit$location), colnames(rhs$b))
  if (rhs$vector) y <- y[, 1]
  attributes(y) <- c(attributes(y), covariance_attributes(fit), rows_used(fit))
  y
}

# S*^-1 y = D^-1 R*^-1 D^-1 y for a p x k matrix y, without dimnames.
covariance_solve <- function(fit, y) {
  check_invertible_variances(fit)
  variances <- fit_variances(fit)
  d <- sqrt(variances$scaled)
  inverse <- correlation_inverse(fit)
  y <- y / d
  solved <- inverse_solve(inverse, y)
  judge_accuracy(fit, relative_change(solved$change, column_norms(solved$r)), "the solution",
                 inverse$rcond)
  y <- to_data_scale(variances, solved$r / d, -2)
  if (length(y) && !all_finite(y)) {
    stop("the solution is beyond double range: some of its values are too large for doubles",
         call. = FALSE)
  }
  y
}

# What every covariance estimate says of how it was made.
covariance_attributes <- function(fit) {
  list(lambda = fit$lambda, lambda_var = fit$lambda_var, target = fit$target)
}

# ---- The inverse of the shrunk correlation matrix -----------------------------------------

# R*^-1 = (a I + s F'F) / t, from the factor the fit holds (correlation_factor()):
# - with fewer rows than columns (Woodbury, K_1 = lambda I + c B_1 B_1' = U'U,
#   c = h1 (1 - lambda), B_1 = B in the centred basis), R*^-1 = (I - c B_1' K_1^-1 B_1) / lambda:
#   a = 1, s = -c, t = lambda and F = U^-T B_1, (n - 1) x p, which products go through B and U
#   without forming;
# - with at least as many (Cholesky of the p x p R* = U'U, no larger than B), R*^-1 =
#   U^-1 U^-T: a = 0, s = 1, t = 1 and F = U^-T;
# - for lambda = 1, R* = I: a = 1, s = 0, t = 1 and F has no rows.
# A fit without an inverse raises here the error its factorisation gave. With fewer rows than
# columns it holds the prepared columns `cor`, the centred `basis`, and B itself, `b`, where
# `whole`: an answer that takes B a few columns at a time does without that n x p copy.
correlation_inverse <- function(fit, whole = TRUE) {
  p <- length(fit$location)
  lambda <- fit$lambda
  if (lambda == 1) return(list(a = 1, s = 0, t = 1, p = p, rcond = 1))
  cholesky <- settle(fit$factor$cholesky)
  if (is.null(fit$factor$gram)) {
    # R* has 1 on its diagonal.
    return(list(a = 0, s = 1, t = 1, u = cholesky$u, rcond = cholesky$rcond, p = p,
                diagonal = rep(1, p)))
  }
  c <- bias_factor(fit$cor$w) * (1 - lambda)
  gram <- fit$factor$gram
  list(a = 1, s = -c, t = lambda, u = cholesky$u, rcond = cholesky$rcond,
       b = if (whole) weighted_standardised(fit$cor), cor = fit$cor, basis = fit$factor$basis,
       p = p, gram = gram, diagonal = lambda + c * diag(gram))
}

# ---- How accurate an answer through the inverse is ------------------------------------------

# Each answer is judged by the change that one rounding of the matrix factorised (K_1 or R*,
# entries m_ij) would make in it, to first order: eps sqrt(m_ii m_jj) in each entry, with the
# signs of sign_probe(), as large as what forming and factorising the matrix leaves
# (Cholesky's backward error is of that size, entry by entry). It finds the answer's own
# sensitivity, wherever it lies: an answer in the directions where R* is nearly singular is
# changed by as much as its rounding error is, and one outside them is not. Beside it, the
# rounding of what the answer adds or subtracts last is counted where that can cancel.

# A fixed pattern of signs E, symmetric, the same on every call and machine, that stands for
# the signs of rounding errors: E = (S_1 S_2' + S_2 S_1') / sqrt(2 k) for two size x k matrices
# of signs, each a hash of its row and column, so that it follows no direction of the data.
# Its entries are of size 1, as those of a matrix of independent signs are, and a product with
# it costs O(size k). No random numbers are drawn: the session's stream is the user's.
sign_probe <- function(size) {
  signs <- function(first) {
    i <- rep(seq_len(size), probe_rank)
    j <- rep(first - 1 + seq_len(probe_rank), each = size)
    h <- (i * 2654435761 + j * 40503) %% 2147483647
    h <- (h * 16807) %% 2147483647
    h <- (h * 16807) %% 2147483647
    matrix(ifelse(h < 1073741824, -1, 1), size)
  }
  list(s1 = signs(1), s2 = signs(probe_rank + 1))
}
probe_rank <- 8

# E x for the pattern of sign_probe().
pattern_times <- function(probe, x) {
  (probe$s1 %*% crossprod(probe$s2, x) + probe$s2 %*% crossprod(probe$s1, x)) / sqrt(2 * probe_rank)
}

# That rounding of the matrix factorised, eps sqrt(m_ii m_jj) E_ij, times x; from its diagonal.
rounding_times <- function(diagonal, x) {
  s <- sqrt(diagonal)
  .Machine$double.eps * s * pattern_times(sign_probe(length(diagonal)), s * x)
}

# m^-1 z through the factor of the matrix factorised, m = U'U.
factorised_solve <- function(inverse, z) {
  backsolve(inverse$u, backsolve(inverse$u, z, transpose = TRUE))
}

# The change of R*^-1 y, a 2-norm a column, for that rounding dm of the matrix factorised, where
# `t` is m^-1 applied to what the factor was applied to. Through the p x p factor, R*^-1 y = t
# changes by R*^-1 dm t. Through the n x n one, R*^-1 y = (y - c B_1' t) / lambda with
# t = K_1^-1 B_1 y changes by (c / lambda) B_1' K_1^-1 dm t, whose length is taken through the
# Gram matrix; and y - c B_1' t, nearly 0 in the data's directions where lambda is small, is
# rounded to eps times y and c B_1' t: `y_norms`, the norms of y, stand for both.
inverse_change <- function(inverse, t, y_norms = NULL) {
  h <- factorised_solve(inverse, rounding_times(inverse$diagonal, t))
  if (is.null(inverse$basis)) return(column_norms(h))
  (abs(inverse$s) * sqrt(pmax(colSums(h * (inverse$gram %*% h)), 0)) +
     2 * .Machine$double.eps * y_norms) / inverse$t
}

# The largest of the changes against the largest of the answers' norms.
relative_change <- function(change, norms) {
  if (!length(change)) return(0)
  max(change) / max(norms)
}

# The 2-norm of each column.
column_norms <- function(m) sqrt(colSums(m * m))

# Whether the products with R*^-1 are sums over the columns, B'(...) B and I, that can be taken
# a few columns at a time: all but those through the p x p factor.
split_by_columns <- function(inverse) is.null(inverse$u) || !is.null(inverse$cor)

# F y and F itself. `by` is B y where it is already made, n x k: F y = U^-T (B y)_1.
factor_times <- function(inverse, y, by = NULL) {
  if (is.null(inverse$u)) return(matrix(0, 0, ncol(y)))
  if (is.null(inverse$basis)) return(backsolve(inverse$u, y, transpose = TRUE))
  backsolve(inverse$u, in_centred_basis(inverse$basis, by %||% (inverse$b %*% y)),
            transpose = TRUE)
}

factor_matrix <- function(inverse) {
  if (is.null(inverse$u)) return(matrix(0, 0, inverse$p))
  if (is.null(inverse$basis)) return(backsolve(inverse$u, diag(inverse$p), transpose = TRUE))
  backsolve(inverse$u, in_centred_basis(inverse$basis, inverse$b), transpose = TRUE)
}

# R*^-1 y for a p x k matrix y, as `r`, and `change`, what a rounding of the matrix factorised
# would change it by (inverse_change()).
inverse_solve <- function(inverse, y) {
  if (is.null(inverse$u)) return(list(r = y, change = numeric(0)))
  t <- factorised_solve(inverse, if (is.null(inverse$basis)) y else {
    in_centred_basis(inverse$basis, inverse$b %*% y)
  })
  if (is.null(inverse$basis)) return(list(r = t, change = inverse_change(inverse, t)))
  r <- (y + inverse$s * crossprod(inverse$b, from_centred_basis(inverse$basis, t))) / inverse$t
  list(r = r, change = inverse_change(inverse, t, column_norms(y)))
}

# t times the diagonal of R*^-1 from F, and the judgement of the inverse `what`: its columns are
# R*^-1 I, and the diagonal is a lower bound of their norms. Through the p x p factor, the
# columns judged are those of the largest diagonal values, where the inverse is the most
# sensitive; through the n x n one, all of them, which costs about as much as F.
judged_inverse_diagonal <- function(fit, inverse, f, what) {
  q <- inverse$a + inverse$s * colSums(f * f)
  if (!all(q > 0)) {
    judge_accuracy(fit, Inf, what, inverse$rcond)
  } else if (!is.null(inverse$u)) {
    if (is.null(inverse$basis)) {
      j <- order(q, decreasing = TRUE)[seq_len(min(length(q), probed_columns))]
      change <- inverse_change(inverse, backsolve(inverse$u, f[, j, drop = FALSE]))
    } else {
      change <- inverse_change(inverse, backsolve(inverse$u, f), rep(1, ncol(f)))
    }
    judge_accuracy(fit, relative_change(change, q / inverse$t), what, inverse$rcond)
  }
  q
}
probed_columns <- 8

# The shrunk variances on the data's scale, none of them 0: with lambda_var = 1 and target 0
# every one is, and D has no inverse.
check_invertible_variances <- function(fit) {
  variances <- fit_variances(fit)
  zero <- which(!(variances$v > 0))
  if (length(zero)) {
    stop(sprintf(paste("the shrunk covariance matrix has no inverse: %s (lambda_var = %s,",
                       "target = %s)"),
                 columns_are(named_columns(fit), zero, "of shrunk variance 0"),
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
