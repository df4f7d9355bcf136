#include "dispatch.h"

#include "kernels.h"

namespace veltrum {

#if VELTRUM_AVX2_PATH
// Reading CPUID costs microseconds under a hypervisor, more than the whole of a call this
// small; both paths give the same bits, so such calls take the portable one without asking.
constexpr double kSmallWork = 16384.0;
#endif

void var_sums(const double* x, int n, int p, const double* w, double h1, double h3,
              double target, double* scratch, double* numerator, double* denominator) {
#if VELTRUM_AVX2_PATH
  if (static_cast<double>(n) * p > kSmallWork && avx2_usable()) {
    var_sums_avx2(x, n, p, w, h1, h3, target, scratch, numerator, denominator);
    return;
  }
#endif
  var_sums_portable(x, n, p, w, h1, h3, target, scratch, numerator, denominator);
}

void cor_sums(const double* x, int n, int p, const double* w, double h1, double h3,
              double* scratch, double* numerator, double* denominator) {
#if VELTRUM_AVX2_PATH
  if (static_cast<double>(n) * p * (p - 1) / 2 > kSmallWork && avx2_usable()) {
    cor_sums_avx2(x, n, p, w, h1, h3, scratch, numerator, denominator);
    return;
  }
#endif
  cor_sums_portable(x, n, p, w, h1, h3, scratch, numerator, denominator);
}

}  // namespace veltrum
