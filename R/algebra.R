# The algebra of the shrunk correlation matrix R* = (1 - lambda) R + lambda I, R = h1 B'B for
# B = W^(1/2) Z: its products, its factorisation, its inverse and powers, how accurate an answer
# through them is, and new rows a tile at a time. With fewer rows than columns nothing here forms a
# p x p matrix: everything goes through B and the n x n matrices the fit holds.

# ---- Products --------------------------------------------------------------------------------

# (1 - lambda) h1 sum w z z' of the standardised columns off the diagonal, and 1 on it; one
# factor sqrt(w) on each side keeps it exactly symmetric. With `j`, the block of those columns.
shrunk_correlations <- function(prepared, lambda, j = NULL) {
  if (!is.null(prepared$source) && is.null(j)) {
    return(blocked_shrunk_correlations(prepared, lambda))
  }
  b <- weighted_standardised(prepared, j)
  # Columns read from disk come without their names, which the source keeps.
  names <- if (is.null(prepared$source)) colnames(b) else colnames(prepared$source$names)[j]
  symmetric_product(b, c(prepared$h1, 1 - lambda), diagonal = 1, names = names)
}

# B = W^(1/2) Z of the prepared columns (correlation_inputs()), or its columns `j` alone. R is
# h1 B'B, h1 the prepared columns' own bias correction (`prepared$h1`: the grouped one, for
# columns centred within groups).
weighted_standardised <- function(prepared, j = NULL) {
  if (!is.null(prepared$source)) return(standardised_block(prepared, j))
  if (is.null(j)) prepared$b else prepared$b[, j, drop = FALSE]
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

# ---- The factorisation -----------------------------------------------------------------------

# R* = (1 - lambda) R + lambda I with R = h1 B'B, B = W^(1/2) Z (n x p). With fewer rows than
# columns, R* = lambda I + c B'B, c = h1 (1 - lambda), is taken through n x n matrices; with at
# least as many, through the Cholesky factor of the p x p R*, no larger than B. The factor is
# kept as the error it raised where there is no inverse (positive_definite_factor()).
# lambda = 1 needs none: R* = I. `gram` is B B' where there are fewer rows than columns, made by
# the fit.
#
# The weighted centring makes every column of B orthogonal to W^(1/2) 1 (with K groups, to each
# group's W^(1/2) 1_g, 1 on its rows and 0 elsewhere), so B B' has the eigenvalue 0 there
# exactly, K times, and B'(...)B never sees those directions. In doubles B B' holds rounding
# noise of about eps |B B'| in their place, which beside a small lambda would pass for
# directions of their own: in the determinant, and in the condition of K = lambda I + c B B'.
# So the n x n matrices are taken in a basis whose dropped axes are those directions:
# B_1 = (H B) without the dropped rows, for the reflections H of centred_basis(),
# R* = lambda I + c B_1'B_1 exactly, and the fit holds the (n - K) x (n - K) Gram matrix
# B_1 B_1' (H B B' H without the dropped rows and columns) and the Cholesky factor `u` of
# K_1 = lambda I + c B_1 B_1', K_1 = U'U. `lambda` is what the factor was made with, which the
# answers check against the fit's own.
correlation_factor <- function(prepared, lambda, gram, estimated = FALSE) {
  d <- prepared_dim(prepared)
  groups <- length(prepared$groups$levels %||% 1)
  if (d[1] < d[2]) {
    basis <- centred_basis(prepared$w, prepared$groups)
    gram <- in_centred_basis(basis, in_centred_basis(basis, gram), columns = TRUE)
    # Exactly symmetric, as the Cholesky factorisation and the eigen-decomposition read one half.
    gram <- (gram + t(gram)) / 2
    u <- if (lambda < 1) {
      attempt({
        no_inverse_at_zero(lambda, d, estimated, groups)
        k <- (prepared$h1 * (1 - lambda)) * gram
        diagonal <- diagonal_positions(nrow(k))
        k[diagonal] <- k[diagonal] + lambda
        positive_definite_factor(k, lambda, estimated, "n x n")
      })
    }
    return(list(gram = gram, cholesky = u, basis = basis, lambda = lambda))
  }
  list(cholesky = if (lambda < 1) attempt({
    no_inverse_at_zero(lambda, d, estimated, groups)
    positive_definite_factor(shrunk_correlations(prepared, lambda), lambda, estimated, "p x p")
  }), lambda = lambda)
}

# The Householder reflections H_g = I - v_g v_g' / h_g, one per group, that map the unit vector
# of each group's W^(1/2) 1_g, whose value on the group's last row is positive, onto minus the
# axis of that row: v_g = that vector plus the axis, h_g = 1 plus its value there. The groups'
# rows are disjoint, so the reflections commute, and H, their product, is orthogonal; with no
# groups, one reflection maps W^(1/2) 1 onto minus the last axis. `v` is n x K, v_g in column g
# (0 off group g's rows), `h` the h_g, `dropped` the K axes.
centred_basis <- function(w, groups = NULL) {
  rows <- groups$rows %||% list(seq_along(w))
  v <- matrix(0, length(w), length(rows))
  h <- numeric(length(rows))
  dropped <- integer(length(rows))
  for (g in seq_along(rows)) {
    i <- rows[[g]]
    direction <- sqrt(w[i]) / sqrt(vector_sum(w[i]))
    last <- length(i)
    h[g] <- 1 + direction[last]
    direction[last] <- direction[last] + 1
    v[i, g] <- direction
    dropped[g] <- i[last]
  }
  list(v = v, h = h, dropped = dropped)
}

# (H y) without the dropped rows, for an n x k matrix y; with `columns`, the same on the columns
# of an m x n matrix y, y H without the dropped columns.
in_centred_basis <- function(basis, y, columns = FALSE) {
  v <- basis$v
  if (columns) {
    reflected <- y - tcrossprod(y %*% v / down_columns(basis$h, nrow(y)), v)
    return(reflected[, -basis$dropped, drop = FALSE])
  }
  reflected <- y - v %*% (crossprod(v, y) / basis$h)
  reflected[-basis$dropped, , drop = FALSE]
}

# H [z; 0] for an (n - K) x k matrix z, 0 in the dropped rows: back from the centred basis,
# where the dropped directions are 0. With `columns`, the same on the columns of an
# m x (n - K) matrix, [z, 0] H.
from_centred_basis <- function(basis, z, columns = FALSE) {
  v <- basis$v
  n <- nrow(v)
  if (columns) {
    full <- matrix(0, nrow(z), n)
    full[, -basis$dropped] <- z
    return(full - tcrossprod(full %*% v / down_columns(basis$h, nrow(full)), v))
  }
  full <- matrix(0, n, ncol(z))
  full[-basis$dropped, ] <- z
  full - v %*% (crossprod(v, full) / basis$h)
}

# With K groups the sample matrix has rank at most n - K.
no_inverse_at_zero <- function(lambda, d, estimated = FALSE, groups = 1) {
  if (lambda == 0 && d[1] - groups < d[2]) {
    stop(sprintf(paste("%s leaves the sample covariance matrix, which has no inverse:",
                       "from %d observations of %d variables%s its rank is below %d. Give a",
                       "lambda above 0%s"),
                 if (estimated) {
                   paste("lambda was estimated as 0 (the products of the standardised columns",
                         "do not vary from row to row, so the estimate sees no noise to",
                         "shrink), and that")
                 } else {
                   "lambda = 0"
                 },
                 d[1], d[2], if (groups > 1) sprintf(" in %d groups", groups) else "", d[2],
                 if (estimated) "" else ", or NULL to estimate it"),
         call. = FALSE)
  }
}

# The upper Cholesky factor `u` of a positive definite matrix and `rcond`, its reciprocal
# condition number in the 1-norm, from which each answer judges its own accuracy
# (judge_accuracy()). A matrix whose factorisation fails is the extreme case of a tiny rcond,
# and is refused here for every answer.
positive_definite_factor <- function(m, lambda, estimated = FALSE, what = "p x p") {
  u <- tryCatch(chol(m), error = function(e) NULL)
  if (is.null(u)) singular_shrunk_matrix(lambda, estimated = estimated, what = what)
  list(u = u, rcond = cholesky_rcond(m, u))
}

# 1 / (|m|_1 |m^-1|_1) for m = U'U. Up to exact_rcond_size, |m^-1|_1 is read off the inverse,
# which costs at most twice the factorisation; beyond, it is estimated (estimated_inverse_norm()).
cholesky_rcond <- function(m, u) {
  inverse_norm <- if (nrow(u) <= exact_rcond_size) {
    max(colSums(abs(chol2inv(u))))
  } else {
    estimated_inverse_norm(u)
  }
  1 / (max(colSums(abs(m))) * inverse_norm)
}

# |m^-1|_1 for m = U'U from solves with the factor, Hager's method as Higham refined it (which
# LAPACK's condition estimators use): a lower bound that is almost always within a factor of 3
# of the truth, in O(size^2) per step.
estimated_inverse_norm <- function(u) {
  size <- nrow(u)
  solve_m <- function(y) backsolve(u, backsolve(u, y, transpose = TRUE))
  x <- rep(1 / size, size)
  estimate <- 0
  for (step in 1:5) {
    y <- solve_m(x)
    if (step > 1 && sum(abs(y)) <= estimate) break
    estimate <- sum(abs(y))
    z <- solve_m(ifelse(y >= 0, 1, -1))
    j <- which.max(abs(z))
    if (step > 1 && abs(z[j]) <= sum(z * x)) break
    x <- replace(numeric(size), j, 1)
  }
  alternating <- (-1)^(seq_len(size) + 1) * (1 + (seq_len(size) - 1) / max(size - 1, 1))
  max(estimate, 2 * sum(abs(solve_m(alternating))) / (3 * size))
}

exact_rcond_size <- 1500

# ---- The inverse -----------------------------------------------------------------------------

# R*^-1 = (a I + s F'F) / t, from the factor the fit holds (correlation_factor()):
# - with fewer rows than columns (Woodbury, K_1 = lambda I + c B_1 B_1' = U'U,
#   c = h1 (1 - lambda), B_1 = B in the centred basis), R*^-1 = (I - c B_1' K_1^-1 B_1) / lambda:
#   a = 1, s = -c, t = lambda and F = U^-T B_1, (n - 1) x p, which products go through B and U
#   without forming;
# - with at least as many (Cholesky of the p x p R* = U'U, no larger than B), R*^-1 =
#   U^-1 U^-T: a = 0, s = 1, t = 1 and F = U^-T;
# - for lambda = 1, R* = I: a = 1, s = 0, t = 1 and F has no rows.
# A fit without an inverse raises here the error its factorisation gave. With fewer rows than
# columns it holds the prepared columns `cor`, the centred `basis`, and B itself, `b`, where
# `whole`: an answer that takes B a few columns at a time does without that n x p copy.
correlation_inverse <- function(fit, whole = TRUE) {
  p <- column_count(fit)
  lambda <- fit$lambda
  if (lambda == 1) return(list(a = 1, s = 0, t = 1, p = p, rcond = 1))
  cholesky <- settle(fit$factor$cholesky)
  if (is.null(fit$factor$gram)) {
    # R* has 1 on its diagonal.
    return(list(a = 0, s = 1, t = 1, u = cholesky$u, rcond = cholesky$rcond, p = p,
                diagonal = rep(1, p)))
  }
  c <- fit$cor$h1 * (1 - lambda)
  gram <- fit$factor$gram
  list(a = 1, s = -c, t = lambda, u = cholesky$u, rcond = cholesky$rcond,
       b = if (whole && is.null(fit$cor$source)) weighted_standardised(fit$cor),
       cor = fit$cor, basis = fit$factor$basis,
       p = p, gram = gram, diagonal = lambda + c * diag(gram))
}

# Whether the products with R*^-1 are sums over the columns, B'(...) B and I, that can be taken
# a few columns at a time: all but those through the p x p factor.
split_by_columns <- function(inverse) is.null(inverse$u) || !is.null(inverse$cor)

# F y and F itself. `by` is B y where it is already made, n x k: F y = U^-T (B y)_1.
factor_times <- function(inverse, y, by = NULL) {
  if (is.null(inverse$u)) return(matrix(0, 0, ncol(y)))
  if (is.null(inverse$basis)) return(backsolve(inverse$u, y, transpose = TRUE))
  by <- by %||% standardised_times(inverse$cor, y, inverse$b)
  backsolve(inverse$u, in_centred_basis(inverse$basis, by), transpose = TRUE)
}

# With `j`, the columns j of F alone, which is all a block of the inverse needs of it: through
# the n x n factor U^-T (B_j)_1, the centred basis acting on each column of B on its own;
# through the p x p one, U^-T times the columns j of the identity.
factor_matrix <- function(inverse, j = NULL) {
  if (is.null(inverse$u)) return(matrix(0, 0, length(j %||% seq_len(inverse$p))))
  if (is.null(inverse$basis)) {
    return(backsolve(inverse$u, if (is.null(j)) diag(inverse$p) else unit_columns(inverse$p, j),
                     transpose = TRUE))
  }
  b <- if (is.null(j)) inverse$b else weighted_standardised(inverse$cor, j)
  backsolve(inverse$u, in_centred_basis(inverse$basis, b), transpose = TRUE)
}

# The columns j of the p x p identity.
unit_columns <- function(p, j) {
  m <- matrix(0, p, length(j))
  m[cbind(j, seq_along(j))] <- 1
  m
}

# m^-1 z through the factor of the matrix factorised, m = U'U.
factorised_solve <- function(inverse, z) {
  backsolve(inverse$u, backsolve(inverse$u, z, transpose = TRUE))
}

# R*^-1 y for a p x k matrix y, as `r`, and `change`, what a rounding of the matrix factorised
# would change it by (inverse_change()).
inverse_solve <- function(inverse, y) {
  if (is.null(inverse$u)) return(list(r = y, change = numeric(0)))
  t <- factorised_solve(inverse, if (is.null(inverse$basis)) y else {
    in_centred_basis(inverse$basis, standardised_times(inverse$cor, y, inverse$b))
  })
  if (is.null(inverse$basis)) return(list(r = t, change = inverse_change(inverse, t)))
  r <- (y + inverse$s * standardised_crossprod(inverse$cor, from_centred_basis(inverse$basis, t),
                                               inverse$b)) / inverse$t
  list(r = r, change = inverse_change(inverse, t, column_norms(y)))
}

# S*^-1 y = D^-1 R*^-1 D^-1 y for a p x k matrix y, without dimnames.
covariance_solve <- function(fit, y) {
  check_invertible_variances(fit)
  variances <- fit_variances(fit)
  d <- sqrt(variances$scaled)
  inverse <- correlation_inverse(fit)
  y <- y / d
  solved <- inverse_solve(inverse, y)
  judge_accuracy(fit, relative_change(solved$change, column_norms(solved$r)), "the solution",
                 inverse$rcond)
  y <- to_data_scale(variances, solved$r / d, -2)
  if (length(y) && !all_finite(y)) {
    stop("the solution is beyond double range: some of its values are too large for doubles",
         call. = FALSE)
  }
  y
}

# The shrunk variances on the data's scale, none of them 0: with lambda_var = 1 and target 0
# every one is, and D has no inverse.
check_invertible_variances <- function(fit) {
  variances <- fit_variances(fit)
  zero <- which(!(variances$v > 0))
  if (length(zero)) {
    stop(sprintf(paste("the shrunk covariance matrix has no inverse: %s (lambda_var = %s,",
                       "target = %s)"),
                 columns_are(named_columns(fit), zero, "of shrunk variance 0"),
                 format_exactly(variances$lambda), format_exactly(variances$target)),
         call. = FALSE)
  }
  variances$v
}

# |S*^-1_jk| <= sqrt(S*^-1_jj S*^-1_kk): a finite diagonal bounds every value.
check_precision_diagonal <- function(omega, v) {
  p <- ncol(omega)
  diagonal <- omega[diagonal_positions(p)]
  lost <- which(!(is.finite(diagonal) & diagonal > 0))
  if (length(lost)) {
    stop(sprintf(paste("the precision matrix is beyond double range: the shrunk variance of",
                       "column %s is %s"), column_label(omega, lost[1]),
                 format_exactly(v[lost[1]])), call. = FALSE)
  }
}

# ---- How accurate an answer is ---------------------------------------------------------------

# The largest error an answer is given with: relative (the largest error of its values against
# its largest value), or absolute for a log-determinant. An answer estimated to be off by more
# is refused. The estimates are first-order changes for one rounding of the matrix the answer
# is computed through (inverse_change()): typical errors, not bounds. Against answers computed
# in 256 bits over a sweep of shapes, data and intensities (DEVELOPING.md), refusing where the
# estimate is above the tolerance gave no answer off by more than it and refused few that were
# not; near the tolerance the errors were within a few times the estimate, either way.
answer_tolerance <- 1e-6

# Refuses an answer `what` (a noun for the message) of the fit whose error is estimated at
# `estimate`; `rcond` is the reciprocal condition number of the matrix its computation went
# through, for the message.
judge_accuracy <- function(fit, estimate, what, rcond) {
  if (!is.na(estimate) && estimate <= answer_tolerance) return(invisible())
  kind <- if (grepl("log-determinant", what)) "absolute" else "relative"
  refuse_inaccurate(what, fit$lambda, !fit$chosen[["lambda"]],
                    sprintf(paste("its %s error is estimated at about %.2g, above %.2g, from the",
                                  "reciprocal condition number of the %s matrix it is computed",
                                  "through, about %.2g"),
                            kind, estimate, answer_tolerance,
                            factorised_size(fit), rcond))
}

factorised_size <- function(fit) if (is.null(fit$factor$basis)) "p x p" else "n x n"

# A matrix whose Cholesky factorisation fails: the extreme case of a tiny reciprocal condition
# number, which leaves no answer through the inverse.
singular_shrunk_matrix <- function(lambda, estimated = FALSE, what = "p x p") {
  refuse_inaccurate("every answer through the inverse", lambda, estimated,
                    sprintf(paste("the %s matrix it is computed through is not positive definite",
                                  "in doubles (its Cholesky factorisation fails), the extreme case",
                                  "of a reciprocal condition number of about 0"), what))
}

# The one message of every answer refused for its accuracy: what, from which matrix, why, and
# what to do.
refuse_inaccurate <- function(what, lambda, estimated, why) {
  matrix_name <- if (lambda == 0) {
    sprintf("the sample correlation matrix (lambda %s)",
            if (estimated) "estimated as 0" else "= 0")
  } else {
    sprintf("the shrunk correlation matrix with lambda %s %s",
            if (estimated) "estimated as" else "=", format_exactly(lambda))
  }
  stop(sprintf("%s, from %s, would be inaccurate in double precision: %s. Give a larger lambda%s",
               what, matrix_name, why, if (estimated) "" else ", or NULL to estimate it"),
       call. = FALSE)
}

# Each answer is judged by the change that one rounding of the matrix factorised (K_1 or R*,
# entries m_ij) would make in it, to first order: eps sqrt(m_ii m_jj) in each entry, with the
# signs of sign_probe(), as large as what forming and factorising the matrix leaves
# (Cholesky's backward error is of that size, entry by entry). It finds the answer's own
# sensitivity, wherever it lies: an answer in the directions where R* is nearly singular is
# changed by as much as its rounding error is, and one outside them is not. Beside it, the
# rounding of what the answer adds or subtracts last is counted where that can cancel.

# A fixed pattern of signs E, symmetric, the same on every call and machine, that stands for
# the signs of rounding errors: E = (S_1 S_2' + S_2 S_1') / sqrt(2 k) for two size x k matrices
# of signs, each a hash of its row and column, so that it follows no direction of the data.
# Its entries are of size 1, as those of a matrix of independent signs are, and a product with
# it costs O(size k). No random numbers are drawn: the session's stream is the user's.
sign_probe <- function(size) {
  signs <- function(first) {
    i <- rep(seq_len(size), probe_rank)
    j <- rep(first - 1 + seq_len(probe_rank), each = size)
    h <- (i * 2654435761 + j * 40503) %% 2147483647
    h <- (h * 16807) %% 2147483647
    h <- (h * 16807) %% 2147483647
    matrix(ifelse(h < 1073741824, -1, 1), size)
  }
  list(s1 = signs(1), s2 = signs(probe_rank + 1))
}

probe_rank <- 8

# E x for the pattern of sign_probe().
pattern_times <- function(probe, x) {
  (probe$s1 %*% crossprod(probe$s2, x) + probe$s2 %*% crossprod(probe$s1, x)) / sqrt(2 * probe_rank)
}

# That rounding of the matrix factorised, eps sqrt(m_ii m_jj) E_ij, times x; from its diagonal.
rounding_times <- function(diagonal, x) {
  s <- sqrt(diagonal)
  .Machine$double.eps * s * pattern_times(sign_probe(length(diagonal)), s * x)
}

# The change of R*^-1 y, a 2-norm a column, for that rounding dm of the matrix factorised, where
# `t` is m^-1 applied to what the factor was applied to. Through the p x p factor, R*^-1 y = t
# changes by R*^-1 dm t. Through the n x n one, R*^-1 y = (y - c B_1' t) / lambda with
# t = K_1^-1 B_1 y changes by (c / lambda) B_1' K_1^-1 dm t, whose length is taken through the
# Gram matrix; and y - c B_1' t, nearly 0 in the data's directions where lambda is small, is
# rounded to eps times y and c B_1' t: `y_norms`, the norms of y, stand for both.
inverse_change <- function(inverse, t, y_norms = NULL) {
  h <- factorised_solve(inverse, rounding_times(inverse$diagonal, t))
  if (is.null(inverse$basis)) return(column_norms(h))
  (abs(inverse$s) * sqrt(pmax(colSums(h * (inverse$gram %*% h)), 0)) +
     2 * .Machine$double.eps * y_norms) / inverse$t
}

# The largest of the changes against the largest of the answers' norms. An answer of 0 that no
# rounding changes (b = 0) is exact.
relative_change <- function(change, norms) {
  if (!length(change)) return(0)
  if (isTRUE(max(change) == 0)) return(0)
  max(change) / max(norms)
}

# t times the diagonal of R*^-1 from F, and the judgement of the inverse `what`: its columns are
# R*^-1 I, and the diagonal is a lower bound of their norms. Through the p x p factor, the
# columns judged are those of the largest diagonal values, where the inverse is the most
# sensitive; through the n x n one, all of them, which costs about as much as F.
judged_inverse_diagonal <- function(fit, inverse, f, what) {
  q <- inverse$a + inverse$s * colSums(f * f)
  if (!all(q > 0)) {
    judge_accuracy(fit, Inf, what, inverse$rcond)
  } else if (!is.null(inverse$u)) {
    if (is.null(inverse$basis)) {
      j <- order(q, decreasing = TRUE)[seq_len(min(length(q), probed_columns))]
      change <- inverse_change(inverse, backsolve(inverse$u, f[, j, drop = FALSE]))
    } else {
      change <- inverse_change(inverse, backsolve(inverse$u, f), rep(1, ncol(f)))
    }
    judge_accuracy(fit, relative_change(change, q / inverse$t), what, inverse$rcond)
  }
  q
}

probed_columns <- 8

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

# ---- The determinant and the distances -------------------------------------------------------

log_determinant <- function(fit) {
  p <- column_count(fit)
  n <- fit$n_used
  k <- fit_groups(fit)
  lambda <- fit$lambda
  # Each variance is of degree 2 in the data's units: p of them, 2 p.
  variances <- fit_variances(fit)
  log_variances <- log_to_data_scale(variances, sum(log(variances$scaled)), 2 * p)
  # det R* = lambda^(p - n + K) det K_1 with fewer rows than columns, K_1 of size n - K for K
  # groups (1 without; correlation_factor()): the directions B never sees have lambda for their
  # eigenvalue, exactly.
  if (lambda == 1) return(log_variances)
  if (lambda == 0 && n - k < p) return(-Inf)
  inverse <- correlation_inverse(fit, whole = FALSE)
  change <- abs(log_determinant_change(inverse))
  judge_accuracy(fit, change, "the log-determinant", inverse$rcond)
  log_cor <- 2 * sum(log(diag(inverse$u)))
  if (!is.null(fit$factor$gram)) log_cor <- log_cor + (p - n + k) * log(lambda)
  log_variances + log_cor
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

# ---- Powers ----------------------------------------------------------------------------------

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
  if (alpha < 0) no_inverse_at_zero(lambda, c(fit$n_used, column_count(fit)), groups = fit_groups(fit))
  e <- eigen(gram, symmetric = TRUE)
  # Every direction of the centred basis is kept: one of eigenvalue 0 (two rows alike) is as
  # much a direction of R* as any, of eigenvalue lambda. Rounding can leave such an eigenvalue a
  # little below 0.
  sigma2 <- pmax(e$values, 0)
  v <- e$vectors
  c <- fit$cor$h1 * (1 - lambda)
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
         b <- if (is.null(fit$cor$source)) weighted_standardised(fit$cor)
         b1y <- in_centred_basis(basis, standardised_times(fit$cor, y, b))
         out <- lambda^alpha * y +
           standardised_crossprod(fit$cor, from_centred_basis(basis, v %*% (g * crossprod(v, b1y))),
                                  b)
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

# ---- New rows, a tile at a time --------------------------------------------------------------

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
# column. With groups, each row of newdata is centred on its group's location: `groups` gives
# the group of each (checked by check_new_groups()), or `group`, one group (1 to K), that of
# every row; the fitted rows are centred on their own groups'. Rows on disk, the fit's or
# newdata's, are read by blocks (blocked_rows()), for a fit without groups.
normalised_rows <- function(fit, newdata, factor = 1, groups = NULL, group = NULL) {
  p <- column_count(fit)
  if (is.null(newdata) && !is.null(groups)) {
    stop("'groups' is for the rows of 'newdata': the fitted rows are in their own groups",
         call. = FALSE)
  }
  if (!is.null(fit$cor$source) || on_disk(newdata)) {
    if (!is.null(fit$groups)) {
      stop(paste("'newdata' on disk is read by blocks for a fit without groups: give a part",
                 "of it at a time in memory, as.matrix(newdata[i, ])"), call. = FALSE)
    }
    return(blocked_rows(fit, newdata, factor))
  }
  if (is.null(newdata)) {
    y <- fit$cor$b / sqrt(fit$cor$w)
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
    y <- check_newdata(newdata, p, column_names(fit))
    groups <- group %||% check_new_groups(groups, nrow(y), fit$groups$levels)
    # Written as one expression, so that the difference is taken in the storage of the copy. On
    # the location in its two parts where a second centring made two (prepare_data()).
    first <- fit$centre$first
    second <- fit$centre$second
    if (!is.null(group)) {
      first <- first[group, ]
      second <- second[group, ]
    }
    centred <- if (is.matrix(first)) {
      function(i, j = NULL) {
        g <- groups[i]
        j <- j %||% TRUE
        y[i, j, drop = FALSE] - first[g, j, drop = FALSE] - second[g, j, drop = FALSE]
      }
    } else if (any(second != 0)) {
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

# One pass over the normalised rows `rows`, a tile at a time, for what the answers sum over the
# columns: `bu`, the n x m matrix B U' of the rows U, where the prepared columns `cor` are given
# (each tile takes the same columns of B = W^(1/2) Z as it goes), and `squares`, the rows'
# squared lengths, where asked for. U = C S, the centred rows times the columns' scale: S goes
# into the tile's n columns of B and into the weights of the squares, not into its rows.
tile_sums <- function(rows, cor = NULL, squares = FALSE) {
  if (!is.null(rows$piece)) return(blocked_tile_sums(rows, cor, squares))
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
  if (!is.null(rows$piece)) return(blocked_tiled_rows(rows, h, cor, squares))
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

# A block of whole rows holds about this many values, or this many rows where that is more:
# fewer rows would leave the matrix products short of the BLAS's pace. A tile holds about
# tile_values, in tile_rows rows or all there are: small enough to stay in the processor's
# cache between the steps that each make one from the last.
block_values <- 2^19

block_rows <- 16

tile_values <- 2^16

tile_rows <- 128
