#!/usr/bin/env bash
# Stops the sshd and the ssh-agent that sshd.start.sh started under $ORVO_TEST_TMP (by their own pid files).
set -uo pipefail
S="${ORVO_TEST_TMP:?set ORVO_TEST_TMP}/sshd"
for f in "$S/sshd.pid" "$S/agent.pid"; do
  [ -s "$f" ] || continue
  p=$(tr -dc 0-9 <"$f")
  [ -n "$p" ] && kill -TERM "$p" 2>/dev/null
  rm -f "$f"
done
exit 0
