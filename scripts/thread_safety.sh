#!/usr/bin/env bash
# The lock rules as clang checks them: every library source compiled by clang with -Wthread-safety, warnings
# as errors (a field that names its mutex with GUARDED_BY is only touched with that mutex held). Only the
# compiler's checks matter: no code is generated, nothing is archived or linked, no test is built.
#   scripts/thread_safety.sh            in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVO_BUILD_DIR:-build-clang}
ORVO_SETUP_NO_BUILD=1 scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DORVO_WERROR=ON \
  -DORVO_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/syntax_only.sh" >/dev/null
mapfile -t objects < <(ninja -C "$build" -t targets all | grep -oE '^CMakeFiles/orvo_[a-z]+\.dir/[^:]+\.o')
[ ${#objects[@]} -gt 0 ] || { echo "thread_safety.sh: no library sources found" >&2; exit 1; }
ninja -C "$build" -j"${ORVO_JOBS:-$(nproc)}" "${objects[@]}"
