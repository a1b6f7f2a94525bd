#!/usr/bin/env bash
# End-to-end test of "smb" drives with the orvo program itself: a share whose server port is closed ends in
# one failure line and exit 1 (never a signal); a wrong password ends the same way with the system's words;
# the loopback Samba's share (tests/servers/samba.start.sh) shows at the drive's mount point through the
# machine's SMB client (smbnetfs here: the kernel has no CIFS), where ls lists and cat reads its file byte
# for byte and a file written there reaches the server; the share stays after the process ends, and
# `orvo --unmount NAME` removes it.
#
# Usage: mount_smb.sh <path of orvo>. Exits 77 (skipped) without the loopback Samba, FUSE or an SMB client.
set -euo pipefail
ORVO=${1:?usage: mount_smb.sh <path of orvo>}
ORVO=$(readlink -f "$ORVO")
[ -z "${ORVO_SMB_UNAVAILABLE:-}" ] || { echo "the loopback Samba is not running ($ORVO_SMB_UNAVAILABLE): skipped"; exit 77; }
[ -n "${ORVO_SMB_PORT:-}" ] || { echo "the loopback Samba is not running (tests/servers/samba.start.sh): skipped"; exit 77; }
[ -e /dev/fuse ] && command -v smbnetfs >/dev/null || { echo "no FUSE or no smbnetfs on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-smb.XXXXXX)
chmod 755 "$T"
mkdir -p "$T/conf" "$T/home" "$T/mnt"
chmod 700 "$T/conf"
log() { echo "e2e-smb: $*"; }
fail() {
  for f in "$T"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; grep -v '"time"' "$f" | tail -8 >&2; }; done
  echo "e2e-smb: FAILED: $*" >&2
  exit 1
}
cleanup() {
  set +e
  HOME=$T/home ORVO_CONFIG_DIR=$T/conf ORVO_DATA_DIR=$T/data "$ORVO" --unmount share >/dev/null 2>&1
  umount -l "$T/mnt" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

SHARE='\\\\'$ORVO_SMB_HOST'\\'$ORVO_SMB_SHARE
cat >"$T/conf/favorites.json" <<JSON
[{"name":"closed","type":"smb","server":"$SHARE","username":"$ORVO_SMB_USER","id":"SMBCLOSED","port":"1",
  "mountpoint":"$T/mnt-closed"},
 {"name":"wrong","type":"smb","server":"$SHARE","username":"$ORVO_SMB_USER","id":"SMBWRONG",
  "port":"$ORVO_SMB_PORT","mountpoint":"$T/mnt-wrong"},
 {"name":"share","type":"smb","server":"$SHARE","username":"$ORVO_SMB_USER","id":"SMBSHARE",
  "port":"$ORVO_SMB_PORT","mountpoint":"$T/mnt","password":"$ORVO_SMB_PASS"}]
JSON
chmod 600 "$T/conf/favorites.json"
orvo() {
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$T/home ORVO_CONFIG_DIR=$T/conf ORVO_DATA_DIR=$T/data \
    timeout 60 "$ORVO" "$@"
}

# Failures: one failure line with the cause, exit 1, never a signal, nothing mounted.
for c in "closed:orvo smb pass:The network path was not found." \
         "wrong:not the password:The user name or password is incorrect."; do
  IFS=: read -r name password reason <<<"$c"
  code=0
  echo "$password" | orvo --mount "$name" >"$T/$name.out" 2>&1 || code=$?
  [ "$code" = 1 ] || fail "$name: exit $code, not 1 (over 128: ended by a signal)"
  [ "$(grep -c '^CORVIMOUNT_CONNECT_FAILURE:' "$T/$name.out")" = 1 ] || fail "$name: not one failure line"
  grep -qxF "CORVIMOUNT_CONNECT_FAILURE:$reason" "$T/$name.out" || fail "$name: the failure is not \"$reason\""
  grep -q drive_connected "$T/$name.out" && fail "$name: the UI heard drive_connected"
  mountpoint -q "$T/mnt-$name" 2>/dev/null && fail "$name: something is mounted"
  log "$name: exit 1 with \"$reason\""
done

# The share at the mount point, after the process has ended; the password is the one the drive stores.
head -c 100000 /dev/urandom >"$T/sample.bin"
cp "$T/sample.bin" "$ORVO_SMB_DATA/sample.bin"
chown "$ORVO_SMB_USER" "$ORVO_SMB_DATA/sample.bin"
# Its stored password answers the password question (nothing on standard input).
orvo --mount share </dev/null >"$T/share.out" 2>&1 || fail "share: exit $? while mounting"
grep -qx "CORVIMOUNT_CONNECT_PROGRESS:drive_connected" "$T/share.out" || fail "share: no drive_connected"
grep -qx "mounted share at $T/mnt" "$T/share.out" || fail "share: no line saying where it is mounted"
mountpoint -q "$T/mnt" || fail "share: nothing is mounted at $T/mnt"
ls "$T/mnt" | grep -qx sample.bin || fail "share: ls does not list sample.bin: $(ls "$T/mnt" 2>&1)"
cmp "$T/sample.bin" "$T/mnt/sample.bin" || fail "share: sample.bin reads otherwise than the server holds it"
echo "written through the share" >"$T/mnt/written.txt" || fail "share: cannot write a file"
sync "$T/mnt/written.txt" 2>/dev/null || true
cmp <(echo "written through the share") "$ORVO_SMB_DATA/written.txt" || fail "share: the server holds otherwise"
log "share: listed, read and written at the mount point"

orvo --unmount share >"$T/unmount.out" 2>&1 || fail "unmount: exit $?"
mountpoint -q "$T/mnt" && fail "unmount: the share is still mounted"
grep -q "$T/data/smb-SMBSHARE/net" /proc/self/mounts && fail "unmount: smbnetfs's mount stays"
log "passed"
