// C_corlambda against the literal kernel: every kernel, and the host entry point, must give
// its numerator, denominator and lambda bit for bit on whatever the bytes decode to.
#include <cstddef>
#include <cstdint>

#include "differential.h"

extern "C" int LLVMFuzzerInitialize(int* /* argc */, char*** /* argv */) {
  veltrum_fuzz::report_kernels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrum_fuzz::check_against_literal<veltrum_fuzz::Correlations>(data, size);
  return 0;
}
