// Matrices of more than 2^31 elements, where an offset j * n + l computed in 32 bits would
// wrap. The matrix is an anonymous private mapping: pages never written read as zero and
// cost no memory. Only the last rows carry weight and values, so the call must give the bits
// of the same call on those rows alone: a zero-weight row adds +0 to every sum.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bits.h"
#include "counting_allocator.h"
#include "estimators/kernels.h"
#include "estimators/primitives.h"
#include "scratch_contract.h"
#include "veltrum.h"

namespace {

constexpr int kRows = 8;  // rows that carry weight, at the end of every column
const std::int64_t kTwo31 = std::int64_t{1} << 31;

// A zero-filled array of `count` doubles that takes memory only where it is written.
class ZeroMapping {
 public:
  explicit ZeroMapping(std::int64_t count) : bytes_(static_cast<std::size_t>(count) * sizeof(double)) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    // A huge page would be filled on a read fault; the zero page is shared.
    madvise(p, bytes_, MADV_NOHUGEPAGE);
    data_ = static_cast<double*>(p);
  }
  ~ZeroMapping() {
    if (data_) munmap(data_, bytes_);
  }
  ZeroMapping(const ZeroMapping&) = delete;
  ZeroMapping& operator=(const ZeroMapping&) = delete;
  double* data() const { return data_; }

 private:
  std::size_t bytes_;
  double* data_ = nullptr;
};

struct Shape {
  int n, p;
  int valued_columns;  // the last columns, each holding values in its last kRows rows
};

// Values for row r of column j of the small matrix: distinct per column, so that a column
// read from the wrong offset changes lambda.
double value(int j, int r) { return ((j * 7 + r * 3) % 11 - 5) * 0.25 + 0.125 * (j % 3); }
double weight(int r) { return (r + 1) / 36.0; }  // sums to 1 over the 8 rows

struct Matrices {
  ZeroMapping big_x, big_w;
  std::vector<double> small_x, small_w;
};

// Fills the large mapping and the small kRows x p matrix with the same values; false if the
// address space was not there.
bool fill(const Shape& s, Matrices& m) {
  if (!m.big_x.data() || !m.big_w.data()) return false;
  const std::int64_t n = s.n;
  m.small_x.assign(static_cast<std::size_t>(kRows) * s.p, 0.0);
  m.small_w.assign(kRows, 0.0);
  for (int r = 0; r < kRows; ++r) {
    m.big_w.data()[n - kRows + r] = m.small_w[r] = weight(r);
  }
  for (int j = s.p - s.valued_columns; j < s.p; ++j) {
    for (int r = 0; r < kRows; ++r) {
      const double v = value(j, r);
      m.big_x.data()[j * n + n - kRows + r] = v;
      m.small_x[static_cast<std::size_t>(j) * kRows + r] = v;
    }
  }
  return true;
}

// Each test reads 16 GB of zero pages (seconds); VELTRUM_LARGE_TESTS=0 turns them off.
bool large_tests_disabled() {
  const char* v = std::getenv("VELTRUM_LARGE_TESTS");
  return v && std::strcmp(v, "0") == 0;
}

// The scratch vector of n doubles is real memory: skip rather than push the machine to swap.
bool memory_available(std::int64_t bytes) {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return true;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb < 0 || kb * 1024 > bytes + bytes / 2;
}

TEST(LargeMatrix, VarLambdaPast2To31Elements) {
  if (large_tests_disabled()) GTEST_SKIP() << "VELTRUM_LARGE_TESTS=0";
  // Short columns, many of them: the last columns start past element 2^31.
  const Shape s = {65539, 32771, 5};
  ASSERT_GT(std::int64_t{s.n} * (s.p - 2), kTwo31);
  Matrices m{ZeroMapping(std::int64_t{s.n} * s.p), ZeroMapping(s.n), {}, {}};
  if (!fill(s, m)) GTEST_SKIP() << "mmap of " << std::int64_t{s.n} * s.p * 8 << " bytes failed";
  // Every zero column adds (h1 * 0 - t)^2 = t^2 to the denominator, in the small call too.
  const double target = 0.03125;
  double expected = -7, lambda = -7;
  const int rows = kRows;
  C_varlambda(m.small_x.data(), &rows, &s.p, m.small_w.data(), &target, &expected);
  veltrum_test::reset_allocation_counts();
  C_varlambda(m.big_x.data(), &s.n, &s.p, m.big_w.data(), &target, &lambda);
  veltrum_test::expect_one_scratch_vector(s.n);
  EXPECT_SAME_BITS(expected, lambda);
  EXPECT_GT(expected, 0.0);
  EXPECT_LT(expected, 1.0);
}

TEST(LargeMatrix, CorLambdaPast2To31Elements) {
  if (large_tests_disabled()) GTEST_SKIP() << "VELTRUM_LARGE_TESTS=0";
  // Cost grows as n p^2, so few columns of nearly 2^31 / 6 rows each; every column holds
  // values, so pairs (j, k) with k * n past 2^31 carry weight.
  const Shape s = {357913943, 6, 6};
  ASSERT_GT(std::int64_t{s.n} * s.p, kTwo31);
  if (!memory_available(std::int64_t{s.n} * 8)) {
    GTEST_SKIP() << "not enough free memory for a scratch vector of " << s.n << " doubles";
  }
  Matrices m{ZeroMapping(std::int64_t{s.n} * s.p), ZeroMapping(s.n), {}, {}};
  if (!fill(s, m)) GTEST_SKIP() << "mmap of " << std::int64_t{s.n} * s.p * 8 << " bytes failed";
  double expected = -7, lambda = -7;
  const int rows = kRows;
  C_corlambda(m.small_x.data(), &rows, &s.p, m.small_w.data(), nullptr, &expected);
  veltrum_test::reset_allocation_counts();
  C_corlambda(m.big_x.data(), &s.n, &s.p, m.big_w.data(), nullptr, &lambda);
  veltrum_test::expect_one_scratch_vector(s.n);
  EXPECT_SAME_BITS(expected, lambda);
  EXPECT_GT(expected, 0.0);
  EXPECT_LT(expected, 1.0);
}

// One row and INT_MAX columns: a column index plus a block width (j + 16, j + 32, k + 8)
// passes INT_MAX in the last blocks, which 32-bit loop bounds would wrap. Only the last
// columns hold values and the target is 0, so the zero columns add +0 to both sums and the
// call must give the bits of the same call on the last columns alone.
TEST(LargeMatrix, VarLambdaOfIntMaxColumns) {
  if (large_tests_disabled()) GTEST_SKIP() << "VELTRUM_LARGE_TESTS=0";
  const int n = 1, p = INT_MAX, valued = 21;  // 21: the last block ends on every narrower path
  ZeroMapping big_x(p);
  if (!big_x.data()) GTEST_SKIP() << "mmap of " << std::int64_t{p} * 8 << " bytes failed";
  std::vector<double> small_x(valued);
  for (int c = 0; c < valued; ++c) {
    small_x[c] = big_x.data()[std::int64_t{p} - valued + c] = value(c, 0);
  }
  const double w[] = {0.5}, target = 0.0;
  veltrum::SumsInput small = {small_x.data(), n, valued, w, 0.0, 0.0, target};
  veltrum::bias_correction_factor(w, n, &small.h1, &small.h3);
  veltrum::SumsInput big = small;
  big.x = big_x.data();
  big.p = p;
  const veltrum::Sums expected = veltrum::var_sums_portable(small);
  ASSERT_GT(expected.denominator, 0.0);
  const veltrum::Sums sums = veltrum::var_sums_portable(big);
  EXPECT_SAME_BITS(expected.numerator, sums.numerator);
  EXPECT_SAME_BITS(expected.denominator, sums.denominator);

  // The host call takes the AVX2 kernel where the CPU has it.
  double lambda = -7;
  veltrum_test::reset_allocation_counts();
  C_varlambda(big_x.data(), &n, &p, w, &target, &lambda);
  veltrum_test::expect_one_scratch_vector(n);
  EXPECT_SAME_BITS(veltrum::capped_ratio(expected.numerator, expected.denominator), lambda);
}

}  // namespace
