#!/bin/sh
# The accuracy sweep under the reference BLAS and under OpenBLAS, one process each (the BLAS is
# chosen by R_LD_LIBRARY_PATH), pinned to one core with every BLAS on one thread. The first run
# computes the 256-bit references (about three and a half minutes) into OUT/references.rds, and
# every later run on the same data reads them from there (seconds).
#   sh bench/accuracy_sweep.sh LIB [OUT] [CPU] [--shapes=...] [--fixture=FILE] [--groups=K]
# LIB holds the veltrum to measure (make install puts it in .rlib); OUT gets reference.csv and
# openblas.csv (default /tmp/veltrum-accuracy); the other arguments go to bench/accuracy_sweep.R,
# in both runs: a --fixture is written by each, and the OpenBLAS run's, the system's default
# BLAS and the last, is the one left.
set -eu
lib=${1:?"usage: sh bench/accuracy_sweep.sh LIB [OUT] [CPU] [ARGS...]"}
out=${2:-/tmp/veltrum-accuracy}
cpu=${3:-2}
[ $# -ge 3 ] && shift 3 || shift $#
here=$(dirname "$0")
multiarch=/usr/lib/x86_64-linux-gnu
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 BLIS_NUM_THREADS=1
mkdir -p "$out"

run() {
  name=$1
  path=$2
  shift 2
  echo "== $name"
  R_LD_LIBRARY_PATH=$path taskset -c "$cpu" Rscript "$here/accuracy_sweep.R" --lib="$lib" \
    --blas="$name" --csv="$out/$name.csv" --cache="$out/references.rds" "$@"
}

run reference "$multiarch/blas:$multiarch/lapack" "$@"
run openblas "$multiarch/openblas-pthread" "$@"
