#!/usr/bin/env python3
"""Faults around a running agent, each scenario bounded in time, all traffic on loopback.

The agent is tests' agent_child: the whole Agent (server, queue worker, poller, log) with a fake
desktop under a folder of its own, its poller pointed at the OMS simulator. Needs root (a private
cupsd, tmpfs mounts).

  cups     the private cupsd stopped in the middle of a run of /print jobs: every job is printed
           once or fails with its text in the log, none twice; the agent goes on, and once cupsd
           is back every new job is printed, in order
  oms      the OMS simulator answers garbage, HTML, 503, 500 with HTML, a poll 40 s late, an
           endless document and a slow one: the 30 s limit ends the late poll and the endless
           download (the job is reported failed), the loop goes on and prints what follows
  logfull  the log folder is a full tmpfs: the agent keeps answering while 300 failing jobs
           have their lines to log, and logs again once there is room
  sigkill  the settings save (tests' settings_saver) killed with SIGKILL 200 times in a loop of
           saves: the file is always whole, the old one or the new one, and the next start
           removes the temporary file a killed save left
  settingsfull  the settings folder a full tmpfs, then read-only: the save fails with its
           text, the old file is intact and alone
  pairingfull  the real program (--program), headless, in a network namespace of its own (it
           listens on its fixed port): paired once from the terminal (--pairing), then its
           settings folder a full tmpfs, then read-only, during a consented pairing: 500, the old
           file intact and alone, the old token still valid; with room again a pairing works

    faults.py --agent-child build/debug/tests/agent_child [--program build/debug/print-agent]
              [cups oms logfull sigkill settingsfull pairingfull]
"""
import argparse
import base64
import glob
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CUPSD = os.path.join(ROOT, "tests", "cups", "private_cupsd.sh")
SIMULATOR = os.path.join(ROOT, "tools", "oms_simulator", "oms_simulator.py")
TOKEN = "6f1c2a4e-8b7d-4e2a-9c3f-1a2b3c4d5e6f"
PRINT_FAILED = "Ошибка при выполнении задачи печати"


def zpl(text):
    return f"^XA^FO50,50^FD{text}^FS^XZ".encode()


class Cupsd:
    def __init__(self, work):
        self.dir = os.path.join(work, "cups")
        os.makedirs(self.dir)
        self.server = None

    def start(self):
        out = subprocess.check_output([CUPSD, "start", self.dir], text=True)
        self.server = out.strip().splitlines()[-1]
        subprocess.check_call([CUPSD, "add-queue", self.dir, "Zebra"])

    def stop(self):
        subprocess.call([CUPSD, "stop", self.dir])

    def captured(self):
        """The documents printed so far, in job order."""
        files = sorted(glob.glob(os.path.join(self.dir, "capture", "Zebra", "*.job")))
        return [open(f, "rb").read() for f in files]

    def set_aside(self, folder):
        """Moves the printed documents out (a restarted cupsd may count its jobs from 1 again)."""
        os.makedirs(folder, exist_ok=True)
        for f in glob.glob(os.path.join(self.dir, "capture", "Zebra", "*.job")):
            shutil.move(f, os.path.join(folder, f"{len(os.listdir(folder)):06d}.job"))


class Agent:
    """agent_child under <work>/agent, with a token and the profile "label" -> Zebra."""

    def __init__(self, binary, work, oms_url, cups_server):
        self.root = os.path.join(work, "agent")
        config = os.path.join(self.root, "config", "app")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump({"pair_token": TOKEN, "profiles": {"label": "Zebra"}}, f)
        os.chmod(os.path.join(config, "settings.json"), 0o600)
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", CUPS_SERVER=cups_server or "/nonexistent/cups.sock")
        self.process = subprocess.Popen([binary, self.root, oms_url], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        line = self.process.stdout.readline().decode()
        if not line.startswith("LISTENING "):
            sys.exit(f"agent_child did not start: {line!r}")
        self.port = int(line.split()[1])
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def request(self, method, path, body=None, timeout=10):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as answer:
                return answer.status
        except urllib.error.HTTPError as error:
            return error.code

    def print(self, document):
        return self.request("POST", "/print", {"profile_id": "label", "format": "zpl",
                                               "data": base64.b64encode(document).decode()})

    def log(self):
        text = ""
        for f in sorted(glob.glob(os.path.join(self.root, "logs", "app", "print-agent.log*"))):
            text += open(f, encoding="utf-8", errors="replace").read()
        return text

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        return terminate(self.process)


def terminate(process):
    """SIGTERM, then SIGKILL after 30 s: the exit status, or "killed"."""
    process.terminate()
    try:
        return process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
        return "killed"


def fill(path):
    """Fills the file system that holds path to its last block."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"x" * 1024)
    except OSError:
        pass
    finally:
        os.close(fd)


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def scenario_cups(binary, work):
    cups = Cupsd(work)
    cups.start()
    agent = Agent(binary, work, "http://127.0.0.1:1", cups.server)
    aside = os.path.join(work, "printed-before")
    try:
        first = [zpl(f"before {i:03d}") for i in range(60)]
        refused = sum(agent.print(doc) != 200 for doc in first)
        # Stopped in the middle of the run: some printed, some in the queue or at lp.
        wait_for(lambda: len(cups.captured()) >= 20, 60)
        cups.stop()
        at_stop = len(cups.captured())
        down = [zpl(f"down {i:03d}") for i in range(10)]
        refused += sum(agent.print(doc) != 200 for doc in down)
        # Every job has ended: printed (cupsd took it before it stopped) or failed with its text.
        settled = wait_for(lambda: agent.log().count(PRINT_FAILED) + len(cups.captured()) >= 70, 120)
        failures = [line for line in agent.log().splitlines() if PRINT_FAILED in line]
        status_while_down = agent.request("GET", "/status")
        cups.set_aside(aside)
        cups.start()
        after = [zpl(f"after {i:03d}") for i in range(20)]
        refused += sum(agent.print(doc) != 200 for doc in after)
        wait_for(lambda: len(cups.captured()) >= 20, 120)
        time.sleep(2)  # anything printed twice would show up now
        before = [open(os.path.join(aside, f), "rb").read() for f in sorted(os.listdir(aside))]
        again = cups.captured()
        alive = agent.alive()
    finally:
        code = agent.stop()
        cups.stop()
    printed = before + [d for d in again if not d.startswith(b"^XA^FO50,50^FDafter")]
    twice = len(printed) != len(set(printed))
    print(f"  60 jobs sent, cupsd stopped once {at_stop} of them were printed;"
          f" 10 more sent while it was down; {refused} refused")
    print(f"  before the restart: {len(printed)} printed, {len(failures)} failed with their text"
          f" ({len(printed) + len(failures)} of 70 accounted for{', settled' if settled else ', NOT settled'});"
          f" printed twice: {twice}; /status while down: {status_while_down}")
    if failures:
        print(f"  e.g. {failures[0][failures[0].find(PRINT_FAILED):][:160]}")
    expected_after = [zpl(f"after {i:03d}") for i in range(20)]
    print(f"  after the restart: {len(again)} of 20 printed, in order and once each: {again == expected_after};"
          f" agent alive: {alive}; stopped with {code}")
    return (refused == 0 and settled and not twice and len(printed) + len(failures) == 70 and
            len(failures) >= 10 and again == expected_after and alive and code == 0 and status_while_down == 200)


def start_simulator(work, script):
    path = os.path.join(work, "script.json")
    with open(path, "w") as f:
        json.dump(script, f)
    port_file = os.path.join(work, "oms.port")
    log = os.path.join(work, "oms.jsonl")
    sim = subprocess.Popen([sys.executable, "-B", SIMULATOR, "--port", "0", "--port-file", port_file,
                            "--script", path, "--log", log, "--quiet", "--web-dir", ""])
    wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10)
    return sim, int(open(port_file).read()), log


def requests_of(log):
    if not os.path.exists(log):
        return []
    return [json.loads(line) for line in open(log, encoding="utf-8") if line.strip()]


def scenario_oms(binary, work):
    cups = Cupsd(work)
    cups.start()
    job = lambda name: {"id": name, "document_url": f"{{base}}/files/{name}.zpl", "printer_profile": "label"}
    script = {
        "token": TOKEN,
        "polls": [
            {"status": 200, "body": "\u0000garbage{{{", "content_type": "application/octet-stream"},
            {"status": 200, "body": "<html><body><h1>502 Bad Gateway</h1></body></html>", "content_type": "text/html"},
            {"status": 503},
            {"status": 500, "body": "<html>Internal error</html>", "content_type": "text/html"},
            {"delay": 40, "jobs": []},
            {"jobs": [job("endless")]},
            {"jobs": [job("slow")]},
        ],
        "pending": [job("final")],
        "documents": {
            "/files/endless.zpl": {"text": "^XA", "endless": True},
            "/files/slow.zpl": {"text": zpl("slow").decode(), "slow": 8},
            "/files/final.zpl": {"text": zpl("final").decode()},
        },
    }
    sim, port, log = start_simulator(work, script)
    agent = Agent(binary, work, f"http://127.0.0.1:{port}", cups.server)
    started = time.monotonic()
    try:
        reported = lambda: {r["body"] and json.loads(r["body"]).get("job_id"): json.loads(r["body"])
                            for r in requests_of(log) if r["path"] == "/api/print-agent/status"}
        done = wait_for(lambda: "final" in reported(), 150)
        took = time.monotonic() - started
        polls_then = sum(r["path"] == "/api/print-agent/poll" for r in requests_of(log))
        time.sleep(3)
        polls_later = sum(r["path"] == "/api/print-agent/poll" for r in requests_of(log))
        reports = reported()
        downloads = {r["path"]: r["time"] for r in requests_of(log) if r["path"].startswith("/files/")}
        printed = cups.captured()
        status = agent.request("GET", "/status")
        alive = agent.alive()
    finally:
        code = agent.stop()
        sim.terminate()
        sim.wait(timeout=10)
        cups.stop()
    endless = reports.get("endless", {})
    # The endless download ends with the 30 s limit: its failure report follows within the limit.
    report_times = {json.loads(r["body"]).get("job_id"): r["time"] for r in requests_of(log)
                    if r["path"] == "/api/print-agent/status"}
    endless_took = report_times.get("endless", 0) - downloads.get("/files/endless.zpl", 0)
    print(f"  garbage, HTML, 503, 500+HTML, a poll 40 s late: the loop went on; the final job reported after {took:.0f} s")
    print(f"  endless document: reported {endless.get('status')!r} after {endless_took:.1f} s"
          f" ({endless.get('error_message', '')[:100]!r})")
    print(f"  slow document: {reports.get('slow', {}).get('status')!r}; final: {reports.get('final', {}).get('status')!r};"
          f" printed at cupsd: {[d.decode() for d in printed]}")
    print(f"  polls went on after the last job: {polls_then} then {polls_later}; /status {status};"
          f" alive {alive}; stopped with {code}")
    return (done and endless.get("status") == "failed" and 29 <= endless_took <= 40 and
            reports.get("slow", {}).get("status") == "printed" and reports.get("final", {}).get("status") == "printed"
            and printed == [zpl("slow"), zpl("final")] and polls_later > polls_then and status == 200
            and alive and code == 0)


def scenario_logfull(binary, work):
    logs = os.path.join(work, "agent", "logs")
    os.makedirs(logs)
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", logs])
    try:
        os.makedirs(os.path.join(logs, "app"))
        filler = os.path.join(logs, "filler")
        fill(filler)
        # No cupsd: every job fails and logs an ERROR line, which can't be written.
        agent = Agent(binary, work, "http://127.0.0.1:1", None)
        try:
            answers = [agent.print(zpl(f"job {i}")) for i in range(300)]
            answers += [agent.request("GET", "/status") for _ in range(300)]
            time.sleep(5)  # the jobs fail meanwhile
            full_log = len(agent.log())
            os.remove(filler)
            more = [agent.print(zpl("more")) for _ in range(5)]
            logged_again = wait_for(lambda: PRINT_FAILED in agent.log(), 20)
            still = agent.request("GET", "/status")
            alive = agent.alive()
        finally:
            code = agent.stop()
    finally:
        subprocess.call(["umount", logs])
    print(f"  log disk full: 300 /print (each job fails and logs) and 300 /status: {answers.count(200)} of 600"
          f" answered 200 (the log held {full_log} bytes); room again: logged again {logged_again},"
          f" /status {still}; alive {alive}; stopped with {code}")
    return (answers.count(200) == 600 and full_log == 0 and more == [200] * 5 and logged_again and still == 200
            and alive and code == 0)


def settings_file(root):
    path = os.path.join(root, "config", "app", "settings.json")
    with open(path, "rb") as f:
        return json.loads(f.read())


def leftovers(root):
    return [n for n in os.listdir(os.path.join(root, "config", "app")) if n != "settings.json"]


def scenario_sigkill(saver, work, rounds=200):
    root = os.path.join(work, "agent")
    subprocess.check_output([saver, root, "first"], env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    previous, whole, saves, temps = "first", 0, 0, 0
    problems = []
    rng = random.Random(12)
    for i in range(rounds):
        process = subprocess.Popen([saver, root, "loop"], stdout=subprocess.PIPE,
                                   env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        time.sleep(rng.uniform(0.05, 0.4))
        process.kill()  # SIGKILL, wherever the save is
        out = process.stdout.read().decode().split()
        process.wait()
        done = [int(n) for n in out[1::2]]
        last = done[-1] if done else None
        saves += len(done)
        allowed = {f"token-{last}", f"token-{last + 1}"} if last is not None else {previous, "token-0"}
        try:
            token = settings_file(root)["pair_token"]
            whole += token in allowed
            if token not in allowed:
                problems.append(f"round {i}: {token!r}, expected one of {sorted(allowed)}")
            previous = token
        except (OSError, ValueError) as error:
            problems.append(f"round {i}: {error}")
        temps = len(leftovers(root))
    print(f"  {rounds} SIGKILLs in a loop of saves ({saves} saves returned): the file was whole, old or new,"
          f" {whole} of {rounds} times; temporary files left behind: {temps}")
    for problem in problems[:5]:
        print(f"  {problem}")
    # Each start clears what the killed saves before it left: only the last kill's file may remain.
    return whole == rounds and temps <= 1


def scenario_settingsfull(saver, work):
    root = os.path.join(work, "agent")
    config = os.path.join(root, "config")
    os.makedirs(config)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", config])
    try:
        first = subprocess.run([saver, root, "old"], capture_output=True, text=True, env=env).stdout.strip()
        before = settings_file(root)
        fill(os.path.join(config, "filler"))
        full = subprocess.run([saver, root, "new"], capture_output=True, text=True, env=env).stdout.strip()
        full_kept = settings_file(root) == before and not leftovers(root)
        os.remove(os.path.join(config, "filler"))
        subprocess.check_call(["mount", "-o", "remount,ro", config])
        readonly = subprocess.run([saver, root, "new"], capture_output=True, text=True, env=env).stdout.strip()
        readonly_kept = settings_file(root) == before and not leftovers(root)
    finally:
        subprocess.call(["umount", config])
    print(f"  folder full: {full!r}; old file whole and alone: {full_kept}")
    print(f"  folder read-only: {readonly!r}; old file whole and alone: {readonly_kept}")
    return (first == "SAVED" and full.startswith("FAILED No space left on device") and full_kept
            and readonly.startswith("FAILED Read-only file system") and readonly_kept)

PORT = 12998  # the real program's fixed port
SAVE_FAILED = {"ok": False, "error": "Internal server error while saving token"}


def in_private_network(binary, program, work):
    """Runs pairingfull again in a network namespace of its own: the real program's port may be
    taken on this machine's loopback."""
    command = ["unshare", "--net", "--", sys.executable, "-B", os.path.abspath(__file__), "--agent-child", binary,
               "--program", program, "--private-network", work, "pairingfull"]
    # A group of its own: a run past its time ends with the agent it started.
    child = subprocess.Popen(command, start_new_session=True)
    try:
        return child.wait(timeout=300) == 0
    except subprocess.TimeoutExpired:
        print("  the scenario did not end within 300 s")
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        return False
    finally:
        for mount in reversed(open("/proc/self/mounts").read().splitlines()):
            if mount.split()[1].startswith(work + os.sep):
                subprocess.call(["umount", "-l", mount.split()[1]])


class RealAgent:
    """The real program, headless, with its per-user folders under <work>/home."""

    def __init__(self, program, work):
        self.program = program
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")  # the control socket, away from any other agent of root
        os.makedirs(runtime, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_STATE_HOME=os.path.join(home, "state"),
                        XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=runtime, NO_COLOR="1",
                        ASAN_OPTIONS="detect_leaks=0", CUPS_SERVER="/nonexistent/cups.sock")
        self.stderr = open(os.path.join(work, "agent.stderr"), "wb")
        self.process = subprocess.Popen([program], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)
        if not wait_for(lambda: self.request("GET", "/status", timeout=2)[0] == 200, 30):
            self.stop()
            raise RuntimeError(f"the agent did not answer on port {PORT}")

    def request(self, method, path, body=None, token=None, timeout=10):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        req = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()
        except OSError as error:
            return None, str(error).encode()

    def pair(self):
        """POST /pair, consented from the terminal: (status, answer, what --pairing printed)."""
        result = {}
        waiting = threading.Thread(target=lambda: result.update(
            answer=self.request("POST", "/pair", {"app_name": "Faults", "lang": "en"}, timeout=60)))
        waiting.start()
        try:
            # --pairing waits for the request to show up, then reads its answer from stdin.
            prompt = subprocess.run([self.program, "--pairing"], input="y\n", capture_output=True, text=True,
                                    env=self.env, timeout=30)
            said = (prompt.stdout.strip().splitlines() or [""])[-1] + prompt.stderr.strip()
        except subprocess.TimeoutExpired:
            said = "--pairing did not end within 30 s"
        waiting.join(70)
        status, body = result.get("answer", (None, b""))
        try:
            body = json.loads(body)
        except ValueError:
            body = body.decode(errors="replace")
        return status, body, said

    def authorized(self, token):
        # /printers may fail without a CUPS server (500); only 401 says the token is refused.
        return self.request("GET", "/printers", token=token)[0] not in (401, None)

    def log(self):
        text = ""
        for f in sorted(glob.glob(os.path.join(self.env["XDG_STATE_HOME"], "*", "logs", "*.log*"))):
            text += open(f, encoding="utf-8", errors="replace").read()
        return text

    def stop(self):
        try:
            return terminate(self.process)
        finally:
            self.stderr.close()


def scenario_pairingfull(program, work):
    agent = RealAgent(program, work)
    folder = None
    mounted = False
    lines, ok = [], True

    def check(label, holds):
        nonlocal ok
        ok = ok and bool(holds)
        return f"{label}: {bool(holds)}"

    try:
        paired_at = time.monotonic()
        status, body, said = agent.pair()
        old = body.get("token") if isinstance(body, dict) else None
        printers = agent.request("GET", "/printers", token=old)[0] if old else None
        lines.append(f"paired: {status}, token {'given' if old else 'MISSING'}; --pairing said {said!r};"
                     f" /printers with it: {printers}; {check('the token valid', old and agent.authorized(old))};"
                     f" {check('a made-up one refused', not agent.authorized(TOKEN))}")
        ok = ok and status == 200
        # The settings folder is the one folder the agent made in the config home.
        config_home = agent.env["XDG_CONFIG_HOME"]
        folder = os.path.join(config_home, os.listdir(config_home)[0])
        settings = os.path.join(folder, "settings.json")
        before = open(settings, "rb").read()
        # A small tmpfs over the folder, the file copied in first; the agent goes on running.
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", folder])
        mounted = True
        with open(os.open(settings, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(before)
        filler = os.path.join(folder, "filler")
        fill(filler)

        def refused_save(what, others):
            nonlocal paired_at
            # Accepted pairing requests are 10 s apart.
            time.sleep(max(0.0, paired_at + 11 - time.monotonic()))
            paired_at = time.monotonic()
            logged = len(agent.log())
            status, body, said = agent.pair()
            new = body.get("token") if isinstance(body, dict) else None
            kept = open(settings, "rb").read() == before
            extra = sorted(set(os.listdir(folder)) - {"settings.json"} - others)
            error = agent.log()[logged:].strip().splitlines()
            error = next((line for line in error if "Failed to save settings" in line), "NOT LOGGED")
            lines.append(f"{what}: {status} {json.dumps(body, ensure_ascii=False)}; --pairing said {said!r}")
            lines.append(f"  {check('old file byte for byte', kept)}; files left beside it: {extra};"
                         f" {check('old token still valid', agent.authorized(old))}; new token given: {bool(new)}"
                         f"{'; ' + check('new one refused', not agent.authorized(new)) if new else ''}")
            lines.append(f"  log: {error[error.find('Failed'):][:140]}")
            return status == 500 and body == SAVE_FAILED and kept and not extra

        ok = refused_save("folder full", {"filler"}) and ok
        os.remove(filler)
        subprocess.check_call(["mount", "-o", "remount,ro", folder])
        ok = refused_save("folder read-only", set()) and ok
        # With room again the same agent pairs and the new token replaces the old one.
        subprocess.check_call(["mount", "-o", "remount,rw", folder])
        time.sleep(max(0.0, paired_at + 11 - time.monotonic()))
        status, body, said = agent.pair()
        new = body.get("token") if isinstance(body, dict) else None
        saved = json.loads(open(settings, "rb").read()).get("pair_token")
        lines.append(f"room again: {status}; {check('new token valid', new and agent.authorized(new))};"
                     f" {check('old one refused', not agent.authorized(old))};"
                     f" {check('the file holds the new one', new and saved == new)}")
        ok = ok and status == 200
        alive = agent.process.poll() is None
        lines.append(check("agent alive", alive))
    finally:
        code = agent.stop()
        if mounted and subprocess.call(["umount", folder]) != 0:
            subprocess.call(["umount", "-l", folder])
        for line in lines:
            print(f"  {line}", flush=True)
    print(f"  stopped with {code}")
    return ok and code == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent-child", required=True)
    parser.add_argument("--settings-saver", help="default: settings_saver beside agent_child")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "debug", "print-agent"),
                        help="the real program (pairingfull)")
    parser.add_argument("--private-network", metavar="WORK", help=argparse.SUPPRESS)
    parser.add_argument("scenarios", nargs="*",
                        default=["cups", "oms", "logfull", "sigkill", "settingsfull", "pairingfull"])
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("faults.py needs root (a private cupsd, tmpfs mounts)")
    program = os.path.abspath(args.program)
    if args.private_network:
        # Inside `unshare --net`: only a loopback, which starts down.
        subprocess.check_call(["ip", "link", "set", "lo", "up"])
        return 0 if scenario_pairingfull(program, args.private_network) else 1
    binary = os.path.abspath(args.agent_child)
    saver = os.path.abspath(args.settings_saver or os.path.join(os.path.dirname(binary), "settings_saver"))
    passed = failed = 0
    for name in args.scenarios:
        print(f"{name}:", flush=True)
        started = time.monotonic()
        work = tempfile.mkdtemp(prefix=f"faults-{name}-")
        os.chmod(work, 0o755)  # cupsd's backends run as lp
        try:
            if name == "pairingfull":
                ok = in_private_network(binary, program, work)
            elif name in ("sigkill", "settingsfull"):
                ok = {"sigkill": scenario_sigkill, "settingsfull": scenario_settingsfull}[name](saver, work)
            else:
                ok = {"cups": scenario_cups, "oms": scenario_oms, "logfull": scenario_logfull}[name](binary, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"  {'ok' if ok else 'FAILED'} in {time.monotonic() - started:.1f} s", flush=True)
        passed += ok
        failed += not ok
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
