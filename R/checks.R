# Every argument a user gives is checked here, once, before anything is computed from it, and
# bad input becomes an error that names the argument (and the column) at fault. The library
# validates nothing: what reaches it has passed through these checks and the preparation.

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

# ---- The data matrix -------------------------------------------------------------------------

# A plain double matrix with observations in rows. nrow(), ncol() and length() follow an
# object's class, which may claim anything, and .C trusts the counts it is handed: the
# dimensions come from the storage itself.
as_data_matrix <- function(x, name = "x") {
  refuse_matrix_object(x, name)
  if (is.data.frame(x)) return(data_frame_matrix(x, name))
  if (!is.matrix(x)) {
    stop(sprintf("'%s' must be a numeric matrix or data frame (observations in rows), not %s",
                 name, describe(x)), call. = FALSE)
  }
  if (!is.numeric(x) || !is.numeric(unclass(x))) {
    stop(sprintf("'%s' must be a numeric matrix or data frame, not a %s matrix", name, typeof(x)),
         call. = FALSE)
  }
  # Only when there is a class to drop: binding x anew would make storage.mode<- copy it.
  if (is.object(x)) x <- unclass(x)
  d <- attr(x, "dim")
  if (as.double(d[1]) * d[2] != length(x)) {
    stop(sprintf("'%s' claims %d x %d values but holds %d", name, d[1], d[2], length(x)),
         call. = FALSE)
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
data_frame_matrix <- function(x, name) {
  columns <- unclass(x)
  numeric_column <- vapply(columns, function(col) is.numeric(col) && is.null(attr(col, "dim")),
                           logical(1))
  if (!all(numeric_column)) {
    j <- which(!numeric_column)[1]
    stop(sprintf("'%s' must be numeric: column %s is of class '%s'",
                 name, column_label(x, j), class(columns[[j]])[1]), call. = FALSE)
  }
  if (!length(columns)) return(matrix(numeric(0), .row_names_info(x, 2L), 0))
  values <- lapply(columns, function(col) as.double(unclass(col)))
  n <- length(values[[1]])
  if (any(lengths(values) != n)) {
    stop(sprintf("'%s' is a data frame whose columns are not all of the same length", name),
         call. = FALSE)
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

# The column sums, through the BLAS at the pace of reading x, without a copy: NA, NaN and
# infinite values carry through every sum, so finite sums mean finite values. Only where sums of
# finite values overflow do min() and max() decide, which look at every value at half the pace.
all_finite <- function(x) {
  if (is.double(x) && all(is.finite(crossprod(rep(1, NROW(x)), x)))) return(TRUE)
  all(is.finite(c(min(x), max(x))))
}

# min() and max() look at every value without building an n x p logical matrix (NA and NaN
# come through them); the column is looked for only once something is wrong.
finite_range <- function(x) {
  range <- c(min(x), max(x))
  if (!all(is.finite(range))) {
    j <- which(colSums(!is.finite(x)) > 0)[1]
    refuse_non_finite(x, j, anyNA(x[, j]))
  }
  range
}

# Column j of `x` (whose names are all that is read) holds NA or NaN (`missing`), or else an
# infinite value.
refuse_non_finite <- function(x, j, missing) {
  what <- if (missing) "NA or NaN (na.rm = TRUE drops the rows that do)" else "infinite values"
  stop(sprintf("'x' must not contain %s: column %s does", what, column_label(x, j)),
       call. = FALSE)
}

# An infinite value is not a missing one: it is an error with na.rm = TRUE as without it, also
# in a row that an NA elsewhere would have dropped, so that whether it is noticed does not
# depend on what else the row holds.
refuse_infinite_in_dropped <- function(x, rows) {
  infinite <- colSums(is.infinite(x[rows, , drop = FALSE])) > 0
  if (any(infinite)) refuse_infinite_in_column(x, which(infinite)[1])
}

refuse_infinite_in_column <- function(x, j) {
  stop(sprintf(paste("'x' must not contain infinite values: column %s does, in a row that",
                     "na.rm = TRUE would drop for its NA (an infinite value is not missing)"),
               column_label(x, j)), call. = FALSE)
}

refuse_constant_columns <- function(columns, x) {
  if (length(columns$constant)) {
    stop(sprintf("'x' must not have constant columns (no correlation is defined): %s",
                 columns_are(x, columns$constant, "constant")), call. = FALSE)
  }
}

# ---- The weights -----------------------------------------------------------------------------

# With two observations every correlation is +1 or -1 and, for equal weights, every estimated
# variance of an estimate is exactly 0: lambda would come out confidently, and mean nothing.
fewer_than_three <- paste("lambda is not estimable from fewer (from two, every sample correlation",
                          "is +1 or -1)")

# The weights as given, checked; NULL stands for equal weights.
check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  # TRUE and FALSE are what a user means by 1 and 0: the rows chosen, and the others dropped.
  usable <- is.numeric(weights) && is.numeric(unclass(weights)) ||
    is.logical(weights) && !is.object(weights)
  if (!usable || length(attr(weights, "dim")) > 1) {
    stop(sprintf("'weights' must be a numeric (or logical) vector, not %s", describe(weights)),
         call. = FALSE)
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

# The effective number of observations of the weights `w` (any positive scale): (sum w)^2 /
# sum w^2, which is n for n equal weights and 1 / sum w^2 for weights summing to 1, the n of the
# bias correction h1 = n / (n - 1). Rows whose weights are negligible beside the others add
# (almost) nothing to it, however many of them there are: two rows with all the weight and any
# number of others give 2, the two observations from which lambda means nothing. The bound is
# halfway from there to the 3 of equal weights, so that three rows of ordinary unequal weights
# still count (a third row with at least 28 % of the weight of each of two others).
# Dividing by the largest first keeps both sums in range.
effective_observations <- function(w) {
  w <- w / max(w)
  vector_sum(w)^2 / vector_sum(w * w)
}

fewest_effective_observations <- 2.5

check_effective_observations <- function(w, dropped) {
  n_eff <- effective_observations(w)
  if (!(n_eff >= fewest_effective_observations)) {
    stop(sprintf(paste("'weights' must amount to at least 2.5 effective observations,",
                       "(sum w)^2 / sum w^2, not %.3g%s: %s"), n_eff,
                 if (dropped) " (on the rows that na.rm = TRUE leaves)" else "",
                 fewer_than_three), call. = FALSE)
  }
}

# ---- Scalars ---------------------------------------------------------------------------------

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
  if (is.null(target)) return(NULL)
  target <- check_number(target, "target", "a single finite number",
                         "or NULL for the median of the variances")
  if (target < 0) {
    stop(sprintf("'target' must be 0 or more (it is a variance), not %s", format_exactly(target)),
         call. = FALSE)
  }
  target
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

# ---- The right-hand side and new rows --------------------------------------------------------

# `b` as a plain p x k double matrix, and whether it came as a vector.
right_hand_side <- function(b, p) {
  refuse_matrix_object(b, "b")
  if (!is.numeric(b) || !is.numeric(unclass(b)) || is.data.frame(b) || is.list(b)) {
    stop(sprintf("'b' must be a numeric vector or matrix with one row per column of 'x', not %s",
                 describe(b)), call. = FALSE)
  }
  values <- unclass(b)
  d <- attr(values, "dim")
  vector <- is.null(d)
  if (vector) d <- c(length(values), 1)
  if (length(d) != 2) {
    stop(sprintf("'b' must be a numeric vector or matrix, not an array of %d dimensions",
                 length(d)), call. = FALSE)
  }
  if (as.double(d[1]) * d[2] != length(values)) {
    stop(sprintf("'b' claims %d x %d values but holds %d", d[1], d[2], length(values)),
         call. = FALSE)
  }
  if (d[1] != p) {
    stop(sprintf("'b' must have one %s per column of 'x' (%d), not %d",
                 if (vector) "value" else "row", p, d[1]), call. = FALSE)
  }
  if (length(values) && !all_finite(values)) {
    stop("'b' must not contain NA, NaN or infinite values", call. = FALSE)
  }
  m <- as.double(values)
  dim(m) <- d
  if (!vector) dimnames(m) <- list(NULL, colnames(values))
  list(b = m, vector = vector)
}

# New rows for a fit's answers, as a plain double matrix: the fit's columns, by position and,
# wherever both have names, by name too, so that a data frame with other columns is refused
# rather than read in the wrong order.
check_newdata <- function(newdata, p, names) {
  y <- as_data_matrix(newdata, "newdata")
  if (ncol(y) != p) {
    stop(sprintf("'newdata' must have the fit's %d columns, not %d", p, ncol(y)), call. = FALSE)
  }
  given <- colnames(y)
  if (!is.null(given) && !is.null(names) && !identical(given, names)) {
    j <- which(given != names)[1]
    stop(sprintf("'newdata' must have the fit's columns in its order: column %d is '%s', not '%s'",
                 j, given[j], names[j]), call. = FALSE)
  }
  if (length(y) && !all_finite(y)) {
    j <- which(colSums(!is.finite(y)) > 0)[1]
    stop(sprintf("'newdata' must not contain NA, NaN or infinite values: column %s does",
                 column_label(y, j)), call. = FALSE)
  }
  y
}

# The route to lambda for correlations: "auto", "pairs" or "crossprod" (correlation_intensity()).
check_method <- function(method) {
  routes <- c("auto", "pairs", "crossprod")
  if (identical(method, routes)) return("auto")
  if (!is.character(method) || length(method) != 1 || !method %in% routes) {
    stop(sprintf("'method' must be one of \"auto\", \"pairs\" and \"crossprod\", not %s",
                 if (is.character(method) && length(method) == 1) sprintf("\"%s\"", method) else {
                   describe(method)
                 }), call. = FALSE)
  }
  method
}

# A real power of a matrix.
check_power <- function(alpha) {
  check_number(alpha, "alpha", "a single finite number", "the power of the matrix")
}

# ---- A fit -----------------------------------------------------------------------------------

# A fit holds its weights, intensities, target and rows: given beside it, they could only be
# ignored or contradict it.
# `arguments` is a named list, NULL for each not given.
check_fit_alone <- function(arguments) {
  given <- !vapply(arguments, is.null, logical(1))
  if (any(given)) {
    what <- paste0("'", names(given)[given], "'", collapse = ", ")
    stop(sprintf(paste("%s cannot be given with a fit, which holds its own: give %s to",
                       "shrinkage() instead"), what, if (sum(given) == 1) "it" else "them"),
         call. = FALSE)
  }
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
  if (!is.list(fit)) return("it is not a list of its parts")
  p <- length(fit$location)
  n <- fit$n_used
  if (!is.double(fit$location) || p < 1) return("its location is not a numeric vector")
  if (!(number(n) || is.integer(n) && length(n) == 1) || n < 3) {
    return("its number of rows used is not a count")
  }
  if (!intensity(fit$lambda_var)) return("its lambda_var is not a number from 0 to 1")
  if (!number(fit$target)) return("its target is not a number")
  if (!is.list(fit$var) || length(fit$var$v) != p) return("its variances do not match its columns")
  variances <- fit$variances
  if (!inherits(variances, "error")) {
    if (!is.list(variances) || length(variances$v) != p) {
      return("its shrunk variances do not match its columns")
    }
    if (!identical(variances$lambda, fit$lambda_var) || !identical(variances$target, fit$target)) {
      return("its lambda_var or target is not the one its shrunk variances were made with")
    }
  }
  if (!intensity(fit$lambda)) return("its lambda is not a number from 0 to 1")
  cor <- fit$cor
  if (!is.list(cor) || !identical(as.integer(prepared_dim(cor)), as.integer(c(n, p))) ||
      !is.double(cor$w) || length(cor$w) != n) {
    return("its standardised columns do not match its location and rows")
  }
  factor <- fit$factor
  if (!is.list(factor)) return("its factorisation is missing")
  if (!identical(factor$lambda, fit$lambda)) {
    return("its lambda is not the one its factorisation was made with")
  }
  if (n < p && !(is.matrix(factor$gram) && all(dim(factor$gram) == n - 1) &&
                 length(factor$basis$v) == n)) {
    return("its factorisation does not match its rows")
  }
  NULL
}
