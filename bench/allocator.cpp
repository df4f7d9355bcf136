// The host's allocator, for a program that is not R: plain calloc and free.
#include <cstdlib>

#include "interface/host_memory.h"

extern "C" void* R_chk_calloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count ? count : 1, size ? size : 1);
  if (block == nullptr) std::abort();
  return block;
}

extern "C" void R_chk_free(void* block) { std::free(block); }
