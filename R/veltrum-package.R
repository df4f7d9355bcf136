#' veltrum: exact shrinkage intensities for correlations and variances
#'
#' The shrinkage intensity \eqn{\lambda} is the weight with which a sample
#' estimate is pulled towards a target: the correlation matrix towards the
#' identity ([corlambda()]), or the column variances towards one common value
#' ([varlambda()]). Both use weighted estimators with bias corrections that
#' depend on the weights alone, and both cap \eqn{\lambda} at 1.
#'
#' The native library computes \eqn{\lambda} with every sum in a fixed order
#' and no fused multiply-add, so the same input gives the same bits on every
#' machine; its memory is one vector of n doubles, whatever the number of
#' variables p.
#'
#' @keywords internal
#' @useDynLib veltrum
"_PACKAGE"
