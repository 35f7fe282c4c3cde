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
chmod 755 "$WORK"  # cupsd runs the backend as lp, which must reach the capture folder
CUPSD="$ROOT/tests/cups/private_cupsd.sh"
mkdir -p "$WORK/cups"
cleanup() { "$CUPSD" stop "$WORK/cups" || true; [ -n "${BENCH_KEEP:-}" ] || rm -rf "$WORK"; }
trap cleanup EXIT
export CUPS_SERVER="$("$CUPSD" start "$WORK/cups")"
"$CUPSD" add-queue "$WORK/cups" bench
"$CUPSD" default "$WORK/cups" bench

python3 "$ROOT/bench/cloud_job/bench.py" --agent "$BUILD/print-agent" --port "$PORT" \
  --work "$WORK/run" --capture "$WORK/cups/capture/bench" --queue bench "$@"
