#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "bits.h"
#include "counting_allocator.h"
#include "scratch_contract.h"
#include "veltrum.h"
#include "worked_example.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kQuarters(veltrum_worked_w, veltrum_worked_w + veltrum_worked_n);
// The worked example's columns: its first two, and all three.
const std::vector<double> kTwoColumns(veltrum_worked_x, veltrum_worked_x + 2 * veltrum_worked_n);
const std::vector<double> kThreeColumns(veltrum_worked_x, veltrum_worked_x + 3 * veltrum_worked_n);

// The worked example's data with element i replaced.
std::vector<double> replaced(std::vector<double> x, std::size_t i, double value) {
  x[i] = value;
  return x;
}

// Every expected lambda is exact, bit for bit: the worked examples' 4/15 and 1/2 too, which the
// library's rounding gives as the nearest doubles, on every platform.
struct HostCase {
  const char* name;
  int n, p;
  std::vector<double> x, w;
  double target;  // read by C_varlambda only
  double lambda;
};

// Calls one host entry point as R's .C would and checks the allocation contract on the way.
double var_lambda(const HostCase& c) {
  veltrum_test::reset_allocation_counts();
  double lambda = -7;
  C_varlambda(c.x.data(), &c.n, &c.p, c.w.data(), &c.target, &lambda);
  veltrum_test::expect_one_scratch_vector(c.n);
  return lambda;
}

double cor_lambda(const HostCase& c, const void* fifth) {
  veltrum_test::reset_allocation_counts();
  double lambda = -7;
  C_corlambda(c.x.data(), &c.n, &c.p, c.w.data(), fifth, &lambda);
  veltrum_test::expect_one_scratch_vector(c.n);
  return lambda;
}

TEST(VarLambda, Cases) {
  const HostCase cases[] = {
      {"worked example, target 0", 4, 2, kTwoColumns, kQuarters, 0.0, 4.0 / 15.0},
      {"worked example, target 2, capped", 4, 2, kTwoColumns, kQuarters, 2.0, 1.0},
      {"no columns", 4, 0, {}, kQuarters, 3.0, 1.0},
      {"negative column count", 4, -2, {}, kQuarters, 3.0, 1.0},
      {"no rows, nonzero target", 0, 3, {}, {}, 2.0, 0.0},
      {"no rows, zero target", 0, 3, {}, {}, 0.0, 1.0},
      {"every variance on the target", 4, 1, {2, -2, 2, -2}, kQuarters, 16.0 / 3.0, 1.0},
      {"NaN in x", 4, 2, replaced(kTwoColumns, 5, kNaN), kQuarters, 0.0, kNaN},
      {"NaN in w", 4, 2, kTwoColumns, {0.25, kNaN, 0.25, 0.25}, 0.0, kNaN},
      {"NaN target", 4, 2, kTwoColumns, kQuarters, kNaN, kNaN},
      {"one row of weight 1", 1, 2, {3, 4}, {1.0}, 0.0, kNaN},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_SAME_BITS(c.lambda, var_lambda(c));
  }
}

TEST(CorLambda, Cases) {
  const HostCase cases[] = {
      {"worked example", 4, 3, kThreeColumns, kQuarters, 0, 0.5},
      {"two identical columns", 4, 2, {1, -1, -1, 1, 1, -1, -1, 1}, kQuarters, 0, 0.0},
      {"no columns", 4, 0, {}, kQuarters, 0, 1.0},
      {"one column", 4, 1, {1, 2, 3, 4}, kQuarters, 0, 1.0},
      {"no rows", 0, 5, {}, {}, 0, 1.0},
      {"uncorrelated pair", 4, 2, {1, -1, 1, -1, 1, 1, -1, -1}, kQuarters, 0, 1.0},
      {"NaN in x", 4, 3, replaced(kThreeColumns, 11, kNaN), kQuarters, 0, kNaN},
      {"NaN in w", 4, 3, kThreeColumns, {0.25, 0.25, kNaN, 0.25}, 0, kNaN},
      {"infinity in x", 4, 2, replaced(kTwoColumns, 3, kInf), kQuarters, 0, kNaN},
      {"one row of weight 1", 1, 3, {1, 2, 3}, {1.0}, 0, kNaN},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_SAME_BITS(c.lambda, cor_lambda(c, nullptr));
  }
}

TEST(CorLambda, NeverReadsItsFifthArgument) {
  const HostCase c = {"", 4, 3, kThreeColumns, kQuarters, 0, 0};
  const double nan_vector[] = {kNaN};
  const int int_vector[] = {42};
  const double reference = cor_lambda(c, nullptr);
  EXPECT_SAME_BITS(reference, cor_lambda(c, nan_vector));
  EXPECT_SAME_BITS(reference, cor_lambda(c, int_vector));
  // An address that may not be read at all.
  EXPECT_SAME_BITS(reference, cor_lambda(c, reinterpret_cast<const void*>(16)));
}

TEST(HostCalls, WeightsAreUsedUnchanged) {
  // Doubling every weight changes h1, h3 and every moment; a library that normalised the
  // weights would return the same lambda for both.
  const HostCase halves = {"", 4, 2, kTwoColumns, {0.125, 0.125, 0.125, 0.125}, 0.5, 0};
  const HostCase quarters = {"", 4, 2, kTwoColumns, kQuarters, 0.5, 0};
  EXPECT_FALSE(veltrum_test::same_bits(var_lambda(halves), var_lambda(quarters)));
}

}  // namespace
