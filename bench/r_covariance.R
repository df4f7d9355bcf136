# One call of one route on simulated data, in a process of its own so that its peak resident
# memory can be read from outside (bench/r_covariance.sh); prints the seconds the call took.
#   Rscript bench/r_covariance.R ROUTE N P [K]
# ROUTE is one of the names below; "input" builds the data and calls nothing. K is the number of
# columns of the right-hand side B. Sizes up to p = 5000 print the fastest of three calls, each
# after a collection; larger ones, one call.
suppressPackageStartupMessages(library(veltrum))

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

routes <- list(
  input = function() NULL,
  corlambda = function() corlambda(x),
  cor_shrink = function() cor_shrink(x),
  cov_shrink = function() cov_shrink(x),
  precision_shrink = function() precision_shrink(x),
  pcor_shrink = function() pcor_shrink(x),
  solve_cov_shrink = function() solve(cov_shrink(x)),
  solve_given = function() cov_shrink_solve(x, b, lambda = 0.5),
  solve_estimated = function() cov_shrink_solve(x, b)
)
call <- routes[[route]]
if (is.null(call)) stop("unknown route: ", route)

best <- Inf
for (i in seq_len(if (p <= 5000) 3 else 1)) {
  invisible(gc())
  seconds <- system.time(value <- call())[["elapsed"]]
  best <- min(best, seconds)
  rm(value)
}
cat(sprintf("%.3f\n", best))
