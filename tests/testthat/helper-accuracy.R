# The answers of a fit for the cases of fixtures/accuracy.rds: a dozen cases of the accuracy
# sweep (bench/accuracy_sweep.R, which writes the fixture) that discriminate, with their 256-bit
# references stored beside the data, so that the test needs neither Rmpfr nor minutes.

accuracy_answer_names <- c("solve", "precision", "logdet", "mahalanobis", "whiten",
                           "power(-1)", "power(-1/2)", "power(1/2)")

accuracy_answers <- function(case) {
  fit <- shrinkage(case$x, lambda = case$lambda, lambda_var = case$lambda_var, target = case$target)
  calls <- list(solve = quote(unname(solve(fit, case$b))),
                precision = quote(unname(precision_shrink(fit)[, case$columns, drop = FALSE])),
                logdet = quote(as.numeric(determinant(fit)$modulus)),
                mahalanobis = quote(unname(mahalanobis_shrink(fit, case$newdata))),
                whiten = quote(unname(whiten_shrink(fit, case$newdata))),
                "power(-1)" = quote(unname(cor_shrink_power(fit, case$b, -1))),
                "power(-1/2)" = quote(unname(cor_shrink_power(fit, case$b, -1 / 2))),
                "power(1/2)" = quote(unname(cor_shrink_power(fit, case$b, 1 / 2))))
  lapply(calls, function(call) tryCatch(eval(call), error = conditionMessage))
}

# Relative (the largest difference over the largest reference value), absolute for logdet.
accuracy_error <- function(answer, value, reference) {
  if (length(value) != length(reference) || !all(is.finite(value))) return(Inf)
  if (answer == "logdet") return(abs(value - reference))
  max(abs(value - reference)) / max(abs(reference))
}
