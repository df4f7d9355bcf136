# The covariance estimates against their plain-R construction: D R* D from cov.wt() and the
# reference intensities, its inverse from solve(), the partial correlations from cov2cor().

reference_pcor <- function(omega) {
  r <- -stats::cov2cor(omega)
  diag(r) <- 1
  r
}

set.seed(8)
covariance_cases <- list(
  "n < p" = list(x = covariance_data(1, 12, 30)),
  "n < p, weighted" = list(x = covariance_data(2, 15, 40), weights = runif(15)),
  "n > p" = list(x = covariance_data(3, 60, 8)),
  "n > p, weighted" = list(x = covariance_data(4, 40, 9), weights = rep(1:4, 10)),
  "n = p, weighted" = list(x = covariance_data(5, 20, 20), weights = runif(20)),
  "n = p + 1" = list(x = covariance_data(6, 21, 20)),
  "n < p, given" = list(x = covariance_data(7, 10, 25), lambda = 0.2, lambda_var = 0.7,
                        target = 3),
  "n > p, weighted, given" = list(x = covariance_data(8, 50, 6), weights = runif(50),
                                  lambda = 0.05, lambda_var = 0, target = 0),
  "one column" = list(x = covariance_data(9, 10, 1))
)

test_that("each estimate equals its plain-R construction", {
  for (label in names(covariance_cases)) {
    case <- covariance_cases[[label]]
    x <- case$x
    w <- case$weights
    args <- list(x = x, weights = w, lambda = case$lambda, lambda_var = case$lambda_var,
                 target = case$target)
    expected <- reference_cov_shrink(x, w, case$lambda, case$lambda_var, case$target)
    s <- do.call(cov_shrink, args)
    expect_equal(s, expected, tolerance = 1e-12, ignore_attr = TRUE, label = label)
    expect_identical(dimnames(s), list(colnames(x), colnames(x)), label = label)
    expect_true(isSymmetric(unclass(s), tol = 0), label = label)
    expect_identical(attr(s, "lambda"), case$lambda %||% as.vector(corlambda(x, w)), label = label)
    expect_identical(attr(s, "lambda_var"), case$lambda_var %||% varlambda(x, w, case$target),
                     label = label)
    v <- var_shrink(x, w, target = case$target, lambda = case$lambda_var)
    expect_identical(c(diag(s)), c(v), label = label)

    omega <- do.call(precision_shrink, args)
    expected_omega <- solve(expected)
    expect_equal(omega, expected_omega, tolerance = 1e-10, ignore_attr = TRUE, label = label)
    expect_true(isSymmetric(unclass(omega), tol = 0), label = label)
    expect_identical(attributes(omega)[c("lambda", "lambda_var", "target")],
                     attributes(s)[c("lambda", "lambda_var", "target")], label = label)
    expect_identical(dimnames(omega), dimnames(s), label = label)

    pcor <- do.call(pcor_shrink, args[1:3])
    expect_equal(pcor, reference_pcor(expected_omega), tolerance = 1e-10, ignore_attr = TRUE,
                 label = label)
    expect_identical(unname(diag(pcor)), rep(1, ncol(x)), label = label)
    expect_identical(attr(pcor, "lambda"), attr(s, "lambda"), label = label)

    b <- cbind(first = rnorm(ncol(x)), second = seq_len(ncol(x)), third = 1)
    y <- do.call(cov_shrink_solve, c(args, list(b = b)))
    expect_equal(y, expected_omega %*% b, tolerance = 1e-10, ignore_attr = TRUE, label = label)
    expect_equal(y, unclass(omega) %*% b, tolerance = 1e-10, ignore_attr = TRUE, label = label)
    expect_identical(dimnames(y), list(colnames(x), colnames(b)), label = label)
    expect_identical(attr(y, "lambda_var"), attr(s, "lambda_var"), label = label)
    # Given lambda, the solve builds its factor from the columns by another route: the same bits.
    if (is.null(case$lambda)) {
      given <- do.call(cov_shrink_solve,
                       utils::modifyList(args, list(b = b, lambda = attr(y, "lambda"))))
      expect_identical(given, y, label = label)
    }
    vector <- do.call(cov_shrink_solve, c(args, list(b = b[, 1])))
    expect_equal(unname(vector), unname(y[, 1]), tolerance = 1e-14, ignore_attr = TRUE,
                 label = label)
    expect_identical(names(vector), colnames(x), label = label)
  }
})

test_that("a block of columns is the block of the whole matrix, by number or by name", {
  blocks <- list(cor_shrink = cor_shrink, cov_shrink = cov_shrink,
                 precision_shrink = precision_shrink, pcor_shrink = pcor_shrink)
  cases <- c(covariance_cases, list("n < p, lambda 1" = list(x = covariance_data(17, 8, 20),
                                                             lambda = 1, lambda_var = 0.5)))
  for (label in names(cases)) {
    case <- cases[[label]]
    x <- case$x
    p <- ncol(x)
    fit <- shrinkage(x, case$weights, case$lambda, case$lambda_var, case$target)
    # Out of order, the last column among them.
    j <- unique(c(p, if (p > 1) c(3, 1, p %/% 2)))
    for (name in names(blocks)) {
      f <- blocks[[name]]
      whole <- f(fit)
      block <- f(fit, columns = j)
      what <- paste(label, name)
      expect_equal(unclass(block), unclass(whole)[j, j, drop = FALSE], tolerance = 1e-12,
                   ignore_attr = TRUE, label = what)
      expect_identical(dimnames(block), dimnames(whole[j, j, drop = FALSE]), label = what)
      expect_identical(attributes(block)[-(1:2)], attributes(whole)[-(1:2)], label = what)
      expect_identical(f(fit, columns = colnames(x)[j]), block, label = what)
      expect_identical(f(fit, columns = as.double(j)), block, label = what)
      args <- list(x = x, weights = case$weights, lambda = case$lambda, columns = j)
      if (name %in% c("cov_shrink", "precision_shrink")) {
        args <- c(args, list(lambda_var = case$lambda_var, target = case$target))
      }
      expect_identical(do.call(f, args), block, label = what)
    }
  }
})

test_that("a block is had without the p x p matrix, too large for any memory", {
  # 8 rows of 100000 columns: the whole matrix would take 80 GB.
  set.seed(18)
  p <- 100000
  fit <- shrinkage(matrix(rnorm(8 * p), 8), lambda = 0.4, lambda_var = 0.2)
  j <- c(p, 1, 5)
  # Its columns j are S*^-1 times the unit columns.
  units <- matrix(0, p, 3)
  units[cbind(j, 1:3)] <- 1
  expect_equal(unclass(precision_shrink(fit, columns = j)), solve(fit, units)[j, ],
               tolerance = 1e-12, ignore_attr = TRUE)
  omega <- unclass(precision_shrink(fit, columns = j))
  expect_equal(unclass(pcor_shrink(fit, columns = j)), -stats::cov2cor(omega) + 2 * diag(3),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(diag(cov_shrink(fit, columns = j)), var_shrink(fit)[j])
})

test_that("columns that are not the data's are refused, before anything is estimated", {
  x <- covariance_data(19, 12, 5)
  fit <- shrinkage(x)
  cases <- list(
    list(0, "'columns' must be whole numbers from 1 to 5, the number of columns, not 0"),
    list(6, "from 1 to 5, the number of columns, not 6"),
    list(-1, "not -1"),
    list(2.5, "not 2.5"),
    list(c(1, NA), "'columns' must not contain NA"),
    list(NA, "'columns' must not contain NA"),
    list(c(2, 4, 2), "'columns' must give each column once: 2 is given more than once"),
    list(c("v2", "v2"), "'v2' is given more than once"),
    list("v9", "'columns' must name columns of the data: there is no column 'v9'"),
    list(c(TRUE, FALSE), "not a logical of length 2: which\\(\\) gives the numbers"),
    list(list(1), "'columns' must be column numbers or names, not a list"),
    list(factor("v1"), "'columns' must be column numbers or names, not a factor")
  )
  for (case in cases) {
    for (f in list(cor_shrink, cov_shrink, precision_shrink, pcor_shrink)) {
      expect_error(f(fit, columns = case[[1]]), case[[2]], label = deparse(case[[1]]))
    }
    expect_error(cor_shrink(x, columns = case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  expect_error(pcor_shrink(unname(x), columns = "v1"),
               "'columns' are names, and the columns have none")
  # Before anything about the data, which a constant column would otherwise be refused for.
  for (f in list(cor_shrink, cov_shrink, precision_shrink, pcor_shrink)) {
    expect_error(f(cbind(x, v6 = 1), columns = 7), "from 1 to 6, the number of columns, not 7")
  }
  expect_error(cov_shrink(cbind(x, v1 = 1), columns = "v1"),
               "'columns' names column 'v1', a name that 2 columns have: give their numbers")
  expect_identical(dim(precision_shrink(fit, columns = integer(0))), c(0L, 0L))
})

test_that("a data frame, integer b and no b columns are taken as they are", {
  x <- covariance_data(10, 15, 4)
  expect_identical(cov_shrink(as.data.frame(x)), cov_shrink(x))
  expect_identical(cov_shrink_solve(x, 1:4), cov_shrink_solve(x, c(1, 2, 3, 4)))
  y <- cov_shrink_solve(x, matrix(0, 4, 0))
  expect_identical(dim(y), c(4L, 0L))
})

test_that("lambda 0 gives the sample estimates, lambda 1 the targets exactly", {
  x <- covariance_data(11, 40, 6)
  w <- runif(40)
  sample_cov <- stats::cov.wt(x, wt = w)$cov
  expect_equal(cov_shrink(x, w, lambda = 0, lambda_var = 0), sample_cov, tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(precision_shrink(x, w, lambda = 0, lambda_var = 0), solve(sample_cov),
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(pcor_shrink(x, w, lambda = 0), reference_pcor(solve(sample_cov)),
               tolerance = 1e-10, ignore_attr = TRUE)

  b <- matrix(rnorm(12), 6)
  for (shape in list(x, covariance_data(12, 5, 6))) {
    v <- var_shrink(shape, lambda = 0.4)
    p <- ncol(shape)
    expect_identical(c(cov_shrink(shape, lambda = 1, lambda_var = 0.4)), c(diag(c(v))))
    expect_identical(c(precision_shrink(shape, lambda = 1, lambda_var = 0.4)), c(diag(1 / c(v))))
    expect_identical(c(precision_shrink(shape, lambda = 1, lambda_var = 1, target = 4)),
                     c(diag(0.25, p)))
    expect_identical(c(pcor_shrink(shape, lambda = 1)), c(diag(p)))
    expect_identical(c(cov_shrink_solve(shape, b, lambda = 1, lambda_var = 1, target = 4)),
                     c(b / 4))
  }
})

test_that("no inverse is an error that says so", {
  wide <- covariance_data(13, 10, 10)
  b <- rep(1, 10)
  none <- "lambda = 0 leaves the sample covariance matrix, which has no inverse: from 10"
  expect_error(precision_shrink(wide, lambda = 0), none)
  expect_error(pcor_shrink(wide, lambda = 0), none)
  expect_error(cov_shrink_solve(wide, b, lambda = 0), none)
  expect_error(cov_shrink_solve(wide[-1, ], b, lambda = 0), "from 9 observations of 10")
  # The sample covariance matrix itself is fine.
  expect_equal(cov_shrink(wide, lambda = 0, lambda_var = 0), stats::cov(wide), tolerance = 1e-12,
               ignore_attr = TRUE)

  collinear <- covariance_data(14, 30, 4)
  collinear <- cbind(collinear, v5 = collinear[, 1] - 2 * collinear[, 2])
  singular <- "from the sample correlation matrix \\(lambda = 0\\), would be inaccurate in double"
  expect_error(precision_shrink(collinear, lambda = 0), singular)
  expect_error(pcor_shrink(collinear, lambda = 0), singular)
  expect_error(cov_shrink_solve(collinear, rep(1, 5), lambda = 0), singular)
  # The value is not matched: R under valgrind reads 1e-300 one ulp away.
  tiny <- "with lambda = [0-9.e+-]+, would be inaccurate in double precision"
  expect_error(precision_shrink(wide, lambda = 1e-300), tiny)
  expect_error(cov_shrink_solve(collinear, rep(1, 5), lambda = 1e-300), tiny)

  zero <- paste("no inverse: 10 columns are of shrunk variance 0: 'v1', 'v2', 'v3', 'v4', 'v5'",
                "and 5 more \\(lambda_var = 1, target = 0\\)")
  expect_error(precision_shrink(wide, lambda_var = 1, target = 0), zero)
  expect_error(cov_shrink_solve(wide, b, lambda_var = 1, target = 0), zero)
  expect_identical(c(cov_shrink(wide, lambda_var = 1, target = 0)), rep(0, 100))
})

test_that("a power of two scales every estimate exactly, a power of ten to rounding", {
  x <- covariance_data(15, 15, 25)
  b <- matrix(rnorm(50), 25)
  for (e in c(-500, -200, 150, 500)) {
    label <- sprintf("x * 2^%d", e)
    y <- x * 2^e
    expect_identical(c(cov_shrink(y)), c(cov_shrink(x)) * 2^(2 * e), label = label)
    expect_identical(c(precision_shrink(y)), c(precision_shrink(x)) * 2^(-2 * e), label = label)
    expect_identical(pcor_shrink(y), pcor_shrink(x), label = label)
    expect_identical(c(cov_shrink_solve(y, b)), c(cov_shrink_solve(x, b)) * 2^(-2 * e),
                     label = label)
  }
  for (e in c(-140, 140)) {
    label <- sprintf("x * 1e%d", e)
    y <- x * 10^e
    expect_equal(c(cov_shrink(y)), c(cov_shrink(x)) * 10^(2 * e), tolerance = 1e-13,
                 label = label)
    expect_equal(c(precision_shrink(y)), c(precision_shrink(x)) * 10^(-2 * e), tolerance = 1e-12,
                 label = label)
    expect_equal(c(cov_shrink_solve(y, b)), c(cov_shrink_solve(x, b)) * 10^(-2 * e),
                 tolerance = 1e-12, label = label)
  }
  expect_error(precision_shrink(x * 1e-160), "the shrunk variances are beyond double range")
})

test_that("na.rm = TRUE gives the call on the complete rows, and says how many", {
  x <- covariance_data(16, 30, 6)
  w <- runif(30)
  w[5] <- 0
  y <- x
  y[c(2, 9), 1] <- NA
  y[17, 4] <- NaN
  y[9, 6] <- NA
  y[5, 3] <- NA  # weight 0: dropped either way, and not counted
  complete <- setdiff(seq_len(30), c(2, 5, 9, 17))
  b <- seq_len(6)
  calls <- list(
    corlambda = list(corlambda), varlambda = list(varlambda, target = 2),
    cor_shrink = list(cor_shrink), var_shrink = list(var_shrink),
    cov_shrink = list(cov_shrink, lambda_var = 0.5), precision_shrink = list(precision_shrink),
    pcor_shrink = list(pcor_shrink), cov_shrink_solve = list(cov_shrink_solve, b = b)
  )
  for (name in names(calls)) {
    f <- calls[[name]][[1]]
    extra <- calls[[name]][-1]
    for (weights in list(NULL, w)) {
      label <- paste(name, if (is.null(weights)) "unweighted" else "weighted")
      got <- do.call(f, c(list(x = y, weights = weights, na.rm = TRUE), extra))
      expected <- do.call(f, c(list(x = x[complete, ], weights = weights[complete]), extra))
      expect_identical(got, structure(expected, n_used = length(complete)), label = label)
      expect_error(do.call(f, c(list(x = y, weights = weights), extra)),
                   "must not contain NA or NaN \\(na.rm = TRUE drops the rows that do\\)",
                   label = label)
    }
    # With nothing to drop, the same bits, counted; without na.rm, no count at all.
    plain <- do.call(f, c(list(x = x), extra))
    expect_identical(do.call(f, c(list(x = x, na.rm = TRUE), extra)),
                     structure(plain, n_used = 30L), label = name)
    expect_null(attr(plain, "n_used"), label = name)
  }
  # Without na.rm, lambda says only which route gave it.
  expect_named(attributes(corlambda(x)), "method")
  expect_identical(corlambda(as.data.frame(y), na.rm = TRUE), corlambda(y, na.rm = TRUE))
})

test_that("answers beyond double range are errors that say so", {
  set.seed(4)
  tiny <- matrix(rnorm(20 * 50), 20, dimnames = list(NULL, paste0("v", 1:50))) * 1e-150
  cases <- list(
    list(quote(precision_shrink(tiny, lambda = 1e-10)),
         "the precision matrix is beyond double range: the shrunk variance of column 'v1' is"),
    list(quote(cov_shrink_solve(tiny, rep(1e10, 50), lambda = 1e-10)),
         "the solution is beyond double range: some of its values are too large for doubles")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("cov_shrink_solve rejects a bad b with the reason", {
  x <- bad_input$env$x
  for (case in bad_rhs) {
    b <- eval(case[[1]])
    expect_error(cov_shrink_solve(x, b), case[[2]], label = deparse(case[[1]]))
  }
})
