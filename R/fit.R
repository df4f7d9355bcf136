#' Fit the shrunk estimates once, then ask them anything
#'
#' Prepares the data and estimates both shrinkage intensities once, and holds
#' what every estimate built on them needs, so that the covariance matrix,
#' its inverse, solves, the log-determinant, Mahalanobis distances, the
#' log-likelihood of new rows and whitening all come from the fit without
#' \eqn{\lambda} being estimated again. On wide data the correlations'
#' \eqn{\lambda} takes \eqn{O(n^2 p)}{O(n^2 p)} by the cross-products (about
#' 0.2 s at \eqn{n = 50}, \eqn{p = 100000}, on one core) and
#' \eqn{O(n p^2)}{O(n p^2)} by the library's pairs (about 40 s there): with
#' the pairs, fitting once is the difference between one long call and one
#' per answer.
#'
#' The fit holds the weighted means of the columns (the location), the shrunk
#' variances \eqn{v^*_j}{v*_j} and their target, both intensities (\eqn{\lambda}
#' for the correlations, \eqn{\lambda_{var}}{lambda_var} for the variances), the
#' rows used, the standardised \eqn{n \times p}{n x p} columns \eqn{Z} and their
#' weights, and the factorisation that the answers share: for \eqn{n < p} the
#' \eqn{n \times n}{n x n} Gram matrix \eqn{B B^T}{B B'} of
#' \eqn{B = W^{1/2} Z}{B = W^(1/2) Z} and the Cholesky factor of
#' \eqn{K = \lambda I_n + c B B^T}{K = lambda I_n + c B B'},
#' \eqn{c = h_1 (1 - \lambda)} (see [precision_shrink()]); for \eqn{n \ge p} the
#' Cholesky factor of the \eqn{p \times p}{p x p} matrix \eqn{R^*}{R*}, no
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
#' than variables, an inverse that would be inaccurate, as [precision_shrink()]
#' judges it, or shrunk variances of 0) is still a fit: the covariance matrix
#' can be had from it, and the answers that need the inverse give the error that
#' [precision_shrink()] gives.
#'
#' @section Groups:
#' With `groups`, the fit is of the pooled within-group covariance matrix, the
#' one linear discriminant analysis needs ([predict.veltrum_shrinkage()]):
#' each row is centred on its group's weighted mean
#' \eqn{m_g = \sum_{l \in g} w_l x_l / W_g}{m_g = sum_(l in g) w_l x_l / W_g}
#' (twice where once would leave the columns measurably off, on data far from
#' 0, as without groups), and the shrunk estimates are built from those
#' centred rows. With the weights \eqn{w_l} summing to 1, \eqn{W_g} and
#' \eqn{S_g} the sum of the weights and of the squared weights in group
#' \eqn{g}, and rows of variance \eqn{\sigma^2} about their group's mean,
#' \eqn{m_g} has variance \eqn{\sigma^2 S_g / W_g^2}, so
#' \deqn{E \sum_l w_l (x_l - m_{g(l)})^2 = \sigma^2 \left(1 - \sum_g
#'   \frac{S_g}{W_g}\right),}{E sum_l w_l (x_l - m_g(l))^2 = sigma^2 (1 -
#'   sum_g S_g / W_g),}
#' and the pooled variances and correlations take
#' \eqn{h_1 = 1 / (1 - \sum_g S_g / W_g)}{h1 = 1 / (1 - sum_g S_g / W_g)} for
#' the one-group \eqn{1 / (1 - \sum_l w_l^2)}{1 / (1 - sum w^2)}: with equal
#' weights, \eqn{n / (n - K)} for \eqn{K} groups. Both intensities take that
#' \eqn{h_1} in their denominators, and \eqn{h_3 = h_1^3 \sum_l w_l^2}{h3 =
#' h1^3 sum w^2} in their numerators, as with one group: with equal weights
#' the numerators, the estimated variances of the pooled estimates, are then
#' biased for normal data exactly as those of a one-group fit of
#' \eqn{n - K + 1} rows are, by \eqn{(n - K - 1) / (n - K)} for the
#' variances. (With \eqn{h_3 = h_1 h_{1,\mathrm{one}}^2 \sum w^2}, the
#' bias would grow with \eqn{K}, to \eqn{(n - K - 1) / (n - 1)}.) With
#' unequal weights the match is to first order: in simulations with groups of
#' four rows whose weights varied threefold, the numerators came out up to 8 %
#' above the variances they estimate, where one group's came out 1 to 4 %
#' below. Both
#' routes to \eqn{\lambda} take the library's value, or the cross-products',
#' for the centred rows and multiply it by
#' \eqn{h_1 / h_{1,\mathrm{one}}}{h1 / h1_one}, which is exact for the
#' quotient before the cap at 1.
#'
#' The fit's location is then a matrix, a row per group named after its
#' level, and every function that takes the fit answers for the pooled
#' matrix: for \eqn{n < p} the centred basis of the \eqn{n \times n}{n x n}
#' factorisation drops the \eqn{K} directions
#' \eqn{W^{1/2} 1_g}{W^(1/2) 1_g} that the centring makes every column
#' orthogonal to, and the log-determinant has \eqn{(p - n + K) \log
#' \lambda}{(p - n + K) log lambda} for \eqn{(p - n + 1) \log \lambda}{(p -
#' n + 1) log lambda}. New rows need a group each where they are centred:
#' see [mahalanobis_shrink()], [logLik.veltrum_shrinkage()] and
#' [whiten_shrink()].
#'
#' `groups` is a factor, or a vector made one by [factor()], one value per row
#' of `x`, without `NA` (a row to leave out can take a weight of 0). The rows
#' that a weight of 0 or `na.rm` drops take their groups with them, and a
#' group left with no row is dropped with a warning, as `MASS::lda()` drops an
#' empty group. The rows used must be at least \eqn{K + 2}, and the weights
#' worth at least 1.5 effective observations beyond the groups' means,
#' \eqn{(1 - \sum_g S_g / W_g) / \sum_l w_l^2}{(1 - sum_g S_g / W_g) / sum
#' w^2}: \eqn{n - K} for equal weights, and for one group the
#' \eqn{1 / \sum w^2 - 1}{1 / sum w^2 - 1} that the bound of 2.5 effective
#' observations leaves (see [corlambda()]). No column may be constant within
#' every group. A group of a single row is its own mean, and adds nothing to
#' the pooled matrix. The other functions take data without groups: for a
#' grouped estimate, fit it here and hand them the fit.
#'
#' @inheritParams cov_shrink
#' @inheritParams corlambda
#' @param x A numeric matrix or data frame; rows are observations, columns are
#'   variables, as for [cov_shrink()]. Or a `DelayedMatrix` (an `HDF5Matrix`,
#'   say), read by blocks and never whole; the fit then keeps a reference to
#'   it, and its answers read it by the same blocks: see [data-on-disk].
#' @param groups Optional: the group of each row (a factor, or a vector turned
#'   into one), for the pooled within-group covariance matrix; see the section
#'   on groups. Not for data on disk.
#'
#' The fit keeps its call, as a model fit of R's own does: [update()] of a
#' fit makes it again with the arguments changed, from the data as the call
#' names them in the caller's environment.
#'
#' @return An object of class `"veltrum_shrinkage"`, read through functions
#'   (its elements are its own, and a fit whose elements were edited is
#'   refused): [location()], [intensities()], `variable.names()`,
#'   [var_shrink()] for the shrunk variances, `nobs()` for the rows used,
#'   `getCall()`, `as.matrix()` for the covariance matrix, and every answer
#'   above; with groups, [predict()][predict.veltrum_shrinkage()] too.
#'   `print()` shows the call, the numbers of rows and columns, the rows
#'   used, both intensities, the target and the object's size;
#'   [summary()][summary.veltrum_shrinkage()] more.
#' @seealso [location()] for what a fit holds,
#'   [summary.veltrum_shrinkage()], [predict.veltrum_shrinkage()],
#'   [data-on-disk], [mahalanobis_shrink()], [whiten_shrink()], [cor_shrink_power()],
#'   [logLik.veltrum_shrinkage()], [determinant.veltrum_shrinkage()],
#'   [solve.veltrum_shrinkage()].
#' @examples
#' fit <- shrinkage(longley)
#' fit
#' identical(cov_shrink(fit), cov_shrink(longley))
#' determinant(fit)$modulus
#' update(fit, lambda = 0.2)
#'
#' # Wide data: estimated once, then answered without any 2000 x 2000 matrix.
#' set.seed(1)
#' x <- matrix(rnorm(40 * 2000), 40)
#' fit <- shrinkage(x)
#' d2 <- mahalanobis_shrink(fit, matrix(rnorm(5 * 2000), 5))
#' logLik(fit, matrix(rnorm(5 * 2000), 5))
#' y <- solve(fit, rep(1, 2000))
#'
#' # Groups: the pooled within-group covariance, and its discriminant rule.
#' fit <- shrinkage(iris[, 1:4], groups = iris$Species)
#' location(fit)
#' mean(predict(fit) == iris$Species)
#' @export
shrinkage <- function(x, weights = NULL, lambda = NULL, lambda_var = NULL, target = NULL,
                      na.rm = FALSE, method = c("auto", "pairs", "crossprod"), groups = NULL,
                      BPPARAM = NULL) {
  lambda <- check_lambda(lambda)
  lambda_var <- check_lambda(lambda_var, "lambda_var")
  target <- check_target(target)
  method <- check_method(method)
  call <- match.call()
  as_fit(x, weights, na.rm, function(fit, prepared) {
    fit$call <- call
    fit <- with_variances(fit, prepared, lambda_var, target, estimate = TRUE)
    with_factor(with_correlations(fit, prepared, lambda, method))
  }, beside = list(groups = if (!is.null(groups)) "given"), groups = groups, BPPARAM = BPPARAM)
}

# ---- Building a fit ----------------------------------------------------------------------------

# `x` itself where it is a fit, with nothing given beside it (`beside`, the other arguments a fit
# holds, named as the caller names them, NULL where not given); else the fit of the data `x` that
# `build(fit, prepared)` makes from new_fit() and the prepared data (prepare_data()), calling a
# builder for each part its answer needs.
# `groups`, for shrinkage() alone, the rows' groups (check_groups()); `BPPARAM`, where the blocks
# of data on disk are read (prepare_blocks()).
as_fit <- function(x, weights, na.rm, build, beside = list(), groups = NULL, BPPARAM = NULL) {
  if (inherits(x, "veltrum_shrinkage")) {
    check_fit_alone(c(list(weights = weights), beside,
                      list(na.rm = if (!identical(na.rm, FALSE)) na.rm)))
    check_fit(x, "x")
    return(x)
  }
  na.rm <- check_flag(na.rm, "na.rm")
  prepared <- list2env(if (on_disk(x)) {
    if (!is.null(groups)) {
      stop(paste("'groups' is for data in memory: the fit of data on disk is not centred",
                 "within groups. Give as.matrix(x), or fit each group's rows on its own"),
           call. = FALSE)
    }
    prepare_blocks(x, weights, na.rm, BPPARAM)
  } else {
    prepare_data(x, weights, na.rm, groups)
  })
  build(new_fit(prepared), prepared)
}

# A fit with nothing but where its rows came from: the location (whole, and in the two parts new
# rows are centred on; a row per group where there are groups), the rows given and used, and
# whether na.rm dropped any; with groups, `groups`: their `levels`, the group of each row used
# (`index`, 1 to K) and the groups' `weights`, W_g (the weights summing to 1).
new_fit <- function(prepared) {
  fit <- structure(list(location = prepared$location, centre = prepared$centre,
                        given = prepared$given, n_used = length(prepared$w), na.rm = prepared$na.rm,
                        chosen = c(lambda = FALSE, lambda_var = FALSE, target = FALSE),
                        estimates = list()),
                   class = "veltrum_shrinkage")
  if (!is.null(prepared$groups)) fit$groups <- prepared$groups[c("levels", "index", "weights")]
  fit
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
correlation_fit <- function(x, weights, lambda, na.rm, method, method_missing, factor = FALSE,
                            columns = NULL) {
  beside <- list(lambda = lambda, method = if (!method_missing) method)
  lambda <- check_lambda(lambda)
  method <- check_method(method)
  as_fit(x, weights, na.rm, function(fit, prepared) {
    block_columns(columns, prepared)
    fit <- with_correlations(fit, prepared, lambda, method)
    if (factor) with_factor(fit) else fit
  }, beside = beside)
}

# The fit the covariance estimates answer from: `x` itself where it is a fit, else the
# variances' and the correlations' parts of its data, and with `factor` the factorisation;
# `method_missing` says whether the caller left `method` as it is (as_fit()). The `columns` of a
# block are checked against the data's (block_columns()) before anything is estimated. `before`, a
# function of the number of columns, checks what depends on it once the data are known to be
# fit for correlations and variances, and before lambda is estimated, which takes far longer
# than anything else.
covariance_fit <- function(x, weights, lambda, lambda_var, target, na.rm, method, method_missing,
                           factor = FALSE, before = NULL, columns = NULL) {
  beside <- list(lambda = lambda, lambda_var = lambda_var, target = target,
                 method = if (!method_missing) method)
  lambda <- check_lambda(lambda)
  lambda_var <- check_lambda(lambda_var, "lambda_var")
  target <- check_target(target)
  method <- check_method(method)
  fit <- as_fit(x, weights, na.rm, function(fit, prepared) {
    block_columns(columns, prepared)
    refuse_constant_columns(prepared$columns, prepared$names)
    fit <- with_variances(fit, prepared, lambda_var, target)
    if (!is.null(before)) before(ncol(prepared$names))
    fit <- with_correlations(fit, prepared, lambda, method)
    if (factor) with_factor(fit) else fit
  }, beside = beside)
  if (!is.null(before) && inherits(x, "veltrum_shrinkage")) before(column_count(fit))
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
# For group-centred columns, either route's lambda is taken to the grouped one
# (grouped_intensity()).
correlation_intensity <- function(cor, method) {
  if (!is.null(cor$source)) return(blocked_correlation_intensity(cor, method))
  ratio <- cor$groups$ratio %||% 1
  if (takes_pairs(method, dim(cor$b))) {
    lambda <- grouped_intensity(cor_intensity(cor), ratio)
    return(list(lambda = structure(lambda, method = "pairs")))
  }
  sums <- crossprod_intensity(cor)
  if (crossprod_is_accurate(sums)) {
    lambda <- grouped_intensity(sums$lambda, ratio)
    return(list(lambda = structure(lambda, method = "crossprod"), gram = sums$gram))
  }
  list(lambda = structure(grouped_intensity(cor_intensity(cor), ratio), method = "pairs",
                          fallback = sprintf(paste("the cross-products' error bound, %.2g, could",
                                                   "exceed the pairs', %.2g"),
                                             sums$bound, sums$pairs_bound)),
       gram = sums$gram)
}

takes_pairs <- function(method, d) method == "pairs" || method == "auto" && d[1] >= d[2]

# ---- The fit's parts -------------------------------------------------------------------------

# The positions of the `columns` of a block (check_columns()) among the columns of `x`, a fit or
# the prepared data; NULL for all of them. Checked once the columns are known, and before
# lambda, which takes far longer.
block_columns <- function(columns, x) {
  check_columns(columns, column_names(x), column_count(x))
}

# The shrunk variances of a fit (shrunk_variances()), where they are doubles.
fit_variances <- function(fit) settle(fit$variances)

# The attribute that says how many rows an estimate used, wherever na.rm = TRUE may have dropped
# some; without it the results keep the attributes they always had (lambda a plain number).
rows_used <- function(fit) {
  if (fit$na.rm) list(n_used = fit$n_used) else NULL
}

# The number of the columns of a fit or of the prepared data, and their names (NULL where the
# data had none): the location is a vector, or with groups a matrix with a row per group.
column_count <- function(fit) {
  if (is.matrix(fit$location)) ncol(fit$location) else length(fit$location)
}

# The number of groups the rows were centred within: 1 without groups.
fit_groups <- function(fit) length(fit$groups$levels %||% 1)

column_names <- function(fit) {
  if (is.matrix(fit$location)) colnames(fit$location) else names(fit$location)
}

# No rows, and the fit's columns by name: what a message about its columns reads.
named_columns <- function(fit) {
  matrix(0, 0, column_count(fit), dimnames = list(NULL, column_names(fit)))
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

#' What a shrinkage fit holds
#'
#' The parts of a fit from [shrinkage()] that users read, each through a
#' function: the fit's elements are its own, and a fit whose elements were
#' edited is refused by every answer.
#'
#' * `location(fit)`: the location \eqn{m}, the weighted means of the columns
#'   over the rows used, named after the columns; the centre that
#'   [mahalanobis_shrink()], [logLik.veltrum_shrinkage()] and
#'   [whiten_shrink()] measure new rows from. For a fit with groups, a
#'   matrix with a row per group, named after the groups' levels, of each
#'   group's weighted means.
#' * `intensities(fit)`: the two intensities the estimates are made with,
#'   `lambda` for the correlations and `lambda_var` for the variances, as
#'   given or as estimated (an estimate below 0 is used as 0). [corlambda()]
#'   and [varlambda()] of a fit give the estimates themselves, with their
#'   attributes, also where the intensities were given.
#' * `variable.names(fit)`: the column names, `NULL` where the data had none.
#' * `var_shrink(fit)`: the shrunk variances, with the target as an
#'   attribute (see [var_shrink()]); `cov_shrink(fit)` or `as.matrix(fit)`
#'   the covariance matrix, `nobs(fit)` the rows used, `getCall(fit)` the
#'   call, which [update()] changes and evaluates again.
#' * `summary(fit)`: all of that at a glance, with the route that gave
#'   \eqn{\lambda}, the effective number of observations and the condition of
#'   the matrix factorised.
#'
#' `as.matrix(fit)` is `cov_shrink(fit)`, the \eqn{p \times p}{p x p}
#' covariance matrix, up to a size of `getOption("veltrum.max_matrix_gb")`
#' GB (of \eqn{2^{30}}{2^30} bytes; 2 by default, \eqn{p} up to 16384), and
#' an error beyond, which gives the size: an implicit conversion of a wide fit
#' would otherwise take all the memory there is. `solve(fit, b)` and the
#' `columns` of [cov_shrink()] give what is needed of it without the whole
#' matrix; `cov_shrink(fit)` gives the whole at any size.
#'
#' A fit has no coefficients: `coef()` is an error that says which of these
#' to call instead.
#'
#' @param fit,object,x A fit from [shrinkage()].
#' @param ... Unused.
#' @return `location()`: a named numeric vector of length \eqn{p}; with
#'   \eqn{K} groups, a \eqn{K \times p}{K x p} matrix.
#'   `intensities()`: the numeric vector `c(lambda = , lambda_var = )`.
#'   `variable.names()`: a character vector of length \eqn{p}, or `NULL`.
#'   `as.matrix()`: as for [cov_shrink()].
#' @seealso [shrinkage()], [summary.veltrum_shrinkage()]
#' @examples
#' fit <- shrinkage(longley)
#' location(fit)
#' intensities(fit)
#' variable.names(fit)
#' identical(as.matrix(fit), cov_shrink(fit))
#' identical(location(fit), colMeans(longley))
#' @export
location <- function(fit) {
  check_fit(fit)
  fit$location
}

#' @rdname location
#' @export
intensities <- function(fit) {
  check_fit(fit)
  c(lambda = fit$lambda, lambda_var = fit$lambda_var)
}

#' @rdname location
#' @importFrom stats variable.names
#' @export
variable.names.veltrum_shrinkage <- function(object, ...) {
  check_fit(object, "object")
  column_names(object)
}

#' @rdname location
#' @export
as.matrix.veltrum_shrinkage <- function(x, ...) {
  check_fit(x, "x")
  check_matrix_size(column_count(x))
  cov_shrink(x)
}

#' @rdname location
#' @importFrom stats coef
#' @export
coef.veltrum_shrinkage <- function(object, ...) {
  stop(paste("a shrinkage fit has no coefficients: location() gives its location, var_shrink()",
             "its shrunk variances, cov_shrink() its covariance matrix and intensities() its",
             "intensities"), call. = FALSE)
}

#' @importFrom stats nobs logLik
#' @export
nobs.veltrum_shrinkage <- function(object, ...) object$n_used

#' Summary of a shrinkage fit
#'
#' What the fit is made of and how well its inverse is determined, in the
#' manner of [summary.lm()]: `print()` of a fit shows the call, the data's
#' size, the intensities, the target and the object's size; `summary()`
#' gathers those and more in an object of its own, whose `print()` shows them.
#'
#' The reciprocal condition number is that of the matrix factorised, in the
#' 1-norm, from which every answer through the inverse judges its accuracy
#' (see [precision_shrink()]): for \eqn{n < p} the
#' \eqn{(n - 1) \times (n - 1)}{(n - 1) x (n - 1)} matrix
#' \eqn{K_1 = \lambda I + c B_1 B_1^T}{K_1 = lambda I + c B_1 B_1'}, for
#' \eqn{n \ge p} the \eqn{p \times p}{p x p} matrix \eqn{R^*}{R*}. Where the
#' factorisation failed or there is no inverse, the reason takes its place;
#' with `lambda = 1` nothing is factorised (\eqn{R^* = I}{R* = I}).
#'
#' @param object A fit from [shrinkage()].
#' @param x A fit, or its summary.
#' @param digits The number of significant digits of the numbers shown.
#' @param ... Unused.
#' @return `summary()`: an object of class `"summary.veltrum_shrinkage"`, a
#'   list of
#'   \item{call}{the call of [shrinkage()] that made the fit;}
#'   \item{n, p}{the numbers of rows and columns of the data;}
#'   \item{n_used}{the rows used: of positive weight and, with
#'     `na.rm = TRUE`, complete;}
#'   \item{n_effective}{the effective number of observations of their weights,
#'     \eqn{(\sum_i w_i)^2 / \sum_i w_i^2}{(sum w)^2 / sum w^2}: `n_used` for
#'     equal weights;}
#'   \item{lambda, lambda_var}{the intensities, as [intensities()] gives them;}
#'   \item{lambda_method}{how \eqn{\lambda} came: `"pairs"` or
#'     `"crossprod"`, the route that estimated it (see [corlambda()]), or
#'     `"given"`;}
#'   \item{fallback}{where the cross-products were asked for and the pairs
#'     taken, why; else `NULL`;}
#'   \item{lambda_var_method}{`"estimated"` or `"given"`;}
#'   \item{target, target_method}{the variances' target, and `"median"` (of
#'     the variances) or `"given"`;}
#'   \item{factorised}{the dimensions of the matrix factorised, `NULL` where
#'     none is;}
#'   \item{rcond}{its reciprocal condition number, `NA` where there is none;}
#'   \item{no_inverse}{where there is no inverse, or its factorisation
#'     failed, the error that the answers through the inverse give; else
#'     `NULL`;}
#'   \item{size}{the fit's size, an `"object_size"` (see
#'     [utils::object.size()]).}
#'   `print()` and `format()` of a fit: the fit, invisibly, and the lines
#'   `print()` shows; `str()` shows one line.
#' @seealso [shrinkage()], [location()]
#' @examples
#' fit <- shrinkage(longley)
#' fit
#' summary(fit)
#' summary(fit)$rcond
#' str(list(fit = fit))
#'
#' # The same data, another intensity: the call is kept.
#' update(fit, lambda = 0.3)
#' @export
summary.veltrum_shrinkage <- function(object, ...) {
  check_fit(object, "object")
  p <- column_count(object)
  cholesky <- object$factor$cholesky
  # K_1 is of size n - K for K groups, 1 without (correlation_factor()); with lambda = 1 nothing is factorised.
  size <- if (object$lambda < 1) if (is.null(object$factor$gram)) p else nrow(object$factor$gram)
  structure(list(
    call = object$call, n = object$given, p = p, n_used = object$n_used,
    groups = object$groups$levels,
    n_effective = effective_observations(object$cor$w),
    lambda = object$lambda, lambda_method = attr(object$estimates$cor, "method") %||% "given",
    fallback = attr(object$estimates$cor, "fallback"),
    lambda_var = object$lambda_var,
    lambda_var_method = if (object$chosen[["lambda_var"]]) "given" else "estimated",
    target = object$target, target_method = if (object$chosen[["target"]]) "given" else "median",
    factorised = if (!is.null(size)) c(size, size),
    rcond = if (is.list(cholesky) && !inherits(cholesky, "error")) cholesky$rcond else NA_real_,
    no_inverse = if (inherits(cholesky, "error")) conditionMessage(cholesky),
    size = utils::object.size(object)
  ), class = "summary.veltrum_shrinkage")
}

#' @rdname summary.veltrum_shrinkage
#' @export
print.veltrum_shrinkage <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  writeLines(format(x, digits = digits))
  invisible(x)
}

#' @rdname summary.veltrum_shrinkage
#' @export
format.veltrum_shrinkage <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  summary_lines(summary(x), digits, brief = TRUE)
}

#' @rdname summary.veltrum_shrinkage
#' @export
print.summary.veltrum_shrinkage <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  writeLines(summary_lines(x, digits))
  invisible(x)
}

#' @rdname summary.veltrum_shrinkage
#' @importFrom utils str
#' @export
str.veltrum_shrinkage <- function(object, ...) {
  cat(sprintf(" Shrinkage fit of %d rows used of %d variables: lambda %s, lambda_var %s (%s)\n",
              object$n_used, column_count(object), format(object$lambda, digits = 3),
              format(object$lambda_var, digits = 3),
              format(utils::object.size(object), units = "auto")))
  invisible()
}

# The lines that print() shows of a summary `s`, and with `brief` of the fit itself: the call,
# the data's size, the intensities, the target and the object's size, and in full also the
# effective observations and the matrix factorised. Names and values each in a column.
summary_lines <- function(s, digits, brief = FALSE) {
  number <- function(value) format(value, digits = digits)
  width <- if (brief) 10 else 22
  line <- function(name, value, what = NULL) {
    sprintf("  %-*s  %s", width, name,
            if (is.null(what)) value else sprintf("%-9s %s", value, what))
  }
  how <- function(method) {
    switch(method, given = "given", estimated = "estimated",
           paste("estimated by the", route_name(method)))
  }
  factorised <- if (is.null(s$factorised)) {
    "nothing: with lambda = 1, R* is the identity"
  } else {
    sprintf("%s, %d x %d, %s", if (s$factorised[1] < s$p) "K_1" else "R*", s$factorised[1],
            s$factorised[2],
            if (is.null(s$no_inverse)) paste("reciprocal condition number", number(s$rcond)) else {
              "no inverse:"
            })
  }
  c(call_lines(s$call),
    sprintf("Shrunk covariance fit: %d observations of %d variables, %d rows used",
            s$n, s$p, s$n_used),
    if (!is.null(s$groups)) {
      line("groups", length(s$groups),
           paste0("pooled within: ", paste(utils::head(s$groups, 5), collapse = ", "),
                  if (length(s$groups) > 5) ", ..."))
    },
    if (!brief) line("effective observations", number(s$n_effective), "(sum w)^2 / sum w^2"),
    line("lambda", number(s$lambda), paste(how(s$lambda_method), "correlations towards 0",
                                           sep = ": ")),
    if (!brief && !is.null(s$fallback)) {
      strwrap(sprintf("(the pairs: %s)", s$fallback), indent = 4, exdent = 5)
    },
    line("lambda_var", number(s$lambda_var), paste(how(s$lambda_var_method),
                                                   "variances towards the target", sep = ": ")),
    line("target", number(s$target),
         if (s$target_method == "given") "given" else "the median of the variances"),
    if (!brief) line("matrix factorised", factorised),
    if (!brief && !is.null(s$no_inverse)) strwrap(s$no_inverse, indent = 4, exdent = 4),
    line("size", format(s$size, units = "auto")))
}

# The call as print.lm() shows it, "Call:" and the call, of a few lines at most: a call made
# with do.call() holds its data, which would be printed whole.
call_lines <- function(call) {
  if (is.null(call)) return(character(0))
  text <- deparse(call, nlines = call_lines_shown + 1L)
  if (length(text) > call_lines_shown) text <- c(text[seq_len(call_lines_shown)], "...")
  c("", "Call:", text, "")
}

call_lines_shown <- 4L

# How print() and summary() name the route that gave lambda.
route_name <- function(route) c(pairs = "pairs", crossprod = "cross-products")[[route]]
