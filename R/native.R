# The one place that calls the package's native library. What goes in has been prepared
# (R/prepare.R); what comes back is checked here before anything is built from it.

# The counts for .C, from the vectors that go with them.
library_counts <- function(x, w) {
  d <- attr(x, "dim")
  if (!is.double(x) || !is.double(w) || length(d) != 2 || length(x) != as.double(d[1]) * d[2] ||
      length(w) != d[1]) {
    stop("internal error: the prepared data do not match their dimensions", call. = FALSE)
  }
  as.integer(d)
}

check_lambda_result <- function(lambda) {
  # Finite inputs can still overflow a sum of squares; a NaN would otherwise pass silently.
  if (is.na(lambda)) {
    stop("the intensity could not be computed: the values of 'x' overflow double arithmetic",
         call. = FALSE)
  }
  lambda
}

# lambda for the correlations of the standardised columns of prepare_data(), as the
# library computes it: capped at 1, and not bounded below (applied_lambda() does that).
cor_intensity <- function(prepared) {
  d <- library_counts(prepared$x, prepared$w)
  out <- .C("C_corlambda", prepared$x, d[1], d[2], prepared$w, 0, lambda = double(1),
            PACKAGE = "veltrum")
  check_lambda_result(out$lambda)
}

# lambda for the variances of the centred columns of prepare_data(), towards `target` on
# the prepared variances' scale (resolve_target()).
var_intensity <- function(prepared, target) {
  d <- library_counts(prepared$x, prepared$w)
  out <- .C("C_varlambda", prepared$x, d[1], d[2], prepared$w, target, lambda = double(1),
            PACKAGE = "veltrum")
  check_lambda_result(out$lambda)
}
