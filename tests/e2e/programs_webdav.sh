#!/usr/bin/env bash
# End-to-end test of the save patterns of real programs on a WebDAV drive mounted on the loopback Apache:
# editors' saves (backup rename then a new file, a temporary file renamed over the old one while a reader
# holds that one open, sed -i), an append then a rename, a swap through a temporary name, a folder renamed
# over a removed one, git init/add/commit (then git fsck of the server's copy), rsync -a of a tree twice,
# listings repeated while 2,000 files upload (each shows all 2,000), a file deleted while open and made
# again, files moved out of a folder that is then removed (mv dir/* . && rmdir dir), a file held open while
# its folder is renamed, and a cached file read after a restart with the server unreachable. After each part
# the server must hold exactly what the mount shows: no lost version, no stray temporary object. (The daemon
# killed during a copy is crash.sh's.)
#
# Usage: programs_webdav.sh <path of orvo>. Uses the running apache_dav of scripts/test.sh (servers.env) or
# starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: programs_webdav.sh <path of orvo>}
. "$(dirname "$0")/lib.sh"

# Waits until the server's copy of a file holds the text.
server_has() {
  for _ in $(seq 3000); do [ "$(cat "$SERVER/$1" 2>/dev/null)" = "$2" ] && return 0; sleep 0.1; done
  fail "the server's $1 is not '$2'"
}
# The mount shows exactly the reference files, also after the drive has listed its folders again.
mount_matches() {
  [ "$(manifest "$M")" = "$(manifest "$L")" ] || { diff <(manifest "$L") <(manifest "$M") >&2; fail "$1"; }
}
relisted() {
  find "$M" >/dev/null
  sleep 6.5  # past the freshness window of a listed folder, so the next look refreshes it
  find "$M" >/dev/null
  sleep 1.5  # the refresh runs once the requests are quiet for a second
  find "$M" >/dev/null
}

start
log "mounted at $M"

# ---------------------------------------------------------------- editors' saves
printf v1 >"$M/doc"
printf v3 >"$M/note"
printf a >"$M/log"
server_has doc v1
server_has log a
mv "$M/doc" "$M/doc~" && printf v2 >"$M/doc"          # backup rename, then the new file at once
exec 4<"$M/note"                                       # a reader keeps the old note open meanwhile
printf v4 >"$M/note.tmp" && mv "$M/note.tmp" "$M/note" # write a temporary file, rename it over
sed -i 's/v4/v5/' "$M/note"                            # the same, as sed does it
printf b >>"$M/log" && mv "$M/log" "$M/log.1"          # append, then rename within the quiet time
printf v2 >"$L/doc"; printf v1 >"$L/doc~"; printf v5 >"$L/note"; printf ab >"$L/log.1"
mount_matches "the mount after the saves"
server_matches "$L" "the server after the saves"
exec 4<&-
relisted
mount_matches "the mount after the saves, listed again"
log "editor saves: backup rename + new file, temporary file renamed over, sed -i, append + rename"

# ---------------------------------------------------------------- a swap, and a folder renamed over a removed one
printf A >"$M/sa"; printf B >"$M/sb"
mkdir "$M/da" "$M/db"; printf new >"$M/da/x"; printf old >"$M/db/x"; printf gone >"$M/db/y"
server_has sa A; server_has sb B; server_has da/x new; server_has db/x old; server_has db/y gone
mv "$M/sa" "$M/st" && mv "$M/sb" "$M/sa" && mv "$M/st" "$M/sb" # two files swapped through a temporary name
rm -r "$M/db" && mv "$M/da" "$M/db"                             # rm -r b; mv a b
printf B >"$L/sa"; printf A >"$L/sb"; mkdir "$L/db"; printf new >"$L/db/x"
mount_matches "the mount after the swap and the folder rename"
server_matches "$L" "the server after the swap and the folder rename"
relisted
mount_matches "the mount after the swap and the folder rename, listed again"
log "a swap through a temporary name; rm -r b; mv a b"

# ---------------------------------------------------------------- files moved out of a folder that is then removed
mkdir "$M/out" "$M/out/osub"; printf 1 >"$M/out/o1"; printf 2 >"$M/out/o2"; printf 3 >"$M/out/osub/o3"
server_has out/o1 1; server_has out/o2 2; server_has out/osub/o3 3
(cd "$M" && mv out/* . && rmdir out)                            # before any of the moves is sent
printf 1 >"$L/o1"; printf 2 >"$L/o2"; mkdir "$L/osub"; printf 3 >"$L/osub/o3"
mount_matches "the mount after mv out/* . && rmdir out"
server_matches "$L" "the server after mv out/* . && rmdir out"
relisted
mount_matches "the mount after mv out/* . && rmdir out, listed again"
log "mv dir/* . && rmdir dir"

# ---------------------------------------------------------------- git
mkdir "$M/repo"
(
  cd "$M/repo"
  git init -q
  git config user.email e2e@example.invalid
  git config user.name e2e
  for i in $(seq 20); do echo "line $i" >"f$i.txt"; done
  mkdir sub && echo inner >sub/inner.txt
  git add -A && git commit -qm first
  echo changed >>f1.txt && git mv f2.txt moved.txt && git rm -q f3.txt
  git add -A && git commit -qm second
  [ -z "$(git status --porcelain)" ]
) || fail "git in the mount"
cp -a "$M/repo" "$L/repo"
server_matches "$L" "the server after git"
git -c safe.directory="*" -C "$SERVER/repo" fsck --full --no-progress >&2 || fail "git fsck of the server's copy"
[ "$(git -c safe.directory="*" -C "$SERVER/repo" rev-list --count HEAD)" = 2 ] || fail "the server's copy has not both commits"
[ "$(git -c safe.directory="*" -C "$SERVER/repo" show HEAD:f1.txt)" = "$(printf 'line 1\nchanged')" ] || fail "the server's HEAD"
log "git init, add, commit twice; git fsck of the server's copy"

# ---------------------------------------------------------------- rsync -a twice
mkdir -p "$T/tree"
for d in $(seq 5); do
  mkdir -p "$T/tree/d$d"
  for f in $(seq 30); do echo "file $d/$f $RANDOM" >"$T/tree/d$d/f$f"; done
done
head -c 3000000 /dev/urandom >"$T/tree/big"
rsync -a "$T/tree/" "$M/tree/" || fail "first rsync"
# A new length, so that rsync's quick check (size and time) sees the change even within the same second.
echo "changed, and longer than before: $RANDOM" >"$T/tree/d1/f1"
head -c 1000 /dev/urandom >>"$T/tree/big"
rsync -a "$T/tree/" "$M/tree/" || fail "second rsync"
cp -a "$T/tree" "$L/tree"
mount_matches "the mount after rsync"
server_matches "$L" "the server after rsync"
log "rsync -a twice"

# ---------------------------------------------------------------- listings while 2,000 files upload
mkdir -p "$T/many"
for i in $(seq 2000); do echo "$i" >"$T/many/m$i"; done
cp -r "$T/many" "$M/many"
cp -r "$T/many" "$L/many"
looks=0
for _ in $(seq 600); do
  n=$(ls "$M/many" | wc -l)
  [ "$n" = 2000 ] || fail "a listing during the upload shows $n of 2000 files"
  looks=$((looks + 1))
  [ "$(find "$SERVER/many" -type f 2>/dev/null | wc -l)" = 2000 ] && break
  sleep 0.2
done
relisted
[ "$(ls "$M/many" | wc -l)" = 2000 ] || fail "a listing after the upload does not show 2000 files"
server_matches "$L" "the server after 2,000 files"
log "$looks listings while 2,000 files uploaded, each with all of them"

# ---------------------------------------------------------------- a file deleted while open, made again
printf old >"$M/held"
server_has held old
exec 3<"$M/held"
rm "$M/held"
[ ! -e "$M/held" ] || fail "a deleted file that is still open keeps its name"
printf new >"$M/held"
[ "$(cat <&3)" = old ] || fail "the open handle of a deleted file no longer reads it"
exec 3<&-
printf new >"$L/held"
server_matches "$L" "the server after a file deleted while open was made again"
[ "$(cat "$M/held")" = new ] || fail "the new file did not survive the old handle's close"
log "a file deleted while open and made again survives the old handle's close"

# ---------------------------------------------------------------- a file held open while its folder is renamed
mkdir "$M/logs"
printf 'a\n' >"$M/logs/log"
exec 7>>"$M/logs/log"                                  # a program keeps its log open for appending
mv "$M/logs" "$M/logs2"
echo b >&7 || fail "a write to a file held open while its folder was renamed"
exec 7>&-
mkdir "$L/logs2"; printf 'a\nb\n' >"$L/logs2/log"
mount_matches "the mount after a folder renamed under an open file"
server_matches "$L" "the server after a folder renamed under an open file"
log "a file held open while its folder is renamed takes the writes under the new name"

# ---------------------------------------------------------------- cached read with the server down
printf 'written here, read offline' >"$M/cached"
printf 'written here, read offline' >"$L/cached"
server_matches "$L" "the server before going offline"
relisted
stop
write_drives_file "http://127.0.0.1:9/basic/"  # nothing listens there
start
[ "$(cat "$M/cached")" = "written here, read offline" ] || fail "a cached file after a restart, server down"
[ "$(cat "$M/doc~")" = v1 ] || fail "a cached file from before, server down"
stop
write_drives_file
log "cached files read after a restart with the server down"

start
mount_matches "the mount after a restart"
stop
log "all checks passed"
