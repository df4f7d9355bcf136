// The one signature of the sums behind both intensities, which var_sums and cor_sums, the
// literal loops and every fast kernel share: one call's inputs in, the two sums out.
#ifndef VELTRUM_ESTIMATORS_SUMS_H
#define VELTRUM_ESTIMATORS_SUMS_H

namespace veltrum {

struct SumsInput {
  const double* x;  // the column-major n x p matrix
  int n, p;
  const double* w;  // n weights, used as given
  double h1, h3;    // the bias-correction factors of w
  double target;    // the variances' target; the correlations never read it
};

struct Sums {
  double numerator, denominator;
};

using SumsKernel = Sums (*)(const SumsInput& in);

}  // namespace veltrum

#endif
