#!/bin/sh
# make windows: cross-builds veltrum.dll for 64-bit and 32-bit Windows, reads both back, and
# runs the smoke test and the golden table under Wine, the 32-bit builds only where a 32-bit
# Wine is installed. A third 64-bit build adds -ffast-math to the compile and link lines, as a
# user's Makevars.win may: it must give the same bits and link no fast-math start-up code.
# Those three are CMake's; given the tarball, a fourth is made from it as R makes it on
# Windows, through src/Makevars.win, whose rules write the .def, the version header and the
# fast-math stub there, and R's own winshlib.mk, with -ffast-math too.
#   check.sh OUTDIR [TARBALL]   TARBALL: the built package, which must ship the Windows files
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
status=0

if [ $# -gt 1 ]; then
  shipped=$(tar -tzf "$2")
  for file in DESCRIPTION src/Makevars.win src/sources.mk src/write_build_file.sh \
    src/interface/exports.txt src/resources/version.rc inst/include/veltrum.h; do
    echo "$shipped" | grep -qx "veltrum/$file" || { echo "FAILED: $2 lacks $file" >&2; status=1; }
  done
  # What the build writes must be written there, never shipped stale.
  for file in src/veltrum-win.def src/resources/version.h src/interface/veltrum.map \
    src/startup/crtfastmath.o; do
    if echo "$shipped" | grep -qx "veltrum/$file"; then echo "FAILED: $2 ships $file" >&2; status=1; fi
  done
fi

# Each DLL and the programs that test it, as CMake describes them, for the triple's toolchain
# (tools/cmake/mingw.cmake), in OUTDIR/NAME/bin: the DLL as R's toolchain links it, with the
# package's .def, version record and a stand-in for R.dll, and no floating-point flags but
# FLAGS; the smoke test that loads it by name, the golden table through its exports, and the
# golden checker over every kernel.
#   build NAME TRIPLE [FLAGS]
build() {
  dir=$out/$1
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw.cmake" \
    -DVELTRUM_TRIPLE="$2" -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS=-O2 \
    -DCMAKE_CXX_FLAGS="-O2 ${3:-}" -DVELTRUM_FP_FLAGS=OFF -DVELTRUM_BENCH=OFF >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "${JOBS:-2}" --target veltrum veltrum_dll_smoke veltrum_golden_dll \
      veltrum_golden_check >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
  cp "$root/tests/native/golden/lambda_bits.txt" "$dir/bin/"
  echo "built $dir/bin/veltrum.dll"
}
fast=x86_64-w64-mingw32-fast-math
build x86_64-w64-mingw32 x86_64-w64-mingw32
build i686-w64-mingw32 i686-w64-mingw32
build $fast x86_64-w64-mingw32 -ffast-math

# Nothing of ours runs when the DLL loads: no static constructors in our objects, and no
# fast-math start-up code (set_fast_math) linked in.
for name in x86_64-w64-mingw32 i686-w64-mingw32 $fast; do
  triple=${name%-fast-math}
  for obj in $(find "$out/$name/CMakeFiles/veltrum_objects.dir" -name '*.obj'); do
    if "$triple-objdump" -h "$obj" | grep -Eq '\.ctors|\.init_array|\.CRT\$X'; then
      echo "FAILED: $obj has a constructor section" >&2
      status=1
    fi
  done
  if "$triple-nm" "$out/$name/bin/veltrum.dll" | grep -qw set_fast_math; then
    echo "FAILED: $out/$name/bin/veltrum.dll links the fast-math start-up code (crtfastmath.o)" >&2
    status=1
  fi
done

# The DLL as R CMD INSTALL makes it on Windows, from the tarball's src/: the stand-in for R's
# Makeconf (r_makeconf.mk), then src/Makevars.win and R's winshlib.mk, linked against the
# stand-in R.dll; beside it the golden table's program, which loads it by name.
r_make_dll=""
if [ $# -gt 1 ]; then
  r_make=$out/r-make-x86_64-fast-math
  rm -rf "$r_make" && mkdir -p "$r_make/bin"
  tar -xzf "$2" -C "$r_make"
  dir=$out/x86_64-w64-mingw32/bin
  if (cd "$r_make/veltrum/src" && MAKEFLAGS='' make -j "${JOBS:-2}" -f "$here/r_makeconf.mk" \
    -f Makevars.win -f "$(Rscript -e 'cat(R.home("share"))')/make/winshlib.mk" \
    SHLIB=veltrum.dll BINPREF=x86_64-w64-mingw32- R_DLL_DIR="$dir" USER_FLAGS=-ffast-math) \
    >"$r_make.log" 2>&1; then
    r_make_dll=$r_make/bin/veltrum.dll
    cp "$r_make/veltrum/src/veltrum.dll" "$r_make_dll"
    cp "$dir/R.dll" "$dir/veltrum_golden_dll.exe" "$dir/lambda_bits.txt" "$r_make/bin/"
    echo "built $r_make_dll, as R's make on Windows links it"
    if x86_64-w64-mingw32-nm "$r_make_dll" | grep -qw set_fast_math; then
      echo "FAILED: $r_make_dll links the fast-math start-up code (crtfastmath.o)" >&2
      status=1
    fi
  else
    echo "FAILED: src/Makevars.win under R's winshlib.mk:" >&2
    cat "$r_make.log" >&2
    status=1
  fi
fi

# shellcheck disable=SC2086
/usr/bin/python3 "$here/check_dll.py" "$root" "$out/x86_64-w64-mingw32/bin/veltrum.dll" \
  "$out/i686-w64-mingw32/bin/veltrum.dll" $r_make_dll || status=1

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
dir="$out/x86_64-w64-mingw32/bin"
run "$wine64" "$dir" smoke-64 ./veltrum_dll_smoke.exe
run "$wine64" "$dir" golden-64-dll ./veltrum_golden_dll.exe lambda_bits.txt x86_64-dll
run "$wine64" "$dir" golden-64-kernels ./veltrum_golden_check.exe lambda_bits.txt x86_64-kernels
dir="$out/$fast/bin"
run "$wine64" "$dir" golden-64-fast-math-dll ./veltrum_golden_dll.exe lambda_bits.txt \
  x86_64-fast-math-dll
run "$wine64" "$dir" golden-64-fast-math-kernels ./veltrum_golden_check.exe lambda_bits.txt \
  x86_64-fast-math-kernels
if [ -n "$r_make_dll" ]; then
  run "$wine64" "$(dirname "$r_make_dll")" golden-64-r-make-fast-math-dll ./veltrum_golden_dll.exe \
    lambda_bits.txt x86_64-r-make-fast-math-dll
fi

# Debian's wine32 puts the 32-bit loader here; a 64-bit-only Wine cannot run i686 programs.
wine32=/usr/lib/wine/wine
if [ -x "$wine32" ]; then
  dir="$out/i686-w64-mingw32/bin"
  run "$wine32" "$dir" smoke-32 ./veltrum_dll_smoke.exe
  run "$wine32" "$dir" golden-32-dll ./veltrum_golden_dll.exe lambda_bits.txt i686-dll
  run "$wine32" "$dir" golden-32-kernels ./veltrum_golden_check.exe lambda_bits.txt i686-kernels
else
  echo "i686: built and read back; not run, as there is no 32-bit Wine ($wine32)"
fi
[ $status -eq 0 ] && echo "windows: the DLLs checked, the fast-math builds and the one R's make links too"
exit $status
