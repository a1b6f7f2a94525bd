#!/usr/bin/env bash
# End-to-end test of mount points with the orvo program on the loopback Apache's WebDAV: a mount point that
# is not there, or that holds files, is refused, naming the folder, and nothing is mounted; an empty folder
# is mounted; a second drive given the same mount point (in a drives file written by hand: the web page
# refuses it) fails to start with the reason in words on the UI channel, and leaves the first drive mounted.
#
# Usage: mount_points_webdav.sh <path of orvo>. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_points_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

M=$T/not/yet/there/mnt
cat >"$T/conf/favorites.json" <<JSON
[{"name":"e2e","type":"webdav","server":"$ORVO_DAV_APACHE_URL/basic/","username":"$ORVO_DAV_USER",
  "password":"$ORVO_DAV_PASS","id":"e2e$$","remotePath":"/$REMOTE","mountpoint":"$M"},
 {"name":"second","type":"webdav","server":"$ORVO_DAV_APACHE_URL/basic/","username":"$ORVO_DAV_USER",
  "password":"$ORVO_DAV_PASS","id":"e2e$$b","remotePath":"/$REMOTE","mountpoint":"$M"}]
JSON
refused() {
  local code=0
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf \
    timeout 60 "$ORVO" --mount e2e </dev/null >"$T/refused.out" 2>&1 || code=$?
  [ "$code" = 2 ] || fail "a mount at $M that $1 ended with $code, not 2: $(cat "$T/refused.out")"
  grep -qF "the mount point $M $2" "$T/refused.out" || fail "the refusal does not say why: $(cat "$T/refused.out")"
  mountpoint -q "$M" 2>/dev/null && fail "a refused mount point was mounted"
  return 0
}
refused "is not there" "is not an empty folder"
[ -e "$T/not" ] && fail "the refused mount point's folders were made"
mkdir -p "$M"
echo kept >"$M/kept.txt"
refused "holds a file" "holds files or folders"
[ "$(cat "$M/kept.txt")" = kept ] || fail "the file in the refused mount point changed"
rm "$M/kept.txt"
log "a missing mount point and one that holds a file are refused, naming the folder"
start
log "mounted at $M, an empty folder"

code=0
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf \
  timeout 60 "$ORVO" --mount second </dev/null >"$T/second.out" 2>&1 || code=$?
{ [ "$code" = 255 ] || { [ "$code" != 0 ] && [ "$code" -lt 128 ]; }; } || fail "the second drive ended with $code (255: the mount failed)"
grep -qxF "CORVIMOUNT_CONNECT_FAILURE:The drive cannot be mounted at $M: another drive is mounted there already" \
  "$T/second.out" || fail "the second drive's failure is not in words: $(grep FAILURE "$T/second.out")"
mountpoint -q "$M" && ls "$M" >/dev/null || fail "the first drive is no longer mounted"
log "the second drive at the same mount point fails with the reason in words (exit $code)"
stop
log "passed"
