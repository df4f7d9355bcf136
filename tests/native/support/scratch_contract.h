// The allocation contract of a host call as a GoogleTest expectation, which shows the counts
// where it fails.
#ifndef VELTRUM_TESTS_SUPPORT_SCRATCH_CONTRACT_H
#define VELTRUM_TESTS_SUPPORT_SCRATCH_CONTRACT_H

#include <gtest/gtest.h>

#include "counting_allocator.h"

namespace veltrum_test {

inline void expect_one_scratch_vector(int n) {
  const AllocationCounts a = allocation_counts();
  EXPECT_TRUE(made_one_scratch_vector(n))
      << "expected one request of " << n << " doubles and its release; " << a.callocs
      << " requests (the last of " << a.last_count << " x " << a.last_size << " bytes), "
      << a.frees << " releases" << (a.freed_what_was_given ? "" : ", one of a block not given");
}

}  // namespace veltrum_test

#endif
