#!/bin/sh
# R CMD check exits 0 on warnings and notes; our build fails on them, but for two notes, each
# allowed only word for word: the library registers no native routines, by design (see
# DEVELOPING.md), so --as-cran says so; and the check runs without the suggested Bioconductor
# packages (the Makefile's check target), which it names.
#   check-status.sh 00check.log
set -eu
log=$1
status=$(sed -n 's/^Status: //p' "$log")
echo "R CMD check: ${status:-no status line}"
case "$status" in
  OK) exit 0 ;;
  "1 NOTE" | "2 NOTEs") ;;
  *) grep -E -A12 '\.\.\. (NOTE|WARNING|ERROR)$' "$log" >&2 || true; exit 1 ;;
esac

# A note's section, to the next check, on one line: quotes made plain, wrapping undone.
section() {
  sed -n "/^\* checking $1 \.\.\. NOTE\$/,/^\* /p" "$log" | sed '1d;$d' |
    sed "s/‘/'/g; s/’/'/g" | tr -s ' \n' '  ' | sed 's/^ //;s/ $//'
}
registration="File 'veltrum/libs/veltrum.so': Found no calls to: 'R_registerRoutines', \
'R_useDynamicSymbols' It is good practice to register native routines and to disable symbol \
search. See 'Writing portable packages' in the 'Writing R Extensions' manual."
suggested="Packages suggested but not available for checking: 'BiocParallel', 'DelayedArray', \
'HDF5Array'"
notes=$(grep -c '\.\.\. NOTE$' "$log" || true)
allowed=0
[ "$(section 'compiled code')" = "$registration" ] && allowed=$((allowed + 1))
[ "$(section 'package dependencies')" = "$suggested" ] && allowed=$((allowed + 1))
if [ "$notes" -ne "$allowed" ]; then
  echo "check-status.sh: the notes allowed are those about routine registration and the" \
    "suggested Bioconductor packages, each alone" >&2
  grep -E -A12 '\.\.\. NOTE$' "$log" >&2
  exit 1
fi
