#!/bin/sh
# Cross-builds veltrum.dll for one Windows target from the package's own sources, object
# list (src/Makevars.win, as make reads it), export list (src/veltrum-win.def) and version
# record, linked against a stand-in import library for R.dll. Also builds the programs that
# test it: the smoke test that loads it by name, and the golden table's checker, once against
# the DLL and once linked with the objects themselves and the literal kernels, so that it
# reaches every kernel (R's allocator then comes from the stand-in R.dll too).
#   cross_build.sh TRIPLE OUTDIR [FLAGS]   TRIPLE: x86_64-w64-mingw32 or i686-w64-mingw32
# FLAGS: a user's flags (~/.R/Makevars.win), added after R's own on the compile and link lines.
set -eu
triple=$1
out=$2
user_flags=${3:-}
root=$(cd "$(dirname "$0")/../../.." && pwd)
src=$root/src
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx="$triple-g++"
cc="$triple-gcc"
warnings="-Wall -Wextra -Werror"
# As R compiles packages: the GNU dialect and no floating-point flags, so that the sources'
# own pragmas are what keeps contraction off, and i686 off x87 arithmetic.
cxxflags="-std=gnu++17 -O2 $warnings $user_flags"
ldflags="-static-libgcc -static-libstdc++"
# 32-bit x86: refuse the linker's quiet match of a decorated __stdcall symbol to an
# undecorated .def name, so that an entry point which is not cdecl fails the link.
case "$triple" in i686-*) ldflags="$ldflags -Wl,--disable-stdcall-fixup" ;; esac

"$cc" -O2 $warnings -shared -o "$out/R.dll" "$root/tests/native/windows/stand_in_r.c" \
  -Wl,--out-implib,"$out/libR.dll.a"

objects=$(sh "$root/tools/make-variable.sh" Makevars.win OBJECTS)
reference=$(sh "$root/tools/make-variable.sh" sources.mk VELTRUM_REFERENCE_OBJECTS)
# Relative to src/, where R's make runs.
cppflags=$(sh "$root/tools/make-variable.sh" Makevars.win PKG_CPPFLAGS)
for obj in $objects $reference; do
  mkdir -p "$out/obj/$(dirname "$obj")"
  stem=${obj%.o}
  if [ -f "$src/$stem.rc" ]; then
    "$triple-windres" -i "$src/$stem.rc" -o "$out/obj/$obj"
  else
    (cd "$src" && "$cxx" $cxxflags $cppflags -c "$stem.cpp" -o "$out/obj/$obj")
  fi
done
in_obj() { for obj in "$@"; do echo "$out/obj/$obj"; done; }

# The link as R's winshlib.mk spells it, in the build directory: the .def first, then the
# objects, then R and the package's own libraries, after Makevars.win's rule has made what
# they name.
pkg_libs=$(sh "$root/tools/make-variable.sh" Makevars.win PKG_LIBS)
MAKEFLAGS='' MAKELEVEL='' make -s -C "$out" -I "$src" -f "$src/Makevars.win" startup/crtfastmath.o
(cd "$out" && "$cxx" -shared $ldflags $user_flags -o veltrum.dll "$src/veltrum-win.def" \
  $(in_obj $objects) -L. -lR $pkg_libs -Wl,--out-implib,libveltrum.dll.a)

"$cc" -std=c99 -O2 $warnings -o "$out/dll_smoke.exe" "$root/tests/native/windows/dll_smoke.c"

golden="$root/tests/native/golden/check_golden.cpp"
includes="-I$src -I$root/inst/include -I$root/tests/native"
# Compiled with the user's flags, linked without them, so that the programs start in the
# floating-point state R starts in.
"$cxx" $cxxflags $includes -c "$golden" -o "$out/golden_dll.o"
"$cxx" $cxxflags $includes -DVELTRUM_GOLDEN_KERNELS=1 -c "$golden" -o "$out/golden_kernels.o"
"$cxx" -o "$out/golden_dll.exe" "$out/golden_dll.o" -L"$out" -lveltrum $ldflags
"$cxx" -o "$out/golden_kernels.exe" "$out/golden_kernels.o" \
  $(in_obj $objects $reference | grep -v "/resources/") -L"$out" -lR $ldflags
echo "built $out/veltrum.dll"
