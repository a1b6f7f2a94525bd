#!/usr/bin/env bash
# Stops the nginx that nginx_dav.start.sh started under $ORVO_TEST_TMP (by its own pid file: the master,
# which takes its workers with it).
set -uo pipefail
NAME=nginx_dav
. "$(dirname "$0")/lib.sh"
server_stop "$ORVO_TEST_TMP/nginx_dav/nginx.pid"
