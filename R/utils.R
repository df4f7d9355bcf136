# Small utilities of every layer: defaults, kept errors, sums in one fixed order, pieces of a
# range, and the release of large temporaries.

`%||%` <- function(a, b) if (is.null(a)) b else a

# The value of `expr`, or the error it raised, kept for the answer that needs the value: a fit
# whose inverse does not exist still has a covariance matrix.
attempt <- function(expr) tryCatch(expr, error = function(e) e)

# A value that attempt() kept, or its error raised now.
settle <- function(value) {
  if (inherits(value, "error")) stop(value)
  value
}

# ---- Sums in one fixed order -----------------------------------------------------------------

# The preparation: the rows that count and their weights, the columns centred and scaled, and
# each rescaling by a power of two beside its undoing. Everything the library is handed is made
# here, from arguments that R/checks.R has already checked.


# Every sum whose bits matter is taken here, in one order of plain double additions: crossprod()
# is the BLAS, whose order depends on the library R loads and on its threads, and sum(),
# colSums() and rowSums() add in long double, whose width depends on the architecture. Each sum
# is one tree: the terms paired level by level, (1 + 2), (3 + 4), ..., an odd last term carried
# up to the next level as it is, until one is left, so that a term takes part in at most
# ceiling(log2(k)) additions (sum_depth()), in an order fixed by k alone. A level of the sums
# down the columns of a matrix is one pass of rowsum(), which adds doubles in the order of the
# rows, pairs of rows being its groups.
column_sums <- function(m) {
  n <- nrow(m)
  if (n == 0L) return(numeric(ncol(m)))
  while (n > 1L) {
    m <- rowsum(m, (seq_len(n) + 1L) %/% 2L, reorder = FALSE)
    n <- nrow(m)
  }
  as.vector(m)
}

# Additions a term takes part in, at most, in the tree of k terms.
sum_depth <- function(k) if (k <= 1) 0 else ceiling(log2(k))

vector_sum <- function(v) column_sums(matrix(as.double(v)))

# ---- Pieces and positions --------------------------------------------------------------------

# 1:count in consecutive pieces of `size`.
pieces <- function(count, size) {
  starts <- if (count > 0) seq.int(1, count, by = size) else integer(0)
  lapply(starts, function(first) first:min(count, first + size - 1))
}

# One value per column, repeated down its n rows: the same as rep(values, each = n), which
# takes three times as long on wide matrices.
down_columns <- function(values, n) rep(values, times = rep.int(n, length(values)))

# Where the diagonal of a p x p matrix sits in its storage. Written through these in place, where
# diag<- would modify a copy of the whole matrix inside its own function.
diagonal_positions <- function(p) seq.int(1, by = p + 1, length.out = p)

# The 2-norm of each column.
column_norms <- function(m) sqrt(colSums(m * m))

# ---- Memory ----------------------------------------------------------------------------------

# A temporary no longer referenced is freed only at R's next collection, which R schedules by
# the memory in use: beside large data, several more copies of them pile up before it. A minor
# collection frees those made since the last one, before the next asks for as much again, and
# is worth its cost where `values` doubles of them, at least release_values, were made. A
# temporary older than the last collection is freed by a `full` one alone, which costs more.
release_temporaries <- function(values, full = FALSE) {
  if (values >= release_values) invisible(gc(full = full))
}

release_values <- 2^21

# The temporaries of a piece are young garbage, which release_temporaries() returns. Left to R's
# own schedule they pile up to a multiple of newdata before the first collection; releasing
# them after every piece would take longer than the pieces. So a release follows every
# piece_release_values values of them: this counts the values made in temporaries, as it is
# told them, and releases them when they are that many: twice the fit's release_values, as a
# collection costs as much as a few tiles (DEVELOPING.md has the measurements).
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
