#include "moments.h"

#include <cstddef>

#include "exact_fp.h"

namespace veltrum {

void bias_correction_factor(const double* w, int n, double* h1, double* h3) {
  double s = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) s = s + w[i] * w[i];
  const double f = 1.0 / (1.0 - s);
  *h1 = f;
  *h3 = s * ((f * f) * f);
}

void mean_var_mean(const double* x, int n, const double* w, double* mean, double* var) {
  double m = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) m = m + x[i] * w[i];
  // Second pass about the mean of the first: one pass over x^2 would cancel badly.
  double v = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double d = x[i] - m;
    v = v + (w[i] * d) * d;
  }
  *mean = m;
  *var = v;
}

double capped_ratio(double numerator, double denominator) {
  if (denominator == 0.0) return 1.0;
  const double r = numerator / denominator;
  return r > 1.0 ? 1.0 : r;
}

}  // namespace veltrum
