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

# A fit is read by every answer as shrinkage() made it: one whose parts were edited would give
# answers that mix what it was made from with what it was changed to (the factorisation of one
# lambda with the intensity of another), or fail deep inside. So its structure is checked, and
# the intensities against what the variances and the factorisation were made with.
check_fit <- function(fit, name = "fit") {
  if (!inherits(fit, "veltrum_shrinkage")) {
    stop(sprintf("'%s' must be a fit from shrinkage(), not %s", name, describe(fit)), call. = FALSE)
  }
  problem <- fit_problem(fit)
  if (!is.null(problem)) {
    stop(sprintf(paste("'%s' is not a fit as shrinkage() made it: %s. A fit is not to be",
                       "edited: fit the data again, with shrinkage()"), name, problem),
         call. = FALSE)
  }
}

# What is wrong with the fit, or NULL.
fit_problem <- function(fit) {
  number <- function(v) is.double(v) && length(v) == 1 && !is.na(v)
  intensity <- function(v) number(v) && v >= 0 && v <= 1
  if (!is.list(fit) || !is.character(fit$parts)) return("it is not a list of its parts")
  p <- length(fit$location)
  n <- fit$n_used
  if (!is.double(fit$location) || p < 1) return("its location is not a numeric vector")
  if (!(number(n) || is.integer(n) && length(n) == 1) || n < 3) {
    return("its number of rows used is not a count")
  }
  if ("var" %in% fit$parts) {
    if (!intensity(fit$lambda_var)) return("its lambda_var is not a number from 0 to 1")
    if (!number(fit$target)) return("its target is not a number")
    if (!is.list(fit$var) || length(fit$var$v) != p) return("its variances do not match its columns")
    variances <- fit$variances
    if (!inherits(variances, "error")) {
      if (!is.list(variances) || length(variances$v) != p) {
        return("its shrunk variances do not match its columns")
      }
      if (!identical(variances$lambda, fit$lambda_var) ||
          !identical(variances$target, fit$target)) {
        return("its lambda_var or target is not the one its shrunk variances were made with")
      }
    }
  }
  if ("cor" %in% fit$parts) {
    if (!intensity(fit$lambda)) return("its lambda is not a number from 0 to 1")
    cor <- fit$cor
    columns <- cor$x %||% cor$b
    if (!is.list(cor) || !is.double(columns) || !identical(dim(columns), as.integer(c(n, p))) ||
        !is.double(cor$w) || length(cor$w) != n) {
      return("its standardised columns do not match its location and rows")
    }
  }
  if ("factor" %in% fit$parts) {
    factor <- fit$factor
    if (!is.list(factor)) return("its factorisation is missing")
    if (!identical(factor$lambda, fit$lambda)) {
      return("its lambda is not the one its factorisation was made with")
    }
    if (n < p && !(is.matrix(factor$gram) && all(dim(factor$gram) == n - 1) &&
                   length(factor$basis$v) == n)) {
      return("its factorisation does not match its rows")
    }
  }
  NULL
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

# The value of `expr`, or the error it raised, kept for the answer that needs the value: a fit
# whose inverse does not exist still has a covariance matrix.
attempt <- function(expr) tryCatch(expr, error = function(e) e)

# A value that attempt() kept, or its error raised now.
settle <- function(value) {
  if (inherits(value, "error")) stop(value)
  value
}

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

# ---- The factorisation the answers share ---------------------------------------------------

# R* = (1 - lambda) R + lambda I with R = h1 B'B, B = W^(1/2) Z (n x p). With fewer rows than
# columns, R* = lambda I + c B'B, c = h1 (1 - lambda), is taken through n x n matrices; with at
# least as many, through the Cholesky factor of the p x p R*, no larger than B. The factor is
# kept as the error it raised where there is no inverse (positive_definite_factor()).
# lambda = 1 needs none: R* = I. `gram` is B B' where there are fewer rows than columns, made by
# the fit.
#
# The weighted centring makes every column of B orthogonal to W^(1/2) 1, so B B' has the
# eigenvalue 0 there exactly, and B'(...)B never sees that direction. In doubles B B' holds
# rounding noise of about eps |B B'| in its place, which beside a small lambda would pass for
# a direction of its own: in the determinant, and in the condition of K = lambda I + c B B'.
# So the n x n matrices are taken in a basis whose last vector is that direction, and that
# vector is dropped: B_1 = (H B)[1:(n - 1), ] for the Householder reflection H that maps
# W^(1/2) 1 onto the last axis, R* = lambda I + c B_1'B_1 exactly, and the fit holds the
# (n - 1) x (n - 1) Gram matrix B_1 B_1' = (H B B' H)[1:(n - 1), 1:(n - 1)] and the Cholesky
# factor `u` of K_1 = lambda I + c B_1 B_1', K_1 = U'U. `lambda` is what the factor was made
# with, which the answers check against the fit's own.
correlation_factor <- function(prepared, lambda, gram, estimated = FALSE) {
  d <- dim(prepared$x %||% prepared$b)
  if (d[1] < d[2]) {
    basis <- centred_basis(prepared$w)
    gram <- in_centred_basis(basis, in_centred_basis(basis, gram), columns = TRUE)
    # Exactly symmetric, as the Cholesky factorisation and the eigen-decomposition read one half.
    gram <- (gram + t(gram)) / 2
    u <- if (lambda < 1) {
      attempt({
        no_inverse_at_zero(lambda, d, estimated)
        k <- (bias_factor(prepared$w) * (1 - lambda)) * gram
        diagonal <- diagonal_positions(nrow(k))
        k[diagonal] <- k[diagonal] + lambda
        positive_definite_factor(k, lambda, estimated, "n x n")
      })
    }
    return(list(gram = gram, cholesky = u, basis = basis, lambda = lambda))
  }
  list(cholesky = if (lambda < 1) attempt({
    no_inverse_at_zero(lambda, d, estimated)
    positive_definite_factor(shrunk_correlations(prepared, lambda), lambda, estimated, "p x p")
  }), lambda = lambda)
}

# The Householder reflection H = I - v v' / h that maps W^(1/2) 1 / |W^(1/2) 1|, whose last
# value is positive, onto minus the last axis: v = that vector plus the last axis, h = 1 plus
# its last value.
centred_basis <- function(w) {
  direction <- sqrt(w) / sqrt(vector_sum(w))
  n <- length(w)
  v <- direction
  v[n] <- v[n] + 1
  list(v = v, h = 1 + direction[n])
}

# (H y)[1:(n - 1), ] for an n x k matrix y; with `columns`, the same on the columns of an
# m x n matrix y, y H[, 1:(n - 1)].
in_centred_basis <- function(basis, y, columns = FALSE) {
  v <- basis$v
  n <- length(v)
  if (columns) {
    reflected <- y - tcrossprod(y %*% v / basis$h, v)
    return(reflected[, -n, drop = FALSE])
  }
  reflected <- y - v %*% (crossprod(v, y) / basis$h)
  reflected[-n, , drop = FALSE]
}

# H [z; 0] for an (n - 1) x k matrix z: back from the centred basis, where the dropped direction
# is 0. With `columns`, the same on the columns of an m x (n - 1) matrix, [z, 0] H.
from_centred_basis <- function(basis, z, columns = FALSE) {
  v <- basis$v
  n <- length(v)
  if (columns) {
    full <- cbind(z, 0)
    return(full - tcrossprod(full %*% v / basis$h, v))
  }
  full <- rbind(z, 0)
  full - v %*% (crossprod(v, full) / basis$h)
}

no_inverse_at_zero <- function(lambda, d, estimated = FALSE) {
  if (lambda == 0 && d[1] <= d[2]) {
    stop(sprintf(paste("%s leaves the sample covariance matrix, which has no inverse:",
                       "from %d observations of %d variables its rank is below %d. Give a",
                       "lambda above 0%s"),
                 if (estimated) {
                   paste("lambda was estimated as 0 (the products of the standardised columns",
                         "do not vary from row to row, so the estimate sees no noise to",
                         "shrink), and that")
                 } else {
                   "lambda = 0"
                 },
                 d[1], d[2], d[2], if (estimated) "" else ", or NULL to estimate it"),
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

# ---- How accurate an answer is -------------------------------------------------------------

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

# ---- What the fit says of itself -----------------------------------------------------------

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

`%||%` <- function(a, b) if (is.null(a)) b else a
