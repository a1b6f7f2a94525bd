#!/usr/bin/env bash
# Sets up (packages, configure, build), starts the loopback test servers and runs every test through ctest.
#   scripts/test.sh                 normal build in build/
#   ORVO_SANITIZE=address,undefined scripts/test.sh   sanitizer build in build-asan/
#   ORVO_SANITIZE=thread ORVO_TEST_LABELS='common|core' scripts/test.sh
#   ORVO_TEST_EXCLUDE_LABELS=e2e scripts/test.sh      every test but the end-to-end ones
#   ORVO_TEST_EXCLUDE='<regex>' scripts/test.sh        every test whose name does not match
#   ORVO_TEST_ONLY='<regex>' scripts/test.sh           only the tests whose name matches
#   ORVO_GTEST_EXCLUDE='<pattern>:...' scripts/test.sh  GoogleTest cases left out (the sharded sanitizer runs)
#   ORVO_BUILD_ONLY=1 scripts/test.sh                 packages and build only (.ci/run builds ahead this way)
#   ORVO_TEST_SERVERS='apache apache_dav' scripts/test.sh   only those loopback servers start (the TSan run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build
# Line tables are enough for the tests' backtraces and sanitizer reports; full debug information would
# almost double the compile time.
extra=(-DORVO_WERROR=${ORVO_WERROR:-ON} "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# The sanitizer builds are optimised less: a third less compile time, and their reports stay as precise.
# clang builds them in half the time GCC takes, and checks the lock annotations (-Wthread-safety) on the way;
# their tests run in shards (tests/CMakeLists.txt says why).
sanitized=(-DORVO_WERROR=${ORVO_WERROR:-ON} "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Wthread-safety
  -DORVO_TEST_SHARD_SIZE=${ORVO_TEST_SHARD_SIZE:-12})
case "${ORVO_SANITIZE:-}" in
  "") extra+=(-DORVO_BUILD_BENCH=ON) ;;  # the benchmarks are built (not run), so that they keep building
  thread) build=build-tsan; extra=("${sanitized[@]}" -DORVO_SANITIZE=thread) ;;
  *) build=build-asan; extra=("${sanitized[@]}" -DORVO_SANITIZE="$ORVO_SANITIZE") ;;
esac
build=${ORVO_BUILD_DIR:-$build}

# Packages of the loopback servers the tests start.
export ORVO_TEST_PACKAGES="$(cat tests/servers/packages.txt 2>/dev/null | grep -v '^#' | xargs echo)"
scripts/setup.sh "$build" "${extra[@]}"
[ "${ORVO_BUILD_ONLY:-0}" = 1 ] && exit 0

export ORVO_TEST_TMP=$(mktemp -d /tmp/orvo-test.XXXXXX)
cleanup() {
  for s in "$root"/tests/servers/*.stop.sh; do [ -e "$s" ] && "$s" || true; done
  rm -rf "$ORVO_TEST_TMP"
}
trap cleanup EXIT
if [ -n "${ORVO_TEST_SERVERS:-}" ]; then
  # Only the servers named (the layers whose tests need no other, e.g. the TSan run of .ci/run).
  for name in $ORVO_TEST_SERVERS; do
    echo "test.sh: starting $name"
    "tests/servers/$name.start.sh"
  done
else
  # Swift (five Python servers) takes the longest to come up and shares nothing with the others (no account,
  # no TLS pair, ports of its own): it starts beside them.
  swift_pid=""
  if [ -e tests/servers/swift.start.sh ]; then
    echo "test.sh: starting swift (beside the others)"
    tests/servers/swift.start.sh >"$ORVO_TEST_TMP/swift.start.log" 2>&1 &
    swift_pid=$!
  fi
  for s in tests/servers/*.start.sh; do
    [ -e "$s" ] && [ "$s" != tests/servers/swift.start.sh ] || continue
    echo "test.sh: starting $(basename "$s" .start.sh)"
    "$s"
  done
  if [ -n "$swift_pid" ] && ! wait "$swift_pid"; then
    cat "$ORVO_TEST_TMP/swift.start.log" >&2
    exit 1
  fi
  cat "$ORVO_TEST_TMP/swift.start.log"
fi
[ -f "$ORVO_TEST_TMP/servers.env" ] && set -a && . "$ORVO_TEST_TMP/servers.env" && set +a

if [ "${ORVO_SANITIZE:-}" = thread ]; then export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"; fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
[ -n "${ORVO_GTEST_EXCLUDE:-}" ] && export GTEST_FILTER="-$ORVO_GTEST_EXCLUDE"
labels=()
[ -n "${ORVO_TEST_LABELS:-}" ] && labels+=(-L "$ORVO_TEST_LABELS")
[ -n "${ORVO_TEST_EXCLUDE_LABELS:-}" ] && labels+=(-LE "$ORVO_TEST_EXCLUDE_LABELS")
[ -n "${ORVO_TEST_EXCLUDE:-}" ] && labels+=(-E "$ORVO_TEST_EXCLUDE")
[ -n "${ORVO_TEST_ONLY:-}" ] && labels+=(-R "$ORVO_TEST_ONLY")
cd "$build"
# Most tests wait on a loopback server or a timer rather than compute: run a few more than the cores, and the
# end-to-end scripts (which wait longer still) beside them, each pool with its own slots (tests/CMakeLists.txt).
jobs=${ORVO_JOBS:-$(($(nproc) + 2))}
e2e_jobs=${ORVO_E2E_JOBS:-4}
cat >resources.json <<EOF
{"version": {"major": 1, "minor": 0},
 "local": [{"slots": [{"id": "0", "slots": $jobs}], "e2e": [{"id": "0", "slots": $e2e_jobs}]}]}
EOF
rc=0
ctest --output-on-failure -j"$((jobs + e2e_jobs))" --resource-spec-file resources.json "${labels[@]}" || rc=$?
if [ "$rc" != 0 ]; then
  # The failures' own last words again at the end, where a log cut to its tail still shows them.
  log=Testing/Temporary/LastTest.log
  while IFS=: read -r n name; do
    echo "==== the end of what $name printed"
    awk -v n="$n" '$0 ~ "^" n "/[0-9]+ Testing: " { on = 1 } on && /^<end of output>$/ { exit } on' "$log" | tail -n 15
  done <Testing/Temporary/LastTestsFailed.log
  exit "$rc"
fi
