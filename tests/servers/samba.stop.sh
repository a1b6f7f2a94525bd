#!/usr/bin/env bash
# Stops the smbd that samba.start.sh started under $ORVO_TEST_TMP, and the RPC helper smbd starts on
# demand (by their own pid files).
set -uo pipefail
NAME=samba
. "$(dirname "$0")/lib.sh"
server_stop "$ORVO_TEST_TMP/samba/samba-dcerpcd.pid"
server_stop "$ORVO_TEST_TMP/samba/smbd.pid"
