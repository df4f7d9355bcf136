#!/bin/sh
# Writes the build files that are made from a fact held elsewhere, so that each fact is written
# once: configure calls it on Linux, src/Makevars.win on Windows (where configure does not run),
# CMakeLists.txt for every other build. Paths are relative to the caller's directory.
#   write_build_file.sh version-script FILE   the linker's export list, from interface/exports.txt
#   write_build_file.sh windows-def FILE      the same names as a Windows .def
#   write_build_file.sh version-header FILE   VELTRUM_VERSION, from DESCRIPTION's Version field,
#                                             for the Windows version record
#   write_build_file.sh fast-math-stub DIR    DIR/crtfastmath.o, an empty archive
set -eu
here=$(cd "$(dirname "$0")" && pwd)
kind=$1 out=$2

exports() { sed -e '/^#/d' -e '/^[[:space:]]*$/d' "$here/interface/exports.txt"; }

case "$kind" in
  version-script)
    # Hidden visibility keeps our own symbols out of the dynamic table, but template code from
    # the C++ library can still land there with default visibility: the script makes the export
    # list exactly the entry points. The linkers used on Linux all take one.
    {
      echo '/* Written by write_build_file.sh from interface/exports.txt. */'
      echo '{'
      echo '  global:'
      exports | sed 's/.*/    &;/'
      echo '  local:'
      echo '    *;'
      echo '};'
    } >"$out"
    ;;
  windows-def)
    # R links every package DLL with src/<package>-win.def when there is one; without it every
    # global symbol would be exported.
    {
      echo '; Written by write_build_file.sh from interface/exports.txt.'
      echo 'EXPORTS'
      exports | sed 's/.*/  &/'
    } >"$out"
    ;;
  version-header)
    version=$(sed -n 's/^Version:[[:space:]]*//p' "$here/../DESCRIPTION")
    [ -n "$version" ] || { echo "write_build_file.sh: no Version in $here/../DESCRIPTION" >&2; exit 1; }
    {
      echo '/* Written by write_build_file.sh from DESCRIPTION. */'
      printf '#define VELTRUM_VERSION "%s"\n' "$version"
    } >"$out"
    ;;
  fast-math-stub)
    # GCC and clang (MinGW-w64's GCC too) link their fast-math start-up object, crtfastmath.o,
    # into a shared library whenever -ffast-math, -Ofast or -funsafe-math-optimizations reach
    # the link line (a user's LDFLAGS, or a compiler command that carries them). It runs at load
    # and turns on flush-to-zero for the whole host process. The compiler driver looks for its
    # start-up files in the -B directories first: the builds name this one, and an empty
    # archive under that name links nothing, whatever the flags.
    mkdir -p "$out"
    printf '!<arch>\n' >"$out/crtfastmath.o"
    ;;
  *)
    echo "write_build_file.sh: unknown kind '$kind'" >&2
    exit 2
    ;;
esac
