#!/usr/bin/env bash
# Soak of folder renames and deletions on a WebDAV drive mounted on the loopback Apache. Each round a seeded
# writer (mkdir, cp, dd, mv of files and folders, as a mix of real programs) makes a tree and renames its
# folders while the queue is still far behind; a reader lists the tree over and over; then rm -rf removes
# the tree, a folder open in the reader at that moment taking a hidden name first and going at its last
# close (rm -rf again, once the reader is done, takes what such a folder held back). The queue must drain
# to nothing: the server keeps nothing of the trees, the daemon ends up "Up to date", and its stop leaves
# no change for the next start.
#
# Usage: soak_delete_webdav.sh <path of orvo> [seed] [rounds]. Uses the running apache_dav of scripts/test.sh
# (servers.env) or starts its own. Exits 77 (skipped) on a machine without /dev/fuse.
set -euo pipefail
ORVO=${1:?usage: soak_delete_webdav.sh <path of orvo> [seed] [rounds]}
SEED=${2:-1}
ROUNDS=${3:-3}
. "$(dirname "$0")/lib.sh"

start
log "mounted at $M (seed $SEED, $ROUNDS rounds)"
printf 'some content\n%.0s' $(seq 200) >"$T/seedfile"

for round in $(seq "$ROUNDS"); do
  top=$M/r$round
  # The tree, and renames of its folders made at once (the queue has not sent the folders yet).
  python3 - "$top" "$SEED" "$round" "$T/seedfile" <<'PY'
import os, random, subprocess, sys
top, seed, rnd, seedfile = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(seed * 1000 + rnd)
folders = [top]
os.mkdir(top)
for i in range(24):
    parent = rng.choice(folders)
    f = os.path.join(parent, "d%d" % i)
    subprocess.run(["mkdir", f], check=True)
    folders.append(f)
    for j in range(rng.randint(0, 3)):
        name = os.path.join(f, "f%d" % j)
        if rng.random() < 0.5:
            subprocess.run(["cp", seedfile, name], check=True)
        else:
            subprocess.run(["dd", "if=/dev/urandom", "of=" + name, "bs=1k", "count=%d" % rng.randint(1, 64),
                            "status=none"], check=True)
# Folders renamed, some into other folders, each below the top.
for i in range(12):
    live = [f for f in folders if f != top and os.path.isdir(f)]
    src = rng.choice(live)
    dests = [f for f in folders if os.path.isdir(f) and not (f + "/").startswith(src + "/")]
    dst = os.path.join(rng.choice(dests), "m%d" % i)
    subprocess.run(["mv", src, dst], check=True)
    folders = [dst + f[len(src):] if f == src or f.startswith(src + "/") else f for f in folders]
PY
  # The reader: the tree listed again and again (each folder open while it is read), until told to stop.
  python3 - "$top" "$T/reader$round.stop" <<'PY' &
import os, sys, time
top, stop = sys.argv[1], sys.argv[2]
while not os.path.exists(stop):
    for d, _, _ in os.walk(top):
        pass
    time.sleep(0.01)
PY
  reader=$!
  sleep 1
  # A folder open in the reader at its removal is gone from view only at its last close: one rm -rf may
  # meet it in its folder and say so; another, once the reader is done, takes the rest.
  rm -rf "$top" 2>"$T/rm$round.err" || true
  touch "$T/reader$round.stop"
  wait "$reader" || fail "the reader of round $round failed"
  for _ in $(seq 20); do
    [ -e "$top" ] || break
    rm -rf "$top" 2>>"$T/rm$round.err" || sleep 0.5
  done
  [ -e "$top" ] && fail "round $round: the tree is still on the mount after rm -rf: $(tail -3 "$T/rm$round.err")"
  log "round $round: tree made, folders renamed, removed while open"
done

# Everything must leave the server, and the queue must say it is done.
for _ in $(seq 1500); do
  [ -z "$(find "$SERVER" -mindepth 1 2>/dev/null | head -1)" ] && break
  sleep 0.2
done
left=$(find "$SERVER" -mindepth 1 2>/dev/null | head -20)
[ -z "$left" ] || fail "the server still holds: $left"
for _ in $(seq 600); do
  [ "$(grep '^CORVIMOUNT_STATUS:' "$T/orvo.out" | tail -1)" = "CORVIMOUNT_STATUS:Up to date" ] && break
  sleep 0.1
done
[ "$(grep '^CORVIMOUNT_STATUS:' "$T/orvo.out" | tail -1)" = "CORVIMOUNT_STATUS:Up to date" ] ||
  fail "the daemon never said it is up to date"
log "the server holds nothing of the trees; the daemon is up to date"

stop
grep -q "No change is queued" "$T/orvo.out" || fail "the stop leaves changes: $(grep 'will be sent' "$T/orvo.out")"
# Nor does the database keep a row with a change, placeholders of renames among them.
db=$(find "$T/home" -name orvo_files.db | head -1)
[ -n "$db" ] || fail "no database of the drive"
left=$(python3 - "$db" <<'PY'
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute(
    "select path, operation from files where dirty <> 0 or coalesce(operation, '') <> ''")
print(" ".join("%s (%s)" % r for r in rows))
PY
)
[ -z "$left" ] || fail "rows with a change are left in the drive's database: $left"
log "passed"
