#!/bin/sh
# Compiler launcher of the clang check of scripts/test (build-fuzz-check): runs only the
# compiler's front end (preprocessing, parsing, template instantiation, constant evaluation:
# where a compiler refuses a source) and leaves an empty object behind, so that ninja takes
# the source as checked until it or a header it includes changes (the dependency file is
# still written). Nothing built with it is linked.
out=
prev=
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
