#!/bin/sh
# Makes DIR a site library of links to every package of the system's site libraries but the
# PACKAGEs, and prints the R_LIBS_SITE that sees it in their place: R CMD check then runs the
# package as a user without those suggested packages would.
#   site-library-without.sh DIR PACKAGE ...
set -eu
dir=$1
shift
rm -rf "$dir" && mkdir -p "$dir"
for site in /usr/local/lib/R/site-library /usr/lib/R/site-library; do
  [ -d "$site" ] || continue
  for package in "$site"/*; do
    name=$(basename "$package")
    case " $* " in *" $name "*) continue ;; esac
    [ -e "$dir/$name" ] || ln -s "$package" "$dir/$name"
  done
done
echo "$dir:/usr/lib/R/library"
