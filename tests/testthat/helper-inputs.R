# Bad calls of corlambda() and varlambda(), each with the message it must raise; the shrunk
# estimates are held to the same list. The calls are evaluated in `env`, which holds the data.
bad_input <- local({
  x <- matrix(sin(1:20), 10)
  colnames(x) <- c("a", "b")
  with_na <- x
  with_na[3, 2] <- NA
  with_inf <- x
  with_inf[1, 1] <- Inf
  constant <- cbind(x, c = 5)
  cases <- list(
    list(quote(corlambda(letters)), "'x' must be a numeric matrix or data frame"),
    list(quote(corlambda(1:10)), "'x' must be a numeric matrix or data frame"),
    list(quote(corlambda(matrix("a", 3, 3))), "not a character matrix"),
    list(quote(corlambda(data.frame(a = 1:3, b = letters[1:3]))), "column 'b' is of class 'character'"),
    list(quote(corlambda(list(1, 2))), "'x' must be a numeric matrix"),
    list(quote(corlambda(with_na)), "column 'b' does"),
    list(quote(varlambda(with_inf)), "column 'a' does"),
    list(quote(corlambda(x[1, , drop = FALSE])),
         "at least 3 rows \\(observations\\), not 1: lambda is not estimable from fewer"),
    list(quote(varlambda(x[1:2, ])), "at least 3 rows \\(observations\\), not 2"),
    list(quote(varlambda(x[, 0])), "at least 1 column"),
    list(quote(corlambda(constant)), "column 'c' is constant"),
    list(quote(corlambda(cbind(constant, d = 1, e = 0))), "columns 'c', 'd' and 'e' are constant"),
    list(quote(corlambda(cbind(x, matrix(1:7, 10, 7, byrow = TRUE)))),
         "7 columns are constant: 3, 4, 5, 6, 7 and 2 more"),
    list(quote(corlambda(x, weights = 1:3)), "'weights' must have one value per row of 'x' \\(10\\), not 3"),
    list(quote(corlambda(x, weights = c(-1, rep(1, 9)))), "'weights' must not be negative"),
    list(quote(varlambda(x, weights = rep(0, 10))), "positive weight to at least 3 observations, not 0"),
    list(quote(varlambda(x, weights = c(1, rep(0, 9)))), "positive weight to at least 3"),
    list(quote(corlambda(x, weights = c(0, 2, 0, 0, 5, 0, 0, 0, 0, 0))),
         "positive weight to at least 3 observations, not 2: lambda is not estimable from fewer"),
    list(quote(corlambda(x, weights = c(1, 1e-300, 1e-300, rep(0, 7)))), "almost\\) all the weight on one"),
    list(quote(corlambda(x, weights = c(NA, rep(1, 9)))), "'weights' must not contain NA"),
    list(quote(corlambda(x, weights = letters[1:10])), "'weights' must be a numeric vector"),
    list(quote(varlambda(x, target = NA)), "'target' is missing \\(NA\\)"),
    list(quote(varlambda(x, target = -1)), "'target' must be 0 or more \\(it is a variance\\), not -1$"),
    list(quote(varlambda(x, target = -2^-10)), "'target' must be 0 or more .*, not -0.0009765625$"),
    list(quote(varlambda(x, target = c(1, 2))), "'target' must be a single finite number"),
    list(quote(varlambda(x, target = "1")), "'target' must be a single finite number"),
    list(quote(corlambda(NULL)), "'x' must be a numeric matrix or data frame .* not NULL"),
    list(quote(corlambda(factor(1:10))), "'x' must be .* not a factor"),
    list(quote(varlambda(data.frame(a = 1:3, f = factor(c(1, 2, 1))))), "column 'f' is of class 'factor'"),
    list(quote(corlambda(data.frame(a = 1:3, l = I(list(1, 2, 3))))), "column 'l' is of class"),
    list(quote(varlambda(matrix(TRUE, 3, 3))), "not a logical matrix"),
    list(quote(corlambda(matrix(1i, 3, 3))), "not a complex matrix"),
    list(quote(corlambda(array(1:8, c(2, 2, 2)))), "'x' must be a numeric matrix"),
    list(quote(corlambda(matrix(numeric(0), 0, 0))), "at least 3 rows \\(observations\\), not 0"),
    list(quote(varlambda(data.frame())), "at least 3 rows \\(observations\\), not 0"),
    list(quote(varlambda(mtcars[, 0])), "at least 1 column"),
    list(quote(corlambda(structure(list(a = 1:4, b = 1:3), class = "data.frame", row.names = 1:4))),
         "columns are not all of the same length"),
    list(quote(corlambda(matrix(NA_real_, 3, 3))), "column 1 does"),
    list(quote(corlambda(cbind(x, d = NaN))), "column 'd' does"),
    list(quote(varlambda(cbind(x, tiny = x[, 1] * 1e-300, huge = x[, 2] * 1e300))),
         "column 'tiny' is about 1e-300 and column 'huge' about 1e\\+300, and no one power of two"),
    list(quote(varlambda(cbind(a = x[, 1] * 1e-140, b = x[, 2] * 1e-5))),
         "column 'a' is about 1e-140 and column 'b' about 1e-5,"),
    list(quote(corlambda(x, weights = numeric(0))), "one value per row of 'x' \\(10\\), not 0"),
    list(quote(corlambda(x, weights = list(1))), "'weights' must be a numeric vector, not a list"),
    list(quote(corlambda(x, weights = matrix(1, 10, 1))), "'weights' must be a numeric vector"),
    list(quote(corlambda(x, weights = factor(1:10))), "'weights' must be a numeric vector, not a factor"),
    list(quote(varlambda(x, weights = rep(TRUE, 10))), "'weights' must be a numeric vector"),
    list(quote(varlambda(x, weights = c(Inf, rep(1, 9)))), "'weights' must not contain NA"),
    list(quote(corlambda(x, weights = c(NaN, rep(1, 9)))), "'weights' must not contain NA"),
    list(quote(corlambda(x, weights = -(1:10))), "'weights' must not be negative"),
    list(quote(varlambda(x, weights = c(1, 1e-17, 1e-17, rep(0, 7)))), "almost\\) all the weight on one"),
    list(quote(varlambda(x, target = Inf)), "'target' must be a single finite number, not Inf"),
    list(quote(varlambda(x, target = numeric(0))), "'target' must be a single finite number"),
    list(quote(varlambda(x, target = list(1))), "'target' must be a single finite number, not a list"),
    list(quote(varlambda(x, target = NA_real_)), "'target' is missing \\(NA\\)"),
    list(quote(varlambda(x, target = NaN)), "'target' must be a single finite number, not NaN")
  )
  list(env = environment(), cases = cases)
})
