# corlambda() by each of its routes, the whole call from the data matrix (checks, weights,
# centring, standardisation, then lambda), beside the limit measured in the same process: one
# product of the data (tcrossprod(x) for n < p, crossprod(x) otherwise) and one elementwise
# pass over them (x * x). At each size the calls take turns, round after round, each round
# starting one call further along, so that a drift of the machine's pace favours none of them;
# each figure is the median of the rounds. Then shrinkage(x), lambda estimated by "auto".
#   Rscript bench/r_routes.R                    the table, under whatever BLAS R loaded
#   Rscript bench/r_routes.R peak N P CALL      one CALL ("limit", "auto", "crossprod", "pairs"
#                                               or "shrinkage") at (N, P) in this fresh
#                                               process: its peak resident memory above what
#                                               was resident before it (bench/measure.R), in MB
#   Rscript bench/r_routes.R profile N P CALL   where the time of CALL goes: Rprof over calls
#                                               that take a few seconds, the functions by total
#                                               and by own time
# The table's peaks come from the second form, each in a fresh process with glibc's threshold
# for mapping an allocation of its own fixed at its default (MALLOC_MMAP_THRESHOLD_=131072):
# otherwise an allocation may land in memory that building x freed, unseen by the kernel's
# high-water mark. The pairs at (50, 100000) take minutes: they run once, in this process,
# their time and peak from that one call (each of their n x p vectors, 38 MB, is past glibc's
# largest threshold, mapped afresh), and VELTRUM_BENCH_LONG=0 leaves them out. Every call runs
# in the session (options(veltrum.fork = FALSE)). VELTRUM_BENCH_ROUNDS sets the rounds
# (default 5). R_LIBS must reach the installed veltrum.
suppressPackageStartupMessages(library(veltrum))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "measure.R"))
options(veltrum.fork = FALSE)
args <- commandArgs(trailingOnly = TRUE)

# Five blocks of correlated variables plus noise, as in the demo, plus VELTRUM_BENCH_SHIFT
# (default 0): columns whose mean is larger than their spread are centred twice.
shift <- as.numeric(Sys.getenv("VELTRUM_BENCH_SHIFT", "0"))
simulate <- function(n, p) {
  set.seed(1)
  factors <- matrix(rnorm(n * 5), n)
  factors[, rep(1:5, length.out = p)] * 0.6 + matrix(rnorm(n * p), n) + shift
}

calls <- function(x) {
  product <- if (nrow(x) < ncol(x)) function() tcrossprod(x) else function() crossprod(x)
  list(limit = function() { product(); x * x },
       auto = function() corlambda(x),
       crossprod = function() corlambda(x, method = "crossprod"),
       pairs = function() corlambda(x, method = "pairs"),
       shrinkage = function() shrinkage(x))
}

if (identical(args[1], "peak")) {
  x <- simulate(as.integer(args[2]), as.integer(args[3]))
  f <- calls(x)[[args[4]]]
  cat(sprintf("%.1f\n", profile_call(f, bytes = Inf)$peak_mb))
  quit(save = "no")
}

if (identical(args[1], "profile")) {
  x <- simulate(as.integer(args[2]), as.integer(args[3]))
  f <- calls(x)[[args[4]]]
  f()
  calls_made <- max(1, ceiling(3 / system.time(f())[["elapsed"]]))
  log <- tempfile()
  Rprof(log, interval = 0.002, gc.profiling = TRUE)
  for (i in seq_len(calls_made)) f()
  Rprof(NULL)
  summary <- summaryRprof(log)
  cat(sprintf("%s at (%s, %s), %d calls, %.1f ms a call\n", args[4], args[2], args[3],
              calls_made, 1e3 * summary$sampling.time / calls_made))
  print(utils::head(summary$by.total, 30))
  print(utils::head(summary$by.self, 15))
  quit(save = "no")
}

# Medians of `rounds` rounds of the functions `fs`, taken in turn, round r starting at the r-th.
medians_in_turn <- function(fs, rounds) {
  times <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    order <- (seq_along(fs) + r - 2) %% length(fs) + 1
    for (k in order) times[r, k] <- seconds(fs[[k]])
  }
  apply(times, 2, stats::median)
}

# The peak of one call in a fresh R process, like this one (same BLAS, threads and core).
fresh_peak <- function(n, p, call) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "peak", n, p, call),
                 stdout = TRUE, env = "MALLOC_MMAP_THRESHOLD_=131072")
  as.numeric(out[length(out)])
}

ratio <- function(r) {
  if (is.na(r)) return("-")
  sprintf(if (r < 10) "%.2fx" else "%.0fx", r)
}

blas <- function() {
  threads <- Sys.getenv("OPENBLAS_NUM_THREADS", "default")
  sprintf("%s, OPENBLAS_NUM_THREADS %s", basename(dirname(extSoftVersion()[["BLAS"]])), threads)
}

long <- Sys.getenv("VELTRUM_BENCH_LONG", "1") != "0"
rounds <- as.integer(Sys.getenv("VELTRUM_BENCH_ROUNDS", "5"))
sizes <- list(c(100, 1000), c(200, 2000), c(1000, 500), c(50, 5000), c(100, 20000),
              c(50, 100000))
cat(sprintf("corlambda() by route, the whole call; BLAS %s; medians of %d rounds; data shifted by %g\n",
            blas(), rounds, shift))
cat(sprintf("%5s %6s %9s %9s %9s %9s %8s %8s %8s %9s %10s | %s\n", "n", "p", "limit", "auto",
            "crossprod", "pairs", "auto/lim", "xp/lim", "prs/lim", "prs/auto", "shrinkage",
            "peak MB: limit auto crossprod pairs shrinkage"))
for (d in sizes) {
  n <- d[1]
  p <- d[2]
  x <- simulate(n, p)
  fs <- calls(x)
  # The pairs take seconds at p = 20000, timed three times after the rounds, and minutes at
  # p = 100000, timed once.
  slow <- p >= 20000
  once <- p >= 100000
  timed <- fs[setdiff(names(fs), if (slow) "pairs")]
  for (f in timed) invisible(f())
  times <- medians_in_turn(timed, rounds)
  if (slow && !once) times[["pairs"]] <- stats::median(replicate(3, seconds(fs$pairs)))
  peaks <- vapply(names(fs), function(k) {
    if (once && k == "pairs") NA_real_ else fresh_peak(n, p, k)
  }, 0)
  if (once) {
    times[["pairs"]] <- NA_real_
    if (long) {
      call <- profile_call(fs$pairs, bytes = Inf)
      times[["pairs"]] <- call$seconds
      peaks[["pairs"]] <- call$peak_mb
    }
  }
  t <- times
  cat(sprintf("%5d %6d %8.4fs %8.4fs %8.4fs %8.3fs %8s %8s %8s %9s %9.4fs | %s\n",
              n, p, t[["limit"]], t[["auto"]], t[["crossprod"]], t[["pairs"]],
              ratio(t[["auto"]] / t[["limit"]]), ratio(t[["crossprod"]] / t[["limit"]]),
              ratio(t[["pairs"]] / t[["limit"]]), ratio(t[["pairs"]] / t[["auto"]]),
              t[["shrinkage"]],
              paste(sprintf("%.1f", peaks[c("limit", "auto", "crossprod", "pairs", "shrinkage")]),
                    collapse = " ")))
}
