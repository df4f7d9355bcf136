# The answers that only a fit gives: the determinant, distances, the likelihood, whitening and
# the powers of R*. With fewer rows than columns none forms a p x p matrix: each goes through the
# n x p columns and the n x n matrices the fit holds.

#' Inverse of a shrinkage fit, or a solve with it
#'
#' `solve(fit)` is the precision matrix \eqn{S^{*-1}}, exactly what
#' [precision_shrink()] gives for the fit; `solve(fit, b)` is
#' \eqn{S^{*-1} b}{S*^-1 b}, exactly what [cov_shrink_solve()] gives, in time
#' \eqn{O(n p k)}{O(n p k)} for a \eqn{p \times k}{p x k} matrix `b` once the
#' fit is made, and without any \eqn{p \times p}{p x p} matrix for
#' \eqn{n < p}.
#'
#' @param a A fit from [shrinkage()].
#' @param b Optional: a numeric vector with one value per column of the data,
#'   or a matrix with one row per column.
#' @param ... Unused.
#' @return As for [precision_shrink()] or [cov_shrink_solve()].
#' @seealso [shrinkage()]
#' @examples
#' fit <- shrinkage(longley)
#' all.equal(solve(fit), solve(cov_shrink(fit)))
#' solve(fit, rep(1, 7))
#' @export
solve.veltrum_shrinkage <- function(a, b, ...) {
  if (missing(b)) precision_shrink(a) else cov_shrink_solve(a, b)
}

#' Log-determinant of the shrunk covariance matrix
#'
#' \eqn{\log \det S^*}{log det S*}, in base R's `"det"` form, as
#' `determinant(cov_shrink(x))` gives it, from the fit alone.
#'
#' \eqn{\log \det S^* = \sum_j \log v^*_j + \log \det R^*}{log det S* =
#' sum_j log v*_j + log det R*}. With fewer observations than variables the
#' matrix determinant lemma gives
#' \deqn{\log \det R^* = (p - n) \log \lambda + \log \det(\lambda I_n + c B
#'   B^T),}{log det R* = (p - n) log lambda + log det(lambda I_n + c B B'),}
#' the last from the Cholesky factor of that \eqn{n \times n}{n x n} matrix,
#' which the fit holds: \eqn{O(n + p)}{O(n + p)} once the fit is made. With at
#' least as many observations as variables, the Cholesky factor of the
#' \eqn{p \times p}{p x p} matrix \eqn{R^*}, which the fit also holds. The
#' sum is taken in logarithms, so it is finite wherever the matrix is not
#' singular, however large or small its determinant.
#'
#' With `lambda = 0` and no more observations than variables the matrix is
#' singular and the logarithm is `-Inf`; a matrix that is singular in double
#' precision is the error that [precision_shrink()] gives.
#'
#' @param x A fit from [shrinkage()].
#' @param logarithm If `TRUE` (the default), the logarithm of the modulus.
#' @param ... Unused.
#' @return A list of class `"det"` with elements `modulus` (with attribute
#'   `"logarithm"`) and `sign` (always 1: the matrix is positive definite).
#' @seealso [logLik.veltrum_shrinkage()], [shrinkage()]
#' @examples
#' fit <- shrinkage(longley)
#' determinant(fit)$modulus
#' determinant(cov_shrink(longley))$modulus
#' @export
determinant.veltrum_shrinkage <- function(x, logarithm = TRUE, ...) {
  check_fit(x, "x")
  logarithm <- check_flag(logarithm, "logarithm")
  modulus <- log_determinant(x)
  if (!logarithm) modulus <- exp(modulus)
  structure(list(modulus = structure(modulus, logarithm = logarithm), sign = 1L), class = "det")
}

#' Mahalanobis distances under the shrunk covariance matrix
#'
#' The squared distance of each row \eqn{y_i} of `newdata` from the fitted
#' location \eqn{m} (the weighted means of the columns) under \eqn{S^*}:
#' \eqn{(y_i - m)^T S^{*-1} (y_i - m)}{(y_i - m)' S*^-1 (y_i - m)}, as
#' `stats::mahalanobis(newdata, fit_location, cov_shrink(x))` gives it, where
#' `fit_location` is the weighted column means of the rows used.
#'
#' With \eqn{u_i = D^{-1} (y_i - m)} and \eqn{n < p}, the Woodbury form of
#' [precision_shrink()] gives \eqn{u_i^T R^{*-1} u_i = (\|u_i\|^2 - c \|U^{-T}
#' B u_i\|^2) / \lambda}{u_i' R*^-1 u_i = (|u_i|^2 - c |U^-T B u_i|^2) /
#' lambda}, with \eqn{K = U^T U}{K = U'U} the factor the fit holds: time
#' \eqn{O(m n p)}{O(m n p)} for \eqn{m} rows, and memory of a few tens of MB
#' beyond `newdata` and an \eqn{n \times m}{n x m} matrix: both sums are taken a
#' tile of rows and columns at a time. With \eqn{n \ge p}, two triangular
#' solves with the Cholesky factor of \eqn{R^*}, \eqn{O(m p^2)}{O(m p^2)}, a
#' block of whole rows at a time.
#'
#' @param fit A fit from [shrinkage()].
#' @param newdata A numeric matrix or data frame with the fit's columns (by
#'   position; where both have column names, they must be the same, in the
#'   same order), without missing or infinite values; or a `DelayedMatrix`,
#'   read by blocks (see [data-on-disk]). By default the rows the
#'   fit was made from (those used: of positive weight and complete).
#' @return A numeric vector of squared distances, one per row, named after the
#'   row names of a matrix `newdata`.
#' @seealso [logLik.veltrum_shrinkage()], [whiten_shrink()], [shrinkage()]
#' @examples
#' fit <- shrinkage(longley)
#' d2 <- mahalanobis_shrink(fit)
#' all.equal(d2, mahalanobis(longley, colMeans(longley), cov_shrink(fit)),
#'           check.attributes = FALSE)
#'
#' # Wide data: distances of new samples, no 5000 x 5000 matrix.
#' set.seed(1)
#' x <- matrix(rnorm(30 * 5000), 30)
#' fit <- shrinkage(x)
#' summary(mahalanobis_shrink(fit, matrix(rnorm(10 * 5000), 10)))
#' @export
mahalanobis_shrink <- function(fit, newdata = NULL) {
  check_fit(fit)
  inverse <- correlation_inverse(fit, whole = FALSE)
  rows <- normalised_rows(fit, newdata)
  d2 <- quadratic_forms(fit, inverse, rows)
  names(d2) <- rows$names
  d2
}

#' Log-likelihood of rows under the shrunk normal model
#'
#' The Gaussian log-likelihood of the rows of `newdata` under
#' \eqn{N(m, S^*)}, the fitted location and the shrunk covariance matrix:
#' \deqn{\sum_i -\frac{1}{2}\left(p \log 2\pi + \log \det S^* + d_i^2\right)}{sum_i
#'   -(p log(2 pi) + log det S* + d_i^2) / 2}
#' with \eqn{d_i^2} the squared Mahalanobis distances of
#' [mahalanobis_shrink()] and the log-determinant of
#' [determinant.veltrum_shrinkage()]; the sum of
#' `log(dnorm())`-style densities written out, and scikit-learn's `score()`
#' times the number of rows. Time \eqn{O(m n p)}{O(m n p)} for \eqn{m} rows
#' and \eqn{n < p}.
#'
#' Held-out rows are what it is for: comparing fits of different intensities
#' by the likelihood they give new data. On the fitted rows it rewards the
#' smallest intensity, as any in-sample likelihood does.
#'
#' @param object A fit from [shrinkage()].
#' @param newdata As for [mahalanobis_shrink()]; by default the fitted rows.
#' @param ... Unused.
#' @return An object of class `"logLik"` with attributes `"nobs"`, the number
#'   of rows, and `"df"`, \eqn{2 p + 2}: the \eqn{p} means, the \eqn{p}
#'   variances and the two intensities. The correlations are not counted as
#'   parameters of their own, since they are the sample's scaled by
#'   \eqn{1 - \lambda}: shrinkage leaves no honest count of them, so `AIC()`
#'   of fits with different \eqn{p} compares little.
#' @seealso [mahalanobis_shrink()], [shrinkage()]
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 200), 60)
#' train <- 1:40
#' weak <- shrinkage(x[train, ], lambda = 0.1)
#' strong <- shrinkage(x[train, ], lambda = 0.9)
#' c(weak = logLik(weak, x[-train, ]), strong = logLik(strong, x[-train, ]))
#' @export
logLik.veltrum_shrinkage <- function(object, newdata = NULL, ...) {
  d2 <- mahalanobis_shrink(object, newdata)
  p <- length(object$location)
  value <- -0.5 * (length(d2) * (p * log(2 * pi) + log_determinant(object)) + sum(d2))
  structure(value, df = 2 * p + 2, nobs = length(d2), class = "logLik")
}

#' Whitening with the shrunk covariance matrix
#'
#' The rows of `newdata`, centred on the fitted location and multiplied by
#' \eqn{D^{-1} R^{*-1/2}}: the correlation-preserving whitening
#' \eqn{W = R^{*-1/2} D^{-1}}, which maps \eqn{S^*} to the identity
#' (\eqn{W S^* W^T = I}{W S* W' = I}) and, of all whitenings, keeps each
#' whitened variable most correlated with its own standardised original.
#' Row \eqn{i} of the result is \eqn{W (y_i - m)}{W (y_i - m)}, written as a
#' row.
#'
#' \eqn{R^{*-1/2}} is taken from [cor_shrink_power()]'s eigen-decomposition,
#' for \eqn{n < p} that of the \eqn{n \times n}{n x n} matrix \eqn{B B^T}{B
#' B'}: time \eqn{O(m n p + n^3)}{O(m n p + n^3)} for \eqn{m} rows, in two
#' passes over `newdata` a tile of rows and columns at a time, and memory of
#' the result plus a few tens of MB and two \eqn{n \times m}{n x m} matrices. With
#' \eqn{n \ge p},
#' \eqn{O(m p^2 + p^3)}{O(m p^2 + p^3)}.
#'
#' @inheritParams mahalanobis_shrink
#' @param filepath,name Where the result goes as an HDF5 dataset, as
#'   `HDF5Array::writeHDF5Array()` takes them (its defaults for the one left
#'   `NULL`): written a block at a time where the fit's data or `newdata` are
#'   on disk (see [data-on-disk]). By default (both `NULL`) the result is a
#'   matrix in memory.
#' @return A matrix of the shape of `newdata`, with the fit's column names; a
#'   `DelayedMatrix` on the HDF5 dataset where `filepath` or `name` is given.
#' @seealso [cor_shrink_power()], [mahalanobis_shrink()]
#' @examples
#' fit <- shrinkage(longley)
#' w <- whiten_shrink(fit)
#' # Its rows' squared lengths are the Mahalanobis distances.
#' all.equal(rowSums(w^2), mahalanobis_shrink(fit))
#' @export
whiten_shrink <- function(fit, newdata = NULL, filepath = NULL, name = NULL) {
  check_fit(fit)
  output <- if (!is.null(filepath) || !is.null(name)) list(filepath = filepath, name = name)
  power <- correlation_power(fit, -1 / 2)
  # The rows come times the power's own factor, which saves a pass over each block.
  rows <- normalised_rows(fit, newdata, power$factor)
  # Rows read by blocks are written by blocks where `output` says; a matrix in memory, whole.
  rows$output <- output
  out <- power$rows(rows)
  if (!on_disk(out)) out <- written_rows(out, output)
  dimnames(out) <- list(rows$names, names(fit$location))
  out
}

#' Real powers of the shrunk correlation matrix
#'
#' \eqn{R^{*\alpha} b}{R*^alpha b} for any real \eqn{\alpha}: \eqn{\alpha = -1}
#' is the solve with \eqn{R^*}, \eqn{-1/2} whitens (see [whiten_shrink()]),
#' \eqn{1/2} gives a square root to draw from the shrunk model, 1 the product.
#'
#' With \eqn{n < p} and \eqn{B B^T = V \Sigma^2 V^T}{B B' = V S^2 V'} the
#' eigen-decomposition of the \eqn{n \times n}{n x n} Gram matrix the fit
#' holds, \eqn{R^* = \lambda I + c B^T B}{R* = lambda I + c B'B} has the
#' eigenvalues \eqn{\lambda + c \sigma_k^2}{lambda + c s_k^2} along
#' \eqn{B^T v_k / \sigma_k}{B' v_k / s_k} and \eqn{\lambda} on the rest, so
#' \deqn{R^{*\alpha} b = \lambda^\alpha b + B^T V G V^T B b,\quad G =
#'   \mathrm{diag}\left(\frac{(\lambda + c \sigma_k^2)^\alpha -
#'   \lambda^\alpha}{\sigma_k^2}\right),}{R*^alpha b = lambda^alpha b + B' V G
#'   V' B b,  G = diag(((lambda + c s_k^2)^alpha - lambda^alpha) / s_k^2),}
#' in time \eqn{O(n^3 + n p k)}{O(n^3 + n p k)} for a
#' \eqn{p \times k}{p x k} matrix `b`, without any \eqn{p \times p}{p x p}
#' matrix. Directions of \eqn{B B^T}{B B'} with eigenvalue 0 (the weighted
#' centring leaves at least one) are no directions of \eqn{R^*} and are left
#' out. With \eqn{n \ge p}, the eigen-decomposition of the
#' \eqn{p \times p}{p x p} \eqn{R^*}, \eqn{O(n p^2 + p^3)}{O(n p^2 + p^3)}.
#'
#' A negative \eqn{\alpha} needs an inverse: `lambda = 0` with no more
#' observations than variables is then an error.
#'
#' @param fit A fit from [shrinkage()].
#' @param b A numeric vector with one value per column of the data, or a
#'   matrix with one row per column.
#' @param alpha The power, a single finite number.
#' @return For a matrix `b`, a matrix of its shape with the fit's column names
#'   as row names; for a vector, a named vector.
#' @seealso [whiten_shrink()], [cor_shrink()]
#' @examples
#' fit <- shrinkage(longley)
#' r <- cor_shrink(fit)
#' b <- diag(7)[, 1:2]
#' all.equal(cor_shrink_power(fit, b, 2), r %*% r %*% b, check.attributes = FALSE)
#' all.equal(cor_shrink_power(fit, b, -1), solve(r, b), check.attributes = FALSE)
#' @export
cor_shrink_power <- function(fit, b, alpha) {
  check_fit(fit)
  alpha <- check_power(alpha)
  rhs <- right_hand_side(b, length(fit$location))
  y <- correlation_power(fit, alpha)$columns(rhs$b)
  dimnames(y) <- list(names(fit$location), colnames(rhs$b))
  if (rhs$vector) y <- y[, 1]
  y
}
