#!/bin/sh
# The library exports exactly the entry points of src/interface/exports.txt, as functions, and
# runs nothing of its own at load: no data symbols in our objects, no constructor in
# .init_array but the runtime's. The compiler's fast-math start-up code (crtfastmath.o, linked
# when fast-math flags reach the link line) is such a constructor: it turns on flush-to-zero
# for the whole host process. The public header declares exactly the same functions.
#   check_exports.sh LIBRARY [OBJECT ...]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
lib=$1
shift
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

expected=$(sed -e '/^#/d' -e '/^[[:space:]]*$/d' "$root/src/interface/exports.txt" | sort)
[ -n "$expected" ] || fail "no names in $root/src/interface/exports.txt"
declared=$(sed -n 's/^VELTRUM_API[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' \
  "$root/inst/include/veltrum.h" | sort)
[ "$declared" = "$expected" ] || fail "inst/include/veltrum.h declares:
$declared
where src/interface/exports.txt lists:
$expected"

exports=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
[ "$exports" = "$expected" ] || fail "$lib exports:
$exports"
types=$(nm -D --defined-only "$lib" | awk '{print $2}' | sort -u)
[ "$types" = "T" ] || fail "exports that are not functions: $(nm -D --defined-only "$lib" | grep -v ' T ')"

# .init_array holds the runtime's frame_dummy alone, never a constructor of ours. Counted from
# the section's size, as its words are addresses of either byte order, or zeros that the
# dynamic relocations fill in (riscv64).
ptr_size=$(od -An -tu1 -j4 -N1 "$lib" | awk '{print ($1 == 2) ? 8 : 4}')
size=$(objdump -h "$lib" | awk '$2 == ".init_array" {print $3}')
count=$((0x${size:-0} / ptr_size))
if nm --defined-only "$lib" 2>/dev/null | grep -qw set_fast_math; then
  fail "the compiler's fast-math start-up code (crtfastmath.o) is linked: it sets flush-to-zero at load"
fi
[ "$count" -le 1 ] || fail "$count .init_array entries: a constructor, or fast-math start-up code"
if objdump -h "$lib" | grep -q '\.ctors'; then fail "library has a .ctors section"; fi

# Our own objects define no global or static data, and no constructor.
for obj in "$@"; do
  data=$(nm --defined-only "$obj" | awk '$2 ~ /^[bBdDgGsSvV]$/')
  [ -z "$data" ] || fail "data in $obj: $data"
  if objdump -h "$obj" | grep -Eq '\.init_array|\.ctors'; then fail "constructor in $obj"; fi
done

[ $status -eq 0 ] && echo "exports: the $(echo "$expected" | wc -l) entry points of the list only, as the header declares them; nothing run at load"
exit $status
