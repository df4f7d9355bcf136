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

# lambda for the correlations of the prepared columns of correlation_inputs(), as the library
# computes it from the standardised columns Z = W^(-1/2) B: capped at 1, and not bounded below
# (applied_lambda() does that). Both calls go through listening_call() (R/background.R), which
# runs a long one where Ctrl-C still reaches R; Z is made there, in the child of a forked call.
cor_intensity <- function(cor) {
  lambda <- listening_call(cor$b, cor_seconds, function(b) {
    d <- library_counts(b, cor$w)
    .C("C_corlambda", b / sqrt(cor$w), d[1], d[2], cor$w, 0, lambda = double(1),
       PACKAGE = "veltrum")$lambda
  })
  check_lambda_result(lambda)
}

# lambda for the variances of the centred columns of variance_inputs(), towards `target` on the
# prepared variances' scale (resolve_target()). For group-centred columns the library is given
# the target over the groups' `ratio`, and its lambda is taken to the grouped one
# (grouped_intensity()).
var_intensity <- function(prepared, target) {
  if (!is.null(prepared$moments)) return(check_lambda_result(moments_intensity(prepared, target)))
  ratio <- prepared$ratio %||% 1
  library_target <- if (ratio == 1) target else target / ratio
  lambda <- listening_call(prepared$x, var_seconds, function(x) {
    d <- library_counts(x, prepared$w)
    .C("C_varlambda", x, d[1], d[2], prepared$w, library_target, lambda = double(1),
       PACKAGE = "veltrum")$lambda
  })
  grouped_intensity(check_lambda_result(lambda), ratio)
}
