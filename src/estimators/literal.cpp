/*
 * Takes one column, or one pair of columns, at a time: row products fill scratch, mean_var_mean
 * reduces them with the weights, and the fold adds the resulting terms to the running sums. Loop
 * order is therefore rounding order.
 */
#include "literal.h"

#include <cstddef>
#include <vector>

#include "exact_fp.h"
#include "primitives.h"
#include "terms.h"

namespace veltrum {

// Offsets are 64-bit: j * n passes 2^31 long before the matrix stops fitting in memory.
static const double* column(const double* x, int n, std::ptrdiff_t j) {
  return x + j * static_cast<std::ptrdiff_t>(n);
}

Sums var_sums_literal(const SumsInput& in) {
  // A negative n would convert to a huge unsigned size, so it gives an empty buffer.
  std::vector<double> scratch(in.n > 0 ? in.n : 0);
  Sums s{sum_start(), sum_start()};
  for (std::ptrdiff_t j = 0; j < in.p; ++j) {
    const double* xj = column(in.x, in.n, j);
    for (std::ptrdiff_t l = 0; l < in.n; ++l) scratch[l] = mul(xj[l], xj[l]);
    double mean, var;
    mean_var_mean(scratch.data(), in.n, in.w, &mean, &var);
    fold_var_terms(&mean, &var, 1, in, &s);
  }
  return s;
}

Sums cor_sums_literal(const SumsInput& in) {
  std::vector<double> scratch(in.n > 0 ? in.n : 0);
  Sums s{sum_start(), sum_start()};
  // With p = 3 the pairs come as (0,1), (0,2), (1,2); p below 2 has none.
  for (std::ptrdiff_t j = 0; j + 1 < in.p; ++j) {
    const double* xj = column(in.x, in.n, j);
    for (std::ptrdiff_t k = j + 1; k < in.p; ++k) {
      const double* xk = column(in.x, in.n, k);
      for (std::ptrdiff_t l = 0; l < in.n; ++l) scratch[l] = mul(xk[l], xj[l]);
      double mean, var;
      mean_var_mean(scratch.data(), in.n, in.w, &mean, &var);
      fold_cor_terms(&mean, &var, 1, in, &s);
    }
  }
  return s;
}

}  // namespace veltrum
