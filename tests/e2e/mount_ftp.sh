#!/usr/bin/env bash
# End-to-end test of a mounted FTP drive backed by one of the loopback FTP servers: ProFTPD
# (tests/servers/proftpd.start.sh) or Pure-FTPd (pureftpd.start.sh), both with MLSD listings in their own
# styles. Makes a folder of its own in the server's data and runs the shared drive checks of mount_drive.sh
# on it. Then a short run over FTPS (TLS on the control and the data connection, the server's test CA
# trusted through CURL_CA_BUNDLE): files in and out, whole on the server and read back.
#
# Usage: mount_ftp.sh <path of orvo> [proftpd|pureftpd]. Uses the running server of scripts/test.sh
# (servers.env) or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_ftp.sh <path of orvo> [proftpd|pureftpd]}
SERVER_NAME=${2:-proftpd}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }
case $SERVER_NAME in
  proftpd) PREFIX=ORVO_PROFTPD ;;
  pureftpd) PREFIX=ORVO_PUREFTPD ;;
  *) echo "mount_ftp.sh: unknown server $SERVER_NAME" >&2; exit 2 ;;
esac
var() { local name="${PREFIX}_$1"; echo "${!name:-}"; }

OWN=""
REMOTE=e2e-$$-$RANDOM
T=""
PID=""
cleanup() {
  set +e
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -TERM "$PID"; sleep 1; kill -KILL "$PID" 2>/dev/null; fi
  if [ -n "$T" ]; then fusermount3 -u -z "$T/mnt" 2>/dev/null; rm -rf "$T"; fi
  [ -n "$(var DATA)" ] && rm -rf "$(var DATA)/${REMOTE:?}" "$(var DATA)/$REMOTE-tls"
  if [ -n "$OWN" ]; then ORVO_TEST_TMP=$OWN "$HERE/../servers/$SERVER_NAME.stop.sh" >/dev/null 2>&1; rm -rf "$OWN"; fi
}
trap cleanup EXIT
if [ -z "$(var PORT)" ]; then
  OWN=$(mktemp -d /tmp/orvo-e2e-ftp.XXXXXX)
  ORVO_TEST_TMP=$OWN "$HERE/../servers/$SERVER_NAME.start.sh"
  set -a; . "$OWN/servers.env"; set +a
fi
DATA=$(var DATA) PORT=$(var PORT) USER_=$(var USER) PASS_=$(var PASS)

mkdir "$DATA/$REMOTE"
chown "$(stat -c %u:%g "$DATA")" "$DATA/$REMOTE"

bash "$HERE/mount_drive.sh" "$ORVO" \
  "\"type\":\"ftp\",\"server\":\"127.0.0.1:$PORT\",\"username\":\"$USER_\",
   \"password\":\"$PASS_\",\"remotePath\":\"/$REMOTE\"" \
  "$DATA/$REMOTE"

# ---------------------------------------------------------------- FTPS
ORVO=$(readlink -f "$ORVO")
log() { echo "e2e: $*"; }
fail() { echo "e2e: FAILED: $*" >&2; [ -f "$T/orvo.err" ] && tail -20 "$T/orvo.err" >&2; exit 1; }
SERVER=$DATA/$REMOTE-tls
mkdir "$SERVER"
chown "$(stat -c %u:%g "$DATA")" "$SERVER"
T=$(mktemp -d /tmp/orvo-e2e-ftps.XXXXXX)
chmod 755 "$T"
M=$T/mnt
mkdir -p "$M" "$T/conf" "$T/home" "$T/local"
chmod 700 "$T/conf"
# The server certificate names 127.0.0.1 too.
cat > "$T/conf/favorites.json" <<JSON
[{"name":"e2e","id":"e2e$$","mountpoint":"$M","type":"ftp","server":"127.0.0.1:$PORT",
  "username":"$USER_","password":"$PASS_","remotePath":"/$REMOTE-tls",
  "authentication":"ENC_REQ"}]
JSON
chmod 600 "$T/conf/favorites.json"
. "$HERE/install_driver.sh"
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" CURL_CA_BUNDLE=$(var CA) \
  HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount e2e >"$T/orvo.out" 2>"$T/orvo.err" &
PID=$!
for _ in $(seq 300); do
  mountpoint -q "$M" && ls "$M" >/dev/null 2>&1 && break
  kill -0 "$PID" 2>/dev/null || fail "FTPS: the daemon ended before mounting"
  sleep 0.1
done
mountpoint -q "$M" || fail "FTPS: no mount after 30 s"
log "FTPS: mounted at $M"
# Sizes past the 114,688 bytes that a TLS data connection once cut uploads to.
printf 'x' >"$T/local/one"
head -c 3000001 /dev/urandom >"$T/local/mb3"
mkdir "$T/local/sub"
head -c 300000 /dev/urandom >"$T/local/sub/kb300"
cp -r "$T/local/." "$M/"
manifest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
want=$(manifest "$T/local")
[ "$(manifest "$M")" = "$want" ] || fail "FTPS: the mount does not give back what was written"
for _ in $(seq 300); do [ "$(manifest "$SERVER")" = "$want" ] && break; sleep 0.2; done
[ "$(manifest "$SERVER")" = "$want" ] || { diff <(echo "$want") <(manifest "$SERVER") >&2; fail "FTPS: the server does not hold the files whole"; }
kill -TERM "$PID"
code=0
wait "$PID" || code=$?
PID=""
[ "$code" = 0 ] || fail "FTPS: the daemon ended with $code"
mountpoint -q "$M" && fail "FTPS: a mount is left behind"
log "FTPS: passed"
