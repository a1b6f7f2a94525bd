#!/usr/bin/env bash
# End-to-end test of who may use a drive that root mounts: a WebDAV drive on the loopback Apache, mounted by
# root at a folder of root's own and at a folder that belongs to another account (nobody, reached through
# setpriv). The entries belong to the folder's owner, folders 0700 and files 0600: the owner reads and
# writes as before (root also on its own folder), while the other account gets EACCES listing or reading
# the drive of another.
#
# Usage: private_mount_webdav.sh <path of orvo>. Needs root (it mounts for another account); exits 77
# (skipped) otherwise or on a machine without /dev/fuse or setpriv.
set -euo pipefail
ORVO=${1:?usage: private_mount_webdav.sh <path of orvo>}
[ "$(id -u)" = 0 ] || { echo "not root: skipped"; exit 77; }
command -v setpriv >/dev/null || { echo "no setpriv: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# root's own folder: root reads and writes as before; nobody is refused.
start
printf 'root only' >"$M/secret.txt"
mkdir "$M/folder"
printf 'root only' >"$L/secret.txt"
mkdir "$L/folder"
server_matches "$L" "root's file on its own mount"
[ "$(cat "$M/secret.txt")" = "root only" ] || fail "root cannot read its own mount"
[ "$(stat -c '%u %a' "$M/secret.txt")" = "0 600" ] || fail "a file shows $(stat -c '%u %a' "$M/secret.txt")"
[ "$(stat -c '%u %a' "$M/folder")" = "0 700" ] || fail "a folder shows $(stat -c '%u %a' "$M/folder")"
for what in "cat $M/secret.txt" "ls $M" "ls $M/folder" "touch $M/planted.txt"; do
  out=$(as_nobody $what 2>&1) && fail "another account ran '$what' on root's drive: $out"
  grep -q "Permission denied" <<<"$out" || fail "'$what' as another account said: $out"
done
[ -e "$SERVER/planted.txt" ] && fail "another account planted a file on root's drive"
log "another account gets EACCES on root's drive, root reads and writes"
stop

# A folder that belongs to nobody: the drive is theirs; root mounts it, nobody reads and writes it.
M=$T/mnt-nobody
mkdir -p "$M"
chown 65534:65534 "$M"
write_drives_file
start
[ "$(stat -c '%u %a' "$M/secret.txt")" = "65534 600" ] || fail "their file shows $(stat -c '%u %a' "$M/secret.txt")"
out=$(as_nobody cat "$M/secret.txt" 2>&1) || fail "the folder's owner cannot read their drive: $out"
as_nobody sh -c "printf 'from nobody' >'$M/theirs.txt'" || fail "the folder's owner cannot write their drive"
printf 'from nobody' >"$L/theirs.txt"
server_matches "$L" "the owner's file on their drive"
log "the owner of the mount point's folder reads and writes the drive root mounted there"
stop
log "passed"
