// Keeps every multiply and every add its own rounding, in every translation unit that
// includes this header (include it before any function is defined).
//
// A fused multiply-add rounds once where the literal arithmetic rounds twice, which changes
// the last bit of a sum and so of lambda. x86-64 compilers fuse only when told a target with
// FMA; aarch64 has FMA in its baseline and GCC fuses by default in GNU mode. The CMake build
// also passes -ffp-contract=off, but R's package build takes no such flag from us, so the
// sources carry the setting themselves.
#ifndef VELTRUM_ESTIMATORS_EXACT_FP_H
#define VELTRUM_ESTIMATORS_EXACT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#pragma clang fp contract(off)
#elif defined(__GNUC__)
// GCC ignores the standard pragma; fp-contract is a per-function optimisation setting.
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

// x87 arithmetic keeps running sums in 80 bits and rounds them when it spills: the bits would
// then depend on register allocation. SSE2 rounds every operation to double.
#if (defined(__i386__) || defined(_M_IX86)) && !defined(__SSE2_MATH__) && !defined(_M_IX86_FP)
#define VELTRUM_X87_MATH 1
#endif

#endif
