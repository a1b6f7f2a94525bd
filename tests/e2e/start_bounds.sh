#!/usr/bin/env bash
# End-to-end test of drives whose start cannot finish, with the orvo program itself: each ends within its
# bound, with exit 1, one failure line in words, and no mount left; a stop signal during the start-up ends
# the process cleanly (exit 0, not by the signal). Cases (run side by side):
# - notdav: a WebDAV drive on a server that is up but is not WebDAV (python's http.server answers 501);
# - garbage: an FTP drive whose server answers garbage on its control connection (the start is bounded by
#   ORVO_START_MAX_MS, 3 s here);
# - box: a Box drive whose server's port is closed;
# - sigterm: the garbage FTP server again, and SIGTERM one second into the start (once the mount point is
#   claimed).
#
# Usage: start_bounds.sh <path of orvo>. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: start_bounds.sh <path of orvo>}
ORVO=$(readlink -f "$ORVO")
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-bounds.XXXXXX)
chmod 755 "$T"
mkdir -p "$T/conf" "$T/home"
chmod 700 "$T/conf"
CASES="notdav garbage box sigterm"
declare -A DAEMON
SERVERS=()
log() { echo "e2e-bounds: $*"; }
fail() {
  for c in $CASES; do [ -f "$T/$c.out" ] && { echo "--- $c" >&2; { grep -v '"time"' "$T/$c.out" || true; } | tail -5 >&2; }; done
  echo "e2e-bounds: FAILED: $*" >&2
  exit 1
}
cleanup() {
  set +e
  for c in $CASES; do
    [ -n "${DAEMON[$c]:-}" ] && kill -KILL "${DAEMON[$c]}" 2>/dev/null
    fusermount3 -u -z "$T/mnt-$c" 2>/dev/null
  done
  for p in "${SERVERS[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT
. "$(dirname "$0")/install_driver.sh"

port_of() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
DAV_PORT=$(port_of)
python3 -m http.server "$DAV_PORT" --bind 127.0.0.1 --directory "$T/home" >/dev/null 2>&1 &
SERVERS+=($!)
FTP_PORT=$(port_of)
python3 - "$FTP_PORT" >/dev/null 2>&1 <<'PY' &
import socket, sys, threading, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(8)
def garbage(conn):
    try:
        while True:
            conn.sendall(b"\x00\xffno ftp here\r\n")
            time.sleep(0.5)
    except OSError:
        pass
while True:
    conn, _ = server.accept()
    threading.Thread(target=garbage, args=(conn,), daemon=True).start()
PY
SERVERS+=($!)
CLOSED=$(port_of)
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$DAV_PORT) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/$FTP_PORT) 2>/dev/null && break
  sleep 0.05
done

cat >"$T/conf/favorites.json" <<JSON
[{"name":"notdav","type":"webdav","server":"http://127.0.0.1:$DAV_PORT/","username":"u","password":"p","id":"BNOTDAV","mountpoint":"$T/mnt-notdav"},
 {"name":"garbage","type":"ftp","server":"127.0.0.1:$FTP_PORT","username":"u","password":"p","id":"BGARBAGE","mountpoint":"$T/mnt-garbage"},
 {"name":"box","type":"box","server":"http://127.0.0.1:$CLOSED","username":"u","password":"refresh","id":"BBOX","mountpoint":"$T/mnt-box"},
 {"name":"sigterm","type":"ftp","server":"127.0.0.1:$FTP_PORT","username":"u","password":"p","id":"BSIGTERM","mountpoint":"$T/mnt-sigterm"}]
JSON
chmod 600 "$T/conf/favorites.json"
START=$(date +%s)
for c in $CASES; do
  mkdir -p "$T/mnt-$c"
  ORVO_START_MAX_MS=3000 ORVO_STOP_GRACE_MS=2000 ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$T/home \
    XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount "$c" </dev/null >"$T/$c.out" 2>&1 &
  DAEMON[$c]=$!
done
# SIGTERM a second into the start, and once the daemon has claimed its mount point (from then on it reads
# the stop signals; a loaded machine may take longer to get there).
sleep 1
for _ in $(seq 300); do grep -q '^CORVIMOUNT_CLAIM_MOUNTPOINT:' "$T/sigterm.out" && break; sleep 0.1; done
kill -TERM "${DAEMON[sigterm]}"

# Within the bound (3 s) and the drive's own pauses (2 s each), well under 30 s on a busy machine.
declare -A WANT=([notdav]="the server answered 501 to PROPFIND: not a WebDAV folder"
                 [garbage]="The drive did not start within 3 s"
                 [box]="The drive did not start")
for c in $CASES; do
  for _ in $(seq 300); do kill -0 "${DAEMON[$c]}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${DAEMON[$c]}" 2>/dev/null && fail "$c: still running 30 s into its start"
  code=0
  wait "${DAEMON[$c]}" || code=$?
  DAEMON[$c]=""
  mountpoint -q "$T/mnt-$c" && fail "$c: a mount is left at $T/mnt-$c"
  if [ "$c" = sigterm ]; then
    [ "$code" = 0 ] || fail "sigterm: exit $code, not 0 (143: ended by the signal)"
    log "sigterm: exit 0 after $(( $(date +%s) - START )) s"
    continue
  fi
  [ "$code" = 1 ] || fail "$c: exit $code, not 1"
  [ "$(grep -c '^CORVIMOUNT_CONNECT_FAILURE:' "$T/$c.out")" = 1 ] || fail "$c: not one failure line"
  line=$(grep '^CORVIMOUNT_CONNECT_FAILURE:' "$T/$c.out")
  grep -qF "${WANT[$c]}" <<<"$line" || fail "$c: the failure does not say \"${WANT[$c]}\": $line"
  grep -q '<' <<<"$line" && fail "$c: the failure carries markup: $line"
  log "$c: exit 1 after $(( $(date +%s) - START )) s: ${line#CORVIMOUNT_CONNECT_FAILURE:}"
done
log "passed"
