#!/usr/bin/env bash
# Where the daemon's memory goes on a read/write workload, and what the workload's speed is, on a WebDAV
# drive (the loopback Apache, tests/servers/apache_dav.start.sh) and an SFTP drive (the loopback sshd,
# tests/servers/sshd.start.sh). Each drive type runs three mounts, each with a new cache and database:
#   1. a SIZE_MIB file written (1 MiB writes, fsync) until the server holds it, then FILES files of 4 KiB
#      until the server holds them all;
#   2. a cold sequential read of the file, then a warm one;
#   3. 1,000 random 4 KiB reads of the file (one open), ls -l of the small files' folder, its rename and
#      deletion, and the first 4 KiB of a 1 GiB file that only the server holds.
# A sampler reads /proc/PID/smaps every 0.2 s and keeps the snapshot of the largest resident size; the
# report gives the peak (VmHWM, the most threads), and that snapshot by category: the heap (malloc's main
# heap and arenas, anonymous mappings), thread stacks, the program's image and each shared library.
# Needs root (the sshd's accounts) and FUSE. Run by hand, never from ctest; pin it like the other mount
# benchmarks, e.g.
#   taskset -c 2-3 bench/daemon_memory_bench.sh [path of orvo]
# TYPES="webdav sftp", SIZE_MIB=256, FILES=2000 and KEEP=1 (keep the scratch folder: smaps at the peak,
# the daemon's logs) change the run; SMAPS_TOP=N lists the N largest mappings of each peak; WRAP="heaptrack
# -o /tmp/x" starts the daemon under a heap profiler (the figures then are the profiler's, not the daemon's).
#
# Figures of one run (taskset -c 2-3 on a busy 8-core machine, 256 MiB, 2,000 files), the program before and
# after GnuTLS's start-up at load time was skipped: peak VmHWM 28.6 -> 27.8 MiB on WebDAV (the cold read or
# the random reads and listings), 27.9 -> 26.8 MiB on SFTP (the cold read or the write), speeds unchanged
# (SFTP cold read 1.68 / 1.64 s, write 4.5 / 4.3 s, random reads 0.48 / 0.38 s). At the SFTP peak 8.9 MiB of
# heap (7.6 in the threads' arenas), 17.5 MiB of mapped files: the program 3.8, libcrypto 3.6, libstdc++ 1.6,
# libc 1.6, SQLite 1.2, ICU 0.6, libcurl 0.5, p11-kit 0.4, GnuTLS 0.35 (1.1 before; loaded with libcurl,
# through librtmp and libldap) and some 30 libraries of 0.1-0.3; thread stacks 0.3-0.5 (30-38 threads). A
# program that only loads the same libraries is at 11.7 MiB here. Under heaptrack the heap's peak is libfuse's
# receive buffers (ten request threads, 1 MiB and a page each, filled by 1 MiB writes), then 1 MiB read
# replies in flight (five during a cold read) and the SFTP upload's 2 MiB window.
# Measured and left out: the write's bytes left in a per-thread splice pipe (write_buf; the largest request
# one page under 1 MiB, so that a pipe within the system's 1 MiB limit takes it) with large reads and writes
# sharing two buffers took 6 MiB off the cold read's session and 1-3 MiB off the write's, but the SFTP cold
# read took 2.2-4.3 s against 1.4-2.1 s (also with the buffers shared without a bound); madvise(MADV_RANDOM)
# on a file mapping leaves the kernel's fault-around as it is (64 KiB mapped per touched page either way).
# The mount's own request loop (fuse_front/session_loop.h: at most two threads read the device at once, into
# buffers its threads share) took the write session from 16.8 to 13.5 MiB on WebDAV and to 15.4 on SFTP, the
# others by 0.1-1.3 MiB. With one reader at a time, each request woke a second thread to read in its place:
# rm -rf of 2,000 files took 1.1-1.6 s against 0.57-0.64 s (two readers: 0.53-0.63 s). Left out: the
# kernel's limit on a mount's background requests (max_background) at 2 or 4 took the read session to
# 13.8-16.3 MiB, but the SFTP cold read to 1.25-1.9 s against 1.0 s.
# The SFTP read session's peak, 17.2-17.5 MiB here, holds 7 MiB of anonymous memory: malloc's own peak is
# 2.7 MiB (heaptrack: libssh2's packets 1.1, a fetch's chunk and batch 0.6, SQLite 0.3), the rest the mount's
# read replies in flight (fuse_front/read_buffers.h, mapped apart from malloc). Measured and left out: SFTP
# read-ahead of 1 MiB instead of 2 (the same peak and cold read); the program linked with its unused sections
# dropped and identical code folded (-ffunction-sections, --gc-sections, --icf=safe: text 4.3 -> 3.9 MB), its
# resident part at the peak 2.4 MiB either way.
# The release of the start-up pages once the drive is mounted (src/main.cpp, common/resident_pages.h) stays:
# without it the peak was 17.2 against 15.6 MiB on WebDAV and 20.7 against 17.4 MiB on SFTP. Its price is the
# first use of code the mount had touched: 51 page faults against 21 during an SFTP first byte (61 against 27
# on WebDAV; 200-500 us of them in libcrypto's RAND_bytes before the listing's first request), a median first
# byte of 3.19 against 2.89 ms on SFTP and 3.82 against 3.41 ms on WebDAV (twelve fresh mounts of each).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ORVO=$(readlink -f "${1:-$ROOT/build/orvo}")
TYPES=${TYPES:-webdav sftp}
SIZE_MIB=${SIZE_MIB:-256}
FILES=${FILES:-2000}
SMAPS_TOP=${SMAPS_TOP:-0}
WRAP=${WRAP:-}
T=$(mktemp -d /tmp/orvo-mem-bench.XXXXXX)
chmod 755 "$T"
PID=""
SAMPLER=""
cleanup() {
  set +e
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && sleep 1
  mountpoint -q "$T/mnt" && fusermount3 -u -z "$T/mnt"
  ORVO_TEST_TMP=$T/servers "$ROOT/tests/servers/sshd.stop.sh" >/dev/null 2>&1
  ORVO_TEST_TMP=$T/servers "$ROOT/tests/servers/apache_dav.stop.sh" >/dev/null 2>&1
  [ -n "${KEEP:-}" ] && echo "kept $T" || rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T/servers" "$T/mnt" "$T/conf" "$T/home"
chmod 700 "$T/conf"
ORVO_TEST_TMP=$T/servers ORVO_DAV_APACHE_PORT=${ORVO_BENCH_DAV_PORT:-18947} \
  "$ROOT/tests/servers/apache_dav.start.sh" >/dev/null
ORVO_TEST_TMP=$T/servers ORVO_SFTP_PORT=${ORVO_BENCH_SFTP_PORT:-18948} \
  "$ROOT/tests/servers/sshd.start.sh" >/dev/null
set -a; . "$T/servers/servers.env"; set +a

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b-a}'; }
mibs() { awk -v s="$1" -v n="$2" 'BEGIN{printf "%.0f", n/1048576/s}'; }
wait_for() {  # what, test...: every 20 ms until the test passes, at most 300 s
  local what=$1
  shift
  for _ in $(seq 15000); do "$@" && return 0; sleep 0.02; done
  echo "$what within 300 s" >&2
  exit 1
}
has_size() { [ "$(stat -c %s "$1" 2>/dev/null || echo -1)" = "$2" ]; }
has_files() { [ "$(find "$1" -type f -size 4096c 2>/dev/null | wc -l)" = "$2" ]; }
drained() {
  local db
  db=$(find "$T/home" -name orvo_files.db 2>/dev/null | head -1)
  [ -n "$db" ] && [ "$(sqlite3 "file:$db?mode=ro" \
    "select count(*) from FILES where dirty > 0 or operation <> ''" 2>/dev/null || echo 1)" = 0 ]
}

# The drives file of the drive type; SERVER is the server's folder of the drive's root.
drive() {
  case "$1" in
    webdav)
      SERVER=$ORVO_DAV_APACHE_DATA
      cat >"$T/conf/favorites.json" <<JSON
[{"name":"bench","type":"webdav","server":"$ORVO_DAV_APACHE_URL/basic/","username":"$ORVO_DAV_USER",
  "password":"$ORVO_DAV_PASS","id":"bench","mountpoint":"$T/mnt"}]
JSON
      ;;
    sftp)
      SERVER=$ORVO_SFTP_HOME
      cat >"$T/conf/favorites.json" <<JSON
[{"name":"bench","type":"sftp","server":"127.0.0.1","port":"$ORVO_SFTP_PORT","username":"$ORVO_SFTP_USER",
  "password":"$ORVO_SFTP_PASS","authMethods":"password","hostKeyFingerprint":"$ORVO_SFTP_HOSTKEY",
  "id":"bench","mountpoint":"$T/mnt"}]
JSON
      ;;
  esac
  chmod 600 "$T/conf/favorites.json"
}

export ORVO_DRIVES_ROOT=$T/drives
HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" orvo=true orvoinstall=true \
  >"$T/install.out" 2>&1 || true

# Samples the daemon's smaps until SIGTERM or the daemon's end: the snapshot of the largest resident size
# goes to $2, the most threads seen to $2.threads.
sampler() {
  python3 - "$1" "$2" <<'PY' &
import os, signal, sys, time
pid, out = sys.argv[1], sys.argv[2]
best_rss, threads, stop = -1, 0, False
def end(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, end)
while not stop:
    try:
        with open(f"/proc/{pid}/smaps") as f: text = f.read()
        threads = max(threads, len(os.listdir(f"/proc/{pid}/task")))
    except OSError:
        break
    rss = sum(int(l.split()[1]) for l in text.splitlines() if l.startswith("Rss:"))
    if rss > best_rss:
        best_rss = rss
        with open(out, "w") as f: f.write(text)
    with open(out + ".threads", "w") as f: f.write(f"{threads}\n")
    time.sleep(0.2)
PY
  SAMPLER=$!
}

mount_drive() {  # type, session name
  rm -rf "$T/home" && mkdir -p "$T/home"
  HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf $WRAP "$ORVO" --mount bench \
    >>"$T/orvo-$1.out" 2>>"$T/orvo-$1.err" &
  PID=$!
  for _ in $(seq 300); do mountpoint -q "$T/mnt" && ls "$T/mnt" >/dev/null 2>&1 && break; sleep 0.1; done
  mountpoint -q "$T/mnt" || { tail "$T/orvo-$1.err" >&2; echo "no mount" >&2; exit 1; }
  sampler "$PID" "$T/smaps-$1-$2"
  # The workload starts once the sampler has its first sample.
  for _ in $(seq 500); do [ -s "$T/smaps-$1-$2.threads" ] && break; sleep 0.02; done
}
umount_drive() {  # type, session name: the peak of the session goes to $T/hwm-<type>-<session>
  wait_for "the drive did not send its changes" drained
  awk '/VmHWM/{print $2}' "/proc/$PID/status" >"$T/hwm-$1-$2"
  kill "$SAMPLER"
  wait "$SAMPLER" || true
  SAMPLER=""
  fusermount3 -u "$T/mnt"
  for _ in $(seq 600); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  PID=""
}

# The categories of one smaps snapshot (kB resident): heap, stacks, the program, each library.
categories() {
  python3 - "$1" "$ORVO" "$SMAPS_TOP" <<'PY'
import collections, os, sys
path, prog, top = sys.argv[1], sys.argv[2], int(sys.argv[3])
maps, cur = [], None
for line in open(path):
    parts = line.split()
    if "-" in parts[0] and len(parts) >= 5 and ":" not in parts[0]:
        lo, hi = (int(x, 16) for x in parts[0].split("-"))
        cur = {"lo": lo, "hi": hi, "perm": parts[1], "name": parts[5] if len(parts) > 5 else "", "rss": 0}
        maps.append(cur)
    elif parts[0] == "Rss:":
        cur["rss"] = int(parts[1])
cat = collections.Counter()
for i, m in enumerate(maps):
    name = m["name"]
    if name == "[heap]": key = "heap: main"
    elif name.startswith("["): key = name
    elif name == "":
        # A thread's stack is a writable mapping right above its guard page; malloc's arenas are the rest.
        guard = i > 0 and maps[i - 1]["hi"] == m["lo"] and maps[i - 1]["perm"].startswith("---") \
            and maps[i - 1]["hi"] - maps[i - 1]["lo"] == 4096
        key = "thread stacks" if guard and m["perm"].startswith("rw") else "heap: arenas, anonymous"
    elif os.path.realpath(name) == prog: key = "orvo image"
    else: key = os.path.basename(name)
    cat[key] += m["rss"]
total = sum(cat.values())
print(f"  Rss at the peak snapshot {total / 1024:.1f} MiB")
for key, kb in cat.most_common():
    if kb >= 64: print(f"    {key:<32} {kb / 1024:6.2f} MiB")
rest = sum(kb for kb in cat.values() if kb < 64)
print(f"    {'(the rest, under 64 kB each)':<32} {rest / 1024:6.2f} MiB")
for m in sorted(maps, key=lambda m: -m["rss"])[:top]:
    print(f"      {m['lo']:x}-{m['hi']:x} {m['perm']} {(m['hi'] - m['lo']) >> 10:>8} kB {m['rss']:>7} kB {m['name']}")
PY
}

for type in $TYPES; do
  drive "$type"
  rm -rf "${SERVER:?}"/membench
  mkdir -p "$SERVER/membench/seed"
  truncate -s 1G "$SERVER/membench/seed/big1g"
  head -c $((SIZE_MIB << 20)) /dev/urandom >"$T/src"
  chown -R --reference="$SERVER" "$SERVER/membench"
  D=$T/mnt/membench

  mount_drive "$type" write
  t0=$(now)
  dd if="$T/src" of="$D/big" bs=1M conv=fsync status=none
  t1=$(now)
  wait_for "the file did not reach the server" has_size "$SERVER/membench/big" $((SIZE_MIB << 20))
  t2=$(now)
  echo "$type write $SIZE_MIB MiB: $(secs "$t0" "$t1") s written, $(secs "$t0" "$t2") s until the server holds it ($(mibs "$(secs "$t0" "$t2")" $((SIZE_MIB << 20))) MiB/s)"
  mkdir -p "$T/small" && for i in $(seq "$FILES"); do head -c 4096 /dev/urandom >"$T/small/f$i"; done
  t0=$(now)
  cp -r "$T/small" "$D/small"
  wait_for "the small files did not reach the server" has_files "$SERVER/membench/small" "$FILES"
  t1=$(now)
  echo "$type $FILES files of 4 KiB until the server holds them: $(secs "$t0" "$t1") s"
  umount_drive "$type" write

  mount_drive "$type" read
  t0=$(now)
  cat "$D/big" >/dev/null
  t1=$(now)
  cat "$D/big" >/dev/null
  t2=$(now)
  echo "$type cold read $SIZE_MIB MiB: $(secs "$t0" "$t1") s ($(mibs "$(secs "$t0" "$t1")" $((SIZE_MIB << 20))) MiB/s), warm $(secs "$t1" "$t2") s"
  umount_drive "$type" read

  mount_drive "$type" misc
  python3 - "$D" <<'PY'
import os, random, sys, time
d = sys.argv[1]
fd = os.open(d + "/big", os.O_RDONLY)
blocks = os.fstat(fd).st_size // 4096
rnd = random.Random(47)
t0 = time.perf_counter()
for _ in range(1000):
    assert len(os.pread(fd, 4096, rnd.randrange(blocks) * 4096)) == 4096
t1 = time.perf_counter()
os.close(fd)
t2 = time.perf_counter()
fd = os.open(d + "/seed/big1g", os.O_RDONLY)
assert len(os.read(fd, 4096)) == 4096
t3 = time.perf_counter()
os.close(fd)
print(f"1,000 random 4 KiB reads {t1 - t0:.2f} s, first 4 KiB of 1 GiB {(t3 - t2) * 1000:.1f} ms")
PY
  t0=$(now)
  [ "$(ls -l "$D/small" | wc -l)" -gt "$FILES" ]
  t1=$(now)
  mv "$D/small" "$D/small2"
  rm -rf "$D/small2" "$D/big"
  t2=$(now)
  echo "$type ls -l of $FILES: $(secs "$t0" "$t1") s, rename and deletion $(secs "$t1" "$t2") s"
  umount_drive "$type" misc

  peak=0 at=""
  for s in write read misc; do
    kb=$(cat "$T/hwm-$type-$s")
    echo "$type session $s: VmHWM $(awk -v k="$kb" 'BEGIN{printf "%.1f", k/1024}') MiB, at most $(cat "$T/smaps-$type-$s.threads") threads"
    [ "$kb" -gt "$peak" ] && peak=$kb && at=$s
  done
  echo "$type peak VmHWM $(awk -v k="$peak" 'BEGIN{printf "%.1f", k/1024}') MiB (session $at)"
  categories "$T/smaps-$type-$at"
  rm -rf "${SERVER:?}"/membench
done
