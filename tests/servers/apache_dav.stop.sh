#!/usr/bin/env bash
# Stops the Apache httpd that apache_dav.start.sh started under $ORVO_TEST_TMP (by its own pid file).
set -uo pipefail
NAME=apache_dav
. "$(dirname "$0")/lib.sh"
server_stop "$ORVO_TEST_TMP/apache_dav/apache.pid"
