# The main job: lambda on real data shipped with R and on a simulated wide data set, then one
# fit of each, what it printed, and the answers it gave, with how long each took.
suppressPackageStartupMessages(library(veltrum))

timed <- function(label, expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("%-44s lambda = %.10f   (%.3f s)\n", label, value, t))
}

# Runs `expr`, and says what it gave (`show` of the value) and how long it took.
answer <- function(label, expr, show = function(v) format(v, digits = 6)) {
  t <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("  %-40s %-34s (%.3f s)\n", label, paste(show(value), collapse = " "), t))
  invisible(value)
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
simulate <- function(rows) {
  factors <- matrix(rnorm(rows * 5), rows)
  factors[, rep(1:5, length.out = p)] * 0.6 + matrix(rnorm(rows * p), rows)
}
x <- simulate(n)
cat(sprintf("\nSimulated wide data (%d x %d, %.1e pairs)\n", n, p, p * (p - 1) / 2))
timed(sprintf("correlations, simulated (%d x %d)", n, p), corlambda(x))
timed(sprintf("variances,    simulated (%d x %d)", n, p), varlambda(x))

range_of <- function(v) sprintf("%.4g to %.4g", min(v), max(v))

cat("\nOne fit of mtcars, then its answers\n")
fit <- answer("fit <- shrinkage(mtcars)", shrinkage(mtcars), show = function(v) "")
print(fit)
answer("determinant(fit)$modulus", determinant(fit)$modulus)
answer("mahalanobis_shrink(fit), 32 rows", mahalanobis_shrink(fit), show = range_of)
answer("logLik(fit)", logLik(fit))
answer("pcor_shrink(fit)['mpg', 'wt']", pcor_shrink(fit)["mpg", "wt"])

held_out <- simulate(200)
cat(sprintf("\nOne fit of the simulated data (%d x %d), then its answers, none of them %d x %d\n",
            n, p, p, p))
fit <- answer("fit <- shrinkage(x)", shrinkage(x), show = function(v) "")
print(fit)
answer("determinant(fit)$modulus", determinant(fit)$modulus)
answer("mahalanobis_shrink(fit, 200 new rows)", mahalanobis_shrink(fit, held_out),
       show = range_of)
answer("logLik(fit, 200 new rows)", logLik(fit, held_out))
answer("whiten_shrink(fit, 200 new rows)", whiten_shrink(fit, held_out),
       show = function(w) sprintf("a %d x %d matrix", nrow(w), ncol(w)))
answer("solve(fit, rep(1, p))", solve(fit, rep(1, p)), show = range_of)
answer("corlambda(fit), not estimated again", corlambda(fit))
