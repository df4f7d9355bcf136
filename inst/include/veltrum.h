/* veltrum: shrinkage intensities for correlation matrices and for variances.
 *
 * The five functions the library exports. Usable from C and C++. None validates its
 * arguments: counts must not be negative, x must hold n * p doubles in column-major order,
 * w must hold n doubles, and every pointer must be valid. Results are written once, at the
 * end of the call. Nothing is kept between calls, so every function is re-entrant.
 *
 * R installs this file with the package (include/veltrum.h), and the library is built against
 * it: there is no other copy.
 */
#ifndef VELTRUM_H
#define VELTRUM_H

#if defined(VELTRUM_BUILDING_LIBRARY) && defined(__GNUC__) && !defined(_WIN32)
#define VELTRUM_API __attribute__((visibility("default")))
#else
#define VELTRUM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host form: every argument points to the data of a host vector (what R's .C passes). */

/* Intensity for the p column variances of x (centred columns, weights summing to 1),
 * pulled towards *target. Writes *lambda. */
VELTRUM_API void C_varlambda(const double *x, const int *n, const int *p, const double *w,
                             const double *target, double *lambda);

/* Intensity for the correlation matrix of x (standardised columns, weights summing to 1),
 * pulled towards the identity. The fifth argument is never read. Writes *lambda. */
VELTRUM_API void C_corlambda(const double *x, const int *n, const int *p, const double *w,
                             const void *unused, double *lambda);

/* Direct form: counts and scalars by value. No memory is acquired. */

/* h1 = 1 / (1 - S) and h3 = S h1^3, with S the sum of the squared weights. */
VELTRUM_API void C_biascorrectionfactor(const double *w, int n, double *h1, double *h3);

/* Weighted mean sum w x and weighted second central moment sum w (x - mean)^2. */
VELTRUM_API void C_meanvarmean(const double *x, int n, const double *w, double *mean,
                               double *var);

/* 1 if denominator is zero, else numerator / denominator capped at 1 (no lower bound). */
VELTRUM_API void C_compute_lambda(double numerator, double denominator, double *lambda);

#ifdef __cplusplus
}
#endif

#endif
