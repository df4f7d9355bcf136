// The three building blocks that both intensities are made of, each also exported on its own
// (C_biascorrectionfactor, C_meanvarmean, C_compute_lambda). Every kernel reproduces this
// arithmetic operation for operation; these are the definitions it is held to.
#ifndef VELTRUM_ESTIMATORS_PRIMITIVES_H
#define VELTRUM_ESTIMATORS_PRIMITIVES_H

namespace veltrum {

// S = sum of w[i]^2; h1 = 1 / (1 - S); h3 = S * h1^3. One pass over the weights.
void bias_correction_factor(const double* w, int n, double* h1, double* h3);

// Weighted mean m = sum w[i] x[i] and weighted second central moment sum (w[i] (x[i] - m)) (x[i] - m),
// in two passes. The weights are used as given: nothing is divided by their sum.
void mean_var_mean(const double* x, int n, const double* w, double* mean, double* var);

// lambda = 1 for a zero denominator, else numerator / denominator capped at 1. No lower
// bound, and a NaN ratio is not greater than 1, so NaN comes through.
double capped_ratio(double numerator, double denominator);

}  // namespace veltrum

#endif
