set.seed(6)
wide <- matrix(rnorm(12 * 30), 12) + rnorm(12)
shrink_cases <- list(
  "longley" = list(x = longley),
  "mtcars, weighted" = list(x = mtcars, weights = mtcars$wt),
  "iris, weighted" = list(x = as.matrix(iris[, 1:4]), weights = rep(1:3, 50)),
  "wide" = list(x = wide),
  "wide, weighted" = list(x = wide, weights = c(rep(1, 6), rep(4, 6))),
  "mtcars, lambda 0.3" = list(x = mtcars, lambda = 0.3),
  "longley, weighted, lambda 0" = list(x = longley, weights = 1:16, lambda = 0),
  "wide, lambda 1" = list(x = wide, lambda = 1)
)

test_that("cor_shrink is (1 - lambda) R + lambda I, with R as cov.wt gives it", {
  for (label in names(shrink_cases)) {
    case <- shrink_cases[[label]]
    r <- cor_shrink(case$x, case$weights, case$lambda)
    expected <- reference_cor_shrink(case$x, case$weights, case$lambda)
    expect_equal(r, expected, tolerance = 1e-12, ignore_attr = TRUE, label = label)
    lambda <- case$lambda %||% as.vector(corlambda(case$x, case$weights))
    expect_identical(attr(r, "lambda"), lambda, label = label)
    expect_identical(unname(diag(r)), rep(1, ncol(case$x)), label = label)
    expect_true(isSymmetric(unclass(r), tol = 0), label = label)
  }
})

test_that("var_shrink pulls the weighted variances towards the target", {
  for (name in names(shrink_cases)) {
    case <- shrink_cases[[name]]
    for (target in list(NULL, 2.5)) {
      label <- paste0(name, ", target ", format(target))
      v <- var_shrink(case$x, case$weights, target, case$lambda)
      expected <- reference_var_shrink(case$x, case$weights, target, case$lambda)
      expect_equal(as.vector(v), as.vector(expected), tolerance = 1e-12, label = label)
      expect_equal(attr(v, "target"), attr(expected, "target"), tolerance = 1e-12, label = label)
      lambda <- if (is.null(case$lambda)) varlambda(case$x, case$weights, target) else case$lambda
      expect_identical(attr(v, "lambda"), lambda, label = label)
    }
  }
})

test_that("lambda 0 gives the sample estimates and lambda 1 the targets, exactly", {
  r <- cor_shrink(wide, lambda = 0)
  expect_identical(r[upper.tri(r)], cor_shrink(wide, lambda = 0.5)[upper.tri(r)] * 2)
  expect_identical(unclass(cor_shrink(wide, lambda = 1)), diag(30), ignore_attr = "lambda")
  v <- var_shrink(mtcars, lambda = 0)
  expect_identical(var_shrink(mtcars, target = 7, lambda = 1), rep(7, 11), ignore_attr = TRUE)
  expect_equal(as.vector(v), unname(apply(mtcars, 2, var)), tolerance = 1e-12)
})

test_that("the results carry the column names", {
  r <- cor_shrink(longley)
  expect_identical(dimnames(r), list(names(longley), names(longley)))
  expect_named(var_shrink(longley), names(longley))
  expect_null(dimnames(cor_shrink(wide)))
  expect_null(names(var_shrink(wide)))
})

test_that("a given lambda must be a single number from 0 to 1", {
  message <- "'lambda' must be a single finite number between 0 and 1"
  cases <- list(list(-0.1, message), list(1.5, message), list(-Inf, message), list(NaN, message),
                list(Inf, message), list(c(0.2, 0.3), message), list(numeric(0), message),
                list("0.5", message), list(TRUE, message), list(2, "between 0 and 1, not 2"),
                list(NA, "'lambda' is missing \\(NA\\)"), list(NA_real_, "'lambda' is missing"),
                list(1 + 2^-52, "between 0 and 1, not 1.0000000000000002$"))
  for (case in cases) {
    label <- deparse(case[[1]])
    for (f in list(cor_shrink, var_shrink, cov_shrink, precision_shrink, pcor_shrink)) {
      expect_error(f(longley, lambda = case[[1]]), case[[2]], label = label)
    }
    expect_error(cov_shrink_solve(longley, rep(1, 7), lambda = case[[1]]), case[[2]], label = label)
    var_message <- sub("'lambda'", "'lambda_var'", case[[2]])
    expect_error(cov_shrink(longley, lambda_var = case[[1]]), var_message, label = label)
    expect_error(cov_shrink_solve(longley, rep(1, 7), lambda_var = case[[1]]), var_message,
                 label = label)
  }
})

test_that("the shrunk estimates reject bad input as the intensities do", {
  # Every function that prepares the same data; b fits bad_input's two columns, and is checked
  # only after the data.
  counterparts <- list(
    corlambda = c("cor_shrink", "cov_shrink", "precision_shrink", "pcor_shrink", "cov_shrink_solve"),
    varlambda = c("var_shrink", "cov_shrink", "precision_shrink", "cov_shrink_solve")
  )
  for (case in bad_input$cases) {
    for (name in counterparts[[as.character(case[[1]][[1]])]]) {
      call <- case[[1]]
      call[[1]] <- as.name(name)
      if (name == "cov_shrink_solve") call$b <- c(1, 2)
      expect_error(eval(call, bad_input$env), case[[2]], label = deparse(call))
    }
  }
})
