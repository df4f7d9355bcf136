# The fit as a model object of R's own kind: its call and update(), print() and summary(), the
# accessors, as.matrix() and its guard, and the generics that have no meaning for it.

test_that("a fit keeps its call, and update() fits again from the caller's data", {
  x <- covariance_data(31, 20, 6)
  fit <- shrinkage(x)
  expect_identical(getCall(fit), quote(shrinkage(x = x)))
  expect_identical(update(fit, lambda = 0.3), shrinkage(x, lambda = 0.3))
  expect_identical(update(fit, x = x[1:12, ]), shrinkage(x[1:12, ]))
  # Data that only the caller's function holds.
  refit <- function() {
    rows <- x[3:18, ]
    update(shrinkage(rows, lambda_var = 0.2), lambda_var = NULL)
  }
  expect_identical(getCall(refit()), quote(shrinkage(x = rows)))
  expect_identical(cov_shrink(refit()), cov_shrink(x[3:18, ]))
  # A call that holds its data is shown in a few lines, not whole.
  big <- do.call("shrinkage", list(matrix(rnorm(20 * 2000), 20)))
  shown <- capture.output(print(big))
  expect_identical(shown[7], "...")
  expect_length(shown, 13)
})

test_that("print(), format() and str() show the fit, summary() what it is made of", {
  x <- covariance_data(32, 15, 40)
  w <- c(0, runif(14))
  fit <- shrinkage(x, weights = w, lambda_var = 0.25)
  expect_identical(capture.output(print(fit, digits = 3)), format(fit, digits = 3))
  expect_match(format(fit, digits = 3)[6],
               sprintf("lambda +%s +estimated by the cross-products",
                       format(intensities(fit)[["lambda"]], digits = 3)))
  expect_false(identical(format(fit, digits = 3), format(fit, digits = 7)))
  expect_length(capture.output(str(fit)), 1)
  expect_match(capture.output(str(fit)), "^ Shrinkage fit of 14 rows used of 40 variables: lambda ")
  expect_match(capture.output(str(list(a = fit)))[2], "^ \\$ a: Shrinkage fit of 14 rows")

  s <- summary(fit)
  expect_s3_class(s, "summary.veltrum_shrinkage")
  kept <- w[w > 0]
  expect_equal(s$n_effective, sum(kept)^2 / sum(kept^2), tolerance = 1e-14)
  expect_identical(s[c("n", "p", "n_used", "lambda_method", "lambda_var_method", "target_method",
                       "factorised")],
                   list(n = 15L, p = 40L, n_used = 14L, lambda_method = "crossprod",
                        lambda_var_method = "given", target_method = "median",
                        factorised = c(13L, 13L)))
  expect_identical(unname(c(s$lambda, s$lambda_var)), unname(intensities(fit)))
  # For n < p the matrix factorised is K_1, whose eigenvalues are lambda + (1 - lambda) times
  # the n - 1 largest of the sample correlation matrix: its 1-norm condition is within a
  # factor n - 1 of that 2-norm one.
  e <- eigen(stats::cov.wt(x, wt = w, cor = TRUE)$cor, symmetric = TRUE, only.values = TRUE)
  k <- s$lambda + (1 - s$lambda) * e$values[1:13]
  expect_gte(s$rcond, min(k) / max(k) / 13)
  expect_lte(s$rcond, min(k) / max(k) * 13)
  printed <- capture.output(print(s, digits = 4))
  expect_identical(printed[1:3],
                   c("", "Call:", "shrinkage(x = x, weights = w, lambda_var = 0.25)"))
  expect_match(printed, "effective observations +[0-9.]+ +\\(sum w\\)\\^2 / sum w\\^2",
               all = FALSE)
  expect_match(printed, sprintf("matrix factorised +K_1, 13 x 13, reciprocal condition number %s",
                                format(s$rcond, digits = 4)), all = FALSE)

  # With n >= p, R* itself, whose condition base R computes exactly.
  tall <- shrinkage(x[, 1:6], lambda = 0.1)
  r <- stats::cov2cor(unclass(cov_shrink(tall)))
  expect_equal(summary(tall)$rcond, 1 / (norm(r, "1") * norm(solve(r), "1")), tolerance = 1e-10)
  expect_identical(summary(tall)[c("lambda_method", "factorised")],
                   list(lambda_method = "given", factorised = c(6L, 6L)))
  # No inverse, or none needed: what stands in the condition's place.
  none <- summary(shrinkage(x, lambda = 0))
  expect_identical(none$rcond, NA_real_)
  expect_match(none$no_inverse, "lambda = 0 leaves the sample covariance matrix")
  expect_match(capture.output(print(none)), "K_1, 14 x 14, no inverse:", all = FALSE)
  identity <- summary(shrinkage(x, lambda = 1))
  expect_null(identity$factorised)
  expect_match(capture.output(print(identity)), "nothing: with lambda = 1, R\\* is the identity",
               all = FALSE)
})

test_that("the accessors give what the fit holds, and coef() says what to call instead", {
  x <- covariance_data(33, 25, 5)
  w <- runif(25)
  fit <- shrinkage(x, weights = w, target = 2)
  expect_equal(location(fit), colSums(w * x) / sum(w), tolerance = 1e-14)
  expect_named(location(fit), colnames(x))
  s <- cov_shrink(x, w, target = 2)
  expect_identical(intensities(fit), c(lambda = attr(s, "lambda"),
                                       lambda_var = attr(s, "lambda_var")))
  expect_identical(variable.names(fit), colnames(x))
  expect_null(variable.names(shrinkage(unname(x))))
  expect_identical(as.matrix(fit), cov_shrink(fit))
  expect_identical(nobs(fit), 25L)
  expect_error(coef(fit), "no coefficients: location\\(\\) gives its location, var_shrink\\(\\)")
  expect_error(location(x), "'fit' must be a fit from shrinkage\\(\\), not a matrix")
  expect_error(intensities(unclass(fit)), "'fit' must be a fit from shrinkage\\(\\), not a list")
  ll <- logLik(fit, x[1:5, ])
  expect_identical(c(AIC(ll), BIC(ll)), c(NA_real_, NA_real_))
})

test_that("as.matrix() refuses a matrix above the limit, and says how large it would be", {
  set.seed(34)
  fit <- shrinkage(matrix(rnorm(10 * 2000), 10), lambda = 0.5)
  old <- options(veltrum.max_matrix_gb = 0.01)
  on.exit(options(old))
  expect_error(as.matrix(fit),
               paste("as.matrix\\(\\) of the fit would be its 2000 x 2000 covariance matrix of",
                     "0.0298 GB, above the 0.01 GB .* cov_shrink\\(fit, columns = \\) a block"))
  options(veltrum.max_matrix_gb = 0.03)
  expect_identical(dim(as.matrix(fit)), c(2000L, 2000L))
  for (limit in list("2", -1, NA, c(1, 2))) {
    options(veltrum.max_matrix_gb = limit)
    expect_error(as.matrix(fit), "veltrum.max_matrix_gb\\) must be a single number above 0")
  }
})
