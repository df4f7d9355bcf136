#include "dispatch.h"

#include "kernels.h"

#if VELTRUM_AVX2_PATH
#include <cpuid.h>
#endif

namespace veltrum {

#if VELTRUM_AVX2_PATH
// CPU features are read on every call: the library keeps nothing between calls, and runs
// nothing at load to find them out. True where the operating system saves every register
// state in xcr0_bits (XCR0) and CPUID leaf 7 lists every feature in leaf7_ebx_bits.
static bool cpu_runs(unsigned xcr0_bits, unsigned leaf7_ebx_bits) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  (void)xcr0_hi;
  if ((xcr0_lo & xcr0_bits) != xcr0_bits) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & leaf7_ebx_bits) == leaf7_ebx_bits;
}

// XCR0 bits 1 and 2: the SSE and AVX state; bits 5 to 7: the opmask registers and both
// halves of the 512-bit state. Leaf 7's EBX: bit 5 AVX2, bit 16 AVX-512F.
bool avx2_usable() { return cpu_runs(0x06u, 1u << 5); }
bool avx512_usable() { return cpu_runs(0xE6u, (1u << 5) | (1u << 16)); }
#endif

InstructionSet usable_instruction_set() {
#if VELTRUM_AVX2_PATH
  if (avx512_usable()) return InstructionSet::avx512;
  if (avx2_usable()) return InstructionSet::avx2;
#endif
  return InstructionSet::portable;
}

// Reading CPUID costs microseconds under a hypervisor, more than the whole of a call this
// small; every path gives the same bits, so such calls take the portable one without asking.
constexpr double kSmallWork = 16384.0;

Sums var_sums_on(InstructionSet usable, const SumsInput& in) {
#if VELTRUM_AVX2_PATH
  if (usable == InstructionSet::avx512) return var_sums_avx512(in);
  if (usable == InstructionSet::avx2) return var_sums_avx2(in);
#endif
  (void)usable;
  return var_sums_portable(in);
}

Sums cor_sums_on(InstructionSet usable, const SumsInput& in) {
#if VELTRUM_AVX2_PATH
  if (usable == InstructionSet::avx512) return cor_sums_avx512(in);
  if (usable == InstructionSet::avx2) return cor_sums_avx2(in);
#endif
  (void)usable;
  return cor_sums_portable(in);
}

Sums var_sums(const SumsInput& in) {
  const bool small = static_cast<double>(in.n) * in.p <= kSmallWork;
  return var_sums_on(small ? InstructionSet::portable : usable_instruction_set(), in);
}

Sums cor_sums(const SumsInput& in) {
  const bool small = static_cast<double>(in.n) * in.p * (in.p - 1) / 2 <= kSmallWork;
  return cor_sums_on(small ? InstructionSet::portable : usable_instruction_set(), in);
}

}  // namespace veltrum
