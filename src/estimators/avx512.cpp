#include "kernels.h"

#if VELTRUM_AVX512_PATH

// The intrinsics come before exact_fp.h, as in avx2.cpp: compiled under the compiler's own
// settings, they inline into the kernels below whatever the compiler version.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "exact_fp.h"
#include "primitives.h"
#include "terms.h"

// Every #include is above: what follows is compiled for AVX-512F function by function.
// AVX-512F carries fused multiply-adds of its own, so here no target string keeps them out:
// the barriers do, on every product and every sum, as they do whatever the flags.
#define VELTRUM_AVX512 __attribute__((target("avx512f")))
// Helpers that take or return 512-bit values are always inlined: GCC misaligns them on the
// Windows stack, so only pointers and scalars cross a real call. Declared not to throw: at -O0
// GCC otherwise keeps exception cleanups around their calls, and with them a reference to the
// C++ exception personality, data that the library must not carry.
#define VELTRUM_AVX512_INLINE \
  __attribute__((target("avx512f"), always_inline, nothrow)) inline

namespace veltrum {
namespace avx512 {

// Matrices past this many bytes come from memory rather than the last-level cache; then the
// next block is prefetched, which costs time when the data is in cache anyway.
constexpr double kPrefetchMatrixBytes = 8.0 * 1024 * 1024;

// exact_fp.h's operations on eight lanes, each rounded on its own.
VELTRUM_AVX512_INLINE __m512d opaque(__m512d v) {
  VELTRUM_OPAQUE(v);
  return v;
}
VELTRUM_ROUNDED_OPERATIONS(VELTRUM_AVX512_INLINE, __m512d)
VELTRUM_AVX512_INLINE __m512d sum_start_x8() { return opaque(_mm512_setzero_pd()); }

// The shuffles in their masked forms with every lane taken, which compile to the plain
// instructions: GCC's plain forms start from _mm512_undefined_pd(), a variable initialised from
// itself, which GCC 12 reports as maybe uninitialised where it is inlined.
constexpr __mmask8 kAllLanes = 0xFF;

// Four rows of column a in the low half, of column b in the high half.
VELTRUM_AVX512_INLINE __m512d two_columns(const double* a, const double* b) {
  const __m512d low = _mm512_castpd256_pd512(_mm256_loadu_pd(a));
  return _mm512_mask_insertf64x4(low, kAllLanes, low, _mm256_loadu_pd(b), 1);
}

// Rows l .. l + 3 of the eight columns at q, q + n, ..., q + 7n (q already offset by the row),
// as four registers that hold one row each, columns in lane order.
VELTRUM_AVX512_INLINE void four_rows(const double* q, std::ptrdiff_t n, __m512d* rows) {
  const __m512d c02 = two_columns(q, q + 2 * n);
  const __m512d c13 = two_columns(q + n, q + 3 * n);
  const __m512d c46 = two_columns(q + 4 * n, q + 6 * n);
  const __m512d c57 = two_columns(q + 5 * n, q + 7 * n);
  // Per 128 bits, one row of two neighbouring columns: rows l, l + 2 of columns 0-1, then of
  // columns 2-3 (even03), and rows l + 1, l + 3 (odd03); the same for columns 4 to 7.
  const __m512d even03 = _mm512_mask_unpacklo_pd(c02, kAllLanes, c02, c13);
  const __m512d odd03 = _mm512_mask_unpackhi_pd(c02, kAllLanes, c02, c13);
  const __m512d even47 = _mm512_mask_unpacklo_pd(c46, kAllLanes, c46, c57);
  const __m512d odd47 = _mm512_mask_unpackhi_pd(c46, kAllLanes, c46, c57);
  rows[0] = _mm512_mask_shuffle_f64x2(even03, kAllLanes, even03, even47, 0x88);
  rows[1] = _mm512_mask_shuffle_f64x2(odd03, kAllLanes, odd03, odd47, 0x88);
  rows[2] = _mm512_mask_shuffle_f64x2(even03, kAllLanes, even03, even47, 0xDD);
  rows[3] = _mm512_mask_shuffle_f64x2(odd03, kAllLanes, odd03, odd47, 0xDD);
}

VELTRUM_AVX512_INLINE __m512d one_row(const double* q, std::ptrdiff_t n) {
  return _mm512_set_pd(q[7 * n], q[6 * n], q[5 * n], q[4 * n], q[3 * n], q[2 * n], q[n], q[0]);
}

// x[k][l] * x[j][l] for correlations, x[k][l] * x[k][l] for variances, where the callers hand
// in the row's weight for xj (Square ? w : ...), as in avx2.cpp: xj is null for variances.
template <bool Square>
VELTRUM_AVX512_INLINE __m512d product(__m512d xk, __m512d xj) {
  return mul(xk, Square ? xk : xj);
}

// The next block's columns, one contiguous stretch of memory, requested a line at a time.
struct Ahead {
  const char* line;
  const char* end;
};

VELTRUM_AVX512_INLINE void prefetch_lines(Ahead* ahead, int lines) {
  for (int i = 0; i < lines; ++i) {
    if (ahead->line < ahead->end) {
      _mm_prefetch(ahead->line, _MM_HINT_T0);
      ahead->line += 64;
    }
  }
}

// A block of G registers holds 8 G n doubles, G n cache lines: G / 2 lines a row in each
// pass fetch the next block by the end of pass 2.
template <int G>
constexpr int kPrefetchLinesPerRow = G / 2 > 0 ? G / 2 : 1;

// Row l's weight and its xj (the weight again for squares), broadcast to every lane.
struct RowFactor {
  __m512d w, xj;
};

template <bool Square>
VELTRUM_AVX512_INLINE RowFactor row_factor(const double* xj, const double* w,
                                                   std::ptrdiff_t l) {
  const __m512d wl = _mm512_set1_pd(w[l]);
  return {wl, Square ? wl : _mm512_set1_pd(xj[l])};
}

// Pass 1 over the fours of rows [begin, end) of one block: the products, their weighted sum
// into m, and with Keep the products stored for pass 2.
template <int G, bool Square, bool Prefetch, bool Keep>
VELTRUM_AVX512_INLINE void pass1_fours(const double* xj, const double* xk, std::ptrdiff_t n,
                                       const double* w, double* buffer, Ahead* ahead,
                                       std::ptrdiff_t begin, std::ptrdiff_t end, __m512d* m) {
  constexpr int W = kLanes * G;
  const std::ptrdiff_t group = kLanes * n;
  for (std::ptrdiff_t l = begin; l < end; l += 4) {
    if (Prefetch) prefetch_lines(ahead, 4 * kPrefetchLinesPerRow<G>);
    RowFactor f[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) f[r] = row_factor<Square>(xj, w, l + r);
    double* out = buffer + l * W;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m512d x[4];
      four_rows(xk + g * group + l, n, x);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        const __m512d s = product<Square>(x[r], f[r].xj);
        m[g] = add(m[g], mul(s, f[r].w));
        if (Keep) _mm512_storeu_pd(out + r * W + kLanes * g, s);
      }
    }
  }
}

// Pass 2 over the fours of rows [begin, end) whose products did not fit in the buffer: formed
// again, with the same bits.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX512_INLINE void pass2_fours(const double* xj, const double* xk, std::ptrdiff_t n,
                                       const double* w, Ahead* ahead, std::ptrdiff_t begin,
                                       std::ptrdiff_t end, const __m512d* m, __m512d* v) {
  const std::ptrdiff_t group = kLanes * n;
  for (std::ptrdiff_t l = begin; l < end; l += 4) {
    if (Prefetch) prefetch_lines(ahead, 4 * kPrefetchLinesPerRow<G>);
    RowFactor f[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) f[r] = row_factor<Square>(xj, w, l + r);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m512d x[4];
      four_rows(xk + g * group + l, n, x);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        const __m512d d = sub(product<Square>(x[r], f[r].xj), m[g]);
        v[g] = add(v[g], mul(mul(f[r].w, d), d));
      }
    }
  }
}

// Pass 1 and pass 2 over the 8 G columns at xk, xk + n, ..., each lane its own column or
// pair, with mean_var_mean's arithmetic in mean_var_mean's order. Products of the rows that
// fit in the buffer are kept for pass 2; later rows are formed again (same bits). With
// Prefetch, the 8 G columns at `next` are requested while both passes run.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX512 void block_moments(const double* xj, const double* xk, std::ptrdiff_t n,
                                  const double* w, double* buffer, const double* next,
                                  double* mean, double* var) {
  constexpr int W = kLanes * G;
  constexpr std::ptrdiff_t buffered = buffer_rows(G);
  const std::ptrdiff_t kept = n < buffered ? n : buffered;
  const std::ptrdiff_t fours_end = n & ~std::ptrdiff_t(3);
  // Either every row is kept or the kept rows end on a four: pass 2 forms whole fours again.
  const std::ptrdiff_t kept_fours_end = kept & ~std::ptrdiff_t(3);
  const std::ptrdiff_t group = kLanes * n;
  Ahead ahead = {reinterpret_cast<const char*>(next), reinterpret_cast<const char*>(next + W * n)};

  __m512d m[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) m[g] = sum_start_x8();
  pass1_fours<G, Square, Prefetch, true>(xj, xk, n, w, buffer, &ahead, 0, kept_fours_end, m);
  pass1_fours<G, Square, Prefetch, false>(xj, xk, n, w, buffer, &ahead, kept_fours_end,
                                          fours_end, m);
  for (std::ptrdiff_t l = fours_end; l < n; ++l) {
    const RowFactor f = row_factor<Square>(xj, w, l);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m512d s = product<Square>(one_row(xk + g * group + l, n), f.xj);
      m[g] = add(m[g], mul(s, f.w));
      if (l < kept) _mm512_storeu_pd(buffer + l * W + kLanes * g, s);
    }
  }

  __m512d v[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) v[g] = sum_start_x8();
#pragma GCC unroll 2
  for (std::ptrdiff_t l = 0; l < kept; ++l) {
    if (Prefetch) prefetch_lines(&ahead, kPrefetchLinesPerRow<G>);
    const __m512d wl = _mm512_set1_pd(w[l]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m512d d = sub(_mm512_loadu_pd(buffer + l * W + kLanes * g), m[g]);
      v[g] = add(v[g], mul(mul(wl, d), d));
    }
  }
  const std::ptrdiff_t formed_end = kept < fours_end ? fours_end : kept;
  pass2_fours<G, Square, Prefetch>(xj, xk, n, w, &ahead, kept, formed_end, m, v);
  for (std::ptrdiff_t l = formed_end; l < n; ++l) {
    const RowFactor f = row_factor<Square>(xj, w, l);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m512d d = sub(product<Square>(one_row(xk + g * group + l, n), f.xj), m[g]);
      v[g] = add(v[g], mul(mul(f.w, d), d));
    }
  }

#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    _mm512_storeu_pd(mean + kLanes * g, m[g]);
    _mm512_storeu_pd(var + kLanes * g, v[g]);
  }
}

// The moments of the last `count` columns of the matrix, fewer than kBlock, from xk on, into
// mean and var in column order: whole registers of eight, then one register over the last
// eight columns, of which only the lanes not covered yet are copied out. That register
// reaches back before xk, so the matrix must have eight columns; with fewer, nothing past the
// whole registers is covered. Returns how many columns it covered.
template <bool Square>
VELTRUM_AVX512 int last_moments(int count, std::ptrdiff_t p, const double* xj, const double* xk,
                                std::ptrdiff_t n, const double* w, double* buffer, double* mean,
                                double* var) {
  switch (count / kLanes) {
    case 3:
      block_moments<3, Square, false>(xj, xk, n, w, buffer, xk, mean, var);
      break;
    case 2:
      block_moments<2, Square, false>(xj, xk, n, w, buffer, xk, mean, var);
      break;
    case 1:
      block_moments<1, Square, false>(xj, xk, n, w, buffer, xk, mean, var);
      break;
    default:
      break;
  }
  const int whole = count - count % kLanes;
  if (whole == count || p < kLanes) return whole;
  const double* last = xk + (count - kLanes) * n;
  double last_mean[kLanes], last_var[kLanes];
  block_moments<1, Square, false>(xj, last, n, w, buffer, last, last_mean, last_var);
  for (int c = whole; c < count; ++c) {
    mean[c] = last_mean[kLanes - count + c];
    var[c] = last_var[kLanes - count + c];
  }
  return count;
}

// The columns j = 0 .. p-1 in blocks of kVarianceGroups registers, their terms folded in
// column order. Column indices
// are 64-bit, as the offsets are: j + 2 kBlock passes INT_MAX when p is near it.
template <bool Prefetch>
VELTRUM_AVX512 Sums var_columns(const SumsInput& in, double* buffer) {
  // No rows: every moment 0, as in the literal loop.
  const std::ptrdiff_t rows = in.n > 0 ? in.n : 0;
  const double* x = in.x;
  Sums s{sum_start(), sum_start()};
  double mean[kBlock], var[kBlock];
  constexpr int block = kLanes * kVarianceGroups;
  std::ptrdiff_t j = 0;
  for (; j + block <= in.p; j += block) {
    const std::ptrdiff_t ahead = j + 2 * block <= in.p ? j + block : j;
    block_moments<kVarianceGroups, true, Prefetch>(nullptr, x + j * rows, rows, in.w, buffer,
                                                   x + ahead * rows, mean, var);
    fold_var_terms(mean, var, block, in, &s);
  }
  const int left = static_cast<int>(in.p - j);  // below the block
  const int done =
      last_moments<true>(left, in.p, nullptr, x + j * rows, rows, in.w, buffer, mean, var);
  fold_var_terms(mean, var, done, in, &s);
  j += done;
  // Columns are left only where the matrix has fewer than eight: the portable lanes take them.
  var_run_portable(in, x + j * rows, left - done, buffer, kBlockBufferDoubles, &s);
  return s;
}

// The pairs (j, k), j = 0 .. p-2, k = j+1 .. p-1: one column j at a time against blocks of
// thirty-two columns k, the block's terms folded in k order, so that N and D take every term
// in the literal order.
template <bool Prefetch>
VELTRUM_AVX512 Sums cor_pairs(const SumsInput& in, double* buffer) {
  // No rows: every moment 0, as in the literal loop.
  const std::ptrdiff_t rows = in.n > 0 ? in.n : 0;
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
    const int done =
        last_moments<false>(left, in.p, xj, x + k * rows, rows, in.w, buffer, mean, var);
    fold_cor_terms(mean, var, done, in, &s);
    k += done;
    cor_run_portable(in, xj, x + k * rows, left - done, buffer, kBlockBufferDoubles, &s);
  }
  return s;
}

// The first cache-line boundary in storage, which holds kLanes doubles more than the buffer:
// a 512-bit load or store of the buffer then touches one line, not two. Aligned by hand, so
// that the compiler is promised nothing (GCC keeps no alignment past 16 bytes on the Windows
// stack).
inline double* on_cache_line(double* storage) {
  const std::uintptr_t past = reinterpret_cast<std::uintptr_t>(storage) % 64;
  return storage + (past == 0 ? 0 : (64 - past) / sizeof(double));
}

}  // namespace avx512

Sums var_sums_avx512(const SumsInput& in) {
  double storage[avx512::kBlockBufferDoubles + avx512::kLanes];
  double* buffer = avx512::on_cache_line(storage);
  if (8.0 * in.n * in.p > avx512::kPrefetchMatrixBytes) {
    return avx512::var_columns<true>(in, buffer);
  }
  return avx512::var_columns<false>(in, buffer);
}

Sums cor_sums_avx512(const SumsInput& in) {
  double storage[avx512::kBlockBufferDoubles + avx512::kLanes];
  double* buffer = avx512::on_cache_line(storage);
  if (8.0 * in.n * in.p > avx512::kPrefetchMatrixBytes) {
    return avx512::cor_pairs<true>(in, buffer);
  }
  return avx512::cor_pairs<false>(in, buffer);
}

}  // namespace veltrum

#endif
