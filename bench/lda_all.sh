#!/bin/sh
# bench/lda_all.R's comparisons, pinned to one core with OpenBLAS on one thread (scikit-learn's
# numpy and scipy load the same OpenBLAS): 10 folds at 500, 2000 and 5000 probes for both tasks,
# and 5 folds of all 12,625 for B against T, where scikit-learn's p x p least-squares solve takes
# minutes a fold (VELTRUM_BENCH_LONG=0 leaves that out).
#   sh bench/lda_all.sh [CPU]
# R_LIBS must reach the installed veltrum; Debian's r-bioc-all and python3-sklearn
# (tools/install-deps.sh bench).
set -eu
cpu=${1:-2}
here=$(dirname "$0")
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
r() { taskset -c "$cpu" Rscript "$here/lda_all.R" "$@"; }
r 10 BT 500 2000 5000
r 10 BCR 500 2000 5000
if [ "${VELTRUM_BENCH_LONG:-1}" != 0 ]; then
  r 5 BT all
fi
