#define VELTRUM_BUILDING_LIBRARY
#include "veltrum.h"

#include <cstddef>

#include "../estimators/dispatch.h"
#include "../estimators/primitives.h"
#include "host_memory.h"

namespace {

// The frame both host calls share: the factors, the scratch vector, the sums, the cap, the
// release. sums is the estimator's loop, var_sums or cor_sums.
//
// One block of n doubles per host call, also for n = 0, released before the call returns:
// the host's contract, whichever kernel runs. The kernels keep their products in a stack
// buffer of their own and never touch it: it is requested all the same, so that the host sees
// one request and one release on every path and every CPU, and a call for more rows than the
// host can hold ends in the host's own error. The request may not come back (host_memory.h):
// nothing here has a destructor.
void host_call(veltrum::SumsInput in, veltrum::SumsKernel sums, double* lambda) {
  veltrum::bias_correction_factor(in.w, in.n, &in.h1, &in.h3);
  void* scratch = R_chk_calloc(static_cast<std::size_t>(in.n), sizeof(double));
  const veltrum::Sums s = sums(in);
  *lambda = veltrum::capped_ratio(s.numerator, s.denominator);
  R_chk_free(scratch);
}

}  // namespace

extern "C" {

void C_varlambda(const double* x, const int* n, const int* p, const double* w,
                 const double* target, double* lambda) {
  host_call({x, *n, *p, w, 0.0, 0.0, *target}, veltrum::var_sums, lambda);
}

void C_corlambda(const double* x, const int* n, const int* p, const double* w,
                 const void* /* unused */, double* lambda) {
  host_call({x, *n, *p, w, 0.0, 0.0, 0.0}, veltrum::cor_sums, lambda);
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
