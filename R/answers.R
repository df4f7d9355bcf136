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
  log_cor <- if (lambda == 1) {
    0
  } else if (is.null(fit$factor$gram)) {
    2 * sum(log(diag(settle(fit$factor$u))))
  } else if (lambda == 0) {
    -Inf
  } else {
    (p - n) * log(lambda) + 2 * sum(log(diag(settle(fit$factor$u))))
  }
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
  d2 <- quadratic_forms(inverse, rows)
  names(d2) <- rows$names
  d2
}

# u_i R*^-1 u_i' for each row u_i of the normalised rows `rows`. Where R*^-1 is
# (I - c B' K^-1 B) / lambda, or I, both terms are sums over the columns, taken a tile at a time:
# |u_i|^2, and B u_i'. Through the p x p factor, R*^-1 = U^-1 U^-T, |U^-T u_i'|^2, a block of
# whole rows at a time.
quadratic_forms <- function(inverse, rows) {
  if (!split_by_columns(inverse)) {
    d2 <- numeric(rows$count)
    release <- temporaries_counter()
    for (i in rows$blocks) {
      f <- backsolve(inverse$u, t(rows$block(i)), transpose = TRUE)
      d2[i] <- colSums(f * f)
      release(3 * length(f))
    }
    return(d2)
  }
  sums <- tile_sums(rows, inverse$cor, squares = TRUE)
  if (is.null(sums$bu)) return(sums$squares / inverse$t)
  f <- backsolve(inverse$u, sums$bu, transpose = TRUE)
  (inverse$a * sums$squares + inverse$s * colSums(f * f)) / inverse$t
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
# u R*^alpha / f of the normalised rows `rows` (normalised_rows()) that come already multiplied
# by `factor`, f, with the eigen-decomposition taken once.
correlation_power <- function(fit, alpha) {
  lambda <- fit$lambda
  if (lambda == 1 || alpha == 0) {
    return(list(columns = identity, rows = tiled_rows, factor = 1))
  }
  gram <- fit$factor$gram
  if (is.null(gram)) {
    e <- eigen(shrunk_correlations(fit$cor, lambda), symmetric = TRUE)
    if (alpha < 0 && !(min(e$values) > 0)) singular_shrunk_matrix(lambda)
    # Rounding can leave an eigenvalue of a positive semi-definite matrix a little below 0.
    power <- e$vectors %*% (pmax(e$values, 0)^alpha * t(e$vectors))
    return(list(columns = function(y) power %*% y,
                rows = function(rows) {
                  out <- matrix(0, rows$count, ncol(power))
                  release <- temporaries_counter()
                  for (i in rows$blocks) {
                    out[i, ] <- rows$block(i) %*% power
                    release(2 * length(i) * ncol(power))
                  }
                  out
                },
                factor = 1))
  }
  if (alpha < 0) no_inverse_at_zero(lambda, c(fit$n_used, length(fit$location)))
  e <- eigen(gram, symmetric = TRUE)
  keep <- e$values > nrow(gram) * .Machine$double.eps * max(e$values)
  sigma2 <- e$values[keep]
  v <- e$vectors[, keep, drop = FALSE]
  cs <- bias_factor(fit$cor$w) * (1 - lambda) * sigma2
  # (lambda + c s^2)^alpha - lambda^alpha without the cancellation of the difference where c s^2
  # is small against lambda.
  g <- if (lambda > 0) lambda^alpha * expm1(alpha * log1p(cs / lambda)) else cs^alpha
  g <- g / sigma2
  list(columns = function(y) {
         b <- weighted_standardised(fit$cor)
         lambda^alpha * y + crossprod(b, v %*% (g * crossprod(v, b %*% y)))
       },
       # u R*^alpha = lambda^alpha u + (u B' V) G V'B: for u times lambda^alpha, the first term
       # is u. Two passes by tiles: the first for B u', the second adds the second term to u.
       rows = function(rows) {
         t <- crossprod(tile_sums(rows, fit$cor)$bu, v)
         tiled_rows(rows, tcrossprod(t * down_columns(g / lambda^alpha, nrow(t)), v), fit$cor)
       },
       factor = lambda^alpha)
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
tiled_rows <- function(rows, h = NULL, cor = NULL) {
  out <- matrix(0, rows$count, rows$p)
  release <- temporaries_counter()
  for (j in rows$tiles$columns) {
    b <- if (!is.null(h)) weighted_standardised(cor, j)
    for (i in rows$tiles$rows) {
      out[i, j] <- if (is.null(h)) rows$block(i, j) else {
        rows$block(i, j) + h[i, , drop = FALSE] %*% b
      }
      release(2 * length(i) * length(j))
    }
  }
  out
}

# ---- New rows --------------------------------------------------------------------------------

check_fit <- function(fit) {
  if (!inherits(fit, "veltrum_shrinkage")) {
    stop(sprintf("'fit' must be a fit from shrinkage(), not %s", describe(fit)), call. = FALSE)
  }
}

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
    # Written as one expression, so that the difference is taken in the storage of the copy.
    centred <- function(i, j = NULL) y[i, j %||% TRUE, drop = FALSE] - down(fit$location, i, j, 1)
    names <- rownames(y)
  }
  block <- function(i, j = NULL) centred(i, j) * down(scale, i, j, 2)
  # The values of the columns j (all where NULL) down the rows i of a piece, made once for all
  # the pieces of the same columns and as many rows: there are two, `slot` 1 and 2.
  made <- list(list(key = NULL), list(key = NULL))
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
