rescale_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1 / n, n))
  # Dividing by the largest first keeps the sum finite for weights near the double maximum.
  w <- weights / max(weights)
  w / vector_sum(w)
}

# The library's own first bias-correction factor, 1 / (1 - sum of squared weights).
bias_factor <- function(w) 1 / (1 - vector_sum(w * w))

# The rows of `x` that carry weight, as a plain double matrix `x`, their weights `w`
# rescaled to sum 1, `range`, the smallest and the largest value in them, and `given`, the
# number of rows of `x` as it came. A row of weight 0 is dropped before any arithmetic: nothing
# in it is checked, and the library, whose sums add only +0 for it, gives the same bits without
# it. With `na.rm`, so is a row with NA or NaN
# in `x`; the weights of the rows that remain are rescaled as if it had never been there.
prepare_rows <- function(x, weights, na.rm) {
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
    dropped <- keep & !complete
    incomplete <- sum(dropped)
    if (incomplete) refuse_infinite_in_dropped(x, which(dropped))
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
  if (!is.null(weights)) check_effective_observations(weights, incomplete > 0)
  w <- rescale_weights(weights, nrow(x))
  # A weight so small beside the others that it is 0 once they sum 1 drops its row, as a
  # weight of 0 does: centred on means it adds nothing to, the row would leave variances of
  # exactly 0 in columns that are not constant.
  if (any(w == 0)) {
    x <- x[w > 0, , drop = FALSE]
    w <- rescale_weights(weights[w > 0], nrow(x))
  }
  range <- finite_range(x)
  list(x = x, w = w, range = range, given = d[1])
}

# ---- Scale -----------------------------------------------------------------------------------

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
  l1 <- column_sums(a)
  big <- !is.finite(l1)
  l1[big] <- column_sums(a[, big, drop = FALSE] * 2^-64)
  -(binary_exponent(l1) + 64 * big)
}

# ---- Columns ---------------------------------------------------------------------------------

weighted_means <- function(x, w) weighted_column_sums(x, w)

centre_columns <- function(x, m) {
  x - down_columns(m, nrow(x))
}

# Bias-corrected weighted variances h1 * sum w (x - m)^2 of centred columns.
column_variances <- function(xc, w) bias_factor(w) * weighted_column_sums(xc, w, square = TRUE)

# column_sums() of x * w, or of x * x * w with `square`, a few columns at a time: the same bits,
# each column's sum being its own, without the products of the whole matrix at once.
weighted_column_sums <- function(x, w, square = FALSE) {
  d <- dim(x)
  width <- max(1L, floor(product_values / max(1, d[1])))
  if (d[2] <= width) return(column_sums(if (square) x * x * w else x * w))
  sums <- numeric(d[2])
  for (j in pieces(d[2], width)) {
    part <- x[, j, drop = FALSE]
    sums[j] <- column_sums(if (square) part * part * w else part * w)
  }
  sums
}
product_values <- 2^16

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
  # The mean each column of xc was centred on, on that column's own scale, and what a second
  # centring moved it by, on the data's.
  centred_on <- m
  second <- numeric(ncol(x))
  rescale <- setdiff(out, constant)
  if (length(rescale)) {
    xr <- x[, rescale, drop = FALSE]
    power[rescale] <- own_power(xr)
    xr <- times_power_of_two(xr, power[rescale], nrow(xr))
    mr <- weighted_means(xr, w)
    # Where the data's own mean overflowed, the rescaled column's, scaled back, is finite.
    m[rescale] <- times_power_of_two(mr, -power[rescale])
    centred_on[rescale] <- mr
    xr <- centre_columns(xr, mr)
    xc[, rescale] <- xr
    v[rescale] <- column_variances(xr, w)
  }
  # One centring leaves a column's weighted mean a few ulps of its old mean away from 0: on data
  # far from 0 (a mean of 1e8 and a standard deviation of 1, say) that is far beyond the
  # rounding of the centred values, and the columns are then not orthogonal to W^(1/2) 1, the
  # direction that the n x n factorisation takes to be exactly outside theirs. Centred once more
  # on what the first centring left, they are, to rounding. Only the columns whose mean was
  # larger than their spread need it: elsewhere what is left is of the centred values' own
  # rounding already. The second centring is made in place, a few columns at a time, so that
  # the centred columns are not held twice.
  far <- setdiff(which(abs(centred_on) > sqrt(v)), constant)
  if (length(far)) {
    all_far <- length(far) == ncol(xc)
    left <- weighted_means(if (all_far) xc else xc[, far, drop = FALSE], w)
    for (part in pieces(length(far), max(1L, floor(centring_values / nrow(xc))))) {
      j <- far[part]
      xc[, j] <- centre_columns(xc[, j, drop = FALSE], left[part])
    }
    v[far] <- column_variances(if (all_far) xc else xc[, far, drop = FALSE], w)
    second[far] <- times_power_of_two(left, -power[far])
  }
  # Rows whose weights are negligible beside the others can make a column's variance exactly 0
  # although the column is not constant: as far as doubles tell, it is.
  constant <- sort(union(constant, which(v == 0)))
  list(xc = xc, location = m + second, centre = list(first = m, second = second), v = v,
       constant = constant, power = power)
}

# The values centred again at a time.
centring_values <- 2^16

# Columns centred and scaled so that h1 * M of a pair is its weighted correlation, from what
# measure_columns() gave (`x` has the columns' names, for a message). A column is scaled by its
# own power of two before centring, which leaves its standardised values as they are: the
# correlation does not depend on a column's scale. With the weights `w`, each row is multiplied
# by the square root of its weight too, in the same expression: R then does it in the
# quotient's own storage.
standardise_columns <- function(columns, x, w = NULL) {
  refuse_constant_columns(columns, x)
  n <- nrow(columns$xc)
  if (is.null(w)) return(columns$xc / down_columns(sqrt(columns$v), n))
  columns$xc / down_columns(sqrt(columns$v), n) * sqrt(w)
}

# One power of two for every column, so that the variances keep their ratios to each other and
# to the target. `columns` is what measure_columns() gave, with the constant columns zeroed;
# returns it with `xc` and `v` on the common scale and `scale`, its binary exponent.
common_scale <- function(columns, x, range, target = NULL) {
  varying <- setdiff(seq_along(columns$v), columns$constant)
  rescaled <- length(varying) &&
    (any(columns$power != 0) || range[2] - range[1] > 2^largest_reach)
  scale <- 0
  if (rescaled) {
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
  }
  # A target given out of band on that scale moves it (target_scale()).
  if (!is.null(target) && target > 0) {
    scaled <- times_power_of_two(target, 2 * scale)
    if (!(scaled >= variance_band[1] && scaled <= variance_band[2])) {
      goal <- floor(binary_exponent(target) / 2)
      scale <- if (length(varying)) {
        target_scale(scale, floor(binary_exponent(columns$v[varying]) / 2) -
                       columns$power[varying], goal)
      } else {
        -goal
      }
    }
  }
  columns$scale <- scale
  if (scale == 0 && !any(columns$power != 0)) return(columns)
  columns$xc <- times_power_of_two(columns$xc, scale - columns$power, nrow(columns$xc))
  columns$v <- times_power_of_two(columns$v, 2 * (scale - columns$power))
  columns
}

# The scale `scale` chosen for the columns of typical sizes `size`, moved to bring a target of
# typical size `goal` into range too. Where both fit in the band, it centres them together.
# Where they do not, a target far below the columns is left to underflow: every (v_j - t)^2
# then rounds to v_j^2, as it would exactly, and lambda is what it would be. A target far
# above them is put at the top of the band, and the columns are left to underflow instead:
# each of their terms is then below 2^-1000 of the target's t^2, and lambda as exact as it
# is at all.
target_scale <- function(scale, size, goal) {
  low <- min(size, goal)
  high <- max(size, goal)
  if (high - low <= 2 * typical_reach) return(-floor((high + low) / 2))
  if (goal > max(size)) typical_reach - goal else scale
}

# ---- The preparation -------------------------------------------------------------------------

# The one preparation every fit starts from, of `x`, `weights` and `na.rm` as checked by
# R/checks.R: the rows kept, those of positive weight (and, with na.rm, without NA or NaN), and
# their columns measured once, as a list of
#   columns   what measure_columns() gave: the centred columns, n x p, their variances, means,
#             constant columns and powers of two, for correlation_inputs() and
#             variance_inputs() to build on;
#   names     the rows' columns with no rows, all that a message about a column reads of them;
#   w, range  the rows' weights, rescaled to sum 1, and the smallest and largest value in them;
#   location  the weighted means of the columns, on the data's scale;
#   centre    the same in two parts, `first` and `second`, that new rows are centred on in
#             turn, as the columns were (measure_columns()): y - first is exact where y is near
#             first, so that rows far from 0 keep the digits that their sum would round away;
#   given     the number of rows of `x` as it came;
#   na.rm     whether rows with NA or NaN were to be dropped.
# Each of the two builds from it comes out to the bit as it would alone, in either order; the
# fit makes each where its n x p copy is held the shortest, and then drops `columns`.
prepare_data <- function(x, weights, na.rm) {
  rows <- prepare_rows(x, weights, na.rm)
  columns <- measure_columns(rows$x, rows$w)
  # The squares of the centred columns that the variances came from.
  release_temporaries(length(columns$xc))
  list(columns = columns, names = rows$x[0, , drop = FALSE], w = rows$w, range = rows$range,
       location = stats::setNames(columns$location, colnames(rows$x)), centre = columns$centre,
       given = rows$given, na.rm = na.rm)
}

# What every estimate of the correlations is built from, in one shape: `b`, B = W^(1/2) Z, the
# rows kept, each column centred on its weighted mean and scaled to bias-corrected weighted
# variance 1 (Z), each row times the square root of its weight (a plain double matrix, n x p,
# with the column names), and `w`, their weights. The cross-products take B as it is, the
# library's pairs Z = W^(-1/2) B (cor_intensity()).
correlation_inputs <- function(prepared) {
  if (!is.null(prepared$blocks)) return(blocked_correlation_inputs(prepared))
  list(b = standardise_columns(prepared$columns, prepared$names, prepared$w), w = prepared$w)
}

# The inputs of C_varlambda and what the shrunk variances are built from: `x`, the rows kept,
# each column centred and multiplied by 2^scale (a constant column is exactly 0); `w`; `v`, the
# bias-corrected weighted variances of those columns, so the data's times 2^(2 scale); and
# `scale`, 0 unless the squares or fourth powers of the centred values would come near either
# end of double range, or a `target` given far from the data's variances would leave it
# (to_prepared_scale() and to_data_scale() apply it and undo it). Where `scale` is 0 and no
# column is constant, `x` is the very matrix `prepared$columns` holds, not a copy.
variance_inputs <- function(prepared, target = NULL) {
  if (!is.null(prepared$blocks)) return(blocked_variance_inputs(prepared, target))
  columns <- prepared$columns
  if (length(columns$constant)) {
    # Their centring leaves rounding noise where the variance is exactly 0.
    columns$xc[, columns$constant] <- 0
    columns$v[columns$constant] <- 0
  }
  columns <- common_scale(columns, prepared$names, prepared$range, target)
  list(x = columns$xc, w = prepared$w, v = columns$v, scale = columns$scale)
}

# ---- The prepared variances' scale -----------------------------------------------------------

# A value of the data's units to the power `degree` (2 for a variance, -2 for a precision) on
# the prepared variances' scale, and back: both exact, being multiplications by 2^(degree scale).
to_prepared_scale <- function(prepared, value, degree = 2) {
  times_power_of_two(value, degree * prepared$scale)
}

to_data_scale <- function(prepared, value, degree = 2) {
  times_power_of_two(value, -degree * prepared$scale)
}

# The same undoing as one or two factors, for a product that applies them in place, and on the
# logarithm of a value, where it is a subtraction.
data_scale_factors <- function(prepared, degree = 2) {
  power_of_two_factors(-degree * prepared$scale)
}

log_to_data_scale <- function(prepared, log_value, degree = 2) {
  log_value - degree * prepared$scale * log(2)
}

# The target on the scale of the prepared variances (checked by check_target()): the median of
# the variances unless the caller chose one.
resolve_target <- function(target, prepared) {
  if (is.null(target)) return(unname(stats::median(prepared$v)))
  to_prepared_scale(prepared, target)
}
