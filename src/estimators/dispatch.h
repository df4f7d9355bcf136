// The sums behind both intensities, as the entry points call them: the one place that picks the
// kernel, so that the host side never needs to know which one ran.
#ifndef VELTRUM_ESTIMATORS_DISPATCH_H
#define VELTRUM_ESTIMATORS_DISPATCH_H

#include "sums.h"

namespace veltrum {

// Same contract and same bits as var_sums_literal and cor_sums_literal (literal.h).
Sums var_sums(const SumsInput& in);
Sums cor_sums(const SumsInput& in);

// The instruction sets a kernel is chosen for, each running the one before it too.
enum class InstructionSet { portable, avx2, avx512 };

// What this CPU and its operating system run, read afresh on every call.
InstructionSet usable_instruction_set();

// The choice var_sums and cor_sums make, given what the CPU runs: the tests hand in a smaller
// answer than this CPU's, to run the path a CPU without AVX-512 or without AVX2 takes.
Sums var_sums_on(InstructionSet usable, const SumsInput& in);
Sums cor_sums_on(InstructionSet usable, const SumsInput& in);

}  // namespace veltrum

#endif
