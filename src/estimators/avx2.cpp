#include "kernels.h"

#if VELTRUM_AVX2_PATH

// The intrinsics come before exact_fp.h: they are then compiled under the compiler's own
// settings, never under our fp-contract pragma, so no mismatch of optimisation settings can
// stop GCC from inlining them into the kernels below (GCC 12 inlines them either way; the
// order makes it independent of the compiler version).
#include <immintrin.h>

#include <cstddef>

#include "exact_fp.h"
#include "primitives.h"
#include "terms.h"

// Every #include is above: what follows is compiled for AVX2 function by function.
// No "fma" in the target: one rounding instead of two would change the last bit, and GCC
// fuses even an explicit _mm256_add_pd(_mm256_mul_pd(...)) when the target allows it.
#define VELTRUM_AVX2 __attribute__((target("avx2")))
// Helpers that take or return 256-bit values are always inlined, so that no such value
// crosses a real call (GCC misaligns them on the Windows stack); the kernels themselves take
// pointers and scalars only.
#define VELTRUM_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace veltrum {
namespace avx2 {

// exact_fp.h's operations on four lanes, each rounded on its own, so that no flag can fuse a
// product into the add that takes it or regroup a lane's sum.
VELTRUM_AVX2_INLINE __m256d opaque(__m256d v) {
  VELTRUM_OPAQUE(v);
  return v;
}
VELTRUM_ROUNDED_OPERATIONS(VELTRUM_AVX2_INLINE, __m256d)
VELTRUM_AVX2_INLINE __m256d sum_start_x4() { return opaque(_mm256_setzero_pd()); }

// Rows l .. l + R - 1 (R = 2 or 1) of the four columns at q, q + n, q + 2n, q + 3n (q already
// offset by the row), as R registers that hold one row each: two rows from unaligned 128-bit
// loads, one row element by element.
template <int R>
VELTRUM_AVX2_INLINE void rows_of_four(const double* q, std::ptrdiff_t n, __m256d* rows) {
  static_assert(R == 1 || R == 2, "a register holds one row of four columns");
  if constexpr (R == 2) {
    const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(q)),
                                           _mm_loadu_pd(q + 2 * n), 1);
    const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(q + n)),
                                           _mm_loadu_pd(q + 3 * n), 1);
    rows[0] = _mm256_unpacklo_pd(a, b);
    rows[1] = _mm256_unpackhi_pd(a, b);
  } else {
    rows[0] = _mm256_set_pd(q[3 * n], q[2 * n], q[n], q[0]);
  }
}

// The product the literal loop puts into its scratch vector: x[k][l] * x[j][l] for
// correlations, x[k][l] * x[k][l] for variances. For squares xj is never read, and the callers
// hand in the row's weight in its place (Square ? w : ...): a register they hold already,
// where xj itself is null for the variances and must not be loaded.
template <bool Square>
VELTRUM_AVX2_INLINE __m256d product(__m256d xk, __m256d xj) {
  return mul(xk, Square ? xk : xj);
}

// The next block's columns are one contiguous stretch of memory: out of cache, it is
// requested a cache line at a time while both passes of this block run.
struct Ahead {
  const char* line;
  const char* end;
};

VELTRUM_AVX2_INLINE void prefetch_lines(Ahead* ahead, int lines) {
  for (int i = 0; i < lines; ++i) {
    if (ahead->line < ahead->end) {
      _mm_prefetch(ahead->line, _MM_HINT_T0);
      ahead->line += 64;
    }
  }
}

// Row l's weight and its xj (the weight again for squares), broadcast to every lane.
struct RowFactor {
  __m256d w, xj;
};

template <bool Square>
VELTRUM_AVX2_INLINE RowFactor row_factor(const double* xj, const double* w, std::ptrdiff_t l) {
  const __m256d wl = _mm256_broadcast_sd(w + l);
  return {wl, Square ? wl : _mm256_broadcast_sd(xj + l)};
}

// The products of rows l .. l + R - 1 of the four columns at q (q already offset by the row).
template <bool Square, int R>
VELTRUM_AVX2_INLINE void row_products(const double* q, std::ptrdiff_t n, const RowFactor* f,
                                      __m256d* s) {
  rows_of_four<R>(q, n, s);
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r) s[r] = product<Square>(s[r], f[r].xj);
}

// Pass 1 over rows l .. l + R - 1 of the G registers of columns at xk: the products, their
// weighted sum into m, and with Keep the products stored for pass 2.
template <int G, bool Square, int R, bool Keep>
VELTRUM_AVX2_INLINE void pass1_rows(const double* xk, std::ptrdiff_t n, std::ptrdiff_t l,
                                    const RowFactor* f, double* buffer, __m256d* m) {
  constexpr int W = 4 * G;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    __m256d s[R];
    row_products<Square, R>(xk + g * 4 * n + l, n, f, s);
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      m[g] = add(m[g], mul(s[r], f[r].w));
      if (Keep) _mm256_storeu_pd(buffer + (l + r) * W + 4 * g, s[r]);
    }
  }
}

// Pass 2 over rows l .. l + R - 1: the products that pass 1 left in the buffer (Kept), or
// formed again with the same bits; their weighted squared deviations from m summed into v.
template <int G, bool Square, int R, bool Kept>
VELTRUM_AVX2_INLINE void pass2_rows(const double* xk, std::ptrdiff_t n, std::ptrdiff_t l,
                                    const RowFactor* f, const double* buffer, const __m256d* m,
                                    __m256d* v) {
  constexpr int W = 4 * G;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    __m256d s[R];
    if constexpr (Kept) {
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) s[r] = _mm256_loadu_pd(buffer + (l + r) * W + 4 * g);
    } else {
      row_products<Square, R>(xk + g * 4 * n + l, n, f, s);
    }
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const __m256d d = sub(s[r], m[g]);
      v[g] = add(v[g], mul(mul(f[r].w, d), d));
    }
  }
}

// Pass 1 and pass 2 over the 4 G columns at xk, xk + n, ..., each lane its own column or
// pair, with mean_var_mean's arithmetic in mean_var_mean's order. Pass 1 takes the rows in
// pairs; the products of the rows that fit in the buffer are kept for pass 2, which forms
// those of later rows again (same bits). With Prefetch, the 4 G columns at `next` are
// requested while both passes run.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX2 void block_moments(const double* xj, const double* xk, std::ptrdiff_t n,
                                const double* w, double* buffer, const double* next, double* mean,
                                double* var) {
  constexpr int W = 4 * G;
  constexpr std::ptrdiff_t buffered = buffer_rows(G);
  const std::ptrdiff_t kept = n < buffered ? n : buffered;
  const std::ptrdiff_t pairs_end = n & ~std::ptrdiff_t(1);
  const std::ptrdiff_t kept_pairs_end = kept & ~std::ptrdiff_t(1);
  Ahead ahead = {reinterpret_cast<const char*>(next), reinterpret_cast<const char*>(next + W * n)};

  __m256d m[G], v[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    m[g] = sum_start_x4();
    v[g] = sum_start_x4();
  }

  std::ptrdiff_t l = 0;
  for (; l < kept_pairs_end; l += 2) {
    if (Prefetch) prefetch_lines(&ahead, 2);
    const RowFactor f[2] = {row_factor<Square>(xj, w, l), row_factor<Square>(xj, w, l + 1)};
    pass1_rows<G, Square, 2, true>(xk, n, l, f, buffer, m);
  }
  for (; l < pairs_end; l += 2) {
    if (Prefetch) prefetch_lines(&ahead, 2);
    const RowFactor f[2] = {row_factor<Square>(xj, w, l), row_factor<Square>(xj, w, l + 1)};
    pass1_rows<G, Square, 2, false>(xk, n, l, f, buffer, m);
  }
  // The last row of an odd n, kept if the buffer holds every row.
  if (l < n) {
    const RowFactor f = row_factor<Square>(xj, w, l);
    if (l < kept) {
      pass1_rows<G, Square, 1, true>(xk, n, l, &f, buffer, m);
    } else {
      pass1_rows<G, Square, 1, false>(xk, n, l, &f, buffer, m);
    }
  }

#pragma GCC unroll 2
  for (l = 0; l < kept; ++l) {
    if (Prefetch) prefetch_lines(&ahead, 1);
    const RowFactor f = row_factor<Square>(xj, w, l);
    pass2_rows<G, Square, 1, true>(xk, n, l, &f, buffer, m, v);
  }
  for (; l + 1 < n; l += 2) {
    if (Prefetch) prefetch_lines(&ahead, 2);
    const RowFactor f[2] = {row_factor<Square>(xj, w, l), row_factor<Square>(xj, w, l + 1)};
    pass2_rows<G, Square, 2, false>(xk, n, l, f, buffer, m, v);
  }
  if (l < n) {
    const RowFactor f = row_factor<Square>(xj, w, l);
    pass2_rows<G, Square, 1, false>(xk, n, l, &f, buffer, m, v);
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
VELTRUM_AVX2 int narrow_moments(int count, const double* xj, const double* xk, std::ptrdiff_t n,
                                const double* w, double* buffer, double* mean, double* var) {
  switch (count / 4) {
    case 3:
      block_moments<3, Square, false>(xj, xk, n, w, buffer, xk, mean, var);
      return 12;
    case 2:
      block_moments<2, Square, false>(xj, xk, n, w, buffer, xk, mean, var);
      return 8;
    case 1:
      block_moments<1, Square, false>(xj, xk, n, w, buffer, xk, mean, var);
      return 4;
    default:
      return 0;
  }
}

// The terms of `count` columns from xk on (variances), or of the pairs (xj, xk[c])
// (correlations), added to *s in column order: blocks of sixteen, then one narrower block,
// then the portable lanes for the last one to three. With Prefetch each block requests the
// next; the last whole block requests `after`, what the caller takes up next, or itself where
// that is null. Column indices are 64-bit, as the offsets are: k + 2 kBlock passes INT_MAX
// when the count is near it.
template <bool Square, bool Prefetch>
VELTRUM_AVX2 void run_blocks(const SumsInput& in, const double* xj, const double* xk,
                             std::ptrdiff_t count, const double* after, double* buffer, Sums* s) {
  const std::ptrdiff_t rows = in.n;
  double mean[kBlock], var[kBlock];
  std::ptrdiff_t k = 0;
  for (; k + kBlock <= count; k += kBlock) {
    const double* block = xk + k * rows;
    const double* ahead = k + 2 * kBlock <= count ? block + kBlock * rows
                          : after != nullptr      ? after
                                                  : block;
    block_moments<kGroups, Square, Prefetch>(xj, block, rows, in.w, buffer, ahead, mean, var);
    fold_terms<Square>(mean, var, kBlock, in, s);
  }
  const int left = static_cast<int>(count - k);  // below kBlock
  const int done = narrow_moments<Square>(left, xj, xk + k * rows, rows, in.w, buffer, mean, var);
  fold_terms<Square>(mean, var, done, in, s);
  k += done;
  run_portable<Square>(in, xj, xk + k * rows, left - done, buffer, kBlockBufferDoubles, s);
}

// The columns j = 0 .. p-1, in one run.
template <bool Prefetch>
VELTRUM_AVX2 Sums var_columns(const SumsInput& in, double* buffer) {
  Sums s{sum_start(), sum_start()};
  run_blocks<true, Prefetch>(in, nullptr, in.x, in.p, nullptr, buffer, &s);
  return s;
}

// The pairs (j, k), j = 0 .. p-2, k = j+1 .. p-1: one run of the columns k for each column j,
// so that N and D take every term in the literal order. The last block of a run requests the
// first of the next j, which starts at j + 2, where that is a whole block.
template <bool Prefetch>
VELTRUM_AVX2 Sums cor_pairs(const SumsInput& in, double* buffer) {
  const std::ptrdiff_t rows = in.n;
  Sums s{sum_start(), sum_start()};
  for (std::ptrdiff_t j = 0; j + 1 < in.p; ++j) {
    const double* xj = in.x + j * rows;
    const double* after = j + 2 + kBlock <= in.p ? xj + 2 * rows : nullptr;
    run_blocks<false, Prefetch>(in, xj, xj + rows, in.p - 1 - j, after, buffer, &s);
  }
  return s;
}

}  // namespace avx2

Sums var_sums_avx2(const SumsInput& in) {
  double buffer[avx2::kBlockBufferDoubles];
  if (matrix_past_cache(in)) return avx2::var_columns<true>(in, buffer);
  return avx2::var_columns<false>(in, buffer);
}

Sums cor_sums_avx2(const SumsInput& in) {
  double buffer[avx2::kBlockBufferDoubles];
  if (matrix_past_cache(in)) return avx2::cor_pairs<true>(in, buffer);
  return avx2::cor_pairs<false>(in, buffer);
}

}  // namespace veltrum

#endif
