#!/bin/sh
# Installs, from Debian's packages, whatever of the build and test tools is missing.
#   install-deps.sh [GROUP ...]   groups: base (always), and any listed below
set -eu

base="r-base-dev r-cran-testthat r-cran-roxygen2 cmake make g++ libgtest-dev binutils"

packages=$base
for group in "$@"; do
  case "$group" in
    base) ;;
    bench) packages="$packages libopenblas0-pthread libblas3 time util-linux" ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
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
