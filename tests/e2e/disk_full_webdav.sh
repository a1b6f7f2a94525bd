#!/usr/bin/env bash
# End-to-end test of a full cache disk and of uploads that must not happen as asked, on a WebDAV drive
# mounted on the loopback Apache with its data folder on a small tmpfs of its own:
#   - a writer that fills the disk gets ENOSPC at once (the drive keeps a reserve free for its database,
#     dropping a clean cached copy first), and the drive starts again after a SIGKILL at that moment, and
#     after another program filled the disk while it was down;
#   - no server file is ever replaced by a short or empty copy: a cache file deleted, or cut short, before
#     its upload (the daemon killed right after the close) leaves the server's copy as it was, sends no new
#     file, and the UI hears which file;
#   - a file the server refuses for its size (HTTP 413 under /small/, LimitRequestBody 1 MiB) is told to the
#     UI once, stays readable on the drive and is not sent again and again.
#
# Usage: disk_full_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env) or
# starts its own. Exits 77 (skipped) on a machine without /dev/fuse or where a tmpfs cannot be mounted.
set -euo pipefail
ORVO=${1:?usage: disk_full_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

DISK=$T/disk
mkdir -p "$DISK"
if ! mount -t tmpfs -o size=64m,mode=0700 tmpfs "$DISK" 2>"$T/mount.err"; then
  echo "cannot mount a tmpfs for the data folder ($(cat "$T/mount.err")): skipped"
  exit 77
fi
disk_cleanup() {
  set +e
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID"; wait "$PID" 2>/dev/null; fi
  PID=""
  fusermount3 -u -z "$M" 2>/dev/null
  umount -l "$DISK"
  e2e_cleanup
}
trap disk_cleanup EXIT
export ORVO_DATA_DIR=$DISK
DB=$DISK/webdav-e2e$$/orvo_files.db
ACCESS_LOG=$(dirname "$ORVO_DAV_APACHE_DATA")/logs/access.log

# The cache file of a drive path, as the database names it.
cache_file_of() {
  python3 - "$DB" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
row = db.execute("select cache_file from files where path = ?", (sys.argv[2],)).fetchone()
print(row[0] if row and row[0] else "")
PY
}

start
head -c $((8 << 20)) /dev/urandom >"$L/keep.bin"
cp "$L/keep.bin" "$M/keep.bin"
head -c $((2 << 20)) /dev/urandom >"$L/victim.bin"
cp "$L/victim.bin" "$M/victim.bin"
server_matches "$L" "the first uploads"

# The disk fills: the clean copy of keep.bin goes first, then the writer is refused, at once.
t0=$(date +%s)
if dd if=/dev/urandom of="$M/fill.bin" bs=1M count=80 2>"$T/dd.err"; then fail "dd filled 80 MiB of a 64 MiB disk"; fi
t1=$(date +%s)
grep -q "No space left on device" "$T/dd.err" || fail "dd was not told the disk is full: $(cat "$T/dd.err")"
[ $((t1 - t0)) -le 20 ] || fail "the full disk took $((t1 - t0)) s to refuse the writer"
grep -q "CORVIMOUNT_BACKGROUND_MESSAGE:/fill.bin - not written: the disk of the drive's cache is full" "$T/orvo.out" \
  || fail "the UI did not hear why fill.bin was refused"
free_kib=$(df -k --output=avail "$DISK" | tail -1)
[ "$free_kib" -ge $((8 << 10)) ] || fail "the drive left only $free_kib KiB of its disk free"
log "the full disk refused the writer in $((t1 - t0)) s, $free_kib KiB left free"

# Killed while the disk is at its reserve: the drive starts again, and what reached the cache goes up whole.
killed
fusermount3 -u -z "$M" 2>/dev/null || true
start
cp "$M/fill.bin" "$L/fill.bin"
[ "$(stat -c %s "$L/fill.bin")" -gt 0 ] || fail "nothing of fill.bin was kept"
server_matches "$L" "the server after the restart on a full disk"
cmp -s "$SERVER/keep.bin" "$L/keep.bin" || fail "keep.bin changed on the server"
rm "$M/fill.bin" "$L/fill.bin"
log "the drive started again after a SIGKILL on a full disk; the server holds every file whole"

# Cache files gone before their upload: a changed file (deleted) and a new file (cut short).
head -c $((3 << 20)) /dev/urandom >"$T/newer.bin"
head -c $((1 << 20)) /dev/urandom >"$T/fresh.bin"
cp "$T/newer.bin" "$M/victim.bin"
cp "$T/fresh.bin" "$M/fresh.bin"
sleep 0.5
killed
fusermount3 -u -z "$M" 2>/dev/null || true
victim=$(cache_file_of /victim.bin)
fresh=$(cache_file_of /fresh.bin)
[ -n "$victim" ] && [ -n "$fresh" ] || fail "the database has no cache files for the two changes"
rm "$DISK/webdav-e2e$$/$victim"
truncate -s 1000 "$DISK/webdav-e2e$$/$fresh"
start
for _ in $(seq 300); do  # up to 60 s: the queue's first turn after a start waits longer on a loaded machine
  grep -q "CORVIMOUNT_BACKGROUND_MESSAGE:/fresh.bin - not uploaded" "$T/orvo.out" \
    && grep -q "CORVIMOUNT_BACKGROUND_MESSAGE:/victim.bin - not uploaded" "$T/orvo.out" && break
  sleep 0.2
done
grep -q "CORVIMOUNT_BACKGROUND_MESSAGE:/victim.bin - not uploaded: its content in the drive's cache is gone" \
  "$T/orvo.out" || fail "the UI did not hear that victim.bin lost its cached content"
grep -q "CORVIMOUNT_BACKGROUND_MESSAGE:/fresh.bin - not uploaded" "$T/orvo.out" \
  || fail "the UI did not hear that fresh.bin lost its cached content"
# A loaded machine may take the queue's quiet time to write the two files: a file whose upload the server
# stored before the kill (its answer lost with the daemon) is there whole, in the version written.
cmp -s "$SERVER/victim.bin" "$T/newer.bin" && cp "$T/newer.bin" "$L/victim.bin"
cmp -s "$SERVER/fresh.bin" "$T/fresh.bin" && cp "$T/fresh.bin" "$L/fresh.bin"
server_matches "$L" "the server after two cache files were lost"
# The next listing of the folder shows the server's copy again.
for _ in $(seq 100); do [ -e "$M/victim.bin" ] && break; ls "$M" >/dev/null; sleep 0.2; done
[ "$(sum "$M/victim.bin")" = "$(sum "$L/victim.bin")" ] || fail "the mount does not show the server's victim.bin"
[ -e "$M/fresh.bin" ] && [ ! -e "$L/fresh.bin" ] && fail "the mount shows fresh.bin, whose content was lost"
log "lost cache files sent nothing: the server's copies stay, the UI heard both"

# Another program fills the disk while the drive is down (8 MiB left, half the reserve): the start drops
# the clean copies (keep.bin's) to make room for the database, and the drive works.
cmp -s "$M/keep.bin" "$L/keep.bin" || fail "keep.bin does not read back whole"
killed
fusermount3 -u -z "$M" 2>/dev/null || true
[ -n "$(cache_file_of /keep.bin)" ] || fail "keep.bin was not cached by its read"
avail_mib=$(( $(df -k --output=avail "$DISK" | tail -1) / 1024 ))
dd if=/dev/zero of="$DISK/filler" bs=1M count=$((avail_mib - 8)) status=none
start
[ -z "$(cache_file_of /keep.bin)" ] || fail "the start on a full disk kept the clean copy of keep.bin"
printf 'after a full start' >"$M/after.txt"
printf 'after a full start' >"$L/after.txt"
server_matches "$L" "the server after a start on a disk another program filled"
rm "$DISK/filler"
stop
log "a start on a disk another program filled made room and worked"

# A file the server refuses for its size.
write_drives_file "$ORVO_DAV_APACHE_URL/small/"
start
head -c $((2 << 20)) /dev/urandom >"$T/huge.bin"
cp "$T/huge.bin" "$M/huge.bin"
printf 'small enough' >"$M/small.txt"
printf 'small enough' >"$L/small.txt"
for _ in $(seq 150); do
  grep -q "CORVIMOUNT_BACKGROUND_MESSAGE:/huge.bin - not uploaded: too large" \
    "$T/orvo.out" && break
  sleep 0.2
done
grep -q "CORVIMOUNT_BACKGROUND_MESSAGE:/huge.bin - not uploaded: too large for the server (HTTP 413); it stays on this drive" \
  "$T/orvo.out" || fail "the UI did not hear that the server refuses huge.bin"
sleep 10  # longer than the first retry delays: nothing goes again meanwhile
puts=$(grep -c "PUT /small/$REMOTE/huge.bin" "$ACCESS_LOG" || true)
[ "$puts" -le 2 ] || fail "huge.bin was sent $puts times"
[ "$(grep -c "/huge.bin - not uploaded" "$T/orvo.out")" = 1 ] || fail "the UI heard of huge.bin more than once"
cmp -s "$M/huge.bin" "$T/huge.bin" || fail "huge.bin does not read back whole from the drive"
[ -e "$SERVER/huge.bin" ] && fail "the server holds huge.bin"
server_matches "$L" "the server beside the refused file"
stop
log "a file refused for its size: told once, sent $puts time(s), kept on the drive"
log "all checks passed"
