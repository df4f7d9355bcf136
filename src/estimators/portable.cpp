#include "kernels.h"

#include "literal.h"

namespace veltrum {

void var_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double target, double* scratch, double* numerator, double* denominator) {
  var_sums_literal(x, n, p, w, h1, h3, target, scratch, numerator, denominator);
}

void cor_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double* scratch, double* numerator, double* denominator) {
  cor_sums_literal(x, n, p, w, h1, h3, scratch, numerator, denominator);
}

}  // namespace veltrum
