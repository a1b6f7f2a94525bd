#!/usr/bin/env bash
# Stops the vsftpd that vsftpd.start.sh started under $ORVO_TEST_TMP (by its own pid file) and lets go its
# passive ports.
set -uo pipefail
S="${ORVO_TEST_TMP:?set ORVO_TEST_TMP}/vsftpd"
[ -d "$S" ] && [ "$(id -u)" = 0 ] || exit 0  # the start needs root: nothing was started otherwise
NAME=vsftpd
. "$(dirname "$0")/ftp_lib.sh"
ftp_stop "$S/vsftpd.pid"
exit 0
