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

// Rows l .. l + R - 1 (R = 4 or 1) of the eight columns at q, as R registers of one row each.
template <int R>
VELTRUM_AVX512_INLINE void rows_of_eight(const double* q, std::ptrdiff_t n, __m512d* rows) {
  static_assert(R == 1 || R == 4, "rows are transposed four at a time, or read one by one");
  if constexpr (R == 4) {
    four_rows(q, n, rows);
  } else {
    rows[0] = one_row(q, n);
  }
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

// The products of rows l .. l + R - 1 of the eight columns at q (q already offset by the row).
template <bool Square, int R>
VELTRUM_AVX512_INLINE void row_products(const double* q, std::ptrdiff_t n, const RowFactor* f,
                                        __m512d* s) {
  rows_of_eight<R>(q, n, s);
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) s[r] = product<Square>(s[r], f[r].xj);
}

// Pass 1 over rows l .. l + R - 1 of the G registers of columns at xk: the products, their
// weighted sum into m, and with Keep the products stored for pass 2.
template <int G, bool Square, int R, bool Keep>
VELTRUM_AVX512_INLINE void pass1_rows(const double* xk, std::ptrdiff_t n, std::ptrdiff_t l,
                                      const RowFactor* f, double* buffer, __m512d* m) {
  constexpr int W = kLanes * G;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    __m512d s[R];
    row_products<Square, R>(xk + g * kLanes * n + l, n, f, s);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      m[g] = add(m[g], mul(s[r], f[r].w));
      if (Keep) _mm512_storeu_pd(buffer + (l + r) * W + kLanes * g, s[r]);
    }
  }
}

// Pass 2 over rows l .. l + R - 1: the products that pass 1 left in the buffer (Kept), or
// formed again with the same bits; their weighted squared deviations from m summed into v.
template <int G, bool Square, int R, bool Kept>
VELTRUM_AVX512_INLINE void pass2_rows(const double* xk, std::ptrdiff_t n, std::ptrdiff_t l,
                                      const RowFactor* f, const double* buffer, const __m512d* m,
                                      __m512d* v) {
  constexpr int W = kLanes * G;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    __m512d s[R];
    if constexpr (Kept) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) s[r] = _mm512_loadu_pd(buffer + (l + r) * W + kLanes * g);
    } else {
      row_products<Square, R>(xk + g * kLanes * n + l, n, f, s);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512d d = sub(s[r], m[g]);
      v[g] = add(v[g], mul(mul(f[r].w, d), d));
    }
  }
}

// One step over blocks of 8 G columns or pairs, each lane its own, with mean_var_mean's
// arithmetic in mean_var_mean's order: pass 2 of the block at `done` (with Pass2), whose
// means pass 1 left in done_mean, beside pass 1 of the block at `next` (with Pass1), whose
// means go to next_mean. Pass 2 reads each four of rows from the buffer before pass 1 writes
// the next block's products there; the rows past the buffer's pass 2 forms again. The two
// passes share the rows' weights and xj, and their chains of adds overlap. With Prefetch, the
// 8 G columns at `ahead_block` are requested meanwhile.
template <int G, bool Square, bool Prefetch, bool Pass1, bool Pass2>
VELTRUM_AVX512 void block_step(const double* xj, const double* done, const double* next,
                               std::ptrdiff_t n, const double* w, double* buffer,
                               const double* ahead_block, const double* done_mean,
                               double* done_var, double* next_mean) {
  constexpr int W = kLanes * G;
  constexpr std::ptrdiff_t buffered = buffer_rows(G);
  const std::ptrdiff_t fours_end = n & ~std::ptrdiff_t(3);
  const std::ptrdiff_t kept = fours_end < buffered ? fours_end : buffered;
  Ahead ahead = {reinterpret_cast<const char*>(ahead_block),
                 reinterpret_cast<const char*>(ahead_block + W * n)};
  // A block holds G n cache lines: G a row fetch the next block by the end of the step.
  constexpr int kLinesPerRow = G;

  __m512d m[G], done_m[G], v[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    m[g] = sum_start_x8();
    v[g] = sum_start_x8();
    done_m[g] = Pass2 ? _mm512_loadu_pd(done_mean + kLanes * g) : m[g];
  }
  std::ptrdiff_t l = 0;
  for (; l < kept; l += 4) {
    if (Prefetch) prefetch_lines(&ahead, 4 * kLinesPerRow);
    RowFactor f[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) f[r] = row_factor<Square>(xj, w, l + r);
    if (Pass2) pass2_rows<G, Square, 4, true>(done, n, l, f, buffer, done_m, v);
    if (Pass1) pass1_rows<G, Square, 4, true>(next, n, l, f, buffer, m);
  }
  for (; l < fours_end; l += 4) {
    if (Prefetch) prefetch_lines(&ahead, 4 * kLinesPerRow);
    RowFactor f[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) f[r] = row_factor<Square>(xj, w, l + r);
    if (Pass2) pass2_rows<G, Square, 4, false>(done, n, l, f, buffer, done_m, v);
    if (Pass1) pass1_rows<G, Square, 4, false>(next, n, l, f, buffer, m);
  }
  // The last n % 4 rows, kept where the buffer holds every row.
  const bool tail_kept = n <= buffered;
  for (; l < n; ++l) {
    const RowFactor f = row_factor<Square>(xj, w, l);
    if (tail_kept) {
      if (Pass2) pass2_rows<G, Square, 1, true>(done, n, l, &f, buffer, done_m, v);
      if (Pass1) pass1_rows<G, Square, 1, true>(next, n, l, &f, buffer, m);
    } else {
      if (Pass2) pass2_rows<G, Square, 1, false>(done, n, l, &f, buffer, done_m, v);
      if (Pass1) pass1_rows<G, Square, 1, false>(next, n, l, &f, buffer, m);
    }
  }

#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    if (Pass1) _mm512_storeu_pd(next_mean + kLanes * g, m[g]);
    if (Pass2) _mm512_storeu_pd(done_var + kLanes * g, v[g]);
  }
}

// Both passes over the 8 G columns at xk, xk + n, ..., alone.
template <int G, bool Square>
VELTRUM_AVX512 void block_moments(const double* xj, const double* xk, std::ptrdiff_t n,
                                  const double* w, double* buffer, double* mean, double* var) {
  block_step<G, Square, false, true, false>(xj, nullptr, xk, n, w, buffer, xk, nullptr, nullptr,
                                            mean);
  block_step<G, Square, false, false, true>(xj, xk, nullptr, n, w, buffer, xk, mean, var,
                                            nullptr);
}

// The moments of the last `count` columns of the matrix, fewer than a block, from xk on, into
// mean and var in column order: whole registers of eight, then one register over the last
// eight columns, of which only the lanes not covered yet are copied out. That register
// reaches back before xk, so the matrix must have eight columns; with fewer, nothing past the
// whole registers is covered. Returns how many columns it covered.
template <bool Square>
VELTRUM_AVX512 int last_moments(int count, std::ptrdiff_t p, const double* xj, const double* xk,
                                std::ptrdiff_t n, const double* w, double* buffer, double* mean,
                                double* var) {
  int whole = 0;
  for (; whole + kLanes <= count; whole += kLanes) {
    block_moments<1, Square>(xj, xk + whole * n, n, w, buffer, mean + whole, var + whole);
  }
  if (whole == count || p < kLanes) return whole;
  const double* last = xk + (count - kLanes) * n;
  double last_mean[kLanes], last_var[kLanes];
  block_moments<1, Square>(xj, last, n, w, buffer, last_mean, last_var);
  for (int c = whole; c < count; ++c) {
    mean[c] = last_mean[kLanes - count + c];
    var[c] = last_var[kLanes - count + c];
  }
  return count;
}

// `blocks` blocks of 8 G columns from `first` on, one after the other in memory, each block's
// pass 1 beside the pass 2 of the one before, and each block's terms folded once its pass 2
// is done, so in block order. With Prefetch, `after` is fetched while the last block runs.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX512 void blocks_in_step(const SumsInput& in, const double* xj, const double* first,
                                   std::ptrdiff_t blocks, const double* after, double* buffer,
                                   Sums* s) {
  if (blocks <= 0) return;
  constexpr int W = kLanes * G;
  const std::ptrdiff_t n = in.n;
  const std::ptrdiff_t size = W * n;
  // The means of the block in pass 2 and of the block in pass 1, in turn.
  double mean[2][W], var[W];
  block_step<G, Square, Prefetch, true, false>(xj, nullptr, first, n, in.w, buffer,
                                               blocks > 1 ? first + size : after, nullptr,
                                               nullptr, mean[0]);
  for (std::ptrdiff_t b = 1; b < blocks; ++b) {
    const double* next = first + b * size;
    const double* ahead = b + 1 < blocks ? next + size : after;
    block_step<G, Square, Prefetch, true, true>(xj, next - size, next, n, in.w, buffer, ahead,
                                                mean[(b - 1) & 1], var, mean[b & 1]);
    fold_terms<Square>(mean[(b - 1) & 1], var, W, in, s);
  }
  block_step<G, Square, Prefetch, false, true>(xj, first + (blocks - 1) * size, nullptr, n,
                                               in.w, buffer, after, mean[(blocks - 1) & 1], var,
                                               nullptr);
  fold_terms<Square>(mean[(blocks - 1) & 1], var, W, in, s);
}

// The terms of `count` columns from xk on (variances), or of the pairs (xj, xk[c])
// (correlations), added to *s in column order: blocks of G registers, each pass 1 beside the
// pass 2 of the block before, then what is left (last_moments), and the portable lanes only
// where the matrix has fewer than eight columns. With Prefetch, `after`, what the caller takes
// up next, is requested while the last block runs. Column indices are 64-bit, as the offsets
// are: k * n passes INT_MAX long before the count does.
template <int G, bool Square, bool Prefetch>
VELTRUM_AVX512 void run_blocks(const SumsInput& in, const double* xj, const double* xk,
                               std::ptrdiff_t count, const double* after, double* buffer,
                               Sums* s) {
  constexpr int W = kLanes * G;
  const std::ptrdiff_t rows = in.n;
  const std::ptrdiff_t blocks = count > 0 ? count / W : 0;
  blocks_in_step<G, Square, Prefetch>(in, xj, xk, blocks, after, buffer, s);
  std::ptrdiff_t k = blocks * W;
  double mean[W], var[W];
  const int left = static_cast<int>(count - k);  // below the block
  const int done =
      last_moments<Square>(left, in.p, xj, xk + k * rows, rows, in.w, buffer, mean, var);
  fold_terms<Square>(mean, var, done, in, s);
  k += done;
  run_portable<Square>(in, xj, xk + k * rows, left - done, buffer, kBlockBufferDoubles, s);
}

// The columns j = 0 .. p-1, in one run.
template <int G, bool Prefetch>
VELTRUM_AVX512 Sums var_columns(const SumsInput& in, double* buffer) {
  Sums s{sum_start(), sum_start()};
  run_blocks<G, true, Prefetch>(in, nullptr, in.x, in.p, in.x, buffer, &s);
  return s;
}

// The pairs (j, k), j = 0 .. p-2, k = j+1 .. p-1: one run of the columns k for each column j,
// so that N and D take every term in the literal order. While the last block of a run runs,
// the first of the next j, which starts at j + 2, is requested.
template <int G, bool Prefetch>
VELTRUM_AVX512 Sums cor_pairs(const SumsInput& in, double* buffer) {
  constexpr int W = kLanes * G;
  const std::ptrdiff_t rows = in.n;
  Sums s{sum_start(), sum_start()};
  for (std::ptrdiff_t j = 0; j + 1 < in.p; ++j) {
    const double* xj = in.x + j * rows;
    const double* after = j + 2 + W <= in.p ? xj + 2 * rows : xj + rows;
    run_blocks<G, false, Prefetch>(in, xj, xj + rows, in.p - 1 - j, after, buffer, &s);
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

// Blocks of two registers where their products stay in the first-level cache, else of one
// (kernels.h). No rows leaves every moment 0, as in the literal loop: n is taken as 0.
template <Sums (*Wide)(const SumsInput&, double*), Sums (*Narrow)(const SumsInput&, double*)>
Sums by_rows(const SumsInput& in) {
  double storage[kBlockBufferDoubles + kLanes];
  SumsInput rows = in;
  rows.n = in.n > 0 ? in.n : 0;
  return (rows.n <= kWideRows ? Wide : Narrow)(rows, on_cache_line(storage));
}

}  // namespace avx512

Sums var_sums_avx512(const SumsInput& in) {
  using namespace avx512;
  if (matrix_past_cache(in)) {
    return by_rows<var_columns<kWideGroups, true>, var_columns<1, true>>(in);
  }
  return by_rows<var_columns<kWideGroups, false>, var_columns<1, false>>(in);
}

Sums cor_sums_avx512(const SumsInput& in) {
  using namespace avx512;
  if (matrix_past_cache(in)) {
    return by_rows<cor_pairs<kWideGroups, true>, cor_pairs<1, true>>(in);
  }
  return by_rows<cor_pairs<kWideGroups, false>, cor_pairs<1, false>>(in);
}

}  // namespace veltrum

#endif
