/*
 * Passes each call's arguments unchanged to the AVX2 kernel where the build has one and the
 * machine can run it, otherwise to the portable kernel.
 */
#include "intensity.h"

#include "kernels.h"

namespace veltrum {

void var_sums(const double* x, int n, int p, const double* w, double h1, double h3,
              double target, double* scratch, double* numerator, double* denominator) {
#if VELTRUM_AVX2_PATH
  // Asked before the kernel is entered, since AVX2 instructions on a CPU without them raise an
  // illegal-instruction fault.
  if (avx2_usable()) {
    var_sums_avx2(x, n, p, w, h1, h3, target, scratch, numerator, denominator);
    return;
  }
#endif
  var_sums_portable(x, n, p, w, h1, h3, target, scratch, numerator, denominator);
}

void cor_sums(const double* x, int n, int p, const double* w, double h1, double h3,
              double* scratch, double* numerator, double* denominator) {
#if VELTRUM_AVX2_PATH
  if (avx2_usable()) {
    cor_sums_avx2(x, n, p, w, h1, h3, scratch, numerator, denominator);
    return;
  }
#endif
  cor_sums_portable(x, n, p, w, h1, h3, scratch, numerator, denominator);
}

}  // namespace veltrum
