// Floating-point results compare as identical bits, or both NaN: packed and scalar
// instructions may give NaNs different payloads. NaN is read from the bits, so that the
// comparison holds in a build with -ffinite-math-only too. The one bit comparison of the
// tests, the fuzzers, the golden checker and the benchmarks.
#ifndef VELTRUM_TESTS_SUPPORT_BITS_H
#define VELTRUM_TESTS_SUPPORT_BITS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "estimators/float_bits.h"

namespace veltrum_test {

using veltrum::bits_of;

inline double from_bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

inline bool same_bits(double a, double b) {
  return (veltrum::is_nan(a) && veltrum::is_nan(b)) || bits_of(a) == bits_of(b);
}

inline std::string show_bits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", v, static_cast<unsigned long long>(bits_of(v)));
  return buf;
}

}  // namespace veltrum_test

#define EXPECT_SAME_BITS(expected, actual)                                               \
  EXPECT_TRUE(::veltrum_test::same_bits((expected), (actual)))                           \
      << "expected " << ::veltrum_test::show_bits(expected) << "\n  actual "             \
      << ::veltrum_test::show_bits(actual)

#endif
