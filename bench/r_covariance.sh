#!/bin/sh
# The precision matrix and the product with B against solve(), in seconds and peak resident
# memory side by side: each call of bench/r_covariance.R in a process of its own, pinned to one
# core, with R's default BLAS on one thread. Memory is the process's peak above that of a
# process that only builds the same input.
#   sh bench/r_covariance.sh [CPU] [BEFORE_LIBRARY]
# With BEFORE_LIBRARY (an R library holding another installed veltrum), cor_shrink()'s peak is
# measured with it too. R_LIBS must reach the installed veltrum (make install puts it in .rlib).
# solve() is skipped where it needs more than VELTRUM_BENCH_MEMORY_GB (default 8).
set -eu
cpu=${1:-2}
before=${2:-}
here=$(dirname "$0")
budget_gb=${VELTRUM_BENCH_MEMORY_GB:-8}
export OPENBLAS_NUM_THREADS=1

# "seconds peak_kb" for one route
run() {
  log=$(mktemp)
  seconds=$(/usr/bin/time -v taskset -c "$cpu" Rscript "$here/r_covariance.R" "$@" 2>"$log")
  kb=$(awk '/Maximum resident set size/ {print $NF}' "$log")
  rm -f "$log"
  echo "$seconds $kb"
}

above() { echo $((($1 - $2) / 1024)); }

echo "== precision_shrink(x) against solve(cov_shrink(x)); peaks in MB above the input"
printf '%5s %6s %9s %12s %8s %12s %12s %10s\n' n p "pxp MB" "precision s" "solve s" ratio \
  "precision MB" "solve MB"
for size in "50 1000" "50 5000" "100 20000"; do
  set -- $size
  base=$(run input "$1" "$2" | cut -d' ' -f2)
  set -- "$1" "$2" $(run precision_shrink "$1" "$2")
  pxp=$(($2 * $2 * 8 / 1048576))
  # solve() holds the covariance matrix, its LU factors, the identity and the inverse.
  if [ $((4 * pxp)) -gt $((budget_gb * 1024)) ]; then
    printf '%5s %6s %9s %12s %8s %12s %12s %10s\n' "$1" "$2" "$pxp" "$3" - - \
      "$(above "$4" "$base")" "skipped: needs about $(((4 * pxp + 512) / 1024)) GB"
    continue
  fi
  set -- "$@" $(run solve_cov_shrink "$1" "$2")
  ratio=$(awk -v a="$3" -v b="$5" 'BEGIN { printf "%.1fx", b / a }')
  printf '%5s %6s %9s %12s %8s %12s %12s %10s\n' "$1" "$2" "$pxp" "$3" "$5" "$ratio" \
    "$(above "$4" "$base")" "$(above "$6" "$base")"
done

echo "== every function that returns a p x p matrix, n = 100, p = 20000 (p x p = 3052 MB)"
base=$(run input 100 20000 | cut -d' ' -f2)
for route in cor_shrink cov_shrink precision_shrink pcor_shrink; do
  set -- $(run "$route" 100 20000)
  printf '%-18s %8s s %8s MB above the input\n' "$route" "$1" "$(above "$2" "$base")"
done
if [ -n "$before" ]; then
  set -- $(R_LIBS="$before" run cor_shrink 100 20000)
  printf '%-18s %8s s %8s MB above the input, with %s\n' cor_shrink "$1" "$(above "$2" "$base")" "$before"
fi

echo "== S*^-1 B for B of 10 columns, n = 50, p = 100000 (x 38 MB, B 8 MB; a p x p matrix would take 80 GB)"
base=$(run input 50 100000 10 | cut -d' ' -f2)
for route in solve_given solve_estimated corlambda; do
  set -- $(run "$route" 50 100000 10)
  printf '%-18s %8s s %8s MB above the input\n' "$route" "$1" "$(above "$2" "$base")"
done
echo "(solve_given: lambda = 0.5 given, lambda_var estimated; solve_estimated: both estimated)"
