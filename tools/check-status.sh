#!/bin/sh
# R CMD check exits 0 on warnings; our build fails on them, and on any note but those allowed.
#   check-status.sh 00check.log
set -eu
log=$1
status=$(sed -n 's/^Status: //p' "$log")
echo "R CMD check: ${status:-no status line}"
case "$status" in
  OK) exit 0 ;;
  *ERROR*|*WARNING*|"") grep -E -A8 '\.\.\. (WARNING|ERROR)' "$log" >&2 || true; exit 1 ;;
esac
# Notes: only the one about routine registration, which the library rules out by design.
notes=$(grep -E '\.\.\. NOTE$' "$log" | grep -v 'checking compiled code' || true)
if [ -n "$notes" ]; then
  grep -E -A8 '\.\.\. NOTE$' "$log" >&2
  exit 1
fi
