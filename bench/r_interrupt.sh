#!/bin/sh
# bench/r_interrupt.R pinned to one core (the forked child and the watcher inherit the pin, so
# they share it with the session), with OpenBLAS on one thread: Ctrl-C's delay, the forked
# route's own cost, and the progress bar's honesty.
#   sh bench/r_interrupt.sh [CPU] [ROUNDS] [OTHER_LIBRARY]
# With OTHER_LIBRARY (an R library holding another installed veltrum), the route's cost is
# measured for that one too, round by round beside this one. R_LIBS must reach the installed
# veltrum (make install puts it in .rlib).
set -eu
cd "$(dirname "$0")/.."
OPENBLAS_NUM_THREADS=1 taskset -c "${1:-2}" Rscript bench/r_interrupt.R "${2:-3}" ${3:+"$3"}
