// The vector kernels this CPU runs and those it cannot, named as the checkers report them:
// where a kernel is skipped, the report says so.
#ifndef VELTRUM_TESTS_NATIVE_VECTOR_KERNELS_H
#define VELTRUM_TESTS_NATIVE_VECTOR_KERNELS_H

#include <string>

#include "estimators/kernels.h"

namespace veltrum_test {

// "literal portable avx2 avx512", or with "; skipped, not run by this CPU: ..." after those run.
inline std::string kernels_checked() {
  std::string run = "literal portable", skipped;
#if VELTRUM_AVX2_PATH
  (veltrum::avx2_usable() ? run : skipped) += " avx2";
#endif
#if VELTRUM_AVX512_PATH
  (veltrum::avx512_usable() ? run : skipped) += " avx512";
#endif
  return skipped.empty() ? run : run + "; skipped, not run by this CPU:" + skipped;
}

}  // namespace veltrum_test

#endif
