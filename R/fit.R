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
#' @inheritParams corlambda
#' @param x A numeric matrix or data frame; rows are observations, columns are
#'   variables, as for [cov_shrink()]. Or a `DelayedMatrix` (an `HDF5Matrix`,
#'   say), read by blocks and never whole; the fit then keeps a reference to
#'   it, and its answers read it by the same blocks: see [data-on-disk].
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
                      na.rm = FALSE, method = c("auto", "pairs", "crossprod"), BPPARAM = NULL) {
  lambda <- check_lambda(lambda)
  lambda_var <- check_lambda(lambda_var, "lambda_var")
  target <- check_target(target)
  method <- check_method(method)
  as_fit(x, weights, na.rm, function(fit, prepared) {
    fit <- with_variances(fit, prepared, lambda_var, target, estimate = TRUE)
    with_factor(with_correlations(fit, prepared, lambda, method))
  }, BPPARAM = BPPARAM)
}

# ---- Building a fit ----------------------------------------------------------------------------

# `x` itself where it is a fit, with nothing given beside it (`beside`, the other arguments a fit
# holds, named as the caller names them, NULL where not given); else the fit of the data `x` that
# `build(fit, prepared)` makes from new_fit() and the prepared data (prepare_data()), calling a
# builder for each part its answer needs.
as_fit <- function(x, weights, na.rm, build, beside = list(), BPPARAM = NULL) {
  if (inherits(x, "veltrum_shrinkage")) {
    check_fit_alone(c(list(weights = weights), beside,
                      list(na.rm = if (!identical(na.rm, FALSE)) na.rm)))
    check_fit(x, "x")
    return(x)
  }
  na.rm <- check_flag(na.rm, "na.rm")
  prepared <- list2env(if (on_disk(x)) {
    prepare_blocks(x, weights, na.rm, BPPARAM)
  } else {
    prepare_data(x, weights, na.rm)
  })
  build(new_fit(prepared), prepared)
}

# A fit with nothing but where its rows came from: the location (whole, and in the two parts new
# rows are centred on), the rows given and used, and whether na.rm dropped any.
new_fit <- function(prepared) {
  structure(list(location = prepared$location, centre = prepared$centre, given = prepared$given,
                 n_used = length(prepared$w), na.rm = prepared$na.rm,
                 chosen = c(lambda = FALSE, lambda_var = FALSE, target = FALSE),
                 estimates = list()),
            class = "veltrum_shrinkage")
}

# The variances' part: lambda_var (estimated where NULL; with `estimate`, the library's estimate
# kept also where it is given, for varlambda() of the fit), the target (the median of the
# variances where NULL), the shrunk variances, and the variances and their scale. The variances
# come first: their lambda takes a moment, the correlations' far longer, and the library's copy
# of the centred columns is released before the correlations' inputs are made.
with_variances <- function(fit, prepared, lambda_var, target, estimate = FALSE) {
  var <- variance_inputs(prepared, target)
  scaled_target <- resolve_target(target, var)
  fit$chosen[c("lambda_var", "target")] <- c(!is.null(lambda_var), !is.null(target))
  if (is.null(lambda_var)) {
    fit$estimates$var <- var_intensity(var, scaled_target)
    lambda_var <- applied_lambda(fit$estimates$var)
  } else if (estimate) {
    fit$estimates$var <- attempt(var_intensity(var, scaled_target))
  }
  fit$lambda_var <- lambda_var
  fit$target <- target %||% to_data_scale(var, scaled_target)
  # lambda_var exists where the shrunk variances are beyond double range; they do not.
  fit$variances <- attempt(shrunk_variances(var, scaled_target, fit$target, lambda_var,
                                            given = !is.null(target)))
  # The centred columns are the library's input alone: what the answers need is this.
  fit$var <- var[c("v", "scale")]
  values <- length(var$x)
  rm(var)
  release_temporaries(values)
  fit
}

# The correlations' part: B = W^(1/2) Z and its weights, the columns every answer reads, made
# from the centred columns, which are released then; and lambda, estimated where NULL by the
# route `method` asks for (correlation_intensity()). Where the cross-products gave lambda with
# fewer rows than columns, their Gram matrix B B' is kept for the factor.
with_correlations <- function(fit, prepared, lambda, method) {
  refuse_constant_columns(prepared$columns, prepared$names)
  fit$cor <- correlation_inputs(prepared)
  prepared$columns <- NULL
  # The centred columns outlived a minor collection; before the library's O(n p^2) and its copy
  # of Z, a full one costs nothing.
  release_temporaries(length(fit$cor$b),
                      full = is.null(lambda) && takes_pairs(method, prepared_dim(fit$cor)))
  fit$chosen[["lambda"]] <- !is.null(lambda)
  fit$method <- method
  if (is.null(lambda)) {
    estimated <- correlation_intensity(fit$cor, method)
    fit$estimates$cor <- estimated$lambda
    fit$gram <- estimated$gram
    lambda <- applied_lambda(estimated$lambda)
  }
  fit$lambda <- lambda
  fit
}

# The factorisation the inverse, the determinant and the powers share (correlation_factor()),
# from the Gram matrix the cross-products made where they did.
with_factor <- function(fit) {
  d <- prepared_dim(fit$cor)
  gram <- if (d[1] < d[2]) fit$gram %||% prepared_gram(fit$cor)
  fit$gram <- NULL
  fit$factor <- correlation_factor(fit$cor, fit$lambda, gram, estimated = !fit$chosen[["lambda"]])
  fit
}

# The fit the correlation estimates answer from: `x` itself where it is a fit, else the
# correlations' part of its data, and with `factor` the factorisation (covariance_fit()).
correlation_fit <- function(x, weights, lambda, na.rm, method, method_missing, factor = FALSE) {
  beside <- list(lambda = lambda, method = if (!method_missing) method)
  lambda <- check_lambda(lambda)
  method <- check_method(method)
  as_fit(x, weights, na.rm, function(fit, prepared) {
    fit <- with_correlations(fit, prepared, lambda, method)
    if (factor) with_factor(fit) else fit
  }, beside = beside)
}

# The fit the covariance estimates answer from: `x` itself where it is a fit, else the
# variances' and the correlations' parts of its data, and with `factor` the factorisation;
# `method_missing` says whether the caller left `method` as it is (as_fit()). `before`, a
# function of the number of columns, checks what depends on it once the data are known to be
# fit for correlations and variances, and before lambda is estimated, which takes far longer
# than anything else.
covariance_fit <- function(x, weights, lambda, lambda_var, target, na.rm, method, method_missing,
                           factor = FALSE, before = NULL) {
  beside <- list(lambda = lambda, lambda_var = lambda_var, target = target,
                 method = if (!method_missing) method)
  lambda <- check_lambda(lambda)
  lambda_var <- check_lambda(lambda_var, "lambda_var")
  target <- check_target(target)
  method <- check_method(method)
  fit <- as_fit(x, weights, na.rm, function(fit, prepared) {
    refuse_constant_columns(prepared$columns, prepared$names)
    fit <- with_variances(fit, prepared, lambda_var, target)
    if (!is.null(before)) before(length(prepared$location))
    fit <- with_correlations(fit, prepared, lambda, method)
    if (factor) with_factor(fit) else fit
  }, beside = beside)
  if (!is.null(before) && inherits(x, "veltrum_shrinkage")) before(length(fit$location))
  fit
}

# lambda for the correlations of the prepared columns `cor` by the route `method` asks for: a
# list of `lambda`, the library's capped value with the attribute "method", the route that gave
# it, and `gram`, B B' where the cross-products made it. "pairs" is the library's C_corlambda,
# the same bits on every machine; "crossprod" the cross-products, through the BLAS, unless their
# error bound could exceed the pairs' (crossprod_is_accurate()): then the pairs, and the
# attribute "fallback" says why. "auto" takes the cross-products for fewer rows than columns,
# where the Gram matrix costs n^2 p against the pairs' n p^2 / 2, and the pairs otherwise, where
# B'B costs as much as the pairs with a fast BLAS and far more with the reference one.
correlation_intensity <- function(cor, method) {
  if (!is.null(cor$source)) return(blocked_correlation_intensity(cor, method))
  if (takes_pairs(method, dim(cor$b))) {
    return(list(lambda = structure(cor_intensity(cor), method = "pairs")))
  }
  sums <- crossprod_intensity(cor)
  if (crossprod_is_accurate(sums)) {
    return(list(lambda = structure(sums$lambda, method = "crossprod"), gram = sums$gram))
  }
  list(lambda = structure(cor_intensity(cor), method = "pairs",
                          fallback = sprintf(paste("the cross-products' error bound, %.2g, could",
                                                   "exceed the pairs', %.2g"),
                                             sums$bound, sums$pairs_bound)),
       gram = sums$gram)
}

takes_pairs <- function(method, d) method == "pairs" || method == "auto" && d[1] >= d[2]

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
  route <- attr(x$estimates$cor, "method")
  cat(sprintf("Shrunk covariance fit: %d observations of %d variables, %d rows used\n",
              x$given, p, x$n_used))
  cat(sprintf("  lambda      %-12s (%s) correlations towards 0\n", format(x$lambda, digits = 6),
              if (is.null(route)) how(TRUE) else paste0(how(FALSE), " by the ", route_name(route))))
  cat(sprintf("  lambda_var  %-12s (%s) variances towards the target\n",
              format(x$lambda_var, digits = 6), how(x$chosen[["lambda_var"]])))
  cat(sprintf("  target      %-12s (%s)\n", format(x$target, digits = 6),
              if (x$chosen[["target"]]) "given" else "the median of the variances"))
  cat(sprintf("  size        %s\n", format(utils::object.size(x), units = "auto")))
  invisible(x)
}

# How print() and summary() name the route that gave lambda.
route_name <- function(route) c(pairs = "pairs", crossprod = "cross-products")[[route]]

#' @importFrom stats nobs logLik
#' @export
nobs.veltrum_shrinkage <- function(object, ...) object$n_used
