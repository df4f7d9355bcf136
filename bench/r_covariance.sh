#!/bin/sh
# The precision matrix and the product with B against solve() and a plain-R Woodbury solve, in
# seconds, peak resident memory and n x p allocations side by side: each call of
# bench/r_covariance.R in a process of its own, pinned to one core, with R's default BLAS on
# one thread. The peak is measured inside the process, above what was resident when the call
# began (bench/measure.R).
#   sh bench/r_covariance.sh [CPU] [BEFORE_LIBRARY]
# With BEFORE_LIBRARY (an R library holding another installed veltrum), every veltrum call below
# the first table runs with it too, on the line after. R_LIBS must reach the installed veltrum
# (make install puts it in .rlib). solve() is skipped where it needs more than
# VELTRUM_BENCH_MEMORY_GB (default 8).
set -eu
cpu=${1:-2}
before=${2:-}
here=$(dirname "$0")
budget_gb=${VELTRUM_BENCH_MEMORY_GB:-8}
export OPENBLAS_NUM_THREADS=1

# "seconds peak_mb allocations" for one route
run() { taskset -c "$cpu" Rscript "$here/r_covariance.R" "$@"; }

# One line per route, and one more with BEFORE_LIBRARY for the routes of the package.
row() {
  route=$1
  shift
  set -- $(run "$route" "$@")
  printf '%-18s %9s s %7s MB %4s\n' "$route" "$1" "$2" "$3"
  case $route in plain_*) return ;; esac
  if [ -n "$before" ]; then
    set -- $(R_LIBS="$before" run "$route" "$n" "$p" "$k")
    printf '%-18s %9s s %7s MB %4s   (%s)\n' "$route" "$1" "$2" "$3" "$before"
  fi
}

echo "== precision_shrink(x) against solve(cov_shrink(x)); peaks in MB"
printf '%5s %6s %9s %12s %8s %12s %12s %10s\n' n p "pxp MB" "precision s" "solve s" ratio \
  "precision MB" "solve MB"
for size in "50 1000" "50 5000" "100 20000"; do
  set -- $size
  set -- "$1" "$2" $(run precision_shrink "$1" "$2")
  pxp=$(($2 * $2 * 8 / 1048576))
  # solve() holds the covariance matrix, its LU factors, the identity and the inverse.
  if [ $((4 * pxp)) -gt $((budget_gb * 1024)) ]; then
    printf '%5s %6s %9s %12s %8s %12s %12s %10s\n' "$1" "$2" "$pxp" "$3" - - "$4" \
      "skipped: needs about $(((4 * pxp + 512) / 1024)) GB"
    continue
  fi
  set -- "$@" $(run solve_cov_shrink "$1" "$2")
  ratio=$(awk -v a="$3" -v b="$6" 'BEGIN { printf "%.1fx", b / a }')
  printf '%5s %6s %9s %12s %8s %12s %12s %10s\n' "$1" "$2" "$pxp" "$3" "$6" "$ratio" "$4" "$7"
done

echo "== every function that returns a p x p matrix, n = 100, p = 20000 (p x p = 3052 MB):"
echo "   seconds, peak MB, allocations of n x p doubles or more"
n=100 p=20000 k=0
for route in cor_shrink cov_shrink precision_shrink pcor_shrink; do
  row "$route" "$n" "$p" "$k"
done

echo "== S*^-1 B for B of 10 columns, n = 50, p = 100000 (x 38 MB, B 8 MB; a p x p matrix would take 80 GB)"
n=50 p=100000 k=10
for route in solve_both_given plain_woodbury solve_given solve_estimated corlambda; do
  row "$route" "$n" "$p" "$k"
done
echo "(solve_both_given: lambda = 0.5 and lambda_var = 0.5 given; plain_woodbury: the same in plain R;"
echo " solve_given: lambda = 0.5 given, lambda_var estimated; solve_estimated: both estimated)"
