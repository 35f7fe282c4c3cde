#!/usr/bin/env bash
# The local API under load, each figure against a baseline run side by side in the same run:
#  - GET /status with wrk at 1, 16 and 128 connections: the real headless agent (release build)
#    against nginx with one worker answering the same 48-byte body, in rounds that alternate
#    the two (medians reported: on a shared machine one run's figures move by 20 %);
#  - POST /print with a 1.5 MB document (2 MB of JSON): the server with a queue that drops jobs
#    (bench_agent.cpp) against nginx reading and discarding the same body;
#  - resident memory of the idle agent, after 10,000 requests, and after all the runs.
# Usage: bench/http/run.sh [--duration SECONDS] [--rounds N]   (installs wrk and nginx if missing)
source "$(dirname "$0")/../../scripts/lib.sh"

DURATION=5
ROUNDS=5
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION="$2"; shift 2 ;;
    --rounds) ROUNDS="$2"; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--rounds N]" >&2; exit 2 ;;
  esac
done

AGENT_PORT=12998  # the real agent listens only here
NGINX_PORT=18081
BENCH_AGENT_PORT=18082
TOKEN=3d6f0a1e-5b2c-4e8f-9a7d-1c2b3a4d5e6f
BUILD="${BENCH_BUILD_DIR:-$ROOT/build/bench-http}"

# nginx's package would start its own service on port 80; the bench runs a private instance.
install_bench_tools() {
  local missing=()
  for p in wrk nginx; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local policy=/usr/sbin/policy-rc.d created=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
    as_root chmod 755 "$policy"
    created=1
  fi
  install_packages "${missing[@]}"
  if [ "$created" = 1 ]; then as_root rm -f "$policy"; fi
}

install_packages "${BUILD_PACKAGES[@]}" curl
install_bench_tools

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRINT_AGENT_TESTS=OFF -DPRINT_AGENT_BENCH=ON
fi
cmake --build "$BUILD" --target print-agent bench_http_agent -j2

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if curl -s -o /dev/null "http://127.0.0.1:$AGENT_PORT/status"; then
  echo "port $AGENT_PORT is already served by something else; stop it first" >&2
  exit 1
fi

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" XDG_STATE_HOME="$WORK/state"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$WORK/bin" "$WORK/nginx"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/lp"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/lpstat"
chmod 755 "$WORK/bin/lp" "$WORK/bin/lpstat"
export PATH="$WORK/bin:$PATH"

cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /status {
      default_type application/json;
      return 200 '{"ok":true,"version":"0.1.3","authorized":false}';
    }
    location = /print {
      client_max_body_size 60m;
      default_type application/json;
      return 200 '{"ok":true}';
    }
  }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")

wait_for() {  # url
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "nothing answers at $1" >&2
  exit 1
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# CPU time a process has used (all its threads), in clock ticks: a figure that a busy machine
# disturbs far less than requests per second.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICKS=$(getconf CLK_TCK)
# cpu_us_per_request <ticks before> <ticks after> <wrk output>
cpu_us_per_request() {
  awk -v a="$1" -v b="$2" -v t="$TICKS" '/requests in/ { printf "%.1f", (b - a) / t * 1e6 / $1 }' "$3"
}

# wrk_run <output file> <connections> <url> [wrk options...]; fails on any non-2xx answer.
wrk_run() {
  local out="$1" conns="$2" url="$3"
  shift 3
  wrk -t1 -c"$conns" -d"${DURATION}s" --latency "$@" "$url" > "$out"
  if grep -q "Non-2xx" "$out" || grep -q "Socket errors" "$out"; then
    echo "errors during the run against $url:" >&2
    cat "$out" >&2
    exit 1
  fi
}
rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.3f", v }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- The real agent, headless, never paired: /status and memory.
"$BUILD/print-agent" &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
wait_for "http://127.0.0.1:$AGENT_PORT/status"
wait_for "http://127.0.0.1:$NGINX_PORT/status"
sleep 1
RSS_IDLE=$(rss_kb "$AGENT_PID")
NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1)

cat > "$WORK/stop_after.lua" <<'LUA'
local done_count = 0
function response(status, headers, body)
  done_count = done_count + 1
  if done_count >= 10000 then wrk.thread:stop() end
end
LUA
wrk -t1 -c16 -d60s -s "$WORK/stop_after.lua" "http://127.0.0.1:$AGENT_PORT/status" > "$WORK/warm.txt"
RSS_10K=$(rss_kb "$AGENT_PID")

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%s", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "## GET /status, wrk -t1, ${ROUNDS} rounds of ${DURATION}s per side, medians (agent = release print-agent, nginx = 1 worker)"
echo
echo "| connections | nginx req/s | agent req/s | ratio | nginx p99 ms | agent p99 ms | nginx CPU µs/req | agent CPU µs/req |"
echo "|---|---|---|---|---|---|---|---|"
TOTAL=10000
for conns in 1 16 128; do
  : > "$WORK/nginx-$conns.runs"
  : > "$WORK/agent-$conns.runs"
  for round in $(seq 1 "$ROUNDS"); do
    # Which side goes first alternates, so a slow spell of the machine falls on both alike.
    sides="nginx agent"
    [ $((round % 2)) = 0 ] && sides="agent nginx"
    for side in $sides; do
      if [ "$side" = nginx ]; then pid=$NGINX_WORKER port=$NGINX_PORT; else pid=$AGENT_PID port=$AGENT_PORT; fi
      t0=$(cpu_ticks "$pid")
      wrk_run "$WORK/$side-$conns.txt" "$conns" "http://127.0.0.1:$port/status"
      t1=$(cpu_ticks "$pid")
      echo "$(rps "$WORK/$side-$conns.txt") $(p99_ms "$WORK/$side-$conns.txt")" \
        "$(cpu_us_per_request "$t0" "$t1" "$WORK/$side-$conns.txt")" >> "$WORK/$side-$conns.runs"
      if [ "$side" = agent ]; then
        TOTAL=$(awk -v t="$TOTAL" -v r="$(rps "$WORK/agent-$conns.txt")" -v d="$DURATION" 'BEGIN { printf "%d", t + r * d }')
      fi
    done
  done
  col() { awk -v c="$2" '{ print $c }' "$WORK/$1-$conns.runs" | median; }
  n=$(col nginx 1)
  a=$(col agent 1)
  echo "| $conns | $n | $a | $(ratio "$a" "$n") | $(col nginx 2) | $(col agent 2) | $(col nginx 3) | $(col agent 3) |"
done
RSS_END=$(rss_kb "$AGENT_PID")
kill "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true

echo
echo "## Resident memory of the headless agent"
echo
echo "| idle | after 10,000 requests | after about $TOTAL requests |"
echo "|---|---|---|"
echo "| ${RSS_IDLE} kB | ${RSS_10K} kB | ${RSS_END} kB |"

# --- /print: accepting 1.5 MB documents.
APP_ID=$(sed -n 's/.*app_identifier = "\(.*\)";/\1/p' "$BUILD/generated/build_config.hpp")
mkdir -p "$XDG_CONFIG_HOME/$APP_ID"
printf '{"pair_token":"%s","profiles":{"label":"Bench"},"lang":null}' "$TOKEN" > "$XDG_CONFIG_HOME/$APP_ID/settings.json"
head -c 1500000 /dev/urandom | base64 -w0 > "$WORK/document.b64"
{
  printf '{"profile_id":"label","format":"pdf","data":"'
  cat "$WORK/document.b64"
  printf '"}'
} > "$WORK/print.json"
cat > "$WORK/print.lua" <<LUA
local file = io.open("$WORK/print.json", "rb")
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $TOKEN"
LUA

"$BUILD/bench/http/bench_http_agent" "$BENCH_AGENT_PORT" &
BENCH_PID=$!
PIDS+=("$BENCH_PID")
wait_for "http://127.0.0.1:$BENCH_AGENT_PORT/status"
if [ "$(curl -s "http://127.0.0.1:$BENCH_AGENT_PORT/status")" != '{"ok":true,"version":"0.1.3","authorized":true}' ]; then
  echo "the bench agent did not read its settings from $XDG_CONFIG_HOME/$APP_ID" >&2
  exit 1
fi
sleep 1
RSS_SERVER_IDLE=$(rss_kb "$BENCH_PID")

n0=$(cpu_ticks "$NGINX_WORKER")
wrk_run "$WORK/nginx-print.txt" 4 "http://127.0.0.1:$NGINX_PORT/print" -s "$WORK/print.lua"
n1=$(cpu_ticks "$NGINX_WORKER")
a0=$(cpu_ticks "$BENCH_PID")
wrk_run "$WORK/agent-print.txt" 4 "http://127.0.0.1:$BENCH_AGENT_PORT/print" -s "$WORK/print.lua"
a1=$(cpu_ticks "$BENCH_PID")
n=$(rps "$WORK/nginx-print.txt")
a=$(rps "$WORK/agent-print.txt")
echo
echo "## POST /print, $(wc -c < "$WORK/print.json") bytes of JSON, 4 connections, ${DURATION}s per run"
echo
echo "| nginx (read and discard) req/s | agent (accept and queue) req/s | ratio | nginx p99 ms | agent p99 ms | nginx CPU µs/req | agent CPU µs/req | agent RSS after |"
echo "|---|---|---|---|---|---|---|---|"
echo "| $n | $a | $(ratio "$a" "$n") | $(p99_ms "$WORK/nginx-print.txt") | $(p99_ms "$WORK/agent-print.txt") |" \
  "$(cpu_us_per_request "$n0" "$n1" "$WORK/nginx-print.txt") | $(cpu_us_per_request "$a0" "$a1" "$WORK/agent-print.txt") | $(rss_kb "$BENCH_PID") kB |"
echo
echo "The server alone (bench_agent: no worker, poller, cleaner or log file) idles at ${RSS_SERVER_IDLE} kB."
