// The host's allocator, the only memory the library acquires. R provides both routines; the
// native tests provide counting stand-ins with the same names.
//
// R_chk_calloc does not come back when it fails: R raises an error and unwinds past us with a
// long jump. No object with a destructor may be alive in any of our frames when it is called.
#ifndef VELTRUM_INTERFACE_HOST_MEMORY_H
#define VELTRUM_INTERFACE_HOST_MEMORY_H

#include <cstddef>

extern "C" {
void* R_chk_calloc(std::size_t count, std::size_t size);
void R_chk_free(void* block);
}

#endif
