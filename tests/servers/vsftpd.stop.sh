#!/usr/bin/env bash
# Stops the vsftpd that vsftpd.start.sh started under $ORVO_TEST_TMP (by its own pid file).
set -uo pipefail
S="${ORVO_TEST_TMP:?set ORVO_TEST_TMP}/vsftpd"
[ -s "$S/vsftpd.pid" ] || exit 0
pid=$(cat "$S/vsftpd.pid")
kill "$pid" 2>/dev/null || true
for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
exit 0
