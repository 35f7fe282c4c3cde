#!/usr/bin/env bash
# The same N jobs (a 1 KB ZPL label, a 200 KB PDF) submitted to a private cupsd through the
# agent's queue worker, and as N bare `lp` calls, side by side with hyperfine.
# Usage: sudo bench/print_queue/run.sh [--jobs N] [--runs N]
source "$(dirname "$0")/../../scripts/lib.sh"
JOBS=20
RUNS=10
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) JOBS="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
BUILD="${BENCH_BUILD_DIR:-$ROOT/build/bench-print-queue}"

install_packages "${BUILD_PACKAGES[@]}" cups cups-client python3 hyperfine
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRINT_AGENT_TESTS=OFF -DPRINT_AGENT_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bench_print_queue

WORK="$(mktemp -d /tmp/print-queue-bench.XXXXXX)"
chmod 755 "$WORK"  # cupsd runs the capture backend as lp, which must reach the folder
CUPSD="$ROOT/tests/cups/private_cupsd.sh"
cleanup() { "$CUPSD" stop "$WORK/cups" || true; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/cups" "$WORK/cache"
export CUPS_SERVER="$("$CUPSD" start "$WORK/cups")"
"$CUPSD" add-queue "$WORK/cups" bench

# The documents: a 1 KB label and a 200 KB PDF-like file (the raw queue passes bytes unchanged).
python3 - "$WORK" <<'PY'
import os, sys
work = sys.argv[1]
label = b"^XA^FO50,50^A0N,40,40^FDOrder 42^FS"
while len(label) < 1020:
    label += b"^FO50,100^BCN,100,Y,N,N^FD0123456789^FS"
open(os.path.join(work, "label.zpl"), "wb").write(label[:1020] + b"^XZ\n")
open(os.path.join(work, "doc.pdf"), "wb").write(b"%PDF-1.4\n" + os.urandom(200 * 1024) + b"\n%%EOF\n")
PY

# Between runs: wait until cupsd has handed every job to the backend, and empty the capture.
cat > "$WORK/idle.sh" <<SH
#!/bin/sh
while [ -n "\$(lpstat -o bench 2>/dev/null)" ]; do sleep 0.05; done
rm -f "$WORK/cups/capture/bench/"*.job
SH
chmod +x "$WORK/idle.sh"

DRIVER="$BUILD/bench/print_queue/bench_print_queue"
hyperfine --style basic --warmup 1 --runs "$RUNS" --prepare "$WORK/idle.sh" \
  --export-json "$WORK/result.json" \
  -n "worker zpl" "$DRIVER bench zpl $WORK/label.zpl $JOBS $WORK/cache" \
  -n "bare lp zpl" "for i in \$(seq $JOBS); do lp -d bench -o raw $WORK/label.zpl >/dev/null; done" \
  -n "worker pdf" "$DRIVER bench pdf $WORK/doc.pdf $JOBS $WORK/cache" \
  -n "bare lp pdf" "for i in \$(seq $JOBS); do lp -d bench $WORK/doc.pdf >/dev/null; done"

"$WORK/idle.sh"
python3 - "$WORK/result.json" "$JOBS" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
jobs = int(sys.argv[2])
for kind in ("zpl", "pdf"):
    worker, bare = results[f"worker {kind}"], results[f"bare lp {kind}"]
    print(f"{kind}: {jobs} jobs, worker median {worker['median']*1000:.0f} ms, bare lp median "
          f"{bare['median']*1000:.0f} ms, ratio worker/bare {worker['median']/bare['median']:.2f}")
PY
