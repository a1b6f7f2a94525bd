#!/usr/bin/env bash
# End-to-end test of a mounted WebDAV drive backed by one of the loopback WebDAV servers: Apache
# (tests/servers/apache_dav.start.sh) or nginx (nginx_dav.start.sh: no Depth infinity, 204 for every COPY
# and MOVE, 500 for a PUT into a missing folder, no names beginning with "." in listings). Makes a folder of its own on the server and runs the
# shared drive checks of mount_drive.sh on it.
#
# Usage: mount_webdav.sh <path of orvo> [apache|nginx]. Uses the running server of scripts/test.sh
# (servers.env) or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_webdav.sh <path of orvo> [apache|nginx]}
SERVER_NAME=${2:-apache}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }
case $SERVER_NAME in
  apache) PREFIX=ORVO_DAV_APACHE PORT_DEFAULT=${ORVO_E2E_DAV_PORT:-18397} ;;
  nginx)
    PREFIX=ORVO_DAV_NGINX PORT_DEFAULT=${ORVO_E2E_DAV_NGINX_PORT:-18398}
    # Its listings leave out every name beginning with "." (they are stored and read all the same).
    export ORVO_E2E_UNLISTED_DOT_NAMES=1
    ;;
  *) echo "mount_webdav.sh: unknown server $SERVER_NAME" >&2; exit 2 ;;
esac
var() { local name="${PREFIX}_$1"; echo "${!name:-}"; }

OWN=""
cleanup() {
  if [ -n "$OWN" ]; then ORVO_TEST_TMP=$OWN "$HERE/../servers/${SERVER_NAME}_dav.stop.sh" >/dev/null 2>&1; rm -rf "$OWN"; fi
}
trap cleanup EXIT
if [ -z "$(var URL)" ]; then
  OWN=$(mktemp -d /tmp/orvo-e2e-dav.XXXXXX)
  env ORVO_TEST_TMP="$OWN" "${PREFIX}_PORT=$PORT_DEFAULT" "$HERE/../servers/${SERVER_NAME}_dav.start.sh"
  set -a; . "$OWN/servers.env"; set +a
fi
URL=$(var URL) DATA=$(var DATA)

# A folder of our own on the server, so that other tests may share it.
REMOTE=e2e-$$-$RANDOM
curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -X MKCOL "$URL/basic/$REMOTE/" >/dev/null \
  || { echo "e2e: FAILED: cannot make the remote folder" >&2; exit 1; }

bash "$HERE/mount_drive.sh" "$ORVO" \
  "\"type\":\"webdav\",\"server\":\"$URL/basic/\",\"username\":\"$ORVO_DAV_USER\",
   \"password\":\"$ORVO_DAV_PASS\",\"remotePath\":\"/$REMOTE\"" \
  "$DATA/$REMOTE"
