# The fit and its answers at one size, each call timed and its peak resident memory read inside
# the process after the input is built (bench/measure.R).
#   Rscript bench/r_fit.R ROUTE N P M
# ROUTE: "given" (lambda = 0.5 given: the fit, then each answer on its own), "estimated"
# (corlambda() alone and the fit with both intensities estimated followed by all four answers,
# in turn in this one process, three rounds: each step timed, the ratio of each pair, and the
# median), "corlambda" (corlambda() alone), "sklearn" (the fit, mahalanobis_shrink() and
# logLik() of M new rows, as one figure, beside bench/sklearn_fit.py), "blocks" (the blocks of
# M columns of cov_shrink(), precision_shrink() and pcor_shrink() from a fit, beside the whole
# matrix where it fits). M is the number of new rows, or of the block's columns.
suppressPackageStartupMessages(library(veltrum))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "measure.R"))

args <- commandArgs(trailingOnly = TRUE)
route <- args[1]
n <- as.integer(args[2])
p <- as.integer(args[3])
m <- as.integer(args[4])

# Seconds and MB above what was resident before, for one call of f.
measured <- function(label, f) {
  call <- profile_call(f, bytes = Inf)
  cat(sprintf("%-40s %9.3f s %9.0f MB\n", label, call$seconds, call$peak_mb))
  invisible(call)
}

# Five blocks of correlated variables plus noise, as in the demo; the new rows from the same.
set.seed(1)
simulate <- function(rows) {
  factors <- matrix(rnorm(rows * 5), rows)
  factors[, rep(1:5, length.out = p)] * 0.6 + matrix(rnorm(rows * p), rows)
}
x <- simulate(n)
newdata <- if (m > 0 && route != "blocks") simulate(m)
if (route == "blocks") {
  cat(sprintf("(n, p) = (%d, %d), blocks of %d columns: x %.0f MB, the whole p x p %.0f MB\n",
              n, p, m, 8 * n * p / 2^20, 8 * as.double(p)^2 / 2^20))
} else {
  cat(sprintf("(n, p) = (%d, %d), m = %d new rows: x %.0f MB, new rows %.0f MB\n", n, p, m,
              8 * n * p / 2^20, 8 * m * p / 2^20))
}

if (route == "given") {
  fit <- measured("shrinkage(x, lambda = 0.5)", function() shrinkage(x, lambda = 0.5))$value
  measured("determinant(fit)", function() determinant(fit))
  measured(sprintf("mahalanobis_shrink(fit, %d rows)", m), function() mahalanobis_shrink(fit, newdata))
  measured(sprintf("whiten_shrink(fit, %d rows)", m), function() whiten_shrink(fit, newdata))
} else if (route == "estimated") {
  # In turn in one process, so that both sides of each ratio meet the same machine, and in the
  # other order every other round, so that a drift of the machine's pace favours neither side.
  alone <- function() measured("corlambda(x) alone", function() corlambda(x))$seconds
  fitted <- function() {
    steps <- numeric(0)
    step <- function(label, f) {
      seconds <- system.time(value <- f(), gcFirst = FALSE)[["elapsed"]]
      steps[label] <<- seconds
      value
    }
    total <- measured("fit and four answers", function() {
      fit <- step("shrinkage(x)", function() shrinkage(x))
      list(step("determinant", function() determinant(fit)),
           step("distances", function() mahalanobis_shrink(fit, newdata)),
           step("logLik", function() logLik(fit, newdata)),
           step("whitening", function() whiten_shrink(fit, newdata)))
    })$seconds
    cat(sprintf("  %s %.3f s;", names(steps), steps), "\n")
    c(total = total, answers = total - steps[["shrinkage(x)"]])
  }
  rounds <- 3
  ratios <- shares <- numeric(rounds)
  for (round in seq_len(rounds)) {
    if (round %% 2) {
      corlambda_seconds <- alone()
      fit_seconds <- fitted()
    } else {
      fit_seconds <- fitted()
      corlambda_seconds <- alone()
    }
    ratios[round] <- fit_seconds[["total"]] / corlambda_seconds - 1
    shares[round] <- fit_seconds[["answers"]] / corlambda_seconds
    cat(sprintf("  against corlambda(x) alone: %+.1f %%, of which the answers %.1f %%\n",
                100 * ratios[round], 100 * shares[round]))
  }
  cat(sprintf("median of %d rounds: %+.1f %%, of which the answers %.1f %%\n", rounds,
              100 * median(ratios), 100 * median(shares)))
} else if (route == "blocks") {
  # Blocks of M columns from a fit given its intensities, beside the whole matrix they are cut
  # from where that fits in memory (p x p up to VELTRUM_BENCH_MEMORY_GB, default 8, over four).
  fit <- measured("shrinkage(x, lambda = 0.5, ...)", function() {
    shrinkage(x, lambda = 0.5, lambda_var = 0.5)
  })$value
  j <- seq_len(m)
  for (name in c("cov_shrink", "precision_shrink", "pcor_shrink")) {
    f <- get(name)
    block <- measured(sprintf("%s(fit, columns = 1:%d)", name, m),
                      function() f(fit, columns = j))
    if (8 * as.double(p)^2 / 2^30 <= as.numeric(Sys.getenv("VELTRUM_BENCH_MEMORY_GB", "8")) / 4) {
      whole <- measured(sprintf("%s(fit)[1:%d, 1:%d]", name, m, m), function() f(fit)[j, j])
      cat(sprintf("%-40s %9.0fx\n", "  whole / block", whole$seconds / block$seconds))
    }
  }
} else if (route == "corlambda") {
  measured("corlambda(x) alone", function() corlambda(x))
} else if (route == "sklearn") {
  measured("fit, distances and logLik", function() {
    fit <- shrinkage(x)
    list(mahalanobis_shrink(fit, newdata), logLik(fit, newdata))
  })
} else {
  stop("unknown route: ", route)
}
