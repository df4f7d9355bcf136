#!/bin/sh
# bench/r_preparation.R for two installed veltrums side by side, pinned to one core, the two
# runs alternating, so that a change to the R side is timed against what it replaced.
#   sh bench/r_preparation.sh BEFORE_LIBRARY AFTER_LIBRARY [CPU] [ROUNDS]
set -eu
here=$(dirname "$0")
cpu=${3:-2}
rounds=${4:-2}
i=0
while [ "$i" -lt "$rounds" ]; do
  for lib in "$1" "$2"; do
    taskset -c "$cpu" Rscript "$here/r_preparation.R" "$lib"
  done
  i=$((i + 1))
done
