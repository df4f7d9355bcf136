# The library's objects, relative to src/: the one list of them. R's build includes this file
# (through Makevars.in, and so the Makevars that configure writes, and Makevars.win); CMake
# reads it, for every other build.
VELTRUM_OBJECTS = veltrum.o \
  interface/entry_points.o \
  estimators/primitives.o \
  estimators/dispatch.o \
  estimators/portable.o \
  estimators/avx2.o \
  estimators/avx512.o

# The literal kernels, the reference that every kernel is held to bit for bit. The library
# never calls them, so R does not build them; the native tests, the fuzzers, the benchmarks
# and the golden checkers link them beside the library's objects.
VELTRUM_REFERENCE_OBJECTS = estimators/literal.o
