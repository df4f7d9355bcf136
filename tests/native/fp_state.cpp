// Loads a shared library as R loads a package and says whether that changed the loading
// thread's floating-point control state: MXCSR and the x87 control word on x86, FPCR on
// aarch64, FPSCR on 32-bit arm and POWER, FPC on s390x, and the rounding mode of FCSR on
// riscv64 (which has no flush-to-zero; its accrued exception flags are not control state).
// The compiler's fast-math start-up code, linked into a library, turns on flush-to-zero there
// at load, for the whole host process.
//   fp_state LIBRARY [HOST_LIBRARY ...]
// The host libraries (R's own, say) are loaded first, and their effect is not counted. Then
// the state is set to the platform's default (all exceptions masked, round to nearest, no
// flush-to-zero), as R runs, so that the check does not depend on how this program itself
// was linked. The program is linked with the host allocator stand-in (counting_allocator.cpp)
// and exports it, as R does, for libraries linked without R.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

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
#elif defined(__arm__)
  unsigned fpscr = 0;
  __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr));
  // The condition flags (bits 28-31) and the cumulative exception flags are not control.
  s.words[0] = fpscr & 0x0FFFFF00u;
#elif defined(__powerpc__)
  double fpscr = 0;
  __asm__ volatile("mffs %0" : "=d"(fpscr));
  unsigned long long bits = 0;
  std::memcpy(&bits, &fpscr, sizeof bits);
  // The enables, the non-IEEE (flush) bit and the rounding mode: FPSCR's low byte.
  s.words[0] = bits & 0xFFu;
#elif defined(__s390x__)
  unsigned fpc = 0;
  __asm__ volatile("efpc %0" : "=d"(fpc));
  // The exception masks (byte 0) and the rounding modes (byte 3); the flags are not control.
  s.words[0] = fpc & 0xFF00007Fu;
#elif defined(__riscv)
  unsigned long frm = 0;
  __asm__ volatile("frrm %0" : "=r"(frm));
  s.words[0] = frm;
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
#elif defined(__arm__)
  __asm__ volatile("vmsr fpscr, %0" : : "r"(0u));
#elif defined(__powerpc__)
  __asm__ volatile("mtfsf 0xff, %0" : : "d"(0.0));
#elif defined(__s390x__)
  __asm__ volatile("sfpc %0" : : "d"(0u));
#elif defined(__riscv)
  __asm__ volatile("fsrm %0" : : "r"(0ul));
#endif
}

#if defined(__x86_64__) || defined(__i386__)
const char* const kNames[2] = {"MXCSR", "x87 control word"};
#elif defined(__aarch64__)
const char* const kNames[2] = {"FPCR", nullptr};
#elif defined(__s390x__)
const char* const kNames[2] = {"FPC", nullptr};
#elif defined(__riscv)
const char* const kNames[2] = {"FCSR rounding mode", nullptr};
#else
const char* const kNames[2] = {"FPSCR", nullptr};
#endif

}  // namespace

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
