// Floating-point results compare as identical bits, or both NaN: packed and scalar
// instructions may give NaNs different payloads.
#ifndef VELTRUM_TESTS_BITS_H
#define VELTRUM_TESTS_BITS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace veltrum_test {

inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b);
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
