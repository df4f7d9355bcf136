# The answers that only a fit gives: the determinant, distances, the likelihood, whitening and
# the powers of R*. With fewer rows than columns none forms a p x p matrix: each goes through the
# n x p columns and the n x n matrices the fit holds.

#' Inverse of a shrinkage fit, or a solve with it
#'
#' `solve(fit)` is the precision matrix \eqn{S^{*-1}}{S*^-1}, exactly what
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
#' # The same matrix; the precision matrix also says how it was made.
#' all.equal(solve(fit), solve(cov_shrink(fit)), check.attributes = FALSE)
#' attr(solve(fit), "lambda")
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
#'   B^T),}{
#'   log det R* = (p - n) log lambda + log det(lambda I_n + c B B'),}
#' the last from the Cholesky factor of that \eqn{n \times n}{n x n} matrix,
#' which the fit holds: \eqn{O(n + p)}{O(n + p)} once the fit is made. With at
#' least as many observations as variables, the Cholesky factor of the
#' \eqn{p \times p}{p x p} matrix \eqn{R^*}{R*}, which the fit also holds. The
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
#' location \eqn{m} (the weighted means of the columns) under \eqn{S^*}{S*}:
#' \eqn{(y_i - m)^T S^{*-1} (y_i - m)}{(y_i - m)' S*^-1 (y_i - m)}, as
#' `stats::mahalanobis(newdata, location(fit), cov_shrink(fit))` gives it
#' (see [location()]).
#'
#' With \eqn{u_i = D^{-1} (y_i - m)}{u_i = D^-1 (y_i - m)} and \eqn{n < p}, the
#' Woodbury form of [precision_shrink()] gives
#' \eqn{u_i^T R^{*-1} u_i = (\|u_i\|^2 - c \|U^{-T} B u_i\|^2) /
#' \lambda}{u_i' R*^-1 u_i = (|u_i|^2 - c |U^-T B u_i|^2) / lambda},
#' with \eqn{K = U^T U}{K = U'U} the factor the fit holds: time
#' \eqn{O(m n p)}{O(m n p)} for \eqn{m} rows, and memory of a few tens of MB
#' beyond `newdata` and an \eqn{n \times m}{n x m} matrix: both sums are taken a
#' tile of rows and columns at a time. With \eqn{n \ge p}, two triangular solves
#' with the Cholesky factor of \eqn{R^*}{R*}, \eqn{O(m p^2)}{O(m p^2)}, a block
#' of whole rows at a time.
#'
#' @section Groups:
#' A fit with groups (`shrinkage(x, groups = g)`) has a location per group,
#' and \eqn{S^*} is the shrunk pooled within-group covariance matrix. The
#' fitted rows are each measured from their own group's mean. New rows are
#' measured from the mean of the group `groups` gives each of them; without
#' `groups`, every row is measured from every group's mean, and the result is
#' an \eqn{m \times K}{m x K} matrix, a column per group, named after the
#' groups (as `predict()` reads it, `-d2 / 2` plus a constant per row and the
#' log prior are the linear discriminant scores).
#'
#' @param fit A fit from [shrinkage()].
#' @param newdata A numeric matrix or data frame with the fit's columns (by
#'   position; where both have column names, they must be the same, in the
#'   same order), without missing or infinite values, or one row as a numeric
#'   vector of \eqn{p} values (its names, if any, are its columns' names), as
#'   for [stats::mahalanobis()]; or a `DelayedMatrix`, read by blocks (see
#'   [data-on-disk]). By default the rows the fit was made from (those used:
#'   of positive weight and complete).
#' @param groups For a fit with groups and `newdata`: the group of each row of
#'   `newdata`, one of the fit's groups (a factor, or values matched to the
#'   names of its levels). Not for a fit without groups, nor for its fitted
#'   rows, which are in their own groups.
#' @return A numeric vector of squared distances, one per row, named after the
#'   row names of `newdata` (those of a data frame where they are not the
#'   automatic 1, 2, ..., as `as.matrix()` keeps them); for a fit with groups
#'   and `newdata` without `groups`, a matrix of them, a row per row of
#'   `newdata` and a column per group.
#' @seealso [logLik.veltrum_shrinkage()], [whiten_shrink()], [shrinkage()]
#' @examples
#' fit <- shrinkage(longley)
#' d2 <- mahalanobis_shrink(fit)
#' all.equal(d2, mahalanobis(longley, location(fit), cov_shrink(fit)),
#'           check.attributes = FALSE)
#'
#' # Wide data: distances of new samples, no 5000 x 5000 matrix.
#' set.seed(1)
#' x <- matrix(rnorm(30 * 5000), 30)
#' fit <- shrinkage(x)
#' summary(mahalanobis_shrink(fit, matrix(rnorm(10 * 5000), 10)))
#' @export
mahalanobis_shrink <- function(fit, newdata = NULL, groups = NULL) {
  check_fit(fit)
  inverse <- correlation_inverse(fit, whole = FALSE)
  if (is.null(fit$groups) || is.null(newdata) || !is.null(groups)) {
    rows <- normalised_rows(fit, newdata, groups = groups)
    d2 <- quadratic_forms(fit, inverse, rows)
    names(d2) <- rows$names
    return(d2)
  }
  group_distances(fit, inverse, newdata)
}

# The m x K squared distances of the rows of `newdata` from each group's location, one pass of
# quadratic_forms() per group.
group_distances <- function(fit, inverse, newdata) {
  levels <- fit$groups$levels
  columns <- lapply(seq_along(levels), function(k) {
    rows <- normalised_rows(fit, newdata, group = k)
    list(d2 = quadratic_forms(fit, inverse, rows), names = rows$names)
  })
  d2 <- matrix(unlist(lapply(columns, `[[`, "d2"), use.names = FALSE), ncol = length(levels))
  dimnames(d2) <- list(columns[[1]]$names, levels)
  d2
}

#' Log-likelihood of rows under the shrunk normal model
#'
#' The Gaussian log-likelihood of the rows of `newdata` under
#' \eqn{N(m, S^*)}{N(m, S*)}, the fitted location and the shrunk covariance
#' matrix:
#' \deqn{\sum_i -\frac{1}{2}\left(p \log 2\pi + \log \det S^* + d_i^2\right)}{
#'   sum_i -(p log(2 pi) + log det S* + d_i^2) / 2}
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
#' For a fit with groups, the model is \eqn{N(m_g, S^*)} for a row of group
#' \eqn{g}, with the shrunk pooled within-group covariance matrix: the fitted
#' rows are in their own groups, and rows of `newdata` need `groups`.
#'
#' @param object A fit from [shrinkage()].
#' @param newdata As for [mahalanobis_shrink()]; by default the fitted rows.
#' @param groups For a fit with groups and `newdata`, the group of each row, as
#'   for [mahalanobis_shrink()]; here it cannot be left out.
#' @param ... Unused.
#' @section Degrees of freedom:
#' The result's `"df"` is `NA`, so that `AIC()` and `BIC()` of it are `NA`
#' rather than a number that means nothing. Both penalise an in-sample
#' likelihood by a count of the parameters of a maximum-likelihood fit; a
#' shrunk estimate is no such fit, and its parameters no count: every one of
#' the \eqn{p (p + 1) / 2} covariances is estimated, each pulled towards its
#' target by an intensity estimated from the same data, so that none is free
#' and none is fixed. An effective number of them (of the kind that a trace
#' gives for ridge regression) would be a heuristic with no result behind it
#' that makes the penalised likelihood estimate the likelihood of new data.
#' The likelihood of held-out rows estimates that itself, and needs no
#' penalty: compare fits by `logLik(fit, newdata)` on rows they were not made
#' from, as in the example.
#'
#' @return An object of class `"logLik"` with attributes `"nobs"`, the number
#'   of rows, and `"df"`, `NA` (see the section on degrees of freedom).
#' @seealso [mahalanobis_shrink()], [shrinkage()]
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60 * 200), 60)
#' train <- 1:40
#' weak <- shrinkage(x[train, ], lambda = 0.1)
#' strong <- shrinkage(x[train, ], lambda = 0.9)
#' c(weak = logLik(weak, x[-train, ]), strong = logLik(strong, x[-train, ]))
#' @export
logLik.veltrum_shrinkage <- function(object, newdata = NULL, groups = NULL, ...) {
  check_fit(object, "object")
  inverse <- correlation_inverse(object, whole = FALSE)
  d2 <- quadratic_forms(object, inverse, normalised_rows(object, newdata, groups = groups))
  p <- column_count(object)
  value <- -0.5 * (length(d2) * (p * log(2 * pi) + log_determinant(object)) + sum(d2))
  structure(value, df = NA_real_, nobs = length(d2), class = "logLik")
}

#' Whitening with the shrunk covariance matrix
#'
#' The rows of `newdata`, centred on the fitted location and multiplied by
#' \eqn{D^{-1} R^{*-1/2}}{D^-1 R*^(-1/2)}: the correlation-preserving whitening
#' \eqn{W = R^{*-1/2} D^{-1}}{W = R*^(-1/2) D^-1}, which maps \eqn{S^*}{S*} to
#' the identity (\eqn{W S^* W^T = I}{W S* W' = I}) and, of all whitenings, keeps
#' each whitened variable most correlated with its own standardised original.
#' Row \eqn{i} of the result is \eqn{W (y_i - m)}{W (y_i - m)}, written as a
#' row.
#'
#' \eqn{R^{*-1/2}}{R*^(-1/2)} is taken from [cor_shrink_power()]'s
#' eigen-decomposition, for \eqn{n < p} that of the \eqn{n \times n}{n x n}
#' matrix \eqn{B B^T}{B B'}: time \eqn{O(m n p + n^3)}{O(m n p + n^3)} for
#' \eqn{m} rows, in two passes over `newdata` a tile of rows and columns at a
#' time, and memory of the result plus a few tens of MB and two
#' \eqn{n \times m}{n x m} matrices. With \eqn{n \ge p},
#' \eqn{O(m p^2 + p^3)}{O(m p^2 + p^3)}.
#'
#' For a fit with groups, each row is centred on its group's location: the
#' fitted rows on their own groups', rows of `newdata` on those `groups` gives.
#'
#' @inheritParams mahalanobis_shrink
#' @param groups For a fit with groups and `newdata`, the group of each row, as
#'   for [mahalanobis_shrink()]; here it cannot be left out.
#' @param filepath,name Where the result goes as an HDF5 dataset, as
#'   `HDF5Array::writeHDF5Array()` takes them (its defaults for the one left
#'   `NULL`): written a block at a time where the fit's data or `newdata` are
#'   on disk (see [data-on-disk]). By default (both `NULL`) the result is a
#'   matrix in memory.
#' @return A matrix of the shape of `newdata`, with the fit's column names and
#'   the row names of `newdata`, as [mahalanobis_shrink()] names its
#'   distances; for one row given as a vector, a vector named after the
#'   fit's columns; a `DelayedMatrix` on the HDF5 dataset where `filepath` or
#'   `name` is given.
#' @seealso [cor_shrink_power()], [mahalanobis_shrink()]
#' @examples
#' fit <- shrinkage(longley)
#' w <- whiten_shrink(fit)
#' # Its rows' squared lengths are the Mahalanobis distances.
#' all.equal(rowSums(w^2), mahalanobis_shrink(fit))
#' @export
whiten_shrink <- function(fit, newdata = NULL, groups = NULL, filepath = NULL, name = NULL) {
  check_fit(fit)
  output <- if (!is.null(filepath) || !is.null(name)) list(filepath = filepath, name = name)
  power <- correlation_power(fit, -1 / 2)
  # The rows come times the power's own factor, which saves a pass over each block.
  rows <- normalised_rows(fit, newdata, power$factor, groups = groups)
  # Rows read by blocks are written by blocks where `output` says; a matrix in memory, whole.
  rows$output <- output
  out <- power$rows(rows)
  if (!on_disk(out)) out <- written_rows(out, output)
  dimnames(out) <- list(rows$names, column_names(fit))
  if (is_one_row(newdata) && is.null(output)) out[1, ] else out
}

#' Real powers of the shrunk correlation matrix
#'
#' \eqn{R^{*\alpha} b}{R*^alpha b} for any real \eqn{\alpha}: \eqn{\alpha = -1}
#' is the solve with \eqn{R^*}{R*}, \eqn{-1/2} whitens (see [whiten_shrink()]),
#' \eqn{1/2} gives a square root to draw from the shrunk model, 1 the product.
#'
#' With \eqn{n < p} and \eqn{B B^T = V \Sigma^2 V^T}{B B' = V S^2 V'} the
#' eigen-decomposition of the \eqn{n \times n}{n x n} Gram matrix the fit
#' holds, \eqn{R^* = \lambda I + c B^T B}{R* = lambda I + c B'B} has the
#' eigenvalues \eqn{\lambda + c \sigma_k^2}{lambda + c s_k^2} along
#' \eqn{B^T v_k / \sigma_k}{B' v_k / s_k} and \eqn{\lambda} on the rest, so
#' \deqn{R^{*\alpha} b = \lambda^\alpha b + B^T V G V^T B b,\quad G =
#'   \mathrm{diag}\left(\frac{(\lambda + c \sigma_k^2)^\alpha -
#'   \lambda^\alpha}{\sigma_k^2}\right),}{
#'   R*^alpha b = lambda^alpha b + B' V G V' B b,
#'   G = diag(((lambda + c s_k^2)^alpha - lambda^alpha) / s_k^2),}
#' in time \eqn{O(n^3 + n p k)}{O(n^3 + n p k)} for a
#' \eqn{p \times k}{p x k} matrix `b`, without any \eqn{p \times p}{p x p}
#' matrix. Directions of \eqn{B B^T}{B B'} with eigenvalue 0 (the weighted
#' centring leaves at least one, and one per group in a fit with groups) are
#' no directions of \eqn{R^*}{R*} and are left out. With \eqn{n \ge p}, the
#' eigen-decomposition of the \eqn{p \times p}{p x p} \eqn{R^*}{R*},
#' \eqn{O(n p^2 + p^3)}{O(n p^2 + p^3)}.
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
  rhs <- right_hand_side(b, column_count(fit))
  y <- correlation_power(fit, alpha)$columns(rhs$b)
  dimnames(y) <- list(column_names(fit), colnames(rhs$b))
  if (rhs$vector) y <- y[, 1]
  y
}

#' Shrinkage discriminant analysis: classify rows among a fit's groups
#'
#' The linear discriminant rule with the shrunk pooled within-group covariance
#' matrix of a fit made with `shrinkage(x, groups = g)`: the class of each row
#' of `newdata`, the posterior probabilities of the groups, or the linear
#' discriminant scores, as `MASS::lda()` and scikit-learn's
#' `LinearDiscriminantAnalysis` define them, with \eqn{S^*} in place of the
#' sample pooled covariance matrix, which for fewer observations than variables
#' has no inverse.
#'
#' The score of a row \eqn{x} for group \eqn{k} is
#' \deqn{\delta_k(x) = x^T S^{*-1} \mu_k - \frac{1}{2} \mu_k^T S^{*-1} \mu_k +
#'   \log \pi_k,}{delta_k(x) = x' S*^-1 mu_k - mu_k' S*^-1 mu_k / 2 + log pi_k,}
#' with \eqn{\mu_k} the group's weighted mean (a row of the fit's location) and
#' \eqn{\pi_k} its prior probability. The class is the group of the largest
#' score, and the posterior probability of group \eqn{k} is
#' \eqn{\exp \delta_k / \sum_l \exp \delta_l}{exp(delta_k) / sum_l exp(delta_l)},
#' computed with the row's largest score subtracted first, so that no
#' exponential overflows or underflows to nothing.
#'
#' Nothing \eqn{p \times p}{p x p} is formed for \eqn{n < p}: the
#' \eqn{K} directions \eqn{S^{*-1} (\mu_k - \bar\mu)}{S*^-1 (mu_k - mu)} come
#' from one `solve(fit, b)` of \eqn{K} columns, through the fit's
#' \eqn{n \times n}{n x n} factorisation, \eqn{\bar\mu}{mu} being the weighted
#' mean of all the rows used; then each row costs \eqn{O(p K)}{O(p K)}. The
#' scores are taken from the rows centred on \eqn{\bar\mu}{mu}: they differ from
#' \eqn{\delta_k} by a constant per row, which the class and the posterior
#' probabilities do not depend on, and keep their digits on data far from 0,
#' where \eqn{x^T S^{*-1} \mu_k}{x' S*^-1 mu_k} would cancel them away. For
#' `type = "scores"` that constant, \eqn{x^T S^{*-1} \bar\mu - \bar\mu^T
#' S^{*-1} \bar\mu / 2}{x' S*^-1 mu - mu' S*^-1 mu / 2}, is added back, with one
#' more solve.
#'
#' Answers through the inverse are judged for accuracy as the solve is (see
#' [precision_shrink()]).
#'
#' @param object A fit from [shrinkage()] with `groups`.
#' @param newdata The rows to classify, as for [mahalanobis_shrink()]; by
#'   default the fitted rows (those used).
#' @param type What to return: `"class"` (the default), `"posterior"` or
#'   `"scores"`. One at a time, as [stats::predict.glm()] returns one `type`:
#'   `MASS::lda()`'s `predict()` returns the class and the posterior
#'   probabilities together.
#' @param prior The prior probabilities of the groups: positive numbers, one
#'   per group in the order of the levels (or named after them), rescaled to
#'   sum 1. By default the groups' shares of the weights of the rows used: with
#'   equal weights, the groups' proportions among the rows, as for
#'   `MASS::lda()`.
#' @param ... Unused.
#' @return For `"class"`, a factor with the fit's groups as its levels and the
#'   row names of `newdata` as its names; for `"posterior"`, a matrix with a row
#'   per row of `newdata` and a column per group, each row summing to 1; for
#'   `"scores"`, the matrix of the scores \eqn{\delta_k}.
#' @seealso [shrinkage()], [mahalanobis_shrink()], [cov_shrink_solve()]
#' @examples
#' fit <- shrinkage(iris[, 1:4], groups = iris$Species)
#' table(predict(fit), iris$Species)
#' round(predict(fit, iris[c(1, 51, 101), 1:4], type = "posterior"), 3)
#'
#' # Wide data: 2000 variables in two groups that differ in the first 50, 40
#' # observations to fit and 20 to classify.
#' set.seed(1)
#' x <- matrix(rnorm(60 * 2000), 60)
#' group <- factor(rep(c("a", "b"), 30))
#' x[group == "b", 1:50] <- x[group == "b", 1:50] + 0.8
#' train <- 1:40
#' fit <- shrinkage(x[train, ], groups = group[train])
#' table(predicted = predict(fit, x[-train, ]), true = group[-train])
#' @export
predict.veltrum_shrinkage <- function(object, newdata = NULL, type = c("class", "posterior", "scores"),
                                      prior = NULL, ...) {
  check_fit(object, "object")
  if (is.null(object$groups)) {
    stop(paste("predict() classifies among the groups of a fit made with shrinkage(x, groups = ):",
               "this fit has none. For the distances from its location, see",
               "mahalanobis_shrink()"), call. = FALSE)
  }
  type <- check_choice(type, c("class", "posterior", "scores"), "type")
  levels <- object$groups$levels
  prior <- check_prior(prior, levels, object$groups$weights)
  means <- object$location
  reference <- grand_mean(object)
  between <- t(means) - reference
  directions <- matrix(solve(object, between), nrow(between))
  scores <- centred_products(object, newdata, reference, directions)
  scores$values <- scores$values - down_columns(colSums(directions * between) / 2,
                                                nrow(scores$values)) +
    down_columns(log(prior), nrow(scores$values))
  if (type == "scores") {
    toward <- as.vector(solve(object, reference))
    common <- centred_products(object, newdata, reference, matrix(toward))$values +
      sum(reference * toward) / 2
    scores$values <- scores$values + drop(common)
  }
  values <- scores$values
  dimnames(values) <- list(scores$names, levels)
  switch(type,
         scores = values,
         posterior = posterior_probabilities(values),
         class = stats::setNames(factor(levels[max.col(values, ties.method = "first")], levels),
                                 scores$names))
}

# The weighted mean of the rows used, sum_g W_g mu_g, the point the scores are taken from.
grand_mean <- function(fit) {
  drop(crossprod(fit$groups$weights, fit$location))
}

# (y - reference) a for the rows y of `newdata` (by default the fitted rows), a block of whole
# rows at a time, as `values`, with the rows' `names`. The fitted rows are their groups' means
# plus their centred values, Z times the square roots of the variances, whose common power of
# two is undone on the product.
centred_products <- function(fit, newdata, reference, a) {
  if (is.null(newdata)) {
    z <- fit$cor$b / sqrt(fit$cor$w)
    within <- times_power_of_two(z %*% (sqrt(fit$var$v) * a), -fit$var$scale)
    between <- (fit$location - rep(reference, each = nrow(fit$location))) %*% a
    return(list(values = within + between[fit$groups$index, , drop = FALSE], names = NULL))
  }
  p <- column_count(fit)
  y <- check_newdata(newdata, p, column_names(fit))
  values <- matrix(0, nrow(y), ncol(a))
  for (i in pieces(nrow(y), max(block_rows, floor(block_values / p)))) {
    values[i, ] <- (y[i, , drop = FALSE] - rep(reference, each = length(i))) %*% a
  }
  list(values = values, names = rownames(y))
}

# exp(s_k) / sum_l exp(s_l) along each row of the scores s, the row's largest taken out first.
posterior_probabilities <- function(scores) {
  e <- exp(scores - apply(scores, 1, max))
  e / rowSums(e)
}
