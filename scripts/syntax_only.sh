#!/usr/bin/env bash
# Compiler launcher of the lock check (scripts/thread_safety.sh): the compiler's checks without code
# generation. The object it was asked for is left empty, so the build tool sees the step done.
set -euo pipefail
out=""
prev=""
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
"$@" -fsyntax-only
[ -n "$out" ] && : >"$out"
