# One route on simulated data, in a process of its own; prints "seconds peak allocations": the
# time of the call (the fastest of four where one takes less than 2 s), its peak resident memory
# above what was resident when it began, in MB, and the number of vectors of n x p doubles or
# more that it allocates (bench/measure.R); with VELTRUM_BENCH_ALLOCATIONS set, also where each
# was allocated, on standard error.
#   Rscript bench/r_covariance.R ROUTE N P [K]
# ROUTE is one of the names below. K is the number of columns of the right-hand side B.
suppressPackageStartupMessages(library(veltrum))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "measure.R"))

args <- commandArgs(trailingOnly = TRUE)
route <- args[1]
n <- as.integer(args[2])
p <- as.integer(args[3])
k <- if (length(args) > 3) as.integer(args[4]) else 0L

# Five blocks of correlated variables plus noise, as in the demo.
set.seed(1)
factors <- matrix(rnorm(n * 5), n)
x <- factors[, rep(1:5, length.out = p)] * 0.6 + matrix(rnorm(n * p), n)
b <- matrix(rnorm(p * k), p, k)
rm(factors)

# S*^-1 B for given intensities in plain R, through the same Woodbury identity as
# cov_shrink_solve() (equal weights): Z the standardised columns, B = Z / sqrt(n), R = h1 B'B,
# K = lambda I + c B B' with c = h1 (1 - lambda), F = U^-T B for K = U'U, and
# S*^-1 y = D^-1 (y / D - c F'(F (y / D))) / lambda, D the square roots of the shrunk variances.
plain_woodbury_solve <- function(x, b, lambda, lambda_var) {
  n <- nrow(x)
  h1 <- n / (n - 1)
  xc <- sweep(x, 2, colMeans(x))
  v <- colSums(xc^2) / (n - 1)
  bz <- sweep(xc, 2, sqrt(n * v), "/")
  rm(xc)
  c <- h1 * (1 - lambda)
  k <- c * tcrossprod(bz)
  diag(k) <- diag(k) + lambda
  f <- backsolve(chol(k), bz, transpose = TRUE)
  rm(bz)
  d <- sqrt(lambda_var * stats::median(v) + (1 - lambda_var) * v)
  y <- b / d
  (y - c * crossprod(f, f %*% y)) / lambda / d
}

routes <- list(
  corlambda = function() corlambda(x),
  varlambda = function() varlambda(x),
  cor_shrink = function() cor_shrink(x),
  cov_shrink = function() cov_shrink(x),
  precision_shrink = function() precision_shrink(x),
  pcor_shrink = function() pcor_shrink(x),
  solve_cov_shrink = function() solve(cov_shrink(x)),
  solve_both_given = function() cov_shrink_solve(x, b, lambda = 0.5, lambda_var = 0.5),
  plain_woodbury = function() plain_woodbury_solve(x, b, 0.5, 0.5),
  solve_given = function() cov_shrink_solve(x, b, lambda = 0.5),
  solve_estimated = function() cov_shrink_solve(x, b)
)
call <- routes[[route]]
if (is.null(call)) stop("unknown route: ", route)

# The first call is profiled; a short one is timed three times more, each after a collection.
first <- profile_call(call, 8 * n * p)
best <- first$seconds
for (i in seq_len(if (best < 2) 3 else 0)) {
  invisible(gc())
  best <- min(best, system.time(call())[["elapsed"]])
}
cat(sprintf("%.3f %.0f %d\n", best, first$peak_mb, length(first$allocations)))
if (nzchar(Sys.getenv("VELTRUM_BENCH_ALLOCATIONS"))) writeLines(first$allocations, stderr())
