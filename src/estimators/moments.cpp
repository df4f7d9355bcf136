#include "moments.h"

#include <cstddef>

#include "exact_fp.h"

namespace veltrum {

void bias_correction_factor(const double* w, int n, double* h1, double* h3) {
  double s = sum_start();
  for (std::ptrdiff_t i = 0; i < n; ++i) s = add(s, mul(w[i], w[i]));
  const double f = div(1.0, sub(1.0, s));
  *h1 = f;
  *h3 = mul(s, mul(mul(f, f), f));
}

void mean_var_mean(const double* x, int n, const double* w, double* mean, double* var) {
  double m = sum_start();
  for (std::ptrdiff_t i = 0; i < n; ++i) m = add(m, mul(x[i], w[i]));
  // Second pass about the mean of the first: one pass over x^2 would cancel badly.
  double v = sum_start();
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double d = sub(x[i], m);
    v = add(v, mul(mul(w[i], d), d));
  }
  *mean = m;
  *var = v;
}

// The tests are on the bits: a comparison that assumes no NaN would give 1 for a NaN ratio.
double capped_ratio(double numerator, double denominator) {
  if (is_zero(denominator)) return 1.0;
  const double r = div(numerator, denominator);
  if (is_nan(r)) return r;
  return r > 1.0 ? 1.0 : r;
}

}  // namespace veltrum
