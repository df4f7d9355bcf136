#!/bin/sh
# A variable of one of src/'s makefiles as make itself reads it, one word a line: how the
# scripts that build the library by hand take their lists from src/sources.mk, directly or
# through the Makevars files that include it.
#   make-variable.sh FILE VARIABLE     FILE relative to src/, e.g. Makevars.win OBJECTS
set -eu
src=$(cd "$(dirname "$0")/../src" && pwd)
# A make that calls this script must not hand its own flags (-j, -n, a jobserver) down.
printf 'veltrum-print:\n\t@echo $(%s)\n' "$2" |
  MAKEFLAGS='' MAKELEVEL='' make -s --no-print-directory -C "$src" -f "$1" -f - veltrum-print |
  tr ' ' '\n' | grep -v '^$'
