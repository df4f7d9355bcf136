#!/bin/sh
# bench/r_alternative.R once with R's reference BLAS and once with OpenBLAS on one thread,
# pinned to one core; then the process's peak resident memory for corlambda() at n = 100,
# p = 20000, against the same process that only builds the input.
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

[ "$mode" = "--smoke" ] && exit 0
echo "== peak resident memory, corlambda() at n = 100, p = 20000"
rss() {
  /usr/bin/time -v taskset -c "$cpu" Rscript -e "suppressMessages(library(veltrum)); set.seed(1); x <- matrix(rnorm(100 * 20000), 100); $1" 2>&1 >/dev/null |
    awk '/Maximum resident set size/ {print $NF}'
}
base=$(rss "invisible(sum(x))")
call=$(rss "invisible(corlambda(x))")
echo "input alone: $((base / 1024)) MB; with corlambda(): $((call / 1024)) MB; above the input: $(((call - base) / 1024)) MB (input matrix 16 MB)"
