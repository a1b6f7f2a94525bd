#!/usr/bin/env bash
# Stops the tray host and the Xvfb that display.start.sh started under $ORVO_TEST_TMP (by their pid files).
set -uo pipefail
NAME=display
. "$(dirname "$0")/lib.sh"
server_stop "$ORVO_TEST_TMP/display/tray.pid"
server_stop "$ORVO_TEST_TMP/display/xvfb.pid"
