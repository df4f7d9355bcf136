// Every fast kernel against the literal loops: identical bits for the numerator, the
// denominator and so lambda, over shapes that end on every edge of the blocking and over
// special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "bits.h"
#include "counting_allocator.h"
#include "estimators/dispatch.h"
#include "estimators/kernels.h"
#include "estimators/primitives.h"
#include "estimators/sums.h"
#include "generators.h"
#include "kernel_list.h"
#include "scratch_contract.h"
#include "veltrum.h"

namespace veltrum_test {
// How GoogleTest names a kernel in its reports, where it would print its bytes.
void PrintTo(const KernelPath& k, std::ostream* os) { *os << k.name; }
}  // namespace veltrum_test

namespace {

using veltrum::Sums;
using veltrum_test::KernelPath;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kDenormal = std::numeric_limits<double>::denorm_min();

// A data set with x one double past a 16-byte boundary, so that no load can assume alignment.
struct Data {
  int n, p;
  std::vector<double> storage, w;
  double* x() { return storage.data() + 1; }
};

// Deterministic values of mixed sign and magnitude, and positive weights that sum to about
// 1.3: nothing may rely on the weights summing to 1.
Data random_data(int n, int p, std::uint64_t seed) {
  Data d{n, p, std::vector<double>(static_cast<std::size_t>(n) * p + 1), std::vector<double>(n)};
  veltrum_test::XorShift64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
  for (std::size_t i = 1; i < d.storage.size(); ++i) d.storage[i] = 4.0 * rng.uniform() - 2.0;
  for (double& wi : d.w) wi = (0.2 + rng.uniform()) * 2.0 / (n + 1);
  return d;
}

veltrum::SumsInput input_of(Data& d, double target) {
  veltrum::SumsInput in{d.x(), d.n, d.p, d.w.data(), 0.0, 0.0, target};
  veltrum::bias_correction_factor(in.w, in.n, &in.h1, &in.h3);
  return in;
}

Sums var_sums_of(const KernelPath& k, Data& d, double target) { return k.var(input_of(d, target)); }
Sums cor_sums_of(const KernelPath& k, Data& d) { return k.cor(input_of(d, 0.0)); }

const KernelPath& literal = veltrum_test::literal_kernel();

void expect_same_sums(const Sums& expected, const Sums& actual) {
  EXPECT_SAME_BITS(expected.numerator, actual.numerator);
  EXPECT_SAME_BITS(expected.denominator, actual.denominator);
  EXPECT_SAME_BITS(veltrum::capped_ratio(expected.numerator, expected.denominator),
                   veltrum::capped_ratio(actual.numerator, actual.denominator));
}

std::string shape(int n, int p) { return "n=" + std::to_string(n) + " p=" + std::to_string(p); }

// Row counts around every edge of the blocking: the first few, where the row pairs start,
// and those where a block's products stop fitting in its kernel's buffer, on either side. Taken
// from the kernels' own shapes, so that a change of buffer or block moves the cases with it.
// The AVX2 and AVX-512 kernels lend their buffers to the portable lanes that finish their
// remainders. AVX-512 transposes rows four at a time, so its edges take every remainder of four.
std::vector<int> row_counts() {
  std::set<int> rows = {0, 1, 2, 3, 4, 5, 7, 8, 9};
  auto around = [&rows](std::ptrdiff_t edge) {
    for (std::ptrdiff_t r = edge - 1; r <= edge + 1; ++r) rows.insert(static_cast<int>(r));
  };
  std::vector<std::ptrdiff_t> portable_buffers = {veltrum::portable::kRunBufferDoubles};
#if VELTRUM_AVX2_PATH
  portable_buffers.push_back(veltrum::avx2::kBlockBufferDoubles);
  for (int groups = 1; groups <= veltrum::avx2::kGroups; ++groups) {
    around(veltrum::avx2::buffer_rows(groups));
  }
#endif
#if VELTRUM_AVX512_PATH
  portable_buffers.push_back(veltrum::avx512::kBlockBufferDoubles);
  // Where its blocks narrow to one register, and where that register's products stop fitting.
  for (std::ptrdiff_t edge : {veltrum::avx512::kWideRows, veltrum::avx512::buffer_rows(1)}) {
    around(edge);
    around(edge + 2);
  }
#endif
  for (std::ptrdiff_t buffer : portable_buffers) {
    for (int lanes = 1; lanes <= veltrum::portable::kLanes; ++lanes) {
      around(veltrum::portable::buffer_rows(lanes, buffer));
    }
  }
  return std::vector<int>(rows.begin(), rows.end());
}

// One suite, run against every fast kernel of the list, skipped where the CPU lacks its
// instruction set.
class KernelTest : public ::testing::TestWithParam<KernelPath> {
 protected:
  void SetUp() override {
    if (!kernel().usable()) {
      GTEST_SKIP() << "this CPU or its operating system does not run " << kernel().name;
    }
  }
  const KernelPath& kernel() const { return GetParam(); }
};

std::vector<KernelPath> fast_kernels() {
  std::vector<KernelPath> fast;
  for (const KernelPath& k : veltrum_test::kKernels) {
    if (&k != &veltrum_test::literal_kernel()) fast.push_back(k);
  }
  return fast;
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(fast_kernels()),
                         [](const ::testing::TestParamInfo<KernelPath>& info) {
                           return std::string(info.param.name);
                         });

// p up to 37 gives every j a different count of columns k after it: every remainder of the
// blocks of 16, 12, 8 and 4 and of the portable lanes, past two blocks of 16 too.
TEST_P(KernelTest, CorrelationSumsMatchLiteralOnEveryShape) {
  for (int n : row_counts()) {
    for (int p = 0; p <= 37; p += (n > 9 ? 4 : 1)) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(n, p, 1000 * n + p);
      expect_same_sums(cor_sums_of(literal, d), cor_sums_of(kernel(), d));
    }
  }
  for (int n : {3, 300, 1025, 6145}) {
    for (int p : {17, 18, 19, 20, 21, 22, 23, 33, 34, 35, 36, 50, 51}) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(n, p, 7 * n + p);
      expect_same_sums(cor_sums_of(literal, d), cor_sums_of(kernel(), d));
    }
  }
}

TEST_P(KernelTest, VarianceSumsMatchLiteralOnEveryShape) {
  for (int n : row_counts()) {
    for (int p = 0; p <= 53; ++p) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(n, p, 1000 * n + p + 17);
      expect_same_sums(var_sums_of(literal, d, 0.7), var_sums_of(kernel(), d, 0.7));
    }
  }
}

// Negative counts are empty loops, as in the literal kernels: no rows leaves every column or
// pair with zero moments, no columns leaves no terms.
TEST_P(KernelTest, NegativeCountsMatchLiteral) {
  for (int n : {-3, 4}) {
    for (int p : {-2, 3}) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(4, 3, 5);
      d.n = n;
      d.p = p;
      expect_same_sums(var_sums_of(literal, d, 1.0), var_sums_of(kernel(), d, 1.0));
      expect_same_sums(cor_sums_of(literal, d), cor_sums_of(kernel(), d));
    }
  }
}

// Planted values where packed arithmetic could part from the scalar loops: signed zeros,
// infinities, NaN, denormals, products that overflow, weights of zero, negative weights,
// and weights whose squares sum past 1.
TEST_P(KernelTest, SpecialValuesMatchLiteral) {
  struct Plant {
    const char* name;
    double value;
    bool whole_column;  // the value fills a column instead of one element
  };
  const Plant plants[] = {
      {"+0 column", 0.0, true},
      {"-0 column", -0.0, true},
      {"-0 element", -0.0, false},
      {"+Inf element", kInf, false},
      {"-Inf column", -kInf, true},
      {"NaN element", kNaN, false},
      {"denormal column", kDenormal, true},
      {"denormal element", -3 * kDenormal, false},
      {"huge column", 1e300, true},
      {"huge element", -1e160, false},
      {"near-overflow square", 1.2e154, true},
      {"tiny element", 1e-160, false},
  };
  const int shapes[][2] = {{1, 2}, {2, 2}, {5, 19}, {37, 21}, {300, 33}};
  for (const auto& sh : shapes) {
    for (const Plant& plant : plants) {
      for (int column : {0, 1, sh[1] - 1}) {
        SCOPED_TRACE(std::string(plant.name) + " in column " + std::to_string(column) + ", " +
                     shape(sh[0], sh[1]));
        Data d = random_data(sh[0], sh[1], 3 * sh[0] + sh[1]);
        double* xc = d.x() + static_cast<std::size_t>(column) * d.n;
        if (plant.whole_column) {
          for (int l = 0; l < d.n; ++l) xc[l] = plant.value;
        } else {
          xc[d.n / 2] = plant.value;
        }
        expect_same_sums(cor_sums_of(literal, d), cor_sums_of(kernel(), d));
        expect_same_sums(var_sums_of(literal, d, 0.5), var_sums_of(kernel(), d, 0.5));
        expect_same_sums(var_sums_of(literal, d, -kInf), var_sums_of(kernel(), d, -kInf));
      }
    }
  }

  struct Weights {
    const char* name;
    std::vector<double> w;
  };
  const Weights weights[] = {
      {"zero and negative weights", {0.5, 0.0, -0.25, 0.75, -0.0, 0.1, 0.2}},
      {"squares summing past 1", {0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3}},
      {"one weight of 1", {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      {"denormal weights", {kDenormal, 1e-300, kDenormal, 0.5, 0.5, kDenormal, 1e-310}},
      {"NaN weight", {0.1, 0.2, kNaN, 0.1, 0.2, 0.1, 0.2}},
      {"infinite weight", {0.1, 0.2, 0.1, kInf, 0.2, 0.1, 0.2}},
  };
  for (const Weights& wt : weights) {
    SCOPED_TRACE(wt.name);
    Data d = random_data(7, 22, 11);
    d.w = wt.w;
    expect_same_sums(cor_sums_of(literal, d), cor_sums_of(kernel(), d));
    expect_same_sums(var_sums_of(literal, d, 0.25), var_sums_of(kernel(), d, 0.25));
  }
}

// The choice each CPU would make, this one's and every smaller one's (a CPU without AVX-512,
// one without AVX2 either), stood in for by the answer dispatch is handed: the literal bits,
// on shapes past every kernel's block. Answers above this CPU's cannot run here.
TEST(Dispatch, EveryAnswerACpuCouldGiveTakesALiteralPath) {
  using veltrum::InstructionSet;
  const InstructionSet usable = veltrum::usable_instruction_set();
  const struct {
    InstructionSet set;
    const char* name;
  } answers[] = {{InstructionSet::portable, "portable"},
                 {InstructionSet::avx2, "AVX2"},
                 {InstructionSet::avx512, "AVX-512F"}};
  for (const auto& answer : answers) {
    if (answer.set > usable) {
      std::printf("skipped: this CPU or its operating system does not run %s\n", answer.name);
      continue;
    }
    for (int n : {5, 301}) {
      for (int p : {3, 45}) {
        SCOPED_TRACE(std::string(answer.name) + ", " + shape(n, p));
        Data d = random_data(n, p, 31 * n + p);
        const Sums cor = veltrum::cor_sums_on(answer.set, input_of(d, 0.0));
        const Sums var = veltrum::var_sums_on(answer.set, input_of(d, 0.4));
        expect_same_sums(cor_sums_of(literal, d), cor);
        expect_same_sums(var_sums_of(literal, d, 0.4), var);
      }
    }
  }
}

// The host entry points on shapes big enough to take the fast path: still one request and
// one release of n doubles, and the literal lambda.
TEST(HostCallsOnLargeShapes, OneAllocationPairAndTheLiteralLambda) {
  for (int n : {1, 31, 300}) {
    for (int p : {300, 41}) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(n, p, n + p);
      const Sums cor = cor_sums_of(literal, d);
      const double target = 0.6;
      const Sums var = var_sums_of(literal, d, target);
      for (int which = 0; which < 2; ++which) {
        veltrum_test::reset_allocation_counts();
        double lambda = -7;
        if (which == 0) {
          C_corlambda(d.x(), &d.n, &d.p, d.w.data(), nullptr, &lambda);
          EXPECT_SAME_BITS(veltrum::capped_ratio(cor.numerator, cor.denominator), lambda);
        } else {
          C_varlambda(d.x(), &d.n, &d.p, d.w.data(), &target, &lambda);
          EXPECT_SAME_BITS(veltrum::capped_ratio(var.numerator, var.denominator), lambda);
        }
        veltrum_test::expect_one_scratch_vector(n);
      }
    }
  }
}

}  // namespace
