#define VELTRUM_BUILDING_LIBRARY
#include "veltrum.h"

#include <cstddef>

#include "../estimators/dispatch.h"
#include "../estimators/primitives.h"
#include "host_memory.h"

namespace {

// The frame both host calls share: the factors, the scratch vector, the sums, the cap, the
// release. sums(h1, h3, scratch, &numerator, &denominator) is the estimator's loop.
//
// One block of n doubles per host call, also for n = 0, released before the call returns:
// the host's contract, whichever kernel runs. Only the literal loops, the reference the tests
// hold the kernels to, compute in such a block; the library's kernels keep their products in
// a stack buffer of their own and never touch it. It is requested all the same, so that the
// host sees one request and one release on every path and every CPU, and a call for more rows
// than the host can hold ends in the host's own error.
// The request may not come back (host_memory.h): sums is a lambda that captures plain values.
template <typename Sums>
void host_call(const double* w, int n, Sums sums, double* lambda) {
  double h1, h3;
  veltrum::bias_correction_factor(w, n, &h1, &h3);
  double* scratch =
      static_cast<double*>(R_chk_calloc(static_cast<std::size_t>(n), sizeof(double)));
  double numerator, denominator;
  sums(h1, h3, scratch, &numerator, &denominator);
  *lambda = veltrum::capped_ratio(numerator, denominator);
  R_chk_free(scratch);
}

}  // namespace

extern "C" {

void C_varlambda(const double* x, const int* n, const int* p, const double* w,
                 const double* target, double* lambda) {
  const int rows = *n;
  const int cols = *p;
  host_call(
      w, rows,
      [=](double h1, double h3, double* scratch, double* numerator, double* denominator) {
        veltrum::var_sums(x, rows, cols, w, h1, h3, *target, scratch, numerator, denominator);
      },
      lambda);
}

void C_corlambda(const double* x, const int* n, const int* p, const double* w,
                 const void* /* unused */, double* lambda) {
  const int rows = *n;
  const int cols = *p;
  host_call(
      w, rows,
      [=](double h1, double h3, double* scratch, double* numerator, double* denominator) {
        veltrum::cor_sums(x, rows, cols, w, h1, h3, scratch, numerator, denominator);
      },
      lambda);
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
