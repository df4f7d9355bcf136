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
    list(quote(corlambda(x[1, , drop = FALSE])), "at least 2 rows"),
    list(quote(varlambda(x[, 0])), "at least 1 column"),
    list(quote(corlambda(constant)), "column 'c' is constant"),
    list(quote(corlambda(x, weights = 1:3)), "'weights' must have one value per row of 'x' \\(10\\), not 3"),
    list(quote(corlambda(x, weights = c(-1, rep(1, 9)))), "'weights' must not be negative"),
    list(quote(varlambda(x, weights = rep(0, 10))), "positive weight to at least 2"),
    list(quote(varlambda(x, weights = c(1, rep(0, 9)))), "positive weight to at least 2"),
    list(quote(corlambda(x, weights = c(1, 1e-300, rep(0, 8)))), "almost\\) all the weight on one"),
    list(quote(corlambda(x, weights = c(NA, rep(1, 9)))), "'weights' must not contain NA"),
    list(quote(corlambda(x, weights = letters[1:10])), "'weights' must be a numeric vector"),
    list(quote(varlambda(x, target = NA)), "'target' must be a single finite number"),
    list(quote(varlambda(x, target = c(1, 2))), "'target' must be a single finite number"),
    list(quote(varlambda(x, target = "1")), "'target' must be a single finite number"),
    list(quote(varlambda(x * 1e200)), "overflow")
  )
  list(env = environment(), cases = cases)
})
