# The library centres, scales and normalises nothing and validates nothing: everything it is
# given must already be right. These helpers make it so, and turn bad input into an error
# that names the argument (and the column) at fault. Every R function of the package starts
# from prepare_correlations(), prepare_variances() or prepare_covariance(), near the end of
# this file.

column_label <- function(x, j) {
  nm <- colnames(x)[j]
  if (is.null(nm) || is.na(nm) || !nzchar(nm)) as.character(j) else sprintf("'%s'", nm)
}

# "column 'c' is constant", "columns 'c', 'd' and 'e' are constant", "40 columns are constant:
# 'c', 'd', 'e', 'f', 'g' and 35 more"
columns_are <- function(x, cols, what, first = 5) {
  labels <- vapply(cols[seq_len(min(first, length(cols)))], function(j) column_label(x, j), "")
  if (length(cols) == 1) return(sprintf("column %s is %s", labels, what))
  if (length(cols) <= first) {
    return(sprintf("columns %s and %s are %s", paste(labels[-length(labels)], collapse = ", "),
                   labels[length(labels)], what))
  }
  sprintf("%d columns are %s: %s and %d more", length(cols), what, paste(labels, collapse = ", "),
          length(cols) - first)
}

describe <- function(v) {
  if (is.null(v)) return("NULL")
  what <- class(v)[1]
  article <- if (grepl("^[aeiouAEIOU]", what)) "an" else "a"
  sprintf("%s %s of length %d", article, what, length(v))
}

# The shortest decimal form that reads back as the same double.
format_exactly <- function(value) {
  for (digits in 15:17) {
    text <- format(value, digits = digits)
    if (identical(as.double(text), value)) break
  }
  text
}

# 10^k closest to 2^e, for messages about values that need not exist as doubles.
about_power_of_ten <- function(e) sprintf("1e%+d", round(e * log10(2)))

# ---- The data matrix ----------------------------------------------------------------------

# A plain double matrix with observations in rows. nrow(), ncol() and length() follow an
# object's class, which may claim anything, and .C trusts the counts it is handed: the
# dimensions come from the storage itself.
as_data_matrix <- function(x) {
  refuse_matrix_object(x, "x")
  if (is.data.frame(x)) return(data_frame_matrix(x))
  if (!is.matrix(x)) {
    stop(sprintf("'x' must be a numeric matrix or data frame (observations in rows), not %s",
                 describe(x)), call. = FALSE)
  }
  if (!is.numeric(x) || !is.numeric(unclass(x))) {
    stop(sprintf("'x' must be a numeric matrix or data frame, not a %s matrix", typeof(x)),
         call. = FALSE)
  }
  # Only when there is a class to drop: binding x anew would make storage.mode<- copy it.
  if (is.object(x)) x <- unclass(x)
  d <- attr(x, "dim")
  if (as.double(d[1]) * d[2] != length(x)) {
    stop(sprintf("'x' claims %d x %d values but holds %d", d[1], d[2], length(x)), call. = FALSE)
  }
  # Only what is not double already: storage.mode<- on a double matrix leaves it shared in a
  # way that makes the next crossprod() copy all n x p values.
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The Matrix package's objects are S4, and their storage is not a plain matrix.
refuse_matrix_object <- function(value, name) {
  if (isS4(value) && identical(attr(class(value), "package"), "Matrix")) {
    stop(sprintf("'%s' is a %s from the Matrix package: convert it with as.matrix(%s) first",
                 name, class(value)[1], name), call. = FALSE)
  }
}

# The columns themselves, each as long as the others; row names are not needed.
data_frame_matrix <- function(x) {
  columns <- unclass(x)
  numeric_column <- vapply(columns, function(col) is.numeric(col) && is.null(attr(col, "dim")),
                           logical(1))
  if (!all(numeric_column)) {
    j <- which(!numeric_column)[1]
    stop(sprintf("'x' must be numeric: column %s is of class '%s'",
                 column_label(x, j), class(columns[[j]])[1]), call. = FALSE)
  }
  if (!length(columns)) return(matrix(numeric(0), .row_names_info(x, 2L), 0))
  values <- lapply(columns, function(col) as.double(unclass(col)))
  n <- length(values[[1]])
  if (any(lengths(values) != n)) {
    stop("'x' is a data frame whose columns are not all of the same length", call. = FALSE)
  }
  m <- unlist(values, use.names = FALSE)
  dim(m) <- c(n, length(values))
  dimnames(m) <- list(NULL, names(columns))
  m
}

# .C passes no long vectors, and the library's counts are 32-bit.
check_dimensions <- function(n, p) {
  if (as.double(n) * p > .Machine$integer.max) {
    stop(sprintf("'x' is too large: %d x %d = %.0f elements, more than the %d that can be passed",
                 n, p, as.double(n) * p, .Machine$integer.max), call. = FALSE)
  }
}

# The counts for .C, from the vectors that go with them.
library_counts <- function(x, w) {
  d <- attr(x, "dim")
  if (!is.double(x) || !is.double(w) || length(d) != 2 || length(x) != as.double(d[1]) * d[2] ||
      length(w) != d[1]) {
    stop("internal error: the prepared data do not match their dimensions", call. = FALSE)
  }
  as.integer(d)
}

# min() and max() look at every value without building an n x p logical matrix (NA and NaN
# come through them); the column is looked for only once something is wrong.
finite_range <- function(x) {
  range <- c(min(x), max(x))
  if (!all(is.finite(range))) {
    j <- which(colSums(!is.finite(x)) > 0)[1]
    what <- if (anyNA(x[, j])) {
      "NA or NaN (na.rm = TRUE drops the rows that do)"
    } else {
      "infinite values"
    }
    stop(sprintf("'x' must not contain %s: column %s does", what, column_label(x, j)),
         call. = FALSE)
  }
  range
}

# ---- The weights ---------------------------------------------------------------------------

# With two observations every correlation is +1 or -1 and, for equal weights, every estimated
# variance of an estimate is exactly 0: lambda would come out confidently, and mean nothing.
fewer_than_three <- paste("lambda is not estimable from fewer (from two, every sample correlation",
                          "is +1 or -1)")

# The weights as given, checked; NULL stands for equal weights.
check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is.numeric(unclass(weights)) || length(attr(weights, "dim")) > 1) {
    stop(sprintf("'weights' must be a numeric vector, not %s", describe(weights)), call. = FALSE)
  }
  weights <- as.double(unclass(weights))
  if (length(weights) != n) {
    stop(sprintf("'weights' must have one value per row of 'x' (%d), not %d", n, length(weights)),
         call. = FALSE)
  }
  if (!all(is.finite(weights))) {
    stop("'weights' must not contain NA, NaN or infinite values", call. = FALSE)
  }
  if (any(weights < 0)) stop("'weights' must not be negative", call. = FALSE)
  positive <- sum(weights > 0)
  if (positive < 3) {
    stop(sprintf("'weights' must give a positive weight to at least 3 observations, not %d: %s",
                 positive, fewer_than_three), call. = FALSE)
  }
  weights
}

# Weights rescaled to sum 1; equal weights by default.
rescale_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1 / n, n))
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

# The rows of `x` that carry weight, as a plain double matrix `x`, their weights `w`
# rescaled to sum 1, and `range`, the smallest and the largest value in them. A row of weight
# 0 is dropped before any arithmetic: nothing in it is checked, and the library, whose sums
# add only +0 for it, gives the same bits without it. With `na.rm`, so is a row with NA or NaN
# in `x`; the weights of the rows that remain are rescaled as if it had never been there.
prepare_rows <- function(x, weights, na.rm = FALSE) {
  na.rm <- check_flag(na.rm, "na.rm")
  x <- as_data_matrix(x)
  d <- dim(x)
  if (d[1] < 3) {
    stop(sprintf("'x' must have at least 3 rows (observations), not %d: %s", d[1],
                 fewer_than_three), call. = FALSE)
  }
  if (d[2] < 1) stop("'x' must have at least 1 column (variable)", call. = FALSE)
  check_dimensions(d[1], d[2])
  weights <- check_weights(weights, d[1])
  keep <- if (is.null(weights)) rep(TRUE, d[1]) else weights > 0
  incomplete <- 0
  if (na.rm) {
    # complete.cases() reads the rows without an n x p logical matrix.
    complete <- stats::complete.cases(x)
    incomplete <- sum(keep & !complete)
    keep <- keep & complete
  }
  if (!all(keep)) {
    x <- x[keep, , drop = FALSE]
    if (!is.null(weights)) weights <- weights[keep]
  }
  if (nrow(x) < 3) {
    stop(sprintf(paste("'x' must have at least 3 complete rows of positive weight, not %d",
                       "(na.rm = TRUE dropped %d with NA or NaN): %s"),
                 nrow(x), incomplete, fewer_than_three), call. = FALSE)
  }
  range <- finite_range(x)
  list(x = x, w = rescale_weights(weights, nrow(x)), range = range)
}

# ---- Scale ---------------------------------------------------------------------------------

# Bit for bit, multiplying by a power of two changes nothing but the exponent, wherever it
# neither underflows nor overflows; the estimates are ratios of like powers of the data, so
# a power of two chosen from the data can bring their squares and fourth powers into range.

# e with 2^e <= v < 2^(e + 1), exactly, for positive finite v (log2 alone may round up).
binary_exponent <- function(v) {
  e <- floor(log2(v))
  e <- e - (2^e > v)
  e + (2^(e + 1) <= v)
}

# x times 2^e, column by column (one e per column of n rows). No double holds 2^1074, so a
# larger power is applied in two steps; the first is exact, and only the second rounds.
times_power_of_two <- function(x, e, n = 1) {
  if (all(abs(e) <= 1000)) return(x * down_columns(2^e, n))
  half <- trunc(e / 2)
  x * down_columns(2^half, n) * down_columns(2^(e - half), n)
}

# 2^e as the factors, one or two doubles, that multiply by it exactly in turn.
power_of_two_factors <- function(e) {
  if (e == 0) return(numeric(0))
  if (abs(e) <= 1000) return(2^e)
  half <- trunc(e / 2)
  c(2^half, 2^(e - half))
}

# Where the typical centred values of every varying column lie between 2^-200 and 2^200 and
# none is beyond 2^220, their squares and fourth powers (about 2^-800 to 2^880) are well inside
# double range, whatever the weights' bias corrections add. A column whose variance is out of
# the matching band is rescaled.
typical_reach <- 200
largest_reach <- 220
variance_band <- 2^(c(-2, 2) * typical_reach)

# For each column, minus the binary exponent of the sum of its absolute values: scaled by 2 to
# that power, the sum lies in [1, 2), so the column's largest value lies in [1/n, 2).
own_power <- function(x) {
  a <- abs(x)
  l1 <- colSums(a)
  big <- !is.finite(l1)
  l1[big] <- colSums(a[, big, drop = FALSE] * 2^-64)
  -(binary_exponent(l1) + 64 * big)
}

# ---- Columns -------------------------------------------------------------------------------

weighted_means <- function(x, w) drop(crossprod(w, x))

# One value per column, repeated down its n rows: the same as rep(values, each = n), which
# takes three times as long on wide matrices.
down_columns <- function(values, n) rep(values, times = rep.int(n, length(values)))

centre_columns <- function(x, m) {
  x - down_columns(m, nrow(x))
}

# Bias-corrected weighted variances h1 * sum w (x - m)^2 of centred columns.
column_variances <- function(xc, w) bias_factor(w) * drop(crossprod(w, xc * xc))

# Which of the columns `candidates` are constant. Tested exactly: a centred constant column is
# rounding noise, not zeros.
constant_columns <- function(x, candidates) {
  xp <- x[, candidates, drop = FALSE]
  candidates[colSums(xp != down_columns(xp[1, ], nrow(xp))) == 0]
}

# Columns that may be constant, from their means m and variances v alone: a constant column
# c has |m - c| within a few n ulps of |c|, so its variance is at most about h1 (n eps m)^2.
# Only these few are then tested exactly, which spares a pass over the whole matrix.
maybe_constant <- function(m, v, w) {
  bound <- 8 * length(w) * .Machine$double.eps * m
  which(v <= bias_factor(w) * bound * bound)
}

# The centred columns `xc` of `x`, their bias-corrected weighted variances `v`, the indices of
# the `constant` columns, and `power`: each column of `xc` (and its variance) is that of `x`
# times 2^power. The power is 0 for every column whose variance is in band as it stands; any
# other varying column is multiplied by a power of two of its own before it is centred, which
# is exact and brings the centring, its squares and their sum into range.
measure_columns <- function(x, w) {
  m <- weighted_means(x, w)
  xc <- centre_columns(x, m)
  v <- column_variances(xc, w)
  out <- which(!(is.finite(m) & !is.na(v) & v >= variance_band[1] & v <= variance_band[2]))
  constant <- constant_columns(x, sort(union(maybe_constant(m, v, w), out)))
  power <- numeric(ncol(x))
  rescale <- setdiff(out, constant)
  if (length(rescale)) {
    xr <- x[, rescale, drop = FALSE]
    power[rescale] <- own_power(xr)
    xr <- times_power_of_two(xr, power[rescale], nrow(xr))
    xr <- centre_columns(xr, weighted_means(xr, w))
    xc[, rescale] <- xr
    v[rescale] <- column_variances(xr, w)
  }
  list(xc = xc, v = v, constant = constant, power = power)
}

# Columns centred and scaled so that h1 * M of a pair is its weighted correlation, from what
# measure_columns() gave for the rows `x`. A column is scaled by its own power of two before
# centring, which leaves its standardised values as they are: the correlation does not depend
# on a column's scale. With the weights `w`, each row is multiplied by the square root of its
# weight too, in the same expression: R then does it in the quotient's own storage.
standardise_columns <- function(columns, x, w = NULL) {
  if (length(columns$constant)) {
    stop(sprintf("'x' must not have constant columns (no correlation is defined): %s",
                 columns_are(x, columns$constant, "constant")), call. = FALSE)
  }
  if (is.null(w)) return(columns$xc / down_columns(sqrt(columns$v), nrow(x)))
  columns$xc / down_columns(sqrt(columns$v), nrow(x)) * sqrt(w)
}

# One power of two for every column, so that the variances keep their ratios to each other and
# to the target. `columns` is what measure_columns() gave, with the constant columns zeroed;
# returns it with `xc` and `v` on the common scale and `scale`, its binary exponent.
common_scale <- function(columns, x, range) {
  varying <- setdiff(seq_along(columns$v), columns$constant)
  columns$scale <- 0
  if (!length(varying) || (!any(columns$power != 0) && range[2] - range[1] <= 2^largest_reach)) {
    return(columns)
  }
  # Binary exponent of each varying column's typical centred value, as the data have it.
  size <- floor(binary_exponent(columns$v[varying]) / 2) - columns$power[varying]
  small <- varying[which.min(size)]
  large <- varying[which.max(size)]
  spread <- max(size) - min(size)
  if (spread > 2 * typical_reach) {
    stop(sprintf(paste("'x' has columns too far apart in scale: column %s is about %s and",
                       "column %s about %s, and no one power of two brings the fourth powers",
                       "of both within double range"),
                 column_label(x, small), about_power_of_ten(min(size)),
                 column_label(x, large), about_power_of_ten(max(size))), call. = FALSE)
  }
  scale <- -floor((max(size) + min(size)) / 2)
  columns$xc <- times_power_of_two(columns$xc, scale - columns$power, nrow(columns$xc))
  columns$v <- times_power_of_two(columns$v, 2 * (scale - columns$power))
  columns$scale <- scale
  columns
}

# ---- The preparations ----------------------------------------------------------------------

# Each takes `x`, `weights` and `na.rm` as the user gave them. The rows they keep are those of
# positive weight (and, with na.rm, without NA or NaN): nrow() of the prepared `x` says how many.

# The inputs of C_corlambda, and what the correlation matrix is built from: a list of
#   x  the rows kept, each column centred on its weighted mean and scaled to bias-corrected
#      weighted variance 1 (a plain double matrix, n x p, with the column names);
#   w  the weights of those rows, summing to 1.
prepare_correlations <- function(x, weights, na.rm = FALSE) {
  rows <- prepare_rows(x, weights, na.rm)
  correlation_inputs(measure_columns(rows$x, rows$w), rows)
}

# The inputs of C_varlambda, and what the shrunk variances are built from: a list of
#   x      the rows kept, each column centred on its weighted mean and multiplied by 2^scale
#          (a plain double matrix, n x p, with the column names); a constant column is
#          exactly 0;
#   w      the weights of those rows, summing to 1;
#   v      the bias-corrected weighted variances of the columns of x, so the data's variances
#          times 2^(2 scale);
#   scale  0 unless the squares or fourth powers of the data's centred values would come near
#          either end of double range; a target goes to the library times 2^(2 scale), and
#          variances come back divided by it.
prepare_variances <- function(x, weights, na.rm = FALSE) {
  rows <- prepare_rows(x, weights, na.rm)
  variance_inputs(measure_columns(rows$x, rows$w), rows)
}

# Both of the above from one pass over the rows and columns, for the covariance matrix: a list
# of `cor` and `var`, each as its own preparation gives it, to the bit. With `standardised =
# FALSE` (for a caller given the correlations' lambda) `cor` holds, in place of `x`, `b`: the
# same standardised columns times the square roots of the weights, W^(1/2) Z, which is all that
# is built from them then. Z itself would be one more n x p copy, needed by C_corlambda alone.
prepare_covariance <- function(x, weights, na.rm = FALSE, standardised = TRUE) {
  rows <- prepare_rows(x, weights, na.rm)
  columns <- measure_columns(rows$x, rows$w)
  cor <- if (standardised) {
    correlation_inputs(columns, rows)
  } else {
    list(b = standardise_columns(columns, rows$x, rows$w), w = rows$w)
  }
  list(cor = cor, var = variance_inputs(columns, rows))
}

correlation_inputs <- function(columns, rows) {
  list(x = standardise_columns(columns, rows$x), w = rows$w)
}

variance_inputs <- function(columns, rows) {
  if (length(columns$constant)) {
    # Their centring leaves rounding noise where the variance is exactly 0.
    columns$xc[, columns$constant] <- 0
    columns$v[columns$constant] <- 0
  }
  columns <- common_scale(columns, rows$x, rows$range)
  list(x = columns$xc, w = rows$w, v = columns$v, scale = columns$scale)
}

# ---- Scalars -------------------------------------------------------------------------------

check_number <- function(value, name, what, otherwise) {
  if (is.atomic(value) && length(value) == 1 && is.na(value) && !is.nan(value)) {
    stop(sprintf("'%s' is missing (NA): it must be %s, %s", name, what, otherwise), call. = FALSE)
  }
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value)) {
    stop(sprintf("'%s' must be %s, not %s", name, what,
                 if (is.numeric(value) && length(value) == 1) format(value) else describe(value)),
         call. = FALSE)
  }
  as.double(unclass(value))
}

# A variance target: no variance is below 0.
check_target <- function(target) {
  target <- check_number(target, "target", "a single finite number",
                         "or NULL for the median of the variances")
  if (target < 0) {
    stop(sprintf("'target' must be 0 or more (it is a variance), not %s", format_exactly(target)),
         call. = FALSE)
  }
  target
}

# The target on the scale of the prepared variances: the median of the variances unless the
# caller chose one.
resolve_target <- function(target, prepared) {
  if (is.null(target)) return(unname(stats::median(prepared$v)))
  times_power_of_two(check_target(target), 2 * prepared$scale)
}

# A lambda the caller gives: NULL stands for "compute it".
check_lambda <- function(lambda, name = "lambda") {
  if (is.null(lambda)) return(NULL)
  what <- "a single finite number between 0 and 1"
  lambda <- check_number(lambda, name, what, "or NULL to compute it")
  if (lambda < 0 || lambda > 1) {
    stop(sprintf("'%s' must be %s, not %s", name, what, format_exactly(lambda)), call. = FALSE)
  }
  lambda
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    stop(sprintf("'%s' must be TRUE or FALSE, not %s", name,
                 if (is.atomic(value) && length(value) == 1) format(value) else describe(value)),
         call. = FALSE)
  }
  as.vector(value)
}

# The attribute that says how many rows an estimate used, wherever na.rm = TRUE may have dropped
# some; without it the results keep the attributes they always had (lambda a plain number).
rows_used <- function(prepared, na.rm) {
  if (na.rm) list(n_used = nrow(prepared$x)) else NULL
}

check_lambda_result <- function(lambda) {
  # Finite inputs can still overflow a sum of squares; a NaN would otherwise pass silently.
  if (is.na(lambda)) {
    stop("the intensity could not be computed: the values of 'x' overflow double arithmetic",
         call. = FALSE)
  }
  lambda
}
