// Turns the fuzzer's bytes into one call's worth of input: a shape, a matrix, weights and a
// target, each drawn from a mix of ordinary numbers and the values that break arithmetic.
//
// Layout: one byte selects n (two for the largest), the next p (likewise); then one byte each
// for the weights' kind and the alignment, the scale of ordinary values, how often a special
// value appears, and the target; then one byte per element of x, column by column, and one
// per weight. Where the bytes run out, a generator seeded from them takes over, so a short
// input still fills a large shape.
#ifndef VELTRUM_TESTS_FUZZ_FUZZ_INPUT_H
#define VELTRUM_TESTS_FUZZ_FUZZ_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "generators.h"

namespace veltrum_fuzz {

class ByteSource {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), filler_(seed_of(data, size)) {}

  std::uint8_t byte() {
    return pos_ < size_ ? data_[pos_++] : static_cast<std::uint8_t>(filler_.next() >> 56);
  }

  // A uniform draw in [0, 1) that the bytes do not control: it gives ordinary values full
  // mantissas, so that rounding differs from element to element.
  double uniform() { return filler_.uniform(); }

  std::uint64_t next() { return filler_.next(); }

 private:
  // FNV-1a over the bytes, from a start that depends on their count.
  static std::uint64_t seed_of(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ size;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  veltrum_test::SplitMix64 filler_;
};

struct Input {
  int n = 0, p = 0;
  std::vector<double> x_store, w_store;  // exact sizes (plus one when misaligned): ASan sees overruns
  const double* x = nullptr;
  const double* w = nullptr;
  double target = 0;
  int weight_kind = 0;
};

// Dense over 0..71, where every remainder of every blocking (up to the 32 columns of an
// AVX-512 block, and its rows in fours) shows at least twice; then sparse up to 342; and a few
// draws within 3 of a multiple of 256 from 256 to 4608, where the kernels' stack buffers run
// out of rows for most of their widths (256, 512, 768, 1024, 1536, 2048 and 3072 rows; those
// of 192, 384 and 682 rows fall between the draws, and the native tests take them).
inline int decode_count(ByteSource& src) {
  const std::uint8_t b = src.byte();
  if (b < 192) return b % 72;
  if (b < 238) return 72 + (b - 192) * 6;
  return 256 * (b - 237) + src.byte() % 7 - 3;
}

inline double special_value(std::uint8_t c, ByteSource& src) {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {
      0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(), 2.5e-310, std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
      1e154,    // its square is near the largest double; a sum of a few overflows
      -1e-160,  // its square is denormal
      1e300, 1.0, -1.0, 0.5, 3.0, -2.0,
      0.0  // replaced by raw bits below
  };
  const std::size_t count = sizeof specials / sizeof specials[0];
  const std::size_t i = c % count;
  if (i + 1 < count) return specials[i];
  double raw;
  const std::uint64_t bits = src.next();
  std::memcpy(&raw, &bits, sizeof raw);
  return raw;
}

inline double decode_value(ByteSource& src, double scale, int special_rate) {
  const std::uint8_t c = src.byte();
  if (c < special_rate) return special_value(c, src);
  return scale * ((c - 128) * 0.0625 + src.uniform());
}

inline double decode_scale(std::uint8_t b) {
  const double scales[] = {1.0, 1.0, 1.0 / 3.0, 1e-3, 1e3, 1e-160, 1e150, 1e-300};
  return scales[b % 8];
}

// cost_of(n, p) bounds the work per input, so that the fuzzer keeps its pace.
template <typename Cost>
Input decode(const std::uint8_t* data, std::size_t size, Cost cost_of, long budget) {
  ByteSource src(data, size);
  Input in;
  in.n = decode_count(src);
  in.p = decode_count(src);
  while (in.p > 0 && cost_of(in.n, in.p) > budget) --in.p;
  const std::uint8_t flags = src.byte();
  in.weight_kind = flags % 8;
  const bool misalign_x = flags & 8, misalign_w = flags & 16;
  const double scale = decode_scale(src.byte());
  // Mostly none or a few: one NaN anywhere makes lambda NaN, which tests little else.
  const std::uint8_t rate_byte = src.byte();
  const int special_rate = rate_byte < 128 ? 0 : rate_byte < 224 ? 4 : rate_byte < 248 ? 16 : 64;
  const std::uint8_t target_byte = src.byte();

  const std::size_t elements = static_cast<std::size_t>(in.n) * static_cast<std::size_t>(in.p);
  in.x_store.assign(elements + (misalign_x ? 1 : 0), 0.0);
  double* x = in.x_store.data() + (misalign_x ? 1 : 0);
  for (std::size_t i = 0; i < elements; ++i) x[i] = decode_value(src, scale, special_rate);

  in.w_store.assign(static_cast<std::size_t>(in.n) + (misalign_w ? 1 : 0), 0.0);
  double* w = in.w_store.data() + (misalign_w ? 1 : 0);
  const int n = in.n;
  double sum = 0;
  switch (in.weight_kind) {
    case 0:  // equal, summing to 1
      for (int i = 0; i < n; ++i) w[i] = 1.0 / n;
      break;
    case 1:  // positive, rescaled to sum 1 as the R side does
    case 2:  // positive, summing to whatever they sum to
      for (int i = 0; i < n; ++i) sum += (w[i] = 0.01 + src.byte() + src.uniform());
      for (int i = 0; i < n; ++i) w[i] = in.weight_kind == 1 ? w[i] / sum : w[i] / (n + 1.0);
      break;
    case 3:  // one row carries all the weight: h1 and h3 are infinite
      if (n > 0) w[src.byte() % n] = 1.0;
      break;
    case 4:  // zeros and negatives
      for (int i = 0; i < n; ++i) w[i] = (src.byte() % 3 - 1) * (0.5 + src.uniform()) / n;
      break;
    case 5:  // drawn from the same mix as x, specials included
      for (int i = 0; i < n; ++i) w[i] = decode_value(src, 1.0 / (n + 1), special_rate);
      break;
    case 6:  // squares summing past 1: h1 and h3 negative
      for (int i = 0; i < n; ++i) w[i] = 0.8;
      break;
    default:  // all zero
      break;
  }
  in.x = x;
  in.w = w;

  in.target = target_byte < 64 ? 0.0 : decode_value(src, scale, target_byte < 224 ? 0 : 255);
  return in;
}

}  // namespace veltrum_fuzz

#endif
