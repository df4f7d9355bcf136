#' veltrum: exact shrinkage intensities for correlations and variances
#'
#' A sample estimate made from few observations of many variables is noisy;
#' pulling it towards a simple target trades a little bias for much less
#' variance. The shrinkage intensity \eqn{\lambda} is the weight of the
#' target, estimated from the data themselves: the sum of the estimated
#' variances of the sample estimates divided by the sum of their squared
#' distances from the target, capped at 1.
#'
#' Two estimates are served:
#' * the correlation matrix, pulled towards the identity (every correlation
#'   off the diagonal towards 0): [corlambda()] gives \eqn{\lambda},
#'   [cor_shrink()] the shrunk matrix \eqn{(1 - \lambda) R + \lambda I};
#' * the column variances, pulled towards one common target (by default their
#'   median): [varlambda()] gives \eqn{\lambda}, [var_shrink()] the shrunk
#'   variances \eqn{\lambda t + (1 - \lambda) v_j}.
#'
#' Each takes a numeric matrix or data frame with observations in rows, and
#' optional observation weights. The weights are rescaled to sum 1, and the
#' estimators are bias-corrected by factors that depend on the weights alone
#' (\eqn{n / (n - 1)} for the variance when the weights are equal). For
#' correlations every column is standardised to weighted mean 0 and
#' bias-corrected weighted variance 1; for variances every column is centred
#' on its weighted mean.
#'
#' For more than one answer, fit once: [shrinkage()] estimates both
#' intensities and holds what the covariance matrix \eqn{S^*}{S*} built from
#' them needs, and every function above takes the fit in place of the data.
#' From the fit come also, none of them \eqn{p \times p}{p x p} for fewer
#' observations than variables, [solve()] (the inverse, or a solve),
#' [determinant()], [logLik()] of new rows, [mahalanobis_shrink()],
#' [whiten_shrink()] and [cor_shrink_power()].
#'
#' The intensities are computed by the package's native library, which the
#' functions above call once per \eqn{\lambda}. It takes every sum in a fixed
#' ascending order and never fuses a multiply and an add, so the same prepared
#' columns give the same bits on every machine and compiler; and beyond its
#' input it needs one vector of \eqn{n} doubles, whatever the number of
#' variables \eqn{p}, so \eqn{\lambda} is within reach for data far wider
#' than any \eqn{p \times p}{p x p} matrix. The library is also usable from
#' other compiled code through the C header installed as `include/veltrum.h`.
#'
#' A call long enough to wait for shows a progress bar and stops at Ctrl-C
#' ([long-calls]).
#'
#' `vignette("veltrum")` walks through a real and a simulated data set.
#'
#' @examples
#' # 30 observations of 500 variables: fit once, then ask.
#' set.seed(1)
#' x <- matrix(rnorm(30 * 500), 30)
#' fit <- shrinkage(x)
#' summary(fit)
#' intensities(fit)
#' # The inverse's block of the first three variables, and a solve, without
#' # any 500 x 500 matrix.
#' precision_shrink(fit, columns = 1:3)
#' head(solve(fit, rep(1, 500)))
#' # The Gaussian log-likelihood of new rows under the shrunk model.
#' logLik(fit, matrix(rnorm(5 * 500), 5))
#' @useDynLib veltrum
"_PACKAGE"
