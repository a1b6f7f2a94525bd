#!/usr/bin/env bash
# End-to-end test of a mounted WebDAV drive backed by the loopback Apache (apache_dav): makes a folder of
# its own on the server and runs the shared drive checks of mount_drive.sh on it.
#
# Usage: mount_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env) or
# starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_webdav.sh <path of orvo>}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

OWN=""
cleanup() {
  if [ -n "$OWN" ]; then ORVO_TEST_TMP=$OWN "$HERE/../servers/apache_dav.stop.sh" >/dev/null 2>&1; rm -rf "$OWN"; fi
}
trap cleanup EXIT
if [ -z "${ORVO_DAV_APACHE_URL:-}" ]; then
  OWN=$(mktemp -d /tmp/orvo-e2e-dav.XXXXXX)
  ORVO_TEST_TMP=$OWN ORVO_DAV_APACHE_PORT=${ORVO_E2E_DAV_PORT:-18397} "$HERE/../servers/apache_dav.start.sh"
  set -a; . "$OWN/servers.env"; set +a
fi

# A folder of our own on the server, so that other tests may share it.
REMOTE=e2e-$$-$RANDOM
curl -sf -u "$ORVO_DAV_USER:$ORVO_DAV_PASS" -X MKCOL "$ORVO_DAV_APACHE_URL/basic/$REMOTE/" >/dev/null \
  || { echo "e2e: FAILED: cannot make the remote folder" >&2; exit 1; }

bash "$HERE/mount_drive.sh" "$ORVO" \
  "\"type\":\"webdav\",\"server\":\"$ORVO_DAV_APACHE_URL/basic/\",\"username\":\"$ORVO_DAV_USER\",
   \"password\":\"$ORVO_DAV_PASS\",\"remotePath\":\"/$REMOTE\"" \
  "$ORVO_DAV_APACHE_DATA/$REMOTE"
