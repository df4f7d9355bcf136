// The allocation contract of a host call, checked against the counting stand-ins.
#ifndef VELTRUM_TESTS_SCRATCH_CONTRACT_H
#define VELTRUM_TESTS_SCRATCH_CONTRACT_H

#include <gtest/gtest.h>

#include <cstddef>

#include "counting_allocator.h"

namespace veltrum_test {

// Since the last reset: one request for n doubles and one release of that very block.
inline void expect_one_scratch_vector(int n) {
  const AllocationCounts a = allocation_counts();
  EXPECT_EQ(1, a.callocs);
  EXPECT_EQ(1, a.frees);
  EXPECT_EQ(static_cast<std::size_t>(n), a.last_count);
  EXPECT_EQ(sizeof(double), a.last_size);
  EXPECT_TRUE(a.freed_what_was_given);
}

}  // namespace veltrum_test

#endif
