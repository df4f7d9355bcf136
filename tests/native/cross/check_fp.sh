#!/bin/sh
# make aarch64: the library built as R builds a package, with no -ffp-contract=off, gives the
# golden table's bits where the compiler would fuse multiply-adds if the sources let it:
# aarch64 (cross-built, run under qemu), and x86-64 with FMA in the target where this CPU has
# it. Only the pragma in exact_fp.h stands between GCC and a fused multiply-add here, so this
# is the check that the pragma holds.
#   check_fp.sh OUTDIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
src=$root/src
table=$root/tests/native/golden/lambda_bits.txt
status=0

# R's dialect and optimisation for packages; -Werror only adds our own standard.
flags="-std=gnu++17 -O2 -Wall -Wextra -Werror"
sources=$(sed -n '/^OBJECTS *=/,/^[^ ]/p' "$src/Makevars.in" | tr ' \\' '\n\n' | grep '\.o$' |
  sed 's/\.o$/.cpp/')

# build NAME CXX OBJDUMP FUSED_PATTERN [FLAGS...]: the library's objects, a scan of their
# code for fused instructions, and the golden checker linked with them.
build() {
  name=$1 cxx=$2 objdump=$3 fused=$4
  shift 4
  dir="$out/$name"
  mkdir -p "$dir"
  objects=""
  for source in $sources; do
    object="$dir/$(echo "$source" | tr / _ | sed 's/\.cpp$/.o/')"
    "$cxx" $flags "$@" -c "$src/$source" -o "$object"
    objects="$objects $object"
  done
  found=$("$objdump" -d --no-show-raw-insn $objects | grep -Ew "$fused" || true)
  if [ -n "$found" ]; then
    echo "FAILED: $name: fused multiply-adds in the library's code:" >&2
    echo "$found" | head -n 20 >&2
    status=1
  fi
  "$cxx" $flags "$@" -I"$src" -DVELTRUM_GOLDEN_KERNELS=1 -o "$dir/check_golden" \
    "$root/tests/native/golden/check_golden.cpp" $objects
}

verdict() {
  name=$1
  shift
  if "$@" "$table" "$name" >"$out/$name.log" 2>&1 && tail -n 1 "$out/$name.log" | grep -q ', 0 failed$'; then
    tail -n 1 "$out/$name.log"
  else
    echo "FAILED: $name" >&2
    tail -n 20 "$out/$name.log" >&2
    status=1
  fi
}

# fmadd/fmsub/fnmadd/fnmsub are the scalar forms, fmla/fmls the vector ones.
build aarch64 aarch64-linux-gnu-g++ aarch64-linux-gnu-objdump 'fn?m(add|sub)|fml[as]'
verdict aarch64 timeout 300 qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/aarch64/check_golden"

if grep -qw fma /proc/cpuinfo && grep -qw avx2 /proc/cpuinfo; then
  build x86-64-fma g++ objdump 'vf(n)?m(add|sub)[0-9a-z]*' -mavx2 -mfma
  verdict x86-64-fma "$out/x86-64-fma/check_golden"
else
  echo "x86-64-fma: not run, this CPU has no FMA"
fi

[ $status -eq 0 ] && echo "fp: no fused multiply-add, the table's bits on every build"
exit $status
