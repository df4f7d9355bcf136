#!/bin/sh
# No fused multiply-add in any of our objects: one rounding where the literal loops round
# twice would change the last bit of lambda. Prints the number of fused instructions found.
#   [OBJDUMP=TRIPLE-objdump] check_no_fma.sh OBJECT_OR_LIBRARY ...
# The mnemonics of every architecture R is built for, scalar and vector forms:
#   x86        vfmadd*, vfmsub*, vfnmadd*, vfnmsub* (FMA3 and AVX-512; FMA4's vfmaddsd too)
#   aarch64    fmadd, fmsub, fnmadd, fnmsub; fmla, fmls
#   arm        vfma, vfms, vfnma, vfnms (vmla and vmls round the product: not fused)
#   POWER      fmadd, fmsub, fnmadd, fnmsub (and their s forms); xs/xv[n]madd|msub[am]dp
#   s390x      madbr, madb, msdbr, msdb (and the short forms maebr...); vfma, vfms, vfnma,
#              vfnms, wfmadb... in the vector facility
#   riscv64    fmadd.d, fmsub.d, fnmadd.d, fnmsub.d
set -u
fused='v?fn?m(add|sub)[0-9a-z.]*|fml[as]|x[sv]n?m(add|sub)[a-z]*|m[as][de]br?|[vw]fn?m[as][a-z0-9.]*'
status=0
total=0
for obj in "$@"; do
  found=$(${OBJDUMP:-objdump} -d --no-show-raw-insn "$obj" 2>/dev/null | grep -Ew "$fused")
  [ -n "$found" ] || continue
  total=$((total + $(echo "$found" | wc -l)))
  echo "FAILED: fused multiply-add in $obj:" >&2
  echo "$found" | head -n 5 >&2
  status=1
done
echo "$total fused multiply-add(s) in $# file(s)"
exit $status
