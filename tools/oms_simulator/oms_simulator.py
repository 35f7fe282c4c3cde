#!/usr/bin/env python3
"""A stand-in for the OMS cloud service, for tests and for trying the agent by hand.

Serves GET /api/print-agent/poll, POST /api/print-agent/status and documents on loopback
(HTTP, or HTTPS with a self-signed certificate it makes with the openssl command), and records
every request. Python standard library only. See README.md beside this file.
"""

import argparse
import base64
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

POLL_PATH = "/api/print-agent/poll"
# The agent's pages (web/ in the repository), so that test_oms.html can be opened from an origin
# the agent's local API admits: http://localhost:<port>/test_oms.html.
WEB_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web"))
WEB_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
             ".css": "text/css; charset=utf-8"}
STATUS_PATH = "/api/print-agent/status"
# A held status report is answered after this many seconds at the latest, well inside the
# agent's 30 s request limit, so a forgotten release never turns into a timeout.
HOLD_LIMIT_SECONDS = 20
# An endless document stops after this long even if the client keeps reading.
ENDLESS_LIMIT_SECONDS = 120


class State:
    """Everything the handlers share, behind one lock."""

    def __init__(self, base_url):
        self.lock = threading.Lock()
        self.base_url = base_url
        self.polls = []  # scripted poll answers, one used per poll
        self.pending = []  # jobs listed once the script is used up, until a status names them
        self.documents = {}  # path -> {"file"|"text"|"base64"|"status"}
        self.hold = set()  # status values whose reports wait for /__release
        self.status_reply = 200
        self.token = None  # when set, other bearer tokens get 401
        self.requests = []
        self.release_event = threading.Event()
        self.log_file = None

    def load_script(self, script):
        with self.lock:
            self.polls = list(script.get("polls", []))
            self.pending = list(script.get("pending", []))
            self.documents = dict(script.get("documents", {}))
            self.hold = set(script.get("hold", []))
            self.status_reply = int(script.get("status_reply", 200))
            if "token" in script:
                self.token = script["token"]
            self.release_event = threading.Event()

    def expand(self, job):
        job = dict(job)
        url = job.get("document_url")
        if isinstance(url, str):
            job["document_url"] = url.replace("{base}", self.base_url)
        return job

    def next_poll(self):
        with self.lock:
            if self.polls:
                answer = self.polls.pop(0)
            else:
                answer = {"jobs": self.pending}
            if "jobs" in answer:
                answer = dict(answer)
                answer["jobs"] = [self.expand(j) for j in answer["jobs"]]
            return answer

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.log_file:
                with open(self.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OmsSimulator/1"
    state: State = None
    tls: ssl.SSLContext = None
    web_dir: str = None

    def setup(self):
        # The TLS handshake runs on the connection's own thread, never in the accept loop.
        if self.tls is not None:
            self.request = self.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("%s\n" % (fmt % args))

    # --- helpers -----------------------------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, body=b"", content_type="application/json"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def record(self, body):
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = value if key not in headers else headers[key] + ", " + value
        self.state.record({
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
            "time": time.time(),
        })

    def authorized(self):
        token = self.state.token
        return token is None or self.headers.get("Authorization") == "Bearer " + token

    # --- routes ------------------------------------------------------------------------------

    def do_GET(self):
        if self.path.startswith("/__"):
            return self.control()
        if self.web_page():
            return None
        self.record(b"")
        if not self.authorized():
            return self.reply(401, '{"error":"unauthorized"}')
        if self.path == POLL_PATH:
            return self.poll()
        return self.document()

    def do_POST(self):
        if self.path.startswith("/__"):
            return self.control()
        body = self.read_body()
        self.record(body)
        if not self.authorized():
            return self.reply(401, '{"error":"unauthorized"}')
        if self.path == STATUS_PATH:
            return self.status(body)
        return self.reply(404, '{"error":"not found"}')

    def web_page(self):
        """Serves a file of the pages folder by its bare name; True when it answered."""
        if not self.web_dir:
            return False
        if self.path == "/":
            self.send_response(302)
            self.send_header("Location", "/test_oms.html")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True
        name = self.path[1:].split("?", 1)[0]
        # Only names listed in the folder itself: no sub-folders, no "..", no hidden files.
        if name.startswith(".") or name not in os.listdir(self.web_dir):
            return False
        with open(os.path.join(self.web_dir, name), "rb") as f:
            body = f.read()
        self.reply(200, body, WEB_TYPES.get(os.path.splitext(name)[1], "application/octet-stream"))
        return True

    def poll(self):
        answer = self.state.next_poll()
        if answer.get("hang"):
            # Never answers (until released, or the hold limit): a cloud that has stopped
            # responding mid-request.
            self.state.release_event.wait(HOLD_LIMIT_SECONDS)
            self.close_connection = True
            return None
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))  # a slow cloud: the answer comes late
        status = int(answer.get("status", 200))
        if "body" in answer:
            return self.reply(status, answer["body"], answer.get("content_type", "application/json"))
        if "jobs" in answer:
            return self.reply(status, json.dumps({"jobs": answer["jobs"]}))
        return self.reply(status)

    def status(self, body):
        try:
            payload = json.loads(body)
        except ValueError:
            return self.reply(400, '{"error":"bad json"}')
        if not isinstance(payload, dict):
            return self.reply(400, '{"error":"bad json"}')
        with self.state.lock:
            job_id = payload.get("job_id")
            self.state.pending = [j for j in self.state.pending if j.get("id") != job_id]
            held = payload.get("status") in self.state.hold
            event = self.state.release_event
            reply = self.state.status_reply
        if held:
            event.wait(HOLD_LIMIT_SECONDS)
        return self.reply(reply, "{}")

    def document(self):
        with self.state.lock:
            doc = self.state.documents.get(self.path)
        if doc is None:
            return self.reply(404, "not found", "text/plain")
        status = int(doc.get("status", 200))
        if "file" in doc:
            try:
                f = open(doc["file"], "rb")
            except OSError:
                return self.reply(404, "not found", "text/plain")
            with f:
                size = os.fstat(f.fileno()).st_size
                self.send_response(status)
                self.send_header("Content-Type", doc.get("content_type", "application/octet-stream"))
                self.send_header("Content-Length", str(size))
                self.end_headers()
                shutil.copyfileobj(f, self.wfile, 1 << 20)
            return None
        if "base64" in doc:
            return self.reply(status, base64.b64decode(doc["base64"]), "application/octet-stream")
        if doc.get("endless") or doc.get("slow"):
            # A document that trickles: `slow` bytes of it a second until it is whole, or, endless,
            # a chunk every half second until the client goes away (or ENDLESS_LIMIT_SECONDS).
            body = doc.get("text", "").encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            if doc.get("endless"):
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.close_connection = True
            try:
                if doc.get("endless"):
                    ends = time.monotonic() + ENDLESS_LIMIT_SECONDS
                    while time.monotonic() < ends:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(body) or 1, body or b" "))
                        self.wfile.flush()
                        time.sleep(0.5)
                else:
                    step = max(1, int(doc["slow"]))
                    for at in range(0, len(body), step):
                        self.wfile.write(body[at:at + step])
                        self.wfile.flush()
                        time.sleep(1)
            except OSError:
                pass  # the client gave up
            return None
        if doc.get("truncate"):
            # Announces more bytes than it sends, then hangs up: a body that can't be read whole.
            body = doc.get("text", "").encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return None
        return self.reply(status, doc.get("text", ""), doc.get("content_type", "text/plain"))

    def control(self):
        body = self.read_body() if self.command == "POST" else b""
        if self.command == "GET" and self.path == "/__requests":
            with self.state.lock:
                return self.reply(200, json.dumps(self.state.requests))
        if self.command == "GET" and self.path == "/__health":
            return self.reply(200, "ok", "text/plain")
        if self.command == "POST" and self.path == "/__script":
            try:
                self.state.load_script(json.loads(body))
            except (ValueError, TypeError, AttributeError) as e:
                return self.reply(400, json.dumps({"error": str(e)}))
            return self.reply(200, "{}")
        if self.command == "POST" and self.path == "/__release":
            with self.state.lock:
                self.state.release_event.set()
            return self.reply(200, "{}")
        if self.command == "POST" and self.path == "/__reset":
            with self.state.lock:
                self.state.requests = []
            return self.reply(200, "{}")
        return self.reply(404, '{"error":"no such control"}')


class Server(ThreadingHTTPServer):
    daemon_threads = True
    quiet = False

    def handle_error(self, request, client_address):
        # A client that drops the connection (or fails the TLS handshake) is no news.
        if not self.quiet:
            sys.stderr.write("connection from %s ended with an error: %s\n" % (client_address, sys.exc_info()[1]))


def make_certificate(cert_dir):
    """A self-signed certificate for 127.0.0.1 and localhost; it is its own CA."""
    os.makedirs(cert_dir, exist_ok=True)
    cert = os.path.join(cert_dir, "cert.pem")
    key = os.path.join(cert_dir, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
             "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key, 0o600)
    return cert, key


def parse_args(argv):
    p = argparse.ArgumentParser(description="OMS cloud simulator for the print agent")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback only)")
    p.add_argument("--port", type=int, default=18998, help="0 picks a free port")
    p.add_argument("--port-file", help="write the chosen port to this file once listening")
    p.add_argument("--https", action="store_true", help="serve HTTPS with a self-signed certificate")
    p.add_argument("--cert-dir", default="oms-simulator-cert",
                   help="where the certificate is made (cert.pem is the CA file to trust)")
    p.add_argument("--script", help="JSON file: polls, pending, documents, hold, status_reply, token")
    p.add_argument("--job", nargs=3, action="append", default=[], metavar=("ID", "PROFILE", "DOCUMENT_URL"),
                   help="a pending job, listed in every poll until its status is reported")
    p.add_argument("--document", action="append", default=[], metavar="PATH=FILE",
                   help="serve FILE at PATH, e.g. /files/label.zpl=./label.zpl")
    p.add_argument("--token", help="accept only this bearer token (others get 401)")
    p.add_argument("--web-dir", default=WEB_DIR,
                   help="serve the agent's pages from this folder (default: the repository's web/); '' for none")
    p.add_argument("--log", help="append every request to this file as one JSON line")
    p.add_argument("--quiet", action="store_true", help="no access log on stderr")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("the simulator listens on loopback only")

    server = Server((args.host, args.port), Handler)
    server.quiet = args.quiet
    port = server.server_address[1]
    scheme = "https" if args.https else "http"
    base_url = "%s://127.0.0.1:%d" % (scheme, port)

    state = State(base_url)
    state.log_file = args.log
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    script.setdefault("pending", [])
    script.setdefault("documents", {})
    for job_id, profile, url in args.job:
        script["pending"].append({"id": job_id, "document_url": url, "printer_profile": profile})
    for spec in args.document:
        path, sep, file = spec.partition("=")
        if not sep or not path.startswith("/"):
            sys.exit("--document wants PATH=FILE with PATH starting with /")
        script["documents"][path] = {"file": os.path.abspath(file)}
    if args.token is not None:
        script["token"] = args.token
    state.load_script(script)

    Handler.state = state
    Handler.web_dir = args.web_dir if args.web_dir and os.path.isdir(args.web_dir) else None
    if args.https:
        cert, key = make_certificate(args.cert_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        Handler.tls = ctx
        print("CA file: %s" % os.path.abspath(cert), flush=True)

    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    print("OMS simulator on %s" % base_url, flush=True)
    if Handler.web_dir and not args.https:
        print("OMS test page: http://localhost:%d/test_oms.html" % port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
