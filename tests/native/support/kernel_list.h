// Every kernel behind the two intensities, the literal reference first, in one list that the
// native tests, the fuzzers, the golden checker and the benchmark all take theirs from: a new
// kernel is added here and nowhere else in the tests.
#ifndef VELTRUM_TESTS_SUPPORT_KERNEL_LIST_H
#define VELTRUM_TESTS_SUPPORT_KERNEL_LIST_H

#include <string>

#include "estimators/kernels.h"
#include "estimators/literal.h"
#include "estimators/sums.h"

namespace veltrum_test {

struct KernelPath {
  const char* name;  // as the checkers report it
  bool (*usable)();  // whether this CPU and its operating system run it, asked afresh
  veltrum::SumsKernel var, cor;
};

inline bool every_cpu() { return true; }

// kKernels[0] is the literal kernel, the reference the others are held to.
inline const KernelPath kKernels[] = {
    {"literal", every_cpu, veltrum::var_sums_literal, veltrum::cor_sums_literal},
    {"portable", every_cpu, veltrum::var_sums_portable, veltrum::cor_sums_portable},
#if VELTRUM_AVX2_PATH
    {"avx2", veltrum::avx2_usable, veltrum::var_sums_avx2, veltrum::cor_sums_avx2},
#endif
#if VELTRUM_AVX512_PATH
    {"avx512", veltrum::avx512_usable, veltrum::var_sums_avx512, veltrum::cor_sums_avx512},
#endif
};

inline const KernelPath& literal_kernel() { return kKernels[0]; }

// "literal portable avx2 avx512", or with "; skipped, not run by this CPU: ..." after those run.
inline std::string kernels_checked() {
  std::string run, skipped;
  for (const KernelPath& k : kKernels) {
    std::string& list = k.usable() ? run : skipped;
    list += (list.empty() ? "" : " ") + std::string(k.name);
  }
  return skipped.empty() ? run : run + "; skipped, not run by this CPU: " + skipped;
}

}  // namespace veltrum_test

#endif
