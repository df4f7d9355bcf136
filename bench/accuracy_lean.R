# The lean accuracy sweep: a dozen cases of bench/accuracy_sweep.R that discriminate (answers
# wrong today, refusals that were not needed, and answers that must stay), with their 256-bit
# references stored beside the data in bench/accuracy_fixture.rds, so that a test runs them in
# about a second, without Rmpfr.
#
#   source("bench/accuracy_lean.R")
#   result <- lean_accuracy(readRDS("bench/accuracy_fixture.rds"))
#
# `result` has a row per case and answer: `status` ("answered", "refused" for an error that says
# there is no inverse, or "error"), `error` where answered (relative, absolute for logdet),
# `verdict` ("ok", or "wrong" beyond the fixture's tolerance, 1e-6), and from the fixture, as the
# sweep judged the package when the fixture was made, `today` (ok, wrong, needed or unneeded:
# refused where the rebuilt double-precision algebra was beyond or within the tolerance) and
# `rebuilt_error`. A test might say that no answer beyond the tolerance is given, and that the
# answers far inside it (the refusals not needed among them) are given:
#
#   expect_false(any(result$verdict == "wrong"))
#   within <- result$today %in% c("ok", "unneeded") & result$rebuilt_error <= 1e-9
#   expect_true(all(result$status[within] == "answered"))
#
# Answers near the tolerance move across it with the BLAS and its threads (power(-1/2) of the
# 50 x 20 case at lambda 1e-10 is off by 1.6e-6 to 5.5e-6 or within 1e-6): hence 1e-9 there.
# veltrum must be installed where library() finds it.

lean_answer_names <- c("solve", "precision", "logdet", "mahalanobis", "whiten",
                       "power(-1)", "power(-1/2)", "power(1/2)")

lean_attempt <- function(expr) {
  tryCatch(list(value = expr), error = function(e) list(error = conditionMessage(e)))
}

# The package's answers for one case of the fixture, named as the references are.
lean_answers <- function(case) {
  fit <- veltrum::shrinkage(case$x, lambda = case$lambda, lambda_var = case$lambda_var,
                            target = case$target)
  list(solve = lean_attempt(unname(solve(fit, case$b))),
       precision = lean_attempt(unname(veltrum::precision_shrink(fit)[, case$columns, drop = FALSE])),
       logdet = lean_attempt(as.numeric(determinant(fit)$modulus)),
       mahalanobis = lean_attempt(unname(veltrum::mahalanobis_shrink(fit, case$newdata))),
       whiten = lean_attempt(unname(veltrum::whiten_shrink(fit, case$newdata))),
       "power(-1)" = lean_attempt(unname(veltrum::cor_shrink_power(fit, case$b, -1))),
       "power(-1/2)" = lean_attempt(unname(veltrum::cor_shrink_power(fit, case$b, -1/2))),
       "power(1/2)" = lean_attempt(unname(veltrum::cor_shrink_power(fit, case$b, 1/2))))
}

# The largest absolute difference over the largest absolute reference value; for the
# log-determinant the absolute difference.
lean_error <- function(answer, value, reference) {
  if (length(value) != length(reference) || !all(is.finite(value))) return(Inf)
  if (answer == "logdet") return(abs(value - reference))
  max(abs(value - reference)) / max(abs(reference))
}

lean_accuracy <- function(fixture) {
  rows <- lapply(fixture$cases, function(case) {
    given <- lean_answers(case)
    do.call(rbind, lapply(lean_answer_names, function(answer) {
      result <- given[[answer]]
      answered <- is.null(result$error)
      error <- if (answered) lean_error(answer, result$value, case$reference[[answer]]) else NA
      today <- case$today[case$today$answer == answer, ]
      data.frame(case = case$id, answer = answer,
                 status = if (answered) "answered" else if (grepl("no inverse", result$error)) "refused" else "error",
                 error = error,
                 verdict = if (!answered) "" else if (error <= fixture$tolerance) "ok" else "wrong",
                 today = today$verdict, rebuilt_error = today$rebuilt_error,
                 message = if (answered) "" else result$error, stringsAsFactors = FALSE)
    }))
  })
  do.call(rbind, rows)
}
