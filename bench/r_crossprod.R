# lambda for correlations through cross-products (cor_sums_crossprod(), R/crossprod.R) beside
# the library's pairs, in one process, each size side by side.
#   Rscript bench/r_crossprod.R lambda     the cross-products from B to lambda, the pairs (the
#                                          .C call on Z), and the limit: the route's one product
#                                          (tcrossprod(B) for n < p, crossprod(B) otherwise)
#                                          plus one elementwise pass over B (B * B); medians of
#                                          5 rounds, taken in turn (the pairs 3, or one at
#                                          p >= 20000); the route's peak memory
#   Rscript bench/r_crossprod.R slices     G = B B' from slices of B that the BLAS multiplies
#                                          and adds exactly, against one tcrossprod(B), and an
#                                          MD5 of the sliced G's bits to compare between BLAS
#   Rscript bench/r_crossprod.R accuracy   both routes' errors against lambda in exact rational
#                                          arithmetic (the gmp package), with their bounds
# bench/r_crossprod.sh runs them under each BLAS and thread count. R_LIBS must reach the
# installed veltrum (make install puts it in .rlib).
suppressPackageStartupMessages(library(veltrum))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "measure.R"))
mode <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(mode)) mode <- "lambda"
internal <- function(name) getFromNamespace(name, "veltrum")
cor_sums_crossprod <- internal("cor_sums_crossprod")
crossprod_is_accurate <- internal("crossprod_is_accurate")

blas <- function() {
  path <- extSoftVersion()[["BLAS"]]
  threads <- Sys.getenv("OPENBLAS_NUM_THREADS", Sys.getenv("BLIS_NUM_THREADS", "default"))
  sprintf("%s, %s thread(s)", basename(dirname(path)), threads)
}

# Five blocks of correlated variables plus noise, standardised as the library takes them (Z),
# with equal weights, and B = W^(1/2) Z.
inputs <- function(n, p, seed = 1) {
  set.seed(seed)
  factors <- matrix(rnorm(n * 5), n)
  x <- factors[, rep(1:5, length.out = p)] * 0.6 + matrix(rnorm(n * p), n)
  w <- rep(1 / n, n)
  h1 <- 1 / (1 - sum(w * w))
  xc <- x - rep(colSums(x) / n, each = n)
  z <- xc / rep(sqrt(h1 * colSums(w * xc * xc)), each = n)
  list(z = z, b = z * sqrt(w), w = w)
}

pairs_lambda <- function(z, w) {
  .C("C_corlambda", z, nrow(z), ncol(z), w, 0, lambda = double(1), PACKAGE = "veltrum")$lambda
}

# G = B B' exactly, whatever order the BLAS adds in: each row of B is split, on a grid set by
# a power of two 2^e_l at least twice its norm, into a first slice of 27 bits (an integer once
# scaled by 2^(27 - e_l)) and a second of 19 more. Every product of the slices then sums to
# fewer than 2^53 units in any order (by Cauchy-Schwarz, whatever p), so the BLAS's sums are
# exact, and G = A1 A1' + (A1 A2' + A2 A1') adds them in one fixed order. The cheapest such G:
# 46 bits per row, and three products' worth of multiply-adds (dsyrk, then dgemm for A1 A2');
# as accurate as the plain product it would need a third slice and six. `r` holds the rows'
# sums of squares in a fixed order (so that the grid is the same under every BLAS), which a
# route that took this G would have beside it: they are not timed.
sliced_gram <- function(b, r) {
  e <- floor(log2(sqrt(r))) + 2
  s1 <- 1.5 * 2^(e - 27 + 52)
  a1 <- (b + s1) - s1
  rest <- b - a1
  s2 <- 1.5 * 2^(e - 46 + 52)
  a2 <- (rest + s2) - s2
  c12 <- tcrossprod(a1, a2)
  tcrossprod(a1) + (c12 + t(c12))
}

bits_md5 <- function(x) {
  file <- tempfile()
  on.exit(unlink(file))
  writeBin(as.vector(x), file)
  unname(tools::md5sum(file))
}

median_of <- function(rounds, ...) {
  fs <- list(...)
  times <- matrix(0, rounds, length(fs))
  for (i in seq_len(rounds)) for (k in seq_along(fs)) times[i, k] <- seconds(fs[[k]])
  apply(times, 2, stats::median)
}

cat(sprintf("%s, BLAS %s\n", mode, blas()))

if (mode == "lambda") {
  sizes <- list(c(100, 1000), c(200, 2000), c(1000, 500), c(50, 5000), c(100, 20000),
                c(50, 100000))
  cat(sprintf("%5s %7s %6s %10s %10s %10s %8s %8s %8s %9s %9s %9s %s\n", "n", "p", "route",
              "crossprod", "pairs", "limit", "pairs/x", "x/limit", "peak MB", "|x-pairs|",
              "bound", "pairs bd", "accurate"))
  for (d in sizes) {
    n <- d[1]
    p <- d[2]
    data <- inputs(n, p)
    b <- data$b
    w <- data$w
    product <- if (n < p) function() tcrossprod(b) else function() crossprod(b)
    route <- function() cor_sums_crossprod(b, w)
    limit <- function() { product(); b * b }
    invisible(route())
    times <- median_of(5, route, limit)
    pairs_seconds <- system.time(pairs <- pairs_lambda(data$z, w))[["elapsed"]]
    if (p < 20000) {
      again <- function() seconds(function() pairs_lambda(data$z, w))
      pairs_seconds <- stats::median(c(pairs_seconds, again(), again()))
    }
    call <- profile_call(route, bytes = Inf)
    sums <- call$value
    cat(sprintf("%5d %7d %6s %9.4fs %9.3fs %9.4fs %7.0fx %7.2fx %8.1f %9.1e %9.1e %9.1e %s\n",
                n, p, sums$route, times[1], pairs_seconds, times[2], pairs_seconds / times[1],
                times[1] / times[2], call$peak_mb, abs(sums$lambda - pairs), sums$bound,
                sums$pairs_bound, crossprod_is_accurate(sums)))
  }
} else if (mode == "slices") {
  sizes <- list(c(50, 5000), c(100, 20000), c(50, 100000), c(200, 2000))
  cat(sprintf("%5s %7s %10s %10s %7s %14s %s\n", "n", "p", "plain", "sliced", "ratio",
              "max rel diff", "MD5 of the sliced G"))
  for (d in sizes) {
    data <- inputs(d[1], d[2])
    b <- data$b
    r <- internal("column_sums")(t(b * b))
    times <- median_of(5, function() tcrossprod(b), function() sliced_gram(b, r))
    plain <- tcrossprod(b)
    sliced <- sliced_gram(b, r)
    scale <- sqrt(outer(diag(plain), diag(plain)))
    cat(sprintf("%5d %7d %9.2fms %9.2fms %6.2fx %14.1e %s\n", d[1], d[2], 1e3 * times[1],
                1e3 * times[2], times[2] / times[1], max(abs(sliced - plain) / scale),
                bits_md5(sliced)))
  }
} else if (mode == "accuracy") {
  # exact_lambda(), lambda as a rational number, is the tests' own.
  source(file.path(here, "..", "tests", "testthat", "helper-exact.R"))
  error <- function(lambda, exact) as.double(abs(gmp::as.bigq(lambda) - exact))
  set.seed(11)
  repeated <- function(n, p) {
    column <- rep(c(0, 1), n / 2)
    sapply(seq_len(p), function(j) if (j %% 2) column else 1 - column)
  }
  normal <- function(n, p) matrix(rnorm(n * p), n)
  cases <- list(
    list("simulated, 50 x 5000", inputs(50, 5000)$z, NULL),
    list("simulated, 100 x 1000", inputs(100, 1000)$z, NULL),
    list("simulated, 300 x 150", inputs(300, 150)$z, NULL),
    list("normal, 20 x 60", normal(20, 60), NULL),
    list("normal, 45 x 50", normal(45, 50), NULL),
    list("normal, 60 x 20", normal(60, 20), NULL),
    list("normal, 30 x 30", normal(30, 30), NULL),
    list("normal, 40 x 2", normal(40, 2), NULL),
    list("weighted, 25 x 80", normal(25, 80), runif(25, 0.2, 1)),
    list("normal, 600 x 8", normal(600, 8), NULL),
    list("binary repeated, 20 x 50", repeated(20, 50), NULL),
    list("binary repeated + 1e-6 noise, 20 x 50", repeated(20, 50) + 1e-6 * normal(20, 50), NULL)
  )
  cat(sprintf("%-38s %6s %10s %9s %9s %9s %9s %s\n", "case", "route", "lambda", "error x",
              "bound", "error prs", "pairs bd", "accurate"))
  for (case in cases) {
    x <- case[[2]]
    n <- nrow(x)
    w <- if (is.null(case[[3]])) rep(1 / n, n) else case[[3]] / sum(case[[3]])
    h1 <- 1 / (1 - sum(w * w))
    xc <- x - rep(colSums(w * x), each = n)
    z <- xc / rep(sqrt(h1 * colSums(w * xc * xc)), each = n)
    b <- z * sqrt(w)
    sums <- cor_sums_crossprod(b, w)
    cat(sprintf("%-38s %6s %10.3g %9.1e %9.1e %9.1e %9.1e %s\n", case[[1]], sums$route,
                sums$lambda, error(sums$lambda, exact_lambda(b, w, "b")), sums$bound,
                error(pairs_lambda(z, w), exact_lambda(z, w, "z")), sums$pairs_bound,
                crossprod_is_accurate(sums)))
  }
}
