#!/usr/bin/env bash
# Runs one command inside a private Wayland session: headless sway (software rendering, no
# input devices, no X server), a session bus of its own, and swaybar as the tray host
# (a StatusNotifierWatcher), as an ordinary user: sway refuses root, so as root the session and
# the command run as nobody. Screenshots come from grim. The command's exit status is the
# script's; everything it started is stopped when it ends.
#   wayland_session.sh [--tray now|later|never] [--no-qt-wayland] -- command [args...]
# --tray later: swaybar starts when the command creates the file $TRAY_TRIGGER.
# --no-qt-wayland: Qt's Wayland platform plugin is hidden (a mount namespace; root only), as on
#   a system without the package.
# --notifications: mako runs as the session's notification service (org.freedesktop.Notifications).
set -euo pipefail

args=("$@")
tray=now
no_qt_wayland=false
notifications=false
while [ $# -gt 0 ]; do
  case "$1" in
    --tray) tray="$2"; shift 2 ;;
    --no-qt-wayland) no_qt_wayland=true; shift ;;
    --notifications) notifications=true; shift ;;
    --) shift; break ;;
    *) echo "usage: $0 [--tray now|later|never] [--no-qt-wayland] [--notifications] -- command [args...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--tray now|later|never] [--no-qt-wayland] -- command..." >&2; exit 2; }

if $no_qt_wayland && [ -z "${PA_QT_WAYLAND_HIDDEN:-}" ]; then
  # 77: skipped (ctest's SKIP_RETURN_CODE), with the reason.
  [ "$(id -u)" -eq 0 ] || { echo "wayland_session: skipped: --no-qt-wayland needs root (a mount namespace)" >&2; exit 77; }
  # unshare makes every mount private first, which needs / to be a mount; a chroot into a plain
  # folder has none, and a mount made without that could reach the parent's namespace.
  awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo || {
    echo "wayland_session: skipped: --no-qt-wayland needs / to be a mount (this is a chroot into a plain folder: bind it onto itself first)" >&2
    exit 77
  }
  exec unshare -m env PA_QT_WAYLAND_HIDDEN=1 "$0" "${args[@]}"
fi
if $no_qt_wayland; then
  # The platforms folder as the package leaves it, less the Wayland plugins.
  platforms="$(dirname "$(dpkg -L qt6-wayland | grep -m1 '/platforms/libqwayland')")"
  hidden="$(mktemp -d)"
  cp -a "$platforms/." "$hidden/"
  rm -f "$hidden"/libqwayland*
  mount --bind "$hidden" "$platforms"
fi

DESKTOP_ARTIFACTS_OUTER="${DESKTOP_ARTIFACTS:-}"
session="$(mktemp -d "${TMPDIR:-/tmp}/pa-wsession.XXXXXX")"
chmod 755 "$session"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$session"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# The session's folders, owned by whoever runs it.
"${as_user[@]}" mkdir -m 700 "$session/run" "$session/home" "$session/tmp" "$session/artifacts"

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -- "-${pids[i]}" 2>/dev/null || kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${DESKTOP_ARTIFACTS_OUTER:-}" ] && compgen -G "$session/artifacts/*" >/dev/null; then
    mkdir -p "$DESKTOP_ARTIFACTS_OUTER" && cp "$session"/artifacts/* "$DESKTOP_ARTIFACTS_OUTER"/
  fi
  rm -rf "$session"
  if [ -n "${hidden:-}" ]; then umount "$platforms" && rm -rf "$hidden"; fi
}
trap cleanup EXIT

wait_for() {
  local what="$1"; shift
  local until=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$until" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "wayland_session: $what did not come up" >&2
  tail -n 20 "$session"/*.log >&2 2>/dev/null || true
  return 1
}

export HOME="$session/home" TMPDIR="$session/tmp" XDG_RUNTIME_DIR="$session/run"
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$session/run/bus"
export TRAY_TRIGGER="$session/tray-go"
export DESKTOP_ARTIFACTS="$session/artifacts"  # copied out at the end
unset DISPLAY WAYLAND_DISPLAY

# Each in a process group of its own (setsid), so that its children go with it.
setsid "${as_user[@]}" dbus-daemon --session --nofork --nopidfile \
  --address="$DBUS_SESSION_BUS_ADDRESS" >"$session/dbus.log" 2>&1 &
pids+=($!)
wait_for "the session bus" test -S "$session/run/bus"

[ "$tray" = now ] && "${as_user[@]}" touch "$TRAY_TRIGGER"
cat >"$session/swaybar" <<BAR
#!/bin/sh
while [ ! -e "$TRAY_TRIGGER" ]; do sleep 0.1; done
exec swaybar "\$@"
BAR
chmod 755 "$session/swaybar"
bar=""
if [ "$tray" != never ]; then
  bar="bar {
  swaybar_command $session/swaybar
  status_command sleep 86400
  tray_output *
  position top
}"
fi
cat >"$session/sway.config" <<CONFIG
output HEADLESS-1 resolution 1280x800
$bar
CONFIG
setsid "${as_user[@]}" sway -c "$session/sway.config" >"$session/sway.log" 2>&1 &
pids+=($!)
wait_for sway sh -c "ls '$session/run' | grep -q '^wayland-[0-9]*\$'"
WAYLAND_DISPLAY="$session/run/$(ls "$session/run" | grep -m1 '^wayland-[0-9]*$')"
export WAYLAND_DISPLAY
export SWAYSOCK="$(ls "$session"/run/sway-ipc.*.sock | head -n1)"
if $notifications; then
  # Never expiring, so that a screenshot finds it.
  "${as_user[@]}" mkdir -p "$HOME/.config/mako"
  printf 'default-timeout=0\n' | "${as_user[@]}" tee "$HOME/.config/mako/config" >/dev/null
  setsid "${as_user[@]}" mako >"$session/mako.log" 2>&1 &
  pids+=($!)
  wait_for mako "${as_user[@]}" dbus-send --session --print-reply \
    --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
    org.freedesktop.Notifications.GetServerInformation
fi
[ "$tray" = now ] && wait_for swaybar "${as_user[@]}" dbus-send --session --print-reply \
  --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping

status=0
"${as_user[@]}" "$@" || status=$?
exit "$status"
