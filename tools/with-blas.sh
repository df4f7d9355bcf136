#!/bin/sh
# Runs a command whose R processes load the BLAS named, whatever the system's alternatives
# point to, and fails before running it if R loads another one.
#   with-blas.sh NAME COMMAND [ARG ...]
#   NAME: reference (the reference BLAS and LAPACK, what a fresh Debian R loads), openblas
#   (OpenBLAS, pthreads, as many threads as it takes), openblas-1 (the same on one thread),
#   blis (BLIS, pthreads, with the reference LAPACK)
set -eu
name=${1:?"usage: with-blas.sh NAME COMMAND [ARG ...]"}
shift

lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
unset OPENBLAS_NUM_THREADS
case "$name" in
  reference) dirs=$lib/blas:$lib/lapack ;;
  openblas) dirs=$lib/openblas-pthread ;;
  openblas-1) dirs=$lib/openblas-pthread; export OPENBLAS_NUM_THREADS=1 ;;
  blis) dirs=$lib/blis-pthread:$lib/lapack ;;
  *) echo "with-blas.sh: unknown BLAS '$name'" >&2; exit 2 ;;
esac

# R's start-up script puts R_LD_LIBRARY_PATH before LD_LIBRARY_PATH, so the directory named
# first is where the dynamic loader finds libblas.so.3 and liblapack.so.3. Setting it replaces
# R's default, whose own library directory comes after ours.
export R_LD_LIBRARY_PATH="$dirs:$(R RHOME)/lib:$lib"

# The BLAS, and the LAPACK that R's lapack module loads, each from the directory meant.
blas=$(Rscript --vanilla -e 'cat(extSoftVersion()[["BLAS"]])')
lapack=$(Rscript --vanilla -e 'cat(La_library())')
case "$blas" in
  "${dirs%%:*}"/*) ;;
  *) echo "with-blas.sh: R loaded the BLAS '$blas', not the $name one from ${dirs%%:*}" >&2; exit 1 ;;
esac
case "$lapack" in
  "${dirs##*:}"/*) ;;
  *) echo "with-blas.sh: R loaded the LAPACK '$lapack', not the one from ${dirs##*:}" >&2; exit 1 ;;
esac
echo "== BLAS $name: $blas, LAPACK $lapack${OPENBLAS_NUM_THREADS:+, OPENBLAS_NUM_THREADS=$OPENBLAS_NUM_THREADS}"
exec "$@"
