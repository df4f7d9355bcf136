# Shrinkage discriminant analysis on a real data set, beside scikit-learn's
# LinearDiscriminantAnalysis(solver = "lsqr", shrinkage = "auto"): the ALL leukaemia expression
# set (Debian's r-bioc-all: 128 samples of 12,625 probes), with the same stratified folds on both
# sides, in one run. Accuracy and seconds per fold (the fit and the prediction of the held-out
# samples), side by side. Two tasks: "BT", B-cell (95) against T-cell (33), which both classify
# without error; "BCR", among the B-cell samples, BCR/ABL (37) against no known abnormality
# (NEG, 42), where the expression differs little and the accuracies can tell the two apart.
#
#   R_LIBS=<lib> OPENBLAS_NUM_THREADS=1 Rscript bench/lda_all.R [FOLDS] [TASK] [P ...]
#
# P is the number of probes, the most variable over all the task's samples (a choice that never sees
# the labels, so it leaks nothing into the folds); "all" takes every probe. Python is Debian's
# own, /usr/bin/python3, where python3-sklearn installs; bench/lda_all.sh pins both to one core.
suppressPackageStartupMessages({
  library(veltrum)
  library(Biobase)
  library(ALL)
})
args <- commandArgs(trailingOnly = TRUE)
folds <- if (length(args)) as.integer(args[1]) else 10
task <- if (length(args) > 1) args[2] else "BT"
sizes <- if (length(args) > 2) args[-(1:2)] else c("500", "2000")
python <- Sys.getenv("VELTRUM_PYTHON", "/usr/bin/python3")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

data(ALL, envir = environment())
expression <- t(exprs(ALL))
if (task == "BT") {
  cell <- factor(substr(as.character(ALL$BT), 1, 1), levels = c("B", "T"))
} else if (task == "BCR") {
  b_cell <- substr(as.character(ALL$BT), 1, 1) == "B" & ALL$mol.biol %in% c("BCR/ABL", "NEG")
  expression <- expression[b_cell, ]
  cell <- factor(as.character(ALL$mol.biol[b_cell]), levels = c("BCR/ABL", "NEG"))
} else {
  stop("TASK must be BT or BCR")
}
spread <- apply(expression, 2, var)

# Stratified folds: each class's samples dealt out in a random order, fold by fold.
set.seed(1)
fold <- integer(length(cell))
for (k in levels(cell)) {
  i <- which(cell == k)
  fold[i[sample.int(length(i))]] <- rep_len(seq_len(folds), length(i))
}

cat(sprintf("ALL, task %s: %d samples (%s), %d folds; R %s, veltrum %s, BLAS %s, OPENBLAS_NUM_THREADS=%s\n",
            task, nrow(expression), paste(sprintf("%s %d", levels(cell), tabulate(cell)), collapse = ", "),
            folds, getRversion(), utils::packageVersion("veltrum"), extSoftVersion()[["BLAS"]],
            Sys.getenv("OPENBLAS_NUM_THREADS", "unset")))

rows <- list()
for (size in sizes) {
  p <- if (size == "all") ncol(expression) else min(as.integer(size), ncol(expression))
  x <- expression[, order(spread, decreasing = TRUE)[seq_len(p)], drop = FALSE]

  ours <- data.frame(fold = seq_len(folds), correct = 0L, seconds = 0, lambda = 0)
  for (f in seq_len(folds)) {
    test <- fold == f
    start <- proc.time()[["elapsed"]]
    fit <- shrinkage(x[!test, ], groups = cell[!test])
    predicted <- predict(fit, x[test, ])
    ours$seconds[f] <- proc.time()[["elapsed"]] - start
    ours$correct[f] <- sum(predicted == cell[test])
    ours$lambda[f] <- fit$lambda
  }

  # The same matrix, labels and folds for scikit-learn, as doubles in row order.
  dir <- tempfile("lda-all-")
  dir.create(dir)
  writeBin(as.vector(t(x)), file.path(dir, "x.bin"))
  writeLines(as.character(cell), file.path(dir, "labels.txt"))
  writeLines(as.character(fold), file.path(dir, "folds.txt"))
  out <- system2(python, c(file.path(here, "lda_all.py"), dir, nrow(x), p), stdout = TRUE)
  unlink(dir, recursive = TRUE)
  theirs <- utils::read.table(text = out, header = TRUE)

  rows[[size]] <- data.frame(
    p = p,
    "veltrum accuracy" = sprintf("%d/%d", sum(ours$correct), nrow(x)),
    "sklearn accuracy" = sprintf("%d/%d", sum(theirs$correct), nrow(x)),
    "veltrum s/fold" = mean(ours$seconds), "sklearn s/fold" = mean(theirs$seconds),
    "ratio" = mean(theirs$seconds) / mean(ours$seconds),
    "lambda (median)" = stats::median(ours$lambda),
    "sklearn shrinkage (median)" = stats::median(theirs$shrinkage),
    check.names = FALSE)
  cat(sprintf("p = %d: veltrum %d/%d correct, %.3f s a fold; sklearn %d/%d, %.3f s a fold\n", p,
              sum(ours$correct), nrow(x), mean(ours$seconds), sum(theirs$correct), nrow(x),
              mean(theirs$seconds)))
}
cat("\n")
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
