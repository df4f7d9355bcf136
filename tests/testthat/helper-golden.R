# Data for the golden values of the intensities, made by exact arithmetic alone (integers below
# 2^53, and correctly rounded division by a power of two) so that they are the same doubles on
# every machine: a linear congruential generator, and a sum of three of its uniforms.
golden_stream <- function(seed, count) {
  out <- numeric(count)
  state <- seed
  for (i in seq_len(count)) {
    state <- (16807 * state) %% 2147483647
    out[i] <- state
  }
  out
}

golden_data <- function(case) {
  count <- case$n * case$p
  u <- matrix(golden_stream(case$seed, 3 * count), 3)
  # Each uniform is state / 2^31, so the sum of three less 1.5 is exact.
  x <- matrix((u[1, ] + u[2, ] + u[3, ]) / 2^31 - 1.5, case$n, case$p)
  # One column in four correlated with the one before it, so that lambda is not near 1.
  if (case$p > 1) {
    j <- seq(2, case$p, by = 4)
    x[, j] <- x[, j] + x[, j - 1]
  }
  x <- x * case$scale + case$offset
  if (!is.null(case$missing)) x[case$missing] <- NA
  colnames(x) <- paste0("v", seq_len(case$p))
  x
}

golden_weights <- function(case, n) {
  if (!isTRUE(case$weighted)) return(NULL)
  1 + golden_stream(case$seed + 1, n) %% 7
}

golden_case <- function(name, seed, n, p, offset = 0, scale = 1, weighted = FALSE,
                        target = NULL, missing = NULL, check = 1L) {
  list(name = name, seed = seed, n = n, p = p, offset = offset, scale = scale,
       weighted = weighted, target = target, missing = missing, check = check,
       na.rm = !is.null(missing))
}

golden_cases <- list(
  golden_case("wide", 11, 10, 30),
  golden_case("tall_weighted", 12, 40, 8, weighted = TRUE),
  golden_case("far_from_zero", 13, 6, 15, offset = 1e8),
  golden_case("wider", 14, 25, 200, weighted = TRUE, offset = 3),
  golden_case("long", 15, 500, 5, weighted = TRUE, target = 0.25),
  golden_case("missing", 16, 30, 12, missing = c(4, 47, 200), check = 2L),
  golden_case("tiny", 17, 12, 9, scale = 2^-450, offset = 2^-445),
  golden_case("huge", 18, 12, 9, scale = 2^450),
  golden_case("target_far", 19, 20, 20, target = 1e30)
)
