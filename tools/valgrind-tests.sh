#!/bin/sh
# The R tests under valgrind, one R process a test file, JOBS of them side by side: valgrind
# runs each process on one core, so one process for all the files would leave the other cores
# idle. Each file's report is printed whole once every file has run; any failure fails the run.
#   valgrind-tests.sh JOBS OUTDIR VALGRIND_OPTIONS
set -eu
if [ "${1:-}" = --file ]; then
  # xargs puts the file last: --file OUTDIR VALGRIND_OPTIONS FILE.
  name=$(basename "$4" .R | sed 's/^test-//')
  if R -d "valgrind $3" --vanilla --slave -e "testthat::test_dir('tests/testthat', package = 'veltrum', load_package = 'installed', stop_on_failure = TRUE, reporter = 'summary', filter = '^$name\$')" \
    >"$2/$name.log" 2>&1; then
    echo ok >"$2/$name.status"
  else
    echo failed >"$2/$name.status"
  fi
  exit 0
fi

jobs=$1
out=$2
options=$3
rm -rf "$out" && mkdir -p "$out"
# The largest files first, so that the last to start is a short one.
ls -S tests/testthat/test-*.R | xargs -P "$jobs" -n 1 sh "$0" --file "$out" "$options"

status=0
for log in "$out"/*.log; do
  name=$(basename "$log" .log)
  echo "== $name: $(cat "$out/$name.status")"
  cat "$log"
  if [ "$(cat "$out/$name.status")" != ok ]; then status=1; fi
done
exit $status
