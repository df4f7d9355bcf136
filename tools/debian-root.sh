# Sourced by the scripts that run something in a Debian root of their own, made by debootstrap:
# tools/arm64-bits.sh and tools/fresh-machine.sh. They run as root (debootstrap, chroot and the
# mounts need it).
suite=bookworm
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# make_root ARCH ROOT [VARIANT]: Debian's required and important packages (or VARIANT's set, as
# debootstrap names them) for ARCH in ROOT, with the suite's updates and security archives in its
# sources. Another architecture's root is unpacked first and configured under qemu-user, which
# the kernel runs for its binaries (binfmt_misc, with the interpreter opened at registration, so
# that it need not be inside the root).
make_root() {
  arch=$1 root=$2 variant=${3:-}
  foreign=""
  [ "$arch" = "$(dpkg --print-architecture)" ] || foreign=--foreign
  remove_root "$root"
  mkdir -p "$(dirname "$root")"
  debootstrap $foreign --arch="$arch" ${variant:+--variant=$variant} "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -n 30 "$root.log"; return 1; }
  if [ -n "$foreign" ]; then
    chroot "$root" /debootstrap/debootstrap --second-stage >>"$root.log" 2>&1 ||
      { tail -n 30 "$root.log"; return 1; }
  fi
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security_mirror $suite-security main
EOF
}

# enable_binfmt QEMU_NAME: the kernel hands ELF binaries of that architecture to
# qemu-user-static (qemu-user-static and binfmt-support, install-deps.sh's group arm64-bits).
enable_binfmt() {
  [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  update-binfmts --enable "$1" >/dev/null 2>&1 || true
  grep -qx enabled "/proc/sys/fs/binfmt_misc/$1" ||
    { echo "binfmt_misc does not run $1 binaries: is qemu-user-static installed?" >&2; return 1; }
}

# mount_root ROOT: /proc, /sys and /dev inside ROOT, and the host's name server; unmount_root
# undoes the mounts, and is safe to call twice. A script that mounts calls
# unmount_on_exit ROOT first, so that an error or an interrupt leaves no mount behind.
mount_root() {
  unmount_root "$1"
  mount -t proc proc "$1/proc"
  mount --rbind /sys "$1/sys" && mount --make-rslave "$1/sys"
  mount --rbind /dev "$1/dev" && mount --make-rslave "$1/dev"
  cp -L /etc/resolv.conf "$1/etc/resolv.conf"
}
unmount_root() {
  for dir in dev sys proc; do
    if mountpoint -q "$1/$dir"; then umount -R "$1/$dir" || umount -R -l "$1/$dir"; fi
  done
}

unmount_on_exit() {
  trap "unmount_root '$1'" EXIT
  trap 'exit 130' INT TERM HUP
}

# remove_root ROOT: never through a mount left inside it, which would reach the host's /dev.
remove_root() {
  [ -e "$1" ] || return 0
  unmount_root "$1"
  if grep -q " $(realpath "$1")/" /proc/mounts; then
    echo "$1 still has mounts inside it: not removed" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# in_root ROOT COMMAND: COMMAND by sh in ROOT, as root, with a plain environment.
in_root() {
  chroot "$1" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c "$2"
}
