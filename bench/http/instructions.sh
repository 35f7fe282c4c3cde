#!/usr/bin/env bash
# Instructions per GET /status in the agent's own process, counted by callgrind: the headless
# release agent (never paired, fake lp/lpstat) under valgrind, a warm-up with wrk, the counters
# zeroed, then a fixed run of wrk (one thread, 16 connections unless given) and the counters read.
# Kernel time is not counted. The count per request moves with how many requests each wake-up
# finds, so compare two builds in the same sitting.
#
# Usage: bench/http/instructions.sh [--agent PATH] [--connections N] [--duration SECONDS]
#   --agent defaults to build/release/print-agent (built here with the release preset if missing).
source "$(dirname "$0")/../../scripts/lib.sh"

AGENT=""
CONNECTIONS=16
DURATION=6
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) AGENT="$2"; shift 2 ;;
    --connections) CONNECTIONS="$2"; shift 2 ;;
    --duration) DURATION="$2"; shift 2 ;;
    *) echo "usage: $0 [--agent PATH] [--connections N] [--duration SECONDS]" >&2; exit 2 ;;
  esac
done

install_packages "${BUILD_PACKAGES[@]}" curl wrk valgrind
if [ -z "$AGENT" ]; then
  configure_and_build release >/dev/null
  AGENT="$ROOT/build/release/print-agent"
fi
PORT=12998
if curl -s -o /dev/null "http://127.0.0.1:$PORT/status"; then
  echo "port $PORT is already served by something else; stop it first" >&2
  exit 1
fi

WORK="$(mktemp -d)"
AGENT_PID=""
cleanup() {
  [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" XDG_STATE_HOME="$WORK/state"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$WORK/bin"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/lp"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/lpstat"
chmod 755 "$WORK/bin/lp" "$WORK/bin/lpstat"
export PATH="$WORK/bin:$PATH"

valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.out" "$AGENT" \
  >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!
for _ in $(seq 1 600); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/status" && break
  sleep 0.1
done
curl -s -o /dev/null "http://127.0.0.1:$PORT/status" || { echo "the agent did not answer" >&2; exit 1; }

wrk -t1 -c"$CONNECTIONS" -d2s "http://127.0.0.1:$PORT/status" >/dev/null
callgrind_control -z "$AGENT_PID" >/dev/null
requests="$(wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" "http://127.0.0.1:$PORT/status" |
  awk '/requests in/ {print $1}')"
callgrind_control -d "$AGENT_PID" >/dev/null
# The dump written after zeroing is the one with the highest number.
dump="$(ls -v "$WORK"/callgrind.out.* | tail -1)"
instructions="$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")"
echo "$(basename "$AGENT"): $requests requests at $CONNECTIONS connections, $instructions instructions," \
  "$((instructions / requests)) per request"
