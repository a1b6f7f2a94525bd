#!/usr/bin/env bash
# A big copy past the cache limit, on a WebDAV drive mounted from the loopback Apache (tests/e2e/lib.sh's
# set-up) whose database lists ENTRIES files: SIZE_MIB MiB copied with dd bs=128k into the mount, once with a
# cache limit of LIMIT_MIB MiB (the copy's unsent bytes take the cache past it) and once with the drive's
# default limit. Prints the speed of each copy (until dd ends), their ratio (small limit / default, goal: at
# least 0.8) and how many times Apache was sent the file (PUTs in its access log, goal: once each), with the
# PUTs it refused (412). The two copies take turns RUNS times; each speed is the median of its runs, each
# count the largest. Run by hand, never from ctest:
#   ORVO=build/orvo [ENTRIES=100000] [SIZE_MIB=1024] [LIMIT_MIB=64] [RUNS=3] bench/webdav_cache_limit_bench.sh
# Without ORVO_DAV_APACHE_URL in the environment the script starts its own Apache (ORVO_E2E_DAV_PORT).
set -euo pipefail
ENTRIES=${ENTRIES:-100000}
SIZE_MIB=${SIZE_MIB:-1024}
LIMIT_MIB=${LIMIT_MIB:-64}
RUNS=${RUNS:-3}
: "${ORVO:?set ORVO to the orvo program}"
. "$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/lib.sh"

ACCESS_LOG=${ORVO_DAV_APACHE_LOG:-$T/servers/apache_dav/logs/access.log}
[ -f "$ACCESS_LOG" ] || fail "no Apache access log at $ACCESS_LOG (set ORVO_DAV_APACHE_LOG)"

# The drives file with a cache limit ("" : the drive's default).
drives_file_with_limit() {
  local limit=""
  [ -n "$1" ] && limit=",\"cacheSize\":\"$1\""
  cat > "$T/conf/favorites.json" <<JSON
[{"name":"e2e","type":"webdav","server":"$ORVO_DAV_APACHE_URL/basic/","username":"$ORVO_DAV_USER",
  "password":"$ORVO_DAV_PASS","id":"e2e$$","remotePath":"/$REMOTE","mountpoint":"$M"$limit}]
JSON
  chmod 600 "$T/conf/favorites.json"
}
# Waits until the server holds the file with that many bytes and the drive has nothing left to send.
landed() {
  local db
  for _ in $(seq 6000); do
    db=$(find "$T/home" -name orvo_files.db 2>/dev/null | head -1)
    if [ "$(stat -c %s "$1" 2>/dev/null || echo -1)" = "$2" ] && [ -n "$db" ] &&
      [ "$(sqlite3 "file:$db?mode=ro" "select count(*) from FILES where dirty > 0 or operation <> ''" \
        2>/dev/null || echo 1)" = 0 ]; then
      return 0
    fi
    sleep 0.2
  done
  fail "$1 did not land within 1200 s"
}

log "making $ENTRIES files on the server"
mkdir -p "$SERVER/listed"
python3 - "$SERVER/listed" "$ENTRIES" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, "f%06d" % i), "wb") as f:
        f.write(b"x")
PY
chown -R --reference="$ORVO_DAV_APACHE_DATA" "$SERVER" 2>/dev/null || true
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$T/source.bin"

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A speeds=([limit]="" [default]="") puts=([limit]=0 [default]=0) refused=([limit]=0 [default]=0)
for round in $(seq "$RUNS"); do
  for run in limit default; do
    rm -rf "$T/home"; mkdir -p "$T/home"
    if [ "$run" = limit ]; then drives_file_with_limit $((LIMIT_MIB * 1048576)); else drives_file_with_limit ""; fi
    start
    listed=$(ls -f "$M/listed" | grep -c '^f' || true)
    [ "$listed" = "$ENTRIES" ] || fail "the drive lists $listed of $ENTRIES entries"
    name=copy-$run-$round.bin
    before=$(wc -l < "$ACCESS_LOG")
    s=$(date +%s.%N)
    dd if="$T/source.bin" of="$M/$name" bs=128k status=none
    e=$(date +%s.%N)
    landed "$SERVER/$name" $((SIZE_MIB * 1048576))
    [ "$(sum "$SERVER/$name")" = "$(sum "$T/source.bin")" ] || fail "the server holds other bytes of $name"
    speed=$(echo "scale=1; $SIZE_MIB * 1.048576 / ($e - $s)" | bc)
    speeds[$run]="${speeds[$run]} $speed"
    n=$(tail -n +"$((before + 1))" "$ACCESS_LOG" | grep -c "\"PUT [^ ]*/$name " || true)
    r=$(tail -n +"$((before + 1))" "$ACCESS_LOG" | grep "\"PUT [^ ]*/$name " | grep -c '" 412 ' || true)
    [ "${puts[$run]}" -ge "$n" ] || puts[$run]=$n
    [ "${refused[$run]}" -ge "$r" ] || refused[$run]=$r
    log "$run, round $round: $speed MB/s, $n PUTs ($r refused)"
    rm -f "$SERVER/$name"
    stop
  done
done
declare -A speed
for run in limit default; do
  # shellcheck disable=SC2086
  speed[$run]=$(median ${speeds[$run]})
done

echo "entries listed: $ENTRIES, file: $SIZE_MIB MiB, dd bs=128k"
printf 'cache limit %5s: %8s MB/s, PUTs of the file: %s (%s refused with 412)\n' \
  "${LIMIT_MIB}M" "${speed[limit]}" "${puts[limit]}" "${refused[limit]}"
printf 'cache limit %5s: %8s MB/s, PUTs of the file: %s (%s refused with 412)\n' \
  default "${speed[default]}" "${puts[default]}" "${refused[default]}"
echo "ratio (${LIMIT_MIB}M / default): $(echo "scale=2; ${speed[limit]} / ${speed[default]}" | bc) (goal: at least 0.8)"
