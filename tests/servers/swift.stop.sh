#!/usr/bin/env bash
# Stops the Swift servers and memcached that swift.start.sh started under $ORVO_TEST_TMP (by their pid files).
set -uo pipefail
NAME=swift
. "$(dirname "$0")/lib.sh"
S="$ORVO_TEST_TMP/swift"
pids=()
for f in "$S"/*.pid; do
  [ -s "$f" ] || continue
  p=$(tr -dc 0-9 <"$f")
  [ -n "$p" ] && kill "$p" 2>/dev/null && pids+=("$p")
  rm -f "$f"
done
for p in "${pids[@]}"; do
  for _ in $(seq 50); do server_running "$p" || break; sleep 0.1; done
  server_running "$p" && kill -KILL "$p" 2>/dev/null
done
exit 0
