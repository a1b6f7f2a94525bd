#!/usr/bin/env bash
# End-to-end test of a mounted SFTP drive backed by the loopback sshd (tests/servers/sshd.start.sh): makes
# a folder of its own in the account's home and runs the shared drive checks of mount_drive.sh on it,
# signing in with the password stored in the drive's entry and the host key pinned there.
#
# Usage: mount_sftp.sh <path of orvo>. Uses the running sshd of scripts/test.sh (servers.env) or starts its
# own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_sftp.sh <path of orvo>}
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

OWN=""
REMOTE=e2e-$$-$RANDOM
cleanup() {
  [ -n "${ORVO_SFTP_HOME:-}" ] && rm -rf "${ORVO_SFTP_HOME:?}/$REMOTE"
  if [ -n "$OWN" ]; then ORVO_TEST_TMP=$OWN "$HERE/../servers/sshd.stop.sh" >/dev/null 2>&1; rm -rf "$OWN"; fi
}
trap cleanup EXIT
if [ -z "${ORVO_SFTP_PORT:-}" ]; then
  OWN=$(mktemp -d /tmp/orvo-e2e-sftp.XXXXXX)
  ORVO_TEST_TMP=$OWN "$HERE/../servers/sshd.start.sh"
  set -a; . "$OWN/servers.env"; set +a
fi

mkdir "$ORVO_SFTP_HOME/$REMOTE"
chown "$ORVO_SFTP_USER:" "$ORVO_SFTP_HOME/$REMOTE"

bash "$HERE/mount_drive.sh" "$ORVO" \
  "\"type\":\"sftp\",\"server\":\"$ORVO_SFTP_HOST\",\"port\":\"$ORVO_SFTP_PORT\",\"username\":\"$ORVO_SFTP_USER\",
   \"password\":\"$ORVO_SFTP_PASS\",\"remotePath\":\"$REMOTE\",\"authMethods\":\"password\",
   \"hostKeyFingerprint\":\"$ORVO_SFTP_HOSTKEY\"" \
  "$ORVO_SFTP_HOME/$REMOTE"
