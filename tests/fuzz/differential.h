// What both fuzz targets check on one input: every fast kernel this CPU runs gives the literal
// kernel's numerator and denominator, and the host entry point its lambda, bit for bit, with
// one request and one release of n doubles. The two entry points differ only in what Variances
// and Correlations say.
#ifndef VELTRUM_TESTS_FUZZ_DIFFERENTIAL_H
#define VELTRUM_TESTS_FUZZ_DIFFERENTIAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "bits.h"
#include "counting_allocator.h"
#include "estimators/kernels.h"
#include "estimators/literal.h"
#include "estimators/primitives.h"
#include "fuzz_input.h"
#include "vector_kernels.h"
#include "veltrum.h"

namespace veltrum_fuzz {

struct Sums {
  double numerator, denominator;
};

struct Variances {
  static constexpr const char* entry = "C_varlambda";
  // Work per input, n p, bounded so that the fuzzer keeps its pace.
  static long cost(long n, long p) { return n * p; }
  static constexpr long budget = 60000;

  using Kernel = decltype(&veltrum::var_sums_literal);
  static constexpr Kernel literal = &veltrum::var_sums_literal;
  static constexpr Kernel portable = &veltrum::var_sums_portable;
#if VELTRUM_AVX2_PATH
  static constexpr Kernel avx2 = &veltrum::var_sums_avx2;
#endif
#if VELTRUM_AVX512_PATH
  static constexpr Kernel avx512 = &veltrum::var_sums_avx512;
#endif
  static void sums(Kernel kernel, const Input& in, double h1, double h3, double* scratch,
                   Sums* s) {
    kernel(in.x, in.n, in.p, in.w, h1, h3, in.target, scratch, &s->numerator, &s->denominator);
  }
  static void host_call(const Input& in, double* lambda) {
    C_varlambda(in.x, &in.n, &in.p, in.w, &in.target, lambda);
  }
};

struct Correlations {
  static constexpr const char* entry = "C_corlambda";
  static long cost(long n, long p) { return n * p * (p - 1) / 2; }
  static constexpr long budget = 150000;

  using Kernel = decltype(&veltrum::cor_sums_literal);
  static constexpr Kernel literal = &veltrum::cor_sums_literal;
  static constexpr Kernel portable = &veltrum::cor_sums_portable;
#if VELTRUM_AVX2_PATH
  static constexpr Kernel avx2 = &veltrum::cor_sums_avx2;
#endif
#if VELTRUM_AVX512_PATH
  static constexpr Kernel avx512 = &veltrum::cor_sums_avx512;
#endif
  static void sums(Kernel kernel, const Input& in, double h1, double h3, double* scratch,
                   Sums* s) {
    kernel(in.x, in.n, in.p, in.w, h1, h3, scratch, &s->numerator, &s->denominator);
  }
  // The fifth argument is never read: an address that cannot be.
  static void host_call(const Input& in, double* lambda) {
    C_corlambda(in.x, &in.n, &in.p, in.w, reinterpret_cast<const void*>(16), lambda);
  }
};

// Which kernels the checks take, and which this CPU cannot run: said once, at start.
inline void report_kernels() {
  std::fprintf(stderr, "kernels checked: %s\n", veltrum_test::kernels_checked().c_str());
}

inline void fail(const char* what, const Input& in) {
  std::fprintf(stderr, "%s; n = %d, p = %d, weights kind %d\n", what, in.n, in.p, in.weight_kind);
  std::abort();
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

inline void check_sums(const char* path, const Sums& expected, const Sums& actual,
                       const Input& in) {
  check_same("numerator", path, expected.numerator, actual.numerator, in);
  check_same("denominator", path, expected.denominator, actual.denominator, in);
}

// A kernel's two sums on a fresh scratch vector of exactly n doubles, full of NaN: a kernel
// that reads an element before writing it, or past its end, shows.
template <typename Entry>
Sums run(typename Entry::Kernel kernel, const Input& in, double h1, double h3) {
  std::vector<double> scratch(static_cast<std::size_t>(in.n),
                              -std::numeric_limits<double>::quiet_NaN());
  Sums s{-7, -7};
  Entry::sums(kernel, in, h1, h3, scratch.data(), &s);
  return s;
}

template <typename Entry>
void check_against_literal(const std::uint8_t* data, std::size_t size) {
  const Input in = decode(data, size, Entry::cost, Entry::budget);
  double h1, h3;
  veltrum::bias_correction_factor(in.w, in.n, &h1, &h3);

  const Sums literal = run<Entry>(Entry::literal, in, h1, h3);
  check_sums("the portable kernel", literal, run<Entry>(Entry::portable, in, h1, h3), in);
#if VELTRUM_AVX2_PATH
  if (veltrum::avx2_usable()) {
    check_sums("the AVX2 kernel", literal, run<Entry>(Entry::avx2, in, h1, h3), in);
  }
#endif
#if VELTRUM_AVX512_PATH
  if (veltrum::avx512_usable()) {
    check_sums("the AVX-512 kernel", literal, run<Entry>(Entry::avx512, in, h1, h3), in);
  }
#endif

  veltrum_test::reset_allocation_counts();
  double lambda = -7;
  Entry::host_call(in, &lambda);
  check_same("lambda", Entry::entry, veltrum::capped_ratio(literal.numerator, literal.denominator),
             lambda, in);
  const veltrum_test::AllocationCounts a = veltrum_test::allocation_counts();
  if (a.callocs != 1 || a.frees != 1 || a.last_count != static_cast<std::size_t>(in.n) ||
      a.last_size != sizeof(double) || !a.freed_what_was_given) {
    std::fprintf(stderr, "%s did not make exactly one request of n doubles and one release\n",
                 Entry::entry);
    fail("allocation", in);
  }
}

}  // namespace veltrum_fuzz

#endif
