# The drive of the SFTP and FTP end-to-end scripts (stream_stop.sh, upload_cutoff.sh), sourced by them: a
# folder of its own on the loopback sshd or ProFTPD (the running one of scripts/test.sh, or one started here),
# the drive entry, the installed driver, log/fail, the clean-up at exit, and start().
# The caller sets ORVO, KIND, HERE and TAG (names its folders), and may set ENTRY_EXTRA (more keys of the drive
# entry, each followed by a comma), FRESH_OUTPUT=1 (each start begins its output files anew), and define
# side_cleanup (ends its own background jobs at exit) before sourcing this file.
case $KIND in
  sftp) SERVER_SCRIPT=sshd; PORT_VAR=ORVO_SFTP_PORT ;;
  ftp) SERVER_SCRIPT=proftpd; PORT_VAR=ORVO_PROFTPD_PORT ;;
  *) echo "$TAG: unknown drive kind $KIND" >&2; exit 2 ;;
esac

OWN=""
REMOTE=e2e-$TAG-$$-$RANDOM
SERVER=""
PID=""
T=$(mktemp -d "/tmp/orvo-e2e-$TAG.XXXXXX")
chmod 755 "$T"
M=$T/mnt
mkdir -p "$M" "$T/conf" "$T/home"
chmod 700 "$T/conf"

log() { echo "e2e: $*"; }
fail() {
  { [ -f "$T/orvo.err" ] && grep -v "column already added" "$T/orvo.err" | tail -20 >&2; } || true
  echo "e2e ($KIND): FAILED: $*" >&2
  exit 1
}
cleanup() {
  set +e
  declare -F side_cleanup >/dev/null && side_cleanup
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -TERM "$PID"; sleep 1; kill -KILL "$PID" 2>/dev/null; fi
  fusermount3 -u -z "$M" 2>/dev/null
  [ -n "$SERVER" ] && rm -rf "${SERVER:?}" "${SERVER:?}.theirs"
  if [ -n "$OWN" ]; then ORVO_TEST_TMP=$OWN "$HERE/../servers/$SERVER_SCRIPT.stop.sh" >/dev/null 2>&1; rm -rf "$OWN"; fi
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT
if [ -z "${!PORT_VAR:-}" ]; then
  OWN=$(mktemp -d "/tmp/orvo-e2e-$TAG-srv.XXXXXX")
  ORVO_TEST_TMP=$OWN "$HERE/../servers/$SERVER_SCRIPT.start.sh" >/dev/null
  set -a; . "$OWN/servers.env"; set +a
fi
SPORT=${!PORT_VAR}

if [ "$KIND" = sftp ]; then
  SERVER=$ORVO_SFTP_HOME/$REMOTE
  mkdir "$SERVER"
  chown "$ORVO_SFTP_USER:" "$SERVER"
  ENTRY="\"type\":\"sftp\",\"server\":\"$ORVO_SFTP_HOST\",\"port\":\"$ORVO_SFTP_PORT\",
    \"username\":\"$ORVO_SFTP_USER\",\"password\":\"$ORVO_SFTP_PASS\",\"remotePath\":\"$REMOTE\",
    \"authMethods\":\"password\",\"hostKeyFingerprint\":\"$ORVO_SFTP_HOSTKEY\""
else
  SERVER=$ORVO_PROFTPD_DATA/$REMOTE
  mkdir "$SERVER"
  chown "$(stat -c %u:%g "$ORVO_PROFTPD_DATA")" "$SERVER"
  ENTRY="\"type\":\"ftp\",\"server\":\"127.0.0.1:$ORVO_PROFTPD_PORT\",\"username\":\"$ORVO_PROFTPD_USER\",
    \"password\":\"$ORVO_PROFTPD_PASS\",\"remotePath\":\"/$REMOTE\""
fi
cat >"$T/conf/favorites.json" <<JSON
[{"name":"e2e","id":"e2e$$","mountpoint":"$M",${ENTRY_EXTRA:-}$ENTRY}]
JSON
chmod 600 "$T/conf/favorites.json"
. "$HERE/install_driver.sh"
export ORVO_STOP_GRACE_MS=2000

# Starts the daemon and waits for its mount; with FRESH_OUTPUT=1 each start begins its output files anew.
start() {
  if [ "${FRESH_OUTPUT:-0}" = 1 ]; then : >"$T/orvo.out"; : >"$T/orvo.err"; fi
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount e2e >>"$T/orvo.out" 2>>"$T/orvo.err" &
  PID=$!
  for _ in $(seq 300); do
    mountpoint -q "$M" && ls "$M" >/dev/null 2>&1 && return 0
    kill -0 "$PID" 2>/dev/null || fail "the daemon ended before mounting"
    sleep 0.1
  done
  fail "no mount after 30 s"
}
