#!/usr/bin/env bash
# End-to-end test of how a WebDAV drive's start and stop end, through the real FUSE mount on the loopback
# Apache: a drive at a drive letter says where it is mounted and `orvo --unmount NAME` unmounts it (the daemon
# ends with 0, nothing stays mounted); two SIGTERMs in a row end the daemon cleanly; and a wrong password
# ends the start with exit 1 and the reason, mounting nothing, also once the drive has a listing from before
# (it would show old files and send every change into the same refusal).
#
# Usage: start_stop_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env) or
# starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: start_stop_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

# The drive at the letter Q:, a folder under the drives root; with an argument, that password.
drive_at_q() {
  cat >"$T/conf/favorites.json" <<JSON
[{"name":"e2e","type":"webdav","server":"$ORVO_DAV_APACHE_URL/basic/","username":"$ORVO_DAV_USER",
  "password":"${1:-$ORVO_DAV_PASS}","id":"e2e$$","remotePath":"/$REMOTE","mountpoint":"Q:"}]
JSON
}
orvo_cli() { HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" "$@"; }
drive_at_q
M=$ORVO_DRIVES_ROOT/Q

start
grep -qx "mounted e2e at $M" "$T/orvo.out" || fail "no line says where the drive was mounted"
printf 'hello' >"$M/hello.txt"
printf 'hello' >"$L/hello.txt"
server_matches "$L" "the file written before the unmount"
out=$(orvo_cli --unmount e2e 2>&1) || fail "--unmount ended with $?: $out"
grep -q "unmounted e2e from $M" <<<"$out" || fail "--unmount said: $out"
ended_cleanly
log "--unmount unmounted the drive at Q: ($M)"

start
kill -TERM "$PID"
kill -TERM "$PID"
ended_cleanly
log "two SIGTERMs in a row end the daemon with 0"

# The drive has been listed: a wrong password still ends the start.
drive_at_q wrong
code=0
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" orvo_cli --mount e2e >"$T/orvo.out" 2>"$T/orvo.err" || code=$?
[ "$code" = 1 ] || fail "a wrong password ended the start with $code, not 1"
grep -q "CORVIMOUNT_CONNECT_FAILURE:The drive did not start: the server refused the sign-in (HTTP 401)" \
  "$T/orvo.out" || fail "the UI did not hear the refusal"
grep -q "refused the sign-in (HTTP 401): check the user name and password" "$T/orvo.err" \
  || fail "standard error does not say why"
grep -q "drive_connected" "$T/orvo.out" && fail "the UI heard drive_connected"
mountpoint -q "$M" && fail "a mount stands"
log "a wrong password on a drive listed before ends the start with 1 and the reason"
log "passed"
