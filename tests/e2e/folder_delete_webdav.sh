#!/usr/bin/env bash
# End-to-end test of a folder deletion on a WebDAV drive mounted on the loopback Apache, where the DELETE of a
# collection takes everything in it: a folder that looks empty on the mount but holds a file another client
# put there since the drive's listing is removed with rmdir. The server must keep the folder and that file,
# the UI hears why, and the mount shows the folder with the file once it lists the folder again.
#
# Usage: folder_delete_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh
# (servers.env) or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: folder_delete_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

start
log "mounted at $M"

mkdir "$M/d"
printf mine >"$M/d/mine"
for _ in $(seq 300); do [ "$(cat "$SERVER/d/mine" 2>/dev/null)" = mine ] && break; sleep 0.1; done
[ "$(cat "$SERVER/d/mine" 2>/dev/null)" = mine ] || fail "d/mine never reached the server"
rm "$M/d/mine"
for _ in $(seq 300); do [ -e "$SERVER/d/mine" ] || break; sleep 0.1; done
[ -e "$SERVER/d/mine" ] && fail "the deletion of d/mine never reached the server"

# Another client adds a file just after the mount listed the folder: the mount still shows it empty.
ls "$M/d" >/dev/null
curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -T - "$ORVO_DAV_APACHE_URL/basic/$REMOTE/d/theirs" <<<"theirs" >/dev/null \
  || fail "the other client's upload failed"
rmdir "$M/d" || fail "rmdir of the folder that looks empty failed"
log "rmdir of a folder that holds another client's file on the server"

# The deletion is dropped when the queue takes it: the UI hears why.
for _ in $(seq 300); do grep -q "CORVIMOUNT_STATUS:Kept d" "$T/orvo.out" "$T/orvo.err" 2>/dev/null && break; sleep 0.1; done
grep -q "CORVIMOUNT_STATUS:Kept d" "$T/orvo.out" "$T/orvo.err" 2>/dev/null || fail "the UI never heard why the folder stays"
[ "$(cat "$SERVER/d/theirs" 2>/dev/null)" = theirs ] || fail "the other client's file is gone from the server"

# The folder comes back with the file once the mount lists again.
for _ in $(seq 150); do [ "$(cat "$M/d/theirs" 2>/dev/null)" = theirs ] && break; sleep 0.1; done
[ "$(cat "$M/d/theirs" 2>/dev/null)" = theirs ] || fail "the mount does not show d/theirs again"
log "the server keeps the folder and the file; the mount shows them again"

stop
log "passed"
