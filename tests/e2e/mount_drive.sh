#!/usr/bin/env bash
# End-to-end test of a mounted drive, whatever its type: mounts the drive described by a drive entry with
# the orvo program and uses ordinary tools on the mount point: ls -l, cat, cp in and out (0 B, 1 B,
# 1 MiB + 1, 100 MiB, compared by checksum), mv of files and folders, rm, mkdir, rmdir, touch, truncate,
# dd at an offset, a folder renamed then removed with its files and files moved out of a folder then
# removed (before the queue sends them), find, a tar round trip of 500 files, rsync -a twice, sed -i and git
# commits. Then it checks that everything reaches the server (read from the server's own folder on disk; git
# fsck of its copy of the repository), that SIGTERM and fusermount3 -u end the daemon cleanly (exit 0, no
# mount left), that a remount shows everything again, and that a killed daemon leaves no hung mount behind
# after the next start.
#
# Usage: mount_drive.sh <path of orvo> <drive entry> <server folder>
#   drive entry: the members of the drive's entry in the drives file as JSON text without braces, naming
#                neither "name" nor "mountpoint" nor "id" (the script adds them)
#   server folder: the folder on this machine where the server keeps the drive's root (empty at start)
# Exits 77 (skipped) on a machine without /dev/fuse. The callers start the server (mount_webdav.sh, ...).
set -euo pipefail
ORVO=${1:?usage: mount_drive.sh <path of orvo> <drive entry> <server folder>}
ENTRY=${2:?usage: mount_drive.sh <path of orvo> <drive entry> <server folder>}
SERVER=${3:?usage: mount_drive.sh <path of orvo> <drive entry> <server folder>}
ORVO=$(readlink -f "$ORVO")
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }
[ -d "$SERVER" ] || { echo "e2e: FAILED: the server folder $SERVER does not exist" >&2; exit 1; }

T=$(mktemp -d /tmp/orvo-e2e.XXXXXX)
chmod 755 "$T"
M=$T/mnt
L=$T/local
mkdir -p "$M" "$L" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""

log() { echo "e2e: $*"; }
fail() { echo "e2e: FAILED: $*" >&2; [ -f "$T/orvo.err" ] && tail -20 "$T/orvo.err" >&2; exit 1; }

cleanup() {
  set +e
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -TERM "$PID"; sleep 1; kill -KILL "$PID" 2>/dev/null; fi
  fusermount3 -u -z "$M" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

cat > "$T/conf/favorites.json" <<JSON
[{"name":"e2e","id":"e2e$$","mountpoint":"$M",$ENTRY}]
JSON
chmod 600 "$T/conf/favorites.json"
. "$(dirname "$0")/install_driver.sh"

start() {
  # The daemon leaves its objects alive at exit by design: no leak report from a sanitizer build.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  HOME=$T/home XDG_DATA_HOME=$T/home ORVO_CONFIG_DIR=$T/conf "$ORVO" --mount e2e >"$T/orvo.out" 2>"$T/orvo.err" &
  PID=$!
  for _ in $(seq 300); do
    # A dead mount of a killed daemon is still a mount point, but cannot be read.
    mountpoint -q "$M" && ls "$M" >/dev/null 2>&1 && return 0
    kill -0 "$PID" 2>/dev/null || fail "the daemon ended before mounting"
    sleep 0.1
  done
  fail "no mount after 30 s"
}

# Waits for the daemon to end and checks its exit code and that no mount is left.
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

# Checksums of every file below a folder, by relative path.
manifest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
# The size of every file below a folder, by relative path: cheap to take while waiting for a match.
sizes() { (cd "$1" && find . -type f -printf '%s  %p\n' | LC_ALL=C sort -k2); }
folders() { (cd "$1" && find . -mindepth 1 -type d | sort); }

# The lines of a manifest or folder list that the server's listings show. A server that lists no names
# beginning with "." (ORVO_E2E_UNLISTED_DOT_NAMES=1: nginx) holds them, but a fresh start cannot know them.
listed() { if [ "${ORVO_E2E_UNLISTED_DOT_NAMES:-}" = 1 ]; then grep -v '/\.' || true; else cat; fi; }

# Waits until the server holds exactly what the reference folder holds ("listed" as $2: what its listings
# show of it).
server_matches() {
  local want want_sizes filter=${2:-cat}
  want=$(manifest "$1" | $filter)
  want_sizes=$(sizes "$1" | $filter)
  for _ in $(seq 900); do
    # The checksums only once names and sizes agree: hashing the tree five times a second took the
    # machine from the drive while it uploaded.
    [ "$(sizes "$SERVER" 2>/dev/null | $filter)" = "$want_sizes" ] &&
      [ "$(manifest "$SERVER" 2>/dev/null | $filter)" = "$want" ] &&
      [ "$(folders "$SERVER" | $filter)" = "$(folders "$1" | $filter)" ] && return 0
    sleep 0.2
  done
  diff <(manifest "$1" | $filter) <(manifest "$SERVER" | $filter) >&2 || true
  fail "the server does not hold what the mount shows"
}

sum() { sha256sum <"$1" | cut -d' ' -f1; }

# ---------------------------------------------------------------- first mount
start
log "mounted at $M"

# Reference files made locally; the mount must give back exactly these bytes.
: >"$L/zero"
printf 'x' >"$L/one"
head -c $((1048576 + 1)) /dev/urandom >"$L/mib1"
head -c $((100 * 1048576)) /dev/urandom >"$L/mib100"
for f in zero one mib1 mib100; do
  cp "$L/$f" "$M/$f"
  [ "$(sum "$M/$f")" = "$(sum "$L/$f")" ] || fail "cp in of $f differs"
  cp "$M/$f" "$T/back-$f"
  [ "$(sum "$T/back-$f")" = "$(sum "$L/$f")" ] || fail "cp out of $f differs"
done
[ "$(cat "$M/one")" = x ] || fail "cat"
ls -l "$M" >"$T/ls.txt"
grep -q " 1048577 .* mib1$" "$T/ls.txt" || fail "ls -l does not show mib1 with its size"
grep -q " 0 .* zero$" "$T/ls.txt" || fail "ls -l does not show zero"
log "cp in and out, cat, ls -l"

# mkdir, mv of files and folders, rm, rmdir
mkdir "$M/dir" "$M/dir/sub" "$M/empty"
cp "$L/one" "$M/dir/sub/inner"
mv "$M/one" "$M/dir/one-moved"
mv "$M/dir" "$M/dir2"
[ "$(cat "$M/dir2/one-moved")" = x ] && [ "$(cat "$M/dir2/sub/inner")" = x ] || fail "mv of a folder"
[ ! -e "$M/dir" ] && [ ! -e "$M/one" ] || fail "old names still there after mv"
rmdir "$M/dir2" 2>/dev/null && fail "rmdir of a folder that is not empty succeeded"
rmdir "$M/empty" || fail "rmdir"
cp "$L/one" "$M/gone"
rm "$M/gone"
[ ! -e "$M/gone" ] && [ ! -e "$M/empty" ] || fail "rm / rmdir left names behind"
rm "$M/nothing-here" 2>/dev/null && fail "rm of a missing file succeeded"
log "mkdir, mv, rm, rmdir"

# Before the queue sends anything: a folder renamed and removed with its files (nothing of it may stay on
# the server, also where the server refuses to remove a folder that holds entries), and files moved out of
# a folder that is then removed (none of them may be lost).
mkdir "$M/renamed" "$M/out"
for i in $(seq 50); do echo "$i" >"$M/renamed/r$i"; done
printf o1 >"$M/out/o1"
printf o2 >"$M/out/o2"
for _ in $(seq 600); do [ -e "$SERVER/renamed/r50" ] && [ -e "$SERVER/out/o2" ] && break; sleep 0.1; done
mv "$M/renamed" "$M/renamed2" && rm -r "$M/renamed2" || fail "mv then rm -r of a folder"
(cd "$M" && mv out/* . && rmdir out) || fail "mv out/* . && rmdir out"
[ ! -e "$M/renamed2" ] && [ ! -e "$M/out" ] && [ "$(cat "$M/o1")$(cat "$M/o2")" = o1o2 ] || fail "mv, rm -r, rmdir"
for _ in $(seq 600); do [ ! -e "$SERVER/renamed" ] && [ ! -e "$SERVER/out" ] && break; sleep 0.1; done
[ ! -e "$SERVER/renamed" ] && [ ! -e "$SERVER/renamed2" ] || fail "a folder renamed and removed stays on the server"
[ "$(cat "$SERVER/o1")$(cat "$SERVER/o2")" = o1o2 ] || fail "files moved out of a removed folder are lost"
log "mv then rm -r of a folder; mv out/* . && rmdir out"

# touch, truncate, dd at an offset
touch "$M/touched"
[ -f "$M/touched" ] && [ "$(stat -c %s "$M/touched")" = 0 ] || fail "touch of a new file"
touch -d "2020-01-02 03:04:05 UTC" "$M/mib1"
[ "$(stat -c %Y "$M/mib1")" = 1577934245 ] || fail "touch -d"
printf '0123456789' >"$M/cut"
truncate -s 4 "$M/cut"
[ "$(cat "$M/cut")" = 0123 ] || fail "truncate to a shorter size"
truncate -s 6 "$M/cut"
[ "$(od -An -tx1 "$M/cut" | tr -d ' \n')" = 303132330000 ] || fail "truncate to a longer size"
printf 'XYZ' | dd of="$M/mib1" bs=1 seek=1000 conv=notrunc status=none
printf 'XYZ' | dd of="$L/mib1" bs=1 seek=1000 conv=notrunc status=none
[ "$(sum "$M/mib1")" = "$(sum "$L/mib1")" ] || fail "dd at an offset"
log "touch, truncate, dd"

# tar round trip of 500 files
for d in $(seq 10); do
  mkdir -p "$L/tree/d$d"
  for f in $(seq 50); do echo "file $d/$f $RANDOM" >"$L/tree/d$d/f$f"; done
done
tar -C "$L" -cf - tree | tar -C "$M" -xf - || fail "tar into the mount"
# The tree is read back once the upload queue has sent it: a listing pulled from the server while new
# files are still queued can miss one of them for a moment (a race below the mount, in the core).
for _ in $(seq 900); do [ "$(find "$SERVER/tree" -type f 2>/dev/null | wc -l)" = 500 ] && break; sleep 0.2; done
mkdir "$T/untar"
# Folders report fresh times (the shell looks at them again), which tar reports as a change (exit 1).
rc=0
tar -C "$M" --warning=no-file-changed -cf - tree | tar -C "$T/untar" -xf - || rc=$?
[ "$rc" -le 1 ] || fail "tar out of the mount"
diff -r "$L/tree" "$T/untar/tree" >&2 || fail "tar round trip differs"
[ "$(find "$M/tree" -type f | wc -l)" = 500 ] || fail "find does not count 500 files"
# The pattern names the folder from the mount point: the mount point's own path is random and may hold "d3".
[ "$(find "$M" -name 'f1*' -path "$M/tree/d3/*" | wc -l)" = 11 ] || fail "find -name"
log "tar round trip of 500 files, find"

# Real programs' saves: sed -i, rsync -a of a tree twice, git commits (checked on the server's copy below)
mkdir -p "$T/sync/a"
for i in $(seq 30); do echo "line $i" >"$T/sync/a/f$i"; done
rsync -a "$T/sync/" "$M/sync/" || fail "rsync into the mount"
echo changed >>"$T/sync/a/f1"
rm "$T/sync/a/f2"
rsync -a --delete "$T/sync/" "$M/sync/" || fail "rsync into the mount again"
diff -r "$T/sync" "$M/sync" >&2 || fail "the rsync copy differs"
printf 'alpha\nbeta\n' >"$M/sedme"
sed -i 's/beta/gamma/' "$M/sedme"
[ "$(cat "$M/sedme")" = "$(printf 'alpha\ngamma')" ] || fail "sed -i"
GIT=(git -c user.name=e2e -c user.email=e2e@localhost -c safe.directory="*")
# A server that lists no names beginning with "." cannot hold a repository the drive keeps showing: its
# ".git" leaves the mount when the folder is listed again.
WITH_GIT=1
[ "${ORVO_E2E_UNLISTED_DOT_NAMES:-}" = 1 ] && WITH_GIT=0
if [ "$WITH_GIT" = 1 ]; then
  "${GIT[@]}" init -q "$M/repo" || fail "git init in the mount"
  echo one >"$M/repo/f"
  "${GIT[@]}" -C "$M/repo" add f && "${GIT[@]}" -C "$M/repo" commit -qm one || fail "git commit in the mount"
  echo two >>"$M/repo/f"
  "${GIT[@]}" -C "$M/repo" commit -qam two || fail "a second git commit in the mount"
fi
log "rsync twice, sed -i, git commits"

# A file made on the server shows in the mount.
printf 'remote' >"$SERVER/from-server"
chmod a+r "$SERVER/from-server"
for _ in $(seq 150); do [ -e "$M/from-server" ] && break; ls "$M" >/dev/null; sleep 0.2; done
[ "$(cat "$M/from-server" 2>/dev/null)" = remote ] || fail "a file made on the server does not show"
log "a change on the server shows in the mount"

# Everything reaches the server.
manifest "$M" >"$T/mount.manifest"
folders "$M" >"$T/mount.folders"
mkdir "$T/expected"
(cd "$M" && tar --warning=no-file-changed -cf - .) | tar -C "$T/expected" -xf - || true
server_matches "$T/expected" listed
log "the server holds everything"
if [ "$WITH_GIT" = 1 ]; then
  "${GIT[@]}" -C "$SERVER/repo" fsck --full --no-progress >&2 || fail "git fsck of the server's copy"
  [ "$("${GIT[@]}" -C "$SERVER/repo" rev-list --count HEAD)" = 2 ] ||
    fail "the server's copy has not both commits"
fi

# ---------------------------------------------------------------- SIGTERM, remount
kill -TERM "$PID"
ended_cleanly
log "SIGTERM ended the daemon"
start
[ "$(manifest "$M")" = "$(listed <"$T/mount.manifest")" ] ||
  { diff <(listed <"$T/mount.manifest") <(manifest "$M") >&2; fail "the remount does not show the same files"; }
[ "$(folders "$M")" = "$(listed <"$T/mount.folders")" ] || fail "the remount does not show the same folders"
log "remount shows everything"

# A write just before the unmount is not lost.
printf 'last words' >"$M/late"
fusermount3 -u "$M"
ended_cleanly
log "fusermount3 -u ended the daemon"

# ---------------------------------------------------------------- a killed daemon
start
[ "$(cat "$M/late")" = "last words" ] || fail "the write before the unmount is lost"
kill -KILL "$PID"
wait "$PID" 2>/dev/null || true
PID=""
start
[ "$(manifest "$M" | grep -c .)" -gt 500 ] || fail "the mount after a killed daemon"
log "a killed daemon leaves no hung mount"
cp "$M/late" "$T/late-check"
server_matches "$M" listed
kill -TERM "$PID"
ended_cleanly
log "all checks passed"
