# The file-system driver on the test's own stand-in machine (its registry and drive letters under
# $T/drives), installed the way a user's machine gets it: the program's installer mode finds it missing and
# runs the installer. Sourced by the end-to-end tests once T (with conf/ and home/) and ORVO are set and
# fail() is defined.
export ORVO_DRIVES_ROOT=$T/drives
# A drive's own pauses at its start (after the sign-in, before the first change goes) are shortened: the
# scripts start the daemon many times, and nothing they check depends on those pauses.
export ORVO_START_PAUSE_MS=${ORVO_START_PAUSE_MS:-200}
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf \
  "$ORVO" orvo=true orvoinstall=true >"$T/install.out" 2>&1 || true
grep -q 'Guid-kvfs6-Corvimount5' "$ORVO_DRIVES_ROOT/C/Windows/system32/config/registry.json" 2>/dev/null \
  || { cat "$T/install.out" >&2; fail "the file-system driver was not installed"; }
