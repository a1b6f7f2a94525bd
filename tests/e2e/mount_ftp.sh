#!/usr/bin/env bash
# End-to-end test of a mounted FTP drive: mounts an "ftp" drive on the loopback ProFTPD (MLSD listings) with
# the orvo program, uses ordinary tools on the mount point (cp in and out of 0 B, 1 B, 1 MiB + 1 and
# 30 MiB files compared by checksum, cat, ls -l, mkdir, mv of files and folders, rm, rmdir, dd at an
# offset, sed -i, a tar round trip, rsync and a git repository), then checks that the server's folder holds
# byte for byte what the mount shows, and that SIGTERM ends the daemon cleanly and a remount shows it all.
#
# Usage: mount_ftp.sh <path of orvo>. Uses the running proftpd of scripts/test.sh (servers.env) or starts
# its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: mount_ftp.sh <path of orvo>}
ORVO=$(readlink -f "$ORVO")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-ftp.XXXXXX)
chmod 755 "$T"
M=$T/mnt
L=$T/local
mkdir -p "$M" "$L" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
OWN_SERVER=""

log() { echo "e2e-ftp: $*"; }
fail() { echo "e2e-ftp: FAILED: $*" >&2; [ -f "$T/orvo.err" ] && tail -20 "$T/orvo.err" >&2; exit 1; }

cleanup() {
  set +e
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -TERM "$PID"; sleep 1; kill -KILL "$PID" 2>/dev/null; fi
  fusermount3 -u -z "$M" 2>/dev/null
  if [ -n "$OWN_SERVER" ]; then ORVO_TEST_TMP=$T/servers "$HERE/../servers/proftpd.stop.sh" >/dev/null 2>&1; fi
  [ -n "${SERVER:-}" ] && rm -rf "$SERVER"
  rm -rf "$T"
}
trap cleanup EXIT

if [ -z "${ORVO_PROFTPD_PORT:-}" ]; then
  mkdir -p "$T/servers"
  ORVO_TEST_TMP=$T/servers "$HERE/../servers/proftpd.start.sh"
  OWN_SERVER=1
  set -a; . "$T/servers/servers.env"; set +a
fi

# A folder of our own on the server (owned like the server's data), so that other tests may share it.
REMOTE=e2e-$$-$RANDOM
SERVER=$ORVO_PROFTPD_DATA/$REMOTE
mkdir "$SERVER"
chown "$(stat -c %u:%g "$ORVO_PROFTPD_DATA")" "$SERVER"

cat > "$T/conf/favorites.json" <<JSON
[{"name":"e2e-ftp","type":"ftp","server":"127.0.0.1:$ORVO_PROFTPD_PORT","username":"$ORVO_PROFTPD_USER",
  "password":"$ORVO_PROFTPD_PASS","id":"e2eftp$$","remotePath":"/$REMOTE","mountpoint":"$M"}]
JSON
chmod 600 "$T/conf/favorites.json"

start() {
  # The daemon leaves its objects alive at exit by design: no leak report from a sanitizer build.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount e2e-ftp >"$T/orvo.out" 2>"$T/orvo.err" &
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

manifest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
folders() { (cd "$1" && find . -mindepth 1 -type d | sort); }
sum() { sha256sum <"$1" | cut -d' ' -f1; }

# Waits until the server holds exactly what the reference folder holds.
server_matches() {
  local want
  want=$(manifest "$1")
  for _ in $(seq 900); do
    [ "$(manifest "$SERVER" 2>/dev/null)" = "$want" ] && [ "$(folders "$SERVER")" = "$(folders "$1")" ] && return 0
    sleep 0.2
  done
  diff <(manifest "$1") <(manifest "$SERVER") >&2 || true
  diff <(folders "$1") <(folders "$SERVER") >&2 || true
  fail "the server does not hold what the mount shows"
}

start
log "mounted at $M"

: >"$L/zero"
printf 'x' >"$L/one"
head -c $((1048576 + 1)) /dev/urandom >"$L/mib1"
head -c $((30 * 1048576)) /dev/urandom >"$L/mib30"
for f in zero one mib1 mib30; do
  cp "$L/$f" "$M/$f"
  [ "$(sum "$M/$f")" = "$(sum "$L/$f")" ] || fail "cp in of $f differs"
  cp "$M/$f" "$T/back-$f"
  [ "$(sum "$T/back-$f")" = "$(sum "$L/$f")" ] || fail "cp out of $f differs"
done
[ "$(cat "$M/one")" = x ] || fail "cat"
ls -l "$M" >"$T/ls.txt"
grep -q " 1048577 .* mib1$" "$T/ls.txt" || fail "ls -l does not show mib1 with its size"
log "cp in and out, cat, ls -l"

mkdir "$M/dir" "$M/dir/sub" "$M/empty" "$M/with space #1"
cp "$L/one" "$M/dir/sub/inner"
cp "$L/one" "$M/with space #1/a%20b"
mv "$M/one" "$M/dir/one-moved"
mv "$M/dir" "$M/dir2"
[ "$(cat "$M/dir2/one-moved")" = x ] && [ "$(cat "$M/dir2/sub/inner")" = x ] || fail "mv of a folder"
[ ! -e "$M/dir" ] && [ ! -e "$M/one" ] || fail "old names still there after mv"
rmdir "$M/empty" || fail "rmdir"
cp "$L/zero" "$M/gone"
rm "$M/gone"
[ ! -e "$M/gone" ] && [ ! -e "$M/empty" ] || fail "rm / rmdir left names behind"
log "mkdir, mv, rm, rmdir, names with blanks, # and %"

printf 'XYZ' | dd of="$M/mib1" bs=1 seek=1000 conv=notrunc status=none
printf 'XYZ' | dd of="$L/mib1" bs=1 seek=1000 conv=notrunc status=none
[ "$(sum "$M/mib1")" = "$(sum "$L/mib1")" ] || fail "dd at an offset"
printf 'alpha\nbeta\n' >"$M/text"
sed -i 's/beta/gamma/' "$M/text"
[ "$(cat "$M/text")" = "$(printf 'alpha\ngamma')" ] || fail "sed -i"
log "dd at an offset, sed -i"

for d in $(seq 4); do
  mkdir -p "$L/tree/d$d"
  for f in $(seq 25); do echo "file $d/$f $RANDOM" >"$L/tree/d$d/f$f"; done
done
tar -C "$L" -cf - tree | tar -C "$M" -xf - || fail "tar into the mount"
for _ in $(seq 900); do [ "$(find "$SERVER/tree" -type f 2>/dev/null | wc -l)" = 100 ] && break; sleep 0.2; done
mkdir "$T/untar"
rc=0
tar -C "$M" --warning=no-file-changed -cf - tree | tar -C "$T/untar" -xf - || rc=$?
[ "$rc" -le 1 ] || fail "tar out of the mount"
diff -r "$L/tree" "$T/untar/tree" >&2 || fail "tar round trip differs"
log "tar round trip of 100 files"

if command -v rsync >/dev/null; then
  mkdir -p "$L/sync"
  for f in $(seq 20); do head -c $((f * 1000)) /dev/urandom >"$L/sync/r$f"; done
  rsync -r "$L/sync/" "$M/sync/" || fail "rsync into the mount"
  diff -r "$L/sync" "$M/sync" >&2 || fail "rsync copy differs"
  log "rsync"
else
  fail "rsync is not installed (tests/servers/packages.txt)"
fi
if command -v git >/dev/null; then
  git -C "$M" init -q repo || fail "git init"
  printf 'hello\n' >"$M/repo/readme"
  git -C "$M/repo" -c user.name=t -c user.email=t@e add readme || fail "git add"
  git -C "$M/repo" -c user.name=t -c user.email=t@e commit -qm first || fail "git commit"
  [ "$(git -C "$M/repo" log --format=%s)" = first ] || fail "git log"
  git -C "$M/repo" fsck --no-progress >/dev/null 2>&1 || fail "git fsck"
  log "git init, add, commit, fsck"
else
  fail "git is not installed (tests/servers/packages.txt)"
fi

printf 'remote' >"$SERVER/from-server"
chmod a+r "$SERVER/from-server"
for _ in $(seq 150); do [ -e "$M/from-server" ] && break; ls "$M" >/dev/null; sleep 0.2; done
[ "$(cat "$M/from-server" 2>/dev/null)" = remote ] || fail "a file made on the server does not show"
log "a change on the server shows in the mount"

manifest "$M" >"$T/mount.manifest"
folders "$M" >"$T/mount.folders"
mkdir "$T/expected"
(cd "$M" && tar --warning=no-file-changed -cf - .) | tar -C "$T/expected" -xf - || true
server_matches "$T/expected"
log "the server holds everything, byte for byte"

kill -TERM "$PID"
ended_cleanly
log "SIGTERM ended the daemon"
start
[ "$(manifest "$M")" = "$(cat "$T/mount.manifest")" ] || fail "the remount does not show the same files"
[ "$(folders "$M")" = "$(cat "$T/mount.folders")" ] || fail "the remount does not show the same folders"
fusermount3 -u "$M"
ended_cleanly
log "all checks passed"
