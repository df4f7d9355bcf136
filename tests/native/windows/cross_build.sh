#!/bin/sh
# Cross-builds veltrum.dll for one Windows target from the package's own sources, object
# list (src/Makevars.win), export list (src/veltrum-win.def) and version record, linked
# against a stand-in import library for R.dll. Also builds the programs that test it: the
# smoke test that loads it by name, and the golden table's checker, once against the DLL and
# once linked with the objects themselves so that it reaches every kernel.
#   cross_build.sh TRIPLE OUTDIR [x87]   TRIPLE: x86_64-w64-mingw32 or i686-w64-mingw32
#   x87: on i686, the compiler's default x87 arithmetic instead of SSE2
set -eu
triple=$1
out=$2
math=${3:-sse2}
root=$(cd "$(dirname "$0")/../../.." && pwd)
src=$root/src
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx="$triple-g++"
cc="$triple-gcc"
warnings="-Wall -Wextra -Werror"
# The GNU dialect, as R compiles packages; the flag only doubles the sources' own pragma.
cxxflags="-std=gnu++17 -O2 $warnings -ffp-contract=off"
ldflags="-static-libgcc -static-libstdc++"
# 32-bit x86: refuse the linker's quiet match of a decorated __stdcall symbol to an
# undecorated .def name, so that an entry point which is not cdecl fails the link.
case "$triple" in i686-*) ldflags="$ldflags -Wl,--disable-stdcall-fixup" ;; esac
# On i686 the compiler's default is x87 arithmetic, which keeps intermediates in 80 bits and
# rounds them to double only when they are stored. R's own 32-bit Windows builds compiled
# with SSE2 arithmetic, which rounds every operation to double as x86-64 does.
case "$triple-$math" in i686-*-sse2) cxxflags="$cxxflags -msse2 -mfpmath=sse" ;; esac

"$cc" -O2 $warnings -shared -o "$out/R.dll" "$root/tests/native/windows/stand_in_r.c" \
  -Wl,--out-implib,"$out/libR.dll.a"

objects=$(sed -n '/^OBJECTS *=/,/^[^ ]/p' "$src/Makevars.win" | tr ' \\' '\n\n' | grep '\.o$')
linked=""
for obj in $objects; do
  mkdir -p "$out/obj/$(dirname "$obj")"
  stem=${obj%.o}
  if [ -f "$src/$stem.rc" ]; then
    "$triple-windres" -i "$src/$stem.rc" -o "$out/obj/$obj"
  else
    "$cxx" $cxxflags -c "$src/$stem.cpp" -o "$out/obj/$obj"
  fi
  linked="$linked $out/obj/$obj"
done

# The link as R's winshlib.mk spells it: the .def first, then the objects, then R.
"$cxx" -shared $ldflags -o "$out/veltrum.dll" "$src/veltrum-win.def" $linked \
  -L"$out" -lR -Wl,--out-implib,"$out/libveltrum.dll.a"

"$cc" -std=c99 -O2 $warnings -o "$out/dll_smoke.exe" "$root/tests/native/windows/dll_smoke.c"

golden="$root/tests/native/golden/check_golden.cpp"
"$cxx" $cxxflags -I"$src" -o "$out/golden_dll.exe" "$golden" -L"$out" -lveltrum $ldflags
"$cxx" $cxxflags -I"$src" -DVELTRUM_GOLDEN_KERNELS=1 -o "$out/golden_kernels.exe" "$golden" \
  $(echo "$linked" | tr ' ' '\n' | grep -v "/resources/") $ldflags
echo "built $out/veltrum.dll"
