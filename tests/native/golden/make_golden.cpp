// Writes the golden table to standard output: for every case of cases.h, the bits of h1, h3,
// the numerator, the denominator and lambda as the literal kernels compute them. Run once,
// on x86-64, and commit the output:
//   build/tests/native/veltrum_make_golden > tests/native/golden/lambda_bits.txt
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cases.h"
#include "estimators/literal.h"
#include "estimators/primitives.h"
#include "estimators/sums.h"

namespace {

// NaN payloads and signs vary with the instructions chosen; the table holds one NaN for all.
std::uint64_t table_bits(double v) {
  return veltrum::is_nan(v) ? 0x7FF8000000000000ull : veltrum_golden::bits_of(v);
}

}  // namespace

int main() {
  using namespace veltrum_golden;
  std::printf(
      "# veltrum golden table: the bits that every build must give, from the literal kernels\n"
      "# on x86-64. Inputs: make_case(id) in cases.h, fingerprinted. Values are IEEE 754 bits;\n"
      "# NaN is written as 7ff8000000000000 and matches any NaN.\n"
      "# id kind n p inputs h1 h3 numerator denominator lambda\n");
  int below_one = 0, nans = 0;
  for (int id = 0; id < case_count; ++id) {
    const Case c = make_case(id);
    veltrum::SumsInput in{c.x.data(), c.n, c.p, c.w.data(), 0.0, 0.0, c.target};
    veltrum::bias_correction_factor(in.w, in.n, &in.h1, &in.h3);
    const veltrum::Sums s = c.cor ? veltrum::cor_sums_literal(in) : veltrum::var_sums_literal(in);
    const double h1 = in.h1, h3 = in.h3, numerator = s.numerator, denominator = s.denominator;
    const double lambda = veltrum::capped_ratio(numerator, denominator);
    below_one += lambda < 1.0;
    nans += lambda != lambda;
    std::printf("%d %s %d %d %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64
                " %016" PRIx64 " %016" PRIx64 "\n",
                id, c.cor ? "cor" : "var", c.n, c.p, fingerprint(c), table_bits(h1),
                table_bits(h3), table_bits(numerator), table_bits(denominator),
                table_bits(lambda));
  }
  std::fprintf(stderr, "%d cases: lambda below 1 in %d, NaN in %d\n", case_count, below_one,
               nans);
  return 0;
}
