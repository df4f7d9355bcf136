#define VELTRUM_BUILDING_LIBRARY
#include "veltrum.h"

#include <cstddef>

#include "../estimators/intensity.h"
#include "../estimators/moments.h"
#include "host_memory.h"

namespace {

// One block of n doubles per host call, also for n = 0: the host sees a request and a
// release on every path.
double* scratch_vector(int n) {
  return static_cast<double*>(R_chk_calloc(static_cast<std::size_t>(n), sizeof(double)));
}

}  // namespace

extern "C" {

void C_varlambda(const double* x, const int* n, const int* p, const double* w,
                 const double* target, double* lambda) {
  const int rows = *n;
  const int cols = *p;
  double h1, h3;
  veltrum::bias_correction_factor(w, rows, &h1, &h3);
  double* scratch = scratch_vector(rows);
  double numerator, denominator;
  veltrum::var_sums(x, rows, cols, w, h1, h3, *target, scratch, &numerator, &denominator);
  *lambda = veltrum::capped_ratio(numerator, denominator);
  R_chk_free(scratch);
}

void C_corlambda(const double* x, const int* n, const int* p, const double* w,
                 const void* /* unused */, double* lambda) {
  const int rows = *n;
  const int cols = *p;
  double* scratch = scratch_vector(rows);
  double h1, h3;
  veltrum::bias_correction_factor(w, rows, &h1, &h3);
  double numerator, denominator;
  veltrum::cor_sums(x, rows, cols, w, h1, h3, scratch, &numerator, &denominator);
  *lambda = veltrum::capped_ratio(numerator, denominator);
  R_chk_free(scratch);
}

void C_biascorrectionfactor(const double* w, int n, double* h1, double* h3) {
  veltrum::bias_correction_factor(w, n, h1, h3);
}

void C_meanvarmean(const double* x, int n, const double* w, double* mean, double* var) {
  veltrum::mean_var_mean(x, n, w, mean, var);
}

void C_compute_lambda(double numerator, double denominator, double* lambda) {
  *lambda = veltrum::capped_ratio(numerator, denominator);
}

}  // extern "C"
