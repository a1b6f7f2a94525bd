#!/usr/bin/env bash
# The house layout as clang-format sees it (.clang-format): every C++ file of the project, warnings as errors.
# Changes nothing; prints the places that differ. Run `clang-format -i <file>` to fix one.
set -euo pipefail
cd "$(dirname "$0")/.."
ORVO_SETUP_NO_BUILD=1 scripts/setup.sh
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "check_format.sh: every C++ file is formatted"
