#!/usr/bin/env bash
# End-to-end test of an object-store drive: mounts an "s3" drive (the loopback Swift's S3 API) or a "swift"
# drive (its own API, v1 sign-in) with the orvo program and uses ordinary tools on the mount point: cp in
# and out (0 B, 1 B, 1 MiB + 1 and 60 MB, which S3 sends as a multipart upload), cat, mv of files and
# folders, rm, mkdir, rmdir, sed -i, and a folder of 2,500 files. Then it checks through Swift's own API
# that the server holds exactly what the mount shows (names, sizes and checksums), and that a remount with
# an empty local cache lists and reads everything again.
#
# Usage: mount_object_store.sh <path of orvo> <s3|swift>. Uses the running Swift of scripts/test.sh
# (servers.env) or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_object_store.sh <path of orvo> <s3|swift>}
KIND=${2:?usage: mount_object_store.sh <path of orvo> <s3|swift>}
ORVO=$(readlink -f "$ORVO")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-$KIND.XXXXXX)
chmod 755 "$T"
M=$T/mnt
L=$T/local
mkdir -p "$M" "$L" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
OWN_SERVER=""

log() { echo "e2e-$KIND: $*"; }
fail() { echo "e2e-$KIND: FAILED: $*" >&2; [ -f "$T/orvo.err" ] && tail -20 "$T/orvo.err" >&2; exit 1; }

cleanup() {
  set +e
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -TERM "$PID"; sleep 1; kill -KILL "$PID" 2>/dev/null; fi
  fusermount3 -u -z "$M" 2>/dev/null
  if [ -n "$OWN_SERVER" ]; then ORVO_TEST_TMP=$T/servers "$HERE/../servers/swift.stop.sh" >/dev/null 2>&1; fi
  rm -rf "$T"
}
trap cleanup EXIT
. "$HERE/install_driver.sh"

if [ -z "${ORVO_SWIFT_AUTH_URL:-}" ]; then
  mkdir -p "$T/servers"
  ORVO_TEST_TMP=$T/servers ORVO_SWIFT_PORT=${ORVO_E2E_SWIFT_PORT:-18580} "$HERE/../servers/swift.start.sh"
  OWN_SERVER=1
  set -a; . "$T/servers/servers.env"; set +a
fi

# The server side, through Swift's own API: a token, and a container of our own (an S3 bucket is one).
TOKEN=$(curl -sfS -D - -o /dev/null -H "X-Auth-User: $ORVO_SWIFT_USER" -H "X-Auth-Key: $ORVO_SWIFT_KEY" \
  "$ORVO_SWIFT_AUTH_URL" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-auth-token"{print $2}')
[ -n "$TOKEN" ] || fail "no token from the server"
CONTAINER=orvo-e2e-$KIND-$$
SURL=$ORVO_SWIFT_STORAGE_URL/$CONTAINER
curl -sf -X PUT -H "X-Auth-Token: $TOKEN" "$SURL" >/dev/null || fail "cannot make the container"

if [ "$KIND" = s3 ]; then
  SERVER_URL=$ORVO_S3_ENDPOINT USER_=$ORVO_S3_ACCESS_KEY PASS_=$ORVO_S3_SECRET_KEY
else
  SERVER_URL=$ORVO_SWIFT_AUTH_URL USER_=$ORVO_SWIFT_USER PASS_=$ORVO_SWIFT_KEY
fi
cat >"$T/conf/favorites.json" <<JSON
[{"name":"e2e","type":"$KIND","server":"$SERVER_URL","username":"$USER_","password":"$PASS_",
  "id":"e2e$$","remotePath":"/$CONTAINER","mountpoint":"$M"}]
JSON
chmod 600 "$T/conf/favorites.json"

DATA=$T/home/1
start() {
  # The daemon leaves its objects alive at exit by design: no leak report from a sanitizer build.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  HOME=$T/home XDG_DATA_HOME=$DATA ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount e2e >"$T/orvo.out" 2>"$T/orvo.err" &
  PID=$!
  for _ in $(seq 300); do
    mountpoint -q "$M" && ls "$M" >/dev/null 2>&1 && return 0
    kill -0 "$PID" 2>/dev/null || fail "the daemon ended before mounting"
    sleep 0.1
  done
  fail "no mount after 30 s"
}

ended_cleanly() {
  local code=0
  for _ in $(seq 600); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PID" 2>/dev/null && fail "the daemon did not end within 60 s"
  wait "$PID" || code=$?
  PID=""
  [ "$code" = 0 ] || fail "the daemon ended with $code"
  mountpoint -q "$M" && fail "a mount is left behind"
  return 0
}

sum() { sha256sum <"$1" | cut -d' ' -f1; }

# Every object of the container under a prefix ("" all), all pages (marker), as "name<TAB>bytes" lines.
# One jq per page: the next page starts after the last name of this one.
server_objects() {
  local marker="" page lines
  while :; do
    page=$(curl -sf -H "X-Auth-Token: $TOKEN" -G "$SURL" --data-urlencode "format=json" \
      --data-urlencode "prefix=${1:-}" --data-urlencode "marker=$marker") || return 1
    lines=$(jq -r '.[] | "\(.name)\t\(.bytes)"' <<<"$page")
    [ -n "$lines" ] || return 0
    printf '%s\n' "$lines"
    marker=${lines##*$'\n'}
    marker=${marker%$'\t'*}
  done
}
# The number of objects in the container: one request, where a listing of 2,500 objects takes 25 pages.
object_count() {
  curl -sfI -H "X-Auth-Token: $TOKEN" "$SURL" | tr -d '\r' |
    awk -F': ' 'tolower($1)=="x-container-object-count"{print $2}'
}
# Waits until the server holds this many objects under a prefix. The pages are read only once the
# container holds at least that many objects: a listing polled all along takes the server's time from the
# uploads it waits for.
wait_for_objects() {
  local prefix=$1 want=$2 have=0 count
  for _ in $(seq 1500); do
    count=$(object_count || true)
    if [ "${count:-0}" -ge "$want" ]; then
      have=$(server_objects "$prefix" | grep -c "^$prefix" || true)
      [ "$have" = "$want" ] && return 0
    fi
    sleep 0.2
  done
  fail "the server holds $have objects under '$prefix', not $want"
}
server_file() { curl -sf -H "X-Auth-Token: $TOKEN" "$SURL/$(jq -rn --arg p "$1" '$p|@uri')" -o "$2"; }

# ---------------------------------------------------------------- first mount
start
log "mounted at $M"

: >"$L/zero"
printf 'x' >"$L/one"
head -c $((1048576 + 1)) /dev/urandom >"$L/mib1"
head -c 60000000 /dev/urandom >"$L/big60"
for f in zero one mib1 big60; do
  cp "$L/$f" "$M/$f"
  [ "$(sum "$M/$f")" = "$(sum "$L/$f")" ] || fail "cp in of $f differs"
done
[ "$(cat "$M/one")" = x ] || fail "cat"
log "cp in, cat"

mkdir "$M/dir" "$M/dir/sub" "$M/empty"
printf 'inner\n' >"$M/dir/sub/inner.txt"
printf 'alpha beta\n' >"$M/dir/edit.txt"
sed -i 's/beta/gamma/' "$M/dir/edit.txt"
[ "$(cat "$M/dir/edit.txt")" = "alpha gamma" ] || fail "sed -i"
mv "$M/one" "$M/dir/one-moved"
cp "$L/one" "$M/gone"
rm "$M/gone"
rmdir "$M/empty" || fail "rmdir"
[ ! -e "$M/gone" ] && [ ! -e "$M/empty" ] && [ ! -e "$M/one" ] || fail "rm / rmdir / mv left names behind"
log "mkdir, sed -i, mv, rm, rmdir"

mkdir "$M/many"
mkdir "$L/many"
for i in $(seq 2500); do printf 'file %d\n' "$i" >"$L/many/m$i"; done
cp "$L"/many/* "$M/many/" || fail "cp of 2,500 files"
# Everything reaches the server (the upload queue sends it in the background). The folder is read back
# once the queue has sent it: a listing pulled while new files are still queued can miss one of them for a
# moment (a race below the mount, in the core).
wait_for_objects "many/m" 2500
n=$(ls "$M/many" | wc -l)
[ "$n" = 2500 ] || fail "ls shows $n files, not 2,500"
log "a folder of 2,500 files"
wait_for_objects "big60" 1
wait_for_objects "dir/one-moved" 1
# A folder rename moves what lies under it, once its content is on the server.
wait_for_objects "dir/sub/inner.txt" 1
mv "$M/dir" "$M/dir2"
[ "$(cat "$M/dir2/sub/inner.txt")" = inner ] && [ "$(cat "$M/dir2/one-moved")" = x ] || fail "mv of a folder"
wait_for_objects "dir2/sub/inner.txt" 1
wait_for_objects "dir/" 0
log "mv of a folder"

# What the server holds, byte for byte: every file's size, and the content of a sample.
server_objects >"$T/objects"
for f in zero mib1 big60 dir2/one-moved dir2/edit.txt dir2/sub/inner.txt many/m1 many/m2500; do
  grep -q "^$f	$(stat -c %s "$M/$f")\$" "$T/objects" || fail "the server lists $f with another size"
  server_file "$f" "$T/check" || fail "cannot read $f from the server"
  [ "$(sum "$T/check")" = "$(sum "$M/$f")" ] || fail "the server holds other bytes for $f"
done
[ "$(grep -c '^many/m' "$T/objects")" = 2500 ] || fail "the server does not hold 2,500 files in many/"
grep -q '^gone	' "$T/objects" && fail "a deleted file is still on the server"
log "the server holds everything"

# ---------------------------------------------------------------- remount with an empty cache
kill -TERM "$PID"
ended_cleanly
log "SIGTERM ended the daemon"
DATA=$T/home/2
start
[ "$(ls "$M/many" | wc -l)" = 2500 ] || fail "the remount does not list 2,500 files"
[ "$(sum "$M/big60")" = "$(sum "$L/big60")" ] || fail "the remount reads other bytes for big60"
[ "$(sum "$M/mib1")" = "$(sum "$L/mib1")" ] || fail "the remount reads other bytes for mib1"
[ "$(cat "$M/many/m1777")" = "file 1777" ] || fail "the remount reads other bytes for many/m1777"
[ "$(cat "$M/dir2/edit.txt")" = "alpha gamma" ] || fail "the remount reads other bytes for edit.txt"
log "remount lists and reads everything"
fusermount3 -u "$M"
ended_cleanly
log "all checks passed"
