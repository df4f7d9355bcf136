// Times every kernel of the list (tests/native/support/kernel_list.h) side by side, size by
// size, and prints nanoseconds per (row, pair) or per element, the ratios to the literal kernel
// and the process's peak resident memory. Nothing is asserted: run it pinned to one core,
//   taskset -c 2 build/bench/veltrum_bench            (--smoke: tiny sizes, seconds)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bits.h"
#include "estimators/primitives.h"
#include "estimators/sums.h"
#include "generators.h"
#include "kernel_list.h"

namespace {

struct Size {
  bool cor;
  int n, p;
};

// Pairs of columns at or past this count time the literal kernel on the last columns only:
// their pairs are the last rows of the pair triangle, and the literal loop's cost per
// (row, pair) does not depend on how many rows it runs.
constexpr double kLiteralPairBudget = 2.0e7;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of a few runs: at least `min_runs`, and more while the total stays short.
double time_of(const std::function<void()>& run, int min_runs, double budget) {
  double best = 1e300, total = 0;
  for (int r = 0; r < min_runs || (total < budget && r < 50); ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double t = seconds_since(t0);
    best = std::min(best, t);
    total += t;
  }
  return best;
}

double peak_rss_mb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// The kernels' columns of the table: each fast kernel's ns and its ratio to the literal
// kernel's, or "skipped" where this CPU does not run it; then the last kernel's speed over the
// one before it.
std::string table_header() {
  std::string header;
  char text[64];
  for (const veltrum_test::KernelPath& k : veltrum_test::kKernels) {
    std::snprintf(text, sizeof text, &k == &veltrum_test::literal_kernel() ? " %10s" : " %16s",
                  k.name);
    header += text;
  }
  const std::size_t count = sizeof veltrum_test::kKernels / sizeof veltrum_test::kKernels[0];
  std::snprintf(text, sizeof text, " %7s",
                ("/" + std::string(veltrum_test::kKernels[count - 2].name)).c_str());
  return header + text;
}

void run_size(const Size& s, int min_runs, double budget, bool full_literal) {
  const std::size_t cells = static_cast<std::size_t>(s.n) * s.p;
  std::vector<double> x(cells + 1), w(s.n, 1.0 / s.n);
  veltrum_test::XorShift64 rng(0x2545F4914F6CDD1Dull ^ (cells + s.p));
  // x starts one double past the vector's start: no load may count on 16-byte alignment.
  for (std::size_t i = 1; i <= cells; ++i) x[i] = 2.0 * rng.uniform() - 1.0;
  veltrum::SumsInput in{x.data() + 1, s.n, s.p, w.data(), 0.0, 0.0, 0.3};
  veltrum::bias_correction_factor(w.data(), s.n, &in.h1, &in.h3);

  const double pairs = s.cor ? 0.5 * s.p * (s.p - 1.0) : static_cast<double>(s.p);
  const double units = pairs * s.n;

  // The literal kernel, on the whole matrix or on its last `tail` columns.
  int tail = s.p;
  if (s.cor && !full_literal && pairs > kLiteralPairBudget) {
    tail = static_cast<int>(std::sqrt(2 * kLiteralPairBudget));
  }
  const double literal_units = s.cor ? 0.5 * tail * (tail - 1.0) * s.n : units;
  veltrum::SumsInput tail_in = in;
  tail_in.x += static_cast<std::size_t>(s.p - tail) * s.n;
  tail_in.p = tail;

  // Each kernel where this CPU runs it: ns per unit, or -1, and its two sums.
  struct Timed {
    double ns = -1;
    veltrum::Sums sums = {0, 0};
  };
  std::vector<Timed> timed;
  for (const veltrum_test::KernelPath& k : veltrum_test::kKernels) {
    Timed t;
    if (k.usable()) {
      const bool literal = &k == &veltrum_test::literal_kernel();
      const veltrum::SumsKernel kernel = s.cor ? k.cor : k.var;
      const veltrum::SumsInput& input = literal ? tail_in : in;
      const double seconds =
          time_of([&] { t.sums = kernel(input); }, literal ? 1 : min_runs, budget);
      t.ns = 1e9 * seconds / (literal ? literal_units : units);
    }
    timed.push_back(t);
  }

  using veltrum_test::same_bits;
  const Timed& literal = timed[0];
  const Timed& portable = timed[1];
  auto same_sums = [&](const Timed& a, const Timed& b) {
    return same_bits(a.sums.numerator, b.sums.numerator) &&
           same_bits(a.sums.denominator, b.sums.denominator);
  };
  bool same = true;
  std::string columns;
  char text[64];
  for (std::size_t i = 1; i < timed.size(); ++i) {
    const Timed& k = timed[i];
    if (k.ns > 0) {
      std::snprintf(text, sizeof text, " %9.3f %6.2fx", k.ns, literal.ns / k.ns);
      same = same && same_sums(k, portable);
    } else {
      std::snprintf(text, sizeof text, " %16s", "skipped");
    }
    columns += text;
  }
  const Timed& last = timed.back();
  const Timed& before = timed[timed.size() - 2];
  if (last.ns > 0 && before.ns > 0) {
    std::snprintf(text, sizeof text, " %6.2fx", before.ns / last.ns);
  } else {
    std::snprintf(text, sizeof text, " %7s", "-");
  }
  columns += text;
  const bool literal_whole = tail == s.p;
  const bool same_literal = !literal_whole || same_sums(literal, portable);
  std::printf("%-4s %7d %7d %9.3f%s%s %9.1f %9.1f  %s\n", s.cor ? "cor" : "var", s.n, s.p,
              literal.ns, literal_whole ? " " : "*", columns.c_str(), cells * 8.0 / 1048576.0,
              peak_rss_mb(), same && same_literal ? (literal_whole ? "all" : "fast") : "DIFFER");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false, full_literal = false;
  std::vector<Size> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--full-literal") == 0) {
      full_literal = true;
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 3 < argc) {
      chosen.push_back(
          {std::strcmp(argv[i + 1], "cor") == 0, std::atoi(argv[i + 2]), std::atoi(argv[i + 3])});
      i += 3;
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--full-literal] [--size cor|var N P]...\n",
                   argv[0]);
      return 2;
    }
  }
  const std::vector<Size> full = {{true, 100, 1000},    {true, 200, 2000},   {true, 1000, 500},
                                  {true, 50, 5000},     {true, 100, 20000},  {false, 1000, 10000},
                                  {false, 100000, 100}, {false, 100, 100000}};
  const std::vector<Size> tiny = {
      {true, 20, 50}, {true, 301, 23}, {false, 7, 300}, {false, 1500, 37}};
  const std::vector<Size>& sizes = smoke ? tiny : !chosen.empty() ? chosen : full;

  std::printf("ns per (row, pair) for cor, per element for var; ratios to the literal kernel\n");
  std::printf("%-4s %7s %7s%s %9s %9s  %s\n", "", "n", "p", table_header().c_str(), "input MB",
              "peak MB", "same bits");
  for (const Size& s : sizes) run_size(s, smoke ? 1 : 3, smoke ? 0.0 : 1.0, full_literal);
  const std::size_t count = sizeof veltrum_test::kKernels / sizeof veltrum_test::kKernels[0];
  const char* last = veltrum_test::kKernels[count - 1].name;
  const char* before_last = veltrum_test::kKernels[count - 2].name;
  std::printf(
      "* literal timed on the last %.0f columns only (their pairs are the last rows of the pair"
      " triangle); --full-literal times all\n"
      "/%s: the %s kernel's speed over the %s kernel's\n"
      "same bits: all = every kernel agrees with the literal one; fast = the fast kernels agree\n",
      std::sqrt(2 * kLiteralPairBudget), before_last, last, before_last);
  return 0;
}
