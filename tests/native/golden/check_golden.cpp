// Runs every case of the golden table through this build and compares bits: through the five
// entry points always, and, where the program is linked with the library's objects rather
// than against the shared library, through every kernel that this CPU can run. A plain
// program, no test framework, so that it builds for every cross target. Linked with the
// objects, it takes R's allocator from a stand-in: the native tests' (counting_allocator.cpp),
// or the stand-in R.dll of the Windows checks.
//   check_golden TABLE [LABEL]
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cases.h"
#include "veltrum.h"

#if VELTRUM_GOLDEN_KERNELS
#include "estimators/dispatch.h"
#include "estimators/sums.h"
#include "kernel_list.h"
#endif

namespace {

using namespace veltrum_golden;

struct Expected {
  int id;
  std::string kind;
  int n, p;
  std::uint64_t inputs, h1, h3, numerator, denominator, lambda;
};

// One case's checks; reports each mismatch and says whether all of them held.
class CaseCheck {
 public:
  explicit CaseCheck(const Expected& e) : e_(e) {}
  void bits(const char* what, std::uint64_t expected, double actual) {
    if (veltrum_test::same_bits(from_bits(expected), actual)) return;
    ok_ = false;
    std::printf("case %d (%s n=%d p=%d): %s is %016" PRIx64 " (%.17g), expected %016" PRIx64
                " (%.17g)\n",
                e_.id, e_.kind.c_str(), e_.n, e_.p, what, bits_of(actual), actual, expected,
                from_bits(expected));
  }
  void fail(const char* what) {
    ok_ = false;
    std::printf("case %d: %s\n", e_.id, what);
  }
  bool ok() const { return ok_; }

 private:
  const Expected& e_;
  bool ok_ = true;
};

#if VELTRUM_GOLDEN_KERNELS
void check_kernels(const Case& c, const Expected& e, CaseCheck& check) {
  const veltrum::SumsInput in{c.x.data(), c.n, c.p, c.w.data(), from_bits(e.h1), from_bits(e.h3),
                              c.target};
  auto sums = [&](const std::string& name, veltrum::SumsKernel var, veltrum::SumsKernel cor) {
    const veltrum::Sums s = (c.cor ? cor : var)(in);
    check.bits((name + " numerator").c_str(), e.numerator, s.numerator);
    check.bits((name + " denominator").c_str(), e.denominator, s.denominator);
  };
  sums("dispatch", veltrum::var_sums, veltrum::cor_sums);
  for (const veltrum_test::KernelPath& k : veltrum_test::kKernels) {
    if (k.usable()) sums(k.name, k.var, k.cor);
  }
}
#endif

bool check_case(const Expected& e) {
  CaseCheck check(e);
  const Case c = make_case(e.id);
  if (fingerprint(c) != e.inputs || (c.cor ? "cor" : "var") != e.kind || c.n != e.n ||
      c.p != e.p) {
    check.fail("this platform builds different inputs");
    return false;
  }
  double h1, h3;
  C_biascorrectionfactor(c.w.data(), c.n, &h1, &h3);
  check.bits("h1", e.h1, h1);
  check.bits("h3", e.h3, h3);

  double lambda = -2;
  if (c.cor) {
    C_corlambda(c.x.data(), &c.n, &c.p, c.w.data(), nullptr, &lambda);
  } else {
    C_varlambda(c.x.data(), &c.n, &c.p, c.w.data(), &c.target, &lambda);
  }
  check.bits("lambda", e.lambda, lambda);
  C_compute_lambda(from_bits(e.numerator), from_bits(e.denominator), &lambda);
  check.bits("C_compute_lambda of the sums", e.lambda, lambda);
#if VELTRUM_GOLDEN_KERNELS
  check_kernels(c, e, check);
#endif
  return check.ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TABLE [LABEL]\n", argv[0]);
    return 2;
  }
  const char* label = argc > 2 ? argv[2] : "golden";
  std::FILE* table = std::fopen(argv[1], "r");
  if (table == nullptr) {
    std::printf("%s: cannot open %s\n", label, argv[1]);
    return 2;
  }
  int passed = 0, failed = 0;
  char line[512];
  while (std::fgets(line, sizeof line, table)) {
    if (line[0] == '#' || line[0] == '\n') continue;
    Expected e;
    char kind[4];
    if (std::sscanf(line,
                    "%d %3s %d %d %" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64
                    " %" SCNx64,
                    &e.id, kind, &e.n, &e.p, &e.inputs, &e.h1, &e.h3, &e.numerator,
                    &e.denominator, &e.lambda) != 10) {
      std::printf("%s: unreadable line: %s", label, line);
      ++failed;
      continue;
    }
    e.kind = kind;
    if (check_case(e)) {
      ++passed;
    } else {
      ++failed;
    }
  }
  std::fclose(table);
  if (passed + failed < case_count) {
    std::printf("%s: the table holds %d cases, not %d\n", label, passed + failed, case_count);
    ++failed;
  }
#if VELTRUM_GOLDEN_KERNELS
  std::printf("%s: kernels dispatch %s\n", label, veltrum_test::kernels_checked().c_str());
#endif
  std::printf("%s: %d passed, %d failed\n", label, passed, failed);
  return failed == 0 ? 0 : 1;
}
