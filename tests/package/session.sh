#!/bin/bash
# A merchant's session inside the package check's chroot (see check_package.sh): the installed
# agent headless, or on an Xvfb desktop with a tray host. Prints what a person would see.
set -uo pipefail
API=http://127.0.0.1:12998
fail() { echo "FAILED: $*"; exit 1; }
wait_for() {  # wait_for <seconds> <command...>
  local limit=$(($1 * 10)); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
start_agent() {
  /usr/bin/print-agent --minimized >/tmp/agent.out 2>&1 &
  AGENT=$!
  wait_for 20 curl -sf "$API/status" || { cat /tmp/agent.out; fail "no /status"; }
}
stop_agent() {
  kill -TERM "$AGENT"; wait "$AGENT"; echo "agent stopped with status $?"
}
pane_has() { tmux capture-pane -p -t pair | grep -qF "$1"; }
# pair_from_terminal <y|n> <app name>: a page asks, print-agent --pairing answers in tmux.
pair_from_terminal() {
  tmux new-session -d -s pair -x 110 -y 8 'print-agent --pairing; echo "[print-agent --pairing exited with $?]"; sleep 60'
  wait_for 10 pane_has "No pairing request is waiting" || fail "no waiting message"
  curl -s -X POST -H 'Content-Type: application/json' -d "{\"app_name\":\"$2\"}" "$API/pair" >/tmp/pair.json &
  local page=$!
  wait_for 10 pane_has "Allow it?" || { tmux capture-pane -p -t pair; fail "no question"; }
  tmux send-keys -t pair "$1" Enter
  wait "$page"
  wait_for 10 pane_has "exited with" || fail "--pairing did not end"
  echo "--- terminal:"; tmux capture-pane -p -t pair | sed '/^$/d'
  echo "--- the page got: $(cat /tmp/pair.json)"
  tmux kill-session -t pair
}

case "$1" in
headless)
  echo "user $(id -un) ($(id -u)), DISPLAY='${DISPLAY:-}'"
  start_agent
  echo "GET /status: $(curl -s "$API/status")"
  echo "control socket: $(stat -c '%A %U %n' "$XDG_RUNTIME_DIR"/*.sock)"
  echo "--- second start:"
  /usr/bin/print-agent --minimized; echo "[exited with $?]"
  kill -0 "$AGENT" || fail "the first agent ended"
  pair_from_terminal y "Shop & Co"
  grep -q '"ok":true,"token":"' /tmp/pair.json || fail "allowed pairing gave no token"
  echo "GET /status: $(curl -s "$API/status")"
  stop_agent
  echo "runtime folder after the stop: [$(ls -A "$XDG_RUNTIME_DIR")]"
  start_agent  # a fresh agent: no pairing spacing to wait out
  pair_from_terminal n "Other shop"
  grep -q '"error":"Access denied"' /tmp/pair.json || fail "denied pairing was not refused"
  stop_agent
  ;;
desktop)
  export DISPLAY=:5
  Xvfb :5 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
  wait_for 10 xdotool getdisplaygeometry || fail "no X server"
  openbox >/dev/null 2>&1 &
  trayer --SetDockType true --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
  sleep 1
  start_agent
  sleep 2
  import -window root /tmp/desktop-tray.png
  echo "tray host shows: $(xdotool search --class trayer 2>/dev/null | wc -l) trayer window(s)"
  echo "--- second start (display :5):"
  /usr/bin/print-agent; echo "[exited with $?]"
  wait_for 20 xdotool search --onlyvisible --name '^Print Agent$' || { cat /tmp/agent.out; fail "no settings window"; }
  sleep 4  # the page renders
  echo "visible window: $(xdotool search --onlyvisible --name '^Print Agent$' getwindowname)"
  import -window root /tmp/desktop-settings.png
  pgrep -c -u "$(id -u)" -x print-agent | sed 's/^/print-agent processes: /'
  stop_agent
  ;;
esac
