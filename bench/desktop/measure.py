#!/usr/bin/env python3
"""Memory and start-up time of the desktop agent, measured inside an X session with a tray
host (bench/desktop/run.sh starts one). Prints RSS and PSS summed over the agent and every
process under it (the web engine's helpers) idle before any window, with the settings window
shown and after it was closed; and the time from start to the first /status answer for the
desktop and the headless agent, interleaved runs, medians."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request

STATUS = "http://127.0.0.1:12998/status"


def tree(pid):
    """The process and all its descendants."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            with open(f"/proc/{current}/task/{current}/children") as f:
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="pa-bench-desktop-")
    try:
        agent, _ = start(args.binary, home, display=True)
        settle(agent.pid)
        rows = [("idle, before any window", memory(agent.pid))]
        idle_engine = web_engine_mapped(agent.pid)
        open_settings()
        clicked = time.monotonic()
        wait("the settings window", lambda: visible("Print Agent"), 30, 0.01)
        first_show = time.monotonic() - clicked
        settle(agent.pid)
        rows.append(("settings window shown", memory(agent.pid)))
        x("wmctrl", "-c", "Print Agent")
        wait("the window to hide", lambda: not visible("Print Agent"), 10, 0.05)
        settle(agent.pid)
        rows.append(("settings window closed (hidden)", memory(agent.pid)))
        stop(agent)

        headless, _ = start(args.binary, home, display=False)
        settle(headless.pid)
        rows.append(("headless agent, idle", memory(headless.pid)))
        stop(headless)

        print(f"Web engine mapped while idle: {'yes' if idle_engine else 'no'}")
        print(f"First Settings click to a visible window (loads the web engine): {first_show * 1000:.0f} ms\n")
        print("| state | RSS MB | PSS MB | processes |\n|---|---|---|---|")
        for name, (rss, pss, count) in rows:
            print(f"| {name} | {rss / 1024:.1f} | {pss / 1024:.1f} | {count} |")

        times = {"desktop": [], "headless": []}
        for _ in range(args.runs):
            for kind in times:
                agent, elapsed = start(args.binary, home, display=(kind == "desktop"))
                times[kind].append(elapsed * 1000)
                stop(agent)
        print("\n| start to first /status answer | median ms | min | max |\n|---|---|---|---|")
        for kind, values in times.items():
            print(f"| {kind} | {statistics.median(values):.1f} | {min(values):.1f} | {max(values):.1f} |")
        d, h = statistics.median(times["desktop"]), statistics.median(times["headless"])
        print(f"\ndesktop / headless: {d / h:.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
