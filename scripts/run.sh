#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs orvo.
#   scripts/run.sh                         opens the local web UI at http://127.0.0.1:$ORVO_WEBUI_PORT/
#                                          (default 28080; orvo prints the address with its access token)
#                                          to add, change, mount and unmount drives (or
#                                          mounts $ORVO_DRIVE when it is set)
#   scripts/run.sh --mount "<drive name>"  mounts a drive of the drives file (favorites.json in
#                                          $ORVO_CONFIG_DIR, default /var/lib/orvo); data in $ORVO_DATA_DIR
#   scripts/run.sh <any orvo arguments>    e.g. --list, --help
# Only the programs it runs are built (orvo and its installer, not the tests), with the build's progress shown.
set -euo pipefail
cd "$(dirname "$0")/.."
# Nothing to build when both programs are there and no source changed since this script last built them:
# the call goes straight to the program (the package and build checks take seconds).
stamp=build/.run-built
built() {
  [ -x build/orvo ] && [ -x build/orvoinstall ] && [ -f "$stamp" ] &&
    [ -z "$(find src platform kvfs installer webui cmake CMakeLists.txt scripts/setup.sh -newer "$stamp" -print -quit)" ]
}
if ! built; then
  echo "run.sh: building orvo (the first build takes several minutes)" >&2
  mkdir -p build && touch "$stamp.new"  # a source changed while it builds is built at the next call
  ORVO_BUILD_TARGETS="orvo orvoinstall" scripts/setup.sh build >&2
  mv "$stamp.new" "$stamp"
fi
# A mount goes through the installed file-system driver: the installer mode installs it when it is missing.
case "${1:-}" in
  "" | --mount) build/orvo orvo=true orvoinstall=true >/dev/null ;;
esac
if [ $# -eq 0 ]; then
  if [ -n "${ORVO_DRIVE:-}" ]; then
    exec build/orvo --mount "$ORVO_DRIVE"
  fi
  echo "run.sh: the web UI serves http://127.0.0.1:${ORVO_WEBUI_PORT:-28080}/; open it from the address orvo prints next (it carries the access token; Ctrl-C ends it)" >&2
  exec build/orvo --config
fi
exec build/orvo "$@"
