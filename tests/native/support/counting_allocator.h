// Stand-ins for R's R_chk_calloc and R_chk_free that count what the library asks for.
#ifndef VELTRUM_TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define VELTRUM_TESTS_SUPPORT_COUNTING_ALLOCATOR_H

#include <cstddef>

namespace veltrum_test {

struct AllocationCounts {
  long callocs;
  long frees;
  std::size_t last_count;
  std::size_t last_size;
  bool freed_what_was_given;  // every free released a block that calloc handed out
};

void reset_allocation_counts();
AllocationCounts allocation_counts();

// Blocks handed out and not yet released; 0 once every call has returned.
std::size_t live_block_count();

// The allocation contract of a host call, since the last reset: one request for n doubles and
// one release of that very block.
bool made_one_scratch_vector(int n);

}  // namespace veltrum_test

#endif
