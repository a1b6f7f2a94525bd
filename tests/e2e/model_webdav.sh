#!/usr/bin/env bash
# Model-based end-to-end test on a WebDAV drive mounted on the loopback Apache: seeded random sequences of
# shell commands (write, append, write at an offset, truncate, sed -i, mv of files and folders, rm, rmdir,
# mkdir, a file held open while it or its folder is renamed, a pause past the quiet time, a restart and a kill
# of the daemon) run on the mount and on a plain local folder, the model. After every command the mount must
# show what the model holds; at the end the server must hold it too, and so must a fresh start with an empty
# cache, byte for byte. A failure prints the seed and the commands up to it.
#
# Usage: model_webdav.sh <path of orvo> [first seed] [count]. ORVO_E2E_MODEL_SEEDS sets the count (3).
set -euo pipefail
ORVO=${1:?usage: model_webdav.sh <path of orvo> [first seed] [count]}
FIRST=${2:-1}
COUNT=${3:-${ORVO_E2E_MODEL_SEEDS:-3}}
STEPS=${ORVO_E2E_MODEL_STEPS:-30}
. "$(dirname "$0")/lib.sh"

NAMES=(a b c d e)
DONE_STEPS=()

# Every draw sets a variable instead of printing: a command substitution would run in a subshell, whose
# draws do not advance the seeded sequence of this shell.
pick() { R=$((RANDOM % $1)); }
# The model's files and folders (paths from "/"), one per line.
model_files() { (cd "$L" && find . -mindepth 1 -type f | sed 's|^\.||' | sort); }
model_folders() { echo /; (cd "$L" && find . -mindepth 1 -type d | sed 's|^\.||' | sort); }
nth() { sed -n "$(($1 + 1))p"; }
count() { grep -c . || true; }
text() { head -c "$1" /dev/zero | tr '\0' "$2"; }

# Runs one command on a root (the mount or the model); its exit status is the command's.
apply() {
  local root=$1 op=$2
  shift 2
  case $op in
    write) printf %s "$2" >"$root$1" ;;
    append) printf %s "$2" >>"$root$1" ;;
    patch) printf %s "$3" | dd of="$root$1" bs=1 seek="$2" conv=notrunc status=none ;;
    trunc) truncate -s "$2" "$root$1" ;;
    sed) sed -i 's/a/Z/' "$root$1" ;;
    mv) mv -T "$root$1" "$root$2" ;;
    rm) rm "$root$1" ;;
    rmdir) rmdir "$root$1" ;;
    mkdir) mkdir "$root$1" ;;
    hold) # a program keeps $1 open while $2 (the file or a folder above it) becomes $3, then writes
      local rc=0
      exec 7>>"$root$1"
      mv -T "$root$2" "$root$3" || rc=$?
      printf %s "$4" >&7 || rc=$?
      exec 7>&-
      return $rc
      ;;
  esac
}

# FRESH: a free name in a model folder ("" when the one drawn is taken or too deep).
fresh() {
  local folders n
  folders=$(model_folders)
  n=$(echo "$folders" | count)
  pick "$n"
  local dir
  dir=$(echo "$folders" | nth "$R")
  pick 5
  FRESH=${dir%/}/${NAMES[$R]}
  if [ -e "$L$FRESH" ] || [ "$(echo "$FRESH" | tr -cd / | wc -c)" -gt 3 ]; then FRESH=""; fi
}

# CMD: the next command, drawn from the model's state (the same for the same seed), as words; "" for none.
draw() {
  local files nf f folders nd d to size
  CMD=""
  files=$(model_files)
  nf=$(echo -n "$files" | count)
  f=""
  if [ "$nf" -gt 0 ]; then pick "$nf"; f=$(echo "$files" | nth "$R"); fi
  size=0
  [ -n "$f" ] && size=$(stat -c %s "$L$f")
  pick 20
  case $R in
    0 | 1 | 2) fresh; pick 40; [ -n "$FRESH" ] && CMD="write $FRESH $(text $((1 + R)) x)" ;;
    3) pick 30; [ -n "$f" ] && CMD="write $f $(text $((1 + R)) a)" ;;
    4) pick 20; [ -n "$f" ] && CMD="append $f $(text $((1 + R)) b)" ;;
    5) pick $((size + 4)); local at=$R; pick 9; [ -n "$f" ] && CMD="patch $f $at $(text $((1 + R)) c)" ;;
    6) pick $((size + 8)); [ -n "$f" ] && CMD="trunc $f $R" ;;
    7) [ -n "$f" ] && CMD="sed $f" ;;
    8 | 9) # a file or a folder to a free name, or a file over another one
      folders=$(model_folders | tail -n +2)
      nd=$(echo -n "$folders" | count)
      pick 3
      if [ "$nd" -gt 0 ] && [ "$R" = 0 ]; then pick "$nd"; f=$(echo "$folders" | nth "$R"); fi
      [ -z "$f" ] && return 0
      fresh
      to=$FRESH
      pick 3
      if [ -f "$L$f" ] && [ "$nf" -gt 1 ] && [ "$R" = 0 ]; then pick "$nf"; to=$(echo "$files" | nth "$R"); fi
      if [ -n "$to" ] && [ "$to" != "$f" ] && [ "${to#"$f"/}" = "$to" ]; then CMD="mv $f $to"; fi
      ;;
    10 | 11) [ -n "$f" ] && CMD="rm $f" ;;
    12) d=$(model_folders | tail -n +2 | while read -r x; do if [ -z "$(ls -A "$L$x")" ]; then echo "$x"; fi; done)
      d=${d%%$'\n'*}
      [ -n "$d" ] && CMD="rmdir $d" ;;
    13) fresh; [ -n "$FRESH" ] && CMD="mkdir $FRESH" ;;
    14) [ -z "$f" ] && return 0
      d=$f
      pick 2
      [ "${f%/*}" != "" ] && [ "$R" = 0 ] && d=${f%/*}
      fresh
      to=$FRESH
      pick 9
      if [ -n "$to" ] && [ "${to#"$d"/}" = "$to" ]; then CMD="hold $f $d $to $(text $((1 + R)) h)"; fi
      ;;
    15 | 16) CMD="quiet" ;;
    17) CMD="restart" ;;
    18) CMD="kill" ;;
    *) pick 50; [ -n "$f" ] && CMD="write $f $(text $((1 + R)) w)" ;;
  esac
  return 0
}

report() {
  echo "e2e: seed $1 fails after ${#DONE_STEPS[@]} commands: $2" >&2
  local i=1
  for s in "${DONE_STEPS[@]}"; do echo "  $i. $s" >&2; i=$((i + 1)); done
  fail "seed $1: $2"
}

mount_is_model() { [ "$(manifest "$M")" = "$(manifest "$L")" ] && [ "$(folders "$M")" = "$(folders "$L")" ]; }

run_seed() {
  local seed=$1 cmd words rc_m rc_l
  RANDOM=$seed
  DONE_STEPS=()
  rm -rf "${L:?}"/* "${M:?}"/* 2>/dev/null || true
  server_matches "$L" "the server is not empty before seed $seed"
  for _ in $(seq "$STEPS"); do
    draw
    cmd=$CMD
    [ -z "$cmd" ] && continue
    DONE_STEPS+=("$cmd")
    read -ra words <<<"$cmd"
    case ${words[0]} in
      quiet) sleep 2.5 ;;
      restart) stop; start ;;
      kill) killed; start ;;
      *)
        rc_l=0; apply "$L" "${words[@]}" 2>/dev/null || rc_l=$?
        rc_m=0; apply "$M" "${words[@]}" 2>"$T/cmd.err" || rc_m=$?
        [ "$rc_m" = "$rc_l" ] || report "$seed" "'$cmd' ended with $rc_m on the mount, $rc_l on a local disk: $(cat "$T/cmd.err")"
        mount_is_model || report "$seed" "the mount differs from the model after '$cmd'"
        ;;
    esac
  done
  server_matches "$L" "seed $seed: the server after the queue drained"
  stop
  rm -rf "$T/home/Corvimount"
  start
  mount_is_model || report "$seed" "a fresh drive with an empty cache differs from the model"
  log "seed $seed: ${#DONE_STEPS[@]} commands, the server and a fresh drive equal the model"
}

start
for seed in $(seq "$FIRST" $((FIRST + COUNT - 1))); do run_seed "$seed"; done
stop
log "all checks passed"
