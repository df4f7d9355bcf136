/*
 * Holds the entry points that take counts by value to results worked out by hand. Table rows go
 * through one call each, with outputs preset to a value no row expects, so that an output left
 * unwritten fails. The bias factors in the table may differ by a few units in the last place;
 * moments and lambdas must match bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bits.h"
#include "counting_allocator.h"
#include "veltrum.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BiasCorrectionFactor, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<double> w;
    double h1, h3;
  };
  const double s_neg = 0.8 * 0.8 + 0.8 * 0.8;  // 1.28 plus rounding
  // 1 / (1 - 1.28) is about -3.57: squared weights summing past 1 turn h1 negative, and its cube
  // takes h3 along, to about -58.3.
  const double h1_neg = 1.0 / (1.0 - s_neg);
  const Case cases[] = {
      {"no weights", {}, 1.0, 0.0},
      {"four equal weights", {0.25, 0.25, 0.25, 0.25}, 4.0 / 3.0, 16.0 / 27.0},
      {"one weight of 1", {1.0}, kInf, kInf},
      {"weights 0.8 and 0.8", {0.8, 0.8}, h1_neg, s_neg * (h1_neg * h1_neg * h1_neg)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double h1 = kNaN, h3 = kNaN;
    C_biascorrectionfactor(c.w.data(), static_cast<int>(c.w.size()), &h1, &h3);
    EXPECT_DOUBLE_EQ(c.h1, h1);
    EXPECT_DOUBLE_EQ(c.h3, h3);
  }
  double h1, h3;
  const double w[] = {0.8, 0.8};
  C_biascorrectionfactor(w, 2, &h1, &h3);
  EXPECT_LT(h1, 0.0);
  EXPECT_LT(h3, 0.0);
  C_biascorrectionfactor(w, -3, &h1, &h3);  // a negative count is an empty loop
  EXPECT_SAME_BITS(1.0, h1);
  EXPECT_SAME_BITS(0.0, h3);
}

TEST(MeanVarMean, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<double> x, w;
    double mean, var;
  };
  // With weights summing to 1.5 the second result is 1.5 * (5 - 7.5)^2 = 9.375. With an infinite
  // mean, inf - inf makes it NaN.
  const Case cases[] = {
      {"empty", {}, {}, 0.0, 0.0},
      {"four sevens", {7, 7, 7, 7}, {0.25, 0.25, 0.25, 0.25}, 7.0, 0.0},
      // Nothing is normalised: the mean is the weights' sum times 5.
      {"weights summing to 1.5", {5, 5, 5}, {0.5, 0.5, 0.5}, 7.5, 9.375},
      {"two passes", {1, 2, 3, 4}, {0.25, 0.25, 0.25, 0.25}, 2.5, 1.25},
      {"NaN value", {1, kNaN}, {0.5, 0.5}, kNaN, kNaN},
      {"infinite value", {1, kInf}, {0.5, 0.5}, kInf, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not NaN, which some rows expect and which the bit comparison would accept.
    double mean = -1, var = -1;
    C_meanvarmean(c.x.data(), static_cast<int>(c.x.size()), c.w.data(), &mean, &var);
    EXPECT_SAME_BITS(c.mean, mean);
    EXPECT_SAME_BITS(c.var, var);
  }
}

TEST(ComputeLambda, Cap) {
  struct Case {
    double numerator, denominator, lambda;
  };
  // A zero denominator of either sign gives 1, even under a NaN numerator. Otherwise the ratio is
  // capped from above only, so -1 / 2 stays -0.5.
  const Case cases[] = {
      {0, 0, 1},      {1, -0.0, 1},     {2, 1, 1},      {1, 2, 0.5},
      {0, 5, 0},      {-1, 2, -0.5},    {kNaN, 1, kNaN}, {1, kNaN, kNaN},
      {kInf, 1, 1},   {kNaN, 0, 1},     {1, kInf, 0},   {-kInf, 1, -kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.numerator << ", " << c.denominator << ")");
    double lambda = -7;
    C_compute_lambda(c.numerator, c.denominator, &lambda);
    EXPECT_SAME_BITS(c.lambda, lambda);
  }
}

TEST(DirectForm, AcquiresNoMemory) {
  veltrum_test::reset_allocation_counts();
  const double x[] = {1, 2, 3}, w[] = {0.2, 0.3, 0.5};
  double a, b;
  C_biascorrectionfactor(w, 3, &a, &b);
  C_meanvarmean(x, 3, w, &a, &b);
  C_compute_lambda(1, 2, &a);
  EXPECT_EQ(0, veltrum_test::allocation_counts().callocs);
  EXPECT_EQ(0, veltrum_test::allocation_counts().frees);
}

}  // namespace
