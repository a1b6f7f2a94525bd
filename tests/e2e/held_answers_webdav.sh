#!/usr/bin/env bash
# End-to-end test of changes made while the server's answer to an upload is on its way: a WebDAV drive on the
# loopback Apache, behind a relay that holds each PUT's answer 1.5 s (the server has stored the new version,
# the drive does not know it yet). A file rewritten and then deleted, renamed, or both, within that time must end
# as a local disk would: gone from the server, or there under its new name with its new content; never kept
# as "a newer version changed elsewhere". So must a folder renamed onto the name of one removed with files whose
# uploads were being answered (rm -r b; mv a b).
#
# Usage: held_answers_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env)
# or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: held_answers_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

EVENTS=$T/relay.events
touch "$EVENTS"
python3 "$E2E_HERE/held_answer_relay.py" "${ORVO_DAV_APACHE_URL#http://}" "$T/relay.port" "$EVENTS" 1.5 \
  2>"$T/relay.err" &
RELAY=$!
trap 'kill "$RELAY" 2>/dev/null; e2e_cleanup' EXIT
for _ in $(seq 100); do [ -s "$T/relay.port" ] && break; sleep 0.1; done
[ -s "$T/relay.port" ] || fail "the relay did not start"
write_drives_file "http://127.0.0.1:$(cat "$T/relay.port")/basic/"

wait_for() {  # wait_for <what> <command...>: up to 60 s
  local what=$1
  shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.2; done
  fail "$what"
}
server_has() { [ "$(cat "$SERVER/$1" 2>/dev/null)" = "$2" ]; }
server_lacks() { [ ! -e "$SERVER/$1" ]; }
# The relay holds the answer to the PUT of this file right now.
held() { [ "$(grep "PUT .*/$1\$" "$EVENTS" | tail -1 | cut -d' ' -f1)" = held ]; }

start
log "mounted at $M through a relay that holds each PUT's answer 1.5 s"

# ---- a file rewritten, then deleted while its upload is answered
printf v1 >"$M/del.txt"
wait_for "del.txt never reached the server" server_has del.txt v1
wait_for "the first answer never came" grep -q "sent PUT .*/del.txt" "$EVENTS"
printf "version 2, longer" >"$M/del.txt"
wait_for "the upload of v2 was never held" held del.txt
server_has del.txt "version 2, longer" || fail "the server had not stored v2 while the answer was held"
rm "$M/del.txt"
wait_for "the deletion never reached the server" server_lacks del.txt
log "rewritten, then deleted while the answer was held: gone from the server"

# ---- a file rewritten, then renamed while its upload is answered
printf v1 >"$M/ren.txt"
wait_for "ren.txt never reached the server" server_has ren.txt v1
wait_for "the first answer never came" grep -q "sent PUT .*/ren.txt" "$EVENTS"
printf "version 2, longer" >"$M/ren.txt"
wait_for "the upload of v2 was never held" held ren.txt
mv "$M/ren.txt" "$M/moved.txt"
wait_for "the rename never reached the server" server_lacks ren.txt
wait_for "the renamed file is not on the server with its new content" server_has moved.txt "version 2, longer"
log "rewritten, then renamed while the answer was held: on the server under the new name"

# ---- a file rewritten, then renamed and deleted while its upload is answered
printf v1 >"$M/gone.txt"
wait_for "gone.txt never reached the server" server_has gone.txt v1
wait_for "the first answer never came" grep -q "sent PUT .*/gone.txt" "$EVENTS"
printf "version 2, longer" >"$M/gone.txt"
wait_for "the upload of v2 was never held" held gone.txt
mv "$M/gone.txt" "$M/gone2.txt" && rm "$M/gone2.txt"
wait_for "the rename and deletion never reached the server" server_lacks gone.txt
wait_for "the renamed file was not deleted on the server" server_lacks gone2.txt
log "rewritten, then renamed and deleted while the answer was held: gone from the server"

# ---- a new file saved over by rename and deleted while its first upload is answered
printf v1 >"$M/new.txt"
wait_for "the first upload of new.txt was never held" held new.txt
printf v3 >"$M/new.tmp" && mv "$M/new.tmp" "$M/new.txt" && rm "$M/new.txt"
wait_for "the held upload was never answered" grep -q "sent PUT .*/new.txt" "$EVENTS"
wait_for "the file the held upload stored was not deleted" server_lacks new.txt
log "a new file saved over and deleted while its first answer was held: gone from the server"

# ---- rm -r b; mv a b while the uploads of a file in each are answered
mkdir "$M/fa" "$M/fb"
printf a1 >"$M/fa/x"; printf b1 >"$M/fb/x"; printf b1 >"$M/fb/y"
wait_for "fb/y never reached the server" grep -q "sent PUT .*/fb/y" "$EVENTS"
wait_for "fa/x never reached the server" grep -q "sent PUT .*/fa/x" "$EVENTS"
wait_for "fb/x never reached the server" grep -q "sent PUT .*/fb/x" "$EVENTS"
printf "a, version 2" >"$M/fa/x"; printf "b, version 2" >"$M/fb/x"
wait_for "the upload of fb/x v2 was never held" held fb/x
wait_for "the upload of fa/x v2 was never held" held fa/x
rm -r "$M/fb" && mv "$M/fa" "$M/fb"
wait_for "the renamed folder is not on the server" server_has fb/x "a, version 2"
wait_for "the old folder is still on the server" server_lacks fa
log "rm -r b; mv a b while the answers to uploads in both were held: the renamed folder only"

# Everything settled: the server and the mount agree, and nothing was kept as another client's version.
printf "version 2, longer" >"$L/moved.txt"
mkdir "$L/fb"; printf "a, version 2" >"$L/fb/x"
server_matches "$L" "the server after the changes"
# What the queue still sends after the server matched (a file moved with its folder goes up again) must go
# as this drive's own version too.
drained() { [ "$(grep -E '^CORVIMOUNT_(IN)?ACTIVE$' "$T/orvo.out" | tail -1)" = CORVIMOUNT_INACTIVE ]; }
wait_for "the drive never finished sending" drained
[ "$(manifest "$M")" = "$(manifest "$L")" ] || fail "the mount does not show what the server holds"
if grep -q "changed elsewhere\|Deletion dropped\|CORVIMOUNT_STATUS:Kept" "$T/orvo.out" "$T/orvo.err"; then
  fail "a change of this drive was taken for another client's"
fi
stop
log "passed"
