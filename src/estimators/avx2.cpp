#include "kernels.h"

#if VELTRUM_AVX2_PATH

#include <cpuid.h>
#include <immintrin.h>

#include <cstddef>

#include "exact_fp.h"
#include "moments.h"

// Every #include is above: what follows is compiled for AVX2 function by function.
// No "fma" in the target: one rounding instead of two would change the last bit, and GCC
// fuses even an explicit _mm256_add_pd(_mm256_mul_pd(...)) when the target allows it.
#define VELTRUM_AVX2 __attribute__((target("avx2")))
#define VELTRUM_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace veltrum {

// CPU features are read on every call: the library keeps nothing between calls, and runs
// nothing at load to find them out.
bool avx2_usable() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
  // The operating system must save the SSE and AVX register state (XCR0 bits 1 and 2).
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  (void)xcr0_hi;
  if ((xcr0_lo & 6u) != 6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 5)) != 0;
}

namespace avx2 {

// Sixteen columns or pairs per block, four to a register: sixteen independent chains of
// adds keep both add units busy where one chain would wait on each add's latency.
constexpr int kGroups = 4;
constexpr int kBlock = 4 * kGroups;
constexpr int kBufferDoubles = 4096;  // 32 KB on the stack: pass 1's products for pass 2

// Matrices past this many bytes come from memory rather than the last-level cache; then the
// next block is prefetched, which costs time when the data is in cache anyway.
constexpr double kPrefetchBytes = 8.0 * 1024 * 1024;

// Rows l and l + 1 of the four columns c[0..3], as two registers that hold one row each,
// from unaligned 128-bit loads: [c0 c1 c2 c3] at row l, then at row l + 1.
VELTRUM_AVX2_INLINE void two_rows(const double* const* c, std::ptrdiff_t l, __m256d* rows) {
  const __m256d a =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(c[0] + l)), _mm_loadu_pd(c[2] + l), 1);
  const __m256d b =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(c[1] + l)), _mm_loadu_pd(c[3] + l), 1);
  rows[0] = _mm256_unpacklo_pd(a, b);
  rows[1] = _mm256_unpackhi_pd(a, b);
}

VELTRUM_AVX2_INLINE __m256d one_row(const double* const* c, std::ptrdiff_t l) {
  return _mm256_set_pd(c[3][l], c[2][l], c[1][l], c[0][l]);
}

// The product the literal loop puts into its scratch vector: x[k][l] * x[j][l] for
// correlations, x[k][l] * x[k][l] for variances.
template <bool Square>
VELTRUM_AVX2_INLINE __m256d product(__m256d xk, __m256d xj) {
  return _mm256_mul_pd(xk, Square ? xk : xj);
}

// Pass 1 and pass 2 over the 4 G columns at xk, xk + n, ..., each lane its own column or
// pair, with mean_var_mean's arithmetic in mean_var_mean's order. Products of the rows
// that fit in the buffer are kept for pass 2; later rows are formed again (same bits).
// With Prefetch, the 4 G columns at `next` are requested while pass 1 runs.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX2 void block_moments(const double* xj, const double* xk, std::ptrdiff_t n,
                                const double* w, double* buffer, const double* next,
                                double* mean, double* var) {
  constexpr int W = 4 * G;
  const double* col[W];
  for (int c = 0; c < W; ++c) col[c] = xk + c * n;
  std::ptrdiff_t kept = kBufferDoubles / W;
  kept = n < kept ? n : kept & ~std::ptrdiff_t(1);
  const std::ptrdiff_t pairs_end = n & ~std::ptrdiff_t(1);

  __m256d m[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) m[g] = _mm256_setzero_pd();

  std::ptrdiff_t l = 0;
  for (; l < pairs_end; l += 2) {
    if (Prefetch) {
      // Four of the next block's columns per row pair: each column every eight rows, that is
      // every cache line once.
      const int q = static_cast<int>((l >> 1) & 3) * 4;
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c)
        if (q + c < W) _mm_prefetch(reinterpret_cast<const char*>(next + (q + c) * n + l), _MM_HINT_T0);
    }
    const __m256d w0 = _mm256_broadcast_sd(w + l);
    const __m256d w1 = _mm256_broadcast_sd(w + l + 1);
    const __m256d xj0 = Square ? w0 : _mm256_broadcast_sd(xj + l);
    const __m256d xj1 = Square ? w1 : _mm256_broadcast_sd(xj + l + 1);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256d r[2];
      two_rows(col + 4 * g, l, r);
      const __m256d s0 = product<Square>(r[0], xj0);
      const __m256d s1 = product<Square>(r[1], xj1);
      m[g] = _mm256_add_pd(m[g], _mm256_mul_pd(s0, w0));
      m[g] = _mm256_add_pd(m[g], _mm256_mul_pd(s1, w1));
      if (l < kept) {
        _mm256_storeu_pd(buffer + l * W + 4 * g, s0);
        _mm256_storeu_pd(buffer + (l + 1) * W + 4 * g, s1);
      }
    }
  }
  if (l < n) {
    const __m256d w0 = _mm256_broadcast_sd(w + l);
    const __m256d xj0 = Square ? w0 : _mm256_broadcast_sd(xj + l);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m256d s0 = product<Square>(one_row(col + 4 * g, l), xj0);
      m[g] = _mm256_add_pd(m[g], _mm256_mul_pd(s0, w0));
      if (l < kept) _mm256_storeu_pd(buffer + l * W + 4 * g, s0);
    }
  }

  __m256d v[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) v[g] = _mm256_setzero_pd();
  for (l = 0; l < kept; ++l) {
    const __m256d wl = _mm256_broadcast_sd(w + l);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(buffer + l * W + 4 * g), m[g]);
      v[g] = _mm256_add_pd(v[g], _mm256_mul_pd(_mm256_mul_pd(wl, d), d));
    }
  }
  for (; l < pairs_end; l += 2) {
    const __m256d w0 = _mm256_broadcast_sd(w + l);
    const __m256d w1 = _mm256_broadcast_sd(w + l + 1);
    const __m256d xj0 = Square ? w0 : _mm256_broadcast_sd(xj + l);
    const __m256d xj1 = Square ? w1 : _mm256_broadcast_sd(xj + l + 1);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256d r[2];
      two_rows(col + 4 * g, l, r);
      const __m256d d0 = _mm256_sub_pd(product<Square>(r[0], xj0), m[g]);
      v[g] = _mm256_add_pd(v[g], _mm256_mul_pd(_mm256_mul_pd(w0, d0), d0));
      const __m256d d1 = _mm256_sub_pd(product<Square>(r[1], xj1), m[g]);
      v[g] = _mm256_add_pd(v[g], _mm256_mul_pd(_mm256_mul_pd(w1, d1), d1));
    }
  }
  if (l < n) {
    const __m256d w0 = _mm256_broadcast_sd(w + l);
    const __m256d xj0 = Square ? w0 : _mm256_broadcast_sd(xj + l);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m256d d0 = _mm256_sub_pd(product<Square>(one_row(col + 4 * g, l), xj0), m[g]);
      v[g] = _mm256_add_pd(v[g], _mm256_mul_pd(_mm256_mul_pd(w0, d0), d0));
    }
  }

#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    _mm256_storeu_pd(mean + 4 * g, m[g]);
    _mm256_storeu_pd(var + 4 * g, v[g]);
  }
}

// The moments of `count` columns from xk on, count < kBlock, in narrower blocks: G = 1 .. 3
// registers for the multiples of four. Returns how many columns it covered.
template <bool Square>
VELTRUM_AVX2 int narrow_moments(int count, const double* xj, const double* xk,
                                std::ptrdiff_t n, const double* w, double* buffer,
                                double* mean, double* var) {
  switch (count / 4) {
    case 3: block_moments<3, Square, false>(xj, xk, n, w, buffer, xk, mean, var); return 12;
    case 2: block_moments<2, Square, false>(xj, xk, n, w, buffer, xk, mean, var); return 8;
    case 1: block_moments<1, Square, false>(xj, xk, n, w, buffer, xk, mean, var); return 4;
    default: return 0;
  }
}

// The columns j = 0 .. p-1 in blocks, their terms folded in column order.
template <bool Prefetch>
VELTRUM_AVX2 void var_columns(const double* x, int n, int p, const double* w, double h1,
                              double h3, double target, double* buffer, double* numerator,
                              double* denominator) {
  const std::ptrdiff_t rows = n;
  double num = 0.0;
  double den = 0.0;
  double mean[kBlock], var[kBlock];
  int j = 0;
  for (; j + kBlock <= p; j += kBlock) {
    const int ahead = j + 2 * kBlock <= p ? j + kBlock : j;
    block_moments<kGroups, true, Prefetch>(nullptr, x + j * rows, rows, w, buffer,
                                           x + ahead * rows, mean, var);
    for (int c = 0; c < kBlock; ++c) {
      num = num + numerator_term(h3, var[c]);
      den = den + var_denominator_term(h1, mean[c], target);
    }
  }
  const int done = narrow_moments<true>(p - j, nullptr, x + j * rows, rows, w, buffer, mean, var);
  for (int c = 0; c < done; ++c) {
    num = num + numerator_term(h3, var[c]);
    den = den + var_denominator_term(h1, mean[c], target);
  }
  j += done;
  // At most three columns are left: the portable lanes take them, in order.
  var_run_portable(x + j * rows, p - j, n, w, h1, h3, target, buffer, kBufferDoubles, &num,
                   &den);
  *numerator = num;
  *denominator = den;
}

// The pairs (j, k), j = 0 .. p-2, k = j+1 .. p-1: one column j at a time against blocks of
// sixteen columns k, the block's terms folded in k order, so that N and D take every term in
// the literal order.
template <bool Prefetch>
VELTRUM_AVX2 void cor_pairs(const double* x, int n, int p, const double* w, double h1,
                            double h3, double* buffer, double* numerator, double* denominator) {
  const std::ptrdiff_t rows = n;
  double num = 0.0;
  double den = 0.0;
  double mean[kBlock], var[kBlock];
  for (int j = 0; j + 1 < p; ++j) {
    const double* xj = x + j * rows;
    int k = j + 1;
    for (; k + kBlock <= p; k += kBlock) {
      // The block after this one, or the first of the next j, which starts at j + 2.
      int ahead = k + 2 * kBlock <= p ? k + kBlock : j + 2;
      if (ahead + kBlock > p) ahead = k;
      block_moments<kGroups, false, Prefetch>(xj, x + k * rows, rows, w, buffer,
                                              x + ahead * rows, mean, var);
      for (int c = 0; c < kBlock; ++c) {
        den = den + cor_denominator_term(h1, mean[c]);
        num = num + numerator_term(h3, var[c]);
      }
    }
    const int done = narrow_moments<false>(p - k, xj, x + k * rows, rows, w, buffer, mean, var);
    for (int c = 0; c < done; ++c) {
      den = den + cor_denominator_term(h1, mean[c]);
      num = num + numerator_term(h3, var[c]);
    }
    k += done;
    cor_run_portable(xj, x + k * rows, p - k, n, w, h1, h3, buffer, kBufferDoubles, &num, &den);
  }
  *numerator = num;
  *denominator = den;
}

}  // namespace avx2

void var_sums_avx2(const double* x, int n, int p, const double* w, double h1, double h3,
                   double target, double* /* scratch */, double* numerator,
                   double* denominator) {
  double buffer[avx2::kBufferDoubles];
  if (8.0 * n * p > avx2::kPrefetchBytes) {
    avx2::var_columns<true>(x, n, p, w, h1, h3, target, buffer, numerator, denominator);
  } else {
    avx2::var_columns<false>(x, n, p, w, h1, h3, target, buffer, numerator, denominator);
  }
}

void cor_sums_avx2(const double* x, int n, int p, const double* w, double h1, double h3,
                   double* /* scratch */, double* numerator, double* denominator) {
  double buffer[avx2::kBufferDoubles];
  if (8.0 * n * p > avx2::kPrefetchBytes) {
    avx2::cor_pairs<true>(x, n, p, w, h1, h3, buffer, numerator, denominator);
  } else {
    avx2::cor_pairs<false>(x, n, p, w, h1, h3, buffer, numerator, denominator);
  }
}

}  // namespace veltrum

#endif
