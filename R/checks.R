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
# dimensions come from the storage itself. With `row_names`, a data frame keeps the row names
# that as.matrix() would keep (none where they are the automatic 1, 2, ...).
as_data_matrix <- function(x, name = "x", row_names = FALSE) {
  refuse_matrix_object(x, name)
  refuse_feature_rows(x, name)
  if (is.data.frame(x)) return(data_frame_matrix(x, name, row_names))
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

# Bioconductor's containers (S4 classes of Biobase and SummarizedExperiment, known here by name
# alone) hold features in rows and samples in columns, the transpose of what is fitted.
refuse_feature_rows <- function(value, name) {
  if (!isS4(value)) return(invisible())
  extract <- if (inherits(value, "ExpressionSet")) {
    "Biobase::exprs"
  } else if (inherits(value, "SummarizedExperiment")) {
    "SummarizedExperiment::assay"
  }
  if (!is.null(extract)) {
    what <- class(value)[1]
    stop(sprintf(paste("'%s' is %s %s, which holds its features in rows and its samples in",
                       "columns: t(%s(%s)) is the matrix of samples in rows to give instead"),
                 name, if (grepl("^[AEIOU]", what)) "an" else "a", what, extract, name),
         call. = FALSE)
  }
}

# The columns themselves, each as long as the others; the row names only where asked for.
data_frame_matrix <- function(x, name, row_names = FALSE) {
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
  dimnames(m) <- list(if (row_names && .row_names_info(x) > 0) row.names(x), names(columns))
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
    if (isTRUE(columns$grouped)) {
      stop(sprintf(paste("'x' must not have columns constant within every group (no",
                         "within-group correlation is defined): %s"),
                   columns_are(x, columns$constant, "constant within every group")),
           call. = FALSE)
    }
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

# ---- Groups ----------------------------------------------------------------------------------

# The groups of a grouped fit as a factor, one value per row of `x`: a factor as it is, any other
# vector turned into one (its sorted values the levels, as factor() makes them). A missing group
# cannot be told from a group of its own, so it is an error whatever the row's weight.
check_groups <- function(groups, n) {
  if (is.null(groups)) return(NULL)
  usable <- is.atomic(groups) && !is.null(groups) && length(attr(groups, "dim")) <= 1 ||
    is.factor(groups)
  if (!usable || is.list(groups)) {
    stop(sprintf("'groups' must be a factor or a vector with one value per row of 'x', not %s",
                 describe(groups)), call. = FALSE)
  }
  if (length(groups) != n) {
    stop(sprintf("'groups' must have one value per row of 'x' (%d), not %d", n, length(groups)),
         call. = FALSE)
  }
  if (anyNA(groups)) {
    stop(sprintf(paste("'groups' must not contain NA: row %d has none. Give every row a group;",
                       "a row to leave out can be given a weight of 0"),
                 which(is.na(groups))[1]), call. = FALSE)
  }
  if (is.factor(groups)) groups else factor(groups)
}

# For the within-group covariance, every group's weighted mean is estimated: with K groups, the
# rows must be at least K + 2, and the weights worth at least 1.5 effective observations beyond
# the means, (1 - sum_g S_g / W_g) / sum w^2 (group_structure()), as with one group the 2.5
# effective observations of check_effective_observations() are 1.5 beyond its mean. From K + 1
# rows, one beyond the means, every within-group correlation is +1 or -1.
check_group_rows <- function(structure, w, dropped) {
  k <- length(structure$levels)
  n <- length(w)
  if (n < k + 2) {
    stop(sprintf(paste("'x' must have at least %d rows of positive weight%s for %d groups (two",
                       "more than the groups, whose means are estimated), not %d"),
                 k + 2, if (dropped) ", complete" else "", k, n), call. = FALSE)
  }
  beyond <- structure$residual_observations
  if (!(beyond >= fewest_residual_observations)) {
    stop(sprintf(paste("'weights' and 'groups' must leave at least 1.5 effective observations",
                       "beyond the groups' means, (1 - sum_g S_g / W_g) / sum w^2, not %.3g:",
                       "the weights of some groups lie almost all on one row each"), beyond),
         call. = FALSE)
  }
}

fewest_residual_observations <- 1.5

# Groups for new rows of a grouped fit: one value per row, each one of the fit's levels. Returns
# their positions among the levels. NULL where the fit has no groups and none are given.
check_new_groups <- function(groups, m, levels) {
  if (is.null(levels)) {
    if (!is.null(groups)) {
      stop("'groups' cannot be given for a fit without groups: fit with shrinkage(x, groups = )",
           call. = FALSE)
    }
    return(NULL)
  }
  if (is.null(groups)) {
    stop(paste("'groups' must give the group of each row of 'newdata': a fit with groups",
               "centres each row on its group's location"), call. = FALSE)
  }
  if (!(is.atomic(groups) || is.factor(groups)) || is.list(groups) ||
      length(attr(groups, "dim")) > 1) {
    stop(sprintf("'groups' must be a factor or a vector with one value per row of 'newdata', not %s",
                 describe(groups)), call. = FALSE)
  }
  if (length(groups) != m) {
    stop(sprintf("'groups' must have one value per row of 'newdata' (%d), not %d", m,
                 length(groups)), call. = FALSE)
  }
  index <- match(as.character(groups), levels)
  if (anyNA(index)) {
    i <- which(is.na(index))[1]
    stop(sprintf("'groups' must hold the fit's groups (%s): row %d is in %s", quoted(levels),
                 i, if (is.na(groups[i])) "NA" else sprintf("'%s'", as.character(groups[i]))),
         call. = FALSE)
  }
  index
}

quoted <- function(values, first = 5) {
  shown <- sprintf("'%s'", values[seq_len(min(first, length(values)))])
  paste0(paste(shown, collapse = ", "),
         if (length(values) > first) sprintf(" and %d more", length(values) - first) else "")
}

# Prior probabilities for predict(): one positive finite number per group, in the order of the
# levels or named after them, rescaled to sum 1. NULL stands for the groups' weights.
check_prior <- function(prior, levels, weights) {
  if (is.null(prior)) return(weights)
  k <- length(levels)
  if (!is.numeric(prior) || !is.numeric(unclass(prior)) || length(attr(prior, "dim")) > 1) {
    stop(sprintf("'prior' must be a numeric vector of one probability per group (%d), not %s",
                 k, describe(prior)), call. = FALSE)
  }
  if (length(prior) != k) {
    stop(sprintf("'prior' must have one value per group (%d: %s), not %d", k, quoted(levels),
                 length(prior)), call. = FALSE)
  }
  given <- names(prior)
  prior <- as.double(unclass(prior))
  if (!all(is.finite(prior)) || any(prior <= 0)) {
    stop("'prior' must hold positive finite numbers (probabilities, rescaled to sum 1)",
         call. = FALSE)
  }
  if (!is.null(given)) {
    order <- match(levels, given)
    if (anyNA(order) || anyDuplicated(given)) {
      stop(sprintf("'prior' is named, and its names must be the fit's groups: %s",
                   quoted(levels)), call. = FALSE)
    }
    prior <- prior[order]
  }
  prior <- prior / max(prior)
  stats::setNames(prior / sum(prior), levels)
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
# rather than read in the wrong order. A plain numeric vector is one row, as for
# stats::mahalanobis(), its names those of its columns.
check_newdata <- function(newdata, p, names) {
  y <- if (is_one_row(newdata)) {
    if (length(newdata) != p) {
      stop(sprintf("'newdata' given as one row must have the fit's %d values, not %d", p,
                   length(newdata)), call. = FALSE)
    }
    matrix(as.double(newdata), 1, dimnames = list(NULL, names(newdata)))
  } else {
    as_data_matrix(newdata, "newdata", row_names = TRUE)
  }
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

# Whether new rows came as a vector, one row: numbers without dimensions or a class.
is_one_row <- function(newdata) {
  is.numeric(newdata) && !is.object(newdata) && is.null(attr(newdata, "dim"))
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

# The columns of an answer's block, given by number or by name, as positions among the `p`
# columns named `names` (NULL where they have none); NULL, all of them, where none are given.
# Each may be given once, in any order: the block's rows and columns come in that order.
check_columns <- function(columns, names, p) {
  if (is.null(columns)) return(NULL)
  if (is.atomic(columns) && anyNA(columns)) stop("'columns' must not contain NA", call. = FALSE)
  if (is.object(columns) || !(is.numeric(columns) || is.character(columns))) {
    stop(sprintf("'columns' must be column numbers or names, not %s%s", describe(columns),
                 if (is.logical(columns)) ": which() gives the numbers of those TRUE" else ""),
         call. = FALSE)
  }
  if (is.character(columns)) {
    if (is.null(names)) {
      stop("'columns' are names, and the columns have none: give their numbers", call. = FALSE)
    }
    j <- match(columns, names)
    unknown <- which(is.na(j))
    if (length(unknown)) {
      stop(sprintf("'columns' must name columns of the data: there is no column '%s'",
                   columns[unknown[1]]), call. = FALSE)
    }
    shared <- columns[columns %in% names[duplicated(names)]]
    if (length(shared)) {
      stop(sprintf("'columns' names column '%s', a name that %d columns have: give their numbers",
                   shared[1], sum(names == shared[1])), call. = FALSE)
    }
  } else {
    j <- as.double(unclass(columns))
    if (any(!is.finite(j) | j != round(j) | j < 1 | j > p)) {
      bad <- columns[which(!is.finite(j) | j != round(j) | j < 1 | j > p)[1]]
      stop(sprintf("'columns' must be whole numbers from 1 to %d, the number of columns, not %s",
                   p, format_exactly(as.double(bad))), call. = FALSE)
    }
  }
  repeated <- anyDuplicated(j)
  if (repeated) {
    stop(sprintf("'columns' must give each column once: %s is given more than once",
                 if (is.character(columns)) sprintf("'%s'", columns[repeated]) else j[repeated]),
         call. = FALSE)
  }
  as.integer(j)
}

# The largest matrix as.matrix() of a fit makes, in GB of 2^30 bytes, as
# options(veltrum.max_matrix_gb) sets it.
check_matrix_limit <- function(limit) {
  if (!is.numeric(limit) || length(limit) != 1 || is.na(limit) || limit <= 0) {
    stop(sprintf(paste("options(veltrum.max_matrix_gb) must be a single number above 0 (Inf for",
                       "no limit), not %s"),
                 if (is.numeric(limit) && length(limit) == 1) format(limit) else describe(limit)),
         call. = FALSE)
  }
  as.double(limit)
}

# A p x p matrix of doubles made where no answer asked for it by name (as.matrix() of a fit),
# refused above the limit, which a conversion made in passing would otherwise take beyond all
# the memory there is.
check_matrix_size <- function(p) {
  limit <- check_matrix_limit(getOption("veltrum.max_matrix_gb", 2))
  size <- 8 * as.double(p)^2 / 2^30
  if (size > limit) {
    stop(sprintf(paste("as.matrix() of the fit would be its %d x %d covariance matrix of %.3g GB,",
                       "above the %s GB that options(veltrum.max_matrix_gb) allows: solve(fit, b)",
                       "gives the inverse times b, and cov_shrink(fit, columns = ) a block of the",
                       "matrix, without it; cov_shrink(fit) gives it whole"),
                 p, p, size, format(limit)), call. = FALSE)
  }
}

# One of `choices`, as match.arg() takes it: the whole vector, as a default, is the first.
check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1 || !value %in% choices) {
    stop(sprintf("'%s' must be one of %s, not %s", name,
                 paste0('"', choices, '"', collapse = ", "),
                 if (is.character(value) && length(value) == 1) sprintf("\"%s\"", value) else {
                   describe(value)
                 }), call. = FALSE)
  }
  value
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
  p <- column_count(fit)
  n <- fit$n_used
  if (!is.double(fit$location) || p < 1) return("its location is not a numeric vector")
  if (!(number(n) || is.integer(n) && length(n) == 1) || n < 3) {
    return("its number of rows used is not a count")
  }
  groups <- fit$groups
  if (is.matrix(fit$location) != !is.null(groups)) {
    return("its location does not match its groups")
  }
  if (!is.null(groups) &&
      (!is.list(groups) || !identical(rownames(fit$location), groups$levels) ||
       !is.integer(groups$index) || length(groups$index) != n ||
       length(groups$weights) != length(groups$levels) ||
       !identical(fit$cor$groups$index, groups$index))) {
    return("its groups do not match its location and rows")
  }
  k <- fit_groups(fit)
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
  if (n < p && !(is.matrix(factor$gram) && all(dim(factor$gram) == n - k) &&
                 NROW(factor$basis$v) == n)) {
    return("its factorisation does not match its rows")
  }
  NULL
}
