#!/usr/bin/env python3
"""Load on the local API, each scenario bounded in count and time, all traffic on loopback.

  idle     2,000 idle keep-alive connections held while a client asks /status 2,000 times;
           the same client alone first, as the baseline (p50/p99 side by side)
  trickle  500 connections trickling their header a byte every half second while a client asks
           /status for 15 s: every answer comes, every trickler is closed by the header limit
  pair     100 concurrent POST /pair: one waits for the user's answer, the other 99 get 429
  print    1,000 POST /print to the real agent with a private cupsd (root): 1,000 jobs captured,
           in order, none lost, none twice. The real program runs in a network namespace of its
           own, so its fixed port is free whatever else runs on the machine; tests' agent_child
           (the same Agent with a fake desktop) takes a free port.

    load_http.py --test-agent build/debug/tests/browser_test_agent [idle trickle pair]
    load_http.py --agent build/debug/print-agent --cups-script tests/cups/private_cupsd.sh print
    load_http.py --agent-child build/debug/tests/agent_child --cups-script tests/cups/private_cupsd.sh print
"""
import argparse
import base64
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "6f1c2a4e-8b7d-4e2a-9c3f-1a2b3c4d5e6f"


class Api:
    def __init__(self, port):
        self.port = port
        self.host = f"Host: 127.0.0.1:{port}\r\n"

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def request(self, method, path, headers="", body=b""):
        return (f"{method} {path} HTTP/1.1\r\n{self.host}{headers}"
                + (f"Content-Length: {len(body)}\r\n" if body else "") + "\r\n").encode() + body

    def exchange(self, sock, data):
        """Sends one request and reads its answer; returns (status, body)."""
        sock.sendall(data)
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before an answer")
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed in an answer")
            rest += chunk
        return int(head.split(b" ")[1]), rest[:length]

    def status_latencies(self, count=None, seconds=None):
        """Asks /status on one keep-alive connection; returns (latencies, failures)."""
        latencies, failures = [], []
        sock = self.connect()
        request = self.request("GET", "/status")
        end = time.monotonic() + (seconds or 1e9)
        while (count is None or len(latencies) + len(failures) < count) and time.monotonic() < end:
            t0 = time.monotonic()
            try:
                status, _ = self.exchange(sock, request)
                if status != 200:
                    failures.append(status)
                latencies.append(time.monotonic() - t0)
            except (OSError, ConnectionError) as error:
                failures.append(str(error))
                sock.close()
                sock = self.connect()
            if seconds:
                time.sleep(0.01)
        sock.close()
        return latencies, failures


def summary(latencies):
    lat = sorted(latencies)
    if not lat:
        return "no answers"
    pick = lambda q: lat[min(len(lat) - 1, int(len(lat) * q))] * 1000
    return f"{len(lat)} answers, p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1] * 1000:.2f} ms"


def start_test_agent(binary):
    agent = subprocess.Popen([binary, "0", TOKEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    line = agent.stdout.readline().decode()
    if not line.startswith("LISTENING "):
        sys.exit(f"the test agent did not start: {line!r}")
    threading.Thread(target=agent.stdout.read, daemon=True).start()
    return agent, Api(int(line.split()[1]))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def scenario_idle(api, agent):
    baseline, failures = api.status_latencies(count=2000)
    print(f"  baseline, alone:        {summary(baseline)}")
    rss_before = rss_kb(agent.pid)
    held = []
    for _ in range(2000):
        sock = api.connect()
        api.exchange(sock, api.request("GET", "/status"))
        held.append(sock)
    loaded, more = api.status_latencies(count=2000)
    failures += more
    print(f"  with 2,000 held idle:   {summary(loaded)}")
    print(f"  agent memory: {rss_before / 1024:.1f} MB before, {rss_kb(agent.pid) / 1024:.1f} MB with 2,000 held")
    still = sum(1 for sock in held if api.exchange(sock, api.request("GET", "/status"))[0] == 200)
    for sock in held:
        sock.close()
    print(f"  held connections still answering: {still} of 2,000")
    return not failures and still == 2000


def scenario_trickle(api, agent):
    tricklers = []
    for _ in range(500):
        sock = api.connect()
        sock.setblocking(False)
        sock.send(b"GET /status HTTP/1.1\r\n")
        tricklers.append(sock)
    closed_after = {}
    started = time.monotonic()
    stop = threading.Event()

    def trickle():
        while not stop.is_set() and len(closed_after) < len(tricklers):
            for i, sock in enumerate(tricklers):
                if i in closed_after:
                    continue
                try:
                    if sock.recv(1) == b"":
                        closed_after[i] = time.monotonic() - started
                        continue
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed_after[i] = time.monotonic() - started
                    continue
                try:
                    sock.send(b"X")
                except (BrokenPipeError, ConnectionResetError):
                    closed_after[i] = time.monotonic() - started
            time.sleep(0.5)

    thread = threading.Thread(target=trickle)
    thread.start()
    latencies, failures = api.status_latencies(seconds=15)
    stop.set()
    thread.join()
    for sock in tricklers:
        sock.close()
    times = sorted(closed_after.values())
    print(f"  normal client meanwhile: {summary(latencies)}, {len(failures)} failures")
    print(f"  tricklers closed by the server: {len(times)} of 500"
          + (f", after {times[0]:.1f}–{times[-1]:.1f} s" if times else ""))
    return not failures and len(times) == 500


def scenario_pair(api, agent):
    body = json.dumps({"app_name": "Load test"}).encode()
    request = api.request("POST", "/pair", "Content-Type: application/json\r\n", body)
    results = [None] * 100
    socks = [api.connect() for _ in range(100)]

    def one(i):
        socks[i].settimeout(3)
        try:
            results[i] = api.exchange(socks[i], request)[0]
        except socket.timeout:
            results[i] = "waiting"
        except (OSError, ConnectionError) as error:
            results[i] = str(error)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for sock in socks:
        sock.close()  # the waiting page hangs up: its pairing is dropped
    counts = {r: results.count(r) for r in set(results)}
    print(f"  answers: {counts}")
    return counts.get(429) == 99 and counts.get("waiting") == 1


def scenario_print(binary, cups_script, agent_child, count=1000):
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)  # cupsd's backends run as lp
        cups_dir = os.path.join(work, "cups")
        os.makedirs(cups_dir)
        server = subprocess.check_output([cups_script, "start", cups_dir], text=True).strip().splitlines()[-1]
        try:
            subprocess.check_call([cups_script, "add-queue", cups_dir, "Zebra"])
            if agent_child:
                # The whole Agent with a fake desktop under one folder, on a free port.
                root = os.path.join(work, "agent")
                config = os.path.join(root, "config", "app")
                command, env = [binary, root, "http://127.0.0.1:1"], dict(os.environ)
            else:
                home = os.path.join(work, "home")
                config = os.path.join(home, "config", "com.example.print-agent")
                env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                runtime = os.path.join(work, "runtime")
                os.makedirs(runtime, mode=0o700)
                env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                           XDG_STATE_HOME=os.path.join(home, "state"), XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_RUNTIME_DIR=runtime, NO_COLOR="1")
                command = [binary, "--minimized"]
            env.update(CUPS_SERVER=server, ASAN_OPTIONS="detect_leaks=0")
            os.makedirs(config, mode=0o700)
            with open(os.path.join(config, "settings.json"), "w") as f:
                json.dump({"pair_token": TOKEN, "profiles": {"label": "Zebra"}}, f)
            os.chmod(os.path.join(config, "settings.json"), 0o600)
            agent = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                if agent_child:
                    api = Api(int(agent.stdout.readline().split()[1]))
                else:
                    api = Api(12998)
                    for _ in range(100):
                        try:
                            api.exchange(api.connect(), api.request("GET", "/status"))
                            break
                        except OSError:
                            time.sleep(0.1)
                threading.Thread(target=agent.stdout.read, daemon=True).start()
                sock = api.connect()
                started = time.monotonic()
                refused = 0
                for i in range(count):
                    doc = f"^XA^FO50,50^FDjob {i:04d}^FS^XZ".encode()
                    body = json.dumps({"profile_id": "label", "format": "zpl", "data": base64.b64encode(doc).decode()}).encode()
                    status, _ = api.exchange(sock, api.request("POST", "/print", f"Authorization: Bearer {TOKEN}\r\n"
                                                               "Content-Type: application/json\r\n", body))
                    refused += status != 200
                answered = time.monotonic() - started
                capture = os.path.join(cups_dir, "capture", "Zebra")
                deadline = time.monotonic() + 300
                while time.monotonic() < deadline and len([n for n in os.listdir(capture) if n.endswith(".job")]) < count:
                    time.sleep(0.5)
                printed = time.monotonic() - started
                time.sleep(2)  # anything printed twice would show up now
                jobs = sorted(n for n in os.listdir(capture) if n.endswith(".job"))
                docs = [open(os.path.join(capture, n), "rb").read() for n in jobs]
                expected = [f"^XA^FO50,50^FDjob {i:04d}^FS^XZ".encode() for i in range(count)]
            finally:
                agent.terminate()
                agent.wait(timeout=30)
        finally:
            subprocess.call([cups_script, "stop", cups_dir])
    in_order = docs == expected
    print(f"  {count} requests answered in {answered:.1f} s ({refused} refused); {len(docs)} jobs captured in {printed:.1f} s; "
          f"in order and each once: {in_order}; distinct documents: {len(set(docs))}")
    return refused == 0 and in_order


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-agent")
    parser.add_argument("--agent", help="the real program (print), in a network namespace of its own")
    parser.add_argument("--agent-child", help="or tests' agent_child: the whole Agent without Qt (print)")
    parser.add_argument("--cups-script")
    parser.add_argument("scenarios", nargs="*", default=["idle", "trickle", "pair"])
    args = parser.parse_args()
    if args.agent and "print" in args.scenarios and os.geteuid() == 0 and not os.environ.get("LOAD_PRIVATE_NETWORK"):
        # The real agent listens on its fixed port: a network namespace with only a loopback.
        command = " ".join(["ip link set lo up && exec", sys.executable, "-B"] + [f"'{a}'" for a in sys.argv])
        os.execvpe("unshare", ["unshare", "--net", "--", "sh", "-c", command],
                   dict(os.environ, LOAD_PRIVATE_NETWORK="1"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this side holds 2,000 connections too
    passed = failed = 0
    for name in args.scenarios:
        print(f"{name}:")
        started = time.monotonic()
        if name == "print":
            if os.geteuid() != 0:
                print("  skipped: a private cupsd needs root")
                continue
            ok = scenario_print(args.agent or args.agent_child, args.cups_script, args.agent is None)
        else:
            agent, api = start_test_agent(args.test_agent)
            try:
                ok = {"idle": scenario_idle, "trickle": scenario_trickle, "pair": scenario_pair}[name](api, agent)
                ok = ok and agent.poll() is None
            finally:
                agent.stdin.close()
                agent.wait(timeout=30)
        print(f"  {'ok' if ok else 'FAILED'} in {time.monotonic() - started:.1f} s")
        passed += ok
        failed += not ok
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
