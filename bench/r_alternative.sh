#!/bin/sh
# bench/r_alternative.R once with R's reference BLAS and once with OpenBLAS on one thread,
# pinned to one core.
#   sh bench/r_alternative.sh [CPU] [--smoke]
set -eu
cpu=${1:-2}
mode=${2:-}
here=$(dirname "$0")
lib=/usr/lib/x86_64-linux-gnu

# R's start-up script puts R_LD_LIBRARY_PATH (by default the system's library directory,
# where the BLAS alternative points) ahead of LD_LIBRARY_PATH: set both.
run() {
  R_LD_LIBRARY_PATH="$1:/usr/lib/R/lib" LD_LIBRARY_PATH="$1" OPENBLAS_NUM_THREADS=1 \
    taskset -c "$cpu" Rscript "$here/r_alternative.R" $mode
}
echo "== reference BLAS"
run "$lib/blas"
echo "== OpenBLAS, one thread"
run "$lib/openblas-pthread"

