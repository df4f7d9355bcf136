# The library centres, scales and normalises nothing and validates nothing: everything it is
# given must already be right. These helpers make it so, and turn bad input into an error
# that names the argument (and the column) at fault.

column_label <- function(x, j) {
  nm <- colnames(x)[j]
  if (is.null(nm) || is.na(nm) || !nzchar(nm)) as.character(j) else sprintf("'%s'", nm)
}

# A numeric double matrix with observations in rows.
as_data_matrix <- function(x) {
  if (is.data.frame(x)) {
    numeric_column <- vapply(x, function(col) is.numeric(col) && is.null(dim(col)), logical(1))
    if (!all(numeric_column)) {
      j <- which(!numeric_column)[1]
      stop(sprintf("'x' must be numeric: column %s is of class '%s'",
                   column_label(x, j), class(x[[j]])[1]), call. = FALSE)
    }
    x <- as.matrix(x)
  } else if (is.matrix(x)) {
    if (!is.numeric(x)) {
      stop(sprintf("'x' must be a numeric matrix or data frame, not a %s matrix", typeof(x)),
           call. = FALSE)
    }
  } else {
    stop(sprintf("'x' must be a numeric matrix or data frame (observations in rows), not %s",
                 describe(x)), call. = FALSE)
  }
  if (nrow(x) < 2) {
    stop(sprintf("'x' must have at least 2 rows (observations), not %d", nrow(x)), call. = FALSE)
  }
  if (ncol(x) < 1) stop("'x' must have at least 1 column (variable)", call. = FALSE)
  check_dimensions(nrow(x), ncol(x))
  storage.mode(x) <- "double"
  # min() and max() look at every value without building an n x p logical matrix (NA and
  # NaN come through them); the column is looked for only once something is wrong.
  if (!is.finite(min(x)) || !is.finite(max(x))) {
    finite <- colSums(!is.finite(x)) == 0
    stop(sprintf("'x' must not contain NA, NaN or infinite values: column %s does",
                 column_label(x, which(!finite)[1])), call. = FALSE)
  }
  x
}

# .C passes no long vectors, and the library's counts are 32-bit.
check_dimensions <- function(n, p) {
  if (as.double(n) * p > .Machine$integer.max) {
    stop(sprintf("'x' is too large: %d x %d = %.0f elements, more than the %d that can be passed",
                 n, p, as.double(n) * p, .Machine$integer.max), call. = FALSE)
  }
}

describe <- function(v) {
  if (is.null(v)) return("NULL")
  what <- class(v)[1]
  article <- if (grepl("^[aeiouAEIOU]", what)) "an" else "a"
  sprintf("%s %s of length %d", article, what, length(v))
}

# Weights rescaled to sum 1; equal weights by default.
prepare_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1 / n, n))
  if (!is.numeric(weights) || !is.null(dim(weights)) && length(dim(weights)) > 1) {
    stop(sprintf("'weights' must be a numeric vector, not %s", describe(weights)), call. = FALSE)
  }
  if (length(weights) != n) {
    stop(sprintf("'weights' must have one value per row of 'x' (%d), not %d", n, length(weights)),
         call. = FALSE)
  }
  weights <- as.double(weights)
  if (!all(is.finite(weights))) stop("'weights' must not contain NA, NaN or infinite values", call. = FALSE)
  if (any(weights < 0)) stop("'weights' must not be negative", call. = FALSE)
  if (sum(weights > 0) < 2) {
    stop("'weights' must give a positive weight to at least 2 observations", call. = FALSE)
  }
  # Dividing by the largest first keeps the sum finite for weights near the double maximum.
  w <- weights / max(weights)
  w <- w / sum(w)
  # Weights this lopsided make 1 - sum(w^2) round to 0: the bias correction is then infinite.
  if (!(sum(w * w) < 1)) {
    stop("'weights' must not put (almost) all the weight on one observation", call. = FALSE)
  }
  w
}

# The library's own first bias-correction factor, 1 / (1 - sum of squared weights).
bias_factor <- function(w) 1 / (1 - sum(w * w))

weighted_means <- function(x, w) drop(crossprod(w, x))

# One value per column, repeated down its n rows: the same as rep(values, each = n), which
# takes three times as long on wide matrices.
down_columns <- function(values, n) rep(values, times = rep.int(n, length(values)))

centre_columns <- function(x, m) {
  x - down_columns(m, nrow(x))
}

# Bias-corrected weighted variances h1 * sum w (x - m)^2 of centred columns.
column_variances <- function(xc, w) {
  v <- bias_factor(w) * drop(crossprod(w, xc * xc))
  overflow <- !is.finite(v)
  if (any(overflow)) {
    stop(sprintf("'x' has values too large to square: the variance of column %s overflows",
                 column_label(xc, which(overflow)[1])), call. = FALSE)
  }
  v
}

# Columns centred and scaled so that h1 * M of a pair is its weighted correlation.
# Which of the columns `candidates` are constant among the rows that carry weight. Tested
# exactly: a centred constant column is rounding noise, not zeros.
constant_columns <- function(x, w, candidates) {
  xp <- x[w > 0, candidates, drop = FALSE]
  candidates[colSums(xp != down_columns(xp[1, ], nrow(xp))) == 0]
}

# Columns that may be constant, from their means m and variances v alone: a constant column
# c has |m - c| within a few n ulps of |c|, so its variance is at most about h1 (n eps m)^2.
# Only these few are then tested exactly, which spares a pass over the whole matrix.
maybe_constant <- function(m, v, w) {
  bound <- 8 * length(w) * .Machine$double.eps * m
  which(v <= bias_factor(w) * bound * bound)
}

# A column that varies but whose squares all underflow would give a lambda for other data.
check_representable <- function(x, w, v) {
  zero <- which(v == 0)
  vanished <- setdiff(zero, constant_columns(x, w, zero))
  if (length(vanished)) {
    stop(sprintf("'x' has values too small to square: the variance of column %s underflows to 0",
                 column_label(x, vanished[1])), call. = FALSE)
  }
}

standardise_columns <- function(x, w) {
  m <- weighted_means(x, w)
  xc <- centre_columns(x, m)
  v <- column_variances(xc, w)
  constant <- constant_columns(x, w, maybe_constant(m, v, w))
  if (length(constant)) {
    stop(sprintf("'x' must not have constant columns (no correlation is defined): column %s is constant",
                 column_label(x, constant[1])), call. = FALSE)
  }
  check_representable(x, w, v)
  xc / down_columns(sqrt(v), nrow(xc))
}

# The inputs of C_corlambda, and what the correlation matrix is built from.
prepare_correlations <- function(x, weights) {
  x <- as_data_matrix(x)
  w <- prepare_weights(weights, nrow(x))
  list(x = standardise_columns(x, w), w = w)
}

# The inputs of C_varlambda, and the variances the target and the shrunk estimate start from.
prepare_variances <- function(x, weights) {
  x <- as_data_matrix(x)
  w <- prepare_weights(weights, nrow(x))
  xc <- centre_columns(x, weighted_means(x, w))
  v <- column_variances(xc, w)
  check_representable(x, w, v)
  list(x = xc, w = w, v = v)
}

check_number <- function(value, name, what = "a single finite number") {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value)) {
    stop(sprintf("'%s' must be %s, not %s", name, what,
                 if (is.numeric(value) && length(value) == 1) format(value) else describe(value)),
         call. = FALSE)
  }
  as.double(value)
}

check_target <- function(target) check_number(target, "target")

# The median of the variances unless the caller chose a target.
resolve_target <- function(target, v) {
  if (is.null(target)) unname(stats::median(v)) else check_target(target)
}

# A lambda the caller gives: NULL stands for "compute it".
check_lambda <- function(lambda) {
  if (is.null(lambda)) return(NULL)
  what <- "a single finite number between 0 and 1"
  lambda <- check_number(lambda, "lambda", what)
  if (lambda < 0 || lambda > 1) stop(sprintf("'lambda' must be %s, not %s", what, format(lambda)),
                                     call. = FALSE)
  lambda
}

check_lambda_result <- function(lambda) {
  # Finite inputs can still overflow a sum of squares; a NaN would otherwise pass silently.
  if (is.na(lambda)) {
    stop("the intensity could not be computed: the values of 'x' overflow double arithmetic",
         call. = FALSE)
  }
  lambda
}
