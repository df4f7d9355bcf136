#!/bin/sh
# cov_shrink(x) against scikit-learn's LedoitWolf(store_precision=False), in turn in one run,
# both pinned to one core with OpenBLAS on one thread (bench/r_cov_sklearn.R,
# bench/sklearn_cov.py).
#   sh bench/r_cov_sklearn.sh [CPU]
# R_LIBS must reach the installed veltrum; VELTRUM_BENCH_PYTHON names a Python other than
# Debian's /usr/bin/python3, where python3-sklearn installs.
set -eu
cpu=${1:-2}
here=$(dirname "$0")
python=${VELTRUM_BENCH_PYTHON:-/usr/bin/python3}
if ! "$python" -c 'import sklearn' 2>/dev/null; then
  echo "== skipped: $python has no scikit-learn (tools/install-deps.sh bench installs python3-sklearn)"
  exit 0
fi
R_LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
  VELTRUM_BENCH_PYTHON=$python taskset -c "$cpu" Rscript "$here/r_cov_sklearn.R"
