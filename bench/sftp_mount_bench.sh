#!/usr/bin/env bash
# Benchmark of an SFTP drive through the mount, on a loopback sshd of its own (tests/servers/sshd.start.sh),
# against scp and sshfs on the same server: the first 4 KiB of a 1 GiB file (open included) and 1,000
# random 4 KiB reads of a 256 MiB file (one open), both on a new mount, a cold read of the 256 MiB file
# (new cache, new mount), 2,000 files of 4 KiB written into the mount until all of them are on the
# server, and the rate of the upload of the 256 MiB file written into the mount once its quiet time has
# passed (the server's first byte of it to its last) beside scp's upload. Prints one line per figure. Needs root (the server's accounts), FUSE, python3, and sshfs for the
# peer (skipped when absent). Pin it to the cores the daemon and the server share, e.g. taskset -c 2-3.
#
# Figures of one run of the side-by-side harness (bench/mount_orvo_peer.sh beside sshfs, everything on two
# cores of a busy 8-core machine, medians of 3): 1,000 random 4 KiB reads of a cold file 3.84 s before the
# readers' channel, 1.39 s after, sshfs 0.99 s; first 4 KiB of 1 GiB 11-20 ms, sshfs 17 ms; cold read of
# 256 MiB 4.5-5.1 s, sshfs 4.1 s, scp 3.4 s. With the whole-file fetch streamed to the cache a chunk at a time
# (same harness, taskset -c 4,5, beside a test run at first, medians of 3, before -> after, sshfs): 1,000
# random reads 1.53 -> 1.59 s, sshfs 1.77 s (the reads over 10 ms added up to 0.36-0.69 s before, 0.08-0.40
# s after); first 4 KiB 20.1 -> 20.9 ms, sshfs 24.7 ms; cold read 6.39 -> 5.50 s, sshfs 5.08 s.
# This bench once (taskset -c 4,5, busy machine), with a ranged read's range taken in one turn of the
# session lock: first 4 KiB 5.6 ms, sshfs 5.2 ms; 1,000 random reads 0.42 s, sshfs 0.51 s; cold read 1.63 s,
# sshfs 1.73 s, scp 0.99 s; upload 107 MiB/s, scp 128 MiB/s.
# On a faster machine (taskset -c 0,1, three runs): upload 122-161 MiB/s, scp 219-305 MiB/s; cold read
# 1.18-1.74 s, scp 0.85-1.14 s. A profile of the daemon during the upload: 64% of its samples in libcrypto,
# 9% in libssh2, 0.3% in the daemon itself. libssh2 1.10 (Debian 12's) encrypts and decrypts a packet one
# cipher block at a time: some ten million EVP_Cipher calls for 256 MiB (a uprobe's count). scp with the
# algorithms libssh2 takes (aes128-ctr, hmac-sha2-256) is as fast as with its own defaults, and the upload's
# window (256 KiB to 2 MiB in flight) changes nothing: the rate is libssh2's, not the cipher's or the window's.
#
# Usage: bench/sftp_mount_bench.sh [path of orvo]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ORVO=$(readlink -f "${1:-$ROOT/build/orvo}")
T=$(mktemp -d /tmp/orvo-sftp-bench.XXXXXX)
chmod 755 "$T"
PID=""
cleanup() {
  set +e
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && sleep 1
  for m in "$T"/mnt-*; do mountpoint -q "$m" && fusermount3 -u -z "$m"; done
  ORVO_TEST_TMP=$T "$ROOT/tests/servers/sshd.stop.sh"
  rm -rf "$T"
}
trap cleanup EXIT
ORVO_TEST_TMP=$T ORVO_SFTP_PORT=18622 "$ROOT/tests/servers/sshd.start.sh" >/dev/null
set -a; . "$T/servers.env"; set +a
KEY=$T/sshd/keys/id_agent
SSHOPT=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentityFile="$KEY" -o IdentitiesOnly=yes -o LogLevel=ERROR)
SERVER=$ORVO_SFTP_HOME
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b-a}'; }
mibs() { awk -v s="$1" -v n="$2" 'BEGIN{printf "%.0f", n/1048576/s}'; }

head -c $((256 << 20)) /dev/urandom >"$SERVER/big"
head -c $((1 << 30)) /dev/urandom >"$SERVER/big1g"
chown "$ORVO_SFTP_USER:" "$SERVER/big" "$SERVER/big1g"
sync

# scp of the same file
t0=$(now)
scp -q -P "$ORVO_SFTP_PORT" "${SSHOPT[@]}" "$ORVO_SFTP_USER@127.0.0.1:big" "$T/scp-copy"
t1=$(now)
echo "scp         cold read 256 MiB: $(secs "$t0" "$t1") s ($(mibs "$(secs "$t0" "$t1")" $((256 << 20))) MiB/s)"
rm -f "$T/scp-copy"
t0=$(now)
scp -q -P "$ORVO_SFTP_PORT" "${SSHOPT[@]}" "$SERVER/big" "$ORVO_SFTP_USER@127.0.0.1:scp-up"
t1=$(now)
echo "scp         upload of 256 MiB: $(secs "$t0" "$t1") s ($(mibs "$(secs "$t0" "$t1")" $((256 << 20))) MiB/s)"
rm -f "$SERVER/scp-up"

# orvo: a new cache and database for each mount
mount_orvo() {
  local m=$T/mnt-orvo
  rm -rf "$T/orvo-home"
  mkdir -p "$m" "$T/orvo-home" "$T/orvo-conf"
  chmod 700 "$T/orvo-conf"
  cat >"$T/orvo-conf/favorites.json" <<JSON
[{"name":"bench","type":"sftp","server":"127.0.0.1","port":"$ORVO_SFTP_PORT","username":"$ORVO_SFTP_USER",
  "password":"$ORVO_SFTP_PASS","authMethods":"password","hostKeyFingerprint":"$ORVO_SFTP_HOSTKEY",
  "id":"bench","mountpoint":"$m"}]
JSON
  # The drive mounts through the file-system driver, installed once on a stand-in machine of its own.
  export ORVO_DRIVES_ROOT=$T/drives
  HOME=$T/orvo-home XDG_DATA_HOME=$T/orvo-home ORVO_CONFIG_DIR=$T/orvo-conf "$ORVO" orvo=true orvoinstall=true \
    >>"$T/orvo.out" 2>>"$T/orvo.err"
  HOME=$T/orvo-home XDG_DATA_HOME=$T/orvo-home ORVO_CONFIG_DIR=$T/orvo-conf "$ORVO" --mount bench \
    >>"$T/orvo.out" 2>>"$T/orvo.err" &
  PID=$!
  for _ in $(seq 300); do mountpoint -q "$m" && ls "$m" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "orvo did not mount:" >&2
  tail -5 "$T/orvo.err" >&2
  exit 1
}
umount_orvo() {
  fusermount3 -u "$T/mnt-orvo"
  for _ in $(seq 600); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  PID=""
}
mount_sshfs() {
  mkdir -p "$T/mnt-sshfs"
  sshfs -p "$ORVO_SFTP_PORT" "${SSHOPT[@]}" "$ORVO_SFTP_USER@127.0.0.1:" "$T/mnt-sshfs"
}

# The first 4 KiB of the 1 GiB file, open included, then 1,000 reads of 4 KiB at random aligned offsets of
# the 256 MiB file through one open, timed inside one process.
reads() {  # mount point, label
  python3 - "$1" "$2" <<'PY'
import os, random, sys, time
m, label = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
fd = os.open(m + "/big1g", os.O_RDONLY)
assert len(os.read(fd, 4096)) == 4096
t1 = time.perf_counter()
os.close(fd)
print(f"{label} first 4 KiB of 1 GiB: {(t1 - t0) * 1000:.1f} ms")
fd = os.open(m + "/big", os.O_RDONLY)
blocks = os.fstat(fd).st_size // 4096
rnd = random.Random(47)
t0 = time.perf_counter()
for _ in range(1000):
    assert len(os.pread(fd, 4096, rnd.randrange(blocks) * 4096)) == 4096
t1 = time.perf_counter()
os.close(fd)
print(f"{label} 1,000 random 4 KiB reads: {t1 - t0:.2f} s ({(t1 - t0):.2f} ms each)")
PY
}

# The 256 MiB file written into the mount; the upload's rate from the server's first byte of it (once the
# drive's quiet time has passed) to its last.
upload() {  # mount point, label
  local m=$1 t0 t1
  cat "$SERVER/big" >"$m/up"
  for _ in $(seq 60000); do [ "$(stat -c %s "$SERVER/up" 2>/dev/null || echo 0)" != 0 ] && break; sleep 0.005; done
  t0=$(now)
  for _ in $(seq 60000); do [ "$(stat -c %s "$SERVER/up" 2>/dev/null)" = $((256 << 20)) ] && break; sleep 0.005; done
  t1=$(now)
  echo "$2 upload of 256 MiB: $(secs "$t0" "$t1") s ($(mibs "$(secs "$t0" "$t1")" $((256 << 20))) MiB/s)"
  rm -f "$m/up"
  for _ in $(seq 6000); do [ -e "$SERVER/up" ] || break; sleep 0.05; done
}

small_files() {  # mount point, label: 2,000 files of 4 KiB until the server holds them all
  local m=$1 dir=small-$2
  rm -rf "$T/small" && mkdir -p "$T/small"
  for i in $(seq 2000); do head -c 4096 /dev/urandom >"$T/small/f$i"; done
  local t0 t1
  t0=$(now)
  cp -r "$T/small" "$m/$dir"
  for _ in $(seq 6000); do
    [ "$(find "$SERVER/$dir" -type f -size 4096c 2>/dev/null | wc -l)" = 2000 ] && break
    sleep 0.05
  done
  t1=$(now)
  echo "$2 2,000 files of 4 KiB on the server: $(secs "$t0" "$t1") s"
}

mount_orvo
reads "$T/mnt-orvo" "orvo       "
umount_orvo
mount_orvo
t0=$(now); cat "$T/mnt-orvo/big" >/dev/null; t1=$(now)
echo "orvo        cold read 256 MiB: $(secs "$t0" "$t1") s ($(mibs "$(secs "$t0" "$t1")" $((256 << 20))) MiB/s)"
small_files "$T/mnt-orvo" "orvo "
upload "$T/mnt-orvo" "orvo       "
umount_orvo

if command -v sshfs >/dev/null; then
  mount_sshfs
  reads "$T/mnt-sshfs" "sshfs      "
  fusermount3 -u "$T/mnt-sshfs"
  mount_sshfs
  t0=$(now); cat "$T/mnt-sshfs/big" >/dev/null; t1=$(now)
  echo "sshfs       cold read 256 MiB: $(secs "$t0" "$t1") s ($(mibs "$(secs "$t0" "$t1")" $((256 << 20))) MiB/s)"
  small_files "$T/mnt-sshfs" "sshfs"
  fusermount3 -u "$T/mnt-sshfs"
else
  echo "sshfs: not installed, peer skipped"
fi
