// C_corlambda against the literal kernel: every kernel, and the host entry point, must give
// its numerator, denominator and lambda bit for bit on whatever the bytes decode to.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "counting_allocator.h"
#include "estimators/kernels.h"
#include "estimators/literal.h"
#include "estimators/moments.h"
#include "fuzz_input.h"
#include "interface/veltrum.h"

namespace {

using Kernel = void (*)(const double*, int, int, const double*, double, double, double*, double*,
                        double*);

// A fresh scratch vector of exactly n doubles, full of NaN: a kernel that reads an element
// before writing it, or past its end, shows.
veltrum_fuzz::Sums run(Kernel kernel, const veltrum_fuzz::Input& in, double h1, double h3) {
  std::vector<double> scratch(static_cast<std::size_t>(in.n),
                              -std::numeric_limits<double>::quiet_NaN());
  veltrum_fuzz::Sums s{-7, -7};
  kernel(in.x, in.n, in.p, in.w, h1, h3, scratch.data(), &s.numerator, &s.denominator);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const veltrum_fuzz::Input in = veltrum_fuzz::decode(
      data, size, [](long n, long p) { return n * p * (p - 1) / 2; }, 150000);
  double h1, h3;
  veltrum::bias_correction_factor(in.w, in.n, &h1, &h3);

  const veltrum_fuzz::Sums literal = run(veltrum::cor_sums_literal, in, h1, h3);
  veltrum_fuzz::check_sums("the portable kernel", literal,
                           run(veltrum::cor_sums_portable, in, h1, h3), in);
#if VELTRUM_AVX2_PATH
  if (veltrum::avx2_usable()) {
    veltrum_fuzz::check_sums("the AVX2 kernel", literal,
                             run(veltrum::cor_sums_avx2, in, h1, h3), in);
  }
#endif

  veltrum_test::reset_allocation_counts();
  double lambda = -7;
  // The fifth argument is never read: an address that cannot be.
  C_corlambda(in.x, &in.n, &in.p, in.w, reinterpret_cast<const void*>(16), &lambda);
  veltrum_fuzz::check_same("lambda", "C_corlambda",
                           veltrum::capped_ratio(literal.numerator, literal.denominator), lambda, in);
  veltrum_fuzz::check_one_scratch_vector("C_corlambda", in);
  return 0;
}
