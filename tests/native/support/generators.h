// The two generators of the tests' data, each the same sequence on every platform: SplitMix64
// for the golden cases and the fuzzers' filler (its draws are well mixed from any seed), and
// xorshift64 for the matrices of the kernel tests and the benchmark (one add-free step a draw).
#ifndef VELTRUM_TESTS_SUPPORT_GENERATORS_H
#define VELTRUM_TESTS_SUPPORT_GENERATORS_H

#include <cstdint>

namespace veltrum_test {

// A uniform draw in [0, 1) with a full 53-bit significand, exactly.
inline double unit_interval(std::uint64_t draw) {
  return static_cast<double>(draw >> 11) * 0x1p-53;
}

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int bound) { return static_cast<int>(next() % static_cast<std::uint64_t>(bound)); }
  double uniform() { return unit_interval(next()); }

 private:
  std::uint64_t state_;
};

// The seed must not be 0, which xorshift never leaves.
class XorShift64 {
 public:
  explicit XorShift64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  double uniform() { return unit_interval(next()); }

 private:
  std::uint64_t state_;
};

}  // namespace veltrum_test

#endif
