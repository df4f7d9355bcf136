// The kernels behind var_sums and cor_sums. Each has the contract of its literal counterpart
// (literal.h) and must give its bits on every input; they differ only in how the work is
// scheduled across columns and pairs.
#ifndef VELTRUM_ESTIMATORS_KERNELS_H
#define VELTRUM_ESTIMATORS_KERNELS_H

// The AVX2 path exists only where the compiler can target it per function.
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#define VELTRUM_AVX2_PATH 1
#else
#define VELTRUM_AVX2_PATH 0
#endif
// And the AVX-512 path with it: the same compilers target it per function.
#define VELTRUM_AVX512_PATH VELTRUM_AVX2_PATH

#include <cstddef>

#include "sums.h"

namespace veltrum {

// The schedules' shapes, which the tests take their edge cases from: a block's products stay
// in a fixed stack buffer between pass 1 and pass 2 for as many rows as fit, and past that
// pass 2 forms them again.
namespace portable {

// Columns or pairs side by side, each in its own accumulator: the adds of one lane still run
// over ascending rows, but eight chains of them overlap instead of each add waiting on the one
// before.
constexpr int kLanes = 8;
constexpr int kRunBufferDoubles = 4096;  // 32 KB on the stack, for a run of lanes

// Rows of `lanes` lanes whose products fit in `buffer_doubles`. The lanes go in pairs, so an
// odd count takes the room of one more.
constexpr std::ptrdiff_t buffer_rows(int lanes, std::ptrdiff_t buffer_doubles) {
  return buffer_doubles / (2 * ((lanes + 1) / 2));
}

}  // namespace portable

#if VELTRUM_AVX2_PATH
namespace avx2 {

// Sixteen columns or pairs per block, four to a register: sixteen independent chains of
// adds keep both add units busy where one chain would wait on each add's latency. Narrower
// blocks of 1 to 3 registers take the multiples of four left over.
constexpr int kGroups = 4;
constexpr int kBlock = 4 * kGroups;
constexpr int kBlockBufferDoubles = 6144;  // 48 KB on the stack, for a block

// Rows of a block of `groups` registers whose products fit in the buffer, in whole pairs of
// rows, as pass 1 takes them.
constexpr std::ptrdiff_t buffer_rows(int groups) {
  return (kBlockBufferDoubles / (4 * groups)) & ~std::ptrdiff_t(1);
}

}  // namespace avx2
#endif

#if VELTRUM_AVX512_PATH
// Eight pairs or columns to a register. Blocks of two registers, sixteen columns, up to
// kWideRows rows: their products (16 KB) then stay in the first-level cache while the columns
// stream through it, where a larger buffer would lose its lines to them at every store. Past
// that, blocks of one register, whose products fill the buffer up to buffer_rows(1) rows:
// storing them costs less than forming them again. Pass 2 of each block runs beside pass 1
// of the next, row by row, so that the chains of adds of both overlap. What is left takes
// whole registers of eight, then one register over the last eight columns, its first lanes
// columns already done and not folded again (no remainder runs on narrower lanes where the
// matrix has eight columns or more).
namespace avx512 {

constexpr int kLanes = 8;
constexpr int kWideGroups = 2;
constexpr std::ptrdiff_t kWideRows = 128;
constexpr int kBlockBufferDoubles = 6144;  // 48 KB on the stack, from a cache-line boundary

// Rows of a block of `groups` registers whose products fit in the buffer, in whole fours of
// rows, as pass 1 transposes them.
constexpr std::ptrdiff_t buffer_rows(int groups) {
  return (kBlockBufferDoubles / (kLanes * groups)) & ~std::ptrdiff_t(3);
}

}  // namespace avx512
#endif

// Whether the call's matrix comes from memory rather than the last-level cache (past 8 MB):
// then the fast kernels prefetch the next block, which costs time when the data is in cache.
inline bool matrix_past_cache(const SumsInput& in) {
  return 8.0 * in.n * in.p > 8.0 * 1024 * 1024;
}

// Every kernel takes one call's inputs and returns its two sums (sums.h).

// Plain C++, two lanes to a register where the compiler has GNU vector types: every CPU runs it.
Sums var_sums_portable(const SumsInput& in);
Sums cor_sums_portable(const SumsInput& in);

// The portable schedule over `count` consecutive columns of in's matrix starting at xk, whose
// terms are added to *sums in column order: the columns' own terms (var_run_portable), or
// those of the pairs (xj, xk[c]) (cor_run_portable). buffer holds buffer_doubles doubles that
// keep pass 1's products for pass 2; past its end pass 2 forms them again. The fast kernels
// finish their narrow remainders here.
void var_run_portable(const SumsInput& in, const double* xk, int count, double* buffer,
                      int buffer_doubles, Sums* sums);
void cor_run_portable(const SumsInput& in, const double* xj, const double* xk, int count,
                      double* buffer, int buffer_doubles, Sums* sums);

// Either run, for the fast kernels' templates over both kinds (xj is not read for squares).
template <bool Square>
inline void run_portable(const SumsInput& in, const double* xj, const double* xk, int count,
                         double* buffer, int buffer_doubles, Sums* sums) {
  if (Square) {
    var_run_portable(in, xk, count, buffer, buffer_doubles, sums);
  } else {
    cor_run_portable(in, xj, xk, count, buffer, buffer_doubles, sums);
  }
}

#if VELTRUM_AVX2_PATH
// Whether this CPU and its operating system run AVX2 code, read afresh on every call.
bool avx2_usable();

// Only to be called where avx2_usable() is true.
Sums var_sums_avx2(const SumsInput& in);
Sums cor_sums_avx2(const SumsInput& in);
#endif

#if VELTRUM_AVX512_PATH
// Whether this CPU and its operating system run AVX-512F code (the ZMM state saved as well),
// read afresh on every call.
bool avx512_usable();

// Only to be called where avx512_usable() is true.
Sums var_sums_avx512(const SumsInput& in);
Sums cor_sums_avx512(const SumsInput& in);
#endif

}  // namespace veltrum

#endif
