#' Shrinkage intensity for a correlation matrix
#'
#' The weight \eqn{\lambda} with which the sample correlation matrix of the
#' columns of `x` is pulled towards the identity, that is, every correlation
#' off the diagonal towards 0.
#'
#' Each column is centred on its weighted mean and scaled so that its
#' bias-corrected weighted variance \eqn{h_1 \sum_i w_i (x_i - m)^2} is 1,
#' where \eqn{h_1 = 1 / (1 - \sum_i w_i^2)} for weights summing to 1. For every
#' pair of columns the products of the two standardised columns have weighted
#' mean \eqn{M}, so that \eqn{h_1 M} is the pair's weighted correlation, and
#' weighted second central moment \eqn{V}, so that \eqn{h_3 V} with
#' \eqn{h_3 = h_1^3 \sum_i w_i^2} estimates the variance of that correlation.
#' \eqn{\lambda} is the sum of \eqn{h_3 V} over all pairs divided by the sum of
#' \eqn{(h_1 M)^2}, capped at 1; it is 1 when the denominator is 0 (also when
#' `x` has a single column).
#'
#' The correlation does not depend on a column's scale, and neither does
#' \eqn{\lambda}: columns of any size that doubles hold, from subnormal numbers
#' to near the largest double, give the \eqn{\lambda} of the same columns in
#' ordinary units. A column whose squares would come near either end of double
#' range (values of about 1e-60 or 1e60 and beyond) is first multiplied by a
#' power of two of its own, which is exact and leaves its standardised values
#' as they are.
#'
#' \eqn{\lambda} needs at least 3 observations: from two, every sample
#' correlation is +1 or -1, and the estimated variance of each would say
#' nothing. With weights, that is at least 3 rows of positive weight, and
#' weights worth at least 2.5 effective observations,
#' \eqn{(\sum_i w_i)^2 / \sum_i w_i^2 \ge 2.5}{(sum w)^2 / sum w^2 >= 2.5}.
#' That number is \eqn{n} for \eqn{n} equal weights, the \eqn{n} of the bias
#' correction \eqn{h_1 = n / (n - 1)}, and rows of negligible weight add
#' (almost) nothing to it, however many there are: two rows with all the
#' weight give 2, and are refused as two rows alone are. The bound lies halfway
#' from there to the 3 of three equal weights, so that three rows of unequal
#' weights count where the smallest weighs at least about 28 % of each of the
#' other two (weights 1, 1 and 0.28). A row of weight 0 is dropped before anything
#' is computed, so nothing in it is checked or used, and \eqn{\lambda} is the
#' same, to the bit, as without the row; so is a row whose weight is 0 once
#' the weights are rescaled to sum 1 (a weight below about
#' \eqn{10^{-308}}{1e-308} of their sum).
#'
#' The standardisation runs in R, with every sum on its way to either route
#' below in one fixed order of plain double operations: it, the variances'
#' intensity, the location and the shrunk variances have the same bits on
#' every machine.
#'
#' @section Two routes, one estimator:
#' \eqn{\lambda} is computed by one of two routes, which `method` chooses.
#' * `"pairs"`: the package's native library, pair by pair, in time
#'   \eqn{O(n p^2)}{O(n p^2)}: every sum in a fixed order without fused
#'   multiply-adds, so the same data give the same bits on every machine,
#'   compiler, BLAS and thread count, and the memory it needs beyond a
#'   standardised copy of `x` is one vector of `nrow(x)` doubles. About 40
#'   seconds at \eqn{n = 50}, \eqn{p = 100000} on one core.
#' * `"crossprod"`: the same numerator and denominator from the
#'   cross-products of \eqn{B = W^{1/2} Z}{B = W^(1/2) Z}, in R through its
#'   BLAS. With \eqn{M = B^T B}{M = B'B} and \eqn{W = \sum_l w_l}{W = sum w},
#'   the numerator is \eqn{h_3 (A - (2 - W) Q)}{h_3 (A - (2 - W) Q)} and the
#'   denominator \eqn{h_1^2 Q}{h_1^2 Q}, with
#'   \eqn{Q = \sum_{j<k} M_{jk}^2}{Q = sum_(j<k) M_jk^2} and
#'   \eqn{A = \frac{1}{2} \sum_l w_l [(\sum_j z_{lj}^2)^2 - \sum_j
#'   z_{lj}^4]}{A = sum_l w_l ((sum_j z_lj^2)^2 - sum_j z_lj^4) / 2}. For
#'   \eqn{n < p}, \eqn{Q} comes from the \eqn{n \times n}{n x n} Gram matrix
#'   \eqn{G = B B^T}{G = B B'} as \eqn{(\|G\|_F^2 - \sum_j M_{jj}^2) / 2}{(|G|_F^2
#'   - sum M_jj^2) / 2}, one product of \eqn{n^2 p / 2}{n^2 p / 2}
#'   multiply-adds; for \eqn{n \ge p} from \eqn{M} itself, a block of columns
#'   at a time, so that no \eqn{p \times p}{p x p} matrix is held. Its error
#'   is bounded with the answer (by the rounding of every product and sum and
#'   what each subtraction cancels), and where that bound could exceed the
#'   pairs' own (data whose pairs' products hardly vary: duplicated binary
#'   columns, nearly collinear pairs) the pairs are taken instead, which the
#'   attribute `"fallback"` says. Its last bits are those of the BLAS's
#'   products, which differ between BLAS libraries and thread counts: an
#'   exact product that the BLAS could add in any order (split into slices,
#'   as the Ozaki scheme does) cost 3 to 13 times the plain one.
#' * `"auto"`, the default: the cross-products where there are fewer rows
#'   than columns, hundreds of times faster there on wide data, and as
#'   accurate or more; the pairs otherwise, where \eqn{M} costs as much as
#'   the pairs with a fast BLAS and far more with R's reference one.
#'
#' A long call shows a progress bar in interactive sessions and stops at
#' Ctrl-C within a fraction of a second, on Linux and macOS: see
#' [long-calls]. Given a fit from [shrinkage()], nothing is estimated again.
#'
#' @param x A numeric matrix or data frame; rows are observations, columns are
#'   variables. No missing (unless `na.rm = TRUE`) or infinite values in the
#'   rows of positive weight, at least 3 rows, and no constant column. A
#'   matrix's dimensions are those its storage holds, whatever a `dim()` method
#'   of its class says. A `Matrix` object from the Matrix package needs
#'   `as.matrix()` first; Bioconductor's containers, which hold features in
#'   rows and samples in columns, need transposing: `t(exprs(x))` of an
#'   `ExpressionSet`, `t(assay(x))` of a `SummarizedExperiment`. Or a fit
#'   from [shrinkage()], which holds the weights, the rows and the
#'   intensities: the result is then the same, to the bit, as for the data it
#'   was fitted to, and the other arguments are left out. Or a
#'   `DelayedMatrix` (an `HDF5Matrix`, say), read by blocks and never whole,
#'   for every answer that is not a \eqn{p \times p}{p x p} matrix: see
#'   [data-on-disk].
#' @param BPPARAM For data on disk, where their blocks are read: any
#'   BiocParallel backend (`SerialParam()`, in the session; `MulticoreParam()`,
#'   `SnowParam()`, `BatchtoolsParam()`), with the same result to the bit. By
#'   default (`NULL`) the registered one, `BiocParallel::bpparam()`, where
#'   BiocParallel is loaded, and the session where it is not. Unused for data
#'   in memory. See [data-on-disk].
#' @param weights Optional non-negative observation weights, one per row
#'   (numbers, or `TRUE` and `FALSE` for 1 and 0); they are rescaled to sum 1.
#'   By default every row weighs the same. At least 3 rows need a positive
#'   weight, and the weights must be worth at least 2.5 effective
#'   observations (see Details).
#' @param na.rm If `TRUE`, every row of `x` that holds a missing value (`NA`
#'   or `NaN`) is dropped before anything else, as a row of weight 0 is, and
#'   the weights of the rows that remain are rescaled to sum 1: the result is
#'   that of the same call on the complete rows. It then carries the attribute
#'   `"n_used"`, the number of rows it was computed from (complete, and of
#'   positive weight), of which there must be at least 3. Rows are dropped
#'   whole: pairwise deletion would give each pair of columns weights of its
#'   own. By default (`FALSE`) a missing value is an error. A missing weight,
#'   and an infinite value in a row of positive weight, are errors either way,
#'   also in a row that an `NA` would drop: an infinite value is not missing.
#' @param method The route to \eqn{\lambda}: `"auto"` (the default),
#'   `"pairs"` (the native library, the same bits everywhere) or
#'   `"crossprod"` (cross-products through the BLAS); see the section on the
#'   two routes. A fit holds its own.
#' @return The intensity \eqn{\lambda}, a single number no greater than 1,
#'   with the attribute `"method"`, the route that gave it (`"pairs"` or
#'   `"crossprod"`), and `"fallback"` where the cross-products were asked for
#'   and the pairs taken, saying why.
#'   With `na.rm = TRUE` it also carries `"n_used"`. Arithmetic keeps the
#'   attributes and `as.vector()` drops them.
#' @seealso [cor_shrink()] for the shrunk correlation matrix, [varlambda()]
#'   for variances.
#' @examples
#' corlambda(longley)
#' corlambda(mtcars, weights = mtcars$wt)
#'
#' # Wide data: 40 observations of 2000 variables.
#' set.seed(1)
#' x <- matrix(rnorm(40 * 2000), 40)
#' corlambda(x)
#'
#' # Missing values: the rows that hold them are dropped, and counted.
#' y <- as.matrix(longley)
#' y[c(3, 9), 2] <- NA
#' corlambda(y, na.rm = TRUE)
#' @export
corlambda <- function(x, weights = NULL, na.rm = FALSE, method = c("auto", "pairs", "crossprod"),
                      BPPARAM = NULL) {
  beside <- list(method = if (!missing(method)) method)
  method <- check_method(method)
  fit <- as_fit(x, weights, na.rm, function(fit, prepared) {
    with_correlations(fit, prepared, NULL, method)
  }, beside = beside, BPPARAM = BPPARAM)
  # A fit given its lambda holds the very columns it is estimated from, and the route asked for.
  lambda <- fit$estimates$cor %||% correlation_intensity(fit$cor, fit$method)$lambda
  attributes(lambda) <- c(attributes(lambda), rows_used(fit))
  lambda
}

#' Shrinkage intensity for variances
#'
#' The weight \eqn{\lambda} with which the sample variances of the columns of
#' `x` are pulled towards one common target value.
#'
#' Each column is centred on its weighted mean. For column \eqn{j} the squared
#' centred values have weighted mean \eqn{M_j}, so that \eqn{h_1 M_j} with
#' \eqn{h_1 = 1 / (1 - \sum_i w_i^2)} is the column's bias-corrected weighted
#' variance, and weighted second central moment \eqn{V_j}, so that
#' \eqn{h_3 V_j} with \eqn{h_3 = h_1^3 \sum_i w_i^2} estimates the variance of
#' that variance. \eqn{\lambda} is the sum of \eqn{h_3 V_j} divided by the sum
#' of \eqn{(h_1 M_j - t)^2} over the columns, capped at 1; it is 1 when the
#' denominator is 0.
#'
#' \eqn{\lambda} does not depend on the units: multiplying `x` by \eqn{s} and
#' the target by \eqn{s^2} leaves it as it is. Where the squares or fourth
#' powers of the centred values would come near either end of double range
#' (values of about 1e-60 or 1e60 and beyond), the centred columns and the
#' target are multiplied by one power of two chosen from the data before the
#' library sees them. That is exact: data multiplied by a power of two give the
#' same \eqn{\lambda}, to the bit, wherever the product itself is exact. A
#' target given far from the data's variances moves that power of two to bring
#' it within range too; where no one power brings both, the smaller side is
#' left to underflow, where its terms are negligible beside the other's, so
#' that \eqn{\lambda} is still right (0, as a double, for a target far above
#' every variance).
#' Columns on scales so far apart that no one power of two brings all their
#' fourth powers within double range (typical values more than about 1e120
#' apart) are an error that names the smallest and the largest. As for [corlambda()], at least 3 observations need a positive
#' weight, and a row of weight 0 is dropped first.
#'
#' The computation runs in the package's native library, with every sum in a
#' fixed order, so the same centred columns give the same bits on every
#' machine, and with memory that does not grow with the number of columns.
#'
#' @inheritParams corlambda
#' @param x A numeric matrix or data frame; rows are observations, columns are
#'   variables. No missing (unless `na.rm = TRUE`) or infinite values in the
#'   rows of positive weight, and at least 3 rows. A constant column has
#'   variance exactly 0. Or a fit from [shrinkage()], or data on disk, as for
#'   [corlambda()].
#' @param target The common target value \eqn{t}, a single finite number, 0 or
#'   more. By default the median of the bias-corrected weighted column
#'   variances.
#' @return The intensity \eqn{\lambda}, a single number no greater than 1,
#'   with the attribute `"n_used"` as for [corlambda()] when `na.rm = TRUE`.
#' @seealso [var_shrink()] for the shrunk variances, [corlambda()] for
#'   correlations.
#' @examples
#' varlambda(longley)
#' varlambda(iris[, 1:4], target = 0.5)
#'
#' set.seed(1)
#' x <- matrix(rnorm(40 * 2000, sd = 2), 40)
#' varlambda(x, target = 4)
#' @export
varlambda <- function(x, weights = NULL, target = NULL, na.rm = FALSE, BPPARAM = NULL) {
  target <- check_target(target)
  fit <- as_fit(x, weights, na.rm, function(fit, prepared) {
    with_variances(fit, prepared, NULL, target)
  }, beside = list(target = target), BPPARAM = BPPARAM)
  lambda <- settle(fit$estimates$var)
  attributes(lambda) <- rows_used(fit)
  lambda
}
