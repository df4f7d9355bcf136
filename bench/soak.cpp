// A million small host calls through the shared library, printing resident memory after each
// tenth: with nothing kept between calls and every scratch vector released, it stays flat.
// Not a test: it prints figures and asserts nothing. R's allocator is the native tests'
// stand-in (counting_allocator.cpp), which the program exports to the library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "veltrum.h"

namespace {

long resident_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

struct Input {
  int n, p;
  std::vector<double> x, w;
};

Input make_input(int n, int p, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Input in{n, p, std::vector<double>(static_cast<std::size_t>(n) * p), std::vector<double>(n, 1.0 / n)};
  for (double& v : in.x) v = normal(rng);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::mt19937_64 rng(5);
  // Small shapes, n = 0 among them, as a loop of R calls would make.
  std::vector<Input> inputs;
  const int shapes[][2] = {{20, 10}, {7, 3}, {0, 4}, {33, 5}, {2, 2}, {64, 8}, {1, 1}, {15, 16}};
  for (const auto& s : shapes) inputs.push_back(make_input(s[0], s[1], rng));

  // Format one row before measuring: the first use of printf's number formatting faults in
  // pages of its own, which would read as growth after the first tenth.
  char warm[64];
  std::snprintf(warm, sizeof warm, "%10ld  %10ld  %8.2f", 0L, resident_kb(), 0.0);
  std::printf("%10s  %10s  %8s\n", "calls", "VmRSS kB", "seconds");
  const auto start = std::chrono::steady_clock::now();
  long first = -1, last = -1;
  double sink = 0;
  const double target = 1.0;
  for (long i = 1; i <= calls; ++i) {
    const Input& in = inputs[i % inputs.size()];
    double lambda;
    if (i % 2) {
      C_corlambda(in.x.data(), &in.n, &in.p, in.w.data(), nullptr, &lambda);
    } else {
      C_varlambda(in.x.data(), &in.n, &in.p, in.w.data(), &target, &lambda);
    }
    sink += lambda == lambda ? lambda : 0;
    if (i % (calls / 10 > 0 ? calls / 10 : 1) == 0) {
      const long kb = resident_kb();
      if (first < 0) first = kb;
      last = kb;
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%10ld  %10ld  %8.2f\n", i, kb, s);
    }
  }
  std::printf("resident memory from the first tenth to the end: %+ld kB (checksum %.6f)\n",
              last - first, sink);
  return 0;
}
