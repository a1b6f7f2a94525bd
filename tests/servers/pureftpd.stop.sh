#!/usr/bin/env bash
# Stops the Pure-FTPd that pureftpd.start.sh started under $ORVO_TEST_TMP (by its own pid file) and lets go
# its passive ports.
set -uo pipefail
S="${ORVO_TEST_TMP:?set ORVO_TEST_TMP}/pureftpd"
[ -d "$S" ] && [ "$(id -u)" = 0 ] || exit 0  # the start needs root: nothing was started otherwise
NAME=pureftpd
. "$(dirname "$0")/ftp_lib.sh"
ftp_stop "$S/pure-ftpd.pid"
exit 0
