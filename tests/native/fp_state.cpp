// Loads a shared library as R loads a package and says whether that changed the loading
// thread's floating-point control state: MXCSR and the x87 control word on x86, FPCR on
// aarch64. The compiler's fast-math start-up code, linked into a library, turns on
// flush-to-zero there at load, for the whole host process.
//   fp_state LIBRARY [HOST_LIBRARY ...]
// The host libraries (R's own, say) are loaded first, and their effect is not counted. Then
// the state is set to the platform's default (all exceptions masked, round to nearest, no
// flush-to-zero), as R runs, so that the check does not depend on how this program itself
// was linked. The program defines the host allocator, as R does, for libraries linked
// without R.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct ControlState {
  unsigned long long words[2];
};

ControlState control_state() {
  ControlState s = {{0, 0}};
#if defined(__x86_64__) || defined(__i386__)
  unsigned mxcsr = 0;
  unsigned short x87 = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  __asm__ volatile("fnstcw %0" : "=m"(x87));
  s.words[0] = mxcsr;
  s.words[1] = x87;
#elif defined(__aarch64__)
  unsigned long long fpcr = 0;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  s.words[0] = fpcr;
#else
#error "no floating-point control state known for this architecture"
#endif
  return s;
}

void set_default_state() {
#if defined(__x86_64__) || defined(__i386__)
  const unsigned mxcsr = 0x1F80;
  const unsigned short x87 = 0x037F;
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  __asm__ volatile("fldcw %0" : : "m"(x87));
#elif defined(__aarch64__)
  __asm__ volatile("msr fpcr, xzr");
#endif
}

#if defined(__x86_64__) || defined(__i386__)
const char* const kNames[2] = {"MXCSR", "x87 control word"};
#else
const char* const kNames[2] = {"FPCR", nullptr};
#endif

}  // namespace

extern "C" void* R_chk_calloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count ? count : 1, size ? size : 1);
  if (block == nullptr) std::abort();
  return block;
}
extern "C" void R_chk_free(void* block) { std::free(block); }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBRARY [HOST_LIBRARY ...]\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", argv[i], dlerror());
      return 2;
    }
  }
  set_default_state();
  const ControlState before = control_state();
  if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  const ControlState after = control_state();
  int changed = 0;
  for (int i = 0; i < 2; ++i) {
    if (kNames[i] == nullptr) continue;
    std::printf("%s %#llx before loading, %#llx after\n", kNames[i], before.words[i],
                after.words[i]);
    if (before.words[i] != after.words[i]) changed = 1;
  }
  if (changed) std::printf("FAILED: loading %s changed the floating-point control state\n", argv[1]);
  return changed;
}
