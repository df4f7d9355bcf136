#include "kernels.h"

#include <cstddef>
#include <cstring>

#include "exact_fp.h"
#include "terms.h"

namespace veltrum {
namespace {

using portable::kRunBufferDoubles;
using portable::kLanes;

// Runs of columns past this many bytes come from memory rather than the last-level cache;
// then the next lanes' columns are requested ahead, a cache line per row.
constexpr double kPrefetchRunBytes = 8.0 * 1024 * 1024;

// A hint only, and no instruction set of its own: compilers without the builtin skip it.
inline void prefetch(const double* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Two lanes in one register (SSE2 on x86-64, NEON on aarch64), where the compiler has GNU
// vector types: each operation works on both lanes at once, and rounds each as the scalar
// operation would. Elsewhere a plain pair of doubles does the same one lane at a time.
#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));
#else
struct Pair {
  double lane[2];
  double& operator[](int i) { return lane[i]; }
  double operator[](int i) const { return lane[i]; }
};
inline Pair operator+(Pair a, Pair b) { return {{a[0] + b[0], a[1] + b[1]}}; }
inline Pair operator-(Pair a, Pair b) { return {{a[0] - b[0], a[1] - b[1]}}; }
inline Pair operator*(Pair a, Pair b) { return {{a[0] * b[0], a[1] * b[1]}}; }
#endif

// Pairs take exact_fp.h's add, sub and mul as doubles do: each operation its own rounding, and
// the two lanes kept in one register.
VELTRUM_ALWAYS_INLINE Pair pair_of(double a, double b) {
  Pair p = {a, b};
  return p;
}
VELTRUM_ALWAYS_INLINE Pair both(double a) { return pair_of(a, a); }
VELTRUM_ALWAYS_INLINE Pair sum_start_x2() { return opaque(both(0.0)); }

VELTRUM_ALWAYS_INLINE Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
VELTRUM_ALWAYS_INLINE void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// Lane c of L reads column c; the upper lane of the last pair, past an odd L, repeats the last.
template <int L>
VELTRUM_ALWAYS_INLINE std::ptrdiff_t lane_offset(int c, std::ptrdiff_t n) {
  return (c < L ? c : L - 1) * n;
}

// The products of one row (row = xk + l) for lane pair q, as the literal loop puts them into
// its scratch vector: x[k][l] * x[j][l] (xl holds x[j][l]) or x[k][l] * x[k][l]. For squares
// xl is never read, and the callers pass 0 in its place: xj is null for the variances.
template <int L, bool Square>
VELTRUM_ALWAYS_INLINE Pair lane_products(const double* row, std::ptrdiff_t n, int q, Pair xl) {
  const Pair xv = pair_of(row[lane_offset<L>(2 * q, n)], row[lane_offset<L>(2 * q + 1, n)]);
  return mul(xv, Square ? xv : xl);
}

// One cache line of the stretch ahead .. ahead_end per row, while there is any left.
VELTRUM_ALWAYS_INLINE void prefetch_ahead(const double** ahead, const double* ahead_end) {
  if (*ahead < ahead_end) {
    prefetch(*ahead);
    *ahead += 8;
  }
}

// Pass 1 and pass 2 of L columns at xk, xk + n, ...: the products are x[k][l] * x[j][l]
// (correlations) or x[k][l] * x[k][l] (variances), then exactly mean_var_mean's arithmetic.
// The lanes go in pairs; for an odd L the upper lane of the last pair repeats the last
// column, and its results are dropped. The products of the rows that fit in the buffer are
// kept for pass 2; the others are formed again, which gives the same bits.
// ahead .. ahead_end is the stretch of memory to request while pass 1 runs (may be empty).
template <int L, bool Square>
void lane_moments(const double* xj, const double* xk, std::ptrdiff_t n, const double* w,
                  double* buffer, std::ptrdiff_t buffer_doubles, const double* ahead,
                  const double* ahead_end, double* mean, double* var) {
  constexpr int P = (L + 1) / 2;
  constexpr int W = 2 * P;  // doubles per row in the buffer
  const std::ptrdiff_t buffered = portable::buffer_rows(L, buffer_doubles);
  const std::ptrdiff_t kept = n < buffered ? n : buffered;

  Pair m[P];
#pragma GCC unroll 4
  for (int q = 0; q < P; ++q) m[q] = sum_start_x2();
  std::ptrdiff_t l = 0;
  for (; l < kept; ++l) {
    prefetch_ahead(&ahead, ahead_end);
    const Pair wl = both(w[l]);
    const Pair xl = both(Square ? 0.0 : xj[l]);
    double* out = buffer + l * W;
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      const Pair s = lane_products<L, Square>(xk + l, n, q, xl);
      m[q] = add(m[q], mul(s, wl));
      store_pair(out + 2 * q, s);
    }
  }
  for (; l < n; ++l) {
    prefetch_ahead(&ahead, ahead_end);
    const Pair wl = both(w[l]);
    const Pair xl = both(Square ? 0.0 : xj[l]);
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      m[q] = add(m[q], mul(lane_products<L, Square>(xk + l, n, q, xl), wl));
    }
  }

  Pair v[P];
#pragma GCC unroll 4
  for (int q = 0; q < P; ++q) v[q] = sum_start_x2();
  for (l = 0; l < kept; ++l) {
    const Pair wl = both(w[l]);
    const double* in = buffer + l * W;
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      const Pair d = sub(load_pair(in + 2 * q), m[q]);
      v[q] = add(v[q], mul(mul(wl, d), d));
    }
  }
  for (; l < n; ++l) {
    const Pair wl = both(w[l]);
    const Pair xl = both(Square ? 0.0 : xj[l]);
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      const Pair d = sub(lane_products<L, Square>(xk + l, n, q, xl), m[q]);
      v[q] = add(v[q], mul(mul(wl, d), d));
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < L; ++c) {
    mean[c] = m[c / 2][c % 2];
    var[c] = v[c / 2][c % 2];
  }
}

// lane_moments for a width known only at run time, 1 to L: each width is its own
// instantiation, so that the lane loops are unrolled to exactly that many pairs.
template <bool Square, int L = kLanes>
void lane_moments_of_width(int width, const double* xj, const double* xk, std::ptrdiff_t n,
                           const double* w, double* buffer, std::ptrdiff_t buffer_doubles,
                           const double* ahead, const double* ahead_end, double* mean,
                           double* var) {
  if constexpr (L > 1) {
    if (width < L) {
      lane_moments_of_width<Square, L - 1>(width, xj, xk, n, w, buffer, buffer_doubles, ahead,
                                           ahead_end, mean, var);
      return;
    }
  }
  lane_moments<L, Square>(xj, xk, n, w, buffer, buffer_doubles, ahead, ahead_end, mean, var);
}

// The moments of `count` columns from xk on, eight at a time, their terms folded in order.
template <bool Square>
void run_lanes(const SumsInput& in, const double* xj, const double* xk, int count,
               double* buffer, int buffer_doubles, Sums* sums) {
  const std::ptrdiff_t rows = in.n;
  const bool out_of_cache = 8.0 * count * rows > kPrefetchRunBytes;
  // 64-bit, as the offsets are: k + kLanes passes INT_MAX when count is near it.
  for (std::ptrdiff_t k = 0; k < count; k += kLanes) {
    const int width = count - k < kLanes ? static_cast<int>(count - k) : kLanes;
    const double* ahead = xk + (k + width) * rows;
    const bool more = out_of_cache && k + width + kLanes <= count;
    const double* ahead_end = more ? ahead + kLanes * rows : ahead;
    double mean[kLanes], var[kLanes];
    lane_moments_of_width<Square>(width, xj, xk + k * rows, rows, in.w, buffer, buffer_doubles,
                                  ahead, ahead_end, mean, var);
    fold_terms<Square>(mean, var, width, in, sums);
  }
}

}  // namespace

void var_run_portable(const SumsInput& in, const double* xk, int count, double* buffer,
                      int buffer_doubles, Sums* sums) {
  run_lanes<true>(in, nullptr, xk, count, buffer, buffer_doubles, sums);
}

void cor_run_portable(const SumsInput& in, const double* xj, const double* xk, int count,
                      double* buffer, int buffer_doubles, Sums* sums) {
  run_lanes<false>(in, xj, xk, count, buffer, buffer_doubles, sums);
}

Sums var_sums_portable(const SumsInput& in) {
  double buffer[kRunBufferDoubles];
  Sums s{sum_start(), sum_start()};
  var_run_portable(in, in.x, in.p, buffer, kRunBufferDoubles, &s);
  return s;
}

Sums cor_sums_portable(const SumsInput& in) {
  double buffer[kRunBufferDoubles];
  const std::ptrdiff_t rows = in.n;
  Sums s{sum_start(), sum_start()};
  for (int j = 0; j + 1 < in.p; ++j) {
    const double* xj = in.x + j * rows;
    cor_run_portable(in, xj, xj + rows, in.p - 1 - j, buffer, kRunBufferDoubles, &s);
  }
  return s;
}

}  // namespace veltrum
