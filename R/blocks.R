# Data on disk: a DelayedMatrix (an HDF5Matrix, any seed, any delayed operation, observations in
# rows) read by blocks and never whole, the blocks in parallel on a BiocParallel backend where one
# is given. Every sufficient statistic of the fit is a sum over blocks: of columns where there are
# fewer rows than columns, of rows otherwise. The grid is fixed by the data's shape and the block
# size alone, each block's statistics are computed by the same code as the in-memory preparation,
# alone, and the sums across blocks are taken in block order (or one fixed tree over them): so
# the bits are the same whatever the backend and its number of workers.
#
# The fit keeps a reference to the data, `cor$source`, and the answers read B's columns from it,
# standardised on the fly (standardised_block()), block by block.

#' Data on disk: fits by blocks, in parallel
#'
#' [shrinkage()], [corlambda()] and [varlambda()] take a `DelayedMatrix`
#' (from the DelayedArray package: an `HDF5Matrix` from HDF5Array, any other
#' seed, and delayed operations on them such as `t()`), observations in rows,
#' and read it by blocks, never whole: blocks of columns where there are fewer
#' rows than columns, blocks of rows otherwise. With fewer rows than columns
#' the memory is \eqn{O(n^2 + p)} beyond a few copies of one block: every
#' sufficient statistic is a sum over the blocks of columns (each column's
#' weighted mean, both centrings, variance and power of two as for data in
#' memory, \eqn{B B^T}{B B'} and \eqn{(B \circ B)(B \circ B)^T}{(B o B)(B o
#' B)'} of its standardised columns, the variances' moments). With at least
#' as many rows, the column moments come from passes over blocks of a power of
#' two rows each, whose sums are those of the whole matrix to the bit, then
#' \eqn{B^T B}{B'B}, \eqn{p \times p}{p x p}, in one more pass.
#'
#' @section Blocks and backends:
#' The blocks hold `getOption("veltrum.block_size")` bytes of the data each
#' (4 MB by default); the grid is fixed by the data's shape and that size
#' alone. `BPPARAM = NULL`, the default, takes the backend registered with
#' BiocParallel (`BiocParallel::bpparam()`: the one `register()` made the
#' default, or BiocParallel's own) where BiocParallel is loaded, and reads the
#' blocks one after another in the session where it is not; a `SerialParam()`
#' reads them in the session too. Any other backend reads them in its
#' workers, as many at a time as it has. Each block's statistics are computed alone, and the sums over blocks
#' taken in block order, so the result is the same to the bit in the session
#' and on any backend, with any number of workers. An error in a worker (a
#' file that cannot be read, say) reaches the caller as BiocParallel reports
#' it, and an interrupt stops the backend, which the call starts and stops
#' unless it is already running.
#'
#' @section What differs from data in memory:
#' * \eqn{\lambda} comes from the cross-products (`method = "auto"` or
#'   `"crossprod"`), whatever the shape: the library's pairs need every column
#'   at once, and `method = "pairs"` is an error that says so. Where the
#'   cross-products' error bound could exceed the pairs', which data in memory
#'   would fall back on, that is an error too.
#' * \eqn{\lambda_{var}} is computed in R by the library's formulas, each sum
#'   a fixed tree: its bits are those of that route, which agree with the
#'   library's to rounding.
#' * The location, the variances and the shrunk variances are those of the
#'   data in memory, to the bit; the matrix products are summed over blocks,
#'   and agree with those in memory to rounding.
#' * A \eqn{p \times p}{p x p} answer ([cor_shrink()], [cov_shrink()],
#'   [precision_shrink()], [pcor_shrink()], `solve(fit)`) is refused with its
#'   size, unless it is asked for a block of `columns`, whose columns are then
#'   read alone. A fit answers `solve(fit, b)`, [determinant()][determinant.veltrum_shrinkage],
#'   [mahalanobis_shrink()], [logLik()][logLik.veltrum_shrinkage],
#'   [whiten_shrink()], [cor_shrink_power()] and [var_shrink()], reading the
#'   data again by the same blocks (on the fit's backend) wherever they need
#'   \eqn{B}; `newdata` may be on disk too, and [whiten_shrink()] writes its
#'   result to an HDF5 file, a block at a time, given `filepath` or `name`.
#' * `groups` are for data in memory, as is `newdata` on disk for a fit with
#'   groups.
#' * The fit keeps a reference to the data, not a copy: the file must stay
#'   where it is, unchanged, for its answers.
#'
#' DelayedArray, HDF5Array and BiocParallel are suggested packages, loaded only
#' when such data or a backend arrive.
#'
#' @name data-on-disk
#' @examples
#' if (requireNamespace("HDF5Array", quietly = TRUE)) {
#'   set.seed(1)
#'   file <- tempfile(fileext = ".h5")
#'   x <- HDF5Array::writeHDF5Array(matrix(rnorm(30 * 2000), 30), file, "x")
#'   fit <- shrinkage(x)
#'   all.equal(corlambda(fit), corlambda(as.matrix(x)))
#'   d2 <- mahalanobis_shrink(fit, x[1:5, ])
#'   if (requireNamespace("BiocParallel", quietly = TRUE)) {
#'     two <- shrinkage(x, BPPARAM = BiocParallel::MulticoreParam(2))
#'     identical(mahalanobis_shrink(two, x[1:5, ]), d2)
#'   }
#' }
NULL

# ---- The packages --------------------------------------------------------------------------

# Whether `x` is a DelayedArray, without loading anything: its class comes with the package that
# defined it, loaded when the object was made or read.
on_disk <- function(x) isS4(x) && inherits(x, "DelayedArray")

need_packages <- function(packages, why) {
  missing <- packages[!vapply(packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    stop(sprintf(paste("%s needs the package%s %s (from Bioconductor): install %s, or give the",
                       "data in memory, as.matrix(x)"), why, if (length(missing) > 1) "s" else "",
                 paste(missing, collapse = " and "), if (length(missing) > 1) "them" else "it"),
         call. = FALSE)
  }
}

# The packages whose classes the data's seeds are of: loaded in each worker before a block is
# read, as extract_array() dispatches on them.
data_packages <- function(x) {
  seeds <- DelayedArray::seedApply(x, function(seed) attr(class(seed), "package"))
  unique(c("DelayedArray", unlist(seeds, use.names = FALSE)))
}

# NULL (the blocks one after another, in the session) or a BiocParallel backend.
check_backend <- function(BPPARAM) {
  if (is.null(BPPARAM)) {
    # The user can have registered a backend only where BiocParallel is loaded.
    if (!isNamespaceLoaded("BiocParallel")) return(NULL)
    BPPARAM <- BiocParallel::bpparam()
  }
  if (!isS4(BPPARAM) || !inherits(BPPARAM, "BiocParallelParam")) {
    stop(sprintf(paste("'BPPARAM' must be NULL or a BiocParallel backend (SerialParam(),",
                       "MulticoreParam(), SnowParam(), BiocParallel::bpparam(), ...), not %s"),
                 describe(BPPARAM)), call. = FALSE)
  }
  need_packages("BiocParallel", "'BPPARAM'")
  # A serial backend reads the blocks in the session, without bplapply()'s round trips.
  if (inherits(BPPARAM, "SerialParam")) return(NULL)
  BPPARAM
}

# ---- The grid ------------------------------------------------------------------------------

# Bytes of one block of the data; option veltrum.block_size changes it. A block's temporaries
# are about ten times its size: 4 MB keeps them within a few tens of MB, and the calls per block
# (a read, a few BLAS products) well above their own cost.
block_bytes <- function() {
  size <- getOption("veltrum.block_size", 2^22)
  if (!is.numeric(size) || length(size) != 1 || !is.finite(size) || size < 8) {
    stop("option 'veltrum.block_size' must be a number of bytes, 8 or more", call. = FALSE)
  }
  size
}

# Blocks of columns for n < p, as many as hold block_bytes(); blocks of rows otherwise, of a
# power of two rows each: then each column's tree of sums down the rows (column_sums()) is, to
# the bit, the tree of the blocks' own trees, taken over the blocks.
block_grid <- function(n, p) {
  values <- block_bytes() / 8
  if (n < p) return(list(by = "columns", pieces = pieces(p, max(1, floor(values / n)))))
  list(by = "rows", pieces = pieces(n, 2^floor(log2(max(1, values / p)))))
}

# f(item(k)) for each block k of `count`, and use(part, k) of each result in block order, in the
# session or on the backend (started once for all the blocks where it is not running, and
# stopped on the way out, an error or an interrupt included). On a backend the blocks go in
# backend_groups groups (or more, of one block a worker at least), so that no more than a
# group's results are held at once: each call of bplapply() costs a tenth of a second or more.
# `item(k)` is made where the call runs, and `f` is sent to the workers: it is made by a function
# of its own (a task), whose environment holds what the block needs and no more.
for_each_block <- function(count, item, f, use, BPPARAM = NULL) {
  if (is.null(BPPARAM)) {
    for (k in seq_len(count)) {
      use(f(item(k)), k)
      # The block's temporaries, as many again for the next, are young garbage.
      release_temporaries(release_values)
    }
    return(invisible())
  }
  if (!BiocParallel::bpisup(BPPARAM)) {
    BiocParallel::bpstart(BPPARAM)
    on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
  }
  group <- max(1, BiocParallel::bpnworkers(BPPARAM), ceiling(count / backend_groups))
  for (first in seq(1, count, by = group)) {
    blocks <- first:min(count, first + group - 1)
    parts <- BiocParallel::bplapply(lapply(blocks, item), released(f), BPPARAM = BPPARAM)
    for (k in seq_along(blocks)) {
      use(parts[[k]], blocks[k])
      parts[k] <- list(NULL)
    }
  }
  invisible()
}

backend_groups <- 8

# f, whose temporaries a worker collects once it has its value, as the session does after each
# block: left to R's own schedule, they pile up and each block takes half as long again.
released <- function(f) {
  force(f)
  function(item) {
    value <- f(item)
    release_temporaries(release_values)
    value
  }
}

# A task's function is sent to the workers with its environment, the frame of the function that
# made it. An argument left a promise there would be sent as its expression and the frame of its
# caller, with every vector of p values the caller holds (each task of a 50 x 2,000,000 fit
# carried 100 MB so): each task factory forces its arguments first.
force_arguments <- function(...) invisible(list(...))

# What a task reads the data with: the data, their packages and the rows used.
task_source <- function(source) source[c("data", "packages", "rows")]

# The values of the rows `i` (positions in the data, NULL for all) and columns `j` of the data on
# disk, as a plain double matrix.
read_values <- function(source, i, j) {
  for (package in source$packages) loadNamespace(package)
  x <- DelayedArray::extract_array(source$data, list(i, j))
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The kept rows of block b of a grid of rows, as positions in the data.
data_rows <- function(source, i) if (is.null(source$rows)) i else source$rows[i]

# ---- The preparation -----------------------------------------------------------------------

# prepare_data() of data on disk: the same checks in the same order, with the same messages,
# and the same list, whose `columns` hold no centred columns and whose `blocks` hold the source
# and the sums the builders take in their place (blocked_variance_inputs(),
# blocked_correlation_inputs()).
prepare_blocks <- function(x, weights, na.rm, BPPARAM) {
  need_packages("DelayedArray", "Reading 'x' by blocks")
  BPPARAM <- check_backend(BPPARAM)
  d <- disk_dimensions(x, "x")
  if (d[1] < 3) {
    stop(sprintf("'x' must have at least 3 rows (observations), not %d: %s", d[1],
                 fewer_than_three), call. = FALSE)
  }
  if (d[2] < 1) stop("'x' must have at least 1 column (variable)", call. = FALSE)
  weights <- check_weights(weights, d[1])
  source <- list(data = x, packages = data_packages(x), names = matrix(0, 0, d[2],
                 dimnames = list(NULL, colnames(x))), p = d[2])
  keep <- if (is.null(weights)) rep(TRUE, d[1]) else weights > 0
  incomplete <- 0
  if (na.rm) {
    missing <- missing_rows(source, which(keep), BPPARAM)
    incomplete <- sum(missing)
    keep[which(keep)[missing]] <- FALSE
  }
  if (sum(keep) < 3) {
    stop(sprintf(paste("'x' must have at least 3 complete rows of positive weight, not %d",
                       "(na.rm = TRUE dropped %d with NA or NaN): %s"),
                 sum(keep), incomplete, fewer_than_three), call. = FALSE)
  }
  if (!is.null(weights)) check_effective_observations(weights[keep], incomplete > 0)
  w <- rescale_weights(if (!is.null(weights)) weights[keep], sum(keep))
  if (any(w == 0)) {
    keep[which(keep)[w == 0]] <- FALSE
    w <- rescale_weights(weights[keep], sum(keep))
  }
  source$rows <- if (!all(keep)) which(keep)
  source$n <- length(w)
  source$grid <- block_grid(source$n, source$p)
  stats <- if (source$grid$by == "columns") {
    wide_statistics(source, w, BPPARAM)
  } else {
    tall_statistics(source, w, BPPARAM)
  }
  source$state <- stats$state
  source$BPPARAM <- BPPARAM
  list(columns = list(xc = matrix(0, 0, source$p), v = stats$v, constant = stats$constant,
                      power = stats$power),
       names = source$names, w = w, range = stats$range,
       location = stats::setNames(stats$first + stats$second, colnames(x)),
       centre = list(first = stats$first, second = stats$second), given = d[1], na.rm = na.rm,
       blocks = list(source = source, moments = stats$moments, products = stats$products))
}

# The dimensions of a matrix on disk, whose values are numbers: as_data_matrix()'s messages.
disk_dimensions <- function(x, name) {
  d <- dim(x)
  if (length(d) != 2) {
    stop(sprintf("'%s' must be a numeric matrix or data frame (observations in rows), not %s",
                 name, sprintf("a DelayedArray of %d dimensions", length(d))), call. = FALSE)
  }
  type <- DelayedArray::type(x)
  if (!type %in% c("double", "integer")) {
    stop(sprintf("'%s' must be a numeric matrix or data frame, not a %s matrix", name, type),
         call. = FALSE)
  }
  as.integer(d)
}

# Which of the rows `rows` hold NA or NaN in some column, read by blocks; and the error that
# prepare_rows() gives for an infinite value in such a row, in the first column that has one.
missing_rows <- function(source, rows, BPPARAM) {
  grid <- block_grid(length(rows), source$p)
  missing <- logical(length(rows))
  cells <- list()
  for_each_block(length(grid$pieces), function(k) grid$pieces[[k]],
                 missing_task(source, rows, grid$by), function(part, k) {
    if (grid$by == "columns") {
      missing <<- missing | part$missing
    } else {
      missing[grid$pieces[[k]]] <<- part$missing
    }
    if (nrow(part$cells)) cells[[length(cells) + 1]] <<- part$cells
  }, BPPARAM)
  cells <- do.call(rbind, cells)
  if (length(cells)) {
    dropped <- cells[missing[cells[, 1]], 2]
    if (length(dropped)) refuse_infinite_in_column(source$names, min(dropped))
  }
  missing
}

# A block's rows with NA or NaN, and its infinite values (row among `rows`, column).
missing_task <- function(source, rows, by) {
  source <- task_source(source)
  force_arguments(rows, by)
  function(piece) {
    x <- if (by == "columns") read_values(source, rows, piece) else {
      read_values(source, rows[piece], NULL)
    }
    cells <- which(is.infinite(x), arr.ind = TRUE)
    if (by == "columns") cells[, 2] <- piece[cells[, 2]] else cells[, 1] <- piece[cells[, 1]]
    list(missing = !stats::complete.cases(x), cells = cells)
  }
}

# The error of finite_range() for the first of the `columns` flagged `nonfinite` (a value that
# is not finite; `missing`, an NA or NaN, among them).
refuse_flagged <- function(names, nonfinite, missing, columns = seq_along(nonfinite)) {
  k <- which(nonfinite)[1]
  if (!is.na(k)) refuse_non_finite(names, columns[k], missing[k])
}

# Whether each column of `x` holds a value that is not finite, and an NA or NaN; NULL where every
# value is finite, as min() and max() tell without a logical matrix.
non_finite_flags <- function(x) {
  range <- c(min(x), max(x))
  if (all(is.finite(range))) return(list(range = range))
  list(nonfinite = colSums(!is.finite(x)) > 0, missing = colSums(is.na(x)) > 0)
}

# ---- Blocks of columns ---------------------------------------------------------------------

# Each block of columns measured as the whole would be, by measure_columns(), which measures each
# column on its own; its share of the variances' moments and of G and H (gram_products());
# gathered in block order.
wide_statistics <- function(source, w, BPPARAM) {
  pieces <- source$grid$pieces
  p <- source$p
  v <- first <- second <- power <- m <- v4 <- numeric(p)
  constant <- integer(0)
  low <- Inf
  high <- -Inf
  g <- h <- 0
  for_each_block(length(pieces), function(k) pieces[[k]], wide_task(source, w), function(part, k) {
    j <- pieces[[k]]
    if (!is.null(part$nonfinite)) refuse_flagged(source$names, part$nonfinite, part$missing, j)
    low <<- min(low, part$range[1])
    high <<- max(high, part$range[2])
    v[j] <<- part$v
    first[j] <<- part$first
    second[j] <<- part$second
    power[j] <<- part$power
    m[j] <<- part$m
    v4[j] <<- part$v4
    constant <<- c(constant, j[part$constant])
    g <<- g + part$g
    h <<- h + part$h
  }, BPPARAM)
  list(v = v, first = first, second = second, power = power, constant = constant,
       range = c(low, high), moments = list(m = m, v = v4), products = list(g = g, h = h))
}

wide_task <- function(source, w) {
  source <- task_source(source)
  force_arguments(w)
  function(j) wide_block_statistics(read_values(source, source$rows, j), w)
}

# One block of columns: measure_columns(), the variances' moments M_j = sum w s and
# V_j = sum w (s - M_j)^2 of the squared centred values s on each column's own scale (a constant
# column's are 0, as variance_inputs() makes them), and B's products.
wide_block_statistics <- function(x, w) {
  flags <- non_finite_flags(x)
  if (is.null(flags$range)) return(flags)
  n <- nrow(x)
  columns <- measure_columns(x, w)
  rm(x)
  moments <- variance_moments(columns$xc, columns$constant, w)
  b <- columns$xc / down_columns(sqrt(columns$v), n) * sqrt(w)
  if (length(columns$constant)) b[, columns$constant] <- 0
  products <- gram_products(b)
  list(range = flags$range, v = columns$v, first = columns$centre$first,
       second = columns$centre$second, power = columns$power, constant = columns$constant,
       m = moments$m, v4 = moments$v, g = products$g, h = products$h)
}

# M_j and V_j of the centred columns `xc`, the `constant` ones taken as 0.
variance_moments <- function(xc, constant, w) {
  if (length(constant)) xc[, constant] <- 0
  s <- xc * xc
  rm(xc)
  m <- weighted_column_sums(s, w)
  list(m = m, v = weighted_column_sums(s - down_columns(m, nrow(s)), w, square = TRUE))
}

# ---- Blocks of rows ------------------------------------------------------------------------

# measure_columns() pass by pass over blocks of rows: each column sum is the tree of the blocks'
# trees (block_grid()), so the means, the variances, the constant columns, the powers of two and
# both centrings are those of the whole matrix in memory, to the bit. The last pass takes the
# variances' V_j, B'B (p x p, added in block order) and each row's sums of b^2 and b^4.
tall_statistics <- function(source, w, BPPARAM) {
  pieces <- source$grid$pieces
  p <- source$p
  # Each block's part of the pass `kind` (tall_pass()), in block order.
  pass <- function(kind, state) {
    parts <- vector("list", length(pieces))
    for_each_block(length(pieces), function(k) pieces[[k]], tall_task(source, w, kind, state),
                   function(part, k) parts[[k]] <<- part, BPPARAM)
    parts
  }
  # The tree over the blocks of their sums `name`.
  tree <- function(parts, name) column_sums(do.call(rbind, lapply(parts, `[[`, name)))
  state <- list(rescale = integer(0), power = numeric(p), far = integer(0))

  parts <- pass("means", state)
  nonfinite <- Reduce(`|`, lapply(parts, function(part) part$nonfinite %||% logical(p)))
  missing <- Reduce(`|`, lapply(parts, function(part) part$missing %||% logical(p)))
  refuse_flagged(source$names, nonfinite, missing)
  range <- c(min(vapply(parts, function(part) part$range[1], 0)),
             max(vapply(parts, function(part) part$range[2], 0)))
  m <- tree(parts, "sums")
  state$m1 <- m
  state$first_row <- parts[[1]]$first

  parts <- pass("squares", state)
  squares <- tree(parts, "sums")
  v <- bias_factor(w) * squares
  equal <- Reduce(`&`, lapply(parts, `[[`, "equal"))
  out <- which(!(is.finite(m) & !is.na(v) & v >= variance_band[1] & v <= variance_band[2]))
  candidates <- sort(union(maybe_constant(m, v, w), out))
  constant <- candidates[equal[candidates]]
  centred_on <- m
  rescale <- setdiff(out, constant)
  if (length(rescale)) {
    state$rescale <- rescale
    parts <- pass("powers", state)
    l1 <- tree(parts, "l1")
    big <- !is.finite(l1)
    l1[big] <- tree(parts, "small")[big]
    state$power[rescale] <- -(binary_exponent(l1) + 64 * big)
    mr <- tree(pass("rescaled means", state), "sums")
    m[rescale] <- times_power_of_two(mr, -state$power[rescale])
    centred_on[rescale] <- mr
    state$mr <- mr
    squares[rescale] <- tree(pass("rescaled squares", state), "sums")
    v[rescale] <- bias_factor(w) * squares[rescale]
  }
  second <- numeric(p)
  far <- setdiff(which(abs(centred_on) > sqrt(v)), constant)
  if (length(far)) {
    state$centring <- far
    state$left <- tree(pass("far means", state), "sums")
    state$far <- far
    squares[far] <- tree(pass("far squares", state), "sums")
    v[far] <- bias_factor(w) * squares[far]
    second[far] <- times_power_of_two(state$left, -state$power[far])
  }
  constant <- sort(union(constant, which(v == 0)))
  state$v <- v
  state$constant <- constant
  state$moments_m <- replace(squares, constant, 0)

  # The variances' V_j, and the cross-products of B.
  cross <- 0
  r <- fourth <- numeric(source$n)
  variance_parts <- vector("list", length(pieces))
  for_each_block(length(pieces), function(k) pieces[[k]], tall_task(source, w, "products", state),
                 function(part, k) {
    variance_parts[[k]] <<- part["sums"]
    cross <<- cross + part$cross
    r[pieces[[k]]] <<- part$r
    fourth[pieces[[k]]] <<- part$fourth
  }, BPPARAM)
  sums <- cross_column_sums(cross, seq_len(p))
  state[c("first_row", "moments_m", "centring")] <- NULL
  list(v = v, first = m, second = second, power = state$power, constant = constant,
       range = range, state = state,
       moments = list(m = replace(squares, constant, 0), v = tree(variance_parts, "sums")),
       products = list(m = cross, r = r, fourth = fourth, diagonal = sums$diagonal,
                       off_diagonal = sums$off_diagonal))
}

tall_task <- function(source, w, kind, state) {
  source <- task_source(source)
  force_arguments(w, kind, state)
  function(i) tall_pass(kind, read_values(source, data_rows(source, i), NULL), w[i], i[1] == 1,
                        state)
}

# One block of rows `x` (of weights `wb`; `first`, whether it is the first block) in the pass
# `kind`, from what the passes before found (`state`): its sums for a tree over the blocks.
tall_pass <- function(kind, x, wb, first, state) {
  n <- nrow(x)
  switch(kind,
    "means" = {
      flags <- non_finite_flags(x)
      if (is.null(flags$range)) return(flags)
      list(range = flags$range, sums = column_sums(x * wb), first = if (first) x[1, ])
    },
    # The centred columns' squares, and which columns are constant (the exact test of
    # constant_columns(), on every column: it is one column at a time).
    "squares" = {
      xc <- tall_centred(x, state)
      list(sums = column_sums(xc * xc * wb),
           equal = colSums(x != down_columns(state$first_row, n)) == 0)
    },
    # own_power() of the columns to rescale, then their means and squares.
    "powers" = {
      a <- abs(x[, state$rescale, drop = FALSE])
      list(l1 = column_sums(a), small = column_sums(a * 2^-64))
    },
    "rescaled means" = {
      xr <- times_power_of_two(x[, state$rescale, drop = FALSE], state$power[state$rescale], n)
      list(sums = column_sums(xr * wb))
    },
    "rescaled squares" = {
      xr <- tall_centred(x, state)[, state$rescale, drop = FALSE]
      list(sums = column_sums(xr * xr * wb))
    },
    "far means" = {
      list(sums = column_sums(tall_centred(x, state)[, state$centring, drop = FALSE] * wb))
    },
    "far squares" = {
      xc <- tall_centred(x, state)[, state$far, drop = FALSE]
      list(sums = column_sums(xc * xc * wb))
    },
    "products" = {
      xc <- tall_centred(x, state)
      if (length(state$constant)) xc[, state$constant] <- 0
      s <- xc * xc
      sums <- column_sums((s - down_columns(state$moments_m, n))^2 * wb)
      rm(s)
      b <- xc / down_columns(sqrt(state$v), n) * sqrt(wb)
      if (length(state$constant)) b[, state$constant] <- 0
      b2 <- b * b
      ones <- rep(1, ncol(b))
      list(sums = sums, cross = crossprod(b), r = drop(b2 %*% ones),
           fourth = drop((b2 * b2) %*% ones))
    })
}

# The rows `x` centred as measure_columns() centres them, from what the passes found so far
# (`state`): on the means, on the rescaled columns' own means after their power of two, and once
# more on what the first centring left where the columns are far from 0.
tall_centred <- function(x, state) {
  n <- nrow(x)
  xc <- x - down_columns(state$m1, n)
  if (length(state$rescale)) {
    xr <- times_power_of_two(x[, state$rescale, drop = FALSE], state$power[state$rescale], n)
    xc[, state$rescale] <- xr - down_columns(state$mr, n)
  }
  if (length(state$far)) {
    xc[, state$far] <- xc[, state$far, drop = FALSE] - down_columns(state$left, n)
  }
  xc
}

# ---- What the builders take ----------------------------------------------------------------

# variance_inputs() of data on disk: no centred columns, but each column's moments M_j and V_j
# (wide_block_statistics()) on the common scale, which multiplies them by 2^(2 e) and 2^(4 e)
# for the column's exponent e, exactly where nothing under- or overflows.
blocked_variance_inputs <- function(prepared, target) {
  columns <- prepared$columns
  if (length(columns$constant)) columns$v[columns$constant] <- 0
  columns <- common_scale(columns, prepared$names, prepared$range, target)
  moments <- prepared$blocks$moments
  if (columns$scale != 0 || any(prepared$columns$power != 0)) {
    e <- columns$scale - prepared$columns$power
    moments <- list(m = times_power_of_two(moments$m, 2 * e),
                    v = times_power_of_two(moments$v, 4 * e))
  }
  list(x = prepared$names, w = prepared$w, v = columns$v, scale = columns$scale,
       moments = moments)
}

# lambda for the variances from their moments, by the library's formulas in R: with h1 and h3
# from S = sum w^2 (a tree), N = sum_j h3 V_j and D = sum_j (h1 M_j - t)^2, each a tree over
# the columns, and the library's cap. Its bits are those of this route, not the library's, whose
# sums run in one sequence: the two agree to rounding.
moments_intensity <- function(prepared, target) {
  s <- vector_sum(prepared$w * prepared$w)
  h1 <- 1 / (1 - s)
  h3 <- s * ((h1 * h1) * h1)
  capped_ratio(vector_sum(h3 * prepared$moments$v),
               vector_sum((h1 * prepared$moments$m - target)^2))
}

# correlation_inputs() of data on disk: the weights, the source B is read from, and the sums of
# its products that lambda and the factor take.
blocked_correlation_inputs <- function(prepared) {
  list(w = prepared$w, h1 = bias_factor(prepared$w), source = prepared$blocks$source,
       products = prepared$blocks$products)
}

# The dimensions of B, held or on disk, and its Gram matrix B B'.
prepared_dim <- function(cor) {
  if (is.null(cor$source)) dim(cor$b) else c(cor$source$n, cor$source$p)
}

prepared_gram <- function(cor) cor$products$g %||% tcrossprod(cor$b)

# lambda for the correlations of data on disk, from the cross-products' sums over the blocks
# (gram_sums() or blocks_sums()), as correlation_intensity() gives it. The pairs take all the
# columns at once and return lambda, not sums that blocks could add.
blocked_correlation_intensity <- function(cor, method) {
  if (method == "pairs") {
    stop(paste("method = \"pairs\" cannot read 'x' by blocks: the library's pairs need every",
               "column at once. Give method = \"auto\" or \"crossprod\" (the cross-products,",
               "summed over the blocks), or the data in memory, as.matrix(x)"), call. = FALSE)
  }
  d <- prepared_dim(cor)
  products <- cor$products
  route <- if (d[1] < d[2]) {
    gram_sums(products$g, products$h, d[2])
  } else {
    blocks_sums(products$r, products$fourth, products$diagonal, products$off_diagonal, d[1], d[2])
  }
  sums <- c(cor_crossprod_terms(route, cor$w, cor_bias_factors(cor$w), d[1], d[2]),
            route[c("route", "gram")])
  sums$lambda <- check_lambda_result(sums$lambda)
  if (!crossprod_is_accurate(sums)) {
    stop(sprintf(paste("lambda cannot be had from the cross-products of these data: their error",
                       "bound, %.2g, could exceed the pairs', %.2g, and the pairs need the data",
                       "in memory. Give as.matrix(x), or a lambda of your own"),
                 sums$bound, sums$pairs_bound), call. = FALSE)
  }
  list(lambda = structure(sums$lambda, method = "crossprod"), gram = sums$gram)
}

# R* = (1 - lambda) h1 B'B, 1 on its diagonal, from B'B summed over blocks of rows, as
# shrunk_correlations() makes it (n >= p: no larger than the data).
blocked_shrunk_correlations <- function(cor, lambda) {
  m <- cor$products$m
  if (is.null(m)) stop("internal error: no cross-products of the columns", call. = FALSE)
  factors <- c(cor$h1, 1 - lambda)
  for (f in factors[factors != 1]) m <- f * m
  m[diagonal_positions(ncol(m))] <- 1
  names <- colnames(cor$source$names)
  dimnames(m) <- if (!is.null(names)) list(names, names)
  m
}

# ---- B, read on the fly --------------------------------------------------------------------

# The columns `j` of B = W^(1/2) Z, read from the data and standardised as the fit's were:
# measure_columns() of a block of columns, which measures each on its own, or the passes' state
# for blocks of rows.
standardised_block <- function(cor, j) {
  source <- cor$source
  if (is.null(j)) stop("internal error: B of data on disk is read by blocks", call. = FALSE)
  if (source$grid$by == "columns") {
    columns <- measure_columns(read_values(source, source$rows, j), cor$w)
    return(columns$xc / down_columns(sqrt(columns$v), source$n) * sqrt(cor$w))
  }
  rows <- lapply(source$grid$pieces, function(i) standardised_rows(cor, i)[, j, drop = FALSE])
  do.call(rbind, rows)
}

# The rows `i` (positions among the rows used) of B, for data read by blocks of rows.
standardised_rows <- function(cor, i) {
  source <- cor$source
  state <- source$state
  xc <- tall_centred(read_values(source, data_rows(source, i), NULL), state)
  xc / down_columns(sqrt(state$v), length(i)) * sqrt(cor$w[i])
}

# The prepared columns as a task reads them: the weights, and the data without the backend and
# the columns' names.
without_backend <- function(cor) {
  cor$source$BPPARAM <- NULL
  cor$source$names <- NULL
  cor$products <- NULL
  cor
}

# B y and B'z, of B held (`b`) or of the prepared columns `cor`, whose columns on disk are read
# by the fit's blocks and summed in block order.
standardised_times <- function(cor, y, b = NULL) {
  if (!is.null(b)) return(b %*% y)
  if (is.null(cor$source)) return(cor$b %*% y)
  pieces <- column_pieces(cor)
  total <- 0
  for_each_block(length(pieces), function(k) list(j = pieces[[k]], y = y[pieces[[k]], , drop = FALSE]),
                 times_task(cor), function(part, k) total <<- total + part, cor$source$BPPARAM)
  total
}

times_task <- function(cor) {
  cor <- without_backend(cor)
  function(item) weighted_standardised(cor, item$j) %*% item$y
}

standardised_crossprod <- function(cor, z, b = NULL) {
  if (!is.null(b)) return(crossprod(b, z))
  if (is.null(cor$source)) return(crossprod(cor$b, z))
  pieces <- column_pieces(cor)
  out <- matrix(0, cor$source$p, ncol(z))
  for_each_block(length(pieces), function(k) pieces[[k]], crossprod_task(cor, z),
                 function(part, k) out[pieces[[k]], ] <<- part, cor$source$BPPARAM)
  out
}

crossprod_task <- function(cor, z) {
  cor <- without_backend(cor)
  force_arguments(z)
  function(j) crossprod(weighted_standardised(cor, j), z)
}

column_pieces <- function(cor) {
  source <- cor$source
  if (source$grid$by == "columns") return(source$grid$pieces)
  pieces(source$p, max(1, floor(block_bytes() / 8 / source$n)))
}

# ---- New rows, by blocks -------------------------------------------------------------------

# normalised_rows() where the fit's data or `newdata` are on disk, by blocks: of columns where
# the fit has fewer rows than columns, of rows otherwise (`by`, `grid`). `piece(item(k), with_b)`
# is normalised_rows() of block k alone, in memory, beside its columns of B (for blocks of
# columns, with_b, or for the fitted rows, which are B's): the answers' sums over the columns
# (tile_sums()) are taken a block at a time and added in block order, and their rows
# (tiled_rows()) written a block at a time. `item(k)` holds what block k needs of the fit and of
# new rows in memory. For the answers through the p x p factor, `blocks` and `block(i)`, the rows
# `i` normalised, as for a fit in memory.
blocked_rows <- function(fit, newdata, factor) {
  p <- length(fit$location)
  names <- names(fit$location)
  row_names <- if (!is.null(newdata)) rownames(newdata)
  count <- if (is.null(newdata)) fit$n_used else nrow(newdata)
  if (!is.null(newdata)) {
    newdata <- if (on_disk(newdata)) checked_disk_rows(newdata, p, names) else {
      check_newdata(newdata, p, names)
    }
  }
  in_memory <- is.matrix(newdata)
  cor <- fit$cor
  fit$cor <- NULL
  rows <- list(count = count, p = p, names = row_names, BPPARAM = cor$source$BPPARAM)
  if (fit$n_used < p) {
    rows$by <- "columns"
    rows$grid <- if (!is.null(cor$source)) {
      column_pieces(cor)
    } else {
      pieces(p, max(1, floor(block_bytes() / 8 / max(count, fit$n_used))))
    }
    rows$item <- function(k) {
      j <- rows$grid[[k]]
      list(j = j, fit = columns_fit(fit, j),
           y = if (in_memory) newdata[, j, drop = FALSE])
    }
    rows$piece <- column_piece(cor, if (!in_memory) newdata, is.null(newdata), factor)
    return(rows)
  }
  rows$by <- "rows"
  rows$grid <- if (is.null(newdata) && !is.null(cor$source)) {
    cor$source$grid$pieces
  } else {
    pieces(count, max(block_rows, floor(block_values / p)))
  }
  rows$item <- function(k) {
    i <- rows$grid[[k]]
    list(i = i, y = if (in_memory) newdata[i, , drop = FALSE])
  }
  rows$piece <- row_piece(fit, cor, if (!in_memory) newdata, is.null(newdata), factor)
  rows$blocks <- rows$grid
  rows$block <- function(i) {
    rows$piece(list(i = i, y = if (in_memory) newdata[i, , drop = FALSE]))$rows$block(seq_along(i))
  }
  rows
}

# The pieces of blocked_rows(): `fitted` for the rows the fit was made from, else new rows, in
# the item or on disk (`disk`, read here).
column_piece <- function(cor, disk, fitted, factor) {
  cor <- without_backend(cor)
  force_arguments(disk, fitted, factor)
  function(item, with_b) {
    b <- if (with_b || fitted) weighted_standardised(cor, item$j)
    part <- item$fit
    part$cor <- list(b = b, w = cor$w)
    y <- if (!fitted) item$y %||% new_rows_block(disk, NULL, item$j, names(part$location))
    list(rows = normalised_rows(part, y, factor), cor = part$cor)
  }
}

row_piece <- function(fit, cor, disk, fitted, factor) {
  cor <- without_backend(cor)
  force_arguments(fit, disk, fitted, factor)
  function(item, with_b = FALSE) {
    i <- item$i
    fit$cor <- if (!fitted) list(w = cor$w) else {
      list(b = if (!is.null(cor$source)) standardised_rows(cor, i) else cor$b[i, , drop = FALSE],
           w = cor$w[i])
    }
    y <- if (!fitted) item$y %||% new_rows_block(disk, i, NULL, names(fit$location))
    list(rows = normalised_rows(fit, y, factor))
  }
}

# The fit as it is for its columns `j`: what normalised_rows() reads of it.
columns_fit <- function(fit, j) {
  fit$location <- fit$location[j]
  fit$centre <- lapply(fit$centre, function(values) values[j])
  fit$var$v <- fit$var$v[j]
  if (!inherits(fit$variances, "error")) {
    fit$variances$v <- fit$variances$v[j]
    fit$variances$scaled <- fit$variances$scaled[j]
  }
  fit[c("location", "centre", "var", "variances", "n_used", "lambda", "chosen")]
}

# check_newdata() of new rows on disk, but for their values, which new_rows_block() checks as it
# reads them.
checked_disk_rows <- function(newdata, p, names) {
  need_packages("DelayedArray", "Reading 'newdata' by blocks")
  d <- disk_dimensions(newdata, "newdata")
  if (d[2] != p) {
    stop(sprintf("'newdata' must have the fit's %d columns, not %d", p, d[2]), call. = FALSE)
  }
  given <- colnames(newdata)
  if (!is.null(given) && !is.null(names) && !identical(given, names)) {
    j <- which(given != names)[1]
    stop(sprintf("'newdata' must have the fit's columns in its order: column %d is '%s', not '%s'",
                 j, given[j], names[j]), call. = FALSE)
  }
  list(data = newdata, packages = data_packages(newdata), rows = NULL, given = !is.null(given))
}

# Rows `i` and columns `j` (NULL for all) of new rows on disk, as a plain matrix with the fit's
# column names `names`, refused as check_newdata() refuses them where a value is not finite (the
# column named as in the whole).
new_rows_block <- function(newdata, i, j, names) {
  y <- read_values(newdata, i, j)
  if (length(y) && !all_finite(y)) {
    k <- which(colSums(!is.finite(y)) > 0)[1]
    column <- if (is.null(j)) k else j[k]
    label <- if (newdata$given) sprintf("'%s'", colnames(newdata$data)[column]) else column
    stop(sprintf("'newdata' must not contain NA, NaN or infinite values: column %s does", label),
         call. = FALSE)
  }
  dimnames(y) <- list(NULL, names)
  y
}

# tile_sums() of rows by blocks: B U' and the squared lengths, added in block order over blocks
# of columns; over blocks of rows each row's length is its own (and B U' is never asked for: it
# goes with the n x n factor, of fewer rows than columns).
blocked_tile_sums <- function(rows, cor, squares) {
  with_b <- !is.null(cor)
  by_columns <- rows$by == "columns"
  bu <- 0
  lengths <- if (by_columns) 0 else numeric(rows$count)
  for_each_block(length(rows$grid), rows$item, tile_task(rows$piece, with_b, squares),
                 function(part, k) {
    if (with_b) bu <<- bu + part$bu
    if (!squares) return()
    if (by_columns) {
      lengths <<- lengths + part$squares
    } else {
      lengths[rows$grid[[k]]] <<- part$squares
    }
  }, rows$BPPARAM)
  list(bu = if (with_b) bu, squares = if (squares) lengths)
}

tile_task <- function(piece, with_b, squares) {
  force_arguments(piece, with_b, squares)
  function(item) {
    part <- piece(item, with_b)
    tile_sums(part$rows, if (with_b) part$cor, squares)
  }
}

# tiled_rows() by blocks, each written in turn to the matrix in memory or to the HDF5 dataset
# that `rows$output` names (whiten_shrink()).
blocked_tiled_rows <- function(rows, h, cor, squares) {
  out <- rows_writer(rows, rows$output)
  with_b <- !is.null(h)
  by_columns <- rows$by == "columns"
  lengths <- if (by_columns) 0 else numeric(rows$count)
  for_each_block(length(rows$grid), rows$item, tiled_task(rows$piece, h, with_b, squares),
                 function(part, k) {
    if (squares) {
      if (by_columns) {
        lengths <<- lengths + part$squares
      } else {
        lengths[rows$grid[[k]]] <<- part$squares
      }
      part <- part$rows
    }
    out$write(k, part)
  }, rows$BPPARAM)
  result <- out$result()
  if (squares) list(rows = result, squares = lengths) else result
}

tiled_task <- function(piece, h, with_b, squares) {
  force_arguments(piece, h, with_b, squares)
  function(item) {
    part <- piece(item, with_b)
    tiled_rows(part$rows, h, if (with_b) part$cor, squares)
  }
}

# Where the blocks of an m x p result go (`rows`, by blocks of columns or of rows): a matrix in
# memory, or, where `output` names a file or a dataset, an HDF5 dataset written block by block
# (HDF5Array::writeHDF5Array()'s `filepath` and `name`, its defaults for the one not given).
rows_writer <- function(rows, output = NULL) {
  m <- rows$count
  p <- rows$p
  grid <- rows$grid
  by_columns <- rows$by == "columns"
  if (is.null(output)) {
    out <- matrix(0, m, p)
    return(list(write = function(k, values) {
                  if (by_columns) out[, grid[[k]]] <<- values else out[grid[[k]], ] <<- values
                },
                result = function() out))
  }
  need_packages("HDF5Array", "Writing the result to an HDF5 file")
  sink <- HDF5Array::HDF5RealizationSink(c(m, p), type = "double", filepath = output$filepath,
                                         name = output$name)
  spacings <- if (by_columns) c(m, length(grid[[1]])) else c(length(grid[[1]]), p)
  viewports <- DelayedArray::RegularArrayGrid(c(m, p), spacings)
  list(write = function(k, values) DelayedArray::write_block(sink, viewports[[k]], values),
       result = function() {
         DelayedArray::close(sink)
         HDF5Array::HDF5Array(sink@filepath, sink@name)
       })
}

# A matrix in memory written where `output` names a file or a dataset.
written_rows <- function(out, output) {
  if (is.null(output)) return(out)
  need_packages("HDF5Array", "Writing the result to an HDF5 file")
  HDF5Array::writeHDF5Array(out, output$filepath, output$name)
}

# ---- Answers that would be p x p -----------------------------------------------------------

# A p x p answer from data on disk (or a fit of them) is refused before anything is read, unless
# it is asked for a block of `columns`: the whole is what reading by blocks is there to avoid.
refuse_square_on_disk <- function(x, what, columns = NULL) {
  if (!is.null(columns)) return(invisible())
  p <- if (on_disk(x)) {
    ncol(x)
  } else if (inherits(x, "veltrum_shrinkage") && !is.null(x$cor$source)) {
    column_count(x)
  }
  if (is.null(p)) return(invisible())
  stop(sprintf(paste("%s of data on disk would be a p x p matrix of %s GB (p = %d), which",
                     "reading by blocks is there to avoid: give the columns you need,",
                     "columns = , for their block; a fit answers solve(fit, b),",
                     "determinant(), mahalanobis_shrink(), logLik(), whiten_shrink() and",
                     "var_shrink() by blocks; or give the data in memory, as.matrix(x)"),
               what, format(signif(8 * as.double(p)^2 / 1e9, 3)), p), call. = FALSE)
}
