#!/bin/sh
# R CMD check exits 0 on warnings and notes; our build fails on them, but for one note: the
# library registers no native routines, by design (see DEVELOPING.md), so --as-cran says so. That
# note passes only when it says nothing else, word for word.
#   check-status.sh 00check.log
set -eu
log=$1
status=$(sed -n 's/^Status: //p' "$log")
echo "R CMD check: ${status:-no status line}"
case "$status" in
  OK) exit 0 ;;
  "1 NOTE") ;;
  *) grep -E -A12 '\.\.\. (NOTE|WARNING|ERROR)$' "$log" >&2 || true; exit 1 ;;
esac

# The note's section, to the next check, on one line: quotes made plain, wrapping undone.
found=$(sed -n '/^\* checking compiled code \.\.\. NOTE$/,/^\* /p' "$log" | sed '1d;$d' |
  sed "s/‘/'/g; s/’/'/g" | tr -s ' \n' '  ' | sed 's/^ //;s/ $//')
expected="File 'veltrum/libs/veltrum.so': Found no calls to: 'R_registerRoutines', \
'R_useDynamicSymbols' It is good practice to register native routines and to disable symbol \
search. See 'Writing portable packages' in the 'Writing R Extensions' manual."
if [ "$found" != "$expected" ]; then
  echo "check-status.sh: the one note allowed is the one about routine registration, alone" >&2
  grep -E -A12 '\.\.\. NOTE$' "$log" >&2
  exit 1
fi
