#include <cstddef>

#include "exact_fp.h"
#include "kernels.h"
#include "moments.h"

namespace veltrum {
namespace {

// Eight columns or pairs side by side, each in its own accumulator: the adds of one lane
// still run over ascending rows, but eight chains of them overlap instead of each add
// waiting on the one before.
constexpr int kLanes = 8;
constexpr int kBufferDoubles = 4096;  // 32 KB on the stack

// Runs of columns past this many bytes come from memory rather than the last-level cache;
// then the next lanes' columns are requested ahead, a cache line per row.
constexpr double kPrefetchBytes = 8.0 * 1024 * 1024;

// A hint only, and no instruction set of its own: compilers without the builtin skip it.
inline void prefetch(const double* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Pass 1 and pass 2 of L columns at xk, xk + n, ...: the products are x[k][l] * x[j][l]
// (correlations) or x[k][l] * x[k][l] (variances), then exactly mean_var_mean's arithmetic.
// The first buffer_rows rows of products are kept for pass 2; the others are formed again,
// which gives the same bits.
// ahead .. ahead_end is the stretch of memory to request while pass 1 runs (may be empty).
template <int L, bool Square>
void lane_moments(const double* xj, const double* xk, std::ptrdiff_t n, const double* w,
                  double* buffer, std::ptrdiff_t buffer_rows, const double* ahead,
                  const double* ahead_end, double* mean, double* var) {
  const std::ptrdiff_t kept = n < buffer_rows ? n : buffer_rows;

  double m[L];
#pragma GCC unroll 8
  for (int c = 0; c < L; ++c) m[c] = 0.0;
  std::ptrdiff_t l = 0;
  for (; l < kept; ++l) {
    if (ahead < ahead_end) {
      prefetch(ahead);
      ahead += 8;
    }
    const double* row = xk + l;
    const double wl = w[l];
    const double xl = Square ? 0.0 : xj[l];
    double* out = buffer + l * L;
#pragma GCC unroll 8
    for (int c = 0; c < L; ++c) {
      const double xv = row[c * n];
      const double s = Square ? xv * xv : xv * xl;
      m[c] = m[c] + s * wl;
      out[c] = s;
    }
  }
  for (; l < n; ++l) {
    if (ahead < ahead_end) {
      prefetch(ahead);
      ahead += 8;
    }
    const double* row = xk + l;
    const double wl = w[l];
    const double xl = Square ? 0.0 : xj[l];
#pragma GCC unroll 8
    for (int c = 0; c < L; ++c) {
      const double xv = row[c * n];
      const double s = Square ? xv * xv : xv * xl;
      m[c] = m[c] + s * wl;
    }
  }

  double v[L];
#pragma GCC unroll 8
  for (int c = 0; c < L; ++c) v[c] = 0.0;
  for (l = 0; l < kept; ++l) {
    const double wl = w[l];
    const double* in = buffer + l * L;
#pragma GCC unroll 8
    for (int c = 0; c < L; ++c) {
      const double d = in[c] - m[c];
      v[c] = v[c] + (wl * d) * d;
    }
  }
  for (; l < n; ++l) {
    const double* row = xk + l;
    const double wl = w[l];
    const double xl = Square ? 0.0 : xj[l];
#pragma GCC unroll 8
    for (int c = 0; c < L; ++c) {
      const double xv = row[c * n];
      const double d = (Square ? xv * xv : xv * xl) - m[c];
      v[c] = v[c] + (wl * d) * d;
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < L; ++c) {
    mean[c] = m[c];
    var[c] = v[c];
  }
}

template <bool Square>
void run_moments(int width, const double* xj, const double* xk, std::ptrdiff_t n, const double* w,
                 double* buffer, std::ptrdiff_t buffer_rows, const double* ahead,
                 const double* ahead_end, double* mean, double* var) {
  switch (width) {
    case 8:
      lane_moments<8, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
    case 7:
      lane_moments<7, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
    case 6:
      lane_moments<6, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
    case 5:
      lane_moments<5, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
    case 4:
      lane_moments<4, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
    case 3:
      lane_moments<3, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
    case 2:
      lane_moments<2, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
    default:
      lane_moments<1, Square>(xj, xk, n, w, buffer, buffer_rows, ahead, ahead_end, mean, var);
      break;
  }
}

// The moments of `count` columns from xk on, eight at a time, their terms folded in order.
template <bool Square>
void run_lanes(const double* xj, const double* xk, int count, int n, const double* w, double h1,
               double h3, double target, double* buffer, int buffer_doubles, double* numerator,
               double* denominator) {
  const std::ptrdiff_t rows = n;
  const bool out_of_cache = 8.0 * count * rows > kPrefetchBytes;
  // 64-bit, as the offsets are: k + kLanes passes INT_MAX when count is near it.
  for (std::ptrdiff_t k = 0; k < count; k += kLanes) {
    const int width = count - k < kLanes ? static_cast<int>(count - k) : kLanes;
    const double* ahead = xk + (k + width) * rows;
    const bool more = out_of_cache && k + width + kLanes <= count;
    const double* ahead_end = more ? ahead + kLanes * rows : ahead;
    double mean[kLanes], var[kLanes];
    run_moments<Square>(width, xj, xk + k * rows, rows, w, buffer, buffer_doubles / width, ahead,
                        ahead_end, mean, var);
    if (Square) {
      fold_var_terms(mean, var, width, h1, h3, target, numerator, denominator);
    } else {
      fold_cor_terms(mean, var, width, h1, h3, numerator, denominator);
    }
  }
}

}  // namespace

void var_run_portable(const double* xk, int count, int n, const double* w, double h1, double h3,
                      double target, double* buffer, int buffer_doubles, double* numerator,
                      double* denominator) {
  run_lanes<true>(nullptr, xk, count, n, w, h1, h3, target, buffer, buffer_doubles, numerator,
                  denominator);
}

void cor_run_portable(const double* xj, const double* xk, int count, int n, const double* w,
                      double h1, double h3, double* buffer, int buffer_doubles, double* numerator,
                      double* denominator) {
  run_lanes<false>(xj, xk, count, n, w, h1, h3, 0.0, buffer, buffer_doubles, numerator,
                   denominator);
}

void var_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double target, double* /* scratch */, double* numerator,
                       double* denominator) {
  double buffer[kBufferDoubles];
  double num = 0.0;
  double den = 0.0;
  var_run_portable(x, p, n, w, h1, h3, target, buffer, kBufferDoubles, &num, &den);
  *numerator = num;
  *denominator = den;
}

void cor_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double* /* scratch */, double* numerator, double* denominator) {
  double buffer[kBufferDoubles];
  const std::ptrdiff_t rows = n;
  double num = 0.0;
  double den = 0.0;
  for (int j = 0; j + 1 < p; ++j) {
    const double* xj = x + j * rows;
    cor_run_portable(xj, xj + rows, p - 1 - j, n, w, h1, h3, buffer, kBufferDoubles, &num, &den);
  }
  *numerator = num;
  *denominator = den;
}

}  // namespace veltrum
