#!/bin/sh
# Installs, from Debian's packages, whatever of the build and test tools is missing.
#   install-deps.sh [GROUP ...]   groups: base (always), and any listed below
set -eu
here=$(cd "$(dirname "$0")" && pwd)

base="r-base-dev r-cran-testthat r-cran-roxygen2 cmake make g++ libgtest-dev binutils"
# The vignette is built with the tarball.
base="$base r-cran-knitr r-cran-rmarkdown pandoc"
# The progress bar of long calls.
base="$base r-cran-cli"
# The interrupt test runs Rscript as a child process and looks for what it leaves behind.
base="$base r-cran-processx r-cran-ps"
# The R tests of what a Matrix object gets: R's recommended packages come only as recommends.
base="$base r-cran-matrix"
# The cross-products' lambda is tested against lambda in exact rational arithmetic.
base="$base r-cran-gmp"
# The tests of data on disk: HDF5 files read by blocks, in parallel on BiocParallel's backends.
base="$base r-bioc-delayedarray r-bioc-hdf5array r-bioc-biocparallel"

packages=$base
for group in "$@"; do
  case "$group" in
    base) ;;
    # checkbashisms, and qpdf for the PDF size checks, both of which R CMD check --as-cran runs
    check) packages="$packages devscripts qpdf" ;;
    windows) packages="$packages mingw-w64 wine64 python3-pefile" ;;
    matrix) packages="$packages clang" ;;
    wine32)
      # The 32-bit Wine that runs i686 programs is built for Debian's i386 architecture.
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
      fi
      packages="$packages wine32:i386" ;;
    fuzz) packages="$packages clang libclang-rt-14-dev" ;;
    valgrind) packages="$packages valgrind" ;;
    # The BLAS libraries the R tests run under (tools/with-blas.sh): the reference BLAS and
    # LAPACK, OpenBLAS with pthreads and BLIS with pthreads. Installing OpenBLAS makes it the
    # system's default through the alternatives; the tests choose each one explicitly.
    blas) packages="$packages libblas3 liblapack3 libopenblas0-pthread libblis4-pthread" ;;
    # An arm64 Debian root made by debootstrap, whose binaries the kernel runs under qemu-user
    # (tools/arm64-bits.sh); fresh-machine.sh makes an amd64 one with the same debootstrap.
    arm64-bits) packages="$packages debootstrap qemu-user-static binfmt-support" ;;
    fresh-machine) packages="$packages debootstrap git" ;;
    # bench/accuracy_sweep.R computes its references in 256 bits; bench/lda_all.R reads the ALL
    # leukaemia expression set.
    bench) packages="$packages libopenblas0-pthread libblas3 util-linux python3-sklearn r-cran-rmpfr r-bioc-all" ;;
    *)
      # The cross architectures (tools/cross-archs.txt): a cross g++ (whose headers and
      # libraries clang builds against too), its binutils, and qemu to run what they build.
      triple=$(awk -v arch="$group" '$1 == arch {print $2}' "$here/cross-archs.txt")
      if [ -z "$triple" ]; then echo "install-deps.sh: unknown group '$group'" >&2; exit 2; fi
      packages="$packages g++-$triple binutils-$triple qemu-user clang" ;;
  esac
done

missing=""
for pkg in $packages; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
