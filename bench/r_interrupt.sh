#!/bin/sh
# bench/r_interrupt.R pinned to one core (the forked child inherits the pin), with OpenBLAS on
# one thread: Ctrl-C's delay, the forked route's cost and the progress bar's honesty.
#   sh bench/r_interrupt.sh [CPU] [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
OPENBLAS_NUM_THREADS=1 taskset -c "${1:-2}" Rscript bench/r_interrupt.R "${2:-3}"
