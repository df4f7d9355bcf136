#!/bin/sh
# corlambda() by route, the whole call, beside the limit (bench/r_routes.R): with one BLAS
# thread pinned to one core, under OpenBLAS and under the reference BLAS, and with OpenBLAS on
# every core.
#   sh bench/r_routes.sh [CPU]
# CPU pins the one-thread runs. R_LIBS must reach the installed veltrum. The pairs at
# (50, 100000) take one to three minutes in each run; VELTRUM_BENCH_LONG=0 leaves them out.
set -eu
cpu=${1:-2}
here=$(dirname "$0")
lib=/usr/lib/x86_64-linux-gnu
all=$(nproc)
export OMP_NUM_THREADS=1

echo "== OpenBLAS, one thread, core $cpu"
R_LD_LIBRARY_PATH=$lib/openblas-pthread OPENBLAS_NUM_THREADS=1 \
  taskset -c "$cpu" Rscript "$here/r_routes.R"
echo "== the reference BLAS, core $cpu"
R_LD_LIBRARY_PATH=$lib/blas:$lib/lapack OPENBLAS_NUM_THREADS=1 \
  taskset -c "$cpu" Rscript "$here/r_routes.R"
echo "== OpenBLAS, $all threads"
R_LD_LIBRARY_PATH=$lib/openblas-pthread OPENBLAS_NUM_THREADS=$all Rscript "$here/r_routes.R"
