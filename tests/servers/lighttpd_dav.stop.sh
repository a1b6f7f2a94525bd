#!/usr/bin/env bash
# Stops the lighttpd that lighttpd_dav.start.sh started under $ORVO_TEST_TMP (by its own pid file).
set -uo pipefail
NAME=lighttpd_dav
. "$(dirname "$0")/lib.sh"
server_stop "$ORVO_TEST_TMP/lighttpd_dav/lighttpd.pid"
