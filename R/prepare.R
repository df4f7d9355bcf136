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
# `groups`, a factor (check_groups()) or NULL, loses the values of the rows dropped with them.
prepare_rows <- function(x, weights, na.rm, groups = NULL) {
  x <- as_data_matrix(x)
  d <- dim(x)
  if (d[1] < 3) {
    stop(sprintf("'x' must have at least 3 rows (observations), not %d: %s", d[1],
                 fewer_than_three), call. = FALSE)
  }
  if (d[2] < 1) stop("'x' must have at least 1 column (variable)", call. = FALSE)
  check_dimensions(d[1], d[2])
  weights <- check_weights(weights, d[1])
  groups <- check_groups(groups, d[1])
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
    if (!is.null(groups)) groups <- groups[keep]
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
    if (!is.null(groups)) groups <- groups[w > 0]
    w <- rescale_weights(weights[w > 0], nrow(x))
  }
  range <- finite_range(x)
  list(x = x, w = w, range = range, given = d[1], groups = groups, dropped = incomplete > 0)
}

# ---- Groups ----------------------------------------------------------------------------------

# The groups of the rows kept (a factor, or NULL), as what the centring and the estimators read:
#   index    each row's group, 1 to K;
#   levels   the groups' names, those left with no row dropped with a warning, as MASS::lda()
#            drops them;
#   rows     the rows of each group;
#   weights  W_g, the sum of each group's weights (the weights summing to 1);
#   h1       the bias correction of the pooled within-group variances, 1 / (1 - sum_g S_g / W_g)
#            with S_g the sum of group g's squared weights: n / (n - K) for equal weights;
#   ratio    h1 over the one-group factor bias_factor(w), by which both intensities are taken
#            from the library's (grouped_intensity());
#   residual_observations   (1 - sum_g S_g / W_g) / sum w^2, the effective observations beyond
#            the groups' means: n - K for equal weights, and for one group 1 / sum w^2 - 1.
# With weights w summing to 1 and x_l of variance sigma^2 about its group's mean mu_g, group g's
# weighted mean m_g has variance sigma^2 S_g / W_g^2, so E sum_(l in g) w_l (x_l - m_g)^2 =
# sigma^2 (W_g - S_g / W_g), and over the groups sigma^2 (1 - sum_g S_g / W_g): h1 makes the
# pooled variance unbiased.
group_structure <- function(groups, w, dropped = FALSE) {
  if (is.null(groups)) return(NULL)
  counts <- tabulate(as.integer(groups), nlevels(groups))
  if (any(counts == 0)) {
    empty <- levels(groups)[counts == 0]
    warning(sprintf(if (length(empty) == 1) {
      "group %s has no row of positive weight%s, and is dropped"
    } else {
      "groups %s have no row of positive weight%s, and are dropped"
    }, quoted(empty, first = 10), if (dropped) " (complete, with na.rm = TRUE)" else ""),
    call. = FALSE)
    groups <- droplevels(groups)
  }
  index <- as.integer(groups)
  levels <- levels(groups)
  rows <- split(seq_along(index), factor(index, seq_along(levels)))
  names(rows) <- NULL
  weights <- vapply(rows, function(i) vector_sum(w[i]), 0)
  squares <- vapply(rows, function(i) vector_sum(w[i] * w[i]), 0)
  within <- 1 - vector_sum(squares / weights)
  list(index = index, levels = levels, rows = rows, weights = stats::setNames(weights, levels),
       h1 = 1 / within, ratio = (1 / within) / bias_factor(w),
       residual_observations = within / vector_sum(w * w))
}

# The library's intensity for group-centred columns taken to the grouped estimator's. The
# grouped one has the grouped h1 of group_structure() where the library has its own, h1_lib =
# 1 / (1 - sum w^2), and h3 = sum w^2 h1^3 where the library has sum w^2 h1_lib^3; `ratio` is
# h1 / h1_lib, at least 1. For the correlations, lambda = h3 sum V / (h1^2 sum M^2) does not
# depend on the columns' common scale, so the grouped lambda is the library's times
# ratio^3 / ratio^2 = ratio. For the variances, the library is given the target over `ratio`
# (var_intensity()): its denominator sum (h1_lib M - t / ratio)^2 is the grouped
# sum (h1 M - t)^2 over ratio^2, and its lambda again the grouped one over ratio. Before the cap
# at 1 that is exact; a capped 1 was at least 1, and stays 1. A NaN passes through.
#
# Why h1^3: with equal weights and normal rows, the pooled variance v_j has variance
# 2 sigma^4 / (n - K), and sum w (x^2 - M)^2 has expectation 2 sigma^4 (n - K)(n - K - 1) / n^2,
# so h3 = n^2 / (n - K)^3 estimates it with the bias (n - K - 1) / (n - K) that the library's
# one-group h3 has at n - K + 1 rows; sum w^2 h1_lib h1^2, the library's lambda for the
# correlations unchanged, would be biased by (n - K - 1) / (n - 1), more with every group
# (bench/grouped_simulation.R measures both).
grouped_intensity <- function(lambda, ratio) {
  if (ratio == 1 || is.na(lambda) || lambda >= 1) return(lambda)
  value <- min(lambda * ratio, 1)
  attributes(value) <- attributes(lambda)
  value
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

# The weighted means of the columns, as a 1 x p matrix; with `groups` (group_structure()), the
# K x p matrix of each group's, sum_(l in g) w_l x_l / W_g.
weighted_means <- function(x, w, groups = NULL) {
  if (is.null(groups)) return(matrix(weighted_column_sums(x, w), 1))
  means <- lapply(seq_along(groups$rows), function(g) {
    i <- groups$rows[[g]]
    weighted_column_sums(x[i, , drop = FALSE], w[i]) / groups$weights[[g]]
  })
  matrix(unlist(means, use.names = FALSE), length(means), ncol(x), byrow = TRUE)
}

# Each row less the means `m` (weighted_means()): its group's, with `groups`.
centre_columns <- function(x, m, groups = NULL) {
  if (is.null(groups)) return(x - down_columns(m, nrow(x)))
  x - m[groups$index, , drop = FALSE]
}

# Bias-corrected weighted variances h1 * sum w (x - m)^2 of centred columns; for group-centred
# columns, with the grouped h1 (group_structure()).
column_variances <- function(xc, w, h1 = bias_factor(w)) {
  h1 * weighted_column_sums(xc, w, square = TRUE)
}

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

# Which of the columns `candidates` are constant (with `groups`, constant within every group,
# which leaves no within-group variance). Tested exactly: a centred constant column is rounding
# noise, not zeros.
constant_columns <- function(x, candidates, groups = NULL) {
  xp <- x[, candidates, drop = FALSE]
  if (is.null(groups)) return(candidates[colSums(xp != down_columns(xp[1, ], nrow(xp))) == 0])
  first <- vapply(groups$rows, function(i) i[1], 0L)
  candidates[colSums(xp != xp[first[groups$index], , drop = FALSE]) == 0]
}

# Columns that may be constant, from their means m (a vector, or a row per group) and variances
# v alone: a constant column c has |m - c| within a few n ulps of |c|, so its variance is at
# most about h1 (n eps m)^2. Only these few are then tested exactly, which spares a pass over
# the whole matrix.
maybe_constant <- function(m, v, w, h1 = bias_factor(w)) {
  size <- if (!is.matrix(m)) m else if (nrow(m) == 1) m[1, ] else apply(abs(m), 2, max)
  bound <- 8 * length(w) * .Machine$double.eps * size
  which(v <= h1 * bound * bound)
}

# The centred columns `xc` of `x`, their bias-corrected weighted variances `v`, the indices of
# the `constant` columns, and `power`: each column of `xc` (and its variance) is that of `x`
# times 2^power. The power is 0 for every column whose variance is in band as it stands; any
# other varying column is multiplied by a power of two of its own before it is centred, which
# is exact and brings the centring, its squares and their sum into range. With `groups`
# (group_structure()), each row is centred on its group's weighted mean, the variances are the
# pooled within-group ones, and the location and its two parts are K x p, a row per group.
measure_columns <- function(x, w, groups = NULL) {
  h1 <- groups$h1 %||% bias_factor(w)
  k <- length(groups$levels %||% 1)
  m <- weighted_means(x, w, groups)
  xc <- centre_columns(x, m, groups)
  v <- column_variances(xc, w, h1)
  out <- which(!(colSums(!is.finite(m)) == 0 & !is.na(v) & v >= variance_band[1] &
                   v <= variance_band[2]))
  constant <- constant_columns(x, sort(union(maybe_constant(m, v, w, h1), out)), groups)
  power <- numeric(ncol(x))
  # The mean each column of xc was centred on, on that column's own scale, and what a second
  # centring moved it by, on the data's.
  centred_on <- m
  second <- matrix(0, k, ncol(x))
  rescale <- setdiff(out, constant)
  if (length(rescale)) {
    xr <- x[, rescale, drop = FALSE]
    power[rescale] <- own_power(xr)
    xr <- times_power_of_two(xr, power[rescale], nrow(xr))
    mr <- weighted_means(xr, w, groups)
    # Where the data's own mean overflowed, the rescaled column's, scaled back, is finite.
    m[, rescale] <- times_power_of_two(mr, -power[rescale], k)
    centred_on[, rescale] <- mr
    xr <- centre_columns(xr, mr, groups)
    xc[, rescale] <- xr
    v[rescale] <- column_variances(xr, w, h1)
  }
  # One centring leaves a column's weighted mean a few ulps of its old mean away from 0: on data
  # far from 0 (a mean of 1e8 and a standard deviation of 1, say) that is far beyond the
  # rounding of the centred values, and the columns are then not orthogonal to W^(1/2) 1 (to
  # each group's W^(1/2) 1_g), the directions that the n x n factorisation takes to be exactly
  # outside theirs. Centred once more on what the first centring left, they are, to rounding.
  # Only the columns whose mean (any group's) was larger than their spread need it: elsewhere
  # what is left is of the centred values' own rounding already. The second centring is made
  # in place, a few columns at a time, so that the centred columns are not held twice.
  far <- setdiff(which(colSums(abs(centred_on) > down_columns(sqrt(v), k)) > 0), constant)
  if (length(far)) {
    all_far <- length(far) == ncol(xc)
    left <- weighted_means(if (all_far) xc else xc[, far, drop = FALSE], w, groups)
    for (part in pieces(length(far), max(1L, floor(centring_values / nrow(xc))))) {
      j <- far[part]
      xc[, j] <- centre_columns(xc[, j, drop = FALSE], left[, part, drop = FALSE], groups)
    }
    v[far] <- column_variances(if (all_far) xc else xc[, far, drop = FALSE], w, h1)
    second[, far] <- times_power_of_two(left, -power[far], k)
  }
  # Rows whose weights are negligible beside the others can make a column's variance exactly 0
  # although the column is not constant: as far as doubles tell, it is.
  constant <- sort(union(constant, which(v == 0)))
  if (is.null(groups)) {
    m <- m[1, ]
    second <- second[1, ]
  }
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
#   na.rm     whether rows with NA or NaN were to be dropped;
#   groups    with `groups` given, the rows' groups (group_structure()); the columns are then
#             centred within them, and `location` and `centre` have a row per group.
# Each of the two builds from it comes out to the bit as it would alone, in either order; the
# fit makes each where its n x p copy is held the shortest, and then drops `columns`.
prepare_data <- function(x, weights, na.rm, groups = NULL) {
  rows <- prepare_rows(x, weights, na.rm, groups)
  structure <- group_structure(rows$groups, rows$w, rows$dropped)
  if (!is.null(structure)) check_group_rows(structure, rows$w, rows$dropped)
  columns <- measure_columns(rows$x, rows$w, structure)
  columns$grouped <- !is.null(structure)
  # The squares of the centred columns that the variances came from.
  release_temporaries(length(columns$xc))
  location <- columns$location
  if (is.null(structure)) {
    names(location) <- colnames(rows$x)
  } else {
    dimnames(location) <- list(structure$levels, colnames(rows$x))
  }
  list(columns = columns, names = rows$x[0, , drop = FALSE], w = rows$w, range = rows$range,
       location = location, centre = columns$centre, given = rows$given, na.rm = na.rm,
       groups = structure)
}

# What every estimate of the correlations is built from, in one shape: `b`, B = W^(1/2) Z, the
# rows kept, each column centred on its weighted mean and scaled to bias-corrected weighted
# variance 1 (Z), each row times the square root of its weight (a plain double matrix, n x p,
# with the column names), and `w`, their weights. The cross-products take B as it is, the
# library's pairs Z = W^(-1/2) B (cor_intensity()).
# `h1` is the bias correction with which R = h1 B'B: the weights' own, or the grouped one, and
# `groups` the rows' groups (group_structure()) where the columns were centred within them.
correlation_inputs <- function(prepared) {
  if (!is.null(prepared$blocks)) return(blocked_correlation_inputs(prepared))
  list(b = standardise_columns(prepared$columns, prepared$names, prepared$w), w = prepared$w,
       h1 = prepared$groups$h1 %||% bias_factor(prepared$w), groups = prepared$groups)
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
  list(x = columns$xc, w = prepared$w, v = columns$v, scale = columns$scale,
       ratio = prepared$groups$ratio %||% 1)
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
