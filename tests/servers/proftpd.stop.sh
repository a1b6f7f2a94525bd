#!/usr/bin/env bash
# Stops the ProFTPD that proftpd.start.sh started under $ORVO_TEST_TMP (by its own pid file) and lets go its
# passive ports.
set -uo pipefail
S="${ORVO_TEST_TMP:?set ORVO_TEST_TMP}/proftpd"
[ -d "$S" ] && [ "$(id -u)" = 0 ] || exit 0  # the start needs root: nothing was started otherwise
NAME=proftpd
. "$(dirname "$0")/ftp_lib.sh"
ftp_stop "$S/run/proftpd.pid"
exit 0
