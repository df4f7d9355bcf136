# The fit's answers at small lambda against references computed in 256 bits from the same data.
#
#   R_LD_LIBRARY_PATH=<BLAS dir> Rscript bench/accuracy_sweep.R --lib=DIR --blas=NAME --csv=FILE
#       [--cache=FILE] [--shapes=6x15,10x40,...] [--fixture=FILE] [--groups=K]
#
# --lib      the library that holds the veltrum to measure (default: R_LIBS)
# --blas     a label for the BLAS this process runs on; extSoftVersion() says which it is
# --csv      where the full table goes, one row per case and answer
# --cache    the 256-bit references, computed once and shared by every run on the same data
#            (default /tmp/veltrum-accuracy-references.rds): they depend on the data alone
# --shapes   n x p pairs; the default leaves out (200, 400), whose 200 x 200 eigenproblem alone
#            takes minutes in Rmpfr
# --fixture  also write the lean fixture (tests/testthat/test-accuracy.R reads it)
# --groups   K > 1 fits shrinkage(x, groups = g): the rows dealt out to K groups in turn and each
#            group shifted by 3 from the one before, the new rows too, and the references those
#            of the pooled within-group matrix (default 1: no groups)
#
# bench/accuracy_sweep.sh runs it under the reference BLAS and OpenBLAS in turn.
#
# Every fit is shrinkage(x, lambda, lambda_var, target = 1): with lambda_var = 1 the shrunk
# covariance matrix is R* = (1 - lambda) R + lambda I itself; with lambda_var = 0, D R* D with D
# the sample standard deviations. Each answer is compared with its reference: relatively (the
# largest absolute difference over the largest absolute value) for vectors and matrices,
# absolutely for the log-determinant. Each answer is also computed with the package's judgement
# of its accuracy switched off (unjudged_answers()): that error says whether a refusal was needed
# (above the tolerance) or not, and the estimate the package judged by is kept beside it.
#
# The references: the exact means, centring, variances and correlations of the doubles given,
# in 256 bits; one eigen-decomposition in 256 bits per data set, of the n x n Gram matrix B B' for
# n < p (B = Z / sqrt(n), Z the standardised columns) or of the p x p correlation matrix R for
# n >= p, from which R*^alpha for every lambda and power follows exactly:
#   n < p:   R*^alpha y = lambda^alpha y + B'V G V'B y,  G = ((lambda + c s^2)^alpha - lambda^alpha) / s^2
#   n >= p:  R*^alpha y = V ((1 - lambda) mu + lambda)^alpha V'y
# with c = n / (n - K) (1 - lambda), K = 1 without groups. At two lambdas the solve and the log-determinant are also
# taken through a 256-bit Cholesky factor of K = lambda I + c B B' (n < p) or of R* (n >= p), and
# the largest difference between the two routes is printed. The precision matrix is compared on
# its first `precision_columns` columns, which is all of them for p up to that.

tolerance <- 1e-6
lambdas <- c(1e-2, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16)
check_lambdas <- c(1e-8, 1e-16)
kinds <- c("normal", "collinear", "duplicated")
locations <- c(0, 1e8)
default_shapes <- "6x15,10x40,20x100,50x200,30x6,50x20,100x50"
# The shapes also fitted with lambda_var = 0, where D holds the sample variances.
variance_shapes <- c("10x40", "50x20")
new_rows <- 3
precision_columns <- 40
powers <- c(-1, -1/2, 1/2)
answer_names <- c("solve", "precision", "logdet", "mahalanobis", "whiten",
                  "power(-1)", "power(-1/2)", "power(1/2)")

# ---- Arguments -------------------------------------------------------------------------------

sweep_options <- function(args) {
  options <- list(lib = Sys.getenv("R_LIBS"), blas = NA_character_, csv = NA_character_,
                  cache = "/tmp/veltrum-accuracy-references.rds", shapes = default_shapes,
                  fixture = NA_character_, groups = "1")
  for (arg in args) {
    parts <- regmatches(arg, regexec("^--([a-z]+)=(.*)$", arg))[[1]]
    if (length(parts) != 3 || !parts[2] %in% names(options)) stop("unknown argument: ", arg)
    options[[parts[2]]] <- parts[3]
  }
  if (is.na(options$csv)) stop("--csv=FILE is needed")
  if (is.na(options$blas)) options$blas <- blas_name()
  options$shapes <- lapply(strsplit(strsplit(options$shapes, ",")[[1]], "x"), as.integer)
  sweep_groups <<- as.integer(options$groups)
  options
}

# The number of groups every fit has (--groups).
sweep_groups <- 1L

# Rows dealt out to the groups in turn, and a shift of 3 from each group to the next.
dealt_groups <- function(rows) rep_len(seq_len(sweep_groups), rows)

# The library's directory, which tells Debian's BLAS apart (each file is libblas.so.3), where
# the BLAS is reached through a link of the alternatives system.
blas_name <- function() basename(dirname(normalizePath(extSoftVersion()[["BLAS"]])))

# ---- The data --------------------------------------------------------------------------------

# Independent normal columns; a common factor plus noise of 1e-7, so that every correlation is
# within 1e-14 of 1; or normal columns of which the second is the first again.
simulate_rows <- function(rows, p, kind) {
  if (kind == "collinear") return(stats::rnorm(rows) + 1e-7 * matrix(stats::rnorm(rows * p), rows))
  x <- matrix(stats::rnorm(rows * p), rows)
  if (kind == "duplicated") x[, 2] <- x[, 1]
  x
}

# The fitted rows, new rows from the same model for the distances and the whitening, and a
# right-hand side b, shifted by `location` (the same draws at every location).
make_dataset <- function(n, p, kind, location) {
  set.seed(10000 * n + 10 * p + match(kind, kinds))
  x <- simulate_rows(n, p, kind)
  newdata <- simulate_rows(new_rows, p, kind)
  b <- stats::rnorm(p)
  groups <- dealt_groups(n)
  new_groups <- dealt_groups(new_rows)
  list(id = sprintf("%dx%d %s at %g%s", n, p, kind, location,
                    if (sweep_groups > 1) sprintf(" in %d groups", sweep_groups) else ""),
       n = n, p = p, kind = kind, location = location, x = x + location + 3 * (groups - 1),
       newdata = newdata + location + 3 * (new_groups - 1), b = b,
       groups = if (sweep_groups > 1) factor(groups), new_groups = if (sweep_groups > 1) new_groups,
       columns = seq_len(min(p, precision_columns)))
}

sweep_datasets <- function(shapes) {
  out <- list()
  for (shape in shapes) for (kind in kinds) for (location in locations) {
    out[[length(out) + 1]] <- make_dataset(shape[1], shape[2], kind, location)
  }
  out
}

lambda_vars_for <- function(ds) {
  if (sprintf("%dx%d", ds$n, ds$p) %in% variance_shapes) c(1, 0) else 1
}

# ---- Arithmetic in 256 bits ------------------------------------------------------------------

# A 256-bit matrix is `v`, its values as a plain list of Rmpfr numbers in column order, with its
# dimensions. Rmpfr's own matrix product and subsetting go through R code element by element
# (8 us per term); its C sum of products on plain lists costs about 0.3 us per term, so every
# product below is a list of those sums.
bits <- 256L
mpfr_class <- NULL
sumprod <- NULL

load_rmpfr <- function() {
  if (!requireNamespace("Rmpfr", quietly = TRUE)) stop("the references need Rmpfr")
  mpfr_class <<- class(Rmpfr::mpfr(0, bits))
  sumprod <<- get("R_mpfr_sumprod", asNamespace("Rmpfr"))
}

big <- function(x) {
  x <- as.matrix(x)
  list(v = unclass(Rmpfr::mpfr(x, bits)), nrow = nrow(x), ncol = ncol(x))
}
# The Rmpfr vector of a list of its numbers: the object methods::new() would make, without the
# validity check that takes 50 times as long.
as_mpfr <- function(v) {
  attr(v, "class") <- mpfr_class
  asS4(v)
}
scalar <- function(x) Rmpfr::mpfr(x, bits)
as_list <- function(x) unclass(x)
to_double <- function(v) Rmpfr::asNumeric(as_mpfr(v))
big_double <- function(a) matrix(to_double(a$v), a$nrow, a$ncol)
# An elementwise function of the values, as Rmpfr vectors.
big_map <- function(a, f) list(v = as_list(f(as_mpfr(a$v))), nrow = a$nrow, ncol = a$ncol)

big_columns <- function(a) {
  lapply(seq_len(a$ncol), function(j) a$v[(j - 1) * a$nrow + seq_len(a$nrow)])
}
big_rows <- function(a) {
  lapply(seq_len(a$nrow), function(i) a$v[i + (seq_len(a$ncol) - 1) * a$nrow])
}

dot <- function(x, y) .Call(sumprod, x, y, bits, alternating = FALSE)[[1]]

# The matrix of the sums x_i . y_j for `rows` x_i and `columns` y_j (lists of 256-bit numbers,
# or double vectors among the columns); `symmetric` takes the upper triangle and mirrors it.
products <- function(rows, columns, symmetric = FALSE) {
  r <- length(rows)
  k <- length(columns)
  out <- vector("list", r * k)
  for (j in seq_len(k)) {
    for (i in if (symmetric) seq_len(j) else seq_len(r)) out[[i + (j - 1) * r]] <- dot(rows[[i]], columns[[j]])
  }
  if (symmetric) {
    for (j in seq_len(k)) for (i in seq_len(j - 1)) out[[j + (i - 1) * r]] <- out[[i + (j - 1) * r]]
  }
  list(v = out, nrow = r, ncol = k)
}

# Q'Q = I to 1e-64 by Newton-Schulz steps Q (3 I - Q'Q) / 2, each of which takes the departure
# from orthonormality d to about 3 d^2 / 4: from 1e-32 or less, one step is the last.
orthonormalised <- function(q) {
  identity <- identity_list(q$ncol)
  for (step in 1:8) {
    columns <- big_columns(q)
    departure <- as_list(as_mpfr(identity) - as_mpfr(products(columns, columns, TRUE)$v))
    size <- max(abs(to_double(departure)))
    if (size <= 1e-64) return(q)
    correction <- products(big_rows(q), big_columns(list(v = departure, nrow = q$ncol, ncol = q$ncol)))
    q$v <- as_list(as_mpfr(q$v) + as_mpfr(correction$v) / 2)
    if (size <= 1e-32) return(q)
  }
  stop("Newton-Schulz did not make the eigenvectors orthonormal")
}

identities <- list()
identity_list <- function(k) {
  if (length(identities) < k || is.null(identities[[k]])) identities[[k]] <<- big(diag(k))$v
  identities[[k]]
}

# How far a nearly diagonal matrix is from diagonal, for the powers of R* made from it: an
# off-diagonal d_ij moves R*^alpha, relatively, by about |d_ij| over the larger of d_ii and d_jj
# (or over a floor below every lambda of the sweep, for pairs of eigenvalues both smaller).
graded_offdiagonal <- function(d) {
  diagonal <- abs(diag(d))
  floor <- 1e-20 * max(diagonal)
  scale <- pmax(outer(diagonal, diagonal, pmax), floor)
  off <- abs(d) / scale
  max(off[upper.tri(off)], 0)
}

# Cyclic Jacobi in double precision, for the rotations that diagonalise a matrix already
# nearly diagonal. On such a matrix Jacobi keeps every eigenvector to relative accuracy, small
# eigenvalues too (LAPACK's routines would lose those to rounding of the largest), so each
# round of refinement below gains about 16 digits. A rotation is made wherever graded_offdiagonal()
# would count the pair above `goal`, however small its angle.
jacobi_vectors <- function(a, goal = 1e-42, sweeps = 40) {
  k <- nrow(a)
  v <- diag(k)
  floor <- 1e-20 * max(abs(diag(a)))
  for (sweep in seq_len(sweeps)) {
    rotated <- FALSE
    for (p in seq_len(k - 1)) for (q in (p + 1):k) {
      apq <- a[p, q]
      app <- a[p, p]
      aqq <- a[q, q]
      if (abs(apq) <= goal * max(abs(app), abs(aqq), floor)) next
      rotated <- TRUE
      theta <- (aqq - app) / (2 * apq)
      t <- if (abs(theta) > 1e100) 0.5 / theta else
        (if (theta >= 0) 1 else -1) / (abs(theta) + sqrt(theta * theta + 1))
      c <- 1 / sqrt(t * t + 1)
      s <- t * c
      ap <- a[, p]
      aq <- a[, q]
      a[, p] <- a[p, ] <- c * ap - s * aq
      a[, q] <- a[q, ] <- s * ap + c * aq
      a[p, p] <- app - t * apq
      a[q, q] <- aqq + t * apq
      a[p, q] <- a[q, p] <- 0
      vp <- v[, p]
      vq <- v[, q]
      v[, p] <- c * vp - s * vq
      v[, q] <- s * vp + c * vq
    }
    if (!rotated) break
  }
  v
}

# The eigen-decomposition of a symmetric 256-bit matrix: LAPACK's eigenvectors of the matrix
# rounded to doubles, then rounds of Q <- Q J, J the Jacobi rotations of Q'AQ in doubles, each
# followed by Newton-Schulz in 256 bits, until graded_offdiagonal(Q'AQ) is below 1e-40.
refined_eigen <- function(a) {
  a_rows <- big_rows(a)
  q <- big(eigen(big_double(a), symmetric = TRUE)$vectors)
  for (round in 1:12) {
    q <- orthonormalised(q)
    columns <- big_columns(q)
    d <- products(columns, big_columns(products(a_rows, columns)), symmetric = TRUE)
    dd <- big_double(d)
    if (graded_offdiagonal(dd) <= 1e-40) {
      return(list(values = d$v[seq.int(1, by = a$nrow + 1, length.out = a$nrow)],
                  vectors = q, rounds = round))
    }
    j <- jacobi_vectors(dd)
    q <- products(big_rows(q), lapply(seq_len(ncol(j)), function(k) j[, k]))
  }
  stop("the 256-bit eigen-decomposition did not converge")
}

# The upper Cholesky factor U'U = a of a 256-bit matrix, column by column.
big_cholesky <- function(a) {
  k <- a$nrow
  u <- a$v
  at <- function(i, j) i + (j - 1) * k
  one <- function(x) as_mpfr(list(x))
  for (j in seq_len(k)) {
    for (i in seq_len(j - 1)) {
      value <- one(a$v[[at(i, j)]])
      if (i > 1) value <- value - one(dot(u[at(seq_len(i - 1), i)], u[at(seq_len(i - 1), j)]))
      u[[at(i, j)]] <- as_list(value / one(u[[at(i, i)]]))[[1]]
    }
    value <- one(a$v[[at(j, j)]])
    if (j > 1) value <- value - one(dot(u[at(seq_len(j - 1), j)], u[at(seq_len(j - 1), j)]))
    if (!(Rmpfr::asNumeric(value) > 0)) stop("not positive definite in 256 bits")
    u[[at(j, j)]] <- as_list(sqrt(value))[[1]]
  }
  zero <- big(0)$v[[1]]
  for (j in seq_len(k)) for (i in seq_len(k - j)) u[[at(j + i, j)]] <- zero
  list(v = u, nrow = k, ncol = k)
}

# U^-1 U^-T z for the factor `u` and one right-hand side `z`, a list of 256-bit numbers.
cholesky_solve <- function(u, z) {
  k <- u$nrow
  at <- function(i, j) i + (j - 1) * k
  one <- function(x) as_mpfr(list(x))
  w <- z
  for (i in seq_len(k)) {
    value <- one(z[[i]])
    if (i > 1) value <- value - one(dot(u$v[at(seq_len(i - 1), i)], w[seq_len(i - 1)]))
    w[[i]] <- as_list(value / one(u$v[[at(i, i)]]))[[1]]
  }
  y <- w
  for (i in rev(seq_len(k))) {
    value <- one(w[[i]])
    if (i < k) value <- value - one(dot(u$v[at(i, (i + 1):k)], y[(i + 1):k]))
    y[[i]] <- as_list(value / one(u$v[[at(i, i)]]))[[1]]
  }
  y
}

# ---- The references --------------------------------------------------------------------------

# What a data set's references at every lambda come from: the means, the sample variances `v`,
# the centred new rows, and the eigen-decomposition (see the top of the file).
reference_basis <- function(ds) {
  n <- ds$n
  p <- ds$p
  x <- big(ds$x)
  columns <- big_columns(x)
  # Each group's exact mean, one vector of p per group; every row centred on its own group's.
  groups <- dealt_groups(n)
  m <- lapply(seq_len(sweep_groups), function(g) {
    ones <- as.numeric(groups == g)
    as_mpfr(lapply(columns, dot, ones)) / sum(ones)
  })
  centred <- function(values, rows, row_groups) {
    out <- as_mpfr(values)
    for (g in seq_len(sweep_groups)) {
      at <- which(rep(row_groups, times = p) == g)
      out[at] <- out[at] - m[[g]][rep(seq_len(p), each = rows)[at]]
    }
    out
  }
  xc <- list(v = as_list(centred(x$v, n, groups)), nrow = n, ncol = p)
  xc_columns <- big_columns(xc)
  ss <- as_mpfr(lapply(xc_columns, function(c) dot(c, c)))
  y <- big(ds$newdata)
  rows <- list(v = as_list(centred(y$v, nrow(ds$newdata), dealt_groups(nrow(ds$newdata)))),
               nrow = nrow(ds$newdata), ncol = p)
  basis <- list(n = n, p = p, v = ss / (n - sweep_groups), rows = rows)
  if (n < p) {
    scale <- 1 / sqrt(n * basis$v)
    b <- list(v = as_list(as_mpfr(xc$v) * scale[rep(seq_len(p), each = n)]), nrow = n, ncol = p)
    b_rows <- big_rows(b)
    basis$gram <- products(b_rows, b_rows, symmetric = TRUE)
    e <- refined_eigen(basis$gram)
    sigma2 <- as_mpfr(e$values)
    # The weighted centring leaves B B' a null vector, 1 (one per group), whose eigenvalue is
    # rounding in 256 bits: it is no direction of R*.
    keep <- which(to_double(e$values) > 1e-40 * max(to_double(e$values)))
    basis$sigma2 <- sigma2[keep]
    basis$h <- products(big_columns(e$vectors)[keep], big_columns(b))
    basis$b <- b
    basis$rounds <- e$rounds
  } else {
    c <- products(xc_columns, xc_columns, symmetric = TRUE)
    s <- 1 / sqrt(ss)
    basis$r <- list(v = as_list(as_mpfr(c$v) * s[rep(seq_len(p), times = p)] *
                                  s[rep(seq_len(p), each = p)]), nrow = p, ncol = p)
    e <- refined_eigen(basis$r)
    basis$mu <- as_mpfr(e$values)
    basis$vectors <- e$vectors
    basis$rounds <- e$rounds
  }
  basis
}

# The right-hand sides of one lambda_var, as the columns of a p x q matrix: D^-1 b for the
# solve, D^-1 e_j for the precision matrix's columns, D^-1 (y_i - m) for each new row, and b.
reference_inputs <- function(ds, basis, lambda_var) {
  p <- ds$p
  vstar <- lambda_var + (1 - lambda_var) * basis$v
  dinv <- 1 / sqrt(vstar)
  b <- as_mpfr(big(ds$b)$v)
  zero <- big(0)$v[[1]]
  unit <- lapply(ds$columns, function(j) {
    column <- rep(list(zero), p)
    column[[j]] <- as_list(dinv[j])[[1]]
    column
  })
  rows <- big_rows(basis$rows)
  columns <- c(list(as_list(b * dinv)), unit,
               lapply(rows, function(r) as_list(as_mpfr(r) * dinv)), list(as_list(b)))
  q <- length(columns)
  index <- list(solve = 1, precision = 1 + seq_along(ds$columns),
                rows = 1 + length(ds$columns) + seq_along(rows), b = q)
  inputs <- list(columns = columns, index = index, vstar = vstar, dinv = dinv)
  # H y (n < p) or V'y (n >= p) for every column, which no lambda changes.
  inputs$projected <- if (ds$n < ds$p) {
    big_columns(products(big_rows(basis$h), columns))
  } else {
    big_columns(products(big_columns(basis$vectors), columns))
  }
  inputs
}

# c = h1 (1 - lambda) in 256 bits, h1 = n / (n - K) for equal weights and K groups.
big_c <- function(n, lambda) scalar(n) / (n - sweep_groups) * (1 - scalar(lambda))

# R*^alpha times the input columns `which` at `lambda`, each a list of 256-bit numbers. The term
# lambda^alpha y goes into the same sum of products as B'V G V'B y.
reference_power <- function(basis, inputs, lambda, alpha, which) {
  q <- length(which)
  projected <- do.call(c, inputs$projected[which])
  if (basis$n < basis$p) {
    power <- scalar(lambda)^alpha
    g <- power * expm1(alpha * log1p(big_c(basis$n, lambda) * basis$sigma2 / lambda)) / basis$sigma2
    k <- length(basis$sigma2)
    w <- as_list(as_mpfr(as_list(g)[rep(seq_len(k), times = q)]) * as_mpfr(projected))
    h_columns <- big_columns(basis$h)
    power <- as_list(power)
    lapply(seq_len(q), function(j) {
      wj <- c(w[(j - 1) * k + seq_len(k)], power)
      y <- inputs$columns[[which[j]]]
      lapply(seq_along(h_columns), function(i) dot(c(h_columns[[i]], y[i]), wj))
    })
  } else {
    nu <- ((1 - scalar(lambda)) * basis$mu + lambda)^alpha
    k <- length(basis$mu)
    w <- as_list(as_mpfr(as_list(nu)[rep(seq_len(k), times = q)]) * as_mpfr(projected))
    v_rows <- big_rows(basis$vectors)
    lapply(seq_len(q), function(j) {
      wj <- w[(j - 1) * k + seq_len(k)]
      lapply(v_rows, dot, wj)
    })
  }
}

reference_log_determinant <- function(basis, inputs, lambda) {
  log_cor <- if (basis$n < basis$p) {
    sum(log(lambda + big_c(basis$n, lambda) * basis$sigma2)) +
      (basis$p - length(basis$sigma2)) * log(scalar(lambda))
  } else {
    sum(log((1 - scalar(lambda)) * basis$mu + lambda))
  }
  Rmpfr::asNumeric(sum(log(inputs$vstar)) + log_cor)
}

# The solve and the log-determinant again, through a 256-bit Cholesky factor.
reference_by_cholesky <- function(basis, inputs, lambda) {
  n <- basis$n
  p <- basis$p
  z <- inputs$columns[[inputs$index$solve]]
  if (n < p) {
    c <- big_c(n, lambda)
    k <- big_map(basis$gram, function(g) c * g)
    diagonal <- seq.int(1, by = n + 1, length.out = n)
    k$v[diagonal] <- as_list(as_mpfr(k$v[diagonal]) + lambda)
    u <- big_cholesky(k)
    w <- cholesky_solve(u, lapply(big_rows(basis$b), dot, z))
    y <- (as_mpfr(z) - c * as_mpfr(lapply(big_columns(basis$b), dot, w))) / lambda
    log_cor <- (p - n) * log(scalar(lambda)) + 2 * sum(log(as_mpfr(u$v[diagonal])))
  } else {
    r <- big_map(basis$r, function(r) (1 - scalar(lambda)) * r)
    diagonal <- seq.int(1, by = p + 1, length.out = p)
    r$v[diagonal] <- as_list(as_mpfr(r$v[diagonal]) + lambda)
    u <- big_cholesky(r)
    y <- as_mpfr(cholesky_solve(u, z))
    log_cor <- 2 * sum(log(as_mpfr(u$v[diagonal])))
  }
  list(solve = Rmpfr::asNumeric(y * inputs$dinv),
       logdet = Rmpfr::asNumeric(sum(log(inputs$vstar)) + log_cor))
}

# Every answer's reference for one data set, lambda_var and lambda, in doubles, with the
# reciprocal condition number (2-norm) of the matrix the package factorises, in 256 bits.
reference_answers <- function(ds, basis, inputs, lambda) {
  dinv <- inputs$dinv
  index <- inputs$index
  inverse <- reference_power(basis, inputs, lambda, -1, seq_along(inputs$columns))
  # With lambda_var = 1, D = I: nothing to scale.
  if (all(to_double(as_list(dinv)) == 1)) dinv <- NULL
  as_vector <- function(column, scale = NULL) {
    if (is.null(scale)) return(to_double(column))
    to_double(as_list(as_mpfr(column) * scale))
  }
  precision <- vapply(index$precision, function(j) as_vector(inverse[[j]], dinv), numeric(ds$p))
  rows <- inputs$columns[index$rows]
  mahalanobis <- vapply(seq_along(rows), function(i) {
    Rmpfr::asNumeric(as_mpfr(list(dot(rows[[i]], inverse[[index$rows[i]]]))))
  }, numeric(1))
  whiten <- t(vapply(reference_power(basis, inputs, lambda, -1/2, index$rows), as_vector,
                     numeric(ds$p)))
  if (length(index$rows) == 1) whiten <- matrix(whiten, 1)
  out <- list(solve = as_vector(inverse[[index$solve]], dinv), precision = precision,
              logdet = reference_log_determinant(basis, inputs, lambda),
              mahalanobis = mahalanobis, whiten = whiten,
              "power(-1)" = as_vector(inverse[[index$b]]),
              "power(-1/2)" = as_vector(reference_power(basis, inputs, lambda, -1/2, index$b)[[1]]),
              "power(1/2)" = as_vector(reference_power(basis, inputs, lambda, 1/2, index$b)[[1]]))
  if (basis$n < basis$p) {
    out$rcond_true <- lambda / Rmpfr::asNumeric(lambda + big_c(basis$n, lambda) * max(basis$sigma2))
  } else {
    nu <- Rmpfr::asNumeric((1 - scalar(lambda)) * basis$mu + lambda)
    out$rcond_true <- min(nu) / max(nu)
  }
  if (lambda %in% check_lambdas) {
    cholesky <- reference_by_cholesky(basis, inputs, lambda)
    out$route_difference <- c(solve = relative_error(cholesky$solve, out$solve),
                              logdet = abs(cholesky$logdet - out$logdet))
  }
  out
}

# The references of every data set, from the cache where it holds them for the same data.
sweep_references <- function(datasets, cache) {
  stored <- if (file.exists(cache)) readRDS(cache) else list()
  changed <- FALSE
  for (ds in datasets) {
    lambda_vars <- lambda_vars_for(ds)
    held <- stored[[ds$id]]
    if (!is.null(held) && identical(held$x, ds$x) && identical(held$newdata, ds$newdata) &&
        identical(held$b, ds$b) && all(as.character(lambda_vars) %in% names(held$answers))) {
      next
    }
    if (is.null(mpfr_class)) load_rmpfr()
    started <- proc.time()[["elapsed"]]
    basis <- reference_basis(ds)
    answers <- list()
    for (lambda_var in lambda_vars) {
      inputs <- reference_inputs(ds, basis, lambda_var)
      answers[[as.character(lambda_var)]] <- lapply(lambdas, function(lambda) {
        reference_answers(ds, basis, inputs, lambda)
      })
    }
    stored[[ds$id]] <- list(x = ds$x, newdata = ds$newdata, b = ds$b, answers = answers,
                            rounds = basis$rounds)
    changed <- TRUE
    cat(sprintf("  references for %-28s %6.1f s (%d rounds of refinement)\n", ds$id,
                proc.time()[["elapsed"]] - started, basis$rounds))
    saveRDS(stored, cache)
  }
  stored
}

# ---- The package's answers -------------------------------------------------------------------

attempt_answer <- function(expr) {
  tryCatch(list(value = expr), error = function(e) list(error = conditionMessage(e)))
}

# Each answer of the fit, or `only` one of them.
package_answers <- function(ds, lambda, lambda_var, only = answer_names) {
  fit <- veltrum::shrinkage(ds$x, lambda = lambda, lambda_var = lambda_var, target = 1,
                            groups = ds$groups)
  calls <- c(list(solve = quote(unname(solve(fit, ds$b))),
                  precision = quote(unname(veltrum::precision_shrink(fit)[, ds$columns, drop = FALSE])),
                  logdet = quote(as.numeric(determinant(fit)$modulus)),
                  mahalanobis = quote(unname(veltrum::mahalanobis_shrink(fit, ds$newdata,
                                                                         ds$new_groups))),
                  whiten = quote(unname(veltrum::whiten_shrink(fit, ds$newdata, ds$new_groups)))),
             stats::setNames(lapply(powers, function(alpha) {
               bquote(unname(veltrum::cor_shrink_power(fit, ds$b, .(alpha))))
             }), answer_names[6:8]))
  lapply(calls[only], function(call) attempt_answer(eval(call)))
}

# ---- The same answers, unjudged -----------------------------------------------------------

# The package's answers with its judgement of their accuracy switched off: judge_accuracy() is
# replaced, for these calls alone, by one that keeps the estimate it is given and refuses
# nothing. So a refusal is judged needed or not by the answer the package would have given, and
# the estimate it would have refused it by is kept beside it. A matrix whose factorisation fails
# still has no answer (NA).
unjudged_answers <- function(ds, lambda, lambda_var) {
  ns <- asNamespace("veltrum")
  judge <- get("judge_accuracy", ns)
  kept <- new.env()
  unlockBinding("judge_accuracy", ns)
  assign("judge_accuracy", function(fit, estimate, what, rcond) {
    kept$estimate <- max(kept$estimate, estimate)
    kept$rcond <- rcond
    invisible()
  }, ns)
  on.exit({
    assign("judge_accuracy", judge, ns)
    lockBinding("judge_accuracy", ns)
  })
  out <- list()
  for (answer in answer_names) {
    kept$estimate <- -Inf
    kept$rcond <- NA
    result <- package_answers(ds, lambda, lambda_var, only = answer)[[answer]]
    out[[answer]] <- list(value = if (is.null(result$error)) result$value else NA,
                          estimate = if (is.finite(kept$estimate)) kept$estimate else NA,
                          rcond = kept$rcond)
  }
  out
}

# ---- Errors and the table --------------------------------------------------------------------

relative_error <- function(value, reference) {
  if (length(value) != length(reference) || !all(is.finite(value))) return(Inf)
  max(abs(value - reference)) / max(abs(reference))
}

answer_error <- function(answer, value, reference) {
  if (answer == "logdet") {
    if (length(value) != 1 || !is.finite(value)) Inf else abs(value - reference)
  } else {
    relative_error(value, reference)
  }
}

# The reason a refusal gives, shortly: its estimated error and the reciprocal condition number
# of the matrix factorised, or that the factorisation failed.
refusal_reason <- function(message) {
  found <- regmatches(message, regexec(
    "error is estimated at about ([^,]+), above [^,]+, from the reciprocal condition number of the (n x n|p x p) matrix it is computed through, about ([0-9.e+-]+|Inf|NaN|0)",
    message))[[1]]
  if (length(found) == 4) return(sprintf("estimated %s, rcond of %s %s", found[2], found[3], found[4]))
  if (grepl("not positive definite in doubles", message)) return("not positive definite")
  message
}

is_refusal <- function(message) grepl("would be inaccurate in double precision", message)

case_rows <- function(ds, lambda, lambda_var, reference, blas) {
  given <- package_answers(ds, lambda, lambda_var)
  unjudged <- unjudged_answers(ds, lambda, lambda_var)
  rows <- lapply(answer_names, function(answer) {
    result <- given[[answer]]
    answered <- is.null(result$error)
    status <- if (answered) "answered" else if (is_refusal(result$error)) "refused" else "error"
    plain <- unjudged[[answer]]
    data.frame(blas = blas, n = ds$n, p = ds$p, kind = ds$kind, location = ds$location,
               lambda = lambda, lambda_var = lambda_var, answer = answer, status = status,
               reason = if (answered) "" else refusal_reason(result$error),
               error = if (answered) answer_error(answer, result$value, reference[[answer]]) else NA,
               unjudged_error = answer_error(answer, plain$value, reference[[answer]]),
               estimate = plain$estimate, rcond = plain$rcond,
               rcond_true = reference$rcond_true, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# One verdict per row: "ok" (answered, within the tolerance), "wrong" (answered, beyond it: a
# silent wrong answer), "needed" (refused where the unjudged answer would be beyond it),
# "unneeded" (refused where it would have been within it), or "error".
verdicts <- function(table) {
  ifelse(table$status == "answered", ifelse(table$error <= tolerance, "ok", "wrong"),
         ifelse(table$status == "refused",
                ifelse(table$unjudged_error > tolerance, "needed", "unneeded"), "error"))
}

sweep_table <- function(datasets, references, blas) {
  rows <- list()
  for (ds in datasets) {
    held <- references[[ds$id]]
    for (lambda_var in lambda_vars_for(ds)) {
      for (i in seq_along(lambdas)) {
        rows[[length(rows) + 1]] <- case_rows(ds, lambdas[i], lambda_var,
                                              held$answers[[as.character(lambda_var)]][[i]], blas)
      }
    }
  }
  table <- do.call(rbind, rows)
  table$verdict <- verdicts(table)
  table
}

# ---- The summary -----------------------------------------------------------------------------

print_summary <- function(table, references) {
  counts <- table(factor(table$answer, answer_names),
                  factor(table$verdict, c("ok", "wrong", "needed", "unneeded", "error")))
  counts <- cbind(counts, total = rowSums(counts))
  counts <- rbind(counts, all = colSums(counts))
  cat(sprintf("\nBLAS %s: tolerance %g; ok = answered within it, wrong = answered beyond it",
              table$blas[1], tolerance),
      "(silent), needed / unneeded = refused where the unjudged answer would be beyond /",
      "within it\n")
  print(counts)
  route <- ifelse(table$n < table$p, "n < p", "n >= p")
  cat("\nthe same by route and location\n")
  print(stats::ftable(table(route = route, location = table$location,
                            verdict = factor(table$verdict, colnames(counts)[1:5]))))
  refused <- sum(table$status == "refused")
  cat(sprintf("refusals unneeded: %d of %d (%.1f %%)\n", sum(table$verdict == "unneeded"), refused,
              if (refused) 100 * sum(table$verdict == "unneeded") / refused else 0))
  show <- function(rows, what) {
    rows <- rows[, c("n", "p", "kind", "location", "lambda", "lambda_var", "answer", what,
                     "estimate", "rcond", "rcond_true")]
    rows[[what]] <- signif(rows[[what]], 2)
    rows$estimate <- signif(rows$estimate, 2)
    rows$rcond <- signif(rows$rcond, 2)
    rows$rcond_true <- signif(rows$rcond_true, 2)
    print(rows, row.names = FALSE)
  }
  wrong <- table[table$verdict == "wrong", ]
  cat(sprintf("\nsilent wrong answers: %d; the worst 25\n", nrow(wrong)))
  if (nrow(wrong)) show(utils::head(wrong[order(-wrong$error), ], 25), "error")
  unneeded <- table[table$verdict == "unneeded", ]
  cat(sprintf("\nunneeded refusals: %d; the 40 with the smallest unjudged error\n", nrow(unneeded)))
  if (nrow(unneeded)) show(utils::head(unneeded[order(unneeded$unjudged_error), ], 40), "unjudged_error")
  errors <- table[table$verdict == "error", ]
  if (nrow(errors)) {
    cat("\nother errors\n")
    print(unique(errors[, c("n", "p", "kind", "answer", "reason")]), row.names = FALSE)
  }
  near <- table[!is.na(table$estimate) & table$estimate > 1e-9 & table$estimate < 1e-2, ]
  cat("\nthe unjudged error against the estimate, near the tolerance (estimates 1e-9 to 1e-2)\n")
  print(t(sapply(split(near$unjudged_error / near$estimate, near$answer), stats::quantile,
                 c(0, 0.1, 0.5, 0.9, 1), na.rm = TRUE)), digits = 2)
  routes <- do.call(rbind, lapply(references, function(held) {
    do.call(rbind, lapply(held$answers, function(per_lambda) {
      do.call(rbind, lapply(per_lambda, function(a) a$route_difference))
    }))
  }))
  cat(sprintf(paste("the two 256-bit routes (eigen, Cholesky) at lambda %s: largest difference",
                    "%.2g in the solve, %.2g in the log-determinant\n"),
              paste(format(check_lambdas), collapse = " and "), max(routes[, "solve"]),
              max(routes[, "logdet"])))
}

# ---- The lean fixture ------------------------------------------------------------------------

# The cases that discriminate, for tests/testthat/test-accuracy.R: those once answered wrongly (through
# the n x n or the p x p factor, at location 0 and at 1e8, the determinant of centred data, the
# powers and the whitening, which refuse nothing), those refused where the answer would have
# been within the tolerance, and two answered well throughout. Every answer of each case is kept.
fixture_cases <- list(
  list(n = 10, p = 40, kind = "normal", location = 1e8, lambda = 1e-14, lambda_var = 1),
  list(n = 10, p = 40, kind = "normal", location = 1e8, lambda = 1e-15, lambda_var = 0),
  list(n = 20, p = 100, kind = "normal", location = 0, lambda = 1e-12, lambda_var = 1),
  list(n = 6, p = 15, kind = "collinear", location = 0, lambda = 1e-12, lambda_var = 1),
  list(n = 6, p = 15, kind = "collinear", location = 1e8, lambda = 1e-6, lambda_var = 1),
  list(n = 30, p = 6, kind = "collinear", location = 0, lambda = 1e-14, lambda_var = 1),
  list(n = 30, p = 6, kind = "duplicated", location = 1e8, lambda = 1e-13, lambda_var = 1),
  list(n = 30, p = 6, kind = "duplicated", location = 0, lambda = 1e-16, lambda_var = 1),
  list(n = 50, p = 20, kind = "duplicated", location = 0, lambda = 1e-10, lambda_var = 1),
  list(n = 10, p = 40, kind = "normal", location = 0, lambda = 1e-15, lambda_var = 1),
  list(n = 10, p = 40, kind = "normal", location = 0, lambda = 1e-8, lambda_var = 1),
  list(n = 50, p = 20, kind = "normal", location = 1e8, lambda = 1e-10, lambda_var = 0)
)
# The precision matrix is compared on this many of its first columns in the fixture.
fixture_precision_columns <- 8

# Each case's data, lambdas and references in doubles, and the verdicts of the package measured
# on exactly what the fixture holds, as the sweep judges them.
write_fixture <- function(path, references, blas) {
  cases <- lapply(fixture_cases, function(case) {
    ds <- make_dataset(case$n, case$p, case$kind, case$location)
    held <- references[[ds$id]]
    if (is.null(held)) stop("no reference for the fixture's case ", ds$id)
    reference <- held$answers[[as.character(case$lambda_var)]][[match(case$lambda, lambdas)]]
    ds$columns <- seq_len(min(ds$p, fixture_precision_columns))
    reference$precision <- reference$precision[, ds$columns, drop = FALSE]
    today <- case_rows(ds, case$lambda, case$lambda_var, reference, blas)
    reference <- reference[answer_names]
    today$verdict <- verdicts(today)
    list(id = sprintf("%s, lambda %g, lambda_var %g", ds$id, case$lambda, case$lambda_var),
         x = ds$x, newdata = ds$newdata, b = ds$b, columns = ds$columns, lambda = case$lambda,
         lambda_var = case$lambda_var, target = 1, reference = reference,
         today = today[, c("answer", "status", "reason", "error", "unjudged_error", "verdict")])
  })
  saveRDS(list(tolerance = tolerance, blas = blas, cases = cases), path, compress = "xz")
  cat(sprintf("\nwrote the lean fixture, %d cases, to %s (%d bytes); today's verdicts there:\n",
              length(cases), path, file.size(path)))
  verdict_table <- t(vapply(cases, function(case) case$today$verdict, character(length(answer_names))))
  dimnames(verdict_table) <- list(vapply(cases, `[[`, "", "id"), answer_names)
  print(verdict_table, quote = FALSE)
}

# ---- The run ---------------------------------------------------------------------------------

main <- function(args = commandArgs(trailingOnly = TRUE)) {
  options(width = 150)
  options <- sweep_options(args)
  started <- proc.time()[["elapsed"]]
  datasets <- sweep_datasets(options$shapes)
  cat(sprintf("%d data sets, %d lambdas; references (cache %s)\n", length(datasets),
              length(lambdas), options$cache))
  references <- sweep_references(datasets, options$cache)
  referenced <- proc.time()[["elapsed"]]
  library(veltrum, lib.loc = options$lib)
  cat(sprintf("veltrum %s from %s; BLAS %s (%s)\n", utils::packageVersion("veltrum"),
              dirname(system.file(package = "veltrum")), options$blas, extSoftVersion()[["BLAS"]]))
  table <- sweep_table(datasets, references, options$blas)
  utils::write.csv(table, options$csv, row.names = FALSE)
  print_summary(table, references)
  if (!is.na(options$fixture)) write_fixture(options$fixture, references, options$blas)
  finished <- proc.time()[["elapsed"]]
  cat(sprintf("\n%d rows written to %s; references %.1f s, answers %.1f s\n", nrow(table),
              options$csv, referenced - started, finished - referenced))
}

if (sys.nframe() == 0) main()
