#!/usr/bin/env bash
# The same N jobs (a 1 KB ZPL label, a 200 KB PDF) submitted to a private cupsd through the
# agent's queue worker, and as N bare `lp` calls, timed side by side, interleaved run by run.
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

install_packages "${BUILD_PACKAGES[@]}" cups cups-client python3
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

# Runs interleaved round by round (order rotated each round), so that load from anything else
# on the machine falls on both sides alike; before each run cupsd is left to drain its queue.
python3 - "$WORK" "$BUILD/bench/print_queue/bench_print_queue" "$JOBS" "$RUNS" <<'PY'
import glob, os, statistics, subprocess, sys, time
work, driver, jobs, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
capture = os.path.join(work, "cups", "capture", "bench")
label, pdf = os.path.join(work, "label.zpl"), os.path.join(work, "doc.pdf")

# Both sides time only the submissions: the driver reports its own time from the first send to
# the last job's end; the bare side is N lp runs, one after the other, timed here.
def bare(extra, doc):
    argv = ["lp", "-d", "bench"] + extra + [doc]
    def run():
        start = time.perf_counter()
        for _ in range(jobs):
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - start
    return run

def worker(fmt, doc):
    argv = [driver, "bench", fmt, doc, str(jobs), os.path.join(work, "cache")]
    return lambda: float(subprocess.run(argv, check=True, capture_output=True, text=True).stdout)

commands = {
    "worker zpl": worker("zpl", label),
    "bare lp zpl": bare(["-o", "raw"], label),
    "worker pdf": worker("pdf", pdf),
    "bare lp pdf": bare([], pdf),
}
expected = {"worker zpl": open(label, "rb").read(), "bare lp zpl": open(label, "rb").read(),
            "worker pdf": open(pdf, "rb").read(), "bare lp pdf": open(pdf, "rb").read()}

def drain():
    while subprocess.run(["lpstat", "-o", "bench"], capture_output=True, text=True).stdout.strip():
        time.sleep(0.05)

times = {name: [] for name in commands}
names = list(commands)
for round_no in range(runs + 1):  # round 0 warms up and is not counted
    order = names[round_no % len(names):] + names[:round_no % len(names)]
    for name in order:
        drain()
        for f in glob.glob(os.path.join(capture, "*.job")):
            os.remove(f)
        elapsed = commands[name]()
        drain()
        got = sorted(glob.glob(os.path.join(capture, "*.job")))
        for _ in range(200):  # the backend may still be writing the last file
            if len(got) == jobs:
                break
            time.sleep(0.05)
            got = sorted(glob.glob(os.path.join(capture, "*.job")))
        if len(got) != jobs or any(open(f, "rb").read() != expected[name] for f in got):
            sys.exit(f"{name}: captured jobs differ from the document")
        if round_no > 0:
            times[name].append(elapsed)

for name in names:
    t = times[name]
    print(f"{name:12} median {statistics.median(t)*1000:7.0f} ms  min {min(t)*1000:7.0f} ms  "
          f"({statistics.median(t)*1000/jobs:.1f} ms per job, {runs} runs)")
for kind in ("zpl", "pdf"):
    ratio = statistics.median(times[f"worker {kind}"]) / statistics.median(times[f"bare lp {kind}"])
    print(f"ratio worker/bare {kind}: {ratio:.2f}")
PY
