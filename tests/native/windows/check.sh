#!/bin/sh
# make windows: cross-builds veltrum.dll for 64-bit and 32-bit Windows, reads both back, and
# runs the smoke test and the golden table under Wine, the 32-bit builds only where a 32-bit
# Wine is installed. A third 64-bit build adds -ffast-math to the compile and link lines, as a
# user's Makevars.win may: it must give the same bits and link no fast-math start-up code.
#   check.sh OUTDIR [TARBALL]   TARBALL: the built package, which must ship the Windows files
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
status=0

if [ $# -gt 1 ]; then
  for file in src/Makevars.win src/sources.mk src/veltrum-win.def src/resources/version.rc \
    inst/include/veltrum.h; do
    tar -tzf "$2" | grep -qx "veltrum/$file" || { echo "FAILED: $2 lacks $file" >&2; status=1; }
  done
fi

fast=x86_64-w64-mingw32-fast-math
for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
  sh "$here/cross_build.sh" "$triple" "$out/$triple"
done
sh "$here/cross_build.sh" x86_64-w64-mingw32 "$out/$fast" -ffast-math
# Nothing of ours runs when the DLL loads: no static constructors in our objects, and no
# fast-math start-up code (set_fast_math) linked in.
for dir in x86_64-w64-mingw32 i686-w64-mingw32 $fast; do
  triple=${dir%-fast-math}
  cp "$root/tests/native/golden/lambda_bits.txt" "$out/$dir/"
  for obj in $(find "$out/$dir/obj" -name '*.o'); do
    if "$triple-objdump" -h "$obj" | grep -Eq '\.ctors|\.init_array|\.CRT\$X'; then
      echo "FAILED: $obj has a constructor section" >&2
      status=1
    fi
  done
  if "$triple-nm" "$out/$dir/veltrum.dll" | grep -qw set_fast_math; then
    echo "FAILED: $out/$dir/veltrum.dll links the fast-math start-up code (crtfastmath.o)" >&2
    status=1
  fi
done
/usr/bin/python3 "$here/check_dll.py" "$root/src" \
  "$out/x86_64-w64-mingw32/veltrum.dll" "$out/i686-w64-mingw32/veltrum.dll" || status=1

# Headless, quiet, and in a prefix of our own, outside the source tree: a prefix holds a
# link to / (drive Z:), which R CMD build, copying the tree, would follow.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/veltrum-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT

# Runs a program in its own folder, beside veltrum.dll and R.dll, and passes it only on its
# own closing line: Wine that cannot run a program may still exit with 0.
run() {
  wine=$1 dir=$2 label=$3
  shift 3
  log="$dir/$label.log"
  (cd "$dir" && timeout 120 "$wine" "$@" >"$log" 2>&1) || true
  if grep -Eq "^[a-z0-9_ ()-]+: [0-9]+ passed, 0 failed" "$log"; then
    echo "wine $label: $(tail -n 1 "$log")"
  else
    echo "FAILED: wine $label" >&2
    cat "$log" >&2
    status=1
  fi
}

wine64=/usr/lib/wine/wine64
dir="$out/x86_64-w64-mingw32"
run "$wine64" "$dir" smoke-64 ./dll_smoke.exe
run "$wine64" "$dir" golden-64-dll ./golden_dll.exe lambda_bits.txt x86_64-dll
run "$wine64" "$dir" golden-64-kernels ./golden_kernels.exe lambda_bits.txt x86_64-kernels
dir="$out/$fast"
run "$wine64" "$dir" golden-64-fast-math-dll ./golden_dll.exe lambda_bits.txt x86_64-fast-math-dll
run "$wine64" "$dir" golden-64-fast-math-kernels ./golden_kernels.exe lambda_bits.txt \
  x86_64-fast-math-kernels

# Debian's wine32 puts the 32-bit loader here; a 64-bit-only Wine cannot run i686 programs.
wine32=/usr/lib/wine/wine
if [ -x "$wine32" ]; then
  dir="$out/i686-w64-mingw32"
  run "$wine32" "$dir" smoke-32 ./dll_smoke.exe
  run "$wine32" "$dir" golden-32-dll ./golden_dll.exe lambda_bits.txt i686-dll
  run "$wine32" "$dir" golden-32-kernels ./golden_kernels.exe lambda_bits.txt i686-kernels
else
  echo "i686: built and read back; not run, as there is no 32-bit Wine ($wine32)"
fi
[ $status -eq 0 ] && echo "windows: the DLLs checked, the fast-math build too"
exit $status
