#!/bin/sh
# The library exports exactly its five entry points, as functions, and runs nothing of its own
# at load: no data symbols in our objects, no constructor in .init_array but the runtime's. The
# compiler's fast-math start-up code (crtfastmath.o, linked when fast-math flags reach the
# link line) is such a constructor: it turns on flush-to-zero for the whole host process.
#   check_exports.sh LIBRARY [OBJECT ...]
set -u
lib=$1
shift
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

expected='C_biascorrectionfactor
C_compute_lambda
C_corlambda
C_meanvarmean
C_varlambda'

exports=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
[ "$exports" = "$expected" ] || fail "$lib exports:
$exports"
types=$(nm -D --defined-only "$lib" | awk '{print $2}' | sort -u)
[ "$types" = "T" ] || fail "exports that are not functions: $(nm -D --defined-only "$lib" | grep -v ' T ')"

# Every pointer in .init_array must be the runtime's frame_dummy, never a constructor of ours.
# A stripped library has no names to check against; then it may hold only that one entry.
ptr_size=$(od -An -tu1 -j4 -N1 "$lib" | awk '{print ($1 == 2) ? 8 : 4}')
entries=$(objdump -s -j .init_array "$lib" 2>/dev/null | awk '/^ [0-9a-f]+ /{for (i = 2; i <= 5; i++) if (length($i) == 8 && $i ~ /^[0-9a-f]+$/) printf "%s", $i} END {print ""}' |
  fold -w $((ptr_size * 2)) | while read -r word; do
    # little-endian bytes to an address
    echo "$word" | sed 's/../& /g' | awk '{s = ""; for (i = NF; i >= 1; i--) s = s $i; print s}'
  done)
symbols=$(nm --defined-only "$lib" 2>/dev/null)
count=0
for addr in $entries; do
  count=$((count + 1))
  # Mapping symbols ($x, $d on aarch64) mark code and data, not functions.
  name=$(echo "$symbols" | awk -v a="$addr" '{x = $1; sub(/^0+/, "", x); y = a; sub(/^0+/, "", y); if (x == y && $NF !~ /^\$/) print $NF}' | head -n 1)
  if [ -n "$symbols" ]; then
    case "$name" in
      frame_dummy) ;;
      set_fast_math) fail "the compiler's fast-math start-up code (crtfastmath.o) in .init_array at 0x$addr: it sets flush-to-zero at load" ;;
      *) fail "constructor in .init_array: ${name:-unknown} at 0x$addr" ;;
    esac
  fi
done
[ -n "$symbols" ] || [ "$count" -le 1 ] ||
  fail "stripped library with $count .init_array entries (a constructor, or fast-math start-up code)"
if objdump -h "$lib" | grep -q '\.ctors'; then fail "library has a .ctors section"; fi

# Our own objects define no global or static data.
for obj in "$@"; do
  data=$(nm --defined-only "$obj" | awk '$2 ~ /^[bBdDgGsSvV]$/')
  [ -z "$data" ] || fail "data in $obj: $data"
done

[ $status -eq 0 ] && echo "exports: the five entry points only, nothing run at load"
exit $status
