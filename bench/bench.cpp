// Times the literal kernels, the portable path, the AVX2 and the AVX-512 paths side by side, size by size,
// and prints nanoseconds per (row, pair) or per element, the ratios to the literal kernel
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
#include "estimators/kernels.h"
#include "estimators/literal.h"
#include "estimators/primitives.h"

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

void run_size(const Size& s, int min_runs, double budget, bool full_literal) {
  const std::size_t cells = static_cast<std::size_t>(s.n) * s.p;
  std::vector<double> x(cells + 1), w(s.n, 1.0 / s.n), scratch(s.n);
  std::uint64_t state = 0x2545F4914F6CDD1Dull ^ (cells + s.p);
  // x starts one double past the vector's start: no load may count on 16-byte alignment.
  for (std::size_t i = 1; i <= cells; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    x[i] = static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
  }
  const double* xs = x.data() + 1;
  double h1, h3;
  veltrum::bias_correction_factor(w.data(), s.n, &h1, &h3);
  const double target = 0.3;

  const double pairs = s.cor ? 0.5 * s.p * (s.p - 1.0) : static_cast<double>(s.p);
  const double units = pairs * s.n;

  // The literal kernel, on the whole matrix or on its last `tail` columns.
  int tail = s.p;
  if (s.cor && !full_literal && pairs > kLiteralPairBudget) {
    tail = static_cast<int>(std::sqrt(2 * kLiteralPairBudget));
  }
  const double literal_units = s.cor ? 0.5 * tail * (tail - 1.0) * s.n : units;
  const double* xt = xs + static_cast<std::size_t>(s.p - tail) * s.n;
  double ln = 0, ld = 0;
  const double t_literal = time_of(
      [&] {
        if (s.cor)
          veltrum::cor_sums_literal(xt, s.n, tail, w.data(), h1, h3, scratch.data(), &ln, &ld);
        else
          veltrum::var_sums_literal(xs, s.n, s.p, w.data(), h1, h3, target, scratch.data(), &ln,
                                    &ld);
      },
      1, budget);
  const double ns_literal = 1e9 * t_literal / literal_units;

  double pn = 0, pd = 0;
  const double t_portable = time_of(
      [&] {
        if (s.cor)
          veltrum::cor_sums_portable(xs, s.n, s.p, w.data(), h1, h3, scratch.data(), &pn, &pd);
        else
          veltrum::var_sums_portable(xs, s.n, s.p, w.data(), h1, h3, target, scratch.data(), &pn,
                                     &pd);
      },
      min_runs, budget);
  const double ns_portable = 1e9 * t_portable / units;

  // A vector kernel where this CPU runs it: ns per unit, or -1, and its two sums.
  struct Timed {
    double ns = -1, numerator = 0, denominator = 0;
  };
  auto time_kernel = [&](bool usable, auto var_kernel, auto cor_kernel) {
    Timed k;
    if (!usable) return k;
    const double t = time_of(
        [&] {
          if (s.cor)
            cor_kernel(xs, s.n, s.p, w.data(), h1, h3, scratch.data(), &k.numerator,
                       &k.denominator);
          else
            var_kernel(xs, s.n, s.p, w.data(), h1, h3, target, scratch.data(), &k.numerator,
                       &k.denominator);
        },
        min_runs, budget);
    k.ns = 1e9 * t / units;
    return k;
  };
#if VELTRUM_AVX2_PATH
  const Timed avx2 =
      time_kernel(veltrum::avx2_usable(), veltrum::var_sums_avx2, veltrum::cor_sums_avx2);
  const Timed avx512 =
      time_kernel(veltrum::avx512_usable(), veltrum::var_sums_avx512, veltrum::cor_sums_avx512);
#else
  const Timed avx2, avx512;
#endif

  auto columns = [&](const Timed& k, const char* skipped) {
    char text[64];
    if (k.ns > 0)
      std::snprintf(text, sizeof text, "%9.3f %6.2fx", k.ns, ns_literal / k.ns);
    else
      std::snprintf(text, sizeof text, "%16s", skipped);
    return std::string(text);
  };
  char over_avx2[16] = "      -";
  if (avx512.ns > 0 && avx2.ns > 0)
    std::snprintf(over_avx2, sizeof over_avx2, "%6.2fx", avx2.ns / avx512.ns);
  using veltrum_test::same_bits;
  auto same_as_portable = [&](const Timed& k) {
    return k.ns < 0 || (same_bits(k.numerator, pn) && same_bits(k.denominator, pd));
  };
  const bool same = same_as_portable(avx2) && same_as_portable(avx512);
  const bool literal_whole = tail == s.p;
  const bool same_literal = !literal_whole || (same_bits(ln, pn) && same_bits(ld, pd));
  std::printf("%-4s %7d %7d %9.3f%s %9.3f %6.2fx %s %s %s %9.1f %9.1f  %s\n",
              s.cor ? "cor" : "var", s.n, s.p, ns_literal, literal_whole ? " " : "*",
              ns_portable, ns_literal / ns_portable, columns(avx2, "skipped (no AVX2)").c_str(),
              columns(avx512, "skipped (no 512)").c_str(), over_avx2, cells * 8.0 / 1048576.0,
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
  std::printf("%-4s %7s %7s %10s %16s %16s %16s %7s %9s %9s  %s\n", "", "n", "p", "literal",
              "portable", "avx2", "avx512", "/avx2", "input MB", "peak MB", "same bits");
  for (const Size& s : sizes) run_size(s, smoke ? 1 : 3, smoke ? 0.0 : 1.0, full_literal);
  std::printf(
      "* literal timed on the last %.0f columns only (their pairs are the last rows of the pair"
      " triangle); --full-literal times all\n"
      "/avx2: the AVX-512 kernel's speed over the AVX2 kernel's\n"
      "same bits: all = literal, portable, avx2 and avx512 agree; fast = the fast kernels agree\n",
      std::sqrt(2 * kLiteralPairBudget));
  return 0;
}
