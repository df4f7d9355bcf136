// Every multiply, add, subtract and divide of the library rounds once, on its own, in the order
// the sources write it, whatever flags the library is compiled with. Only the kernels' sources
// include it, after the standard headers and before any function of theirs: its pragmas hold
// from there to the end of the file.
//
// A fused multiply-add rounds once where the literal arithmetic rounds twice, and a reordered
// sum rounds at other places: either changes the last bits of lambda. Users build R packages
// with their own flags (-O3 -march=native, -ffp-contract=fast, -ffast-math), and R on Apple
// silicon is a clang build on a machine with FMA, so neither the flags nor a pragma can be
// relied on: clang obeys -ffp-contract=fast over its pragma, and -ffast-math lets either
// compiler reassociate. What holds is that an optimiser cannot look into an asm statement:
// opaque(v) hands v through an empty one, so the value that comes out is one the optimiser knows
// nothing about, and nothing can be fused with the operation that made it or regrouped across
// it. The statement emits no instruction; v stays in its register.
#ifndef VELTRUM_ESTIMATORS_EXACT_FP_H
#define VELTRUM_ESTIMATORS_EXACT_FP_H

#include "float_bits.h"

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
// Under -ffast-math clang divides on POWER by a reciprocal estimate refined with fused steps,
// which no barrier around the quotient prevents: the precise model brings back exact division
// for the rest of the file, whatever the flags.
#if defined(__powerpc__) && __clang_major__ >= 11
#pragma float_control(precise, on)
#endif
#pragma clang fp contract(off)
#elif defined(__GNUC__)
// GCC ignores the standard pragma; fp-contract is a per-function optimisation setting.
#pragma GCC optimize("fp-contract=off")
// 32-bit x86 defaults to x87 arithmetic, which keeps running sums in 80 bits and rounds them
// only when they spill: the bits would depend on register allocation. SSE2 rounds every
// operation to double, as every other target does.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#pragma GCC target("sse2,fpmath=sse")
#endif
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

// VELTRUM_OPAQUE(v) hands the variable v, a double or a vector of doubles, through an empty
// asm statement that keeps it in its register: any SSE, AVX or AVX-512 register ("v", which
// takes the 32 of AVX-512 code and the 16 or 8 of any other) on x86, SIMD and floating-point
// ("w") on aarch64, VSX ("wa") on POWER, the vector registers ("v") on s390x with the vector
// facility. Where the floating-point registers hold a double but no vector of two (32-bit
// arm's VFP "w", POWER without VSX "d", s390x before z13 and riscv64 "f"),
// VELTRUM_OPAQUE_SCALARS is set and opaque() hands a vector through one element at a time;
// the compiler splits such vectors into doubles anyway. On any other target of a GNU compiler
// the value passes through memory ("m"), which no optimiser can see into either. Without a GNU
// compiler only the pragmas above hold. Not volatile: two of the same value may merge, and a
// loop-invariant one may move out of its loop, which changes no bits and leaves the scheduler
// free. A statement, not a function, so that code compiled for a wider instruction set can use
// it on its own vectors.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#if defined(__i386__) && !defined(__SSE2_MATH__) && defined(__clang__)
// No pragma switches clang from x87 to SSE2 arithmetic, as the one above does GCC.
#error "32-bit x86 needs SSE2 arithmetic for exact rounding: compile with -msse2"
#endif
#define VELTRUM_OPAQUE(v) __asm__("" : "+v"(v))
#elif defined(__GNUC__) && defined(__aarch64__)
#define VELTRUM_OPAQUE(v) __asm__("" : "+w"(v))
#elif defined(__GNUC__) && defined(__powerpc__) && defined(__VSX__)
#define VELTRUM_OPAQUE(v) __asm__("" : "+wa"(v))
#elif defined(__GNUC__) && defined(__powerpc__) && !defined(_SOFT_FLOAT)
#define VELTRUM_OPAQUE(v) __asm__("" : "+d"(v))
#define VELTRUM_OPAQUE_SCALARS 1
#elif defined(__GNUC__) && defined(__s390x__) && defined(__VX__)
#define VELTRUM_OPAQUE(v) __asm__("" : "+v"(v))
#elif defined(__GNUC__) && defined(__s390x__) && !defined(__SOFT_FLOAT__)
#define VELTRUM_OPAQUE(v) __asm__("" : "+f"(v))
#define VELTRUM_OPAQUE_SCALARS 1
#elif defined(__GNUC__) && defined(__arm__) && defined(__ARM_FP) && (__ARM_FP & 8) && \
    !defined(__SOFTFP__)
#define VELTRUM_OPAQUE(v) __asm__("" : "+w"(v))
#define VELTRUM_OPAQUE_SCALARS 1
#elif defined(__GNUC__) && defined(__riscv) && defined(__riscv_flen) && __riscv_flen >= 64
#define VELTRUM_OPAQUE(v) __asm__("" : "+f"(v))
#define VELTRUM_OPAQUE_SCALARS 1
#elif defined(__GNUC__)
#define VELTRUM_OPAQUE(v) __asm__("" : "+m"(v))
#else
#define VELTRUM_OPAQUE(v) (void)(v)
#endif

#if defined(__GNUC__)
#define VELTRUM_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define VELTRUM_ALWAYS_INLINE inline
#endif

namespace veltrum {

// v, rounded already, as a value that nothing can be fused with or regrouped across: a double,
// or a vector of doubles that fits the register class without a wider instruction set.
template <typename T>
VELTRUM_ALWAYS_INLINE T opaque(T v) {
#if defined(VELTRUM_OPAQUE_SCALARS)
  if constexpr (sizeof(T) > sizeof(double)) {
    for (unsigned i = 0; i < sizeof(T) / sizeof(double); ++i) {
      double element = v[i];
      VELTRUM_OPAQUE(element);
      v[i] = element;
    }
    return v;
  }
#endif
  VELTRUM_OPAQUE(v);
  return v;
}

// The one spelling of a rounded operation: the operation, then opaque() on its result, never
// on its inputs. For a type T whose opaque() is declared before, each function declared with
// DECLARE: a template here, for doubles and GNU vectors of them; in the AVX2 and AVX-512
// files, their registers' types with their instruction set's attributes, as a template
// compiled without them cannot take those types.
#define VELTRUM_ROUNDED_OPERATIONS(DECLARE, T)      \
  DECLARE T add(T a, T b) { return opaque(a + b); } \
  DECLARE T sub(T a, T b) { return opaque(a - b); } \
  DECLARE T mul(T a, T b) { return opaque(a * b); }

VELTRUM_ROUNDED_OPERATIONS(template <typename T> VELTRUM_ALWAYS_INLINE, T)

inline double div(double a, double b) { return opaque(a / b); }

// Where a sum starts. A compiler that may ignore signed zeros turns 0 + t into t, which is -0
// for t = -0 where IEEE arithmetic gives +0; the +0 that opaque() hands back is not a constant.
inline double sum_start() { return opaque(0.0); }

}  // namespace veltrum

#endif
