#!/usr/bin/env bash
# Times, on a WebDAV drive mounted from the loopback Apache (the end-to-end tests' set-up, tests/e2e/lib.sh):
#   - rm -rf of a folder of N uploaded one-byte files (the deletions only queue locally),
#   - ls -l of such a folder after a fresh mount (cold) and again (warm), then its rename,
#   - a cold sequential read of a SIZE_MIB file that only the server holds, beside curl's GET of it,
#   - the first 4 KiB of that file after a fresh mount,
#   - 1,000 random 4 KiB reads of that file, cold (one open),
#   - the first file written after a fresh mount until the server holds it.
# Each figure is the median of RUNS runs. Run by hand, never from ctest:
#   ORVO=build/orvo [FILES=2000] [SIZE_MIB=256] [RUNS=3] [WORKLOADS="rm list first cold random upload"] \
#     bench/webdav_mount_bench.sh
# Without ORVO_DAV_APACHE_URL in the environment the script starts its own Apache (ORVO_E2E_DAV_PORT).
set -euo pipefail
FILES=${FILES:-2000}
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}
WORKLOADS=${WORKLOADS:-rm list first cold random upload}
: "${ORVO:?set ORVO to the orvo program}"
. "$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/lib.sh"

secs() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
wanted() { case " $WORKLOADS " in *" $1 "*) return 0 ;; esac; return 1; }
# COUNT preads of 4 KiB at random 4 KiB-aligned offsets of a file, through one open (fixed seed).
random_reads() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
path, count = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDONLY)
blocks = os.fstat(fd).st_size // 4096
rng = random.Random(27)
for _ in range(count):
    if len(os.pread(fd, 4096, rng.randrange(blocks) * 4096)) != 4096: sys.exit("short read")
os.close(fd)
PY
}
# Waits until the server holds the file with that many bytes.
on_server() {
  for _ in $(seq 6000); do
    [ "$(stat -c %s "$1" 2>/dev/null || echo -1)" = "$2" ] && return 0
    sleep 0.01
  done
  fail "$1 did not reach the server within 60 s"
}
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

rm_times=() ls_cold_times=() ls_warm_times=() mv_times=() read_times=() curl_times=() first_times=() random_times=() upload_times=()
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$SERVER/big.bin"
for run in $(seq "$RUNS"); do
  if wanted rm; then
    start
    mkdir "$M/many$run"
    for i in $(seq "$FILES"); do printf x > "$M/many$run/f$i"; done
    drained
    s=$(secs); rm -rf "$M/many$run"; e=$(secs)
    rm_times+=("$(elapsed "$s" "$e")")
    drained
    [ -e "$SERVER/many$run" ] && [ -n "$(ls -A "$SERVER/many$run")" ] && fail "the deletions did not reach the server"
    stop
  fi
  if wanted list; then
    start
    mkdir "$M/listed$run"
    for i in $(seq "$FILES"); do printf x > "$M/listed$run/f$i"; done
    drained
    stop
    start  # the kernel knows nothing of the folder yet
    s=$(secs); ls -l "$M/listed$run" > /dev/null; e=$(secs)
    ls_cold_times+=("$(elapsed "$s" "$e")")
    s=$(secs); ls -l "$M/listed$run" > /dev/null; e=$(secs)
    ls_warm_times+=("$(elapsed "$s" "$e")")
    s=$(secs); mv "$M/listed$run" "$M/moved$run"; e=$(secs)
    mv_times+=("$(elapsed "$s" "$e")")
    [ "$(ls "$M/moved$run" | wc -l)" = "$FILES" ] || fail "the renamed folder lost entries"
    drained
    stop
  fi
  if wanted first; then
    start  # a fresh mount: nothing of big.bin is cached yet
    s=$(secs); head -c 4096 "$M/big.bin" > /dev/null; e=$(secs)
    first_times+=("$(elapsed "$s" "$e")")
    stop
    rm -rf "$T/home"; mkdir -p "$T/home"
  fi
  if wanted cold; then
    start  # an empty cache
    s=$(secs); cat "$M/big.bin" > /dev/null; e=$(secs)
    read_times+=("$(elapsed "$s" "$e")")
    stop
    rm -rf "$T/home"; mkdir -p "$T/home"
    s=$(secs)
    curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -o /dev/null "$ORVO_DAV_APACHE_URL/basic/$REMOTE/big.bin"
    e=$(secs)
    curl_times+=("$(elapsed "$s" "$e")")
  fi
  if wanted random; then
    start
    s=$(secs); random_reads "$M/big.bin" 1000; e=$(secs)
    random_times+=("$(elapsed "$s" "$e")")
    stop
    rm -rf "$T/home"; mkdir -p "$T/home"
  fi
  if wanted upload; then
    start  # the first change after a mount
    s=$(secs); printf 'first upload' > "$M/first$run.txt"; on_server "$SERVER/first$run.txt" 12; e=$(secs)
    upload_times+=("$(elapsed "$s" "$e")")
    stop
  fi
done
report() { [ $# -gt 1 ] && echo "$1 $(median "${@:2}") s  (runs: ${*:2})" || true; }
report "rm -rf of $FILES files:       " "${rm_times[@]}"
report "ls -l of $FILES, cold:       " "${ls_cold_times[@]}"
report "ls -l of $FILES, warm:       " "${ls_warm_times[@]}"
report "rename of the $FILES folder: " "${mv_times[@]}"
report "cold read of $SIZE_MIB MiB:        " "${read_times[@]}"
report "curl GET of $SIZE_MIB MiB:         " "${curl_times[@]}"
report "first 4 KiB, fresh mount:    " "${first_times[@]}"
report "1,000 random 4 KiB, cold:    " "${random_times[@]}"
report "first upload after a mount:  " "${upload_times[@]}"
