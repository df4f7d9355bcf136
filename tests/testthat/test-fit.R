# The fit and its answers against their plain-R construction from the p x p cov_shrink(x):
# determinant(), mahalanobis(), the normal density written out, eigen() of R* for its powers.

fit_cases <- list(
  "n < p" = list(x = covariance_data(21, 12, 30)),
  "n < p, weighted" = list(x = covariance_data(22, 15, 40), weights = runif(15)),
  "n > p" = list(x = covariance_data(23, 60, 8)),
  "n > p, weighted, given" = list(x = covariance_data(24, 50, 6), weights = runif(50),
                                  lambda = 0.05, lambda_var = 0.3, target = 2),
  "n < p, given" = list(x = covariance_data(25, 10, 25), lambda = 0.2, lambda_var = 0.7)
)

fit_of <- function(case) {
  shrinkage(case$x, case$weights, case$lambda, case$lambda_var, case$target)
}

reference_location <- function(x, weights) {
  w <- reference_weights(weights, nrow(x))
  colSums(w * x)
}

test_that("every answer of a fit equals its plain-R construction", {
  for (label in names(fit_cases)) {
    case <- fit_cases[[label]]
    x <- case$x
    p <- ncol(x)
    fit <- fit_of(case)
    s <- unclass(cov_shrink(fit))
    m <- reference_location(x, case$weights)
    expected_s <- reference_cov_shrink(x, case$weights, case$lambda, case$lambda_var, case$target)
    expect_equal(s, expected_s, tolerance = 1e-12, ignore_attr = TRUE, label = label)
    set.seed(1)
    y <- matrix(rnorm(7 * p, 2, 3), 7, dimnames = list(paste0("r", 1:7), colnames(x)))

    expect_equal(determinant(fit), determinant(s), tolerance = 1e-12, label = label)
    expect_equal(determinant(fit, logarithm = FALSE)$modulus,
                 determinant(s, logarithm = FALSE)$modulus, tolerance = 1e-11, label = label)
    expect_equal(mahalanobis_shrink(fit, y), mahalanobis(y, m, s), tolerance = 1e-10,
                 label = label)
    expect_equal(mahalanobis_shrink(fit), unname(mahalanobis(x, m, s)), tolerance = 1e-10,
                 label = label)

    density <- vapply(seq_len(nrow(y)), function(i) {
      d <- y[i, ] - m
      -0.5 * (p * log(2 * pi) + log(det(s)) + sum(d * solve(s, d)))
    }, 0)
    ll <- logLik(fit, y)
    expect_equal(as.numeric(ll), sum(density), tolerance = 1e-10, label = label)
    expect_identical(attributes(ll)[c("df", "nobs")], list(df = NA_real_, nobs = 7L))

    r <- stats::cov2cor(s)
    b <- cbind(one = rnorm(p), two = seq_len(p))
    for (alpha in c(-1, -1 / 2, 1 / 2, 2)) {
      expect_equal(cor_shrink_power(fit, b, alpha), reference_power(r, alpha) %*% b,
                   tolerance = 1e-9, ignore_attr = TRUE, label = sprintf("%s, %g", label, alpha))
    }
    expect_identical(dimnames(cor_shrink_power(fit, b, 2)), list(colnames(x), colnames(b)))
    expect_identical(cor_shrink_power(fit, b, 0), b, ignore_attr = TRUE)

    white <- whiten_shrink(fit, y)
    # Row j of the whitened m + e_j is column j of W: W S* W' = I.
    w_fit <- t(whiten_shrink(fit, t(diag(p) + m)))
    expect_equal(w_fit %*% s %*% t(w_fit), diag(p), tolerance = 1e-10, ignore_attr = TRUE,
                 label = label)
    w_matrix <- reference_power(r, -1 / 2) %*% diag(1 / sqrt(diag(s)))
    expect_equal(white, t(w_matrix %*% (t(y) - m)), tolerance = 1e-10, ignore_attr = TRUE,
                 label = label)
    expect_identical(dimnames(white), dimnames(y))
    expect_equal(rowSums(white^2), mahalanobis_shrink(fit, y), tolerance = 1e-10, label = label)
    expect_equal(whiten_shrink(fit), t(w_matrix %*% (t(x) - m)), tolerance = 1e-10,
                 ignore_attr = TRUE, label = label)
  }
})

test_that("every function gives for a fit what it gives for the data, to the bit", {
  y <- covariance_data(26, 30, 6)
  y[c(3, 8), 2] <- NA
  cases <- c(fit_cases, list("na.rm" = list(x = y, weights = runif(30), na.rm = TRUE)))
  for (label in names(cases)) {
    case <- cases[[label]]
    na.rm <- isTRUE(case$na.rm)
    fit <- shrinkage(case$x, case$weights, case$lambda, case$lambda_var, case$target, na.rm)
    data <- list(x = case$x, weights = case$weights, na.rm = na.rm)
    both <- c(data, lambda = case$lambda, lambda_var = case$lambda_var, target = case$target)
    b <- matrix(seq_len(2 * ncol(case$x)), ncol(case$x))
    calls <- list(
      corlambda = list(corlambda, data),
      varlambda = list(varlambda, c(data, target = case$target)),
      cor_shrink = list(cor_shrink, c(data, lambda = case$lambda)),
      var_shrink = list(var_shrink, c(data, target = case$target, lambda = case$lambda_var)),
      cov_shrink = list(cov_shrink, both),
      precision_shrink = list(precision_shrink, both),
      pcor_shrink = list(pcor_shrink, c(data, lambda = case$lambda)),
      cov_shrink_solve = list(cov_shrink_solve, c(both, list(b = b)))
    )
    for (name in names(calls)) {
      f <- calls[[name]][[1]]
      extra <- if (name == "cov_shrink_solve") list(b = b)
      expect_identical(do.call(f, c(list(fit), extra)), do.call(f, calls[[name]][[2]]),
                       label = paste(label, name))
    }
    expect_identical(solve(fit), precision_shrink(fit), label = label)
    expect_identical(solve(fit, b), cov_shrink_solve(fit, b), label = label)
    expect_identical(nobs(fit), if (na.rm) 28L else nrow(case$x), label = label)
  }
  fit <- shrinkage(y, na.rm = TRUE)
  expect_length(mahalanobis_shrink(fit), 28)
  expect_identical(attr(cov_shrink(fit), "n_used"), 28L)
})

test_that("a fit is O(n p), prints what it holds, and keeps an inverse that does not exist", {
  set.seed(2)
  x <- matrix(rnorm(20 * 2000), 20)
  fit <- shrinkage(x, lambda = 0.5)
  # The standardised columns and a few vectors of p: far from one p x p matrix (32 MB).
  expect_lt(as.numeric(utils::object.size(fit)), 2 * 8 * 20 * 2000)
  printed <- capture.output(print(fit))
  expect_identical(printed[1:4], c("", "Call:", "shrinkage(x = x, lambda = 0.5)", ""))
  printed <- printed[-(1:4)]
  expect_match(printed[1], "20 observations of 2000 variables, 20 rows used")
  expect_match(printed[2], "lambda +0.5 +given: correlations towards 0")
  routes <- list(list(shrinkage(x), "estimated by the cross-products"),
                 list(shrinkage(x, method = "pairs"), "estimated by the pairs"),
                 list(shrinkage(x[, 1:10]), "estimated by the pairs"))
  for (route in routes) expect_match(capture.output(print(route[[1]]))[6], route[[2]])
  expect_match(printed[3], "lambda_var .* estimated: variances")
  expect_match(printed[4], "the median of the variances")
  expect_match(printed[5], "^  size +[0-9.]+ (Kb|Mb)$")
  size <- as.numeric(sub(" .*", "", sub("^  size +", "", printed[5])))
  unit <- if (grepl("Mb$", printed[5])) 2^20 else 2^10
  expect_equal(size * unit, as.numeric(utils::object.size(fit)), tolerance = 0.05)

  singular <- shrinkage(x, lambda = 0)
  none <- "lambda = 0 leaves the sample covariance matrix, which has no inverse"
  expect_error(solve(singular), none)
  expect_error(mahalanobis_shrink(singular), none)
  expect_error(whiten_shrink(singular), none)
  expect_identical(determinant(singular)$modulus, structure(-Inf, logarithm = TRUE))
  expect_identical(corlambda(singular), corlambda(x))
  expect_identical(cov_shrink(singular), cov_shrink(x, lambda = 0))

  identity <- shrinkage(x[, 1:50], lambda = 1, lambda_var = 1, target = 4)
  b <- matrix(rnorm(100), 50)
  expect_identical(cor_shrink_power(identity, b, -0.5), b, ignore_attr = TRUE)
  expect_equal(determinant(identity)$modulus, 50 * log(4), ignore_attr = TRUE)
  expect_equal(mahalanobis_shrink(identity, x[1:3, 1:50]),
               rowSums(sweep(x[1:3, 1:50], 2, colMeans(x[, 1:50]))^2) / 4)
})

test_that("bad new rows, and arguments given beside a fit, are errors that say why", {
  x <- covariance_data(27, 20, 4)
  fit <- shrinkage(x)
  frame <- as.data.frame(x)
  with_na <- x[1:3, ]
  with_na[2, 3] <- NA
  with_inf <- x[1:3, ]
  with_inf[3, 2] <- -Inf
  cases <- list(
    list(quote(mahalanobis_shrink(fit, x[, 1:3])), "'newdata' must have the fit's 4 columns, not 3"),
    list(quote(mahalanobis_shrink(fit, x[, 4:1])),
         "in its order: column 1 is 'v4', not 'v1'"),
    list(quote(logLik(fit, setNames(frame, c("v1", "v2", "a", "v4")))),
         "column 3 is 'a', not 'v3'"),
    list(quote(whiten_shrink(fit, with_na)),
         "'newdata' must not contain NA, NaN or infinite values: column 'v3' does"),
    list(quote(mahalanobis_shrink(fit, with_inf)), "infinite values: column 'v2' does"),
    list(quote(mahalanobis_shrink(fit, letters)), "'newdata' must be a numeric matrix or data frame"),
    list(quote(mahalanobis_shrink(x)), "'fit' must be a fit from shrinkage\\(\\), not a matrix"),
    list(quote(cor_shrink_power(fit, rep(1, 4), NA)), "'alpha' is missing"),
    list(quote(cor_shrink_power(fit, rep(1, 3), 2)), "'b' must have one value per column"),
    list(quote(cov_shrink(fit, lambda = 0.2)),
         "'lambda' cannot be given with a fit, which holds its own: give it to shrinkage"),
    list(quote(var_shrink(fit, lambda = 0.2, target = 1)), "'lambda', 'target' cannot be given"),
    list(quote(corlambda(fit, na.rm = TRUE)), "'na.rm' cannot be given with a fit"),
    list(quote(determinant(fit, logarithm = NA)), "'logarithm' must be TRUE or FALSE")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # A data frame with the fit's names, and a matrix without any, are read by position.
  expect_identical(mahalanobis_shrink(fit, frame), mahalanobis_shrink(fit, unname(x)))
  expect_identical(mahalanobis_shrink(fit, x[0, ]), numeric(0))
  # Finite values whose sums overflow are no error: rows that far away are at distance Inf.
  far <- x[1:3, ]
  far[1:2, 3] <- .Machine$double.xmax
  expect_identical(is.infinite(mahalanobis_shrink(fit, far)), c(TRUE, TRUE, FALSE))
})

test_that("distances and whitening of many new rows agree across the tiles they are taken in", {
  # 300 rows of 1100 columns: three tiles of rows and three of columns, the last of each short.
  x <- covariance_data(28, 12, 1100)
  w <- runif(12)
  fit <- shrinkage(x, weights = w, lambda = 0.3)
  y <- matrix(rnorm(300 * 1100, 2, 3), 300)
  m <- reference_location(x, w)
  s <- unclass(cov_shrink(fit))
  d2 <- mahalanobis_shrink(fit, y)
  expect_equal(d2, mahalanobis(y, m, s), tolerance = 1e-10)
  white <- whiten_shrink(fit, y)
  u <- (t(y) - m) / sqrt(diag(s))
  expect_equal(white, t(cor_shrink_power(fit, u, -1 / 2)), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(rowSums(white^2), d2, tolerance = 1e-10)
})

test_that("an edited fit is refused, not trusted", {
  set.seed(7)
  x <- matrix(rnorm(10 * 30), 10)
  fit <- shrinkage(x, lambda = 0.3)
  edits <- list(
    list(function(f) { f$lambda <- 0.5; f }, "its lambda is not the one its factorisation"),
    list(function(f) { f$factor <- NULL; f }, "its factorisation is missing"),
    list(function(f) { f$lambda_var <- 0.1; f }, "its lambda_var or target is not the one"),
    list(function(f) { f$target <- 3; f }, "its lambda_var or target is not the one"),
    list(function(f) { f$cor$b <- f$cor$b[-1, ]; f }, "standardised columns do not match"),
    list(function(f) { f$location <- f$location[-1]; f }, "do not match"),
    list(function(f) { f$lambda <- "0.3"; f }, "its lambda is not a number from 0 to 1"),
    list(function(f) { f$n_used <- NULL; f }, "its number of rows used is not a count")
  )
  answers <- list(cov_shrink, whiten_shrink, function(f) solve(f, rep(1, 30)), determinant,
                  var_shrink, function(f) mahalanobis_shrink(f, x))
  for (edit in edits) {
    edited <- edit[[1]](fit)
    for (answer in answers) {
      expect_error(answer(edited), paste0("is not a fit as shrinkage\\(\\) made it: .*", edit[[2]],
                                          ".*fit the data again, with shrinkage\\(\\)"))
    }
  }
  expect_error(cov_shrink(unclass(fit)), "'x' must be a numeric matrix or data frame")
  expect_error(whiten_shrink(unclass(fit)), "'fit' must be a fit from shrinkage\\(\\), not a list")
})

test_that("answers beyond double range are Inf or an error that says so, on both routes", {
  set.seed(8)
  x <- matrix(rnorm(10 * 30), 10)
  wide <- shrinkage(x, lambda = 0.3)
  tall <- shrinkage(x[, 1:5], lambda = 0.3)
  far <- matrix(1e154, 2, 30)
  expect_identical(mahalanobis_shrink(wide, far), c(Inf, Inf))
  expect_identical(mahalanobis_shrink(tall, far[, 1:5]), c(Inf, Inf))
  expect_identical(as.numeric(logLik(wide, far)), -Inf)
  for (alpha in c(1e6, -1e6, 1e300, -1e300)) {
    expect_error(cor_shrink_power(wide, rep(1, 30), alpha), "is beyond double range")
    expect_error(cor_shrink_power(tall, rep(1, 5), alpha), "is beyond double range")
  }
  # The determinant of the sample correlation matrix with no more rows than columns, n = p too.
  expect_identical(determinant(shrinkage(x[, 1:10], lambda = 0))$modulus,
                   structure(-Inf, logarithm = TRUE))
})

test_that("one new row may be a vector, and row names come through every answer alike", {
  x <- covariance_data(29, 20, 5)
  # n >= p, n < p (one row through the n x n factor), and R* = I.
  for (fit in list(shrinkage(x), shrinkage(x[1:4, ], lambda = 0.5), shrinkage(x, lambda = 1))) {
    row <- x[7, ]
    one <- x[7, , drop = FALSE]
    rownames(one) <- NULL
    expect_identical(mahalanobis_shrink(fit, row), mahalanobis_shrink(fit, one))
    expect_identical(mahalanobis_shrink(fit, unname(row)), mahalanobis_shrink(fit, one))
    expect_identical(logLik(fit, row), logLik(fit, one))
    expect_identical(whiten_shrink(fit, row), whiten_shrink(fit, one)[1, ])
    expect_named(whiten_shrink(fit, row), colnames(x))
  }
  expect_error(mahalanobis_shrink(fit, x[7, 1:4]),
               "'newdata' given as one row must have the fit's 5 values, not 4")
  expect_error(whiten_shrink(fit, setNames(x[7, ], letters[1:5])), "column 1 is 'a', not 'v1'")
  expect_error(mahalanobis_shrink(fit, c(1, 2, NA, 4, 5)), "NaN or infinite values: column 3 does")

  named <- x[1:3, ]
  rownames(named) <- c("a", "b", "c")
  frame <- as.data.frame(named)
  for (rows in list(named, frame)) {
    expect_named(mahalanobis_shrink(fit, rows), c("a", "b", "c"))
    expect_identical(rownames(whiten_shrink(fit, rows)), c("a", "b", "c"))
    expect_identical(names(mahalanobis_shrink(fit, rows)), names(stats::mahalanobis(rows, 1:5,
                                                                                  diag(5))))
  }
  # The automatic row names of a data frame are none, as as.matrix() has them.
  expect_null(names(mahalanobis_shrink(fit, as.data.frame(x[1:3, ]))))
  expect_null(rownames(whiten_shrink(fit, as.data.frame(x[1:3, ]))))
})
