#!/bin/sh
# The library's C++ sources, one a line, relative to src/: the objects that src/Makevars.in
# lists, the one place where the list is written. Scripts that build the library by hand read
# it from here.
#   library-sources.sh
set -eu
src=$(cd "$(dirname "$0")/../src" && pwd)
sed -n '/^OBJECTS *=/,/^[^ ]/p' "$src/Makevars.in" | tr ' \\' '\n\n' | grep '\.o$' |
  sed 's/\.o$/.cpp/'
