#!/usr/bin/env bash
# A 50 MB PDF cloud job through the real agent (release build pointed at the OMS simulator, a
# private cupsd with a capture queue) against `curl -o` plus `lp` of the same file.
# Usage: bench/cloud_job/run.sh [--size-mb N] [--runs N]   (as root: cupsd and /proc clear_refs)
source "$(dirname "$0")/../../scripts/lib.sh"
PORT=18997
BUILD="${BENCH_BUILD_DIR:-$ROOT/build/bench-cloud-job}"

install_packages "${BUILD_PACKAGES[@]}" cups cups-client curl python3
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRINT_AGENT_TESTS=OFF \
  -DOMS_BASE_URL="http://127.0.0.1:$PORT" >/dev/null
cmake --build "$BUILD" --target print-agent

WORK="$(mktemp -d /tmp/cloud-job-bench.XXXXXX)"
chmod 755 "$WORK"  # cupsd runs the backend as lp, which must reach it
source "$ROOT/bench/cloud_job/private_cupsd.sh"
cleanup() { stop_private_cupsd; rm -rf "$WORK"; }
trap cleanup EXIT
[ -n "${BENCH_KEEP:-}" ] && trap stop_private_cupsd EXIT
start_private_cupsd "$WORK/cups" bench

python3 "$ROOT/bench/cloud_job/bench.py" --agent "$BUILD/print-agent" --port "$PORT" \
  --work "$WORK/run" --capture "$WORK/cups/capture" --queue bench "$@"
