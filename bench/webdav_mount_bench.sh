#!/usr/bin/env bash
# Times, on a WebDAV drive mounted from the loopback Apache (the end-to-end tests' set-up, tests/e2e/lib.sh):
#   - rm -rf of a folder of N uploaded one-byte files (the deletions only queue locally),
#   - a cold sequential read of a SIZE_MIB file that only the server holds, beside curl's GET of it,
#   - the first 4 KiB of that file after a fresh mount.
# Each figure is the median of RUNS runs. Run by hand, never from ctest:
#   ORVO=build/orvo [FILES=2000] [SIZE_MIB=256] [RUNS=3] bench/webdav_mount_bench.sh
# Without ORVO_DAV_APACHE_URL in the environment the script starts its own Apache (ORVO_E2E_DAV_PORT).
set -euo pipefail
FILES=${FILES:-2000}
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}
: "${ORVO:?set ORVO to the orvo program}"
. "$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/lib.sh"

secs() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Waits until the drive has sent every queued change (the daemon's database has no pending row).
drained() {
  local db
  for _ in $(seq 1200); do
    db=$(find "$T/home" -name orvo_files.db 2>/dev/null | head -1)
    [ -n "$db" ] && [ "$(sqlite3 "file:$db?mode=ro" \
      "select count(*) from FILES where dirty > 0 or operation <> ''" 2>/dev/null || echo 1)" = 0 ] && return 0
    sleep 0.2
  done
  fail "the drive did not send its changes within 240 s"
}

rm_times=() read_times=() curl_times=() first_times=()
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$SERVER/big.bin"
for run in $(seq "$RUNS"); do
  start
  mkdir "$M/many$run"
  for i in $(seq "$FILES"); do printf x > "$M/many$run/f$i"; done
  drained
  s=$(secs); rm -rf "$M/many$run"; e=$(secs)
  rm_times+=("$(elapsed "$s" "$e")")
  drained
  [ -e "$SERVER/many$run" ] && [ -n "$(ls -A "$SERVER/many$run")" ] && fail "the deletions did not reach the server"
  stop

  start  # a fresh mount: nothing of big.bin is cached yet
  s=$(secs); head -c 4096 "$M/big.bin" > /dev/null; e=$(secs)
  first_times+=("$(elapsed "$s" "$e")")
  stop
  rm -rf "$T/home"; mkdir -p "$T/home"  # an empty cache for the cold read
  start
  s=$(secs); cat "$M/big.bin" > /dev/null; e=$(secs)
  read_times+=("$(elapsed "$s" "$e")")
  stop
  rm -rf "$T/home"; mkdir -p "$T/home"

  s=$(secs)
  curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -o /dev/null "$ORVO_DAV_APACHE_URL/basic/$REMOTE/big.bin"
  e=$(secs)
  curl_times+=("$(elapsed "$s" "$e")")
done
echo "rm -rf of $FILES files:        $(median "${rm_times[@]}") s  (runs: ${rm_times[*]})"
echo "cold read of $SIZE_MIB MiB:         $(median "${read_times[@]}") s  (runs: ${read_times[*]})"
echo "curl GET of $SIZE_MIB MiB:          $(median "${curl_times[@]}") s  (runs: ${curl_times[*]})"
echo "first 4 KiB, fresh mount:     $(median "${first_times[@]}") s  (runs: ${first_times[*]})"
