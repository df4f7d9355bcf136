// What one column (variances) or one pair (correlations) adds to the numerator and the
// denominator, and the folds that add them up. Inline, so that every kernel, the literal loops
// included, folds its terms with the same operations.
#ifndef VELTRUM_ESTIMATORS_TERMS_H
#define VELTRUM_ESTIMATORS_TERMS_H

// Before the inline definitions below, which round step by step as every kernel does.
#include "exact_fp.h"
#include "sums.h"

namespace veltrum {

inline double numerator_term(double h3, double var) { return mul(h3, var); }

inline double var_denominator_term(double h1, double mean, double target) {
  const double d = sub(mul(h1, mean), target);
  return mul(d, d);
}

inline double cor_denominator_term(double h1, double mean) {
  const double r = mul(h1, mean);
  return mul(r, r);
}

// The terms of `count` columns (variances) or pairs (correlations) whose moments a kernel
// computed side by side, added to *sums one by one in their order, as the literal loops add
// them. The numerator and the denominator are two independent sums: which of the two takes its
// term first within a step changes no bit, and every fold takes the numerator's first.
inline void fold_var_terms(const double* mean, const double* var, int count,
                           const SumsInput& in, Sums* sums) {
  Sums s = *sums;
  for (int c = 0; c < count; ++c) {
    s.numerator = add(s.numerator, numerator_term(in.h3, var[c]));
    s.denominator = add(s.denominator, var_denominator_term(in.h1, mean[c], in.target));
  }
  *sums = s;
}

inline void fold_cor_terms(const double* mean, const double* var, int count,
                           const SumsInput& in, Sums* sums) {
  Sums s = *sums;
  for (int c = 0; c < count; ++c) {
    s.numerator = add(s.numerator, numerator_term(in.h3, var[c]));
    s.denominator = add(s.denominator, cor_denominator_term(in.h1, mean[c]));
  }
  *sums = s;
}

// Either fold, for the kernels that are one template over both kinds.
template <bool Square>
inline void fold_terms(const double* mean, const double* var, int count, const SumsInput& in,
                       Sums* sums) {
  if (Square) {
    fold_var_terms(mean, var, count, in, sums);
  } else {
    fold_cor_terms(mean, var, count, in, sums);
  }
}

}  // namespace veltrum

#endif
