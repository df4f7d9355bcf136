#' Shrunk correlation matrix
#'
#' The weighted correlation matrix of the columns of `x`, pulled towards the
#' identity: \eqn{(1 - \lambda) R + \lambda I}. Every correlation off the
#' diagonal is multiplied by \eqn{1 - \lambda}; the diagonal stays 1.
#'
#' The weights are rescaled to sum 1 (\eqn{w_i}, one per row). Each column
#' \eqn{j} is centred on its weighted mean
#' \eqn{m_j = \sum_i w_i x_{ij}}{m_j = sum_i w_i x_ij} and scaled so that its
#' bias-corrected weighted variance
#' \eqn{h_1 \sum_i w_i (x_{ij} - m_j)^2}{h_1 sum_i w_i (x_ij - m_j)^2} is 1,
#' where \eqn{h_1 = 1 / (1 - \sum_i w_i^2)}; with equal weights \eqn{h_1} is the
#' familiar \eqn{n / (n - 1)}. For standardised columns \eqn{z} the sample
#' correlation is
#' \eqn{R_{jk} = h_1 \sum_i w_i z_{ij} z_{ik}}{R_jk = h_1 sum_i w_i z_ij z_ik},
#' the matrix that `stats::cov.wt(x, wt = weights, cor = TRUE)$cor` gives. This
#' is the same standardisation that [corlambda()] uses, so the \eqn{\lambda} it
#' returns is the intensity for exactly this \eqn{R}.
#'
#' The weights say how much each observation counts. Scaling them all by one
#' factor changes nothing, and a zero weight drops its row. They are not
#' frequency weights: a weight of 2 is not the same as the row appearing
#' twice, because the bias correction depends on \eqn{\sum_i w_i^2}.
#'
#' Unless `lambda` is given, it is computed by [corlambda()] from the same
#' prepared data, in the package's native library. Given standardised columns,
#' the library performs every sum in a fixed ascending order without fused
#' multiply-adds, so it gives the same bits on every machine and compiler; it
#' needs one vector of `nrow(x)` doubles beyond its input, whatever the number
#' of columns, so \eqn{\lambda} can be had for data far too wide for a
#' \eqn{p \times p}{p x p} matrix. The standardisation, and the matrix this
#' function returns, are computed in R, through the BLAS that R uses. The
#' result needs \eqn{p^2} doubles, and no more than that is ever held at once:
#' beyond the result, the call needs a few copies of the \eqn{n \times p}{n x p}
#' data.
#'
#' The library's \eqn{\lambda} is capped at 1 but has no lower bound. With
#' the weights accepted here it cannot be negative in exact arithmetic; should
#' rounding ever make it so, the estimate uses 0 (the sample correlations
#' unchanged) and the `"lambda"` attribute says 0.
#'
#' @inheritParams corlambda
#' @param lambda Optional shrinkage intensity, a single number from 0 (the
#'   sample correlation matrix) to 1 (the identity). By default the one
#'   [corlambda()] computes.
#' @param columns Optional: the columns whose block of the matrix is wanted,
#'   by number or by name, each once. The result is then the block of the
#'   whole \eqn{p \times p}{p x p} matrix, its rows and columns in the order
#'   given (`f(x)[columns, columns]` for each of these functions `f`, to
#'   rounding), made without the whole matrix: a product of those columns
#'   alone, and for an inverse the columns of its factor that they need (see
#'   [precision_shrink()]). The intensities, and for an inverse what it is
#'   conditioned on, are those of all the columns. By default all of them.
#' @return A symmetric \eqn{p \times p}{p x p} matrix with unit diagonal and
#'   the column names of `x` as its dimnames, with attribute `"lambda"`: the
#'   intensity used; with `na.rm = TRUE`, also `"n_used"` (see [corlambda()]).
#'   With `columns`, its block of those columns.
#' @seealso [corlambda()] for \eqn{\lambda} alone, [var_shrink()] for
#'   variances, [cov_shrink()] for the covariance matrix built from both,
#'   [pcor_shrink()] for partial correlations.
#' @examples
#' r <- cor_shrink(longley)
#' attr(r, "lambda")
#' round(r[1:3, 1:3], 3)
#'
#' # Weighted, and with an intensity of one's own.
#' cor_shrink(mtcars, weights = mtcars$wt)[1:3, 1:3]
#' cor_shrink(mtcars, lambda = 0.5)[1:3, 1:3]
#'
#' # Wide data: 40 observations of 300 independent variables. The sample
#' # correlations are pure noise, and most of it is shrunk away.
#' set.seed(1)
#' x <- matrix(rnorm(40 * 300), 40)
#' r <- cor_shrink(x)
#' attr(r, "lambda")
#' range(r[upper.tri(r)])
#' range(cor(x)[upper.tri(r)])
#'
#' # A block of the matrix, with the intensity of all 300 columns.
#' all.equal(cor_shrink(x, columns = c(3, 1, 7)), r[c(3, 1, 7), c(3, 1, 7)],
#'           check.attributes = FALSE)
#' @export
cor_shrink <- function(x, weights = NULL, lambda = NULL, na.rm = FALSE,
                       method = c("auto", "pairs", "crossprod"), columns = NULL) {
  refuse_square_on_disk(x, "cor_shrink()", columns)
  fit <- correlation_fit(x, weights, lambda, na.rm, method, missing(method), columns = columns)
  r <- shrunk_correlations(fit$cor, fit$lambda, block_columns(columns, fit))
  attributes(r) <- c(attributes(r), list(lambda = fit$lambda), rows_used(fit))
  r
}

#' Shrunk variances
#'
#' The bias-corrected weighted variance of each column of `x`, pulled towards
#' one common target \eqn{t}: \eqn{\lambda t + (1 - \lambda) v_j}.
#'
#' The weights are rescaled to sum 1 (\eqn{w_i}, one per row), and mean what
#' they mean for [cor_shrink()]. The variance of column \eqn{j} is
#' \eqn{v_j = h_1 \sum_i w_i (x_{ij} - m_j)^2}{v_j = h_1 sum_i w_i (x_ij - m_j)^2},
#' with \eqn{m_j} the column's weighted mean and
#' \eqn{h_1 = 1 / (1 - \sum_i w_i^2)}: with equal weights it is [stats::var()]
#' of the column, and in general the diagonal of `stats::cov.wt(x, wt =
#' weights)$cov`. The target defaults, as in [varlambda()], to the median of the
#' \eqn{v_j}.
#'
#' Unless `lambda` is given, it is computed by [varlambda()] from the same
#' centred columns and the same target, in the package's native library, with
#' the guarantees described in [cor_shrink()]: the same bits on every machine
#' for the same centred input, and memory that does not grow with the number
#' of columns. As for [cor_shrink()], a computed \eqn{\lambda} below 0,
#' which the weights accepted here rule out in exact arithmetic, would be
#' used as 0.
#'
#' Where [varlambda()] multiplies the centred columns and the target by a power
#' of two to keep their fourth powers within double range, the shrunk variances
#' are computed on that scale and divided by its square, which is exact; a
#' target given far from that scale is not multiplied by it: \eqn{\lambda t}
#' and \eqn{(1 - \lambda) v_j} are each taken where they are doubles, and
#' added on the data's own scale. Data
#' whose variances are themselves beyond double range (values of about 1e155
#' and larger, or 1e-154 and smaller) have an intensity but no shrunk variances
#' as doubles: that is an error naming the first such column.
#'
#' @inheritParams varlambda
#' @param lambda Optional shrinkage intensity, a single number from 0 (the
#'   sample variances) to 1 (the target for every column). By default the one
#'   [varlambda()] computes for this target.
#' @return A numeric vector of the shrunk variances, named after the columns
#'   of `x`, with attributes `"lambda"` (the intensity used) and `"target"`;
#'   with `na.rm = TRUE`, also `"n_used"` (see [corlambda()]).
#' @seealso [varlambda()] for \eqn{\lambda} alone, [cor_shrink()] for
#'   correlations, [cov_shrink()] for the covariance matrix built from both.
#' @examples
#' v <- var_shrink(longley)
#' v
#' apply(longley, 2, var)
#'
#' # Standardised columns, pulled towards 1 with an intensity of one's own.
#' var_shrink(scale(mtcars), target = 1, lambda = 0.2)
#'
#' # Wide data: 20 observations of 1000 variables whose true variance is 4.
#' set.seed(1)
#' x <- matrix(rnorm(20 * 1000, sd = 2), 20)
#' v <- var_shrink(x, target = 4)
#' attr(v, "lambda")
#' summary(v)
#' summary(apply(x, 2, var))
#' @export
var_shrink <- function(x, weights = NULL, target = NULL, lambda = NULL, na.rm = FALSE) {
  lambda <- check_lambda(lambda)
  target <- check_target(target)
  fit <- as_fit(x, weights, na.rm, function(fit, prepared) {
    with_variances(fit, prepared, lambda, target)
  }, beside = list(lambda = lambda, target = target))
  variances <- fit_variances(fit)
  structure(variances$v, names = column_names(fit), lambda = variances$lambda,
            target = variances$target, n_used = rows_used(fit)$n_used)
}
