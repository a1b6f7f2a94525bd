#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs orvo.
#   scripts/run.sh --mount "<drive name>"   mounts a drive of the drives file (favorites.json in
#                                          $ORVO_CONFIG_DIR, default /var/lib/orvo); data in $ORVO_DATA_DIR
#   scripts/run.sh <any orvo arguments>     e.g. --list, --help, --config
# Without arguments: mounts the drive named in $ORVO_DRIVE, or lists the configured drives.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
if [ $# -eq 0 ]; then
  if [ -n "${ORVO_DRIVE:-}" ]; then
    exec build/orvo --mount "$ORVO_DRIVE"
  fi
  build/orvo --list
  echo "run.sh: name a drive with --mount \"<name>\" (or set ORVO_DRIVE) to mount it" >&2
  exit 0
fi
exec build/orvo "$@"
