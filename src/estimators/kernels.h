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

// Plain C++, two lanes to a register where the compiler has GNU vector types: every CPU runs it.
void var_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double target, double* scratch, double* numerator, double* denominator);
void cor_sums_portable(const double* x, int n, int p, const double* w, double h1, double h3,
                       double* scratch, double* numerator, double* denominator);

// The portable schedule over `count` consecutive columns starting at xk, whose terms are
// folded into *numerator and *denominator in column order: the columns' own terms
// (var_run_portable), or those of the pairs (xj, xk[c]) (cor_run_portable). buffer holds
// buffer_doubles doubles that keep pass 1's products for pass 2; past its end pass 2 forms
// them again. The fast kernels finish their narrow remainders here.
void var_run_portable(const double* xk, int count, int n, const double* w, double h1,
                      double h3, double target, double* buffer, int buffer_doubles,
                      double* numerator, double* denominator);
void cor_run_portable(const double* xj, const double* xk, int count, int n, const double* w,
                      double h1, double h3, double* buffer, int buffer_doubles,
                      double* numerator, double* denominator);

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
