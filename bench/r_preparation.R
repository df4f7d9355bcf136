# Seconds per call of corlambda() and varlambda(), and of their R-side preparation alone, for
# the veltrum installed in the library given (labelled by the directory that holds it); the
# fastest of `reps` calls after a first one.
#   Rscript bench/r_preparation.R LIBRARY [reps] [--smoke]
args <- commandArgs(trailingOnly = TRUE)
library(veltrum, lib.loc = args[1])
reps <- if (length(args) >= 2 && !startsWith(args[2], "--")) as.integer(args[2]) else 3
sizes <- if ("--smoke" %in% args) list(c(20, 50), c(30, 40)) else list(c(100, 20000), c(1000, 10000))

best <- function(f) {
  f()
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

# The preparation for each intensity alone, under the name the installed version gives it.
prepare <- function(x, part) {
  ns <- asNamespace("veltrum")
  if (exists("variance_inputs", ns) && "prepared" %in% names(formals(ns$variance_inputs))) {
    prepared <- ns$prepare_data(x, NULL, FALSE, cor = part == "cor")
    if (part == "cor") ns$correlation_inputs(prepared) else ns$variance_inputs(prepared)
  } else if (exists("prepare_data", ns)) {
    get("prepare_data", ns)(x, NULL, FALSE, cor = part == "cor", var = part == "var")
  } else {
    get(if (part == "cor") "prepare_correlations" else "prepare_variances", ns)(x, NULL)
  }
}

set.seed(1)
for (size in sizes) {
  x <- matrix(rnorm(size[1] * size[2]), size[1])
  cat(sprintf("%-6s %5d %6d  corlambda %8.3f s  prepare %6.3f s  varlambda %6.3f s  prepare %6.3f s\n",
              basename(dirname(args[1])), size[1], size[2],
              best(function() corlambda(x)), best(function() prepare(x, "cor")),
              best(function() varlambda(x)), best(function() prepare(x, "var"))))
}
