// NaN and zero read from the bits of a double. Under -ffinite-math-only a compiler may take any
// comparison to involve no NaN, and then NaN == 0 can come out true and the cap can turn NaN
// into 1. No pragma and no barrier here: the tests compare bits with these too, and compile
// under their own settings.
#ifndef VELTRUM_ESTIMATORS_FLOAT_BITS_H
#define VELTRUM_ESTIMATORS_FLOAT_BITS_H

#include <cstdint>
#include <cstring>

namespace veltrum {

inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline bool is_nan(double v) {
  return (bits_of(v) & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull;
}

inline bool is_zero(double v) { return (bits_of(v) & 0x7FFFFFFFFFFFFFFFull) == 0; }

}  // namespace veltrum

#endif
