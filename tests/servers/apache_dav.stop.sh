#!/usr/bin/env bash
# Stops the Apache httpd that apache_dav.start.sh started under $ORVO_TEST_TMP (by its own pid file).
set -uo pipefail
S="${ORVO_TEST_TMP:?set ORVO_TEST_TMP}/apache_dav"
[ -f "$S/httpd.conf" ] || exit 0
/usr/sbin/apache2 -f "$S/httpd.conf" -k stop 2>/dev/null || true
for i in $(seq 50); do [ -e "$S/apache.pid" ] || break; sleep 0.1; done
exit 0
