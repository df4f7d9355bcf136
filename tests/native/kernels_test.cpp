// Every fast kernel against the literal loops: identical bits for the numerator, the
// denominator and so lambda, over shapes that end on every edge of the blocking and over
// special values.
#include "estimators/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "bits.h"
#include "counting_allocator.h"
#include "estimators/dispatch.h"
#include "estimators/literal.h"
#include "estimators/primitives.h"
#include "scratch_contract.h"
#include "veltrum.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kDenormal = std::numeric_limits<double>::denorm_min();

// Each path: whether this CPU runs it, and its two kernels. The literal one is the reference
// that the others are held to.
struct LiteralPath {
  static constexpr auto var = &veltrum::var_sums_literal;
  static constexpr auto cor = &veltrum::cor_sums_literal;
};

struct PortablePath {
  static constexpr const char* name = "portable";
  static bool usable() { return true; }
  static constexpr auto var = &veltrum::var_sums_portable;
  static constexpr auto cor = &veltrum::cor_sums_portable;
};

#if VELTRUM_AVX2_PATH
struct Avx2Path {
  static constexpr const char* name = "AVX2";
  static bool usable() { return veltrum::avx2_usable(); }
  static constexpr auto var = &veltrum::var_sums_avx2;
  static constexpr auto cor = &veltrum::cor_sums_avx2;
};
#endif

#if VELTRUM_AVX512_PATH
struct Avx512Path {
  static constexpr const char* name = "AVX-512F";
  static bool usable() { return veltrum::avx512_usable(); }
  static constexpr auto var = &veltrum::var_sums_avx512;
  static constexpr auto cor = &veltrum::cor_sums_avx512;
};
#endif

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
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
  };
  for (std::size_t i = 1; i < d.storage.size(); ++i) d.storage[i] = 4.0 * next() - 2.0;
  for (double& wi : d.w) wi = (0.2 + next()) * 2.0 / (n + 1);
  return d;
}

struct Sums {
  double numerator, denominator;
};

template <typename Path>
Sums var_sums_of(Data& d, double target) {
  double h1, h3;
  veltrum::bias_correction_factor(d.w.data(), d.n, &h1, &h3);
  std::vector<double> scratch(std::max(d.n, 0) + 1);
  Sums s{kNaN, kNaN};
  Path::var(d.x(), d.n, d.p, d.w.data(), h1, h3, target, scratch.data(), &s.numerator,
            &s.denominator);
  return s;
}

template <typename Path>
Sums cor_sums_of(Data& d) {
  double h1, h3;
  veltrum::bias_correction_factor(d.w.data(), d.n, &h1, &h3);
  std::vector<double> scratch(std::max(d.n, 0) + 1);
  Sums s{kNaN, kNaN};
  Path::cor(d.x(), d.n, d.p, d.w.data(), h1, h3, scratch.data(), &s.numerator, &s.denominator);
  return s;
}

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
  for (int groups = 1; groups <= veltrum::avx512::kGroups; ++groups) {
    around(veltrum::avx512::buffer_rows(groups));
    around(veltrum::avx512::buffer_rows(groups) + 2);
  }
#endif
  for (std::ptrdiff_t buffer : portable_buffers) {
    for (int lanes = 1; lanes <= veltrum::portable::kLanes; ++lanes) {
      around(veltrum::portable::buffer_rows(lanes, buffer));
    }
  }
  return std::vector<int>(rows.begin(), rows.end());
}

template <typename Path>
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Path::usable()) {
      GTEST_SKIP() << "this CPU or its operating system does not run " << Path::name;
    }
  }
};

#if VELTRUM_AVX2_PATH
using Paths = ::testing::Types<PortablePath, Avx2Path, Avx512Path>;
#else
using Paths = ::testing::Types<PortablePath>;
#endif
TYPED_TEST_SUITE(KernelTest, Paths);

// p up to 37 gives every j a different count of columns k after it: every remainder of the
// blocks of 32, 24, 16, 12, 8 and 4 and of the portable lanes, past one block of 32 too.
TYPED_TEST(KernelTest, CorrelationSumsMatchLiteralOnEveryShape) {
  for (int n : row_counts()) {
    for (int p = 0; p <= 37; p += (n > 9 ? 4 : 1)) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(n, p, 1000 * n + p);
      expect_same_sums(cor_sums_of<LiteralPath>(d), cor_sums_of<TypeParam>(d));
    }
  }
  for (int n : {3, 300, 1025, 6145}) {
    for (int p : {17, 18, 19, 20, 21, 22, 23, 33, 34, 35, 36}) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(n, p, 7 * n + p);
      expect_same_sums(cor_sums_of<LiteralPath>(d), cor_sums_of<TypeParam>(d));
    }
  }
}

TYPED_TEST(KernelTest, VarianceSumsMatchLiteralOnEveryShape) {
  for (int n : row_counts()) {
    for (int p = 0; p <= 53; ++p) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(n, p, 1000 * n + p + 17);
      expect_same_sums(var_sums_of<LiteralPath>(d, 0.7), var_sums_of<TypeParam>(d, 0.7));
    }
  }
}

// Negative counts are empty loops, as in the literal kernels: no rows leaves every column or
// pair with zero moments, no columns leaves no terms.
TYPED_TEST(KernelTest, NegativeCountsMatchLiteral) {
  for (int n : {-3, 4}) {
    for (int p : {-2, 3}) {
      SCOPED_TRACE(shape(n, p));
      Data d = random_data(4, 3, 5);
      d.n = n;
      d.p = p;
      expect_same_sums(var_sums_of<LiteralPath>(d, 1.0), var_sums_of<TypeParam>(d, 1.0));
      expect_same_sums(cor_sums_of<LiteralPath>(d), cor_sums_of<TypeParam>(d));
    }
  }
}

// Planted values where packed arithmetic could part from the scalar loops: signed zeros,
// infinities, NaN, denormals, products that overflow, weights of zero, negative weights,
// and weights whose squares sum past 1.
TYPED_TEST(KernelTest, SpecialValuesMatchLiteral) {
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
        expect_same_sums(cor_sums_of<LiteralPath>(d), cor_sums_of<TypeParam>(d));
        expect_same_sums(var_sums_of<LiteralPath>(d, 0.5), var_sums_of<TypeParam>(d, 0.5));
        expect_same_sums(var_sums_of<LiteralPath>(d, -kInf), var_sums_of<TypeParam>(d, -kInf));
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
    expect_same_sums(cor_sums_of<LiteralPath>(d), cor_sums_of<TypeParam>(d));
    expect_same_sums(var_sums_of<LiteralPath>(d, 0.25), var_sums_of<TypeParam>(d, 0.25));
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
        double h1, h3;
        veltrum::bias_correction_factor(d.w.data(), d.n, &h1, &h3);
        std::vector<double> scratch(n);
        Sums cor{kNaN, kNaN}, var{kNaN, kNaN};
        veltrum::cor_sums_on(answer.set, d.x(), n, p, d.w.data(), h1, h3, scratch.data(),
                             &cor.numerator, &cor.denominator);
        veltrum::var_sums_on(answer.set, d.x(), n, p, d.w.data(), h1, h3, 0.4, scratch.data(),
                             &var.numerator, &var.denominator);
        expect_same_sums(cor_sums_of<LiteralPath>(d), cor);
        expect_same_sums(var_sums_of<LiteralPath>(d, 0.4), var);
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
      const Sums cor = cor_sums_of<LiteralPath>(d);
      const double target = 0.6;
      const Sums var = var_sums_of<LiteralPath>(d, target);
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
