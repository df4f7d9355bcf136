#!/bin/sh
# The library built as R builds a package, once per compiler and set of user flags, and held to
# the same bits in every build. Each cell is a copy of src/ and inst/include/, configured and
# built by R CMD SHLIB with a user Makevars that names the compiler and adds the flags after R's own, on the
# compile line and on the link line (where a user's LDFLAGS, or flags inside the compiler
# command, put them). Then, per cell:
#   fused      fused multiply-adds in the library's objects (there must be none);
#   golden     the golden table through the entry points and every kernel, bit for bit (the
#              literal kernels, which the library does not carry, built with the checkers);
#   corpus     the fuzz corpus replayed: every kernel and the entry points against the literal
#              kernel, bit for bit;
#   fp state   loading the shared library leaves the floating-point control state as it was;
#   exports    the five entry points only, nothing of ours or of the compiler's run at load.
# The checkers are built as CMake describes them, with the cell's compiler (for another
# architecture, through tools/cmake/linux-cross.cmake) and flags, against the cell's objects.
#   run.sh PLATFORM OUTDIR    JOBS cells at a time. PLATFORM: x86-64, or one of the cross
#                             architectures of tools/cross-archs.txt (Debian's names), which
#                             are cross-built and run under qemu-user
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
cross_archs=$root/tools/cross-archs.txt

usage() {
  echo "usage: run.sh x86-64|$(sed -n 's/^\([a-z0-9_]*\) .*/\1/p' "$cross_archs" | paste -sd '|') OUTDIR" >&2
  exit 2
}

# The triple and qemu-user's name of a cross architecture, from the table, or nothing.
cross_settings() { awk -v arch="$1" '$1 == arch {print $2, $3}' "$cross_archs"; }

platform_settings() {
  triple="" qemu="" compilers=""
  if [ "$1" != x86-64 ]; then
    # shellcheck disable=SC2046
    set -- "$1" $(cross_settings "$1")
    [ $# -eq 3 ] || usage
    triple=$2 qemu=$3
  fi
  case "$1" in
    x86-64)
      # -O3 -march=native is the usual ~/.R/Makevars; this CPU's native has FMA.
      compilers='g++
clang++'
      flag_sets='-O0
-O2
-O3 -march=native
-O2 -mfma -ffp-contract=fast
-O2 -ffast-math
-Ofast -march=native'
      ;;
    aarch64)
      # R on Linux builds with g++, R on Apple silicon with clang; every aarch64 has FMA.
      flag_sets='-O0
-O2
-O3 -mcpu=neoverse-n1
-O2 -ffp-contract=fast
-O2 -ffast-math
-Ofast -mcpu=neoverse-n1'
      ;;
    # The other architectures Debian builds R for. Each has the default, the flags that let
    # the compiler fuse (a CPU with fused instructions, -ffp-contract=fast) and -ffast-math;
    # -O0 and -O3 change nothing there that the x86-64 and aarch64 cells do not show.
    ppc64el)
      # POWER8, the baseline, has VSX and fused forms; POWER9 adds more of them.
      flag_sets='-O2
-O2 -mcpu=power9 -ffp-contract=fast
-Ofast -mcpu=power9'
      ;;
    s390x)
      # Big-endian. The baseline keeps doubles in the floating-point registers, z14 in the
      # vector registers: the barrier has a form for each.
      flag_sets='-O2
-O2 -ffp-contract=fast
-O2 -march=z14 -ffp-contract=fast
-Ofast -march=z14'
      ;;
    armhf)
      # Debian's armhf baseline (VFPv3) has no fused multiply-add; VFPv4 has.
      flag_sets='-O2
-O2 -mfpu=neon-vfpv4 -ffp-contract=fast
-Ofast -mfpu=neon-vfpv4'
      ;;
    i386)
      # GCC's baseline computes in x87, which the sources switch to SSE2; clang has no such
      # switch, so its cells add -msse2 to the compiler, where the sources demand it.
      compilers='i686-linux-gnu-g++
clang++ --target=i686-linux-gnu -msse2'
      flag_sets='-O2
-O2 -march=haswell -ffp-contract=fast
-Ofast -march=haswell'
      ;;
    riscv64)
      flag_sets='-O2
-O2 -ffp-contract=fast
-Ofast'
      ;;
    *)
      echo "run.sh: no flag sets for $1" >&2
      exit 2
      ;;
  esac
  if [ -n "$triple" ]; then
    # clang builds against the cross g++'s headers and libraries.
    [ -n "$compilers" ] || compilers="$triple-g++
clang++ --target=$triple"
    objdump=$triple-objdump
    runner="qemu-$qemu -L /usr/$triple"
  else
    objdump=objdump runner=""
  fi
}

# "COMPILER|FLAGS" as the table shows it, and as a directory name.
cell_label() { echo "$1" | sed 's/ --target=[^ |]*//; s/|/ /'; }
cell_name() { echo "$1" | sed 's/ -/_/g; s/[ =]/-/g; s/+/x/g'; }

# cell PLATFORM OUTDIR "COMPILER|FLAGS": builds and checks one cell, and writes its row of
# the table to OUTDIR/NAME/row.
cell() {
  platform=$1 out=$2
  platform_settings "$platform"
  cxx=${3%%|*} flags=${3#*|}
  label=$(cell_label "$3")
  name=$(cell_name "$label")
  dir=$out/$name
  native=$root/tests/native
  r_home=$(R RHOME)

  rm -rf "$dir"
  mkdir -p "$dir/inst"
  cp -R "$root/src" "$dir/src"
  cp -R "$root/inst/include" "$dir/inst/include"
  (cd "$dir" && sh "$root/cleanup" && sh "$root/configure")
  {
    echo "CXX17 = $cxx"
    echo "CXX17FLAGS += $flags -Wall -Wextra"
    echo "LDFLAGS += $flags"
    # No R for this architecture here: R_chk_calloc and R_chk_free come from the loader.
    [ "$platform" = x86-64 ] || echo "LIBR ="
  } >"$dir/user.mk"
  row() { echo "| \`$label\` | $* |" >"$dir/row"; }

  # As R CMD INSTALL calls it: the top-level sources, and Makevars says what the objects are.
  if ! (cd "$dir/src" && R_MAKEVARS_USER="$dir/user.mk" MAKEFLAGS='' R CMD SHLIB -o veltrum.so \
    ./*.cpp) >"$dir/build.log" 2>&1; then
    row "**FAILED to build: $dir/build.log** | | | | | FAILED"
    return 0
  fi
  objects=$(find "$dir/src" -name '*.o' ! -path '*/startup/*' | sort)
  status=ok

  # shellcheck disable=SC2086
  count=$(OBJDUMP=$objdump sh "$native/check_no_fma.sh" $objects 2>/dev/null | sed -n 's/ fused.*//p')
  if [ "$count" -eq 0 ]; then fused_cell=0; else fused_cell="**$count**" status=FAILED; fi

  # The checkers as CMake describes them, with the cell's compiler and flags (R's own first,
  # as R compiles), linked with R's objects of the library; CMake's link keeps the fast-math
  # start-up code out, so that they start in the state R starts in.
  compiler=${cxx%% *}
  extra=$(echo "$cxx" | sed 's/^[^ ]*//; s/ --target=[^ ]*//')
  if [ -n "$triple" ]; then
    clang=OFF
    case "$compiler" in clang*) clang=ON ;; esac
    toolchain="-DCMAKE_TOOLCHAIN_FILE=$root/tools/cmake/linux-cross.cmake -DVELTRUM_TRIPLE=$triple
      -DVELTRUM_CLANG=$clang"
  else
    toolchain="-DCMAKE_CXX_COMPILER=$compiler -DCMAKE_C_COMPILER=$(echo "$compiler" | sed 's/clang++/clang/; s/g++/gcc/')"
  fi
  checkers=$dir/checkers/tests/native
  # shellcheck disable=SC2086
  if ! {
    cmake -S "$root" -B "$dir/checkers" $toolchain -DCMAKE_BUILD_TYPE=None \
      -DCMAKE_CXX_FLAGS="$(R CMD config CXX17FLAGS)$extra $flags" \
      -DVELTRUM_LIBRARY_OBJECTS="$(echo $objects | tr ' ' ';')" -DVELTRUM_WERROR=OFF \
      -DVELTRUM_FP_FLAGS=OFF -DVELTRUM_BENCH=OFF &&
      cmake --build "$dir/checkers" --target veltrum_golden_check var_fuzz_replay cor_fuzz_replay \
        veltrum_fp_state
  } >"$dir/checkers.log" 2>&1; then
    row "$fused_cell | **checkers did not build: $dir/checkers.log** | | | | FAILED"
    return 0
  fi

  if $runner "$checkers/veltrum_golden_check" "$native/golden/lambda_bits.txt" "$name" >"$dir/golden.log" 2>&1; then
    golden=$(tail -n 1 "$dir/golden.log" | sed "s/^$name: //")
  else
    golden="**$(tail -n 1 "$dir/golden.log" | sed "s/^$name: //")**" status=FAILED
  fi
  # Through which kernels, and which this CPU skipped.
  golden="$golden; $(sed -n "s/^$name: kernels //p" "$dir/golden.log")"

  replayed=0 corpus=""
  for t in var cor; do
    if $runner "$checkers/${t}_fuzz_replay" "$root/tests/fuzz/corpus/$t" >"$dir/$t-corpus.log" 2>&1; then
      replayed=$((replayed + $(sed -n 's/^\([0-9]*\) inputs replayed$/\1/p' "$dir/$t-corpus.log")))
    else
      first=$(grep -m 1 -E 'differs|did not' "$dir/$t-corpus.log" | sed 's/: expected.*//' || true)
      corpus="$corpus**$t: ${first:-crashed}** " status=FAILED
    fi
  done
  [ -n "$corpus" ] || corpus="$replayed inputs, all equal"

  # R's own library is loaded before ours, as R has it loaded: only our load is measured.
  if [ "$platform" = x86-64 ]; then
    fp_check="env LD_LIBRARY_PATH=$r_home/lib $checkers/veltrum_fp_state $dir/src/veltrum.so $r_home/lib/libR.so"
  else
    fp_check="$runner $checkers/veltrum_fp_state $dir/src/veltrum.so"
  fi
  if $fp_check >"$dir/fp_state.log" 2>&1; then
    fp_state="yes"
  else
    fp_state="**no: $(grep -m 1 -E 'before loading|cannot' "$dir/fp_state.log" || true)**" status=FAILED
  fi

  # shellcheck disable=SC2086
  if sh "$native/check_exports.sh" "$dir/src/veltrum.so" $objects >"$dir/exports.log" 2>&1; then
    exports="ok"
  else
    exports="**$(grep -m 1 FAILED "$dir/exports.log" | sed 's/^FAILED: //')**" status=FAILED
  fi

  # Warnings from our own files (R's -D_FORTIFY_SOURCE at -O0 draws one from the C library).
  warnings=$(grep -E '^[^/ ][^ ]*:[0-9]+:[0-9]+: warning:' "$dir/build.log" | head -n 1 || true)
  [ -z "$warnings" ] || exports="$exports; **warning: $warnings**" status=FAILED

  row "$fused_cell | $golden | $corpus | $fp_state | $exports | $status"
}

if [ "${1:-}" = --cell ]; then
  shift
  cell "$@"
  exit 0
fi

platform=${1:-}
platform_settings "$platform"
mkdir -p "$2"
out=$(cd "$2" && pwd)

echo "$compilers" | while read -r cxx; do
  echo "$flag_sets" | while read -r flags; do echo "$cxx|$flags"; done
done >"$out/cells"
tr '\n' '\0' <"$out/cells" | xargs -0 -P "${JOBS:-2}" -n 1 sh "$0" --cell "$platform" "$out"

echo "| $platform cell | fused instructions | golden table | fuzz corpus | FP state unchanged | exports | verdict |"
echo "|---|---|---|---|---|---|---|"
status=0
while read -r line; do
  label=$(cell_label "$line")
  name=$(cell_name "$label")
  if [ -f "$out/$name/row" ]; then
    cat "$out/$name/row"
    grep -q 'FAILED' "$out/$name/row" && status=1
  else
    echo "| \`$label\` | **no result** | | | | | FAILED |"
    status=1
  fi
done <"$out/cells"
[ $status -eq 0 ] && echo "$platform: no fused multiply-add, the golden bits and the corpus's in every cell, and loading changes no FP state"
exit $status
