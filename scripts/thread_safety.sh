#!/usr/bin/env bash
# The lock rules as clang checks them: the libraries built with clang and -Wthread-safety, warnings as errors
# (a field that names its mutex with GUARDED_BY is only touched with that mutex held). Nothing is linked, no
# test is built or run; unoptimised and without debug information, since only the compiler's checks matter.
#   scripts/thread_safety.sh            in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVO_BUILD_DIR:-build-clang}
ORVO_SETUP_NO_BUILD=1 scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DORVO_WERROR=ON \
  -DORVO_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -O0 -g0" >/dev/null
cmake --build "$build" -j"${ORVO_JOBS:-$(nproc)}" --target orvo_platform orvo_common orvo_connections orvo_kvfs \
  orvo_core orvo_mount orvo_frontend orvo_installer
