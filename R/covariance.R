#' Shrunk covariance matrix
#'
#' The weighted covariance matrix of the columns of `x`, built from the shrunk
#' correlations and the shrunk variances: \eqn{S^* = D R^* D}{S* = D R* D},
#' where \eqn{R^* = (1 - \lambda) R + \lambda I}{R* = (1 - lambda) R + lambda I}
#' is [cor_shrink()]'s matrix and \eqn{D} the diagonal matrix of the square
#' roots of [var_shrink()]'s shrunk variances \eqn{v^*_j}{v*_j}. The
#' correlations are pulled towards 0 and the variances towards their common
#' target, each with its own intensity.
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
#'   `"n_used"` (see [corlambda()]). With `columns`, its block of those
#'   columns, \eqn{D_S R^*_{SS} D_S}{D_S R*_SS D_S}, made from them alone.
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
                       na.rm = FALSE, method = c("auto", "pairs", "crossprod"), columns = NULL) {
  refuse_square_on_disk(x, "cov_shrink()", columns)
  fit <- covariance_fit(x, weights, lambda, lambda_var, target, na.rm, method, missing(method),
                        columns = columns)
  j <- block_columns(columns, fit)
  at <- j %||% TRUE
  cor <- fit$cor
  # D R* D, with D on the prepared variances' scale inside the product (where the data's own
  # variances might underflow in it) and the data's outside.
  variances <- fit_variances(fit)
  d <- sqrt(variances$scaled)[at]
  h <- weighted_standardised(cor, j) * down_columns(d, fit$n_used)
  s <- symmetric_product(h, c(cor$h1, 1 - fit$lambda, data_scale_factors(variances)),
                         diagonal = variances$v[at], names = column_names(fit)[at])
  attributes(s) <- c(attributes(s), covariance_attributes(fit), rows_used(fit))
  s
}

#' Inverse of the shrunk covariance matrix
#'
#' The precision matrix
#' \eqn{S^{*-1} = D^{-1} R^{*-1} D^{-1}}{S*^-1 = D^-1 R*^-1 D^-1}, the inverse
#' of [cov_shrink()]'s matrix, with the same arguments; for fewer observations
#' than variables, through an \eqn{n \times n}{n x n} solve rather than the
#' inverse of a \eqn{p \times p}{p x p} matrix.
#'
#' With \eqn{B = W^{1/2} Z}{B = W^(1/2) Z} (the standardised columns \eqn{Z} of
#' `x`, each row times the square root of its weight), the sample correlation
#' matrix is \eqn{R = h_1 B^T B}{R = h_1 B'B}, of rank below \eqn{n}. For
#' \eqn{\lambda > 0} the Woodbury identity gives
#' \deqn{R^{*-1} = \frac{1}{\lambda}\left(I - c B^T K^{-1} B\right),\quad
#'   K = \lambda I_n + c B B^T,\quad c = h_1 (1 - \lambda),}{
#'   R*^-1 = (I - c B' K^-1 B) / lambda,
#'   K = lambda I_n + c B B',
#'   c = h_1 (1 - lambda),}
#' so with fewer observations than variables the only factorisation is the
#' Cholesky factorisation of the \eqn{n \times n}{n x n} matrix \eqn{K}, and
#' the time is \eqn{O(n^2 p + n p^2)}{O(n^2 p + n p^2)} rather than the
#' \eqn{O(p^3)}{O(p^3)} of `solve(cov_shrink(x))`. With at least as many
#' observations as variables, the Cholesky factorisation of the
#' \eqn{p \times p}{p x p} matrix \eqn{R^*}{R*} is the cheaper route, and is the
#' one taken. Either way the result is the matrix `solve(cov_shrink(x, ...))`
#' gives, to rounding, and no more than one \eqn{p \times p}{p x p} matrix is
#' held at once beyond copies of the data.
#'
#' With `lambda = 1`, \eqn{R^* = I}{R* = I} and the result is the diagonal
#' matrix of the reciprocal shrunk variances: with `lambda_var = 1` too, one
#' over the target. With `lambda = 0` and no more observations than variables
#' there is no inverse, and that is an error, as are shrunk variances of 0
#' (`lambda_var = 1` with `target = 0`).
#'
#' Given `columns` \eqn{S}, the result is the block
#' \eqn{S^{*-1}_{SS}}{S*^-1_SS} of the whole inverse, made from the columns
#' of the factor that \eqn{S} needs: for \eqn{n < p},
#' \deqn{R^{*-1}_{SS} = \frac{1}{\lambda}\left(I - c B_S^T K^{-1}
#'   B_S\right)}{
#'   R*^-1_SS = (I - c B_S' K^-1 B_S) / lambda}
#' with \eqn{B_S} the columns \eqn{S} of \eqn{B}, in time
#' \eqn{O(n^2 |S| + n |S|^2)}{O(n^2 |S| + n |S|^2)} once the fit is made
#' and without any \eqn{p \times p}{p x p} matrix; for \eqn{n \ge p}, from
#' the columns \eqn{S} of \eqn{U^{-T}}{U^-T}, \eqn{R^* = U^T U}{R* = U'U},
#' in \eqn{O(p^2 |S|)}{O(p^2 |S|)}. It is the block of the inverse, not the
#' inverse of the block: `precision_shrink(x, columns = S)` is
#' `solve(cov_shrink(x))[S, S]`, the precision of each column given all the
#' others, and neither `solve(cov_shrink(x, columns = S))` nor
#' `precision_shrink(x[, S])`, which leave the other columns out (the
#' latter with intensities estimated from \eqn{S} alone). A block is judged
#' for its accuracy on its own (see the section below).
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
#' \eqn{R^*}{R*} is nearly singular is refused where one outside them, from the
#' same fit, is not. For \eqn{n < p} the matrix factorised is
#' \eqn{K_1 = \lambda I + c B_1 B_1^T}{K_1 = lambda I + c B_1 B_1'}, of size
#' \eqn{n - 1}: \eqn{B_1} is \eqn{B} in a basis whose dropped direction,
#' \eqn{W^{1/2} 1}{sqrt(w)}, the weighted centring makes orthogonal to every
#' column of \eqn{B} (the columns are centred twice where once would leave
#' them measurably off, on data far from 0; for a fit with \eqn{K} groups, the
#' \eqn{K} directions \eqn{W^{1/2} 1_g}{sqrt(w) 1_g}, and size \eqn{n - K}),
#' so that
#' \eqn{R^* = \lambda I + c B_1^T B_1}{R* = lambda I + c B_1'B_1} exactly; for
#' \eqn{n \ge p}, \eqn{R^*}{R*} itself. A refusal says what the error was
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
#' that R uses, through which they are computed; \eqn{\lambda},
#' \eqn{\lambda_{var}}{lambda_var}, the location and the shrunk variances do
#' not.
#'
#' @inheritParams cov_shrink
#' @return A symmetric \eqn{p \times p}{p x p} matrix, with the column names
#'   of `x` as its dimnames and the attributes of [cov_shrink()]'s result;
#'   with `columns`, its block of those columns.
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
#'
#' # The block of five columns, from a fit: no 1000 x 1000 matrix.
#' fit <- shrinkage(x, lambda = 0.5, lambda_var = 0.5)
#' all.equal(precision_shrink(fit, columns = 1:5), omega[1:5, 1:5],
#'           check.attributes = FALSE)
#' @export
precision_shrink <- function(x, weights = NULL, lambda = NULL, lambda_var = NULL,
                             target = NULL, na.rm = FALSE, method = c("auto", "pairs", "crossprod"),
                             columns = NULL) {
  refuse_square_on_disk(x, "precision_shrink()", columns)
  fit <- covariance_fit(x, weights, lambda, lambda_var, target, na.rm, method, missing(method),
                        factor = TRUE, columns = columns)
  j <- block_columns(columns, fit)
  v <- check_invertible_variances(fit)
  inverse <- correlation_inverse(fit)
  f <- factor_matrix(inverse, j)
  q <- judged_inverse_diagonal(fit, inverse, f, "the precision matrix")
  # D^-1 R*^-1 D^-1: off the diagonal, s / t times the products of the columns of F / D.
  at <- j %||% TRUE
  v <- v[at]
  d <- sqrt(fit_variances(fit)$scaled)[at]
  omega <- symmetric_product(f / down_columns(d, nrow(f)),
                             c(inverse$s / inverse$t, data_scale_factors(fit_variances(fit), -2)),
                             diagonal = q / inverse$t / v, names = column_names(fit)[at])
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
#' Given `columns` \eqn{S}, the result is the block of the partial
#' correlations of the whole model: each pair of \eqn{S} given all the other
#' \eqn{p - 2} columns, from the block \eqn{\Omega_{SS}}{Omega_SS} of the
#' inverse, made as [precision_shrink()] makes it, in
#' \eqn{O(n^2 |S| + n |S|^2)}{O(n^2 |S| + n |S|^2)} for \eqn{n < p} once
#' the fit is made. `pcor_shrink(x, columns = S)` is `pcor_shrink(x)[S, S]`;
#' `pcor_shrink(x[, S])` is another model, that of the columns \eqn{S}
#' alone: each pair given the other columns of \eqn{S} only, with
#' \eqn{\lambda} estimated from them.
#'
#' @inheritParams cor_shrink
#' @return A symmetric \eqn{p \times p}{p x p} matrix with unit diagonal, the
#'   column names of `x` as its dimnames, and the attribute `"lambda"`; with
#'   `na.rm = TRUE`, also `"n_used"` (see [corlambda()]). With `columns`, its
#'   block of those columns.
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
#'
#' # Variables 3 and 5 given all the others, and given each other alone.
#' round(pcor_shrink(x, columns = c(3, 5)), 2)
#' round(pcor_shrink(x[, c(3, 5)]), 2)
#' @export
pcor_shrink <- function(x, weights = NULL, lambda = NULL, na.rm = FALSE,
                        method = c("auto", "pairs", "crossprod"), columns = NULL) {
  refuse_square_on_disk(x, "pcor_shrink()", columns)
  fit <- correlation_fit(x, weights, lambda, na.rm, method, missing(method), factor = TRUE,
                         columns = columns)
  j <- block_columns(columns, fit)
  inverse <- correlation_inverse(fit)
  f <- factor_matrix(inverse, j)
  # -Q_jk / sqrt(Q_jj Q_kk) for Q = R*^-1, in which the common 1 / t cancels.
  q <- judged_inverse_diagonal(fit, inverse, f, "the partial correlation matrix")
  pcor <- symmetric_product(f / down_columns(sqrt(q), nrow(f)), -inverse$s, diagonal = 1,
                            names = column_names(fit)[j %||% TRUE])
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
#' With fewer observations \eqn{n} than variables \eqn{p}, the product is taken
#' through the Woodbury identity described in [precision_shrink()]: one Cholesky
#' factorisation of an \eqn{n \times n}{n x n} matrix and products with the
#' \eqn{n \times p}{n x p} data, in time
#' \eqn{O(n^2 p + n p k)}{O(n^2 p + n p k)} and memory
#' \eqn{O(n p + p k)}{O(n p + p k)} for a \eqn{p \times k}{p x k} matrix `b`.
#' With at least as many observations as variables, two triangular solves with
#' the Cholesky factor of the \eqn{p \times p}{p x p} matrix \eqn{R^*}{R*},
#' which is then no larger than the data. Estimating `lambda` takes longer than
#' all of that, \eqn{O(n p^2)}{O(n p^2)}, though in memory that does not grow
#' with \eqn{p} ([corlambda()]); give it to skip that.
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
                             target = NULL, na.rm = FALSE, method = c("auto", "pairs", "crossprod")) {
  rhs <- NULL
  fit <- covariance_fit(x, weights, lambda, lambda_var, target, na.rm, method, missing(method),
                        factor = TRUE, before = function(p) rhs <<- right_hand_side(b, p))
  y <- covariance_solve(fit, rhs$b)
  dimnames(y) <- list(column_names(fit), colnames(rhs$b))
  if (rhs$vector) y <- y[, 1]
  attributes(y) <- c(attributes(y), covariance_attributes(fit), rows_used(fit))
  y
}
