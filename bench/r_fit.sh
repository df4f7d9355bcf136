#!/bin/sh
# The fit and its answers, side by side in one run, each size in processes of their own pinned
# to one core with OpenBLAS on one thread; peaks are read inside each process after its input
# is built (bench/r_fit.R, bench/sklearn_fit.py).
#   sh bench/r_fit.sh [CPU]
# R_LIBS must reach the installed veltrum (make install puts it in .rlib). The rows with lambda
# estimated at p = 100000 take about five minutes; VELTRUM_BENCH_LONG=0 leaves them out.
set -eu
cpu=${1:-2}
here=$(dirname "$0")
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1

r() { taskset -c "$cpu" Rscript "$here/r_fit.R" "$@"; }

echo "== lambda given, (n, p) = (50, 100000), 1000 new rows"
r given 50 100000 1000

if [ "${VELTRUM_BENCH_LONG:-1}" != 0 ]; then
  echo "== lambda estimated, (n, p) = (50, 100000), 1000 new rows: the fit and four answers against corlambda() alone, in turn"
  r estimated 50 100000 1000
fi

echo "== blocks of columns from a fit, and the whole matrix they are cut from where it fits"
for size in "50 5000 100" "50 100000 100" "50 100000 1000"; do
  set -- $size
  r blocks "$1" "$2" "$3"
done

echo "== against scikit-learn's LedoitWolf: the fit, distances and log-likelihood of 1000 new rows"
for size in "50 5000" "100 10000"; do
  set -- $size
  r sklearn "$1" "$2" 1000
  # Debian's own Python, where python3-sklearn installs, whatever else is on PATH.
  taskset -c "$cpu" /usr/bin/python3 "$here/sklearn_fit.py" "$1" "$2" 1000
done
