#!/usr/bin/env bash
# End-to-end test of a mounted FTP drive backed by the loopback ProFTPD (tests/servers/proftpd.start.sh,
# MLSD listings): makes a folder of its own in the server's data and runs the shared drive checks of
# mount_drive.sh on it.
#
# Usage: mount_ftp.sh <path of orvo>. Uses the running proftpd of scripts/test.sh (servers.env) or starts its
# own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_ftp.sh <path of orvo>}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

OWN=""
REMOTE=e2e-$$-$RANDOM
cleanup() {
  [ -n "${ORVO_PROFTPD_DATA:-}" ] && rm -rf "${ORVO_PROFTPD_DATA:?}/$REMOTE"
  if [ -n "$OWN" ]; then ORVO_TEST_TMP=$OWN "$HERE/../servers/proftpd.stop.sh" >/dev/null 2>&1; rm -rf "$OWN"; fi
}
trap cleanup EXIT
if [ -z "${ORVO_PROFTPD_PORT:-}" ]; then
  OWN=$(mktemp -d /tmp/orvo-e2e-ftp.XXXXXX)
  ORVO_TEST_TMP=$OWN "$HERE/../servers/proftpd.start.sh"
  set -a; . "$OWN/servers.env"; set +a
fi

mkdir "$ORVO_PROFTPD_DATA/$REMOTE"
chown "$(stat -c %u:%g "$ORVO_PROFTPD_DATA")" "$ORVO_PROFTPD_DATA/$REMOTE"

bash "$HERE/mount_drive.sh" "$ORVO" \
  "\"type\":\"ftp\",\"server\":\"127.0.0.1:$ORVO_PROFTPD_PORT\",\"username\":\"$ORVO_PROFTPD_USER\",
   \"password\":\"$ORVO_PROFTPD_PASS\",\"remotePath\":\"/$REMOTE\"" \
  "$ORVO_PROFTPD_DATA/$REMOTE"
