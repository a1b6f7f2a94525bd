#!/usr/bin/env bash
# The reply parsers' libFuzzer targets (fuzz/*.cpp) under AddressSanitizer and UndefinedBehaviorSanitizer:
# builds them in a tree of their own (clang, -DORVO_FUZZ=ON, only the libraries they link), then runs each
# for ORVO_FUZZ_SECONDS (25) from its seeds (fuzz/seeds/<target>/, replies of the tests' fakes) in a scratch
# corpus, so the seeds stay as they are, from a fixed random seed (ORVO_FUZZ_SEED). A fault, a leak, a hang
# (10 s on one input) or a failed check ends the run with the target's report; the input is kept beside the
# scratch corpus, named in the report.
#   ORVO_FUZZ_BUILD_ONLY=1 scripts/fuzz.sh   builds only (ORVO_FUZZ_BUILD names the tree: build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
ORVO_SETUP_NO_BUILD=1 scripts/setup.sh
build=${ORVO_FUZZ_BUILD:-build-fuzz}
seconds=${ORVO_FUZZ_SECONDS:-25}
# A fixed seed: every run draws the same inputs in the same order, so a slower machine tries a part of what a
# faster one tried, and a fault found once is found again. ORVO_FUZZ_SEED=0 draws at random (longer runs).
seed=${ORVO_FUZZ_SEED:-1}
targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DORVO_WERROR=ON -DORVO_FUZZ=ON -DORVO_SANITIZE=address,undefined \
    -DORVO_BUILD_TESTS=OFF >/dev/null
fi
build_args=()
for t in "${targets[@]}"; do build_args+=(--target "$t"); done
cmake --build "$build" -j"${ORVO_JOBS:-$(nproc)}" "${build_args[@]}"
[ "${ORVO_FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

work=$(mktemp -d /tmp/orvo-fuzz.XXXXXX)
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp fuzz/seeds/"$t"/* "$work/$t/"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$t-" \
    -print_final_stats=1 "$work/$t" >"$work/$t.log" 2>&1; then
    echo "fuzz.sh: $t found a fault (the input: $work/$t-*):"
    tail -n 80 "$work/$t.log"
    exit 1
  fi
  echo "fuzz.sh: $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs, no fault"
done
rm -rf "$work"
