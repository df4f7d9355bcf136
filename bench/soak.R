# Ten thousand corlambda()/varlambda() calls from R, printing resident memory after each tenth
# (after a garbage collection, so that R's own heap is measured at rest). Not a test.
#   Rscript bench/soak.R [CALLS]
library(veltrum)

resident_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s*([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
}

args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.integer(args[1]) else 10000L
set.seed(5)
inputs <- list(matrix(rnorm(30 * 20), 30), matrix(rexp(100 * 6), 100), matrix(rnorm(8 * 40), 8))
weights <- lapply(inputs, function(x) runif(nrow(x)))

# One call of each, one collection and one formatted row before measuring: what R loads and
# allocates on first use is not growth.
invisible(corlambda(inputs[[1]]) + varlambda(inputs[[1]]))
invisible(gc())
invisible(sprintf("%10d  %10.0f  %8.2f\n", 0L, resident_kb(), 0))
cat(sprintf("%10s  %10s  %8s\n", "calls", "VmRSS kB", "seconds"))
start <- proc.time()[["elapsed"]]
first <- NA
last <- NA
checksum <- 0
for (i in seq_len(calls)) {
  k <- i %% length(inputs) + 1
  w <- if (i %% 4 < 2) NULL else weights[[k]]
  checksum <- checksum + if (i %% 2) corlambda(inputs[[k]], w) else varlambda(inputs[[k]], w)
  if (i %% max(1L, calls %/% 10L) == 0) {
    invisible(gc())
    kb <- resident_kb()
    if (is.na(first)) first <- kb
    last <- kb
    cat(sprintf("%10d  %10.0f  %8.2f\n", i, kb, proc.time()[["elapsed"]] - start))
  }
}
cat(sprintf("resident memory from the first tenth to the end: %+.0f kB (checksum %.6f)\n",
            last - first, checksum))
