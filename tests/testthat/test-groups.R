# Grouped fits and discriminant analysis against their plain-R construction: group means, the
# pooled within-group covariance with h1 = 1 / (1 - sum_g S_g / W_g), both intensities with
# h3 = sum w^2 h1^3, and every answer through the p x p matrix those give.

grouped_reference <- function(x, groups, weights = NULL, lambda = NULL, lambda_var = NULL,
                              target = NULL) {
  groups <- droplevels(factor(groups))
  w <- reference_weights(weights, nrow(x))
  means <- t(vapply(levels(groups), function(k) {
    i <- groups == k
    colSums(w[i] * x[i, , drop = FALSE]) / sum(w[i])
  }, numeric(ncol(x))))
  xc <- x - means[groups, , drop = FALSE]
  group_weights <- tapply(w, groups, sum)
  h1 <- 1 / (1 - sum(tapply(w^2, groups, sum) / group_weights))
  h3 <- sum(w^2) * h1^3
  v <- h1 * colSums(w * xc^2)
  z <- sweep(xc, 2, sqrt(v), "/")
  if (is.null(lambda)) {
    sums <- reference_pair_sums(z, w, h1, h3)
    lambda <- min(1, sums[["numerator"]] / sums[["denominator"]])
  }
  if (is.null(target)) target <- stats::median(v)
  if (is.null(lambda_var)) {
    squares <- xc^2
    m <- colSums(w * squares)
    lambda_var <- min(1, h3 * sum(colSums(w * sweep(squares, 2, m)^2)) / sum((v - target)^2))
  }
  r <- (1 - lambda) * h1 * crossprod(z * sqrt(w))
  diag(r) <- 1
  shrunk <- lambda_var * target + (1 - lambda_var) * v
  list(means = means, weights = group_weights / sum(group_weights), lambda = lambda,
       lambda_var = lambda_var, v = v, s = r * sqrt(outer(shrunk, shrunk)))
}

# Columns correlated within blocks, groups shifted apart in some of them.
grouped_data <- function(seed, n, p, k, offset = 0) {
  set.seed(seed)
  groups <- factor(sample(letters[seq_len(k)], n, replace = TRUE), levels = letters[seq_len(k)])
  # Every group has at least two rows.
  groups[seq_len(2 * k)] <- rep(letters[seq_len(k)], 2)
  x <- matrix(rnorm(n * p), n) %*% matrix(runif(p * p, -0.3, 1), p)
  x <- x + outer(as.integer(groups), seq_len(p) %% 3) + offset
  colnames(x) <- paste0("v", seq_len(p))
  list(x = x, groups = groups, offset = offset)
}

group_cases <- list(
  "n < p, 3 groups" = c(grouped_data(31, 14, 30, 3)),
  "n < p, 4 groups, weighted" = c(grouped_data(32, 18, 40, 4), list(weights = runif(18))),
  "n > p, 2 groups" = c(grouped_data(33, 60, 7, 2)),
  "n > p, 5 groups, weighted, given" = c(grouped_data(34, 40, 6, 5),
                                         list(weights = runif(40), lambda = 0.1, lambda_var = 0.4,
                                              target = 2)),
  "n < p, far from 0" = c(grouped_data(35, 12, 25, 3, offset = 1e8)),
  "n < p, given" = c(grouped_data(36, 11, 20, 2), list(lambda = 0.3, lambda_var = 0.6))
)

group_fit <- function(case, ...) {
  shrinkage(case$x, case$weights, case$lambda, case$lambda_var, case$target, groups = case$groups,
            ...)
}

test_that("a grouped fit and every answer of it equal their plain-R construction", {
  for (label in names(group_cases)) {
    case <- group_cases[[label]]
    p <- ncol(case$x)
    fit <- group_fit(case)
    # Data far from 0 are compared about 0, where plain R keeps their digits: x - 1e8 is exact.
    x <- case$x - case$offset
    ref <- grouped_reference(x, case$groups, case$weights, case$lambda, case$lambda_var,
                             case$target)
    expect_equal(location(fit), ref$means + case$offset, tolerance = 1e-13, label = label)
    expect_equal(fit$lambda, ref$lambda, tolerance = 1e-12, label = label)
    expect_equal(fit$lambda_var, ref$lambda_var, tolerance = 1e-12, label = label)
    if (is.null(case$lambda)) {
      for (method in c("pairs", "crossprod")) {
        expect_equal(as.vector(corlambda(group_fit(case, method = method))), ref$lambda,
                     tolerance = 1e-12, label = paste(label, method))
      }
    }
    s <- unclass(cov_shrink(fit))
    expect_equal(s, ref$s, tolerance = 1e-12, ignore_attr = TRUE, label = label)
    expect_equal(unclass(precision_shrink(fit)), solve(ref$s), tolerance = 1e-9,
                 ignore_attr = TRUE, label = label)
    expect_equal(unclass(pcor_shrink(fit)), -cov2cor(solve(ref$s)) + 2 * diag(p),
                 tolerance = 1e-9, ignore_attr = TRUE, label = label)
    expect_equal(determinant(fit), determinant(ref$s), tolerance = 1e-11, label = label)
    b <- cbind(rnorm(p), seq_len(p))
    expect_equal(solve(fit, b), solve(ref$s, b), tolerance = 1e-9, ignore_attr = TRUE,
                 label = label)
    r <- stats::cov2cor(ref$s)
    for (alpha in c(-1 / 2, 1 / 2)) {
      expect_equal(cor_shrink_power(fit, b, alpha), reference_power(r, alpha) %*% b,
                   tolerance = 1e-9, ignore_attr = TRUE, label = paste(label, alpha))
    }

    new <- case$x[1:5, ] + rnorm(5 * p)
    rownames(new) <- paste0("r", 1:5)
    y <- new - case$offset
    g <- rev(case$groups[1:5])
    to_own <- vapply(1:5, function(i) mahalanobis(y[i, ], ref$means[g[i], ], ref$s), 0)
    expect_equal(mahalanobis_shrink(fit, new, g), stats::setNames(to_own, rownames(y)),
                 tolerance = 1e-9, label = label)
    expect_equal(mahalanobis_shrink(fit, new, as.character(g)), mahalanobis_shrink(fit, new, g))
    to_each <- vapply(levels(case$groups), function(k) mahalanobis(y, ref$means[k, ], ref$s),
                      numeric(5))
    expect_equal(mahalanobis_shrink(fit, new), to_each, tolerance = 1e-9, label = label)
    fitted <- x - ref$means[case$groups, ]
    expect_equal(mahalanobis_shrink(fit), mahalanobis(fitted, rep(0, p), ref$s),
                 tolerance = 1e-9, ignore_attr = TRUE, label = label)
    ll <- logLik(fit, new, g)
    expect_equal(as.numeric(ll), sum(-0.5 * (p * log(2 * pi) + log(det(ref$s)) + to_own)),
                 tolerance = 1e-10, label = label)
    whitening <- reference_power(r, -1 / 2) %*% diag(1 / sqrt(diag(ref$s)))
    expect_equal(whiten_shrink(fit, new, g), t(whitening %*% t(y - ref$means[g, ])),
                 tolerance = 1e-9, ignore_attr = TRUE, label = label)
    expect_equal(whiten_shrink(fit), t(whitening %*% t(fitted)), tolerance = 1e-9,
                 ignore_attr = TRUE, label = label)
  }
})

test_that("the rows dropped take their groups with them, and one group is no grouping", {
  case <- group_cases[["n < p, 4 groups, weighted"]]
  weights <- case$weights
  weights[c(2, 9)] <- 0
  x <- case$x
  x[5, 3] <- NA
  fit <- shrinkage(x, weights, groups = case$groups, na.rm = TRUE)
  kept <- -c(2, 5, 9)
  expect_equal(cov_shrink(fit),
               cov_shrink(shrinkage(case$x[kept, ], case$weights[kept],
                                    groups = case$groups[kept])), ignore_attr = "n_used")
  expect_identical(nobs(fit), 15L)
  expect_identical(attr(cov_shrink(fit), "n_used"), 15L)

  x <- covariance_data(37, 12, 20)
  one <- shrinkage(x, groups = rep("all", 12))
  plain <- shrinkage(x)
  expect_identical(dimnames(location(one)), list("all", colnames(x)))
  expect_equal(location(one)[1, ], location(plain), tolerance = 1e-14)
  for (answer in list(cov_shrink, precision_shrink, determinant, mahalanobis_shrink)) {
    expect_equal(answer(one), answer(plain), tolerance = 1e-12)
  }
  expect_equal(mahalanobis_shrink(one, x[1:3, ], rep("all", 3)), mahalanobis_shrink(plain, x[1:3, ]),
               tolerance = 1e-12)
  # One group is every row's class; its direction, S*^-1 0, is exactly 0, not an inaccurate solve.
  expect_identical(predict(one, x[1:2, ], type = "posterior"), matrix(1, 2, 1, dimnames = list(NULL, "all")))
  expect_identical(solve(plain, rep(0, 20)), stats::setNames(rep(0, 20), colnames(x)),
                   ignore_attr = TRUE)
})

test_that("predict() is linear discriminant analysis with the fit's own covariance matrix", {
  for (label in c("n > p, 2 groups", "n > p, 5 groups, weighted, given", "n < p, 3 groups")) {
    case <- group_cases[[label]]
    fit <- group_fit(case)
    s <- unclass(cov_shrink(fit))
    means <- location(fit)
    y <- rbind(case$x[1:4, ], colMeans(case$x) + 0.5)
    rownames(y) <- paste0("r", 1:5)
    lda <- function(rows, prior) {
      a <- solve(s, t(means))
      rows %*% a - matrix(colSums(t(means) * a) / 2 - log(prior), nrow(rows), nrow(means),
                          byrow = TRUE)
    }
    prior <- fit$groups$weights
    scores <- lda(y, prior)
    tolerance <- 1e-10
    expect_equal(predict(fit, y, type = "scores"), scores, tolerance = tolerance,
                 ignore_attr = TRUE, label = label)
    expect_identical(dimnames(predict(fit, y, type = "scores")), list(rownames(y), levels(case$groups)))
    posterior <- exp(scores - apply(scores, 1, max))
    posterior <- posterior / rowSums(posterior)
    expect_equal(predict(fit, y, type = "posterior"), posterior, tolerance = 1e-10,
                 ignore_attr = TRUE, label = label)
    expect_identical(predict(fit, y),
                     stats::setNames(factor(levels(case$groups)[max.col(scores, "first")],
                                            levels(case$groups)), rownames(y)))
    expect_equal(predict(fit, type = "scores"), lda(case$x[case$weights %||% TRUE > 0, ], prior),
                 tolerance = tolerance, ignore_attr = TRUE, label = label)
    uniform <- rep(1, nlevels(case$groups))
    expect_equal(predict(fit, y, type = "posterior", prior = uniform),
                 predict(fit, y, type = "posterior", prior = stats::setNames(2 * uniform,
                                                                             rev(levels(case$groups)))))
  }
  # Far from 0, x' S*^-1 mu_k cancels away the digits that tell the groups apart; the rows centred
  # on the mean keep them: the same posterior as the same data about 0, to the digits the offset
  # leaves of them.
  case <- group_cases[["n < p, far from 0"]]
  about_zero <- case$x - 1e8
  y <- case$x[1:4, ] + 0.3
  expect_equal(predict(group_fit(case), y, type = "posterior"),
               predict(shrinkage(about_zero, groups = case$groups), y - 1e8, type = "posterior"),
               tolerance = 1e-6)

  # For n < p the directions come from the n x n solve: the same as the p x p matrix gives.
  set.seed(5)
  groups <- factor(rep(c("x", "y"), 15))
  x <- matrix(rnorm(30 * 3000), 30)
  x[groups == "y", 1:40] <- x[groups == "y", 1:40] + 1.5
  fit <- shrinkage(x, groups = groups, lambda = 0.4, lambda_var = 0.2)
  new <- matrix(rnorm(6 * 3000), 6)
  new[4:6, 1:40] <- new[4:6, 1:40] + 1.5
  a <- solve(fit, t(location(fit)))
  scores <- new %*% a - matrix(colSums(t(location(fit)) * a) / 2 - log(c(0.5, 0.5)), 6, 2,
                               byrow = TRUE)
  expect_equal(predict(fit, new, type = "scores"), scores, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(as.character(predict(fit, new)), rep(c("x", "y"), each = 3))
})

test_that("bad groups, priors and types are errors that say what to do", {
  case <- group_cases[["n > p, 2 groups"]]
  x <- case$x
  g <- case$groups
  fit <- shrinkage(x, groups = g)
  plain <- shrinkage(x)
  cases <- list(
    list(quote(shrinkage(x, groups = replace(g, 3, NA))),
         "'groups' must not contain NA: row 3 has none"),
    list(quote(shrinkage(x, groups = g[-1])),
         "'groups' must have one value per row of 'x' \\(60\\), not 59"),
    list(quote(shrinkage(x, groups = as.list(g))), "'groups' must be a factor or a vector"),
    list(quote(shrinkage(x[1:5, ], groups = c(1, 2, 3, 4, 4))),
         "at least 6 rows of positive weight for 4 groups .*, not 5"),
    list(quote(shrinkage(x[1:6, ], weights = c(1, 1e-3, 1, 1e-3, 1, 1), groups = c(1, 1, 2, 2, 3, 3))),
         "at least 1.5 effective observations beyond the groups' means"),
    list(quote(shrinkage(cbind(x, step = as.integer(g)), groups = g)),
         "column 'step' is constant within every group"),
    list(quote(shrinkage(fit, groups = g)), "'groups' cannot be given with a fit"),
    list(quote(mahalanobis_shrink(fit, x[1:2, ], c("a", "z"))),
         "'groups' must hold the fit's groups \\('a', 'b'\\): row 2 is in 'z'"),
    list(quote(mahalanobis_shrink(fit, x[1:2, ], "a")),
         "one value per row of 'newdata' \\(2\\), not 1"),
    list(quote(mahalanobis_shrink(fit, groups = g)), "'groups' is for the rows of 'newdata'"),
    list(quote(logLik(fit, x[1:2, ])), "'groups' must give the group of each row of 'newdata'"),
    list(quote(whiten_shrink(fit, x[1:2, ])), "'groups' must give the group of each row"),
    list(quote(mahalanobis_shrink(plain, x[1:2, ], c("a", "b"))),
         "'groups' cannot be given for a fit without groups"),
    list(quote(predict(plain, x)), "this fit has none. For the distances from its location"),
    list(quote(predict(fit, x, prior = c(1, 0))), "'prior' must hold positive finite numbers"),
    list(quote(predict(fit, x, prior = 1)), "'prior' must have one value per group \\(2: 'a', 'b'\\)"),
    list(quote(predict(fit, x, prior = c(a = 1, c = 1))), "its names must be the fit's groups"),
    list(quote(predict(fit, x, type = "response")),
         "'type' must be one of \"class\", \"posterior\", \"scores\", not \"response\"")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))

  three <- factor(g, levels = c("a", "b", "c"))
  expect_warning(dropped <- shrinkage(x, groups = three), "group 'c' has no row of positive weight")
  expect_identical(rownames(dropped$location), c("a", "b"))
  expect_warning(shrinkage(x, weights = as.integer(g == "a"), groups = g), "group 'b' has no row")
})

test_that("the grouped estimators are as unbiased as the one-group ones of as many residual rows", {
  skip_under_valgrind()
  # n = 20 rows in K = 5 groups shifted apart, independent normal columns: Var(v_j) = 2 sigma_j^4
  # / (n - K) and Var(r_jk) = 1 / (n - K) exactly, and the numerators, for equal weights, carry the
  # one-group estimators' bias at n - K + 1 rows, (n - K - 1) / (n - K) = 0.933; h3 = sum w^2
  # h1_lib h1^2 would give (n - K - 1) / (n - 1) = 0.737, and the one-group h1 for the
  # variances would leave them at (n - K) / (n - 1) = 0.79 of the truth.
  set.seed(11)
  n <- 20
  k <- 5
  p <- 6
  sd <- c(0.5, 0.8, 1, 1.3, 1.6, 2)
  groups <- factor(rep(seq_len(k), length.out = n))
  replications <- 300
  v <- var_numerator <- cor_numerator <- matrix(0, replications, 1)
  variances <- matrix(0, replications, p)
  for (i in seq_len(replications)) {
    x <- sweep(matrix(rnorm(n * p), n), 2, sd, "*") + 3 * as.integer(groups)
    fit <- shrinkage(x, groups = groups)
    variances[i, ] <- fit$var$v
    var_numerator[i] <- fit$lambda_var * sum((fit$var$v - fit$target)^2)
    sums <- veltrum:::cor_sums_crossprod(fit$cor$b, fit$cor$w)
    cor_numerator[i] <- sums$numerator * fit$cor$groups$ratio^3
  }
  expect_equal(mean(colMeans(variances) / sd^2), 1, tolerance = 0.03)
  expected <- (n - k - 1) / (n - k)
  expect_equal(mean(var_numerator) / sum(2 * sd^4 / (n - k)), expected, tolerance = 0.06)
  expect_equal(mean(cor_numerator) / (choose(p, 2) / (n - k)), expected, tolerance = 0.06)
})

test_that("print() and summary() of a grouped fit name its groups", {
  fit <- shrinkage(iris[, 1:4], groups = iris$Species)
  expect_match(format(fit), "groups +3 +pooled within: setosa, versicolor, virginica", all = FALSE)
  x <- matrix(rnorm(20 * 30), 20)
  expect_match(capture.output(summary(shrinkage(x, groups = rep(1:4, 5)))),
               "K_1, 16 x 16", all = FALSE, fixed = TRUE)
})
