// Both host entry points from many threads at once. The library keeps no state, so every
// call must give the bits of the same call made alone, and every scratch block must come back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "bits.h"
#include "counting_allocator.h"
#include "veltrum.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 400;

struct Input {
  int n, p;
  std::vector<double> x, w;
  double target;
  double var_lambda, cor_lambda;  // from a call made alone
};

// Shapes around likely block edges, and a few large enough that the dispatch may pick a
// vector kernel, small enough that 16 threads stay quick.
Input make_input(int n, int p, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.1, 1.0);
  Input in{n, p, std::vector<double>(static_cast<std::size_t>(n) * p), std::vector<double>(n),
           0.9, 0, 0};
  for (double& v : in.x) v = normal(rng);
  double sum = 0;
  for (double& v : in.w) sum += (v = uniform(rng));
  for (double& v : in.w) v /= sum;
  if (seed % 3 == 0 && !in.x.empty()) in.x[in.x.size() / 2] = std::numeric_limits<double>::infinity();
  return in;
}

double var_call(const Input& in) {
  double lambda = -7;
  C_varlambda(in.x.data(), &in.n, &in.p, in.w.data(), &in.target, &lambda);
  return lambda;
}

double cor_call(const Input& in) {
  double lambda = -7;
  C_corlambda(in.x.data(), &in.n, &in.p, in.w.data(), nullptr, &lambda);
  return lambda;
}

std::vector<Input> make_inputs() {
  const int shapes[][2] = {{33, 19}, {64, 17}, {5, 40}, {100, 9},  {1, 3},
                           {0, 4},   {47, 2},  {16, 16}, {120, 24}, {600, 31}};
  std::vector<Input> inputs;
  unsigned seed = 1;
  for (const auto& s : shapes) inputs.push_back(make_input(s[0], s[1], seed++));
  for (Input& in : inputs) {
    in.var_lambda = var_call(in);
    in.cor_lambda = cor_call(in);
  }
  return inputs;
}

// Runs body(thread, round) on kThreads threads released together; returns the mismatches.
template <typename Body>
long run_threads(Body body) {
  std::atomic<bool> go{false};
  std::atomic<long> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) mismatches += body(t, round);
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  return mismatches.load();
}

void expect_allocator_balanced(long calls) {
  const veltrum_test::AllocationCounts a = veltrum_test::allocation_counts();
  EXPECT_EQ(calls, a.callocs);
  EXPECT_EQ(calls, a.frees);
  EXPECT_TRUE(a.freed_what_was_given);
  EXPECT_EQ(0u, veltrum_test::live_block_count());
}

TEST(Concurrency, SharedInputsGiveTheBitsOfOneCall) {
  const std::vector<Input> inputs = make_inputs();
  veltrum_test::reset_allocation_counts();
  // Every thread walks the same inputs, offset so that different calls overlap.
  const long mismatches = run_threads([&](int t, int round) {
    const Input& in = inputs[(t + round) % inputs.size()];
    long bad = 0;
    if (!veltrum_test::same_bits(in.var_lambda, var_call(in))) ++bad;
    if (!veltrum_test::same_bits(in.cor_lambda, cor_call(in))) ++bad;
    return bad;
  });
  EXPECT_EQ(0, mismatches);
  expect_allocator_balanced(2L * kThreads * kRounds);
}

TEST(Concurrency, SeparateInputsGiveTheBitsOfOneCall) {
  const std::vector<Input> inputs = make_inputs();
  // Each thread owns a copy: nothing is shared but the library's code.
  std::vector<Input> copies;
  for (int t = 0; t < kThreads; ++t) copies.push_back(inputs[t % inputs.size()]);
  veltrum_test::reset_allocation_counts();
  const long mismatches = run_threads([&](int t, int round) {
    const Input& in = copies[t];
    const double lambda = round % 2 ? var_call(in) : cor_call(in);
    return veltrum_test::same_bits(round % 2 ? in.var_lambda : in.cor_lambda, lambda) ? 0L : 1L;
  });
  EXPECT_EQ(0, mismatches);
  expect_allocator_balanced(static_cast<long>(kThreads) * kRounds);
}

}  // namespace
