# Shared part of the end-to-end tests: a WebDAV drive on the loopback Apache (apache_dav) mounted with the
# orvo program under a scratch folder, with helpers that start and stop the daemon and compare what the
# server holds with a reference folder. Sourced by the tests in this folder, after `set -euo pipefail`.
#
# Sets: ORVO (the program), T (scratch folder), M (mount point), L (local reference files), SERVER (the
# server's on-disk copy of the drive's remote folder), PID (the running daemon, "" when none).
# Exits 77 (skipped) on a machine without /dev/fuse. E2E_KEEP=1 keeps the scratch folder (logs of a failure).

E2E_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ORVO=$(readlink -f "$ORVO")
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e.XXXXXX)
chmod 755 "$T"
M=$T/mnt
L=$T/local
mkdir -p "$M" "$L" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
OWN_SERVER=""

log() { echo "e2e: $*"; }
# The daemon's last words (its log, then its errors) first, the failure last (where a log cut to its end
# still shows it).
fail() {
  { [ -f "$T/orvo.out" ] && grep -v "Existing operation" "$T/orvo.out" | tail -30 | cut -c1-400 >&2; } || true
  { [ -f "$T/orvo.err" ] && grep -v "column already added" "$T/orvo.err" | tail -20 >&2; } || true
  echo "e2e: FAILED: $*" >&2
  exit 1
}

e2e_cleanup() {
  set +e
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -TERM "$PID"; sleep 1; kill -KILL "$PID" 2>/dev/null; fi
  fusermount3 -u -z "$M" 2>/dev/null
  if [ -n "$OWN_SERVER" ]; then ORVO_TEST_TMP=$T/servers "$E2E_HERE/../servers/apache_dav.stop.sh" >/dev/null 2>&1; fi
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$T"
}
trap e2e_cleanup EXIT

if [ -z "${ORVO_DAV_APACHE_URL:-}" ]; then
  mkdir -p "$T/servers"
  ORVO_TEST_TMP=$T/servers ORVO_DAV_APACHE_PORT=${ORVO_E2E_DAV_PORT:-18397} "$E2E_HERE/../servers/apache_dav.start.sh"
  OWN_SERVER=1
  set -a; . "$T/servers/servers.env"; set +a
fi

# A folder of our own on the server, so that other tests may share it.
REMOTE=e2e-$$-$RANDOM
curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -X MKCOL "$ORVO_DAV_APACHE_URL/basic/$REMOTE/" >/dev/null \
  || fail "cannot make the remote folder"
SERVER=$ORVO_DAV_APACHE_DATA/$REMOTE

# The drives file; with an argument, the drive's server is that URL instead (a dead port: a server down).
write_drives_file() {
  local server=${1:-$ORVO_DAV_APACHE_URL/basic/}
  cat > "$T/conf/favorites.json" <<JSON
[{"name":"e2e","type":"webdav","server":"$server","username":"$ORVO_DAV_USER",
  "password":"$ORVO_DAV_PASS","id":"e2e$$","remotePath":"/$REMOTE","mountpoint":"$M"}]
JSON
  chmod 600 "$T/conf/favorites.json"
}
write_drives_file
. "$E2E_HERE/install_driver.sh"

start() {
  # The daemon leaves its objects alive at exit by design: no leak report from a sanitizer build.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount e2e >"$T/orvo.out" 2>"$T/orvo.err" &
  PID=$!
  # The daemon ends a start it cannot finish by its own bound (ORVO_START_MAX_MS, a minute): the wait here
  # is only a last resort, long enough for a loaded machine.
  for _ in $(seq 1800); do
    # A dead mount of a killed daemon is still a mount point, but cannot be read.
    mountpoint -q "$M" && ls "$M" >/dev/null 2>&1 && return 0
    kill -0 "$PID" 2>/dev/null || fail "the daemon ended before mounting"
    sleep 0.1
  done
  fail "no mount after 180 s"
}

# Waits for the daemon to end and checks its exit code and that no mount is left.
ended_cleanly() {
  local code=0
  for _ in $(seq 1800); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PID" 2>/dev/null && fail "the daemon did not end within 180 s"
  wait "$PID" || code=$?
  PID=""
  [ "$code" = 0 ] || fail "the daemon ended with $code"
  mountpoint -q "$M" && fail "a mount is left behind"
  return 0
}

stop() {
  kill -TERM "$PID"
  ended_cleanly
}

killed() {
  kill -KILL "$PID"
  wait "$PID" 2>/dev/null || true
  PID=""
}

# Checksums of every file below a folder, by relative path.
manifest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
# The size of every file below a folder, by relative path: cheap to take while waiting for a match.
sizes() { (cd "$1" && find . -type f -printf '%s  %p\n' | LC_ALL=C sort -k2); }
folders() { (cd "$1" && find . -mindepth 1 -type d | sort); }

# Waits until the server holds exactly what the reference folder holds (files and folders). The checksums
# are taken only once names and sizes agree: hashing the whole tree five times a second while the drive
# uploads took the machine's time from the drive itself. A loaded machine slows the drive: the wait goes on
# while the server's files keep changing, and ends in a failure once they stayed as they are for two minutes.
server_matches() {
  local want want_sizes now last="" quiet=0
  want=$(manifest "$1")
  want_sizes=$(sizes "$1")
  while [ "$quiet" -lt 600 ]; do
    now=$(sizes "$SERVER" 2>/dev/null; folders "$SERVER" 2>/dev/null)
    [ "$(sizes "$SERVER" 2>/dev/null)" = "$want_sizes" ] && [ "$(manifest "$SERVER" 2>/dev/null)" = "$want" ] &&
      [ "$(folders "$SERVER")" = "$(folders "$1")" ] && return 0
    if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last=$now; fi
    sleep 0.2
  done
  diff <(manifest "$1") <(manifest "$SERVER") >&2 || true
  diff <(folders "$1") <(folders "$SERVER") >&2 || true
  fail "${2:-the server does not hold what the mount shows}"
}

sum() { sha256sum <"$1" | cut -d' ' -f1; }
