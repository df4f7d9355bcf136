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
// 32-bit x86 defaults to x87 arithmetic, which keeps running sums in 80 bits and rounds them
// only when they spill: the bits would depend on register allocation. SSE2 rounds every
// operation to double, as every other target does.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#pragma GCC target("sse2,fpmath=sse")
#endif
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#endif
