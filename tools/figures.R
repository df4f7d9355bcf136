# Draws man/figures/lambda-vs-n.png: how the intensity and the gain from shrinking change
# with the number of observations, for p = 200 variables of known correlation.
#   Rscript tools/figures.R [OUTPUT.png]
suppressPackageStartupMessages(library(veltrum))

args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args)) args[1] else "man/figures/lambda-vs-n.png"

# The truth: 8 blocks of 25 variables, correlation 0.4 within a block and 0 across blocks,
# so that most of the 19900 correlations are 0 and a few are not.
p <- 200
block <- rep(seq_len(8), each = p / 8)
truth <- ifelse(outer(block, block, "=="), 0.4, 0)
diag(truth) <- 1
root <- chol(truth)

sizes <- c(10, 15, 20, 30, 40, 60, 80, 100, 150, 200, 300, 400)
replicates <- 20
off_diagonal <- upper.tri(truth)
mse <- function(estimate) mean((estimate[off_diagonal] - truth[off_diagonal])^2)

set.seed(2026)
runs <- do.call(rbind, lapply(sizes, function(n) {
  t(replicate(replicates, {
    x <- matrix(rnorm(n * p), n) %*% root
    shrunk <- cor_shrink(x)
    c(n = n, lambda = attr(shrunk, "lambda"), sample = mse(stats::cor(x)), shrunk = mse(shrunk))
  }))
}))
runs <- as.data.frame(runs)
means <- aggregate(cbind(lambda, sample, shrunk) ~ n, data = runs, FUN = mean)
print(format(means, digits = 3), row.names = FALSE)

sample_colour <- "#B2182B"
shrunk_colour <- "#2166AC"
png(output, width = 1500, height = 620, res = 150, type = "cairo")
par(mfrow = c(1, 2), mar = c(3.8, 5.2, 2.6, 1), mgp = c(3.7, 0.7, 0), las = 1,
    cex.main = 1, font.main = 1)

plot(runs$n, runs$lambda, log = "x", ylim = c(0, 1), pch = 16, cex = 0.55,
     col = adjustcolor(shrunk_colour, 0.35), xaxt = "n",
     xlab = "", ylab = expression("shrinkage intensity " * lambda),
     main = sprintf("Intensity for p = %d variables", p))
axis(1, at = sizes[c(1, 3, 5, 8, 10, 12)])
title(xlab = "observations n", line = 2.4)
lines(means$n, means$lambda, lwd = 2, col = shrunk_colour)
legend("topright", bty = "n", lwd = c(2, NA), pch = c(NA, 16),
       col = c(shrunk_colour, adjustcolor(shrunk_colour, 0.5)),
       legend = c(sprintf("mean of %d data sets", replicates), "one data set"))

plot(means$n, means$sample, log = "xy", type = "o", pch = 16, lwd = 2, col = sample_colour,
     ylim = range(means$sample, means$shrunk), xaxt = "n",
     xlab = "", ylab = "mean squared error",
     main = "Error of the correlations against the truth")
title(xlab = "observations n", line = 2.4)
axis(1, at = sizes[c(1, 3, 5, 8, 10, 12)])
lines(means$n, means$shrunk, type = "o", pch = 16, lwd = 2, col = shrunk_colour)
legend("topright", bty = "n", lwd = 2, pch = 16, col = c(sample_colour, shrunk_colour),
       legend = c("sample correlation matrix", "shrunk: cor_shrink()"))
invisible(dev.off())
cat(sprintf("wrote %s (%.0f kB)\n", output, file.size(output) / 1024))
