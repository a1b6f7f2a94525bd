#!/usr/bin/env bash
# Starts a virtual X display (Xvfb, on the first free display number, no TCP) with a system-tray host
# (trayer, an XEmbed tray docked at the top right) for the tray icon's test. Logs and pid files live under
# $ORVO_TEST_TMP/display. The display goes to the env file as ORVO_TRAY_DISPLAY, not as DISPLAY: only the
# test that wants a desktop uses it. Without Xvfb or trayer the reason goes to ORVO_TRAY_UNAVAILABLE and the
# test skips with it.
set -euo pipefail
: "${ORVO_TEST_TMP:?set ORVO_TEST_TMP to a scratch directory}"
NAME=display
. "$(dirname "$0")/lib.sh"
for program in Xvfb trayer xsetroot; do
  if ! command -v "$program" >/dev/null; then
    echo "display: $program is missing (tests/servers/packages.txt), the tray test will skip" >&2
    env_add ORVO_TRAY_UNAVAILABLE="$program is missing (tests/servers/packages.txt)"
    exit 0
  fi
done

S=$(server_dir display)
# Xvfb picks the first free display number itself and writes it to fd 3 once it takes connections.
rm -f "$S/displaynum"
setsid Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>"$S/displaynum" >"$S/xvfb.log" 2>&1 \
  </dev/null &
echo $! >"$S/xvfb.pid"
for _ in $(seq 100); do
  [ -s "$S/displaynum" ] && break
  kill -0 "$(cat "$S/xvfb.pid")" 2>/dev/null || break
  sleep 0.05
done
[ -s "$S/displaynum" ] || die "Xvfb did not start: $(tail -n 5 "$S/xvfb.log")"
export DISPLAY=":$(tr -dc 0-9 <"$S/displaynum")"
xsetroot -solid '#336699'  # a plain background, so the icon stands out on screenshots

server_start "$S/tray.pid" trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  --SetPartialStrut true --transparent false --tint 0xffffff --expand true --padding 2
for _ in $(seq 100); do
  xwininfo -root -children 2>/dev/null | grep -q '"panel"' && break
  kill -0 "$(cat "$S/tray.pid")" 2>/dev/null || die "trayer exited: $(tail -n 5 "$S/tray.pid.log")"
  sleep 0.05
done

env_add ORVO_TRAY_DISPLAY="$DISPLAY"
echo "display: $DISPLAY with trayer"
