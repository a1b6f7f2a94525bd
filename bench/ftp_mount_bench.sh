#!/usr/bin/env bash
# Benchmark of an FTP drive through the real FUSE mount on the loopback ProFTPD of tests/servers/
# proftpd.start.sh (run by hand as root, with the variables of $ORVO_TEST_TMP/servers.env exported, or let it
# start its own server):
#   1. cold sequential read of a 256 MiB file (dd on a freshly mounted drive, empty cache; its bytes checked
#      afterwards), against `curl -o /dev/null` of the same file;
#   2. cold listing of a folder of 2,000 entries (ls -f, then ls -l) on a freshly mounted drive.
# Figures only; nothing is asserted. Usage: ORVO=build/orvo bench/ftp_mount_bench.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ORVO=$(readlink -f "${ORVO:-$HERE/../build/orvo}")
T=$(mktemp -d /tmp/orvo-ftp-bench.XXXXXX)
chmod 755 "$T"
M=$T/mnt
mkdir -p "$M" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
OWN=""
cleanup() {
  set +e
  mountpoint -q "$M" && fusermount3 -u "$M"
  [ -n "$PID" ] && { for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done; }
  [ -n "$OWN" ] && ORVO_TEST_TMP=$T/servers "$HERE/../tests/servers/proftpd.stop.sh"
  [ -n "${SERVER:-}" ] && rm -rf "$SERVER"
  rm -rf "$T"
}
trap cleanup EXIT
if [ -z "${ORVO_PROFTPD_PORT:-}" ]; then
  mkdir -p "$T/servers"
  ORVO_TEST_TMP=$T/servers "$HERE/../tests/servers/proftpd.start.sh" >/dev/null
  OWN=1
  set -a; . "$T/servers/servers.env"; set +a
fi
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

REMOTE=bench-$$
SERVER=$ORVO_PROFTPD_DATA/$REMOTE
mkdir -p "$SERVER/list"
head -c $((256 << 20)) /dev/urandom >"$SERVER/big.bin"
for i in $(seq 2000); do printf '%d' "$i" >"$SERVER/list/file $i.txt"; done
chown -R "$(stat -c %u:%g "$ORVO_PROFTPD_DATA")" "$SERVER"
want=$(sha256sum <"$SERVER/big.bin" | cut -d' ' -f1)
sync

cat > "$T/conf/favorites.json" <<JSON
[{"name":"bench","type":"ftp","server":"127.0.0.1:$ORVO_PROFTPD_PORT","username":"$ORVO_PROFTPD_USER",
  "password":"$ORVO_PROFTPD_PASS","id":"ftpbench","remotePath":"/$REMOTE","mountpoint":"$M"}]
JSON
chmod 600 "$T/conf/favorites.json"
# The drive mounts through the file-system driver, installed once on a stand-in machine of its own.
export ORVO_DRIVES_ROOT=$T/drives
HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" orvo=true orvoinstall=true >"$T/install.out" 2>&1
mount_cold() {
  rm -rf "$T/home"
  mkdir -p "$T/home"
  HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount bench >"$T/orvo.out" 2>"$T/orvo.err" &
  PID=$!
  for _ in $(seq 300); do mountpoint -q "$M" && return 0; sleep 0.1; done
  echo "no mount:" >&2
  tail -n 5 "$T/orvo.err" >&2
  exit 1
}
umount_() {
  fusermount3 -u "$M"
  for _ in $(seq 300); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  PID=""
}

a=$(now)
curl -sS -o /dev/null -u "$ORVO_PROFTPD_USER:$ORVO_PROFTPD_PASS" "ftp://127.0.0.1:$ORVO_PROFTPD_PORT/$REMOTE/big.bin"
b=$(now)
echo "curl of 256 MiB:                 $(secs "$a" "$b") s"

mount_cold
ls "$M" >/dev/null
a=$(now)
dd if="$M/big.bin" of=/dev/null bs=1M status=none
b=$(now)
# The bytes are checked from the cache once the read is timed (hashing 256 MiB takes as long as the read).
got=$(sha256sum <"$M/big.bin" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "the mount read other bytes" >&2; exit 1; }
echo "mount, cold read of 256 MiB:     $(secs "$a" "$b") s (checksum equal)"
umount_

mount_cold
a=$(now)
n=$(ls -f "$M/list" | grep -vc '^\.\.\?$')
b=$(now)
ls -l "$M/list" >/dev/null
c=$(now)
echo "mount, cold listing of $n entries: ls -f $(secs "$a" "$b") s, then ls -l $(secs "$b" "$c") s"
umount_
