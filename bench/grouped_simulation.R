# The grouped estimators by simulation: normal data with group mean shifts, equal and unequal
# weights, K = 2 to 5 groups, a few thousand replications each, beside the one-group fit of the
# same data without the shifts, where one group is the right model.
#
#   R_LIBS=<lib> Rscript bench/grouped_simulation.R [REPLICATIONS] [N ...]
#
# Two designs:
#
# 1. "moments": p = 8 independent columns of standard deviations 0.5 to 2, shifted by 3 per group
#    in every column. Printed per setting, over the replications:
#      E v / sigma^2    the pooled variances (the target is their median) against the truth;
#      var: ratio       E[numerator of lambda_var] / sum_j Var(v_j), the estimated variance of
#                       the pooled variances against their variance across the replications;
#      cor: ratio       the same for the correlations, E[numerator of lambda] / sum Var(r_jk);
#      ..., h1_lib h1^2  the same with h3 = sum w^2 h1_lib h1^2 in place of sum w^2 h1^3, which
#                       would leave the library's lambda for the correlations unchanged, for
#                       comparison.
#    The numerator of lambda_var is summed from the fit's centred columns, and checked against
#    lambda_var times its denominator wherever lambda_var is below 1; that of lambda comes from
#    the cross-products' sums (cor_sums_crossprod()), as lambda itself is mostly 1 for
#    independent columns, and is checked against the fit's lambda.
# 2. "lambda": p = 20 columns in four blocks of 5, correlation 0.5 within a block, shifted by 3 per
#    group. Printed: the mean lambda of the grouped fit of the shifted data; of the one-group fit
#    of the same draws without the shifts; of the one-group fit of the shifted data (the wrong
#    model); and the oracle, sum Var(r_jk) / sum E(r_jk^2) of the grouped fit's pooled
#    correlations across the replications, the intensity of least expected squared error that
#    the estimate aims at.
#
# With K = 1 the rows are those of a one-group fit: the library's own estimators, whose
# numerators are biased by about (n - 2) / (n - 1) for equal weights; a grouped fit with equal
# weights is, by its h3, biased as the one-group fit of n - K + 1 rows is, (n - K - 1) / (n - K).
library(veltrum)
ns <- asNamespace("veltrum")
options(width = 200)

args <- commandArgs(trailingOnly = TRUE)
replications <- if (length(args)) as.integer(args[1]) else 3000
sizes <- if (length(args) > 1) as.integer(args[-1]) else c(20, 40)

# The numerator and denominator of lambda for the fit's columns (grouped where it has groups),
# from the cross-products' sums: the library's form times ratio^3 and ratio^2.
correlation_terms <- function(fit) {
  sums <- ns$cor_sums_crossprod(fit$cor$b, fit$cor$w)
  ratio <- fit$cor$groups$ratio %||% 1
  c(numerator = sums$numerator * ratio^3, denominator = sums$denominator * ratio^2)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

pooled_variances <- function(fit) ns$to_data_scale(fit$var, fit$var$v)

# The numerator of lambda_var, sum w^2 h1^3 sum_j V_j, from the fit's centred columns (Z times the
# square roots of the variances), as the library sums it; it is lambda_var times the denominator
# wherever lambda_var is below 1, which is checked.
variance_numerator <- function(fit) {
  w <- fit$cor$w
  squares <- (fit$cor$b / sqrt(w))^2 * rep(pooled_variances(fit), each = length(w))
  m <- colSums(w * squares)
  h1 <- fit$cor$h1
  sum(w^2) * h1^3 * sum(colSums(w * sweep(squares, 2, m)^2))
}

setting_weights <- function(n, weighted) {
  if (!weighted) return(NULL)
  set.seed(1000 + n)
  runif(n, 0.3, 1)
}

moments <- function(n, k, weighted) {
  p <- 8
  sd <- 2^seq(-1, 1, length.out = p)
  groups <- factor(rep(seq_len(k), length.out = n))
  weights <- setting_weights(n, weighted)
  shift <- 3 * (as.integer(groups) - 1)
  v <- matrix(0, replications, p)
  r <- matrix(0, replications, p * (p - 1) / 2)
  var_numerator <- cor_numerator <- numeric(replications)
  ratio <- NA
  upper <- upper.tri(diag(p))
  set.seed(k * 100 + n + 10 * weighted)
  for (i in seq_len(replications)) {
    x <- sweep(matrix(rnorm(n * p), n), 2, sd, "*") + shift
    fit <- if (k > 1) shrinkage(x, weights, groups = groups) else shrinkage(x, weights)
    v[i, ] <- pooled_variances(fit)
    var_numerator[i] <- variance_numerator(fit)
    if (fit$lambda_var < 1) {
      stopifnot(abs(var_numerator[i] / (fit$lambda_var * sum((v[i, ] - fit$target)^2)) - 1) < 1e-10)
    }
    terms <- correlation_terms(fit)
    cor_numerator[i] <- terms[["numerator"]]
    stopifnot(abs(fit$lambda - min(terms[["numerator"]] / terms[["denominator"]], 1)) < 1e-12)
    r[i, ] <- ns$shrunk_correlations(fit$cor, 0)[upper]
    ratio <- fit$cor$groups$ratio %||% 1
  }
  var_truth <- sum(apply(v, 2, var))
  cor_truth <- sum(apply(r, 2, var))
  data.frame(n = n, K = k, weights = if (weighted) "unequal" else "equal",
             "E v / sigma^2" = mean(colMeans(v) / sd^2),
             "var: ratio" = mean(var_numerator) / var_truth,
             "var, h1_lib h1^2" = mean(var_numerator) / ratio / var_truth,
             "cor: ratio" = mean(cor_numerator) / cor_truth,
             "cor, h1_lib h1^2" = mean(cor_numerator) / ratio / cor_truth,
             check.names = FALSE)
}

intensities <- function(n, k, weighted) {
  p <- 20
  block <- kronecker(diag(4), matrix(0.5, 5, 5)) + diag(0.5, p)
  root <- chol(block)
  groups <- factor(rep(seq_len(k), length.out = n))
  weights <- setting_weights(n, weighted)
  shift <- 3 * (as.integer(groups) - 1)
  grouped <- plain <- wrong <- numeric(replications)
  r <- matrix(0, replications, p * (p - 1) / 2)
  upper <- upper.tri(diag(p))
  set.seed(k * 100 + n + 10 * weighted + 7)
  for (i in seq_len(replications)) {
    e <- matrix(rnorm(n * p), n) %*% root
    fit <- shrinkage(e + shift, weights, groups = groups)
    grouped[i] <- fit$lambda
    plain[i] <- corlambda(e, weights)
    wrong[i] <- corlambda(e + shift, weights)
    r[i, ] <- ns$shrunk_correlations(fit$cor, 0)[upper]
  }
  oracle <- sum(apply(r, 2, var)) / sum(colMeans(r^2))
  data.frame(n = n, K = k, weights = if (weighted) "unequal" else "equal",
             "grouped, shifted" = mean(grouped), "sd" = sd(grouped),
             "one group, unshifted" = mean(plain), "one group, shifted" = mean(wrong),
             "oracle" = oracle, check.names = FALSE)
}

cat(sprintf("%d replications a setting; R %s, veltrum %s, BLAS %s\n", replications,
            getRversion(), utils::packageVersion("veltrum"), extSoftVersion()[["BLAS"]]))
started <- proc.time()[["elapsed"]]
cat("\n== moments: pooled variances, and the numerators against the replication variance\n")
table <- do.call(rbind, lapply(sizes, function(n) do.call(rbind, lapply(c(FALSE, TRUE), function(wt) {
  do.call(rbind, lapply(1:5, function(k) moments(n, k, wt)))
}))))
print(format(table, digits = 3), row.names = FALSE)
cat("\n== lambda: the grouped fit of shifted data, one-group fits, and the oracle\n")
table <- do.call(rbind, lapply(sizes, function(n) do.call(rbind, lapply(c(FALSE, TRUE), function(wt) {
  do.call(rbind, lapply(2:5, function(k) intensities(n, k, wt)))
}))))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - started))
