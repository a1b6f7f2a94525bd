#!/usr/bin/env bash
# End-to-end tests of what a drive keeps to itself, with the real program (one case per run):
#   root      the drives root: another account that made the old predictable root (<tmp>/orvo-drives-<uid>)
#             first, with a link Z in it, gains nothing: a drive at Z: mounts in the private root (0700,
#             under the configuration folder) and belongs to the user behind sudo, the link's target is
#             left alone, and the stand-in machine's files stay out of that account's folder; a root that is a link or another user's is refused
#             with a sentence.
#   protocol  S3 drives whose server is a gopher:// address (raw bytes to any port) or a file:// address
#             (a local file as the bucket listing) are refused at the start, naming the field, and a
#             loopback listener behind the gopher address receives nothing.
#   secrets   an OAuth drive (Quillstore) on a fake token endpoint: the new access and refresh tokens, and
#             the drive's stored one, are in no file but the drives file (a log written to a file masks
#             them), while a UI on a pipe still hears them.
#   lines     the same drive: a service's error message holding a line end stays within its status line,
#             and tokens holding a line end are refused; no server's text starts a UI line of its own.
#
# Usage: private_drives.sh <path of orvo> <case>. Needs root for the root case (another account through
# setpriv). Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: private_drives.sh <path of orvo> <case>}
CASE=${2:?usage: private_drives.sh <path of orvo> <case>}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"

FAKES=()
cleanup_fakes() {
  for p in "${FAKES[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  e2e_cleanup
}
trap cleanup_fakes EXIT
# Starts a fake of private_fakes.py; its port is then in $T/<name>.port.
fake() {
  local name=$1
  shift
  python3 "$HERE/private_fakes.py" "$1" "$T/$name.port" "${@:2}" &
  FAKES+=($!)
  for _ in $(seq 100); do [ -f "$T/$name.port" ] && return 0; sleep 0.05; done
  fail "the fake $name did not start"
}
orvo_cli() {
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf \
    "$ORVO" "$@"
}
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

case_root() {
  [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null || { echo "not root or no setpriv: skipped"; exit 77; }
  # The old default: a folder named after the user in the shared temporary folder.
  unset ORVO_DRIVES_ROOT XDG_RUNTIME_DIR
  export TMPDIR=$T/tmp
  mkdir -p "$TMPDIR" "$T/victim"
  chmod 1777 "$TMPDIR"
  echo keep >"$T/victim/keep"
  local old=$TMPDIR/orvo-drives-0 root=$T/conf/drives
  as_nobody mkdir "$old"
  as_nobody ln -s "$T/victim" "$old/Z"
  orvo_cli orvo=true orvoinstall=true >"$T/install.out" 2>&1 || true
  cat >"$T/conf/favorites.json" <<JSON
[{"name":"e2e","type":"webdav","server":"$ORVO_DAV_APACHE_URL/basic/","username":"$ORVO_DAV_USER",
  "password":"$ORVO_DAV_PASS","id":"e2e$$","remotePath":"/$REMOTE","mountpoint":"Z:"}]
JSON
  M=$root/Z
  # Started through sudo by nobody: the letter's drive is theirs.
  SUDO_UID=65534 SUDO_GID=65534 start
  grep -qx "mounted e2e at $M" "$T/orvo.out" || fail "no line says the drive was mounted at $M"
  [ "$(stat -c '%u %g %a' "$M")" = "65534 65534 700" ] || fail "the letter's drive shows $(stat -c '%u %g %a' "$M")"
  mountpoint -q "$T/victim" && fail "the drive was mounted over the folder another account linked"
  [ "$(stat -c '%u %a' "$root")" = "0 700" ] || fail "the drives root shows $(stat -c '%u %a' "$root")"
  [ -f "$root/C/Windows/system32/config/registry.json" ] || fail "the machine's registry is not in the private root"
  [ -z "$(find "$old" -mindepth 1 -not -name Z)" ] || fail "files were written into the other account's folder"
  stop
  [ -f "$T/victim/keep" ] && ! mountpoint -q "$T/victim" || fail "the link's target was changed"
  log "a pre-made link under the old drives root is not followed; the private root is 0700"

  # A drives root that is a link, or another user's, is refused with a sentence.
  mkdir -p "$T/elsewhere" "$T/theirs"
  ln -s "$T/elsewhere" "$T/linked"
  chown 65534:65534 "$T/theirs"
  local dir want code
  for row in "linked|is a link" "theirs|belongs to another user"; do
    dir=$T/${row%%|*} want=${row#*|} code=0
    ORVO_DRIVES_ROOT=$dir orvo_cli --mount e2e >"$T/orvo.out" 2>"$T/orvo.err" || code=$?
    [ "$code" = 2 ] || fail "a drives root that $want: the start ended with $code"
    grep -q "the drives root $dir $want" "$T/orvo.err" || fail "a drives root that $want: $(cat "$T/orvo.err")"
    [ -z "$(ls -A "$dir/")" ] || fail "something was made in a drives root that $want"
  done
  log "a drives root that is a link or another user's is refused"
}

case_protocol() {
  fake listener listen "$T/received"
  local port
  port=$(cat "$T/listener.port")
  mkdir -p "$T/bucket" "$T/mnt-gopher" "$T/mnt-file"  # mount points are empty folders that exist
  printf '%s' '<?xml version="1.0"?><ListBucketResult><Contents><Key>leak.txt</Key><Size>1</Size></Contents><IsTruncated>false</IsTruncated></ListBucketResult>' >"$T/bucket/list.xml"
  cat >"$T/conf/favorites.json" <<JSON
[{"name":"gopher","type":"s3","server":"gopher://127.0.0.1:$port/_FLUSHALL%0D%0Ahttp://","username":"AK",
  "password":"SK","id":"g$$","remotePath":"/bucket","mountpoint":"$T/mnt-gopher"},
 {"name":"file","type":"s3","server":"file://$T/bucket/list.xml?http://","username":"AK","password":"SK",
  "id":"f$$","remotePath":"/bucket","mountpoint":"$T/mnt-file"}]
JSON
  local name code
  for name in gopher file; do
    code=0
    ORVO_START_MAX_MS=5000 timeout 60 bash -c "$(declare -f orvo_cli); ORVO='$ORVO' T='$T' orvo_cli --mount $name" \
      >"$T/orvo.out" 2>"$T/orvo.err" || code=$?
    [ "$code" = 2 ] || fail "the $name drive's start ended with $code, not refused"
    grep -q 'the server address ("server") of a Amazon S3 drive must be' "$T/orvo.err" \
      || fail "the $name drive's refusal does not name the field: $(cat "$T/orvo.err")"
    mountpoint -q "$T/mnt-$name" && fail "the $name drive was mounted"
  done
  sleep 0.5  # a transfer already sent would have reached the listener by now
  [ -s "$T/received" ] && fail "the listener received: $(head -c 200 "$T/received")"
  log "S3 drives with a gopher:// or file:// server are refused, naming the field; nothing reached the listener"
}

# No line of the output is one that a server's text made up.
no_forged_line() {
  if grep -aq '^CORVIMOUNT_START_ORVOSHELL:[123]:forged\|^CORVIMOUNT_UPDATE_REFRESH_TOKEN:forged' "$1"; then
    fail "a line made up by the server reached the UI: $(grep -a '^CORVIMOUNT_[A-Z_]*:[123:]*forged' "$1")"
  fi
}

# A Quillstore drive on the fake service, whose token endpoint gives the tokens $access and $refresh; the
# drive's stored token is $stored. The drive cannot list (every call but the token's fails): each start ends
# by itself.
quillstore_drive() {
  fake service token "$T/mode"
  access=AT$RANDOM$RANDOM$RANDOM refresh=RT$RANDOM$RANDOM$RANDOM stored=ST$RANDOM$RANDOM$RANDOM
  echo "good $access $refresh" >"$T/mode"
  mkdir -p "$T/mnt-q"
  cat >"$T/conf/favorites.json" <<JSON
[{"name":"q","type":"quillstore","server":"http://127.0.0.1:$(cat "$T/service.port")","username":"me",
  "password":"$stored","id":"q$$","mountpoint":"$T/mnt-q"}]
JSON
  export ORVO_START_MAX_MS=5000
}

case_secrets() {
  local out
  quillstore_drive
  orvo_cli --mount q >"$T/orvo.out" 2>"$T/orvo.err" || true
  grep -q "^CORVIMOUNT_UPDATE_ACCESS_TOKEN:" "$T/orvo.out" || fail "the start did not get a token"
  grep -qF "$refresh" "$T/conf/favorites.json" || fail "the new refresh token was not stored in the drives file"
  local leaks
  leaks=$(grep -rlaF -e "$access" -e "$refresh" -e "$stored" "$T" --exclude=favorites.json --exclude=mode || true)
  [ -z "$leaks" ] || fail "a token is written in: $leaks"
  log "the tokens are in no file but the drives file"

  # A UI reading the program's standard output on a pipe still hears the new access token.
  access=AT$RANDOM$RANDOM$RANDOM
  echo "good $access $refresh" >"$T/mode"
  out=$(orvo_cli --mount q 2>/dev/null | grep -a '^CORVIMOUNT_UPDATE_ACCESS_TOKEN:' || true)
  grep -qxF "CORVIMOUNT_UPDATE_ACCESS_TOKEN:$access" <<<"$out" || fail "the UI on a pipe heard: $out"
  log "a UI on a pipe hears the access token"
}

case_lines() {
  quillstore_drive
  # The service's error message, line end and all, stays within the status line that names it.
  orvo_cli --mount q 2>"$T/orvo.err" | cat >"$T/ui.out" || true
  grep -aq '^CORVIMOUNT_STATUS:Cannot list /: .*nope CORVIMOUNT_START_ORVOSHELL:2:forged' "$T/ui.out" \
    || fail "the service's error message is not within its status line"
  no_forged_line "$T/ui.out"

  # Tokens holding a line end are refused; no outside text starts a UI line.
  echo "lineend $access-x $refresh-y" >"$T/mode"
  orvo_cli --mount q 2>"$T/orvo.err" | cat >"$T/ui.out" || true
  no_forged_line "$T/ui.out"
  grep -aq "^CORVIMOUNT_UPDATE_ACCESS_TOKEN:$access-x" "$T/ui.out" && fail "a token holding a line end was taken"
  grep -qF -e forged -e "$refresh-y" "$T/conf/favorites.json" && fail "a token holding a line end was stored"
  log "tokens holding a line end are refused; outside text stays within its UI line"
}

"case_$CASE"
log "passed"
