#!/usr/bin/env bash
# End-to-end test of a drive that loses its server while it only reads: a WebDAV drive mounted on the loopback
# Apache through a relay (socat). With the relay stopped the drive goes offline; once the relay runs again the
# drive comes back by itself, though nothing is written: it lists folders again and serves files it never
# read before. Its tries back off to at most a minute apart, and a reader's requests ask for one sooner.
#
# Usage: reconnect_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env) or
# starts its own. Exits 77 (skipped) on a machine without /dev/fuse or socat.
set -euo pipefail
ORVO=${1:?usage: reconnect_webdav.sh <path of orvo>}
command -v socat >/dev/null || { echo "no socat on this machine: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"

RELAY=""
relay_down() {
  # The relay's children carry the connections the drive keeps open: the whole group goes.
  if [ -n "$RELAY" ]; then kill -- -"$RELAY" 2>/dev/null || true; wait "$RELAY" 2>/dev/null || true; fi
  RELAY=""
}
trap 'relay_down; e2e_cleanup' EXIT

RELAY_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TARGET=${ORVO_DAV_APACHE_URL#http://}
TARGET=${TARGET%%/*}
relay_up() {
  setsid socat "TCP-LISTEN:$RELAY_PORT,bind=127.0.0.1,reuseaddr,fork" "TCP:$TARGET" &
  RELAY=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$RELAY_PORT/" && return 0
    sleep 0.1
  done
  fail "the relay does not answer"
}
put() { curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -T - "$ORVO_DAV_APACHE_URL/basic/$REMOTE/$1" <<<"$2" >/dev/null || fail "cannot put $1"; }

curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -X MKCOL "$ORVO_DAV_APACHE_URL/basic/$REMOTE/d/" >/dev/null \
  || fail "cannot make the remote folder d"
put seen.txt seen
relay_up
write_drives_file "http://127.0.0.1:$RELAY_PORT/basic/"
start
log "mounted at $M through the relay on port $RELAY_PORT"
[ "$(cat "$M/seen.txt")" = seen ] || fail "seen.txt through the relay"

relay_down
# A folder never listed cannot be listed now: the drive finds itself offline.
ls "$M/d" >/dev/null 2>&1 && fail "a folder listed while the server is unreachable"
put d/new.txt "new in d"
put fresh.txt "fresh at the root"
# The reader keeps reading what the drive holds for a while, and the tries back off meanwhile.
for _ in $(seq 10); do
  [ "$(cat "$M/seen.txt")" = seen ] || fail "a cached file while offline"
  ls "$M" >/dev/null
  sleep 1
done
log "offline for 10 s; the server comes back"

relay_up
back=""
for i in $(seq 90); do
  if [ "$(cat "$M/d/new.txt" 2>/dev/null)" = "new in d" ] && [ "$(cat "$M/fresh.txt" 2>/dev/null)" = "fresh at the root" ]; then
    back=$i
    break
  fi
  sleep 1
done
[ -n "$back" ] || fail "the drive never came back online after the server returned"
log "back online by itself after about $back s: a new folder listed, uncached files read"

stop
log "passed"
