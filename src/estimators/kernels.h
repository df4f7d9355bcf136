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

namespace veltrum {

// Plain C++: every CPU runs it.
void var_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double target, double* scratch, double* numerator, double* denominator);
void cor_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double* scratch, double* numerator, double* denominator);

#if VELTRUM_AVX2_PATH
// Whether this CPU and its operating system run AVX2 code, read afresh on every call.
bool avx2_usable();

// Only to be called where avx2_usable() is true.
void var_sums_avx2(const double* x, int n, int p, const double* w, double h1, double h3,
                   double target, double* scratch, double* numerator, double* denominator);
void cor_sums_avx2(const double* x, int n, int p, const double* w, double h1, double h3,
                   double* scratch, double* numerator, double* denominator);
#endif

}  // namespace veltrum

#endif
