# corlambda() and varlambda() against the same lambda in plain vectorised R, cross products
# through whichever BLAS this R loads (it prints which). For each size: seconds for each, the
# peak resident memory of a call above what was resident before it, and the number of vectors
# of n x p doubles or more that a call allocates (bench/measure.R).
#   Rscript bench/r_alternative.R [--smoke]
# R_LIBS must reach the installed veltrum (make install puts it in .rlib). Each peak is taken
# in a process of its own (this script, run with --memory KIND N P SIDE), where nothing has
# been freed yet that the call could reuse: the allocator keeps memory that an earlier call
# freed resident, and a peak above it would leave out what the call reuses of it.
library(veltrum)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "measure.R"))

args <- commandArgs(trailingOnly = TRUE)
smoke <- "--smoke" %in% args
# The alternative forms p x p matrices; sizes that would need more than this are skipped.
budget_gb <- as.numeric(Sys.getenv("VELTRUM_BENCH_MEMORY_GB", "8"))


# The same standardisation as corlambda(): weighted mean 0, bias-corrected weighted variance 1.
alternative_corlambda <- function(x, w = rep(1 / nrow(x), nrow(x))) {
  h1 <- 1 / (1 - sum(w^2))
  h3 <- sum(w^2) * h1^3
  d <- sweep(x, 2, colSums(w * x))
  xs <- sweep(d, 2, sqrt(h1 * colSums(w * d^2)), "/")
  rm(d)
  m <- crossprod(xs, w * xs)           # weighted mean of every pair's products
  m2 <- sum(m^2) - sum(diag(m)^2)      # both triangles
  rm(m)
  x2 <- xs^2
  q <- crossprod(x2, w * x2)           # weighted mean of their squares
  q2 <- sum(q) - sum(diag(q))
  rm(q)
  # With weights summing to 1, sum w (s - m)^2 = sum w s^2 - m^2.
  num <- h3 * (q2 - m2) / 2
  den <- h1^2 * m2 / 2
  if (den == 0) 1 else min(1, num / den)
}

alternative_varlambda <- function(x, w = rep(1 / nrow(x), nrow(x))) {
  h1 <- 1 / (1 - sum(w^2))
  h3 <- sum(w^2) * h1^3
  s <- sweep(x, 2, colSums(w * x))^2
  m <- drop(crossprod(w, s))
  v <- h1 * m
  target <- stats::median(v)
  num <- h3 * sum(drop(crossprod(w, s^2)) - m^2)
  den <- sum((v - target)^2)
  if (den == 0) 1 else min(1, num / den)
}

# Seconds per call. The first call also grows R's heap and pays for the collections that
# brings, so the time is the fastest of the calls after it: three batches, each long enough for
# system.time()'s milliseconds, or one call where a single call takes seconds.
measure <- function(f) {
  value <- f()
  reps <- 1
  best <- Inf
  batches <- 0
  repeat {
    batch <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (batch < 0.2 && reps < 1e5) {
      reps <- reps * 10
      next
    }
    best <- min(best, batch / reps)
    batches <- batches + 1
    if (batches >= 3 || batch > 2) break
  }
  list(value = value, seconds = best)
}

data_matrix <- function(n, p) {
  set.seed(1)
  matrix(rnorm(n * p), n, p)
}

call_of <- function(kind, side, x) {
  f <- list(veltrum = list(cor = corlambda, var = varlambda),
            plain = list(cor = alternative_corlambda, var = alternative_varlambda))[[side]][[kind]]
  force(x)
  function() f(x)
}

# Whatever R loads or sets up on a first call is not counted.
warm <- matrix(rnorm(60), 20)
invisible(c(corlambda(warm), varlambda(warm), alternative_corlambda(warm),
            alternative_varlambda(warm)))

if ("--memory" %in% args) {
  at <- match("--memory", args)
  n <- as.integer(args[at + 2])
  p <- as.integer(args[at + 3])
  profile <- profile_call(call_of(args[at + 1], args[at + 4], data_matrix(n, p)), 8 * n * p)
  cat(profile$peak_mb, length(profile$allocations), "\n")
  quit(save = "no")
}

# measure()'s figures for one side at one size, with the peak and the allocations of a call
# in a process of its own, which inherits the BLAS, the thread count and the core.
figures <- function(kind, n, p, side, x) {
  figures <- measure(call_of(kind, side, x))
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--memory", kind, n, p, side), stdout = TRUE)
  memory <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  c(figures, peak_mb = memory[1], allocations = memory[2])
}

blas <- extSoftVersion()[["BLAS"]]
cat(sprintf("BLAS: %s\nLAPACK: %s\nOPENBLAS_NUM_THREADS=%s\n", blas, La_library(),
            Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)")))

sizes <- if (smoke) {
  list(c("cor", 20, 50), c("var", 30, 40))
} else {
  list(c("cor", 100, 1000), c("cor", 200, 2000), c("cor", 1000, 500), c("cor", 50, 5000),
       c("cor", 100, 20000), c("var", 1000, 10000), c("var", 100000, 100), c("var", 100, 100000))
}

cat(sprintf("%-4s %7s %7s %11s %11s %7s %11s %11s %7s %7s %9s\n", "", "n", "p", "veltrum s",
            "R+BLAS s", "ratio", "veltrum MB", "R+BLAS MB", "v. n*p", "R n*p", "rel diff"))
for (size in sizes) {
  kind <- size[[1]]
  n <- as.integer(size[[2]])
  p <- as.integer(size[[3]])
  x <- data_matrix(n, p)
  units <- if (kind == "cor") n * p * (p - 1) / 2 else n * p
  ours <- figures(kind, n, p, "veltrum", x)
  need_gb <- if (kind == "cor") 2 * 8 * p^2 / 1e9 else 3 * 8 * n * p / 1e9
  if (need_gb > budget_gb) {
    cat(sprintf("%-4s %7d %7d %11.4g %11s %7s %11.1f %11s %7d %7s %9s  (alternative skipped: needs about %.0f GB)\n",
                kind, n, p, ours$seconds, "-", "-", ours$peak_mb, "-", ours$allocations, "-", "-",
                need_gb))
    next
  }
  theirs <- figures(kind, n, p, "plain", x)
  cat(sprintf("%-4s %7d %7d %11.4g %11.4g %6.2fx %11.1f %11.1f %7d %7d %9.1e   ns/unit %.3f vs %.3f\n",
              kind, n, p, ours$seconds, theirs$seconds, theirs$seconds / ours$seconds,
              ours$peak_mb, theirs$peak_mb, ours$allocations, theirs$allocations,
              abs(ours$value - theirs$value) / abs(ours$value),
              1e9 * ours$seconds / units, 1e9 * theirs$seconds / units))
  rm(x)
  invisible(gc())
}
cat(paste("ns/unit: per (row, pair) for cor, per element for var; ratio = R+BLAS time / veltrum",
          "time; n*p: allocations of n x p doubles or more in one call\n"))
