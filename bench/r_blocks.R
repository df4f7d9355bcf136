# The fit of data on disk by blocks (R/blocks.R), on a given number of workers, or the same data's
# fit in memory: seconds, and the peak resident memory above what was resident when the call
# began, of the session and of each worker (bench/measure.R; a worker's is reset when it starts,
# as the session's, and read before it stops).
#   Rscript bench/r_blocks.R write FILE N P        the data, N x P doubles, as an HDF5 dataset "x"
#   Rscript bench/r_blocks.R disk FILE WORKERS     the fit by blocks, WORKERS forked workers
#                                                  (0: in the session, SerialParam())
#   Rscript bench/r_blocks.R memory FILE           the fit of the same data read into memory
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "measure.R"))
suppressPackageStartupMessages({
  library(veltrum)
  library(HDF5Array)
  library(BiocParallel)
})
mode <- args[1]
file <- args[2]

if (mode == "write") {
  n <- as.integer(args[3])
  p <- as.integer(args[4])
  set.seed(1)
  # A column's chunk holds all its rows: blocks of columns read whole chunks.
  sink <- HDF5RealizationSink(c(n, p), type = "double", filepath = file, name = "x",
                              chunkdim = c(n, 2^14))
  grid <- RegularArrayGrid(c(n, p), c(n, 2^16))
  for (k in seq_along(grid)) {
    viewport <- grid[[k]]
    values <- matrix(rnorm(prod(dim(viewport)), 10, 2), nrow = n)
    sink <- write_block(sink, viewport, values)
  }
  close(sink)
  cat(sprintf("wrote %d x %d to %s (%.0f MB)\n", n, p, file, file.size(file) / 2^20))
  quit(save = "no")
}

x <- HDF5Array(file, "x")
report <- function(what, result, workers = numeric(0)) {
  cat(sprintf("%-28s %8.2f s  session %7.0f MB  workers %s  lambda %.15g  lambda_var %.15g\n",
              what, result$seconds, result$peak_mb,
              if (length(workers)) paste(sprintf("%.0f", workers), collapse = " ") else "-",
              result$value$lambda, result$value$lambda_var))
}

if (mode == "memory") {
  x <- as.matrix(x)
  report("in memory", profile_call(function() shrinkage(x), 2^40))
} else {
  workers <- as.integer(args[3])
  if (workers == 0) {
    report("blocks, in the session",
           profile_call(function() shrinkage(x, BPPARAM = SerialParam()), 2^40))
  } else {
    param <- MulticoreParam(workers)
    bpstart(param)
    # The workers forked by bpstart(): their high-water marks reset to what is resident now.
    children <- ps::ps_children(ps::ps_handle())
    pids <- vapply(children, ps::ps_pid, 0L)
    start_kb <- vapply(pids, function(pid) {
      writeLines("5", sprintf("/proc/%d/clear_refs", pid))
      field <- grep("^VmRSS:", readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
      as.numeric(gsub("[^0-9]", "", field))
    }, 0)
    result <- profile_call(function() shrinkage(x, BPPARAM = param), 2^40)
    peak_kb <- vapply(pids, function(pid) {
      field <- grep("^VmHWM:", readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
      as.numeric(gsub("[^0-9]", "", field))
    }, 0)
    bpstop(param)
    report(sprintf("blocks, %d forked workers", workers), result, (peak_kb - start_kb) / 1024)
  }
}
