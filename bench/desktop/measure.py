#!/usr/bin/env python3
"""Memory of the desktop agent through a session, measured inside an X session with a tray host
(bench/desktop/run.sh starts one), for one agent or two side by side in the same run (--baseline):
RSS and PSS summed over the agent and every process under it, idle before any window, with the
settings window shown, a while after it was hidden, with a pairing dialog shown and a while
after it was answered; the headless agent idle. Then the time from a Settings click to a
visible window with nothing of the windows running yet (cold), and open / hide / wait rounds of
the measured agent with a short idle grace for its window process."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

STATUS = "http://127.0.0.1:12998/status"


def tree(pid):
    """The process and all its descendants."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        # Children are listed per thread: the window process is started by one of the agent's.
        try:
            tasks = os.listdir(f"/proc/{current}/task")
        except OSError:
            tasks = []
        for task in tasks:
            try:
                with open(f"/proc/{current}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
            except OSError:
                pass
    return found


def memory(pid):
    """(rss_kb, pss_kb, process count) over the tree."""
    rss = pss = count = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            count += 1
        except OSError:
            pass
    return rss, pss, count


def web_engine_mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return any("libQt6WebEngineCore" in line for line in f)


def answers():
    try:
        with urllib.request.urlopen(STATUS, timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def wait(what, check, timeout=30.0, interval=0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(interval)
    raise SystemExit(f"timed out waiting for {what}")


def x(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def environment(home, display):
    env = {
        "PATH": os.environ["PATH"],
        "HOME": home,
        "XDG_CONFIG_HOME": f"{home}/config",
        "XDG_CACHE_HOME": f"{home}/cache",
        "XDG_STATE_HOME": f"{home}/state",
        "XDG_DATA_HOME": f"{home}/data",
        "XDG_RUNTIME_DIR": f"{home}/run",
        "LANG": "en_US.UTF-8",
    }
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    if display:
        env["DISPLAY"] = os.environ["DISPLAY"]
    if "PRINT_AGENT_UI_IDLE_MS" in os.environ:
        env["PRINT_AGENT_UI_IDLE_MS"] = os.environ["PRINT_AGENT_UI_IDLE_MS"]
    return env


def start(binary, home, display):
    begun = time.monotonic()
    agent = subprocess.Popen([binary], env=environment(home, display),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait("/status", answers)
    return agent, time.monotonic() - begun


def stop(agent):
    agent.send_signal(signal.SIGTERM)
    agent.wait(timeout=10)


def visible(title):
    ids = x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split()
    return ids


def settle(pid, seconds=3.0):
    """Waits until the tree's memory holds still for a moment (the page done loading)."""
    last, still_since = None, time.monotonic()
    end = time.monotonic() + 30
    while time.monotonic() < end:
        now = memory(pid)[0]
        if last is None or abs(now - last) > 512:
            last, still_since = now, time.monotonic()
        elif time.monotonic() - still_since >= seconds:
            return
        time.sleep(0.25)


def open_settings():
    """Clicks the tray icon, then the menu's first item (Settings); returns once clicked."""
    panel = x("xdotool", "search", "--classname", "panel").split()[0]
    geometry = dict(line.split("=") for line in x("xdotool", "getwindowgeometry", "--shell", panel).split())
    px, py = int(geometry["X"]) + int(geometry["WIDTH"]) - 12, int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2
    x("xdotool", "mousemove", str(px), str(py), "click", "1")
    # The menu pops up below the icon as the agent's widest window; Settings is its first row.
    def menu():
        for window in x("xdotool", "search", "--onlyvisible", "--class", "norva-print-agent").split():
            g = dict(line.split("=") for line in x("xdotool", "getwindowgeometry", "--shell", window).split())
            if int(g["WIDTH"]) > 60:
                return g
        return None
    g = wait("the tray menu", menu, 10, 0.05)
    x("xdotool", "mousemove", str(int(g["X"]) + int(g["WIDTH"]) // 2), str(int(g["Y"]) + 14), "click", "1")


def pair_request(results):
    """POST /pair in the background; its status lands in results."""
    import json
    import threading

    def send():
        request = urllib.request.Request(
            STATUS.replace("/status", "/pair"), method="POST",
            data=json.dumps({"app_name": "Bench shop", "lang": "en"}).encode(),
            headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=90) as r:
                results.append(r.status)
        except urllib.error.HTTPError as e:
            results.append(e.code)
        except OSError as e:
            results.append(str(e))

    thread = threading.Thread(target=send)
    thread.start()
    return thread


def ui_processes(pid):
    found = []
    for p in tree(pid)[1:]:
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == "print-agent-ui":
                    found.append(p)
        except OSError:  # ended meanwhile
            pass
    return found


def timed_show():
    """Settings from the tray menu; seconds from the click to a visible window."""
    open_settings()
    clicked = time.monotonic()
    wait("the settings window", lambda: visible("Print Agent"), 60, 0.01)
    return time.monotonic() - clicked


def hide_settings():
    x("wmctrl", "-c", "Print Agent")
    wait("the window to hide", lambda: not visible("Print Agent"), 10, 0.05)


def lifecycle(binary, home, after_hide):
    """Memory rows through one session: idle, shown, hidden and waited, a pairing dialog."""
    agent, _ = start(binary, home, display=True)
    settle(agent.pid)
    rows = {"idle, before any window": memory(agent.pid)}
    engine_idle = web_engine_mapped(agent.pid)
    cold = timed_show()
    settle(agent.pid)
    rows["settings window shown"] = memory(agent.pid)
    hide_settings()
    warm = timed_show()
    hide_settings()
    time.sleep(after_hide)
    rows[f"{after_hide:.0f} s after the window was hidden"] = memory(agent.pid)
    statuses = []
    thread = pair_request(statuses)
    wait("the pairing dialog", lambda: visible("Access Request"), 60, 0.05)
    settle(agent.pid)
    rows["pairing dialog shown"] = memory(agent.pid)
    subprocess.run([binary, "--pairing"], input="n\n", text=True, capture_output=True,
                   env=environment(home, display=False), timeout=30)
    thread.join()
    wait("the dialog to close", lambda: not visible("Access Request"), 10, 0.05)
    time.sleep(after_hide)
    rows[f"{after_hide:.0f} s after the pairing dialog"] = memory(agent.pid)
    stop(agent)
    headless, _ = start(binary, home, display=False)
    settle(headless.pid)
    rows["headless agent, idle"] = memory(headless.pid)
    qt_headless = any("libQt6" in line for line in open(f"/proc/{headless.pid}/maps"))
    stop(headless)
    return rows, {"cold": cold, "warm": warm, "engine_idle": engine_idle,
                  "qt_headless": qt_headless, "pair": statuses}


def rounds(binary, home, count, grace_ms):
    """Open, hide, wait for the window process to end; the tree's memory now and then."""
    env_grace = os.environ.get("PRINT_AGENT_UI_IDLE_MS")
    os.environ["PRINT_AGENT_UI_IDLE_MS"] = str(grace_ms)
    agent, _ = start(binary, home, display=True)
    settle(agent.pid)
    yield 0, memory(agent.pid)
    for n in range(1, count + 1):
        timed_show()
        hide_settings()
        wait("the window process to end", lambda: not ui_processes(agent.pid), grace_ms / 1000 + 30, 0.1)
        if n == 1 or n % 10 == 0:
            settle(agent.pid, 1.0)
            yield n, memory(agent.pid)
    stop(agent)
    if env_grace is None:
        del os.environ["PRINT_AGENT_UI_IDLE_MS"]


def mb(kb):
    return f"{kb / 1024:.1f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", help="the agent to measure")
    parser.add_argument("--baseline", help="the agent to measure beside it, in the same run")
    parser.add_argument("--after-hide", type=float, default=75.0, help="seconds to wait after a window")
    parser.add_argument("--shows", type=int, default=3, help="cold first shows per agent")
    parser.add_argument("--rounds", type=int, default=50, help="open / hide / wait rounds")
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="pa-bench-desktop-")
    programs = {"after": args.binary}
    if args.baseline:
        programs = {"before": args.baseline, **programs}
    names = list(programs)
    try:
        results = {name: lifecycle(path, home, args.after_hide) for name, path in programs.items()}
        print("| state | " + " | ".join(f"{n} RSS MB | {n} PSS MB | {n} procs" for n in names) + " |")
        print("|---|" + "---|---|---|" * len(names))
        for state in results[names[-1]][0]:
            cells = []
            for n in names:
                rss, pss, count = results[n][0].get(state, (0, 0, 0))
                cells.append(f"{mb(rss)} | {mb(pss)} | {count}")
            print(f"| {state} | " + " | ".join(cells) + " |")
        print()
        for n in names:
            facts = results[n][1]
            print(f"{n}: web engine mapped while idle: {'yes' if facts['engine_idle'] else 'no'}; "
                  f"Qt mapped by the headless agent: {'yes' if facts['qt_headless'] else 'no'}; "
                  f"pairing answered {facts['pair']}; first show {facts['cold'] * 1000:.0f} ms, "
                  f"warm show {facts['warm'] * 1000:.0f} ms", flush=True)

        shows = {name: [] for name in programs}
        for _ in range(args.shows):
            for name, path in programs.items():
                agent, _ = start(path, home, display=True)
                settle(agent.pid, 1.0)
                shows[name].append(timed_show())
                stop(agent)
        print("\n| first Settings click to a visible window, cold | " +
              " | ".join(f"{n} median ms | {n} runs" for n in names) + " |")
        print("|---|" + "---|---|" * len(names))
        print("| | " + " | ".join(
            f"{statistics.median(shows[n]) * 1000:.0f} | " + ", ".join(f"{v * 1000:.0f}" for v in shows[n])
            for n in names) + " |")
        if args.baseline:
            ratio = statistics.median(shows["after"]) / statistics.median(shows["before"])
            print(f"\ncold first show, after / before: {ratio:.2f}", flush=True)

        if args.rounds:
            print("\n| round (open, hide, window process ended) | RSS MB | PSS MB | procs |\n|---|---|---|---|",
                  flush=True)
            for n, (rss, pss, count) in rounds(args.binary, home, args.rounds, 2000):
                print(f"| {n} | {mb(rss)} | {mb(pss)} | {count} |", flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
