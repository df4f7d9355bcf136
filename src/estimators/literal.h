// The intensities' loops transcribed as written: ascending columns, ascending pairs, two
// passes per column or pair through the scratch vector. Slow, and the truth: every other
// kernel must give these bits. The library itself never calls them, so they are not part of
// it: the native tests, the fuzzers, the benchmarks and the golden checkers link them beside
// the library's objects (src/sources.mk lists both).
#ifndef VELTRUM_ESTIMATORS_LITERAL_H
#define VELTRUM_ESTIMATORS_LITERAL_H

#include "sums.h"

namespace veltrum {

// Over columns j = 0 .. p-1 of the column-major n x p matrix x: numerator = sum h3 V_j and
// denominator = sum (h1 M_j - target)^2, where (M_j, V_j) are the moments of x[., j]^2.
// A scratch vector of n doubles of its own. Cost: 3 n p.
Sums var_sums_literal(const SumsInput& in);

// Over pairs j < k in the order j = 0 .. p-2, k = j+1 .. p-1: numerator = sum h3 V_jk and
// denominator = sum (h1 M_jk)^2, where (M_jk, V_jk) are the moments of x[., k] * x[., j].
// A scratch vector of n doubles of its own. Cost: 3 n p (p - 1) / 2.
Sums cor_sums_literal(const SumsInput& in);

}  // namespace veltrum

#endif
