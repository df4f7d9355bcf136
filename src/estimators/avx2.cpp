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

// Rows l and l + 1 of the four columns at q, q + n, q + 2n, q + 3n (q already offset by
// the row), as two registers that hold one row each, from unaligned 128-bit loads.
VELTRUM_AVX2_INLINE void two_rows(const double* q, std::ptrdiff_t n, __m256d* rows) {
  const __m256d a =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(q)), _mm_loadu_pd(q + 2 * n), 1);
  const __m256d b =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(q + n)), _mm_loadu_pd(q + 3 * n), 1);
  rows[0] = _mm256_unpacklo_pd(a, b);
  rows[1] = _mm256_unpackhi_pd(a, b);
}

VELTRUM_AVX2_INLINE __m256d one_row(const double* q, std::ptrdiff_t n) {
  return _mm256_set_pd(q[3 * n], q[2 * n], q[n], q[0]);
}

// The product the literal loop puts into its scratch vector: x[k][l] * x[j][l] for
// correlations, x[k][l] * x[k][l] for variances. For squares xj is never read, and the callers
// hand in the row's weight in its place (Square ? w0 : ...): a register they hold already,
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

VELTRUM_AVX2_INLINE void prefetch_line(Ahead* ahead) {
  if (ahead->line < ahead->end) {
    _mm_prefetch(ahead->line, _MM_HINT_T0);
    ahead->line += 64;
  }
}

// Rows l and l + 1's weights and their xj (the weights again for squares), broadcast to every
// lane.
struct RowPair {
  __m256d w0, w1, xj0, xj1;
};

template <bool Square>
VELTRUM_AVX2_INLINE RowPair row_pair(const double* xj, const double* w, std::ptrdiff_t l) {
  const __m256d w0 = _mm256_broadcast_sd(w + l);
  const __m256d w1 = _mm256_broadcast_sd(w + l + 1);
  return {w0, w1, Square ? w0 : _mm256_broadcast_sd(xj + l),
          Square ? w1 : _mm256_broadcast_sd(xj + l + 1)};
}

// Pass 1 over the row pairs [begin, end) of one block: the products, their weighted sum
// into m, and with Keep the products stored for pass 2.
template <int G, bool Square, bool Prefetch, bool Keep>
VELTRUM_AVX2_INLINE void pass1_pairs(const double* xj, const double* xk, std::ptrdiff_t n,
                                     const double* w, double* buffer, Ahead* ahead,
                                     std::ptrdiff_t begin, std::ptrdiff_t end, __m256d* m) {
  constexpr int W = 4 * G;
  const std::ptrdiff_t group = 4 * n;
  for (std::ptrdiff_t l = begin; l < end; l += 2) {
    if (Prefetch) {
      prefetch_line(ahead);
      prefetch_line(ahead);
    }
    const RowPair f = row_pair<Square>(xj, w, l);
    double* out = buffer + l * W;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256d r[2];
      two_rows(xk + g * group + l, n, r);
      const __m256d s0 = product<Square>(r[0], f.xj0);
      const __m256d s1 = product<Square>(r[1], f.xj1);
      m[g] = add(m[g], mul(s0, f.w0));
      m[g] = add(m[g], mul(s1, f.w1));
      if (Keep) {
        _mm256_storeu_pd(out + 4 * g, s0);
        _mm256_storeu_pd(out + W + 4 * g, s1);
      }
    }
  }
}

// Pass 2 over the row pairs [begin, end) whose products did not fit in the buffer: formed
// again, with the same bits, and their squared deviations from m summed into v.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX2_INLINE void pass2_pairs(const double* xj, const double* xk, std::ptrdiff_t n,
                                     const double* w, Ahead* ahead, std::ptrdiff_t begin,
                                     std::ptrdiff_t end, const __m256d* m, __m256d* v) {
  const std::ptrdiff_t group = 4 * n;
  for (std::ptrdiff_t l = begin; l < end; l += 2) {
    if (Prefetch) {
      prefetch_line(ahead);
      prefetch_line(ahead);
    }
    const RowPair f = row_pair<Square>(xj, w, l);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256d r[2];
      two_rows(xk + g * group + l, n, r);
      const __m256d d0 = sub(product<Square>(r[0], f.xj0), m[g]);
      v[g] = add(v[g], mul(mul(f.w0, d0), d0));
      const __m256d d1 = sub(product<Square>(r[1], f.xj1), m[g]);
      v[g] = add(v[g], mul(mul(f.w1, d1), d1));
    }
  }
}

// Pass 1 over the last row of an odd n, its products kept if the buffer holds that row.
template <int G, bool Square>
VELTRUM_AVX2_INLINE void pass1_last_row(const double* xj, const double* xk, std::ptrdiff_t n,
                                        const double* w, double* buffer, std::ptrdiff_t kept,
                                        __m256d* m) {
  constexpr int W = 4 * G;
  const std::ptrdiff_t l = n - 1;
  const __m256d w0 = _mm256_broadcast_sd(w + l);
  const __m256d xj0 = Square ? w0 : _mm256_broadcast_sd(xj + l);
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    const __m256d s0 = product<Square>(one_row(xk + g * 4 * n + l, n), xj0);
    m[g] = add(m[g], mul(s0, w0));
    if (l < kept) _mm256_storeu_pd(buffer + l * W + 4 * g, s0);
  }
}

// Pass 2 over the rows [0, kept) whose products pass 1 left in the buffer.
template <int G, bool Prefetch>
VELTRUM_AVX2_INLINE void pass2_kept(const double* w, const double* buffer, Ahead* ahead,
                                    std::ptrdiff_t kept, const __m256d* m, __m256d* v) {
  constexpr int W = 4 * G;
#pragma GCC unroll 2
  for (std::ptrdiff_t l = 0; l < kept; ++l) {
    if (Prefetch) prefetch_line(ahead);
    const __m256d wl = _mm256_broadcast_sd(w + l);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m256d d = sub(_mm256_loadu_pd(buffer + l * W + 4 * g), m[g]);
      v[g] = add(v[g], mul(mul(wl, d), d));
    }
  }
}

// Pass 2 over the last row of an odd n that the buffer did not hold, its products formed again.
template <int G, bool Square>
VELTRUM_AVX2_INLINE void pass2_last_row(const double* xj, const double* xk, std::ptrdiff_t n,
                                        const double* w, const __m256d* m, __m256d* v) {
  const std::ptrdiff_t l = n - 1;
  const __m256d w0 = _mm256_broadcast_sd(w + l);
  const __m256d xj0 = Square ? w0 : _mm256_broadcast_sd(xj + l);
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    const __m256d d0 = sub(product<Square>(one_row(xk + g * 4 * n + l, n), xj0), m[g]);
    v[g] = add(v[g], mul(mul(w0, d0), d0));
  }
}

// Pass 1 and pass 2 over the 4 G columns at xk, xk + n, ..., each lane its own column or
// pair, with mean_var_mean's arithmetic in mean_var_mean's order. Products of the rows
// that fit in the buffer are kept for pass 2; later rows are formed again (same bits).
// With Prefetch, the 4 G columns at `next` are requested while both passes run.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX2 void block_moments(const double* xj, const double* xk, std::ptrdiff_t n,
                                const double* w, double* buffer, const double* next, double* mean,
                                double* var) {
  constexpr int W = 4 * G;
  constexpr std::ptrdiff_t buffered = buffer_rows(G);
  const std::ptrdiff_t kept = n < buffered ? n : buffered;
  const std::ptrdiff_t pairs_end = n & ~std::ptrdiff_t(1);

  __m256d m[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) m[g] = sum_start_x4();

  // Row pairs whose products are kept, then those whose products pass 2 forms again.
  const std::ptrdiff_t kept_pairs_end = kept & ~std::ptrdiff_t(1);
  Ahead ahead = {reinterpret_cast<const char*>(next), reinterpret_cast<const char*>(next + W * n)};
  pass1_pairs<G, Square, Prefetch, true>(xj, xk, n, w, buffer, &ahead, 0, kept_pairs_end, m);
  pass1_pairs<G, Square, Prefetch, false>(xj, xk, n, w, buffer, &ahead, kept_pairs_end, pairs_end,
                                          m);
  if (pairs_end < n) pass1_last_row<G, Square>(xj, xk, n, w, buffer, kept, m);

  __m256d v[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) v[g] = sum_start_x4();
  pass2_kept<G, Prefetch>(w, buffer, &ahead, kept, m, v);
  const std::ptrdiff_t formed_end = kept < pairs_end ? pairs_end : kept;
  pass2_pairs<G, Square, Prefetch>(xj, xk, n, w, &ahead, kept, formed_end, m, v);
  if (formed_end < n) pass2_last_row<G, Square>(xj, xk, n, w, m, v);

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

// The columns j = 0 .. p-1 in blocks, their terms folded in column order. Column indices
// are 64-bit, as the offsets are: j + 2 kBlock passes INT_MAX when p is near it.
template <bool Prefetch>
VELTRUM_AVX2 Sums var_columns(const SumsInput& in, double* buffer) {
  const std::ptrdiff_t rows = in.n;
  const double* x = in.x;
  Sums s{sum_start(), sum_start()};
  double mean[kBlock], var[kBlock];
  std::ptrdiff_t j = 0;
  for (; j + kBlock <= in.p; j += kBlock) {
    const std::ptrdiff_t ahead = j + 2 * kBlock <= in.p ? j + kBlock : j;
    block_moments<kGroups, true, Prefetch>(nullptr, x + j * rows, rows, in.w, buffer,
                                           x + ahead * rows, mean, var);
    fold_var_terms(mean, var, kBlock, in, &s);
  }
  const int left = static_cast<int>(in.p - j);  // below kBlock
  const int done = narrow_moments<true>(left, nullptr, x + j * rows, rows, in.w, buffer, mean, var);
  fold_var_terms(mean, var, done, in, &s);
  j += done;
  // At most three columns are left: the portable lanes take them, in order.
  var_run_portable(in, x + j * rows, left - done, buffer, kBlockBufferDoubles, &s);
  return s;
}

// The pairs (j, k), j = 0 .. p-2, k = j+1 .. p-1: one column j at a time against blocks of
// sixteen columns k, the block's terms folded in k order, so that N and D take every term in
// the literal order.
template <bool Prefetch>
VELTRUM_AVX2 Sums cor_pairs(const SumsInput& in, double* buffer) {
  const std::ptrdiff_t rows = in.n;
  const double* x = in.x;
  Sums s{sum_start(), sum_start()};
  double mean[kBlock], var[kBlock];
  for (std::ptrdiff_t j = 0; j + 1 < in.p; ++j) {
    const double* xj = x + j * rows;
    std::ptrdiff_t k = j + 1;
    for (; k + kBlock <= in.p; k += kBlock) {
      // The block after this one, or the first of the next j, which starts at j + 2.
      std::ptrdiff_t ahead = k + 2 * kBlock <= in.p ? k + kBlock : j + 2;
      if (ahead + kBlock > in.p) ahead = k;
      block_moments<kGroups, false, Prefetch>(xj, x + k * rows, rows, in.w, buffer,
                                              x + ahead * rows, mean, var);
      fold_cor_terms(mean, var, kBlock, in, &s);
    }
    const int left = static_cast<int>(in.p - k);  // below kBlock
    const int done = narrow_moments<false>(left, xj, x + k * rows, rows, in.w, buffer, mean, var);
    fold_cor_terms(mean, var, done, in, &s);
    k += done;
    cor_run_portable(in, xj, x + k * rows, left - done, buffer, kBlockBufferDoubles, &s);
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
