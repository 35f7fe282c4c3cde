#!/usr/bin/env python3
"""One large PDF as a cloud job: the agent's peak resident memory while it handles it, and its
time from the poll that lists the job to the "printed" report, against `curl -o` then `lp` of
the same file. Runs are interleaved so both sides see the same machine state.

Expects a private cupsd (CUPS_SERVER set) with a capture queue, and an agent built with
OMS_BASE_URL=http://127.0.0.1:<port>. See run.sh.
"""

import argparse
import hashlib
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "..", "..", "tools", "oms_simulator", "oms_simulator.py")
TOKEN = "bench-token"


def control(base, path, payload=None):
    data = None if payload is None else json.dumps(payload).encode()
    with urllib.request.urlopen(urllib.request.Request(base + path, data=data), timeout=30) as r:
        return json.loads(r.read() or b"null")


def wait_for(predicate, limit, what):
    end = time.time() + limit
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    sys.exit("timed out waiting for " + what)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024  # kB -> bytes
    return 0


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def captured(capture_dir):
    return sorted(os.path.join(capture_dir, n) for n in os.listdir(capture_dir) if n.endswith(".job"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--capture", required=True)
    p.add_argument("--queue", default="bench")
    p.add_argument("--size-mb", type=int, default=50)
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()

    base = "http://127.0.0.1:%d" % args.port
    os.makedirs(args.work, exist_ok=True)
    doc = os.path.join(args.work, "big.pdf")
    size = args.size_mb * 1000 * 1000
    with open(doc, "wb") as f:
        head, tail = b"%PDF-1.4\n", b"\n%%EOF\n"
        f.write(head + os.urandom(size - len(head) - len(tail)) + tail)
    doc_hash = sha256(doc)

    home = os.path.join(args.work, "home")
    env = dict(os.environ)
    for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
        env[var] = os.path.join(home, sub)
    env["HOME"] = home
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)

    sim = subprocess.Popen([sys.executable, SIMULATOR, "--port", str(args.port), "--quiet",
                            "--document", "/docs/big.pdf=" + doc], stdout=subprocess.DEVNULL)
    agent = None
    try:
        wait_for(lambda: _alive(base), 10, "the simulator")
        # The agent's identifier folder is whatever the build chose; find it by starting once.
        agent = start_agent(args.agent, env, home, args.queue)
        wait_for(lambda: control(base, "/__requests"), 20, "the agent's first poll")
        idle_rss = proc_status(agent.pid, "VmRSS")

        agent_times, direct_times, peaks = [], [], []
        for run in range(args.runs):
            # The agent: poll listing the job -> download -> queue -> lp -> "printed" report.
            job_id = "bench-%d" % run
            with open("/proc/%d/clear_refs" % agent.pid, "w") as f:
                f.write("5")  # restart the peak-RSS count for this run
            before = len(captured(args.capture))
            control(base, "/__reset", {})
            control(base, "/__script", {
                "pending": [{"id": job_id, "document_url": "/docs/big.pdf", "printer_profile": "receipt_a4"}],
                "documents": {"/docs/big.pdf": {"file": doc, "content_type": "application/pdf"}},
                "token": TOKEN,
            })

            def report():
                for r in control(base, "/__requests"):
                    if r["path"] == "/api/print-agent/status" and json.loads(r["body"])["job_id"] == job_id:
                        return r
                return None

            done = wait_for(report, 120, "the report of " + job_id)
            status = json.loads(done["body"])
            if status["status"] != "printed":
                sys.exit("agent reported %s" % status)
            requests = control(base, "/__requests")
            listed = next(r for r in requests if r["path"] == "/docs/big.pdf")
            polls = [r for r in requests if r["path"] == "/api/print-agent/poll" and r["time"] <= listed["time"]]
            agent_times.append(done["time"] - polls[-1]["time"])
            peaks.append(proc_status(agent.pid, "VmHWM"))
            out = wait_for(lambda: captured(args.capture)[before:] or None, 60, "the agent's captured job")
            wait_for(lambda: sha256(out[-1]) == doc_hash or None, 60, "identical captured bytes")

            # The baseline: the same download and print by hand.
            copy = os.path.join(args.work, "direct.pdf")
            control(base, "/__script", {"documents": {"/docs/big.pdf": {"file": doc}}, "token": TOKEN})
            started = time.perf_counter()
            subprocess.run(["curl", "-sf", "-H", "Authorization: Bearer " + TOKEN, "-o", copy, base + "/docs/big.pdf"],
                           check=True)
            subprocess.run(["lp", "-d", args.queue, copy], check=True, stdout=subprocess.DEVNULL, env=env)
            direct_times.append(time.perf_counter() - started)
            os.unlink(copy)

        mb = 1000 * 1000
        agent_median = statistics.median(agent_times)
        direct_median = statistics.median(direct_times)
        peak = max(peaks)
        print()
        print("cloud job of %d MB, %d runs each, medians" % (args.size_mb, args.runs))
        print("%-34s %10s %10s" % ("", "agent", "curl+lp"))
        print("%-34s %9.3fs %9.3fs   ratio %.2f" % ("poll -> printed / download+lp", agent_median, direct_median,
                                                  agent_median / direct_median))
        print("%-34s %9.1fM" % ("agent RSS idle", idle_rss / mb))
        print("%-34s %9.1fM   = %.2f x document (goal <= 3)" % ("agent peak RSS during a job", peak / mb, peak / size))
        print("per run agent:   " + " ".join("%.3f" % t for t in agent_times))
        print("per run curl+lp: " + " ".join("%.3f" % t for t in direct_times))
        print("per run peak MB: " + " ".join("%.1f" % (x / mb) for x in peaks))
    finally:
        if agent is not None:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=30)
        sim.terminate()
        sim.wait(timeout=10)


def _alive(base):
    try:
        with urllib.request.urlopen(base + "/__health", timeout=5) as r:
            return r.status == 200
    except OSError:
        return False


def start_agent(binary, env, home, queue):
    # One short run lays out the per-user folders; the settings file goes into the config one.
    config_root = env["XDG_CONFIG_HOME"]
    os.makedirs(config_root, exist_ok=True)
    probe = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.listdir(env["XDG_STATE_HOME"]) if os.path.isdir(env["XDG_STATE_HOME"]) else None, 20,
             "the agent's folders")
    probe.send_signal(signal.SIGTERM)
    probe.wait(timeout=30)
    identifier = os.listdir(env["XDG_STATE_HOME"])[0]
    folder = os.path.join(config_root, identifier)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump({"pair_token": TOKEN, "profiles": {"receipt_a4": queue}}, f)
    os.chmod(os.path.join(folder, "settings.json"), 0o600)
    return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
