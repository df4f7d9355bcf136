// Floating-point results compare as identical bits, or both NaN: packed and scalar
// instructions may give NaNs different payloads. NaN is read from the bits, so that the
// comparison holds in a build with -ffinite-math-only too.
#ifndef VELTRUM_TESTS_BITS_H
#define VELTRUM_TESTS_BITS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "estimators/exact_fp.h"

namespace veltrum_test {

inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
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
