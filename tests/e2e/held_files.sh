#!/usr/bin/env bash
# End-to-end test of files that programs hold open while another program deletes them, on a WebDAV drive
# (loopback Apache) or an SFTP drive (loopback OpenSSH), judged as a local disk answers. Each case of the
# table is a program that holds a file (bash descriptors, python for ftruncate) and what another does:
# - held writer: `rm f; echo new > f`, the new file reaches the server, then the old descriptor writes and
#   closes: the new file stays, on the mount and on the server;
# - held reader: the same with 100,000 bytes held by a reader: after the new file reached the server the old
#   descriptor reads the deleted file's bytes, whole;
# - made again and truncated: an ftruncate through the old descriptor leaves the new file as it is;
# - written after the deletion reached the server: nothing comes back;
# - `rm` of a held file of 1 GiB the drive never read answers within a second, and the holder still reads it;
# - `rm -rf` of a tree while readers md5sum it: it succeeds every time and the server is left without it.
#
# Usage: held_files.sh <path of orvo> <webdav|sftp>. Uses the running servers of scripts/test.sh
# (servers.env); exits 77 (skipped) without FUSE or without the server's variables. ORVO_E2E_KEEP=1 keeps the
# scratch folder.
set -euo pipefail
ORVO=${1:?usage: held_files.sh <path of orvo> <webdav|sftp>}
KIND=${2:?usage: held_files.sh <path of orvo> <webdav|sftp>}
ORVO=$(readlink -f "$ORVO")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-held.XXXXXX)
chmod 755 "$T"
M=$T/mnt
mkdir -p "$M" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
READERS=""
REMOTE=held-$$-$RANDOM

log() { echo "e2e-held-$KIND: $*"; }
fail() {
  [ -f "$T/orvo.err" ] && grep -v "column already" "$T/orvo.err" | tail -20 >&2
  echo "e2e-held-$KIND: FAILED: $*" >&2
  exit 1
}
cleanup() {
  set +e
  [ -n "$READERS" ] && kill $READERS 2>/dev/null
  exec 5<&- 6<&- 7<&- 8<&- 9<&- 2>/dev/null
  drive_cleanup
}
trap cleanup EXIT

. "$HERE/drive_kind.sh"
install_drive

# The server's own file given to the server's user (another client's file).
theirs() { if [ "$KIND" = sftp ]; then chown -R "$ORVO_SFTP_USER:" "$1"; else chmod -R a+rwX "$1"; fi; }
# Waits until the server's file holds the text ("" : until it is gone).
server_has() {
  for _ in $(seq 600); do
    if [ -z "$2" ]; then [ -e "$SERVER/$1" ] || return 0; else printf %s "$2" | cmp -s - "$SERVER/$1" && return 0; fi
    sleep 0.1
  done
  fail "the server's $1 is not \"$2\" ($(stat -c %s "$SERVER/$1" 2>&1) bytes there)"
}
# Waits until the server's file holds the bytes of the local file.
server_same() {
  for _ in $(seq 600); do cmp -s "$SERVER/$1" "$2" && return 0; sleep 0.1; done
  fail "the server's $1 is not what was written"
}
# The queue's quiet time and a turn of its worker: what is still to come has come.
settle() { sleep 4; }
# The file holds the text on the mount and on the server, once the drive settled.
stays() {
  settle
  [ "$(cat "$M/$1" 2>&1)" = "$2" ] || fail "$3: the mount's $1 reads \"$(cat "$M/$1" 2>&1 | head -c 100)\""
  server_has "$1" "$2"
}

start
log "mounted at $M"

# ---- the table: each case holds its own file
# held writer: the new file made at the name survives a write through the old descriptor
printf old-old-old >"$M/w"
server_has w old-old-old
exec 7<>"$M/w"
rm "$M/w"
printf new >"$M/w"
server_has w new
printf XYZ >&7 || fail "held writer: the write through the old descriptor failed"
exec 7>&-
stays w new "held writer"
log "held writer: the new file stays"

# held reader: the old descriptor reads the deleted file whole after the new one reached the server
head -c 100000 /dev/urandom >"$T/old"
cp "$T/old" "$M/r"
server_same r "$T/old"
exec 8<"$M/r"
rm "$M/r"
printf new >"$M/r"
server_has r new
cmp -s - "$T/old" <&8 || fail "held reader: the old descriptor does not read the deleted file's bytes"
exec 8<&-
stays r new "held reader"
log "held reader: reads the deleted file whole"

# made again, then truncated through the old descriptor
printf old-old-old >"$M/t"
server_has t old-old-old
exec 9<>"$M/t"
rm "$M/t"
printf new >"$M/t"
server_has t new
python3 -c 'import os; os.ftruncate(9, 0)' || fail "made again: ftruncate through the old descriptor failed"
exec 9>&-
stays t new "made again and truncated"
log "made again: a truncation through the old descriptor leaves the new file"

# written after its deletion reached the server: nothing comes back
printf old-old-old >"$M/g"
server_has g old-old-old
exec 7<>"$M/g"
rm "$M/g"
server_has g ""
printf XYZ >&7 || fail "deleted writer: the write through the old descriptor failed"
exec 7>&-
settle
[ -e "$M/g" ] && fail "deleted writer: the mount shows g again"
[ -e "$SERVER/g" ] && fail "deleted writer: the server holds g again"
log "a deleted file's writer brings nothing back"

# rm of a held file of 1 GiB the drive never read: at once; the holder still reads it
truncate -s 1G "$SERVER/big"
printf tail >>"$SERVER/big"
theirs "$SERVER/big"
for _ in $(seq 100); do [ -e "$M/big" ] && break; ls "$M" >/dev/null; sleep 0.2; done
[ -e "$M/big" ] || fail "the mount does not show big"
exec 6<"$M/big"
started=$(date +%s%N)
rm "$M/big" || fail "rm of the held big failed"
took=$((($(date +%s%N) - started) / 1000000))
[ "$took" -lt 1000 ] || fail "rm of a held file of 1 GiB took $took ms"
[ -e "$M/big" ] && fail "big is still on the mount"
[ "$(python3 -c 'import os; print(os.pread(6, 4, (1 << 30)).decode())')" = tail ] ||
  fail "the holder of big does not read its end"
[ "$(python3 -c 'import os; print(len(os.pread(6, 1 << 20, 1 << 29).strip(b"\0")))')" = 0 ] ||
  fail "the holder of big does not read its middle"
exec 6<&-
server_has big ""
log "rm of a held file of 1 GiB answered in $took ms; the holder read it"

# rm -rf of a tree while readers md5sum it
for round in 1 2 3; do
  mkdir -p "$M/tree/a/b" "$M/tree/c"
  for i in $(seq 30); do printf "%s" "$round $i" >"$M/tree/a/b/f$i"; printf "%s" "$i" >"$M/tree/c/g$i"; printf "%s" "$i" >"$M/tree/h$i"; done
  server_has tree/a/b/f30 "$round 30"
  READERS=""
  for _ in 1 2; do
    (while :; do find "$M/tree" -type f -print0 2>/dev/null | xargs -0 -r md5sum >/dev/null 2>&1; done) &
    READERS="$READERS $!"
  done
  sleep 0.5
  rm -rf "$M/tree" || fail "rm -rf of the tree beside its readers failed (round $round)"
  kill $READERS 2>/dev/null || true
  wait $READERS 2>/dev/null || true
  READERS=""
  [ -e "$M/tree" ] && fail "the tree is still on the mount (round $round)"
  server_has tree ""
done
log "rm -rf of a tree beside its readers"

stop
log "passed"
