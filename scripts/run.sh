#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs orvo with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
exec build/orvo "$@"
