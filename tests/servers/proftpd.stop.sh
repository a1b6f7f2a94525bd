#!/usr/bin/env bash
# Stops the ProFTPD that proftpd.start.sh started under $ORVO_TEST_TMP (by its own pid file).
set -uo pipefail
S="${ORVO_TEST_TMP:?set ORVO_TEST_TMP}/proftpd"
[ -s "$S/run/proftpd.pid" ] || exit 0
pid=$(cat "$S/run/proftpd.pid")
kill "$pid" 2>/dev/null || true
for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
exit 0
