#!/usr/bin/env bash
# End-to-end test of the answers a program relies on from a local file system, on a WebDAV drive (loopback
# Apache) or an SFTP drive (loopback OpenSSH): names longer than 255 bytes are refused with ENAMETOOLONG
# and never reach the server; truncate makes a sparse file past the streaming size and refuses a length no
# volume holds with EFBIG; times after 2038 read back as set; `rm -rf` of a folder beside a file another
# program holds open removes it at once, the server is sent the deletions (never a hidden name), and the
# open descriptor reads its file, whole, until it is closed.
#
# Usage: posix_answers.sh <path of orvo> <webdav|sftp>. Uses the running servers of scripts/test.sh
# (servers.env); exits 77 (skipped) without FUSE or without the server's variables. ORVO_E2E_KEEP=1 keeps the
# scratch folder.
set -euo pipefail
ORVO=${1:?usage: posix_answers.sh <path of orvo> <webdav|sftp>}
KIND=${2:?usage: posix_answers.sh <path of orvo> <webdav|sftp>}
ORVO=$(readlink -f "$ORVO")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-posix.XXXXXX)
chmod 755 "$T"
M=$T/mnt
mkdir -p "$M" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
REMOTE=posix-$$-$RANDOM

log() { echo "e2e-posix-$KIND: $*"; }
fail() {
  [ -f "$T/orvo.err" ] && grep -v "column already" "$T/orvo.err" | tail -20 >&2
  echo "e2e-posix-$KIND: FAILED: $*" >&2
  exit 1
}
cleanup() {
  set +e
  exec 7<&- 8<&- 2>/dev/null
  drive_cleanup
}
trap cleanup EXIT

. "$HERE/drive_kind.sh"
install_drive

# Runs a command that must fail with the error text given (strerror's words).
refused() {
  local want=$1 out
  shift
  if out=$("$@" 2>&1); then fail "$* succeeded; expected \"$want\""; fi
  grep -q "$want" <<<"$out" || fail "$* said \"$out\"; expected \"$want\""
}
# Waits until the server's file has the size given.
server_size() {
  for _ in $(seq 600); do [ "$(stat -c %s "$SERVER/$1" 2>/dev/null)" = "$2" ] && return 0; sleep 0.2; done
  fail "the server's $1 is $(stat -c %s "$SERVER/$1" 2>&1), not $2 bytes"
}

# A file another client put on the server, which the drive has listed but never read.
printf 'remote content' >"$SERVER/remote"
if [ "$KIND" = sftp ]; then chown "$ORVO_SFTP_USER:" "$SERVER/remote"; else chmod a+rw "$SERVER/remote"; fi
start
log "mounted at $M"

# ---- names over 255 bytes: refused at once, by every operation, and nothing reaches the server
n255=$(printf '%0255d' 0)
n256=$(printf '%0256d' 0)
n300=$(printf '%0300d' 0)
echo data >"$M/f"
mkdir "$M/$n255" || fail "a name of 255 bytes is refused"
long="File name too long"
refused "$long" mkdir "$M/$n256"
refused "$long" touch "$M/$n256"
refused "$long" mv "$M/f" "$M/$n256"
refused "$long" mkdir "$M/$n255/$n300"
for op in "stat" "rmdir" "rm" "truncate -s 0"; do
  # shellcheck disable=SC2086
  refused "$long" $op "$M/$n300"
done
[ "$(cat "$M/f")" = data ] || fail "the file refused a long name is not where it was"
[ -z "$(ls "$M" | grep -E '^0{256}')" ] || fail "the mount lists a long name"
server_size f 5
for _ in $(seq 300); do [ -d "$SERVER/$n255" ] && break; sleep 0.2; done
[ -d "$SERVER/$n255" ] || fail "the folder of 255 bytes never reached the server"
[ -z "$(ls "$SERVER" | grep -E '^0{256}')" ] || fail "a long name reached the server"
log "names over 255 bytes are refused"

# ---- truncate: a sparse file past the streaming size; a length no volume holds is too large
truncate -s 6 "$M/remote" || fail "truncate of a file the drive never read failed"
[ "$(cat "$M/remote")" = remote ] || fail "the truncated file reads \"$(cat "$M/remote")\""
truncate -s 1G "$M/disk.img" || fail "truncate -s 1G failed"
[ "$(stat -c %s "$M/disk.img")" = 1073741824 ] || fail "disk.img is not 1 GiB on the mount"
refused "File too large" truncate -s 999999999999999 "$M/huge"
refused "File too large" truncate -s 999999999999999 "$M/f"
[ "$(cat "$M/f")" = data ] || fail "a refused truncate changed the file"
server_size disk.img 1073741824
# The two uploads go in any order, each in its own time.
for _ in $(seq 600); do [ "$(cat "$SERVER/remote")" = remote ] && break; sleep 0.2; done
[ "$(cat "$SERVER/remote")" = remote ] || fail "the server's remote is \"$(cat "$SERVER/remote")\""
[ "$(head -c 1048576 "$M/disk.img" | tr -d '\0' | wc -c)" = 0 ] || fail "disk.img does not read as zeros"
rm "$M/disk.img"
log "truncate makes sparse files and refuses lengths no volume holds"

# ---- times after 2038
for t in 2147483648 4294967296; do
  touch -m -d "@$t" "$M/f"
  [ "$(stat -c %Y "$M/f")" = "$t" ] || fail "mtime $t reads back as $(stat -c %Y "$M/f")"
done
log "times after 2038 read back as set"

# ---- removals beside open files: the names go at once, the open descriptors keep reading
# Each case: a file another program holds open (a file of the drive's own, or one another client put on the
# server that the drive has not read yet), then its removal.
mkdir -p "$M/hold/sub" "$SERVER/theirs"
head -c 100000 /dev/urandom >"$T/mine"
head -c 300000 /dev/urandom >"$T/theirs"
cp "$T/mine" "$M/hold/sub/f"
cp "$T/theirs" "$SERVER/theirs/f"
if [ "$KIND" = sftp ]; then chown -R "$ORVO_SFTP_USER:" "$SERVER/theirs"; else chmod -R a+rwX "$SERVER/theirs"; fi
server_size hold/sub/f 100000
for _ in $(seq 100); do [ -d "$M/theirs" ] && break; sleep 0.2; done
ls "$M/theirs" >/dev/null || fail "the mount does not show the other client's folder"
for c in "hold/sub/f hold mine" "theirs/f theirs theirs"; do
  set -- $c
  exec 7<"$M/$1"
  rm -rf "$M/$2" || fail "rm -rf $2 beside the open $1 failed"
  [ -e "$M/$2" ] && fail "$2 is still on the mount"
  ls -a "$M" | grep -q '^\.orvo' && fail "the mount shows a hidden name"
  cmp -s - "$T/$3" <&7 || fail "the open descriptor of $1 does not read its file"
  exec 7<&-
  for _ in $(seq 300); do [ -e "$SERVER/$2" ] || break; sleep 0.2; done
  [ -e "$SERVER/$2" ] && fail "the server still holds $2"
done
# Deleted while open and made again: the new file keeps the name, the old descriptor its own content.
echo old >"$M/again"
server_size again 4
exec 8<"$M/again"
rm "$M/again"
echo new >"$M/again"
[ "$(cat <&8)" = old ] || fail "the open descriptor of the deleted file does not read its content"
exec 8<&-
for _ in $(seq 300); do [ "$(cat "$SERVER/again" 2>/dev/null)" = new ] && break; sleep 0.2; done
[ "$(cat "$SERVER/again" 2>/dev/null)" = new ] || fail "the server's again is not the new file"
sleep 3
[ -z "$(find "$SERVER" -name '.orvo*')" ] || fail "a hidden name reached the server: $(find "$SERVER" -name '.orvo*')"
log "removals beside open files go at once; the open descriptors read their files"

stop
log "passed"
