#' Shrunk correlation matrix
#'
#' The weighted correlation matrix of the columns of `x`, pulled towards the
#' identity: \eqn{(1 - \lambda) R + \lambda I}. Every correlation off the
#' diagonal is multiplied by \eqn{1 - \lambda}; the diagonal stays 1.
#'
#' The weights are rescaled to sum 1 (\eqn{w_i}, one per row). Each column
#' \eqn{j} is centred on its weighted mean \eqn{m_j = \sum_i w_i x_{ij}} and
#' scaled so that its bias-corrected weighted variance
#' \eqn{h_1 \sum_i w_i (x_{ij} - m_j)^2} is 1, where
#' \eqn{h_1 = 1 / (1 - \sum_i w_i^2)}; with equal weights \eqn{h_1} is the
#' familiar \eqn{n / (n - 1)}. For standardised columns \eqn{z} the sample
#' correlation is \eqn{R_{jk} = h_1 \sum_i w_i z_{ij} z_{ik}}, the matrix that
#' `stats::cov.wt(x, wt = weights, cor = TRUE)$cor` gives. This is the same
#' standardisation that [corlambda()] uses, so the \eqn{\lambda} it returns
#' is the intensity for exactly this \eqn{R}.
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
#' @return A symmetric \eqn{p \times p}{p x p} matrix with unit diagonal and
#'   the column names of `x` as its dimnames, with attribute `"lambda"`: the
#'   intensity used; with `na.rm = TRUE`, also `"n_used"` (see [corlambda()]).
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
#' @export
cor_shrink <- function(x, weights = NULL, lambda = NULL, na.rm = FALSE) {
  fit <- as_fit(x, "cor", weights = weights, lambda = lambda, na.rm = na.rm)
  r <- shrunk_correlations(fit$cor, fit$lambda)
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
#' \eqn{v_j = h_1 \sum_i w_i (x_{ij} - m_j)^2}, with \eqn{m_j} the column's
#' weighted mean and \eqn{h_1 = 1 / (1 - \sum_i w_i^2)}: with equal weights it
#' is [stats::var()] of the column, and in general the diagonal of
#' `stats::cov.wt(x, wt = weights)$cov`. The target defaults, as in
#' [varlambda()], to the median of the \eqn{v_j}.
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
  fit <- as_fit(x, "var", weights = weights, lambda_var = lambda, target = target, na.rm = na.rm,
                lambda_var_name = "lambda")
  variances <- fit_variances(fit)
  structure(variances$v, names = names(fit$location), lambda = variances$lambda,
            target = variances$target, n_used = rows_used(fit)$n_used)
}

# The shrunk variances of the prepared columns towards `scaled_target` (resolve_target()) with
# `lambda` (`given` says whether the caller chose the target): a list of `v`, on the data's own
# scale; `scaled`, the same times 2^(2 scale), the
# diagonal D^2 the products are made with, where no square root of a variance, nor a product of
# two, under- or overflows; `scale`; the `lambda` used; and the `target` on the data's scale.
# The target term and the data's are each taken on a scale where they are doubles, and added on
# the data's: a target far from the data's variances can be lost on theirs. Wherever neither
# underflows nor overflows, that is the same, to the bit, as the sum on the prepared scale.
shrunk_variances <- function(prepared, scaled_target, target, lambda, given = TRUE) {
  data_term <- (1 - lambda) * prepared$v
  # The median of the variances, where the caller gave no target, lies among them: that sum is
  # made on the prepared scale, where both terms are doubles even if the variances are not.
  apart <- given
  if (apart) {
    v <- lambda * target + to_data_scale(prepared, data_term)
    nonzero <- data_term != 0 | lambda * target != 0
  } else {
    scaled <- lambda * scaled_target + data_term
    v <- to_data_scale(prepared, scaled)
    nonzero <- scaled != 0
  }
  lost <- which(!is.finite(v) | nonzero & abs(v) < .Machine$double.xmin)
  if (length(lost)) {
    j <- lost[1]
    size <- if (apart) {
      max(binary_exponent(data_term[j]) - 2 * prepared$scale,
          if (lambda * target > 0) binary_exponent(lambda * target) else -Inf)
    } else {
      binary_exponent(scaled[j]) - 2 * prepared$scale
    }
    stop(sprintf("the shrunk variances are beyond double range: that of column %s is about %s",
                 column_label(prepared$x, j), about_power_of_ten(size)), call. = FALSE)
  }
  scale <- variances_scale(v, prepared$scale)
  list(v = v, scaled = times_power_of_two(v, 2 * scale), scale = scale, lambda = lambda,
       target = target)
}

# The prepared columns' own scale where it keeps the shrunk variances within the band, else one
# chosen from them.
variances_scale <- function(v, scale) {
  positive <- v[v > 0]
  if (!length(positive)) return(scale)
  scaled <- times_power_of_two(range(positive), 2 * scale)
  if (scaled[1] >= variance_band[1] && scaled[2] <= variance_band[2]) return(scale)
  -floor((binary_exponent(min(positive)) + binary_exponent(max(positive))) / 4)
}

# (1 - lambda) h1 sum w z z' of the standardised columns off the diagonal, and 1 on it; one
# factor sqrt(w) on each side keeps it exactly symmetric.
shrunk_correlations <- function(prepared, lambda) {
  b <- weighted_standardised(prepared)
  symmetric_product(b, c(bias_factor(prepared$w), 1 - lambda), diagonal = 1, names = colnames(b))
}

# W^(1/2) Z, the standardised columns with each row times the square root of its weight: as
# correlation_inputs(weighted = TRUE) gave it, or from the standardised columns; or its columns
# `j` alone, to the same bits.
weighted_standardised <- function(prepared, j = NULL) {
  columns <- function(m) if (is.null(j)) m else m[, j, drop = FALSE]
  if (is.null(prepared$x)) columns(prepared$b) else columns(prepared$x) * sqrt(prepared$w)
}

# crossprod(h) multiplied by each of `factors` in turn, with `diagonal` on its diagonal and
# `names` on both sides: the p x p matrix that every estimate of the package returns, allocated
# once. Each product is written as one nested call, so that R multiplies the temporary the
# inner call returned in place; `m <- f * m`, or a helper given m, would copy the whole matrix.
symmetric_product <- function(h, factors, diagonal, names) {
  product <- quote(crossprod(h))
  for (f in factors[factors != 1]) product <- call("*", f, product)
  m <- eval(product)
  p <- ncol(m)
  m[diagonal_positions(p)] <- diagonal
  dimnames(m) <- if (!is.null(names)) list(names, names)
  m
}

# Where the diagonal of a p x p matrix sits in its storage. Written through these in place, where
# diag<- would modify a copy of the whole matrix inside its own function.
diagonal_positions <- function(p) seq.int(1, by = p + 1, length.out = p)

# The library sets no lower bound on lambda, and an intensity below 0 would push the
# estimate away from its target rather than towards it.
applied_lambda <- function(lambda) max(lambda, 0)
