#!/usr/bin/env python3
"""Hostile HTTP against the running agent, as a table.

Starts the test agent (the real server and queue worker, a fake shell, fake lp and lpstat, a
known token) on a free loopback port, sends each case on a connection of its own and checks what comes back: every case gets a
4xx answer or a closed connection, never more answers than requests it plainly sent (nothing
smuggled), and a watcher client asking /status all along is never refused nor kept waiting.
Cases that stall are run side by side and must be closed by the server's read and idle limits.
Bounded: every read has a deadline and the whole run ends within a few minutes.

    hostile_http.py --agent build/debug/tests/browser_test_agent
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

PORT = 0  # set once the agent listens
TOKEN = "6f1c2a4e-8b7d-4e2a-9c3f-1a2b3c4d5e6f"
AUTH = f"Authorization: Bearer {TOKEN}\r\n"
JSON_CT = "Content-Type: application/json\r\n"
# The server's limits (connection defences), with a margin for a loaded machine.
HEADER_LIMIT, BODY_LIMIT, IDLE_LIMIT = 10, 30, 30
MARGIN = 10


def req(method, path, headers="", body=b"", version="1.1", host=None):
    host = HOST if host is None else host
    head = f"{method} {path} HTTP/{version}\r\n{host}{headers}\r\n".encode("latin-1")
    return head + (body if isinstance(body, bytes) else body.encode("latin-1"))


def post(path, headers, body, auth=True):
    body = body if isinstance(body, bytes) else body.encode("latin-1")
    extra = (AUTH if auth else "") + JSON_CT + headers
    return req("POST", path, extra, body)


def cl(body):
    return f"Content-Length: {len(body)}\r\n"


def build_cases():
    """The table; built once the port is known."""
    global STATUS, CASES, STALLS
    STATUS = req("GET", "/status")
    HIDDEN = STATUS  # a second request hidden in a body: an answer to it means it was smuggled

    # name, what is sent (bytes, or a list of bytes and pauses in seconds), expectation:
    #   "4xx"        every answer is a 4xx (at least one), at most `answers` of them
    #   403 / 400 …  exactly that status, once
    #   "closed"     the server closes within `within` seconds, having answered nothing but 4xx
    deep = 100_000
    CASES = [
        # Host values that are not the agent's own (DNS rebinding and look-alikes).
        ("host: foreign name", req("GET", "/status", host="Host: evil.example\r\n"), 403),
        ("host: look-alike suffix", req("GET", "/status", host=f"Host: 127.0.0.1:{PORT}.evil.example\r\n"), 403),
        ("host: without port", req("GET", "/status", host="Host: 127.0.0.1\r\n"), 403),
        ("host: other port", req("GET", "/status", host="Host: localhost:80\r\n"), 403),
        ("host: trailing dot", req("GET", "/status", host=f"Host: localhost.:{PORT}\r\n"), 403),
        ("host: user info", req("GET", "/status", host=f"Host: evil@127.0.0.1:{PORT}\r\n"), "4xx"),
        ("host: IPv6 loopback", req("GET", "/status", host=f"Host: [::1]:{PORT}\r\n"), 403),
        ("host: port with leading zero", req("GET", "/status", host=f"Host: 127.0.0.1:0{PORT}\r\n"), 403),
        ("host: empty value", req("GET", "/status", host="Host: \r\n"), 403),
        ("host: own then foreign", req("GET", "/status", host=HOST + "Host: evil.example\r\n"), "4xx"),
        ("host: foreign then own", req("GET", "/status", host="Host: evil.example\r\n" + HOST), "4xx"),
        ("host: NUL inside", req("GET", "/status", host=f"Host: 127.0.0.1:{PORT}\x00.evil\r\n"), "4xx"),
        ("host: absolute-form target elsewhere", req("GET", "http://evil.example/status", host=HOST), "4xx"),
        ("host: foreign on a preflight-less print", post("/print", cl("{}") + "Host: evil.example\r\n", "{}"), "4xx"),
        # Content-Length / Transfer-Encoding conflicts and duplicates, each hiding a second request.
        ("CL and TE: chunked", post("/pair", "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + HIDDEN, auth=False), "4xx"),
        ("TE chunked then CL", post("/pair", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n" + HIDDEN, auth=False), "4xx"),
        ("CL twice, different", post("/pair", "Content-Length: 2\r\nContent-Length: 40\r\n", b"{}" + HIDDEN, auth=False), "4xx"),
        ("CL twice, same", post("/print", "Content-Length: 2\r\nContent-Length: 2\r\n", b"[]", auth=False), "4xx"),
        # Identical lengths are one length (RFC 9110): what follows is a pipelined request.
        ("CL as a list of one value", post("/print", "Content-Length: 2, 2\r\n", b"[]" + HIDDEN), [422, 200]),
        ("CL with plus sign", post("/print", "Content-Length: +2\r\n", b"[]" + HIDDEN), "4xx"),
        ("CL negative", post("/print", "Content-Length: -1\r\n", b"[]" + HIDDEN), "4xx"),
        ("CL hexadecimal", post("/print", "Content-Length: 0x2\r\n", b"[]" + HIDDEN), "4xx"),
        ("CL overflowing 64 bits", post("/print", "Content-Length: 99999999999999999999999\r\n", b"[]" + HIDDEN), "4xx"),
        ("CL with inner space", post("/print", "Content-Length: 1 2\r\n", b"[]" + HIDDEN), "4xx"),
        ("TE identity with CL", post("/print", "Transfer-Encoding: identity\r\nContent-Length: 2\r\n", b"[]" + HIDDEN), "4xx"),
        ("TE chunked not last", post("/print", "Transfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n" + HIDDEN), "4xx"),
        ("TE unknown coding", post("/print", "Transfer-Encoding: xchunked\r\n", b"0\r\n\r\n" + HIDDEN), "4xx"),
        ("TE chunked twice", post("/pair", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"2\r\n{}\r\n0\r\n\r\n" + HIDDEN, auth=False), "4xx"),
        ("TE in HTTP/1.0", req("POST", "/pair", JSON_CT + "Transfer-Encoding: chunked\r\n", b"0\r\n\r\n" + HIDDEN, version="1.0"), "4xx"),
        ("TE folded onto a second line", post("/pair", "Transfer-Encoding:\r\n chunked\r\nContent-Length: 2\r\n", b"{}" + HIDDEN, auth=False), "4xx"),
        ("TE with space before colon", post("/pair", "Transfer-Encoding : chunked\r\nContent-Length: 2\r\n", b"{}" + HIDDEN, auth=False), "4xx"),
        # Chunked framing that does not add up.
        ("chunk size not hex", post("/print", "Transfer-Encoding: chunked\r\n", b"zz\r\n{}\r\n0\r\n\r\n" + HIDDEN), "4xx"),
        ("chunk size overflowing", post("/print", "Transfer-Encoding: chunked\r\n", b"fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n" + HIDDEN), "4xx"),
        ("chunk size negative", post("/print", "Transfer-Encoding: chunked\r\n", b"-2\r\n{}\r\n0\r\n\r\n" + HIDDEN), "4xx"),
        ("chunk data longer than its size", post("/print", "Transfer-Encoding: chunked\r\n", b"2\r\n[]XX\r\n0\r\n\r\n" + HIDDEN), "4xx"),
        ("chunk extension with control byte", post("/print", "Transfer-Encoding: chunked\r\n", b"2;\x01\r\n[]\r\n0\r\n\r\n" + HIDDEN), "4xx"),
        ("chunk lines ended by bare LF", post("/print", "Transfer-Encoding: chunked\r\n", b"2\n[]\n0\n\n" + HIDDEN), "4xx"),
        ("trailer that is not a header", post("/print", "Transfer-Encoding: chunked\r\n", b"2\r\n[]\r\n0\r\nnot a header\r\n\r\n" + HIDDEN), "4xx"),
        ("chunked body cut by close", [post("/print", "Transfer-Encoding: chunked\r\n", b"5\r\n[]"), None], "closed"),
        # Huge headers.
        ("one 70 KB header", req("GET", "/status", "X-Big: " + "a" * 70_000 + "\r\n"), 431),
        ("40,000 small headers", req("GET", "/status", "X-Filler: yyyyyyyy\r\n" * 40_000), 431),
        ("100 KB request target", req("GET", "/status?" + "a" * 100_000), "4xx"),
        # Two reads of 60 KB of short lines: the limit counts the whole header, not each read.
        ("120 KB of short header lines in two reads", [b"GET /status HTTP/1.1\r\n" + HOST.encode()
         + b"X-A: b\r\n" * 7_500, 0.3, b"X-A: b\r\n" * 7_500 + b"\r\n"], 431),
        ("70 KB of header, never ended", b"GET /status HTTP/1.1\r\n" + HOST.encode() + b"X: " + b"a" * 70_000, 431),
        # CR, LF and NUL inside header values; malformed header lines.
        ("bare CR in a value", req("GET", "/status", "X-A: a\rX-B: b\r\n"), "4xx"),
        ("NUL in a value", req("GET", "/status", "X-A: a\x00b\r\n"), "4xx"),
        ("NUL in Authorization", req("GET", "/printers", f"Authorization: Bearer {TOKEN}\x00\r\n"), "4xx"),
        ("bare LF smuggling a header", req("GET", "/printers", "X-A: a\nAuthorization: Bearer " + TOKEN + "\r\n"), "4xx"),
        ("obs-fold continuation", req("GET", "/printers", "X-A: a\r\n " + AUTH), "4xx"),
        ("space inside a header name", req("GET", "/printers", "Author ization: Bearer " + TOKEN + "\r\n"), "4xx"),
        ("header line without colon", req("GET", "/printers", "no colon here\r\n" + AUTH), "4xx"),
        ("CR/LF in the request target", b"GET /status\rX HTTP/1.1\r\n" + HOST.encode() + b"\r\n", "4xx"),
        ("LF-only request line and headers", b"POST /pair HTTP/1.1\n" + HOST.encode().replace(b"\r", b"") + b"\n", "4xx"),
        ("garbage request line", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)), "4xx"),
        # Invalid UTF-8 where text is expected.
        ("app name not UTF-8", post("/pair", cl(b'{"app_name":"\xff"}'), b'{"app_name":"\xff"}', auth=False), 400),
        ("overlong UTF-8 in app name", post("/pair", cl(b'{"app_name":"\xc0\xaf"}'), b'{"app_name":"\xc0\xaf"}', auth=False), 400),
        ("UTF-8 encoded surrogate", post("/pair", cl(b'{"app_name":"\xed\xa0\x80"}'), b'{"app_name":"\xed\xa0\x80"}', auth=False), 400),
        ("print data not UTF-8", post("/print", cl(b'{"profile_id":"x","format":"zpl","data":"\xfe"}'), b'{"profile_id":"x","format":"zpl","data":"\xfe"}'), 400),
        ("token not UTF-8", req("GET", "/printers", "Authorization: Bearer \xff\xfe\r\n"), 401),
        ("Origin not UTF-8", req("GET", "/printers", "Origin: https://\xffoms.example\r\n"), 401),
        ("path not UTF-8", req("GET", "/stat\xffus"), 401),
        # 100,000-deep JSON.
        ("100,000 open arrays to /pair", post("/pair", cl("[" * deep), "[" * deep, auth=False), 400),
        ("100,000-deep valid JSON to /pair", post("/pair", cl("[" * deep + "]" * deep), "[" * deep + "]" * deep, auth=False), 400),
        ("100,000 nested objects to /print", post("/print", cl('{"a":' * deep), '{"a":' * deep), 400),
    ]

    # Cases that stall: each must be closed by the server within its limit (plus a margin).
    STALLS = [
        ("connect and say nothing", [], IDLE_LIMIT, []),
        ("idle after one answer", [STATUS], IDLE_LIMIT, [200]),
        ("header half sent, then silence", [b"GET /status HTTP/1.1\r\nHost: 127.0"], HEADER_LIMIT, []),
        ("header trickled a byte a second", [b"GET /status HTTP/1.1\r\n"] + [x for _ in range(HEADER_LIMIT + MARGIN + 5) for x in (1.0, b"X")], HEADER_LIMIT, []),
        ("body 10 of 100 bytes, then silence", [post("/print", "Content-Length: 100\r\n", b'{"profile_"')], BODY_LIMIT, []),
        ("chunked body stalls mid-chunk", [post("/print", "Transfer-Encoding: chunked\r\n", b"40\r\n{\"profile_id\"")], BODY_LIMIT, []),
        ("Expect: 100-continue, body never sent", [post("/print", "Content-Length: 20\r\nExpect: 100-continue\r\n", b"")], BODY_LIMIT, []),
        ("too large a body trickled", [post("/print", "Content-Length: 3000000\r\n", b"[")] + [x for _ in range(BODY_LIMIT + MARGIN + 5) for x in (1.0, b"a" * 100)], BODY_LIMIT, []),
    ]


def parse_answers(data):
    """Statuses of the HTTP/1.1 answers in data, in order (bodies skipped by Content-Length)."""
    statuses = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0 or not data.startswith(b"HTTP/1.1 "):
            raise ValueError(f"not an HTTP answer: {data[:80]!r}")
        head = data[:end].decode("latin-1").split("\r\n")
        status = int(head[0].split(" ")[1])
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        data = data[end + 4 + length:]
        if status != 100:
            statuses.append(status)
    return statuses


def exchange(parts, read_for=3.0, deadline=None):
    """Sends the parts (pauses between them) and reads until the server closes or `read_for`
    seconds pass without a byte. Returns (bytes received, closed by the server, seconds)."""
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    received, closed = b"", False
    try:
        for part in parts:
            if part is None:  # our side is done sending
                sock.shutdown(socket.SHUT_WR)
                continue
            if isinstance(part, (int, float)):
                # A pause: the server may close meanwhile, which ends the case.
                sock.settimeout(part)
                try:
                    chunk = sock.recv(65536)
                    if not chunk:
                        closed = True
                        break
                    received += chunk
                except socket.timeout:
                    pass
                continue
            try:
                sock.sendall(part)
            except (BrokenPipeError, ConnectionResetError):
                break
        while not closed:
            sock.settimeout(read_for)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            received += chunk
            if deadline and time.monotonic() - started > deadline:
                break
    except ConnectionResetError:
        closed = True
    finally:
        sock.close()
    return received, closed, time.monotonic() - started


def judge(expect, received, closed):
    try:
        statuses = parse_answers(received)
    except ValueError as error:
        return str(error), []
    if len(statuses) > 1 and not isinstance(expect, list):
        return f"{len(statuses)} answers: something was smuggled ({statuses})", statuses
    if isinstance(expect, list):
        return (None if statuses == expect else f"expected {expect}"), statuses
    if isinstance(expect, int):
        return (None if statuses == [expect] else f"expected {expect}"), statuses
    if any(not 400 <= s < 500 for s in statuses):
        return "an answer that is not a 4xx", statuses
    if expect == "4xx" and not statuses and not closed:
        return "no answer and still open", statuses
    if expect == "closed" and not closed:
        return "still open", statuses
    return None, statuses


class Watcher(threading.Thread):
    """A well-behaved client: GET /status on one keep-alive connection every 20 ms."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.latencies, self.failures = [], []

    def run(self):
        sock = None
        while not self.stop.is_set():
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                t0 = time.monotonic()
                sock.sendall(STATUS)
                data = b""
                while b'"authorized":true}' not in data:
                    chunk = sock.recv(4096)
                    if not chunk:
                        raise ConnectionError("closed")
                    data += chunk
                self.latencies.append(time.monotonic() - t0)
            except (OSError, ConnectionError) as error:
                # The idle limit may close the connection between two requests: reconnect once.
                if sock is not None and str(error) == "closed":
                    sock.close()
                    sock = None
                    continue
                self.failures.append(f"{type(error).__name__}: {error}")
                if sock:
                    sock.close()
                sock = None
            time.sleep(0.02)
        if sock:
            sock.close()


def start_agent(binary):
    global PORT, HOST
    agent = subprocess.Popen([binary, "0", TOKEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    line = agent.stdout.readline().decode()
    if not line.startswith("LISTENING "):
        agent.kill()
        sys.exit(f"the test agent did not start: {line!r} {agent.stderr.read().decode()[-2000:]}")
    PORT = int(line.split()[1])
    HOST = f"Host: 127.0.0.1:{PORT}\r\n"
    # Its standard error is read on a thread so that it never blocks on a full pipe.
    agent.errors = []
    threading.Thread(target=lambda: agent.errors.append(agent.stderr.read().decode(errors="replace")),
                     daemon=True).start()
    threading.Thread(target=lambda: agent.stdout.read(), daemon=True).start()
    return agent


def run_table():
    """Runs every case and stall; returns the number that failed."""
    failed = 0
    stall_results = {}

    def stall(name, parts, limit, answers):
        stall_results[name] = (limit, exchange(parts, read_for=limit + MARGIN, deadline=limit + MARGIN))

    # The stalls run beside the table, each on a thread of its own.
    threads = [threading.Thread(target=stall, args=case, daemon=True) for case in STALLS]
    for t in threads:
        t.start()
    for name, parts, expect in CASES:
        received, closed, _ = exchange(parts if isinstance(parts, list) else [parts])
        problem, statuses = judge(expect, received, closed)
        print(f"{'ok  ' if problem is None else 'FAIL'} {name:45} answers {','.join(map(str, statuses)) or '-':9} "
              f"{'closed' if closed else 'open'}" + (f"  <- {problem}" if problem else ""))
        failed += problem is not None
    for t in threads:
        t.join(timeout=IDLE_LIMIT + BODY_LIMIT + 3 * MARGIN)
    for name, _, _, answers in STALLS:
        limit, (received, closed, took) = stall_results.get(name, (0, (b"", False, 0)))
        problem, statuses = judge(answers, received, closed)
        if problem is None and not closed:
            problem = "still open"
        if problem is None and took > limit + MARGIN:
            problem = f"closed after {took:.1f} s, limit {limit} s"
        print(f"{'ok  ' if problem is None else 'FAIL'} {name:45} answers {','.join(map(str, statuses)) or '-':9} "
              f"{'closed' if closed else 'open'} after {took:.1f} s" + (f"  <- {problem}" if problem else ""))
        failed += problem is not None
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    args = parser.parse_args()
    agent = start_agent(args.agent)
    build_cases()
    watcher = Watcher()
    watcher.start()
    try:
        failed = run_table()
    finally:
        watcher.stop.set()
        watcher.join(timeout=10)
        alive = agent.poll() is None
        agent.stdin.close()  # the test agent ends when its standard input closes
        try:
            code = agent.wait(timeout=15)
        except subprocess.TimeoutExpired:
            agent.kill()
            code = "killed"
        time.sleep(0.2)
    stderr = "".join(agent.errors)
    lat = sorted(watcher.latencies) or [float("nan")]
    print(f"watcher: {len(watcher.latencies)} /status answers, median {statistics.median(lat) * 1000:.1f} ms, "
          f"p99 {lat[max(0, int(len(lat) * 0.99) - 1)] * 1000:.1f} ms, max {lat[-1] * 1000:.1f} ms, "
          f"{len(watcher.failures)} failures")
    problems = []
    if watcher.failures:
        problems.append(f"the watcher was refused: {watcher.failures[:5]}")
    if not alive or "ERROR: AddressSanitizer" in stderr or "runtime error:" in stderr:
        problems.append("the agent died or a sanitizer reported:\n" + stderr[-4000:])
    if code != 0:
        problems.append(f"the agent's exit status: {code}")
    for problem in problems:
        print("FAIL", problem)
    total = len(CASES) + len(STALLS) + 1
    failed += 1 if problems else 0
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
