/*
 * Hands out real heap blocks and keeps a tally and the set of blocks still held, both under one
 * mutex. A test resets them, makes its calls, then reads them. A block held across a reset counts
 * as foreign when it is released.
 */
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "interface/host_memory.h"

namespace veltrum_test {
namespace {

// Thread-safe, so that concurrent host calls can share one tally.
std::mutex tally_mutex;
AllocationCounts tally{0, 0, 0, 0, true};
std::set<void*> live_blocks;

}  // namespace

void reset_allocation_counts() {
  std::lock_guard<std::mutex> lock(tally_mutex);
  tally = AllocationCounts{0, 0, 0, 0, true};
  live_blocks.clear();
}

AllocationCounts allocation_counts() {
  std::lock_guard<std::mutex> lock(tally_mutex);
  return tally;
}

std::size_t live_block_count() {
  std::lock_guard<std::mutex> lock(tally_mutex);
  return live_blocks.size();
}

bool made_one_scratch_vector(int n) {
  const AllocationCounts a = allocation_counts();
  return a.callocs == 1 && a.frees == 1 && a.last_count == static_cast<std::size_t>(n) &&
         a.last_size == sizeof(double) && a.freed_what_was_given;
}

}  // namespace veltrum_test

extern "C" void* R_chk_calloc(std::size_t count, std::size_t size) {
  using namespace veltrum_test;
  // R asks calloc for at least one element, so that a zero-length request still yields a block.
  void* block = std::calloc(count ? count : 1, size ? size : 1);
  if (block == nullptr) std::abort();
  std::lock_guard<std::mutex> lock(tally_mutex);
  ++tally.callocs;
  // The count as asked, so a request for 0 elements is recorded as 0 although one was allocated.
  tally.last_count = count;
  tally.last_size = size;
  live_blocks.insert(block);
  return block;
}

extern "C" void R_chk_free(void* block) {
  using namespace veltrum_test;
  {
    // The address must leave the set before the block is freed: afterwards another thread's calloc
    // could return the same address, and erasing it then would drop a live entry.
    std::lock_guard<std::mutex> lock(tally_mutex);
    ++tally.frees;
    if (live_blocks.erase(block) != 1) tally.freed_what_was_given = false;
  }
  std::free(block);
}
