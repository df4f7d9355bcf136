// The inputs behind the golden table: a few hundred shapes, values and weights, the same on
// every platform. They come from a generator of our own (SplitMix64, not the C library's rand) and are
// built without rounding wherever possible: integers scaled by powers of two, bit patterns,
// and single divisions, which IEEE arithmetic rounds alike everywhere. The table stores a
// fingerprint of each case's inputs, so a platform that built different inputs says so.
#ifndef VELTRUM_TESTS_GOLDEN_CASES_H
#define VELTRUM_TESTS_GOLDEN_CASES_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "bits.h"
#include "generators.h"

namespace veltrum_golden {

constexpr int case_count = 480;

struct Case {
  int id;
  bool cor;  // C_corlambda, else C_varlambda
  int n;
  int p;
  std::vector<double> x;  // n * p, column-major
  std::vector<double> w;  // n
  double target;          // read by C_varlambda only
};

using Rng = veltrum_test::SplitMix64;
using veltrum_test::bits_of;
using veltrum_test::from_bits;

// A full 53-bit significand in [-2^e, 2^e), exactly: products of such values round, which is
// where a fused multiply-add would show. e stays within [-960, 1000], where ldexp is exact.
inline double full_precision(Rng& rng, int e) {
  const std::int64_t m = static_cast<std::int64_t>(rng.next() >> 10) - (std::int64_t(1) << 53);
  return std::ldexp(static_cast<double>(m), e - 53);
}

// The sign is set in the bits: a compiler that may ignore signed zeros takes -1 * 0 as +0.
inline double special_value(Rng& rng) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t sign = rng.below(2) ? 0x8000000000000000ull : 0;
  const auto signed_value = [sign](double v) { return from_bits(bits_of(v) | sign); };
  switch (rng.below(9)) {
    case 0: return signed_value(0.0);
    case 1: return signed_value(inf);
    case 2: return std::numeric_limits<double>::quiet_NaN();
    case 3: return signed_value(from_bits(rng.next() & 0x000FFFFFFFFFFFFFull));  // subnormal
    case 4: return signed_value(std::numeric_limits<double>::denorm_min());
    case 5: return signed_value(std::numeric_limits<double>::max());
    case 6: return full_precision(rng, 1000);
    case 7: return full_precision(rng, -960);
    default: return signed_value(std::numeric_limits<double>::min());
  }
}

// Positive integers divided by their total: weights that sum to 1 up to rounding, as the R
// side passes them. One division each.
inline void normalised_weights(Rng& rng, std::vector<double>& w) {
  std::vector<double> k(w.size());
  double total = 0.0;
  for (double& v : k) {
    v = 1.0 + rng.below(1024);
    total = total + v;  // integers below 2^53: exact
  }
  // Read afresh for every division: with -freciprocal-math a compiler would multiply by
  // 1 / total instead, which rounds twice.
  volatile double divisor = total;
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = k[i] / divisor;
}

inline void equal_weights(std::vector<double>& w) {
  for (double& v : w) v = 1.0 / static_cast<double>(w.size());
}

// Weights that break the estimators' assumptions: S = 1, S > 1, zeros, negatives, NaN, ...
inline void degenerate_weights(Rng& rng, std::vector<double>& w) {
  const int n = static_cast<int>(w.size());
  switch (rng.below(8)) {
    case 0:  // one weight of 1: h1 and h3 infinite
      for (double& v : w) v = 0.0;
      if (n > 0) w[rng.below(n)] = 1.0;
      break;
    case 1: for (double& v : w) v = 0.8; break;
    case 2: for (double& v : w) v = 0.0; break;
    case 3: for (double& v : w) v = full_precision(rng, 0); break;  // either sign, any sum
    case 4:
      normalised_weights(rng, w);
      if (n > 0) w[rng.below(n)] = std::numeric_limits<double>::quiet_NaN();
      break;
    case 5:
      normalised_weights(rng, w);
      if (n > 0) w[rng.below(n)] = std::numeric_limits<double>::infinity();
      break;
    case 6: for (double& v : w) v = from_bits(rng.next() & 0x000FFFFFFFFFFFFFull); break;
    default: for (double& v : w) v = full_precision(rng, 3); break;
  }
}

inline double random_target(Rng& rng) {
  switch (rng.below(8)) {
    case 0: return 0.0;
    case 1: return 1.0;
    case 2: {
      // -0 from bits the compiler does not know: under -fno-signed-zeros it takes a constant
      // -0 for +0 and merges this case with the first.
      volatile std::uint64_t negative_zero = 0x8000000000000000ull;
      return from_bits(negative_zero);
    }
    case 3: return full_precision(rng, 8);  // far from every variance: a small lambda
    case 4: return full_precision(rng, 12);
    case 5: return rng.below(8) ? full_precision(rng, 2) : std::numeric_limits<double>::quiet_NaN();
    default: return full_precision(rng, 2);
  }
}

// Case id is built from its own seed, so cases can be added at the end without moving any.
inline Case make_case(int id) {
  Rng rng(0x76656C7472756D00ull ^ (static_cast<std::uint64_t>(id) * 0xD1B54A32D192ED03ull));
  Case c;
  c.id = id;
  c.cor = id % 2 == 0;
  const int style = (id / 2) % 5;
  static const int shapes[][2] = {{0, 0}, {0, 1}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 4},
                                  {2, 1}, {2, 2}, {3, 0}, {3, 3}, {4, 1}, {4, 2}, {4, 3},
                                  {5, 5}, {8, 4}, {9, 8}, {16, 9}, {17, 5}, {33, 3}};
  if (style == 4) {
    const auto& shape = shapes[(id / 10) % (sizeof shapes / sizeof shapes[0])];
    c.n = shape[0];
    c.p = shape[1];
  } else {
    c.n = 2 + rng.below(15);
    c.p = 1 + rng.below(9);
  }
  const std::size_t n = static_cast<std::size_t>(c.n);
  c.x.resize(n * static_cast<std::size_t>(c.p));
  c.w.resize(n);

  if (style == 1) {
    // Columns close to one common column: large correlations, so lambda stays below 1.
    std::vector<double> base(n);
    for (double& v : base) v = full_precision(rng, 2);
    for (std::size_t k = 0; k < static_cast<std::size_t>(c.p); ++k) {
      const int spread = -1 - rng.below(6);
      for (std::size_t l = 0; l < n; ++l) c.x[k * n + l] = base[l] + full_precision(rng, spread);
    }
  } else {
    for (std::size_t k = 0; k < static_cast<std::size_t>(c.p); ++k) {
      const int scale = rng.below(7) - 3;
      for (std::size_t l = 0; l < n; ++l) c.x[k * n + l] = full_precision(rng, scale);
    }
  }
  if (style == 2 && !c.x.empty()) {
    // Either one planted special value or a sprinkling of them.
    if (rng.below(3) == 0) {
      c.x[static_cast<std::size_t>(rng.below(static_cast<int>(c.x.size())))] = special_value(rng);
    } else {
      for (double& v : c.x)
        if (rng.below(5) == 0) v = special_value(rng);
    }
  }

  if (style == 3) {
    degenerate_weights(rng, c.w);
  } else if (rng.below(4) == 0) {
    equal_weights(c.w);
  } else {
    normalised_weights(rng, c.w);
  }
  c.target = c.cor ? 0.0 : random_target(rng);
  return c;
}

// FNV-1a over the bits of everything the case passes.
inline std::uint64_t fingerprint(const Case& c) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  };
  mix(c.cor ? 1 : 0);
  mix(static_cast<std::uint64_t>(c.n));
  mix(static_cast<std::uint64_t>(c.p));
  mix(bits_of(c.target));
  for (double v : c.x) mix(bits_of(v));
  for (double v : c.w) mix(bits_of(v));
  return h;
}

}  // namespace veltrum_golden

#endif
