#!/bin/sh
# The fit of a 50 x 2,000,000 HDF5 matrix by blocks, in the session and on 1, 2, 4 and 8 forked
# workers, beside the fit of the same data in memory; each in an R process of its own, with
# OpenBLAS on one thread a process (bench/r_blocks.R).
#   sh bench/r_blocks.sh [DIR] [N] [P]
# DIR holds the HDF5 file (written once, 800 MB at the default size; kept for the next run).
# R_LIBS must reach the installed veltrum (make install puts it in .rlib).
set -eu
dir=${1:-/tmp}
n=${2:-50}
p=${3:-2000000}
here=$(dirname "$0")
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
file="$dir/veltrum-blocks-${n}x${p}.h5"
[ -f "$file" ] || Rscript "$here/r_blocks.R" write "$file" "$n" "$p"
echo "== shrinkage() of $n x $p doubles; $(nproc --all) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), family $(grep -m1 'cpu family' /proc/cpuinfo | sed 's/.*: //') model $(grep -m1 '^model\s' /proc/cpuinfo | sed 's/.*: //')"
Rscript "$here/r_blocks.R" disk "$file" 0
for workers in 1 2 4 8; do
  Rscript "$here/r_blocks.R" disk "$file" "$workers"
done
Rscript "$here/r_blocks.R" memory "$file"
