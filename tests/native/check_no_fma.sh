#!/bin/sh
# No fused multiply-add in any of our objects: one rounding where the literal loops round
# twice would change the last bit of lambda.
#   check_no_fma.sh OBJECT_OR_LIBRARY ...
set -u
status=0
for obj in "$@"; do
  found=$(objdump -d "$obj" | grep -E '\bv?f(n)?m(add|sub)[0-9]*[a-z]*' | head -n 5)
  if [ -n "$found" ]; then
    echo "FAILED: fused multiply-add in $obj:" >&2
    echo "$found" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "no fused multiply-add in $#" "file(s)"
exit $status
