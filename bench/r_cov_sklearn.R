# cov_shrink(x), both intensities estimated, beside scikit-learn's
# LedoitWolf(store_precision=False).fit(x).covariance_ (bench/sklearn_cov.py), in turn: this
# process times ours, a Python process it keeps running beside it times theirs, round after
# round, the side that goes first swapped every round, so that both meet the same machine;
# each figure is the median of the rounds. Run it pinned to one core with one BLAS thread
# (bench/r_cov_sklearn.sh): the Python process inherits both. LedoitWolf estimates another
# target (a scaled identity): this compares what the two cost, not what they estimate.
#   Rscript bench/r_cov_sklearn.R              the table
#   Rscript bench/r_cov_sklearn.R peak N P     cov_shrink(x) once at (N, P) in this fresh
#                                              process: its peak resident memory above what was
#                                              resident before it (bench/measure.R), in MB
# The peaks of both sides come from fresh processes, with glibc's threshold for mapping an
# allocation of its own fixed at its default (MALLOC_MMAP_THRESHOLD_=131072), so that every
# large vector either side makes is counted, not laid in memory that building x freed.
# VELTRUM_BENCH_PYTHON names the Python (default /usr/bin/python3, Debian's, where
# python3-sklearn installs). Sizes whose p x p matrices, three at once (theirs makes two, ours
# one), would pass VELTRUM_BENCH_MEMORY_GB (default 16) are skipped. R_LIBS must reach the
# installed veltrum.
suppressPackageStartupMessages(library(veltrum))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- dirname(script)
source(file.path(here, "measure.R"))
options(veltrum.fork = FALSE)
args <- commandArgs(trailingOnly = TRUE)

# Five blocks of correlated variables plus noise, as in the demo.
simulate <- function(n, p) {
  set.seed(1)
  factors <- matrix(rnorm(n * 5), n)
  factors[, rep(1:5, length.out = p)] * 0.6 + matrix(rnorm(n * p), n)
}

if (identical(args[1], "peak")) {
  x <- simulate(as.integer(args[2]), as.integer(args[3]))
  cat(sprintf("%.1f\n", profile_call(function() cov_shrink(x), bytes = Inf)$peak_mb))
  quit(save = "no")
}

python <- Sys.getenv("VELTRUM_BENCH_PYTHON", "/usr/bin/python3")
budget_gb <- as.numeric(Sys.getenv("VELTRUM_BENCH_MEMORY_GB", "16"))
rounds <- as.integer(Sys.getenv("VELTRUM_BENCH_ROUNDS", "5"))
fresh <- "MALLOC_MMAP_THRESHOLD_=131072"

last_number <- function(lines) as.numeric(lines[length(lines)])

sklearn <- processx::process$new(python, c(file.path(here, "sklearn_cov.py"), "serve"),
                                 stdin = "|", stdout = "|", stderr = "")
ask <- function(command) {
  sklearn$write_input(paste0(command, "\n"))
  repeat {
    sklearn$poll_io(-1)
    line <- sklearn$read_output_lines(n = 1)
    if (length(line)) return(line)
    if (!sklearn$is_alive()) stop("bench/sklearn_cov.py ended: is scikit-learn installed?")
  }
}

cat(sprintf("cov_shrink(x) against LedoitWolf(store_precision=False).fit(x).covariance_; BLAS %s, OPENBLAS_NUM_THREADS %s; medians of %d rounds\n",
            basename(dirname(extSoftVersion()[["BLAS"]])),
            Sys.getenv("OPENBLAS_NUM_THREADS", "default"), rounds))
cat(sprintf("%5s %6s %8s %12s %12s %9s %14s %14s\n", "n", "p", "pxp MB", "cov_shrink", "LedoitWolf",
            "LW / ours", "peak ours MB", "peak LW MB"))
sizes <- list(c(100, 1000), c(200, 2000), c(1000, 500), c(50, 5000), c(100, 20000),
              c(50, 100000))
for (d in sizes) {
  n <- d[1]
  p <- d[2]
  pxp_mb <- 8 * p * p / 2^20
  if (3 * pxp_mb > 1024 * budget_gb) {
    cat(sprintf("%5d %6d %8.0f   skipped: three p x p matrices need %.0f GB, beyond VELTRUM_BENCH_MEMORY_GB = %g\n",
                n, p, pxp_mb, 3 * pxp_mb / 1024, budget_gb))
    next
  }
  x <- simulate(n, p)
  invisible(ask(sprintf("data %d %d", n, p)))
  times <- matrix(NA_real_, rounds, 2)
  invisible(cov_shrink(x))
  for (r in seq_len(rounds)) {
    if (r %% 2) {
      times[r, 1] <- seconds(function() cov_shrink(x))
      times[r, 2] <- as.numeric(ask("time"))
    } else {
      times[r, 2] <- as.numeric(ask("time"))
      times[r, 1] <- seconds(function() cov_shrink(x))
    }
    invisible(gc())
  }
  med <- apply(times, 2, stats::median)
  invisible(ask("free"))
  rm(x)
  invisible(gc())
  peak_ours <- last_number(system2(file.path(R.home("bin"), "Rscript"),
                                   c(shQuote(script), "peak", n, p), stdout = TRUE, env = fresh))
  peak_theirs <- last_number(system2(python, c(shQuote(file.path(here, "sklearn_cov.py")), "peak",
                                               n, p), stdout = TRUE, env = fresh))
  cat(sprintf("%5d %6d %8.0f %11.4fs %11.4fs %8.2fx %14.1f %14.1f\n", n, p, pxp_mb, med[1],
              med[2], med[2] / med[1], peak_ours, peak_theirs))
}
sklearn$write_input("quit\n")
sklearn$wait(5000)
