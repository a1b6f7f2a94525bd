#!/usr/bin/env bash
# End-to-end test of a drive whose service answers its first listings with a hostile or broken reply: an
# "s3" drive on a small S3 endpoint of our own (hostile_s3.py) that answers every listing 500 or 401, with
# markers that go round, a page over the byte bound, or a listing that trickles for ever (the other hostile
# answers have their cases in the connection tests). Through the real FUSE mount, for each case (run side by side): a
# refused sign-in (401) ends the start with exit 1 and the reason; otherwise the drive mounts
# within the listing's time bound, ls of the root fails with EIO instead of showing an empty folder, the UI
# hears why and never hears drive_connected; once the server answers well, ls shows its file (and leaves out
# the one whose name is too long for a local file, with a warning); SIGTERM ends the daemon with 0.
#
# Usage: hostile_startup.sh <path of orvo>. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: hostile_startup.sh <path of orvo>}
ORVO=$(readlink -f "$ORVO")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

CASES="500 401 cycle huge trickle"
MOUNTING="500 cycle huge trickle"  # the cases whose drive mounts; a refused sign-in ends the start
T=$(mktemp -d /tmp/orvo-e2e-hostile.XXXXXX)
chmod 755 "$T"
mkdir -p "$T/conf" "$T/home"
declare -A DAEMON SERVER

log() { echo "e2e-hostile: $*"; }
fail() {
  echo "e2e-hostile: FAILED: $*" >&2
  for c in $CASES; do [ -f "$T/$c/orvo.out" ] && { echo "--- $c" >&2; grep -v '"time"' "$T/$c/orvo.out" | tail -5 >&2; }; done
  exit 1
}
cleanup() {
  set +e
  for c in $CASES; do
    [ -n "${DAEMON[$c]:-}" ] && kill -KILL "${DAEMON[$c]}" 2>/dev/null
    [ -n "${SERVER[$c]:-}" ] && kill -KILL "${SERVER[$c]}" 2>/dev/null
    fusermount3 -u -z "$T/$c/mnt" 2>/dev/null
  done
  rm -rf "$T"
}
trap cleanup EXIT
. "$HERE/install_driver.sh"

# Small bounds, so that every case ends at once: 0.8 s for a whole listing, 1 MB of answers.
export ORVO_LISTING_MAX_MS=800 ORVO_LISTING_MAX_BYTES=1000000 ORVO_STOP_GRACE_MS=3000

for c in $CASES; do
  D=$T/$c
  mkdir -p "$D/mnt" "$D/conf" "$D/home"
  chmod 700 "$D/conf"
  echo "$c" >"$D/mode"
  python3 "$HERE/hostile_s3.py" "$D/port" "$D/mode" &
  SERVER[$c]=$!
done
for c in $CASES; do
  D=$T/$c
  for _ in $(seq 100); do [ -f "$D/port" ] && break; sleep 0.05; done
  [ -f "$D/port" ] || fail "$c: the hostile server did not start"
  cat >"$D/conf/favorites.json" <<JSON
[{"name":"e2e","type":"s3","server":"http://127.0.0.1:$(cat "$D/port")","username":"AK","password":"SK",
  "id":"e2e$$$c","remotePath":"/bucket","mountpoint":"$D/mnt"}]
JSON
  chmod 600 "$D/conf/favorites.json"
  # The refused sign-in gets the time to hear its 401 on a busy machine.
  bound=800
  [ "$c" = 401 ] && bound=20000
  ORVO_LISTING_MAX_MS=$bound ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$D/home XDG_DATA_HOME=$D/home \
    ORVO_CONFIG_DIR=$D/conf "$ORVO" --mount e2e >"$D/orvo.out" 2>"$D/orvo.err" &
  DAEMON[$c]=$!
done

# A refused sign-in (401) ends the start with the reason and exit 1: a drive that can show nothing is not
# mounted.
D=$T/401
for _ in $(seq 300); do kill -0 "${DAEMON[401]}" 2>/dev/null || break; sleep 0.1; done
kill -0 "${DAEMON[401]}" 2>/dev/null && fail "401: the daemon still runs 30 s after a refused sign-in"
code=0
wait "${DAEMON[401]}" || code=$?
DAEMON[401]=""
[ "$code" = 1 ] || fail "401: the daemon ended with $code, not 1"
grep -q "CORVIMOUNT_CONNECT_FAILURE:The drive did not start: the server refused the sign-in (HTTP 401)" \
  "$D/orvo.out" || fail "401: the UI did not hear the refusal"
mountpoint -q "$D/mnt" && fail "401: a mount stands"
grep -q "drive_connected" "$D/orvo.out" && fail "401: the UI heard drive_connected"
log "401: the start ends with exit 1 and the UI heard the refusal"

# Each drive mounts although its root could not be listed, and shows the error, not an empty folder.
for c in $MOUNTING; do
  D=$T/$c
  for _ in $(seq 300); do
    mountpoint -q "$D/mnt" && break
    kill -0 "${DAEMON[$c]}" 2>/dev/null || fail "$c: the daemon ended before mounting"
    sleep 0.1
  done
  mountpoint -q "$D/mnt" || fail "$c: no mount after 30 s"
  if out=$(ls "$D/mnt" 2>&1); then fail "$c: ls of a root that could not be listed succeeded: '$out'"; fi
  grep -q "Input/output error" <<<"$out" || fail "$c: ls failed otherwise: $out"
  grep -q "CORVIMOUNT_STATUS:Cannot list /" "$D/orvo.out" || fail "$c: the UI did not hear why"
  grep -q "drive_connected" "$D/orvo.out" && fail "$c: the UI heard drive_connected"
  log "$c: mounted, ls fails with EIO, the UI heard: $(grep -m1 -o 'CORVIMOUNT_STATUS:Cannot list /.*' "$D/orvo.out" | cut -c1-120)"
done

# The server mends: the next listing shows the file.
for c in $MOUNTING; do echo good >"$T/$c/mode"; done
for c in $MOUNTING; do
  D=$T/$c
  ok=""
  for _ in $(seq 100); do
    if [ "$(ls "$D/mnt" 2>/dev/null)" = "a.txt" ]; then ok=1; break; fi
    sleep 0.2
  done
  [ -n "$ok" ] || fail "$c: the mended server's listing never showed"
  grep -q "a name of 300 bytes left out" "$D/orvo.out" || fail "$c: no warning for the name too long"
done
log "every drive lists the mended server"

for c in $MOUNTING; do kill -TERM "${DAEMON[$c]}"; done
for c in $MOUNTING; do
  code=0
  for _ in $(seq 100); do kill -0 "${DAEMON[$c]}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${DAEMON[$c]}" 2>/dev/null && fail "$c: the daemon did not end within 10 s of SIGTERM"
  wait "${DAEMON[$c]}" || code=$?
  DAEMON[$c]=""
  [ "$code" = 0 ] || fail "$c: the daemon ended with $code"
done
log "passed"
