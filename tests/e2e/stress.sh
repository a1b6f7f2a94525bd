#!/usr/bin/env bash
# Concurrent stress on a mounted drive: several processes at once create, write, append, save over (a new
# file renamed onto the old one), rename and delete files and folders, each in a folder of its own, with
# pauses past the upload queue's quiet time so that the queue sends in between. Each process does every step
# on the mount and then on a plain local folder, so the local folders say what the mount must show. After
# every seed: the mount must show what the local folders hold, the server must come to hold it (read from
# the server's own folder on disk, or through Swift's API for an "s3" drive), and so must a fresh start with
# an empty cache, byte for byte. A failure prints the seed.
#
# Usage: stress.sh <path of orvo> <webdav|sftp|s3> [first seed] [count]. ORVO_E2E_STRESS_SEEDS sets the
# count (1), ORVO_E2E_STRESS_STEPS the steps of each process (25), ORVO_E2E_KEEP=1 keeps the scratch folder
# (the daemon's log, each process's steps). ctest runs two seeds on WebDAV, SFTP and S3. Uses the running servers of
# scripts/test.sh (servers.env); exits 77 (skipped) without FUSE or without the server's variables.
set -euo pipefail
ORVO=${1:?usage: stress.sh <path of orvo> <webdav|sftp|s3> [first seed] [count]}
KIND=${2:?usage: stress.sh <path of orvo> <webdav|sftp|s3> [first seed] [count]}
FIRST=${3:-1}
COUNT=${4:-${ORVO_E2E_STRESS_SEEDS:-1}}
STEPS=${ORVO_E2E_STRESS_STEPS:-25}
WORKERS=3
ORVO=$(readlink -f "$ORVO")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "no FUSE on this machine: skipped"; exit 77; }

T=$(mktemp -d /tmp/orvo-e2e-stress.XXXXXX)
chmod 755 "$T"
M=$T/mnt
L=$T/local
mkdir -p "$M" "$L" "$T/conf" "$T/home"
chmod 700 "$T/conf"
PID=""
SEED=""
SERVER=""
REMOTE=stress-$$-$RANDOM

log() { echo "e2e-stress-$KIND: $*"; }
fail() {
  [ -f "$T/orvo.err" ] && grep -v "column already" "$T/orvo.err" | tail -20 >&2
  echo "e2e-stress-$KIND: FAILED (seed $SEED; rerun: stress.sh <orvo> $KIND $SEED 1): $*" >&2
  exit 1
}
cleanup() {
  set +e
  drive_cleanup
}
trap cleanup EXIT

. "$HERE/drive_kind.sh"
install_drive

DATA=$T/home/data0

# An object store holds no empty folders of its own: the mount's folders are compared, not the server's.
mount_matches() {
  [ "$(manifest "$M")" = "$(manifest "$L")" ] && [ "$(folders "$M")" = "$(folders "$L")" ] && return 0
  diff <(manifest "$L") <(manifest "$M") >&2 || true
  diff <(folders "$L") <(folders "$M") >&2 || true
  fail "$1"
}
show_steps() { for n in $(seq "$WORKERS"); do echo "process $n:"; sed 's/^/  /' "$T/steps.$n" 2>/dev/null; done >&2; }

# ---------------------------------------------------------------- one process's steps
# Every draw sets R instead of printing: a command substitution would run in a subshell, whose draws do
# not advance the seeded sequence of this shell.
pick() { R=$((RANDOM % $1)); }
NAMES=(a b c d)
# Does one step on a root (the mount or the local folder); its status is the step's.
apply() {
  local root=$1 op=$2 a=${3:-} b=${4:-}
  case $op in
    append) printf %s "$b" >>"$root$a" ;;
    save) cp "$BLOB" "$root$a.tmp" && mv -f "$root$a.tmp" "$root$a" ;;
    mv) mv -T "$root$a" "$root$b" ;;
    rm) rm -r "$root$a" ;;
    mkdir) mkdir "$root$a" ;;
  esac
}
worker() {
  local n=$1 top=/w$1 steps=0 files dirs nf nd f d td to op
  RANDOM=$((SEED * 100 + n))
  BLOB=$T/blob.$n  # the contents of the next write or save
  mkdir "$M$top" && mkdir "$L$top" || return 1
  while [ "$steps" -lt "$STEPS" ]; do
    steps=$((steps + 1))
    files=$(cd "$L" && find ".$top" -type f | sed 's|^\.||' | sort)
    dirs=$(cd "$L" && find ".$top" -type d | sed 's|^\.||' | sort)
    nf=$(grep -c . <<<"$files" || true)
    nd=$(grep -c . <<<"$dirs" || true)
    pick "$nd"
    d=$(sed -n "$((R + 1))p" <<<"$dirs")
    f=""
    if [ "$nf" -gt 0 ]; then pick "$nf"; f=$(sed -n "$((R + 1))p" <<<"$files"); fi
    pick "$nd"
    td=$(sed -n "$((R + 1))p" <<<"$dirs")
    pick "${#NAMES[@]}"
    to=$td/${NAMES[$R]}$n
    [ -e "$L$to" ] || [ "$(tr -cd / <<<"$to" | wc -c)" -gt 4 ] && to=""
    pick 12
    op=""
    case $R in
      0 | 1 | 2) [ -n "$to" ] && { pick 200000; op="write $to $((R + 1))"; } ;;
      3) [ -n "$f" ] && op="append $f x$steps" ;;
      4 | 5) [ -n "$f" ] && { pick 100000; head -c $((R + 1)) /dev/urandom >"$BLOB"; op="save $f"; } ;;
      6) [ -n "$f" ] && [ -n "$to" ] && op="mv $f $to" ;;
      7) [ -n "$to" ] && op="mkdir $to" ;;
      8) # a folder (not the process's own) renamed, or a file renamed onto another (a save by rename)
        if [ "$d" != "$top" ] && [ -n "$to" ] && [[ "$to/" != "$d/"* ]]; then op="mv $d $to"
        elif [ -n "$f" ]; then pick "$nf"; local g; g=$(sed -n "$((R + 1))p" <<<"$files"); [ "$g" != "$f" ] && op="mv $f $g"; fi ;;
      9) [ -n "$f" ] && op="rm $f" ;;
      10) [ "$d" != "$top" ] && op="rm $d" ;;
      11) sleep 3 ;;  # past the quiet time: the queue sends what is waiting
    esac
    [ -n "$op" ] || continue
    echo "$op" >>"$T/steps.$n"  # what a failure's report shows
    # shellcheck disable=SC2086
    if [ "${op%% *}" = write ]; then
      set -- $op
      head -c "$3" /dev/urandom >"$BLOB"
      cp "$BLOB" "$M$2" || { echo "worker $n step $steps: $op failed on the mount" >&2; return 1; }
      cp "$BLOB" "$L$2"
      continue
    fi
    apply "$M" $op || { echo "worker $n step $steps: $op failed on the mount" >&2; return 1; }
    apply "$L" $op || { echo "worker $n step $steps: $op failed on the local folder" >&2; return 1; }
  done
}

# ---------------------------------------------------------------- the seeds
start
log "mounted at $M"
for SEED in $(seq "$FIRST" $((FIRST + COUNT - 1))); do
  pids=()
  for n in $(seq "$WORKERS"); do worker "$n" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || fail "a process's step failed"; done
  mount_matches "the mount does not show what the processes left"  # (steps: $T/steps.N)
  want=$(local_state "$L")
  wait_for_server_state "$want" || true
  if [ "$(server_state)" != "$want" ]; then
    diff <(echo "$want") <(server_state) >&2 || true
    show_steps
    fail "the server does not hold what the processes left"
  fi
  stop
  DATA=$T/home/data$SEED  # a fresh start with an empty cache
  start
  mount_matches "a fresh start does not show what the processes left"
  log "seed $SEED: the mount, the server and a fresh start hold what the processes left"
  for n in $(seq "$WORKERS"); do
    rm -r "${M:?}/w$n" || { ls -laR "$M/w$n" >&2; fail "rm -r of w$n failed on the mount"; }
    rm -r "${L:?}/w$n"
  done
done
stop
log "passed"
