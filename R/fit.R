#' Fit the shrunk estimates once, then ask them anything
#'
#' Prepares the data and estimates both shrinkage intensities once, and holds
#' what every estimate built on them needs, so that the covariance matrix,
#' its inverse, solves, the log-determinant, Mahalanobis distances, the
#' log-likelihood of new rows and whitening all come from the fit without
#' \eqn{\lambda} being estimated again. On wide data that is the difference
#' between one long call and one per answer: estimating the correlations'
#' \eqn{\lambda} takes \eqn{O(n p^2)}{O(n p^2)} (about two minutes at
#' \eqn{n = 50}, \eqn{p = 100000}), and every answer afterwards a fraction of
#' a second.
#'
#' The fit holds the weighted means of the columns (the location), the shrunk
#' variances \eqn{v^*_j} and their target, both intensities (\eqn{\lambda}
#' for the correlations, \eqn{\lambda_{var}} for the variances), the rows
#' used, the standardised \eqn{n \times p}{n x p} columns \eqn{Z} and their
#' weights, and the factorisation that the answers share: for \eqn{n < p} the
#' \eqn{n \times n}{n x n} Gram matrix \eqn{B B^T}{B B'} of
#' \eqn{B = W^{1/2} Z} and the Cholesky factor of
#' \eqn{K = \lambda I_n + c B B^T}{K = lambda I_n + c B B'},
#' \eqn{c = h_1 (1 - \lambda)} (see [precision_shrink()]); for \eqn{n \ge p}
#' the Cholesky factor of the \eqn{p \times p}{p x p} matrix \eqn{R^*}, no
#' larger than the data. Its size is \eqn{O(n p + n^2)}{O(n p + n^2)}: never
#' \eqn{p \times p}{p x p} for \eqn{n < p}.
#'
#' Every function of the package that takes data takes a fit in its place,
#' with the same result to the bit: [corlambda()], [varlambda()],
#' [cor_shrink()], [var_shrink()], [cov_shrink()], [precision_shrink()],
#' [pcor_shrink()] and [cov_shrink_solve()]; given data, each of them fits
#' and answers in the same way. [solve()] of a fit is the precision matrix,
#' and `solve(fit, b)` is \eqn{S^{*-1} b}{S*^-1 b}. [determinant()],
#' [logLik()] and [nobs()] answer from it too, as do
#' [mahalanobis_shrink()], [whiten_shrink()] and [cor_shrink_power()].
#'
#' A fit whose inverse does not exist (`lambda = 0` with no more observations
#' than variables, an inverse that would be inaccurate, as
#' [precision_shrink()] judges it, or shrunk variances of 0) is still a fit: the covariance matrix can be had from it, and the
#' answers that need the inverse give the error that [precision_shrink()]
#' gives.
#'
#' @inheritParams cov_shrink
#' @param x A numeric matrix or data frame; rows are observations, columns are
#'   variables, as for [cov_shrink()].
#' @return An object of class `"veltrum_shrinkage"`. `print()` shows the
#'   numbers of rows and columns, the rows used, both intensities, the target
#'   and the object's size; `nobs()` gives the rows used. Its elements are for
#'   the package's own functions: use those rather than reading them.
#' @seealso [mahalanobis_shrink()], [whiten_shrink()], [cor_shrink_power()],
#'   [logLik.veltrum_shrinkage()], [determinant.veltrum_shrinkage()],
#'   [solve.veltrum_shrinkage()].
#' @examples
#' fit <- shrinkage(longley)
#' fit
#' all.equal(cov_shrink(fit), cov_shrink(longley))
#' determinant(fit)$modulus
#'
#' # Wide data: estimated once, then answered without any 2000 x 2000 matrix.
#' set.seed(1)
#' x <- matrix(rnorm(40 * 2000), 40)
#' fit <- shrinkage(x)
#' d2 <- mahalanobis_shrink(fit, matrix(rnorm(5 * 2000), 5))
#' logLik(fit, matrix(rnorm(5 * 2000), 5))
#' y <- solve(fit, rep(1, 2000))
#' @export
shrinkage <- function(x, weights = NULL, lambda = NULL, lambda_var = NULL, target = NULL,
                      na.rm = FALSE) {
  fit_shrinkage(x, weights, lambda, lambda_var, target, na.rm, every_part)
}

# What a fit can hold: "cor", the standardised columns and lambda; "var", the shrunk variances
# and lambda_var; "factor", the factorisation the inverse, the determinant and the powers share;
# "estimates", the library's intensities also where the caller gave them, for corlambda() and
# varlambda() of the fit. A function given data fits only the parts its answer needs.
every_part <- c("cor", "var", "factor", "estimates")

# `x` itself if it is a fit, with nothing given beside it; the fit of `parts` otherwise.
# `check_columns`, a function of the number of columns, runs after the preparation and before
# any intensity is estimated, which takes far longer than anything else.
# `lambda_var_name` is what the caller calls lambda_var, for var_shrink().
as_fit <- function(x, parts, weights = NULL, lambda = NULL, lambda_var = NULL, target = NULL,
                   na.rm = FALSE, check_columns = NULL, lambda_var_name = "lambda_var") {
  if (!inherits(x, "veltrum_shrinkage")) {
    return(fit_shrinkage(x, weights, lambda, lambda_var, target, na.rm, parts, check_columns,
                         lambda_var_name))
  }
  check_fit_alone(weights, lambda, lambda_var, target, na.rm, lambda_var_name)
  check_fit(x, "x")
  if (!is.null(check_columns)) check_columns(length(x$location))
  x
}

fit_shrinkage <- function(x, weights, lambda, lambda_var, target, na.rm, parts,
                          check_columns = NULL, lambda_var_name = "lambda_var") {
  lambda <- check_lambda(lambda)
  lambda_var <- check_lambda(lambda_var, lambda_var_name)
  if (!is.null(target)) target <- check_target(target)
  na.rm <- check_flag(na.rm, "na.rm")
  prepared <- prepare_data(x, weights, na.rm, cor = "cor" %in% parts)
  var <- if ("var" %in% parts) variance_inputs(prepared, target)
  if (!is.null(check_columns)) check_columns(length(prepared$location))
  fit <- list(location = prepared$location, centre = prepared$centre, given = prepared$given,
              na.rm = na.rm,
              chosen = c(lambda = !is.null(lambda), lambda_var = !is.null(lambda_var),
                                target = !is.null(target)),
              estimates = list())
  # The variances first: their lambda takes a moment, the correlations' far longer. Each n x p
  # temporary is released before the next is made, so that beside the centred columns the fit
  # holds one more at a time: the library's copy of them, W^(1/2) Z or Z.
  if ("var" %in% parts) {
    scaled_target <- resolve_target(target, var)
    if (is.null(lambda_var)) {
      fit$estimates$var <- var_intensity(var, scaled_target)
      lambda_var <- applied_lambda(fit$estimates$var)
    } else if ("estimates" %in% parts) {
      fit$estimates$var <- attempt(var_intensity(var, scaled_target))
    }
    fit$lambda_var <- lambda_var
    fit$target <- target %||% to_data_scale(var, scaled_target)
    # lambda_var exists where the shrunk variances are beyond double range; they do not.
    fit$variances <- attempt(shrunk_variances(var, scaled_target, fit$target, lambda_var,
                                              given = !is.null(target)))
    # The centred columns are the library's input alone: what the answers need is this.
    fit$var <- var[c("v", "scale")]
    fit$n_used <- nrow(var$x)
    rm(var)
    release_temporaries(length(prepared$columns$xc))
  }
  if ("cor" %in% parts) {
    d <- dim(prepared$columns$xc)
    standardised <- is.null(lambda) || "estimates" %in% parts
    # The Gram matrix of B = W^(1/2) Z, where the factor needs it, from B made before Z: the
    # two are not held at once.
    gram <- NULL
    if (!standardised || "factor" %in% parts && d[1] < d[2]) {
      cor <- correlation_inputs(prepared, weighted = TRUE)
      if ("factor" %in% parts && d[1] < d[2]) gram <- tcrossprod(cor$b)
      if (standardised) {
        rm(cor)
        release_temporaries(length(prepared$columns$xc))
      }
    }
    if (standardised) cor <- correlation_inputs(prepared)
    rm(prepared)
    if (is.null(lambda)) {
      # The centred columns, which outlived a collection, before the library's copy of Z: beside
      # the library's O(n p^2), a full collection costs nothing.
      release_temporaries(length(cor$x), full = TRUE)
      fit$estimates$cor <- cor_intensity(cor)
      lambda <- applied_lambda(fit$estimates$cor)
    }
    fit$lambda <- lambda
    fit$cor <- cor
    fit$n_used <- d[1]
    if ("factor" %in% parts) {
      fit$factor <- correlation_factor(cor, lambda, gram, estimated = !fit$chosen[["lambda"]])
    }
  }
  fit$parts <- parts
  structure(fit, class = "veltrum_shrinkage")
}

# ---- The fit's parts -------------------------------------------------------------------------

# The shrunk variances of a fit (shrunk_variances()), where they are doubles.
fit_variances <- function(fit) settle(fit$variances)

# The attribute that says how many rows an estimate used, wherever na.rm = TRUE may have dropped
# some; without it the results keep the attributes they always had (lambda a plain number).
rows_used <- function(fit) {
  if (fit$na.rm) list(n_used = fit$n_used) else NULL
}

# No rows, and the fit's columns by name: what a message about its columns reads.
named_columns <- function(fit) {
  matrix(0, 0, length(fit$location), dimnames = list(NULL, names(fit$location)))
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

# The library sets no lower bound on lambda, and an intensity below 0 would push the
# estimate away from its target rather than towards it.
applied_lambda <- function(lambda) max(lambda, 0)

# What every covariance estimate says of how it was made.
covariance_attributes <- function(fit) {
  list(lambda = fit$lambda, lambda_var = fit$lambda_var, target = fit$target)
}

# ---- What the fit says of itself -------------------------------------------------------------

#' @export
print.veltrum_shrinkage <- function(x, ...) {
  p <- length(x$location)
  how <- function(given) if (given) "given" else "estimated"
  cat(sprintf("Shrunk covariance fit: %d observations of %d variables, %d rows used\n",
              x$given, p, x$n_used))
  cat(sprintf("  lambda      %-12s (%s) correlations towards 0\n", format(x$lambda, digits = 6),
              how(x$chosen[["lambda"]])))
  cat(sprintf("  lambda_var  %-12s (%s) variances towards the target\n",
              format(x$lambda_var, digits = 6), how(x$chosen[["lambda_var"]])))
  cat(sprintf("  target      %-12s (%s)\n", format(x$target, digits = 6),
              if (x$chosen[["target"]]) "given" else "the median of the variances"))
  cat(sprintf("  size        %s\n", format(utils::object.size(x), units = "auto")))
  invisible(x)
}

#' @importFrom stats nobs logLik
#' @export
nobs.veltrum_shrinkage <- function(object, ...) object$n_used
