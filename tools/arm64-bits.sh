#!/bin/sh
# One R test file on arm64: a Debian arm64 root made by debootstrap from Debian's packages, run
# under qemu-user, with R, testthat and the package installed in it, runs the file there. The
# root is made once and kept, R and all; the package is installed in it again only when its
# tarball changes.
#   arm64-bits.sh ROOT TARBALL TEST_FILE
# TEST_FILE is run beside the rest of its directory, whose helpers and fixtures it may use.
set -eu
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-root.sh"
root=$1
tarball=$2
test_file=$3

started=$(date +%s)
enable_binfmt qemu-aarch64
if [ ! -e "$root/.ready" ]; then
  echo "making the arm64 root in $root (log: $root.log)"
  make_root arm64 "$root" minbase
  unmount_on_exit "$root"
  mount_root "$root"
  in_root "$root" "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends r-base-dev r-cran-testthat" >>"$root.log" 2>&1 ||
    { tail -n 30 "$root.log"; exit 1; }
  touch "$root/.ready"
  echo "arm64 root made in $(($(date +%s) - started)) s"
else
  unmount_on_exit "$root"
  mount_root "$root"
fi

# The tarball's contents but for the time R CMD build stamped on it.
sum=$(tar -xzOf "$tarball" | grep -av '^Packaged: ' | md5sum | cut -d' ' -f1)
if [ "$(cat "$root/.veltrum.md5" 2>/dev/null)" != "$sum" ]; then
  cp "$tarball" "$root/tmp/veltrum.tar.gz"
  in_root "$root" "R CMD INSTALL /tmp/veltrum.tar.gz" >"$root/tmp/install.log" 2>&1 ||
    { cat "$root/tmp/install.log"; exit 1; }
  echo "$sum" >"$root/.veltrum.md5"
fi

rm -rf "$root/tmp/tests" && mkdir -p "$root/tmp/tests"
cp -R "$(dirname "$test_file")"/. "$root/tmp/tests/"
file=$(basename "$test_file")
in_root "$root" "cd /tmp/tests && uname -m && Rscript -e 'cat(R.version.string, \"\\n\")' && \
  Rscript -e 'testthat::test_file(\"$file\", package = \"veltrum\", load_package = \"installed\", \
    reporter = \"summary\", stop_on_failure = TRUE)'"
echo "arm64: $file passed, $(($(date +%s) - started)) s in all"
