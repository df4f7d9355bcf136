// The three building blocks that both intensities are made of. Every fast path reproduces
// this arithmetic operation for operation; these are the definitions it is held to.
#ifndef VELTRUM_ESTIMATORS_MOMENTS_H
#define VELTRUM_ESTIMATORS_MOMENTS_H

// Before the inline definitions below, which round step by step as every kernel does.
#include "exact_fp.h"

namespace veltrum {

// S = sum of w[i]^2; h1 = 1 / (1 - S); h3 = S * h1^3. One pass over the weights.
void bias_correction_factor(const double* w, int n, double* h1, double* h3);

// Weighted mean m = sum w[i] x[i] and weighted second central moment sum (w[i] (x[i] - m)) (x[i] - m),
// in two passes. The weights are used as given: nothing is divided by their sum.
void mean_var_mean(const double* x, int n, const double* w, double* mean, double* var);

// lambda = 1 for a zero denominator, else numerator / denominator capped at 1. No lower
// bound, and a NaN ratio is not greater than 1, so NaN comes through.
double capped_ratio(double numerator, double denominator);

// What one column (variances) or one pair (correlations) adds to the numerator and the
// denominator. Inline so that every kernel folds its terms with the same operations.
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
// computed side by side, added one by one in their order, as the literal loop adds them.
inline void fold_var_terms(const double* mean, const double* var, int count, double h1,
                           double h3, double target, double* numerator, double* denominator) {
  double num = *numerator;
  double den = *denominator;
  for (int c = 0; c < count; ++c) {
    num = add(num, numerator_term(h3, var[c]));
    den = add(den, var_denominator_term(h1, mean[c], target));
  }
  *numerator = num;
  *denominator = den;
}

inline void fold_cor_terms(const double* mean, const double* var, int count, double h1,
                           double h3, double* numerator, double* denominator) {
  double num = *numerator;
  double den = *denominator;
  for (int c = 0; c < count; ++c) {
    den = add(den, cor_denominator_term(h1, mean[c]));
    num = add(num, numerator_term(h3, var[c]));
  }
  *numerator = num;
  *denominator = den;
}

}  // namespace veltrum

#endif
