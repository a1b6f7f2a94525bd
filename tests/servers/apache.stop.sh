#!/usr/bin/env bash
# Stops the Apache httpd that apache.start.sh started under $ORVO_TEST_TMP (by its own pid file).
set -uo pipefail
NAME=apache
. "$(dirname "$0")/lib.sh"
server_stop "$ORVO_TEST_TMP/apache/apache.pid"
