#!/usr/bin/env bash
# Runs one command inside a private X session: Xvfb on a free display, the openbox window
# manager (window titles, frames and close requests as on a desktop) and, with --tray, a
# tray host (trayer), with --bus a session bus of its own. Everything it started is stopped when
# the command ends; the command's exit status is the script's.
#   desktop_session.sh [--tray] [--bus] -- command [args...]
set -euo pipefail

tray=false
bus=false
while [ $# -gt 0 ]; do
  case "$1" in
    --tray) tray=true; shift ;;
    --bus) bus=true; shift ;;
    --) shift; break ;;
    *) echo "usage: $0 [--tray] [--bus] -- command [args...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--tray] [--bus] -- command [args...]" >&2; exit 2; }

session="$(mktemp -d "${TMPDIR:-/tmp}/pa-xsession.XXXXXX")"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$session"
}
trap cleanup EXIT

# wait_for <what> <command...>: polls for up to 30 s (a loaded machine starts X clients slowly);
# on failure shows what the session's programs said.
wait_for() {
  local what="$1"; shift
  local until=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$until" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "desktop_session: $what did not come up" >&2
  tail -n 20 "$session"/*.log >&2 2>/dev/null || true
  return 1
}

# Xvfb picks a free display and writes its number once it accepts clients. -noreset: by default
# the server resets whenever its last client leaves, dropping any client still in its handshake;
# the readiness polls below connect and leave while openbox is connecting, and openbox then
# "failed to open the display".
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
  3>"$session/display" 2>"$session/xvfb.log" &
pids+=($!)
wait_for Xvfb test -s "$session/display"
export DISPLAY=":$(head -n1 "$session/display")"
# Qt would use a StatusNotifier host on the session bus instead of this session's tray.
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
if $bus; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$session/bus"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    >"$session/dbus.log" 2>&1 &
  pids+=($!)
  wait_for "the session bus" test -S "$session/bus"
fi

openbox --sm-disable >"$session/openbox.log" 2>&1 &
pids+=($!)
wait_for openbox wmctrl -m

if $tray; then
  trayer --SetDockType true --edge top --align right --widthtype request --height 32 \
    --transparent false --tint 0xd0d0d0 --distance 0 >"$session/trayer.log" 2>&1 &
  pids+=($!)
  wait_for trayer xdotool search --classname panel
fi

status=0
"$@" || status=$?
exit "$status"
