# lambda for one data set scaled by powers of ten, against lambda for the data as they are:
# correlations, variances towards their median, and variances towards a target of 1 scaled
# with the data (where its square is a double). An error is shown as its first words.
#   Rscript tools/scale-table.R   (R_LIBS must reach the installed veltrum)
suppressPackageStartupMessages(library(veltrum))

set.seed(3)
x <- matrix(rnorm(240, sd = rep(c(1, 1.4, 0.7, 1.2), each = 60)), 60, 4)
x[, 2] <- x[, 2] + x[, 1]
x[, 4] <- x[, 4] - 0.5 * x[, 3]

shown <- function(value, reference) {
  if (is.character(value)) return(sprintf("%-21s", substr(value, 1, 21)))
  sprintf("%.10f %8.1e", value, abs(value - reference) / reference)
}
attempt <- function(expr) tryCatch(expr, error = function(e) conditionMessage(e))

reference <- c(corlambda(x), varlambda(x), varlambda(x, target = 1))
cat(sprintf("%-6s  %-21s  %-21s  %-21s\n", "scale", "corlambda  rel. diff", "varlambda  rel. diff",
            "target s^2 rel. diff"))
for (e in sort(c(seq(-300, 300, by = 50), -160, 160))) {
  s <- 10^e
  target <- if (abs(e) <= 150) attempt(varlambda(x * s, target = s^2)) else "-"
  cat(sprintf("1e%-+4d  %s  %s  %s\n", e, shown(attempt(corlambda(x * s)), reference[1]),
              shown(attempt(varlambda(x * s)), reference[2]), shown(target, reference[3])))
}
