#!/bin/sh
# lambda for correlations through cross-products beside the library's pairs (bench/r_crossprod.R):
# the timings with one BLAS thread and with every core, the sliced Gram matrix under each BLAS
# (its MD5s must agree), and the accuracy table.
#   sh bench/r_crossprod.sh [CPU]
# CPU pins the one-thread runs to one core. R_LIBS must reach the installed veltrum. The pairs
# at (50, 100000) take about a minute in each timing run.
set -eu
cpu=${1:-2}
here=$(dirname "$0")
lib=/usr/lib/x86_64-linux-gnu
all=$(nproc)

run() { Rscript "$here/r_crossprod.R" "$@"; }

echo "== one BLAS thread, core $cpu"
OPENBLAS_NUM_THREADS=1 taskset -c "$cpu" Rscript "$here/r_crossprod.R" lambda
echo "== $all BLAS threads"
OPENBLAS_NUM_THREADS=$all run lambda

echo "== the sliced Gram matrix under each BLAS"
R_LD_LIBRARY_PATH=$lib/blas:$lib/lapack run slices
R_LD_LIBRARY_PATH=$lib/openblas-pthread OPENBLAS_NUM_THREADS=1 run slices
R_LD_LIBRARY_PATH=$lib/openblas-pthread OPENBLAS_NUM_THREADS=$all run slices
R_LD_LIBRARY_PATH=$lib/blis-pthread:$lib/lapack BLIS_NUM_THREADS=1 run slices
R_LD_LIBRARY_PATH=$lib/blis-pthread:$lib/lapack BLIS_NUM_THREADS=$all run slices

echo "== accuracy"
OPENBLAS_NUM_THREADS=1 run accuracy
