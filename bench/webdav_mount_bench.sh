#!/usr/bin/env bash
# Times, on a WebDAV drive mounted from the loopback Apache (the end-to-end tests' set-up, tests/e2e/lib.sh):
#   - rm -rf of a folder of N uploaded one-byte files (the deletions only queue locally),
#   - ls -l of such a folder after a fresh mount (cold) and again (warm), then its rename,
#   - a cold sequential read of a SIZE_MIB file that only the server holds, beside curl's GET of it,
#   - the first 4 KiB of that file after a fresh mount,
#   - 1,000 random 4 KiB reads of that file, cold (one open),
#   - the first file written after a fresh mount until the server holds it,
#   - a SIZE_MIB file written into the mount until the server holds it, beside curl's PUT of it ("write"),
#   - FILES files of 4 KiB copied into the mount until the server holds them all, beside the same copy into
#     an sshfs mount of a loopback sshd (tests/servers/sshd.start.sh; needs root and sshfs) ("create").
# Each figure is the median of RUNS runs. Run by hand, never from ctest:
#   ORVO=build/orvo [FILES=2000] [SIZE_MIB=256] [RUNS=3] \
#     [WORKLOADS="rm list first cold random upload write create"] bench/webdav_mount_bench.sh
# Without ORVO_DAV_APACHE_URL in the environment the script starts its own Apache (ORVO_E2E_DAV_PORT).
set -euo pipefail
FILES=${FILES:-2000}
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}
WORKLOADS=${WORKLOADS:-rm list first cold random upload write create}
: "${ORVO:?set ORVO to the orvo program}"
. "$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/lib.sh"

secs() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
wanted() { case " $WORKLOADS " in *" $1 "*) return 0 ;; esac; return 1; }
# COUNT preads of 4 KiB at random 4 KiB-aligned offsets of a file, through one open (fixed seed).
random_reads() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
path, count = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDONLY)
blocks = os.fstat(fd).st_size // 4096
rng = random.Random(27)
for _ in range(count):
    if len(os.pread(fd, 4096, rng.randrange(blocks) * 4096)) != 4096: sys.exit("short read")
os.close(fd)
PY
}
# Runs the test (a command) every 10 ms until it passes; fails after 120 s with the text given.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 12000); do
    "$@" && return 0
    sleep 0.01
  done
  fail "$what within 120 s"
}
has_size() { [ "$(stat -c %s "$1" 2>/dev/null || echo -1)" = "$2" ]; }
has_files() { [ "$(find "$1" -type f -size 4096c 2>/dev/null | wc -l)" = "$2" ]; }
# Waits until the server holds the file with that many bytes.
on_server() { wait_for "$1 did not reach the server" has_size "$1" "$2"; }
# Waits until the folder holds COUNT files of 4 KiB.
all_on_server() { wait_for "$1 did not hold $2 files" has_files "$1" "$2"; }
# Waits until the drive has sent every queued change (the daemon's database has no pending row).
drained() {
  local db
  for _ in $(seq 1200); do
    db=$(find "$T/home" -name orvo_files.db 2>/dev/null | head -1)
    [ -n "$db" ] && [ "$(sqlite3 "file:$db?mode=ro" \
      "select count(*) from FILES where dirty > 0 or operation <> ''" 2>/dev/null || echo 1)" = 0 ] && return 0
    sleep 0.2
  done
  fail "the drive did not send its changes within 240 s"
}

# The sshfs peer of "create": a loopback sshd of its own, one sshfs mount for every run.
SSHFS=""
if wanted create && [ "$(id -u)" = 0 ] && command -v sshfs >/dev/null; then
  mkdir -p "$T/sshd-tmp"
  ORVO_TEST_TMP=$T/sshd-tmp ORVO_SFTP_PORT=${ORVO_BENCH_SFTP_PORT:-18722} \
    "$E2E_HERE/../servers/sshd.start.sh" >/dev/null
  SSHD_ENV=$(set -a; . "$T/sshd-tmp/servers.env"; echo "$ORVO_SFTP_PORT $ORVO_SFTP_USER $ORVO_SFTP_HOME")
  read -r SFTP_PORT SFTP_USER SFTP_HOME <<<"$SSHD_ENV"
  SSHFS=$T/mnt-sshfs
  mkdir -p "$SSHFS"
  sshfs -p "$SFTP_PORT" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes \
    -o IdentityFile="$T/sshd-tmp/sshd/keys/id_agent" -o LogLevel=ERROR "$SFTP_USER@127.0.0.1:" "$SSHFS"
  bench_sshd_cleanup() {
    fusermount3 -u -z "$SSHFS" 2>/dev/null
    ORVO_TEST_TMP=$T/sshd-tmp "$E2E_HERE/../servers/sshd.stop.sh"
    e2e_cleanup
  }
  trap bench_sshd_cleanup EXIT
elif wanted create; then
  log "sshfs peer skipped (needs root and sshfs)"
fi

rm_times=() ls_cold_times=() ls_warm_times=() mv_times=() read_times=() curl_times=() first_times=() random_times=() upload_times=()
write_times=() put_times=() create_times=() sshfs_times=()
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$SERVER/big.bin"
if wanted write || wanted create; then
  mkdir -p "$T/src/small"
  cp "$SERVER/big.bin" "$T/src/big.bin"
  for i in $(seq "$FILES"); do head -c 4096 /dev/urandom > "$T/src/small/f$i"; done
fi
for run in $(seq "$RUNS"); do
  if wanted rm; then
    start
    mkdir "$M/many$run"
    for i in $(seq "$FILES"); do printf x > "$M/many$run/f$i"; done
    drained
    s=$(secs); rm -rf "$M/many$run"; e=$(secs)
    rm_times+=("$(elapsed "$s" "$e")")
    drained
    [ -e "$SERVER/many$run" ] && [ -n "$(ls -A "$SERVER/many$run")" ] && fail "the deletions did not reach the server"
    stop
  fi
  if wanted list; then
    start
    mkdir "$M/listed$run"
    for i in $(seq "$FILES"); do printf x > "$M/listed$run/f$i"; done
    drained
    stop
    start  # the kernel knows nothing of the folder yet
    s=$(secs); ls -l "$M/listed$run" > /dev/null; e=$(secs)
    ls_cold_times+=("$(elapsed "$s" "$e")")
    s=$(secs); ls -l "$M/listed$run" > /dev/null; e=$(secs)
    ls_warm_times+=("$(elapsed "$s" "$e")")
    s=$(secs); mv "$M/listed$run" "$M/moved$run"; e=$(secs)
    mv_times+=("$(elapsed "$s" "$e")")
    [ "$(ls "$M/moved$run" | wc -l)" = "$FILES" ] || fail "the renamed folder lost entries"
    drained
    stop
  fi
  if wanted first; then
    start  # a fresh mount: nothing of big.bin is cached yet
    s=$(secs); head -c 4096 "$M/big.bin" > /dev/null; e=$(secs)
    first_times+=("$(elapsed "$s" "$e")")
    stop
    rm -rf "$T/home"; mkdir -p "$T/home"
  fi
  if wanted cold; then
    start  # an empty cache
    s=$(secs); cat "$M/big.bin" > /dev/null; e=$(secs)
    read_times+=("$(elapsed "$s" "$e")")
    stop
    rm -rf "$T/home"; mkdir -p "$T/home"
    s=$(secs)
    curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -o /dev/null "$ORVO_DAV_APACHE_URL/basic/$REMOTE/big.bin"
    e=$(secs)
    curl_times+=("$(elapsed "$s" "$e")")
  fi
  if wanted random; then
    start
    s=$(secs); random_reads "$M/big.bin" 1000; e=$(secs)
    random_times+=("$(elapsed "$s" "$e")")
    stop
    rm -rf "$T/home"; mkdir -p "$T/home"
  fi
  if wanted upload; then
    start  # the first change after a mount
    s=$(secs); printf 'first upload' > "$M/first$run.txt"; on_server "$SERVER/first$run.txt" 12; e=$(secs)
    upload_times+=("$(elapsed "$s" "$e")")
    stop
  fi
  if wanted write; then
    start
    s=$(secs); cp "$T/src/big.bin" "$M/written$run.bin"; on_server "$SERVER/written$run.bin" $((SIZE_MIB * 1048576))
    e=$(secs)
    write_times+=("$(elapsed "$s" "$e")")
    drained
    stop
    s=$(secs)
    curl -sf -o /dev/null -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -T "$T/src/big.bin" "$ORVO_DAV_APACHE_URL/basic/$REMOTE/put$run.bin"
    e=$(secs)
    put_times+=("$(elapsed "$s" "$e")")
    rm -f "$SERVER/written$run.bin" "$SERVER/put$run.bin"
  fi
  if wanted create; then
    start
    s=$(secs); cp -r "$T/src/small" "$M/small$run"; all_on_server "$SERVER/small$run" "$FILES"; e=$(secs)
    create_times+=("$(elapsed "$s" "$e")")
    drained
    stop
    if [ -n "$SSHFS" ]; then
      s=$(secs); cp -r "$T/src/small" "$SSHFS/small$run"; all_on_server "$SFTP_HOME/small$run" "$FILES"; e=$(secs)
      sshfs_times+=("$(elapsed "$s" "$e")")
      rm -rf "$SFTP_HOME/small$run"
    fi
  fi
done
report() { [ $# -gt 1 ] && echo "$1 $(median "${@:2}") s  (runs: ${*:2})" || true; }
report "rm -rf of $FILES files:       " "${rm_times[@]}"
report "ls -l of $FILES, cold:       " "${ls_cold_times[@]}"
report "ls -l of $FILES, warm:       " "${ls_warm_times[@]}"
report "rename of the $FILES folder: " "${mv_times[@]}"
report "cold read of $SIZE_MIB MiB:        " "${read_times[@]}"
report "curl GET of $SIZE_MIB MiB:         " "${curl_times[@]}"
report "first 4 KiB, fresh mount:    " "${first_times[@]}"
report "1,000 random 4 KiB, cold:    " "${random_times[@]}"
report "first upload after a mount:  " "${upload_times[@]}"
report "$SIZE_MIB MiB written, on server:" "${write_times[@]}"
report "curl PUT of $SIZE_MIB MiB:         " "${put_times[@]}"
report "$FILES files of 4 KiB, on server:" "${create_times[@]}"
report "sshfs, the same $FILES files:   " "${sshfs_times[@]}"
