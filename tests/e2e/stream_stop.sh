#!/usr/bin/env bash
# End-to-end test of streamed uploads (files past the drive's streaming size, set to 4 MB through the drive's
# own "streamingSize") on an SFTP drive (loopback sshd) or an FTP drive (loopback ProFTPD), through the real
# orvo program and FUSE mount:
# - a file written slowly streams to the server beside its name and takes the name only once whole: the
#   server never shows a partial or over-long file under it, and the file goes up once (no second send);
# - a stop (SIGINT) while such a file is still written ends the daemon with 0, saying that a change stays
#   queued, and leaves no staged copy on the server; the next start sends the file again, and the server then holds exactly what the mount shows,
#   with no staged or set-aside copy left beside it;
# - a stop with nothing queued says that nothing is.
#
# Usage: stream_stop.sh <path of orvo> <sftp|ftp>. Uses the running server of scripts/test.sh
# (servers.env) or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=$(readlink -f "${1:?usage: stream_stop.sh <path of orvo> <sftp|ftp>}")
KIND=${2:?usage: stream_stop.sh <path of orvo> <sftp|ftp>}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }
TAG=stream
ENTRY_EXTRA='"streamingSize":"4000000",'
FRESH_OUTPUT=1
WRITER=""
side_cleanup() { [ -n "$WRITER" ] && kill "$WRITER" 2>/dev/null; }
. "$HERE/file_protocol_drive.sh"

# Stops the daemon with a signal; it must end with 0 within the grace and leave no mount.
stop_with() {
  local code=0
  kill "-$1" "$PID"
  for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PID" 2>/dev/null && fail "the daemon did not end within 10 s of SIG$1"
  wait "$PID" || code=$?
  PID=""
  [ "$code" = 0 ] || fail "the daemon ended with $code after SIG$1"
  fusermount3 -u -z "$M" 2>/dev/null || true
}
# Writes a file of the mount from a source file, 1 MiB every 0.1 s, as one open file (in the background).
slow_write() {
  python3 - "$1" "$2" 2>>"$T/writer.err" <<'PY' &
import sys, time
src, dst = sys.argv[1], sys.argv[2]
with open(src, "rb") as s, open(dst, "wb") as d:
    while True:
        piece = s.read(1 << 20)
        if not piece:
            break
        d.write(piece)
        d.flush()
        time.sleep(0.1)
PY
  WRITER=$!
}
# What the server's folder holds beside the user's files: staged uploads and set-aside copies.
leftovers() { (cd "$SERVER" && ls -A | grep -E '\.orvo-part$|\.orig$' || true); }
sum() { sha256sum <"$1" | cut -d' ' -f1; }
# Waits until the server holds $2 under the name $1 (the same bytes).
server_holds() {
  local want
  want=$(sum "$2")
  for _ in $(seq 600); do
    [ -f "$SERVER/$1" ] && [ "$(sum "$SERVER/$1")" = "$want" ] && return 0
    sleep 0.1
  done
  fail "the server does not hold $1 as written ($(stat -c %s "$SERVER/$1" 2>/dev/null || echo no) bytes there, $(stat -c %s "$2") written)"
}

head -c $((24 << 20)) /dev/urandom >"$T/src"
start
log "mounted $KIND at $M (streaming size 4 MB)"

# ---- a streamed upload: under its name only once whole, each byte sent once. Written at full speed: once
# the stream has started, the writer runs ahead of the upload (by up to the stream's queue).
dd if="$T/src" of="$M/one.bin" bs=1M 2>/dev/null &
WRITER=$!
saw_staged=""
want=$(sum "$T/src")
for _ in $(seq 1200); do
  if [ -e "$SERVER/one.bin" ]; then
    size=$(stat -c %s "$SERVER/one.bin")
    [ "$size" = $((24 << 20)) ] || fail "the server shows one.bin with $size bytes (24 MiB written)"
    [ "$(sum "$SERVER/one.bin")" = "$want" ] && break
  fi
  [ -n "$(cd "$SERVER" && ls -A | grep '\.orvo-part$' || true)" ] && saw_staged=1
  sleep 0.05
done
wait "$WRITER" || fail "the writer of one.bin failed"
WRITER=""
server_holds one.bin "$T/src"
[ -n "$saw_staged" ] || fail "one.bin was never streamed (no staged file on the server while it went up)"
cat "$T/orvo.out" "$T/orvo.err" | grep -q "The server stored\|sent again from the cache" && fail "one.bin was sent more than once"
[ -z "$(leftovers)" ] || fail "copies left beside one.bin: $(leftovers)"
log "a streamed file reaches its name whole, sent once, nothing left beside it"

# ---- a stop while a file is still written
slow_write "$T/src" "$M/two.bin"
for _ in $(seq 200); do
  [ -n "$(cd "$SERVER" && ls -A | grep '\.orvo-part$' || true)" ] && break
  sleep 0.05
done
[ -n "$(cd "$SERVER" && ls -A | grep '\.orvo-part$' || true)" ] || fail "two.bin did not start streaming"
sleep 0.5
stop_with INT
kill "$WRITER" 2>/dev/null || true
wait "$WRITER" 2>/dev/null || true
WRITER=""
grep -qx "1 change will be sent at the next start" "$T/orvo.out" \
  || fail "the stop did not say what stays queued: $(tail -3 "$T/orvo.out")"
[ -e "$SERVER/two.bin" ] && fail "the stop left a partial two.bin under its name ($(stat -c %s "$SERVER/two.bin") bytes)"
[ -z "$(leftovers)" ] || fail "the stop left the staged copy of two.bin on the server: $(leftovers)"
log "a stop while two.bin is written ends with 0, says 1 change stays queued, and leaves no staged copy"

start
grep -qx "1 change from the last run will be sent now" "$T/orvo.out" \
  || fail "the restart did not say what it will send: $(grep -v '^CORVIMOUNT_' "$T/orvo.out" | tail -3)"
cp "$M/two.bin" "$T/two.mount" || fail "two.bin cannot be read after the restart"
size=$(stat -c %s "$T/two.mount")
[ "$size" -gt 4000000 ] || fail "two.bin holds only $size bytes after the restart"
cmp -s "$T/two.mount" <(head -c "$size" "$T/src") || fail "two.bin is not what was written"
server_holds two.bin "$T/two.mount"
for _ in $(seq 100); do [ -z "$(leftovers)" ] && break; sleep 0.1; done
[ -z "$(leftovers)" ] || fail "copies left beside two.bin: $(leftovers)"
cat "$T/orvo.out" "$T/orvo.err" | grep -q "Interrupted upload kept as failed" && fail "the interrupted upload was not sent again"
log "the next start sends two.bin again: the server holds the $size bytes the mount shows, nothing beside it"

# ---- a stop with nothing queued (the upload's end is recorded just after the server took the file)
sleep 1
stop_with TERM
grep -qx "No change is queued: nothing waits for the next start" "$T/orvo.out" \
  || fail "a stop with nothing queued said: $(tail -3 "$T/orvo.out")"
log "a stop with nothing queued says so"
log "passed"
