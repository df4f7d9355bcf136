# The main job: lambda on real data shipped with R, and on a simulated wide data set.
suppressPackageStartupMessages(library(veltrum))

timed <- function(label, expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("%-44s lambda = %.10f   (%.3f s)\n", label, value, t))
}

cat("Real data (datasets package)\n")
timed("correlations, longley (16 x 7)", corlambda(longley))
timed("variances,    longley (16 x 7)", varlambda(longley))
timed("correlations, mtcars (32 x 11)", corlambda(mtcars))
timed("correlations, mtcars weighted by wt", corlambda(mtcars, weights = mtcars$wt))
timed("variances,    iris (150 x 4)", varlambda(iris[, 1:4]))

n <- 100
p <- 5000
set.seed(2026)
# Five blocks of correlated variables plus noise.
factors <- matrix(rnorm(n * 5), n)
x <- factors[, rep(1:5, length.out = p)] * 0.6 + matrix(rnorm(n * p), n)
cat(sprintf("\nSimulated wide data (%d x %d, %.1e pairs)\n", n, p, p * (p - 1) / 2))
timed(sprintf("correlations, simulated (%d x %d)", n, p), corlambda(x))
timed(sprintf("variances,    simulated (%d x %d)", n, p), varlambda(x))
