#!/usr/bin/env bash
# End-to-end test of cached copies across restarts on a WebDAV drive mounted on the loopback Apache: a file
# written through the mount and uploaded keeps its cached copy through the listings of the next start (the
# server stamps the file with its own time, not the one the drive wrote), so that a later start with the
# server unreachable still reads it.
#
# Usage: restart_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env) or
# starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: restart_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

start
log "mounted at $M"
head -c 300000 /dev/urandom >"$L/kept.bin"
cp "$L/kept.bin" "$M/kept.bin"
mkdir "$M/sub"
printf 'in a folder' >"$M/sub/note.txt"
mkdir "$L/sub"
printf 'in a folder' >"$L/sub/note.txt"
server_matches "$L" "the server after the upload"
stop

# A start with the server up lists the folders again, and again once the listings are no longer fresh.
start
find "$M" >/dev/null
sleep 6.5  # past the freshness window of a listed folder, so the next look refreshes it
find "$M" >/dev/null
sleep 1.5  # the refresh runs once the requests are quiet for a second
find "$M" >/dev/null
ls -l "$M" "$M/sub" >/dev/null
stop

write_drives_file "http://127.0.0.1:9/basic/"  # nothing listens there
start
[ "$(sum "$M/kept.bin")" = "$(sum "$L/kept.bin")" ] || fail "an uploaded file after a restart and a listing, server down"
[ "$(cat "$M/sub/note.txt")" = "in a folder" ] || fail "an uploaded file in a folder after a restart, server down"
stop
write_drives_file
log "uploaded files read from the cache after a restart with the server down"
log "all checks passed"
