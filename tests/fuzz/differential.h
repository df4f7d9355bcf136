// What both fuzz targets check on one input: every fast kernel of the list (kernel_list.h) that
// this CPU runs gives the literal kernel's numerator and denominator, and the host entry point
// its lambda, bit for bit, with one request and one release of n doubles. The two entry points
// differ only in what Variances and Correlations say.
#ifndef VELTRUM_TESTS_FUZZ_DIFFERENTIAL_H
#define VELTRUM_TESTS_FUZZ_DIFFERENTIAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bits.h"
#include "counting_allocator.h"
#include "estimators/primitives.h"
#include "estimators/sums.h"
#include "fuzz_input.h"
#include "kernel_list.h"
#include "veltrum.h"

namespace veltrum_fuzz {

using veltrum::Sums;
using veltrum_test::KernelPath;

struct Variances {
  static constexpr const char* entry = "C_varlambda";
  // Work per input, n p, bounded so that the fuzzer keeps its pace.
  static long cost(long n, long p) { return n * p; }
  static constexpr long budget = 60000;
  static veltrum::SumsKernel kernel(const KernelPath& k) { return k.var; }
  static void host_call(const Input& in, double* lambda) {
    C_varlambda(in.x, &in.n, &in.p, in.w, &in.target, lambda);
  }
};

struct Correlations {
  static constexpr const char* entry = "C_corlambda";
  static long cost(long n, long p) { return n * p * (p - 1) / 2; }
  static constexpr long budget = 150000;
  static veltrum::SumsKernel kernel(const KernelPath& k) { return k.cor; }
  // The fifth argument is never read: an address that cannot be.
  static void host_call(const Input& in, double* lambda) {
    C_corlambda(in.x, &in.n, &in.p, in.w, reinterpret_cast<const void*>(16), lambda);
  }
};

// Which kernels the checks take, and which this CPU cannot run: said once, at start.
inline void report_kernels() {
  std::fprintf(stderr, "kernels checked: %s\n", veltrum_test::kernels_checked().c_str());
}

// Reports the first difference with enough to reproduce it, and aborts: the fuzzer keeps the
// input that got here.
inline void check_same(const char* what, const char* path, double expected, double actual,
                       const Input& in) {
  if (veltrum_test::same_bits(expected, actual)) return;
  std::fprintf(stderr,
               "%s of %s differs from the literal kernel: expected %s, got %s; n = %d, p = %d, "
               "weights kind %d, target %.17g\n",
               what, path, veltrum_test::show_bits(expected).c_str(),
               veltrum_test::show_bits(actual).c_str(), in.n, in.p, in.weight_kind, in.target);
  std::abort();
}

template <typename Entry>
void check_against_literal(const std::uint8_t* data, std::size_t size) {
  const Input in = decode(data, size, Entry::cost, Entry::budget);
  veltrum::SumsInput sums_input{in.x, in.n, in.p, in.w, 0.0, 0.0, in.target};
  veltrum::bias_correction_factor(in.w, in.n, &sums_input.h1, &sums_input.h3);

  const KernelPath& literal_path = veltrum_test::literal_kernel();
  const Sums literal = Entry::kernel(literal_path)(sums_input);
  for (const KernelPath& k : veltrum_test::kKernels) {
    if (&k == &literal_path || !k.usable()) continue;
    const Sums s = Entry::kernel(k)(sums_input);
    check_same("numerator", k.name, literal.numerator, s.numerator, in);
    check_same("denominator", k.name, literal.denominator, s.denominator, in);
  }

  veltrum_test::reset_allocation_counts();
  double lambda = -7;
  Entry::host_call(in, &lambda);
  check_same("lambda", Entry::entry, veltrum::capped_ratio(literal.numerator, literal.denominator),
             lambda, in);
  if (!veltrum_test::made_one_scratch_vector(in.n)) {
    std::fprintf(stderr,
                 "%s did not make exactly one request of n doubles and one release; n = %d, "
                 "p = %d, weights kind %d\n",
                 Entry::entry, in.n, in.p, in.weight_kind);
    std::abort();
  }
}

}  // namespace veltrum_fuzz

#endif
