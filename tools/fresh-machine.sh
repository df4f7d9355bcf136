#!/bin/sh
# What a newcomer meets: a clean Debian bookworm root for amd64, made by debootstrap (Debian's
# required and important packages: no R, no compilers, no BLAS beyond what those bring), a fresh
# clone of the repository's committed HEAD in it, and the README's two commands run there in
# turn, `make demo` then `make test`, on two cores (taskset, JOBS=2), each timed. A fresh
# Debian has no make, which the README asks for first; it is installed before the two.
#   fresh-machine.sh [ROOT]   ROOT defaults to build/fresh-machine, and is made anew each run
# Each command's output, every line stamped with the seconds since it started, goes to
# ROOT.<command>.log. The root stays until the next run, for a look inside.
set -eu
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-root.sh"
sh "$here/install-deps.sh" fresh-machine
repo=$(git -C "$here/.." rev-parse --show-toplevel)
root=${1:-$repo/build/fresh-machine}
root=$(mkdir -p "$(dirname "$root")" && cd "$(dirname "$root")" && pwd)/$(basename "$root")

started=$(date +%s)
echo "making a Debian $suite root for amd64 in $root"
make_root amd64 "$root"
echo "root made in $(($(date +%s) - started)) s"

commit=$(git -C "$repo" rev-parse HEAD)
git clone --quiet --no-checkout "$repo" "$root/root/veltrum"
git -C "$root/root/veltrum" checkout --quiet --detach "$commit"
echo "cloned $commit"

unmount_on_exit "$root"
mount_root "$root"
# Two cores from here on, for this shell and everything it starts.
taskset -pc 0,1 $$ >/dev/null

# run NAME COMMAND: COMMAND in the clone, its output stamped and logged.
run() {
  log=$root.$1.log
  start=$(date +%s)
  # The pipe's status is perl's: the command's own is read from the log's last line.
  in_root "$root" "cd /root/veltrum && { $2; } 2>&1; echo exit status \$?" |
    perl -MTime::HiRes=time -ne 'BEGIN { $| = 1; $t0 = time } printf "%8.1f %s", time - $t0, $_' >"$log"
  status=0
  tail -n 1 "$log" | grep -q "exit status 0\$" || status=1
  echo "$1: $(($(date +%s) - start)) s, $([ $status -eq 0 ] && echo passed || echo FAILED) (log: $log)"
  return $status
}

failed=""
run make "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq make" ||
  failed="$failed make"
run demo "make demo JOBS=2" || failed="$failed demo"
run test "make test JOBS=2" || failed="$failed test"
echo "in all $(($(date +%s) - started)) s"
[ -z "$failed" ] || { echo "failed:$failed" >&2; exit 1; }
