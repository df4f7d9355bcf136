#include "literal.h"

#include <cstddef>

#include "exact_fp.h"
#include "moments.h"

namespace veltrum {

// Offsets are 64-bit: j * n passes 2^31 long before the matrix stops fitting in memory.
static const double* column(const double* x, int n, std::ptrdiff_t j) {
  return x + j * static_cast<std::ptrdiff_t>(n);
}

void var_sums_literal(const double* x, int n, int p, const double* w, double h1, double h3,
                      double target, double* scratch, double* numerator, double* denominator) {
  double num = sum_start();
  double den = sum_start();
  for (std::ptrdiff_t j = 0; j < p; ++j) {
    const double* xj = column(x, n, j);
    for (std::ptrdiff_t l = 0; l < n; ++l) scratch[l] = mul(xj[l], xj[l]);
    double mean, var;
    mean_var_mean(scratch, n, w, &mean, &var);
    num = add(num, numerator_term(h3, var));
    den = add(den, var_denominator_term(h1, mean, target));
  }
  *numerator = num;
  *denominator = den;
}

void cor_sums_literal(const double* x, int n, int p, const double* w, double h1, double h3,
                      double* scratch, double* numerator, double* denominator) {
  double num = sum_start();
  double den = sum_start();
  for (std::ptrdiff_t j = 0; j + 1 < p; ++j) {
    const double* xj = column(x, n, j);
    for (std::ptrdiff_t k = j + 1; k < p; ++k) {
      const double* xk = column(x, n, k);
      for (std::ptrdiff_t l = 0; l < n; ++l) scratch[l] = mul(xk[l], xj[l]);
      double mean, var;
      mean_var_mean(scratch, n, w, &mean, &var);
      den = add(den, cor_denominator_term(h1, mean));
      num = add(num, numerator_term(h3, var));
    }
  }
  *numerator = num;
  *denominator = den;
}

}  // namespace veltrum
