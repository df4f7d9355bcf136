/* A stand-in for R's own DLL with the two routines the library imports from it, so that
 * the cross-built veltrum.dll links against an import library of R.dll and loads beside it
 * under Wine. Like R's, calloc of zero elements still hands out a block. With nothing marked
 * for export, the linker exports both functions. */
#include <stdlib.h>

void *R_chk_calloc(size_t count, size_t size) {
  void *block = calloc(count ? count : 1, size ? size : 1);
  if (block == NULL) abort();
  return block;
}

void R_chk_free(void *block) { free(block); }
