#!/usr/bin/env bash
# End-to-end test of one account used from two machines: two daemons, each with its own home, data folder,
# cache and mount, mount the same folder of the loopback Apache WebDAV server. No version either machine
# saved may be lost:
# - both edit one file before either change is sent: the server keeps the first version under its name and
#   the second beside it under a conflict name, both mounts show both, and the UI of the machine whose
#   version moved hears which file was kept twice;
# - A deletes a file whose new version B saved before A's deletion is sent: the deletion is dropped, B's
#   version stays and shows on A again, and A's UI hears why;
# - A removes a folder with rm -r from a listing that does not show the file another program just put there:
#   only what A listed goes, the file and its folder stay;
# - B appends to a file it holds open in a folder A renamed meanwhile, and writes a new file into that folder:
#   the appended line reaches the server (in the folder made again), nothing is lost.
#
# Usage: two_machines_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env)
# or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: two_machines_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

# Machine B: the same drive (same server and folder) with its own everything.
MB=$T/mnt-b
mkdir -p "$MB" "$T/conf-b" "$T/home-b"
chmod 700 "$T/conf-b"
PID_B=""
sed -e "s|\"mountpoint\":\"$M\"|\"mountpoint\":\"$MB\"|" -e "s|\"id\":\"e2e$$\"|\"id\":\"e2eb$$\"|" \
  "$T/conf/favorites.json" >"$T/conf-b/favorites.json"
chmod 600 "$T/conf-b/favorites.json"
grep -q "$MB" "$T/conf-b/favorites.json" || fail "machine B's drives file"
start_b() {
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  HOME=$T/home-b XDG_DATA_HOME=$T/home-b ORVO_CONFIG_DIR=$T/conf-b "$ORVO" --mount e2e >"$T/orvo-b.out" 2>"$T/orvo-b.err" &
  PID_B=$!
  for _ in $(seq 300); do
    mountpoint -q "$MB" && ls "$MB" >/dev/null 2>&1 && return 0
    kill -0 "$PID_B" 2>/dev/null || fail "machine B's daemon ended before mounting"
    sleep 0.1
  done
  fail "no mount of machine B after 30 s"
}
stop_b() {
  kill -TERM "$PID_B"
  for _ in $(seq 600); do kill -0 "$PID_B" 2>/dev/null || break; sleep 0.1; done
  wait "$PID_B" || fail "machine B's daemon ended with $?"
  PID_B=""
}
cleanup_b() {
  set +e
  [ -n "$PID_B" ] && kill -KILL "$PID_B" 2>/dev/null
  fusermount3 -u -z "$MB" 2>/dev/null
}
trap 'cleanup_b; e2e_cleanup' EXIT

wait_for() {  # wait_for <what> <command...>: up to 60 s
  local what=$1
  shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.2; done
  fail "$what"
}
# A folder's listing on a mount, once it is no longer fresh: the look after the quiet second refreshes it.
relist() {
  ls "$1" >/dev/null
  sleep 1.5
  ls "$1" >/dev/null
}
server_has() { [ "$(cat "$SERVER/$1" 2>/dev/null)" = "$2" ]; }
conflict_copies() { (cd "$1" && ls -1 | grep -c "^report (conflicted copy [0-9-]* [0-9]*)\.txt$" || true); }
# Counted anew at every look of wait_for (an argument would be counted once, before the first).
shows_one_copy() { [ "$(conflict_copies "$1")" = 1 ]; }
# The mount shows the server's report.txt (a look at the folder first: the next listing brings it back to a
# machine whose own version went up as the copy).
shows_servers_report() { ls "$1" >/dev/null && [ "$(cat "$1/report.txt" 2>/dev/null)" = "$(cat "$SERVER/report.txt")" ]; }

start
printf 'first version' >"$M/report.txt"
wait_for "report.txt never reached the server" server_has report.txt "first version"
start_b
log "machine A at $M, machine B at $MB"

# ---- both machines edit one file before either change is sent
wait_for "machine B never saw report.txt" grep -qs "first version" "$MB/report.txt"
# A second apart, so that the two uploads do not run at the same moment (Apache checks the condition of a
# PUT before it writes, not atomically with it), and both before either machine sends its own.
printf 'edited on A' >"$M/report.txt"
sleep 1
printf 'edited on B' >"$MB/report.txt"
log "both machines saved report.txt"
both_kept() {
  local names
  names=$(cd "$SERVER" && ls -1)
  [ "$(conflict_copies "$SERVER")" = 1 ] || return 1
  local copy
  copy=$(cd "$SERVER" && ls -1 | grep "^report (conflicted copy")
  local a b
  a=$(cat "$SERVER/report.txt")
  b=$(cat "$SERVER/$copy")
  [ "$(printf '%s\n%s\n' "$a" "$b" | sort | tr '\n' ,)" = "edited on A,edited on B," ] || return 1
  [ -n "$names" ]
}
wait_for "the server does not hold both versions of report.txt: $(cd "$SERVER" && ls -1 | tr '\n' ,)" both_kept
log "the server holds both versions: $(cd "$SERVER" && ls -1 | tr '\n' ,)"
# Nothing sends either version over the other afterwards.
sleep 4
both_kept || fail "a version of report.txt was replaced after both were kept"
grep -q "Kept report.txt twice" "$T/orvo.out" "$T/orvo-b.out" || fail "no UI heard that report.txt was kept twice"

# Both mounts show both versions after their next listing.
sleep 5
for mnt in "$M" "$MB"; do
  relist "$mnt"
  wait_for "$mnt does not show both versions" shows_one_copy "$mnt"
  wait_for "$mnt shows another report.txt than the server" shows_servers_report "$mnt"
done
log "both mounts show both versions"

# ---- machine A deletes a file; its deletion is sent after B saved a new version of it
mkdir "$M/shared"
printf 'first notes' >"$M/shared/notes.txt"
wait_for "shared/notes.txt never reached the server" server_has shared/notes.txt "first notes"
wait_for "machine B never saw shared/notes.txt" grep -qs "first notes" "$MB/shared/notes.txt"
printf 'notes saved on B' >"$MB/shared/notes.txt"
wait_for "B's notes never reached the server" server_has shared/notes.txt "notes saved on B"
rm "$M/shared/notes.txt"
wait_for "A's UI never heard why notes.txt stays" grep -q "CORVIMOUNT_STATUS:Kept notes.txt" "$T/orvo.out"
server_has shared/notes.txt "notes saved on B" || fail "A's deletion took B's new version of notes.txt"
sleep 5
relist "$M/shared"
wait_for "A's mount does not show B's notes.txt again" grep -qs "notes saved on B" "$M/shared/notes.txt"
log "A's deletion dropped; B's version stays and shows on A"

# ---- A removes a folder with rm -r from a listing that does not show the file another program put there
# Within the listing's fresh second A's rm -r works from the listing that shows a.txt alone, and the refresh
# after it brings b.txt while the deletions wait to be sent. The refresh may come before rm's rmdir: the
# folder is then not empty, and rm says so. On a machine so slow that rm lists the folder after the refresh,
# rm removes b.txt itself (it saw it), which shows nothing: the try is made again in a new folder.
rm_unlisted() {  # rm_unlisted <folder>: 0 when rm worked from a listing without b.txt
  local d=$1 out
  mkdir "$M/$d"
  printf 'mine' >"$M/$d/a.txt"
  wait_for "$d/a.txt never reached the server" server_has "$d/a.txt" "mine"
  relist "$M/$d"
  printf 'theirs' >"$SERVER/$d/b.txt"
  out=$(rm -rv "$M/$d" 2>&1) || case $out in
    *"$d': Directory not empty"*) ;;
    *) fail "rm -r $d: $out" ;;
  esac
  case $out in *"$d/a.txt"*) ;; *) fail "rm -r $d did not remove a.txt: $out" ;; esac
  wait_for "A's deletion of $d/a.txt never reached the server" test ! -e "$SERVER/$d/a.txt"
  case $out in *"$d/b.txt"*) log "rm listed $d/b.txt already; again in a new folder"; return 1 ;; esac
  sleep 5
  server_has "$d/b.txt" "theirs" || fail "A's rm -r took $d/b.txt, which it never listed"
  # Each look lists the root and the folder again, so that the refreshes they ask for come.
  shows_theirs() { ls "$M" >/dev/null && ls "$M/$d" >/dev/null 2>&1 && grep -qs "theirs" "$M/$d/b.txt"; }
  wait_for "A's mount does not show $d/b.txt" shows_theirs
}
rm_unlisted team || rm_unlisted team2 || rm_unlisted team3 || fail "rm listed b.txt in each of three tries"
log "A's rm -r took only what it listed"

# ---- B appends to a file it holds open, in a folder A renamed meanwhile
mkdir "$M/c5"
printf 'line 1\n' >"$M/c5/held.txt"
wait_for "c5/held.txt never reached the server" server_has c5/held.txt "line 1"
wait_for "machine B never saw c5/held.txt" grep -qs "line 1" "$MB/c5/held.txt"
exec 5>>"$MB/c5/held.txt"
mv "$M/c5" "$M/c5r"
wait_for "A's rename of c5 never reached the server" test -d "$SERVER/c5r"
relist "$MB"
printf 'line 2\n' >&5
exec 5>&-
printf 'new on B' >"$MB/c5/new.txt" || fail "B cannot write into c5 after the rename"
appended_somewhere() { grep -rqs "line 2" "$SERVER"; }
wait_for "B's appended line is nowhere on the server: $(cd "$SERVER" && find . | tr '\n' ,)" appended_somewhere
wait_for "B's new file never reached c5 on the server" server_has c5/new.txt "new on B"
server_has c5r/held.txt "line 1" || fail "A's renamed copy of held.txt changed"
log "B's line appended in a folder A renamed reached the server"

stop_b
stop
log "passed"
