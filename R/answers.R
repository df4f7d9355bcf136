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

log_determinant <- function(fit) {
  p <- length(fit$location)
  n <- fit$n_used
  lambda <- fit$lambda
  # Each variance is of degree 2 in the data's units: p of them, 2 p.
  variances <- fit_variances(fit)
  log_variances <- log_to_data_scale(variances, sum(log(variances$scaled)), 2 * p)
  # det R* = lambda^(p - n + 1) det K_1 with fewer rows than columns, K_1 of size n - 1
  # (correlation_factor()): the direction B never sees has lambda for its eigenvalue, exactly.
  if (lambda == 1) return(log_variances)
  if (lambda == 0 && n <= p) return(-Inf)
  inverse <- correlation_inverse(fit, whole = FALSE)
  change <- abs(log_determinant_change(inverse))
  judge_accuracy(fit, change, "the log-determinant", inverse$rcond)
  log_cor <- 2 * sum(log(diag(inverse$u)))
  if (!is.null(fit$factor$gram)) log_cor <- log_cor + (p - n + 1) * log(lambda)
  log_variances + log_cor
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
#'   same order), without missing or infinite values. By default the rows the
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

# u_i R*^-1 u_i' for each row u_i of the normalised rows `rows`. Where R*^-1 is
# (I - c B' K^-1 B) / lambda, or I, both terms are sums over the columns, taken a tile at a time:
# |u_i|^2, and B u_i'. Through the p x p factor, R*^-1 = U^-1 U^-T, |U^-T u_i'|^2, a block of
# whole rows at a time.
quadratic_forms <- function(fit, inverse, rows) {
  if (!split_by_columns(inverse)) {
    d2 <- numeric(rows$count)
    change <- numeric(rows$count)
    release <- temporaries_counter()
    for (i in rows$blocks) {
      f <- backsolve(inverse$u, t(rows$block(i)), transpose = TRUE)
      d2[i] <- colSums(f * f)
      change[i] <- quadratic_change(inverse, backsolve(inverse$u, f))
      release(5 * length(f))
    }
    judge_distances(fit, inverse, d2, change)
    return(d2)
  }
  sums <- tile_sums(rows, inverse$cor, squares = TRUE)
  if (is.null(sums$bu)) return(sums$squares / inverse$t)
  f <- factor_times(inverse, by = sums$bu)
  d2 <- (inverse$a * sums$squares + inverse$s * colSums(f * f)) / inverse$t
  # Rows beyond double range: |u|^2 and c |f|^2 both overflow, and d2, at least |u|^2 over the
  # largest eigenvalue of R*, with them.
  d2[is.infinite(sums$squares)] <- Inf
  # |u|^2 - c |f|^2 nearly cancels where u lies in the data's directions and lambda is small.
  change <- quadratic_change(inverse, backsolve(inverse$u, f)) +
    2 * .Machine$double.eps * sums$squares / inverse$t
  judge_distances(fit, inverse, d2, change)
  d2
}

# tr(m^-1 dm), what a rounding dm of the matrix factorised changes its log-determinant by: for
# dm = eps S E S, S the square roots of m's diagonal, tr(m^-1 S (S_1 S_2' + S_2 S_1') S) is twice
# the sum of S S_2 times m^-1 S S_1.
log_determinant_change <- function(inverse) {
  s <- sqrt(inverse$diagonal)
  probe <- sign_probe(length(s))
  2 * .Machine$double.eps * sum((s * probe$s2) * factorised_solve(inverse, s * probe$s1)) /
    sqrt(2 * probe_rank)
}

# What a rounding dm of the matrix factorised changes u R*^-1 u' by, for the columns `t`, m^-1
# applied to what the factor was applied to (inverse_change()): t' dm t, times c / lambda
# through the n x n factor.
quadratic_change <- function(inverse, t) {
  change <- abs(colSums(t * rounding_times(inverse$diagonal, t)))
  if (is.null(inverse$basis)) change else abs(inverse$s) * change / inverse$t
}

judge_distances <- function(fit, inverse, d2, change) {
  finite <- is.finite(d2)
  if (any(finite)) {
    judge_accuracy(fit, relative_change(change[finite], d2[finite]), "the squared distances",
                   inverse$rcond)
  }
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
#' @return A matrix of the shape of `newdata`, with the fit's column names.
#' @seealso [cor_shrink_power()], [mahalanobis_shrink()]
#' @examples
#' fit <- shrinkage(longley)
#' w <- whiten_shrink(fit)
#' # Its rows' squared lengths are the Mahalanobis distances.
#' all.equal(rowSums(w^2), mahalanobis_shrink(fit))
#' @export
whiten_shrink <- function(fit, newdata = NULL) {
  check_fit(fit)
  power <- correlation_power(fit, -1 / 2)
  # The rows come times the power's own factor, which saves a pass over each block.
  rows <- normalised_rows(fit, newdata, power$factor)
  out <- power$rows(rows)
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

# R*^alpha as `columns`, y -> R*^alpha y for a p x k matrix y, and `rows`, the m x p matrix
# u R*^alpha of the normalised rows `rows` (normalised_rows()) that come already multiplied
# by `factor`, with the eigen-decomposition taken once. Each is judged as the answers through
# the inverse are (inverse_change()), by what a rounding of the matrix decomposed would change
# it by: the eigen-decomposition is exact for a matrix within eps times its norm of the one
# given, whose power then changes by V (D o (V' dm V)) V', D the divided differences of the
# power at the eigenvalues (Daleckii and Krein's first-order formula).
correlation_power <- function(fit, alpha) {
  lambda <- fit$lambda
  if (lambda == 1 || alpha == 0) {
    return(list(columns = identity, rows = tiled_rows, factor = 1))
  }
  what <- if (alpha == -1 / 2) "the whitened rows" else sprintf("R*^%s", format(alpha))
  gram <- fit$factor$gram
  if (is.null(gram)) {
    e <- eigen(shrunk_correlations(fit$cor, lambda), symmetric = TRUE)
    # Rounding can leave an eigenvalue of a positive semi-definite matrix a little below 0.
    values <- pmax(e$values, 0)
    if (alpha < 0 && !(min(values) > 0)) {
      refuse_inaccurate(what, lambda, !fit$chosen[["lambda"]],
                        paste("the p x p matrix it is computed through has an eigenvalue of 0 in",
                              "doubles, the extreme case of a reciprocal condition number of 0"))
    }
    power <- e$vectors %*% (values^alpha * t(e$vectors))
    # dR*^alpha = V (D o W) V' for W = V' dm V; V is orthogonal, so the change of R*^alpha y is
    # as long as (D o W) V'y, and that of u R*^alpha as u V (D o W).
    dw <- divided_differences(noise_floor(values, alpha), function(v) v^alpha) *
      eigen_rounding(values, e$vectors)
    rcond <- min(values) / max(values)
    return(list(columns = function(y) {
                  out <- finite_power(power %*% y, alpha)
                  change <- column_norms(dw %*% crossprod(e$vectors, y))
                  judge_accuracy(fit, relative_change(change, column_norms(out)), what, rcond)
                  out
                },
                rows = function(rows) {
                  out <- matrix(0, rows$count, ncol(power))
                  change_norms <- numeric(rows$count)
                  release <- temporaries_counter()
                  for (i in rows$blocks) {
                    block <- rows$block(i)
                    out[i, ] <- block %*% power
                    change <- (block %*% e$vectors) %*% dw
                    change_norms[i] <- sqrt(rowSums(change * change))
                    release(4 * length(i) * ncol(power))
                  }
                  out <- finite_power(out, alpha)
                  judge_accuracy(fit, relative_change(change_norms, sqrt(rowSums(out * out))),
                                 what, rcond)
                  out
                },
                factor = 1))
  }
  if (alpha < 0) no_inverse_at_zero(lambda, c(fit$n_used, length(fit$location)))
  e <- eigen(gram, symmetric = TRUE)
  # Every direction of the centred basis is kept: one of eigenvalue 0 (two rows alike) is as
  # much a direction of R* as any, of eigenvalue lambda. Rounding can leave such an eigenvalue a
  # little below 0.
  sigma2 <- pmax(e$values, 0)
  v <- e$vectors
  c <- bias_factor(fit$cor$w) * (1 - lambda)
  # R*^alpha = lambda^alpha I + B_1'g(B_1 B_1')B_1 with g(s^2) = ((lambda + c s^2)^alpha -
  # lambda^alpha) / s^2, taken without the cancellation of the difference where c s^2 is small
  # against lambda, and at s^2 = 0 its limit, alpha c lambda^(alpha - 1).
  g_of <- function(s2) {
    g <- if (lambda > 0) lambda^alpha * expm1(alpha * log1p(c * s2 / lambda)) else (c * s2)^alpha
    g <- g / s2
    g[s2 == 0] <- if (lambda > 0) alpha * c * lambda^(alpha - 1) else 0
    g
  }
  g <- g_of(sigma2)
  # dg = V (D o (V' dG V)) V' for a rounding dG of the Gram matrix decomposed; the answer, B_1'
  # dg B_1 y, is measured through the Gram matrix. With a negative power, lambda^alpha y and
  # B_1'g B_1 y nearly cancel in the data's directions where lambda is small: each is as large
  # as lambda^alpha y, rounded to eps of it.
  lifted <- noise_floor(sigma2, alpha)
  dg <- v %*% (divided_differences(lifted, g_of, g_of(lifted)) *
                 eigen_rounding(sigma2, v)) %*% t(v)
  rcond <- (lambda + c * min(sigma2)) / (lambda + c * max(sigma2))
  judge <- function(b1y, y_norms, out_norms) {
    change <- dg %*% b1y
    change <- sqrt(pmax(colSums(change * (gram %*% change)), 0)) +
      if (alpha < 0) 2 * .Machine$double.eps * lambda^alpha * y_norms else 0
    judge_accuracy(fit, relative_change(change, out_norms), what, rcond)
  }
  # B_1 = B in the centred basis, whose Gram matrix the fit holds (correlation_factor()).
  basis <- fit$factor$basis
  list(columns = function(y) {
         b <- weighted_standardised(fit$cor)
         b1y <- in_centred_basis(basis, b %*% y)
         out <- lambda^alpha * y +
           crossprod(b, from_centred_basis(basis, v %*% (g * crossprod(v, b1y))))
         out <- finite_power(out, alpha)
         judge(b1y, column_norms(y), column_norms(out))
         out
       },
       # u R*^alpha = lambda^alpha u + (u B_1' V) G V'B_1: for u times lambda^alpha, the first
       # term is u. Two passes by tiles: the first for B u', the second adds the second term to u.
       rows = function(rows) {
         sums <- tile_sums(rows, fit$cor, squares = TRUE)
         b1u <- in_centred_basis(basis, sums$bu)
         t <- crossprod(b1u, v)
         h <- tcrossprod(t * down_columns(g / lambda^alpha, nrow(t)), v)
         out <- tiled_rows(rows, from_centred_basis(basis, h, columns = TRUE), fit$cor,
                           squares = TRUE)
         out$rows <- finite_power(out$rows, alpha)
         # The rows came times lambda^alpha: the answer's terms are as large as they are.
         judge(b1u / lambda^alpha, sqrt(sums$squares) / lambda^alpha, sqrt(out$squares))
         out$rows
       },
       factor = lambda^alpha)
}

# The divided differences (f(a_k) - f(a_l)) / (a_k - a_l) of f at the values `a`, and f'(a_k)
# where two are equal; `fa` is f(a) where it is known.
divided_differences <- function(a, f, fa = f(a)) {
  d <- outer(fa, fa, "-") / outer(a, a, "-")
  same <- outer(a, a, "==") | !is.finite(d)
  if (any(same)) {
    # The derivative, by a central difference small beside the value, or beside the largest
    # where the value is 0.
    h <- 1e-6 * ifelse(a > 0, a, pmax(1e-6 * max(abs(a)), .Machine$double.xmin))
    slope <- (f(a + h) - f(pmax(a - h, 0))) / (a + h - pmax(a - h, 0))
    d[same] <- (outer(slope, slope, "+") / 2)[same]
  }
  d
}

# With a positive power, an eigenvalue within the eigen-decomposition's rounding of 0 changes by
# up to that rounding, eps times the largest, and its power by that to the power, not in
# proportion: the divided differences are taken with the eigenvalues lifted to that floor.
noise_floor <- function(values, alpha) {
  if (alpha < 0) return(values)
  pmax(values, .Machine$double.eps * max(values))
}

# V' dm V for a rounding dm of a symmetric matrix with the eigenvalues `values` and vectors `v`,
# as large as its eigen-decomposition's backward error, eps times its norm: LAPACK's guarantee is
# normwise, so the pattern's entries (of size 1) are scaled to a norm of about 2 eps |m|.
eigen_rounding <- function(values, v) {
  probe <- sign_probe(length(values))
  a <- crossprod(v, probe$s1)
  b <- crossprod(v, probe$s2)
  .Machine$double.eps * max(abs(values)) / sqrt(length(values)) *
    (tcrossprod(a, b) + tcrossprod(b, a)) / sqrt(2 * probe_rank)
}

# A power of R* as large or as small as alpha makes it can be beyond double range.
finite_power <- function(out, alpha) {
  if (length(out) && !all_finite(out)) {
    stop(sprintf(paste("R*^%s is beyond double range: some of the values asked for are too",
                       "large for doubles (or undefined there, as a difference of two",
                       "infinities); a power nearer 0 has them"), format(alpha)), call. = FALSE)
  }
  out
}

# One pass over the normalised rows `rows`, a tile at a time, for what the answers sum over the
# columns: `bu`, the n x m matrix B U' of the rows U, where the prepared columns `cor` are given
# (each tile takes the same columns of B = W^(1/2) Z as it goes), and `squares`, the rows'
# squared lengths, where asked for. U = C S, the centred rows times the columns' scale: S goes
# into the tile's n columns of B and into the weights of the squares, not into its rows.
tile_sums <- function(rows, cor = NULL, squares = FALSE) {
  bu <- if (!is.null(cor)) matrix(0, length(cor$w), rows$count)
  lengths <- if (squares) numeric(rows$count)
  release <- temporaries_counter()
  for (j in rows$tiles$columns) {
    s <- rows$scale[j]
    b <- if (!is.null(cor)) weighted_standardised(cor, j) * down_columns(s, length(cor$w))
    # The sums of squares through the BLAS: rowSums() adds in long double, at a third the pace.
    weights <- if (squares) s * s
    for (i in rows$tiles$rows) {
      c <- rows$centred(i, j)
      if (!is.null(cor)) bu[, i] <- bu[, i] + tcrossprod(b, c)
      if (squares) lengths[i] <- lengths[i] + drop((c * c) %*% weights)
      release(length(c) * (1 + squares))
    }
  }
  list(bu = bu, squares = lengths)
}

# The m x p matrix of the normalised rows `rows`, U, plus H B for the m x n matrix `h` and
# B = W^(1/2) Z of the prepared columns `cor` where they are given, made a tile at a time.
# With `squares`, a list of those `rows` and of their squared lengths, `squares`.
tiled_rows <- function(rows, h = NULL, cor = NULL, squares = FALSE) {
  out <- matrix(0, rows$count, rows$p)
  lengths <- if (squares) numeric(rows$count)
  release <- temporaries_counter()
  for (j in rows$tiles$columns) {
    b <- if (!is.null(h)) weighted_standardised(cor, j)
    ones <- if (squares) rep(1, length(j))
    for (i in rows$tiles$rows) {
      tile <- if (is.null(h)) rows$block(i, j) else rows$block(i, j) + h[i, , drop = FALSE] %*% b
      out[i, j] <- tile
      if (squares) lengths[i] <- lengths[i] + drop((tile * tile) %*% ones)
      release((2 + squares) * length(i) * length(j))
    }
  }
  if (squares) list(rows = out, squares = lengths) else out
}

# ---- New rows --------------------------------------------------------------------------------

# The rows of `newdata` (by default the fitted rows) centred on the location and divided by the
# square roots of the shrunk variances, u = D^-1 (y - m), times `factor`, in pieces:
# `block(i, j)` is the length(i) x length(j) matrix of rows i and columns j, and `block(i)`
# that of whole rows. Each is `centred(i, j)`, the same piece before its scaling, times
# `scale`, one value a column: sums over the columns can take the scale with their other
# factor, which saves a pass over the piece. `blocks` are the rows of blocks of whole rows;
# `tiles$rows` and `tiles$columns` cut the rows into tiles, for the answers whose sums split by
# columns. `count`, `p` and `names` are the rows'. Pieces keep the memory beyond newdata and the
# answer to a few tens of MB, and nothing is transposed; a tile, a few columns of a few rows, is
# read from newdata faster than a block of a few whole rows, whose values lie apart in every
# column.
normalised_rows <- function(fit, newdata, factor = 1) {
  p <- length(fit$location)
  if (is.null(newdata)) {
    y <- fit$cor$x
    # Z = (x - m) / sqrt(v); times sqrt(v / v*), both on the prepared scale, it is u.
    # Where the shrunk variances have a scale of their own, the ratio is moved from theirs.
    check_invertible_variances(fit)
    variances <- fit_variances(fit)
    scale <- times_power_of_two(sqrt(fit$var$v / variances$scaled),
                                variances$scale - fit$var$scale) * factor
    centred <- function(i, j = NULL) y[i, j %||% TRUE, drop = FALSE]
    names <- NULL
  } else {
    scale <- factor / sqrt(check_invertible_variances(fit))
    y <- check_newdata(newdata, p, names(fit$location))
    # Written as one expression, so that the difference is taken in the storage of the copy. On
    # the location in its two parts where a second centring made two (prepare_data()).
    first <- fit$centre$first
    second <- fit$centre$second
    centred <- if (any(second != 0)) {
      function(i, j = NULL) {
        y[i, j %||% TRUE, drop = FALSE] - down(first, i, j, 1) - down(second, i, j, 3)
      }
    } else {
      function(i, j = NULL) y[i, j %||% TRUE, drop = FALSE] - down(first, i, j, 1)
    }
    names <- rownames(y)
  }
  block <- function(i, j = NULL) centred(i, j) * down(scale, i, j, 2)
  # The values of the columns j (all where NULL) down the rows i of a piece, made once for all
  # the pieces of the same columns and as many rows: there are three, `slot` 1 to 3.
  made <- list(list(key = NULL), list(key = NULL), list(key = NULL))
  down <- function(values, i, j, slot) {
    key <- c(j[1] %||% 0, length(j), length(i))
    if (!identical(made[[slot]]$key, key)) {
      made[[slot]] <<- list(key = key,
                            values = down_columns(if (is.null(j)) values else values[j], length(i)))
    }
    made[[slot]]$values
  }
  m <- nrow(y)
  tile <- max(1, min(m, tile_rows))
  list(count = m, p = p, names = names, block = block, centred = centred, scale = scale,
       blocks = pieces(m, max(block_rows, floor(block_values / p))),
       tiles = list(rows = pieces(m, tile), columns = pieces(p, max(1, floor(tile_values / tile)))))
}

# 1:count in consecutive pieces of `size`.
pieces <- function(count, size) {
  starts <- if (count > 0) seq.int(1, count, by = size) else integer(0)
  lapply(starts, function(first) first:min(count, first + size - 1))
}

# A block of whole rows holds about this many values, or this many rows where that is more:
# fewer rows would leave the matrix products short of the BLAS's pace. A tile holds about
# tile_values, in tile_rows rows or all there are: small enough to stay in the processor's
# cache between the steps that each make one from the last.
block_values <- 2^19
block_rows <- 16
tile_values <- 2^16
tile_rows <- 128

# The temporaries of a piece are young garbage, which release_temporaries() returns. Left to R's
# own schedule they pile up to a multiple of newdata before the first collection; releasing
# them after every piece would take longer than the pieces. So a release follows every
# piece_release_values values of them: this counts the values made in temporaries, as it is
# told them, and releases them when they are that many. That is twice the fit's release_values:
# a minor collection takes about 2 ms, as long as four tiles, and at 16 MB the collections took
# a sixth of the distances' time; the answers' peak grows by the other 16 MB.
temporaries_counter <- function() {
  made <- 0
  function(values) {
    made <<- made + values
    if (made >= piece_release_values) {
      release_temporaries(made)
      made <<- 0
    }
  }
}
piece_release_values <- 2^22
