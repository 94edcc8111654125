#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A loopback stand-in for the release server, for the telemetry and updater tests.
#
#   release_server.py FOLDER
#
# Makes a throw-away CA and a certificate for the release server's host with the
# openssl command (FOLDER/ca.pem is what the client trusts), serves HTTPS on
# 127.0.0.1 at a free port, and prints "port N" once it listens. It stops when its
# standard input closes (the test ended or died) and after 300 s in any case.
#
# Each upload is parsed with Python's own JSON parser (NaN, infinities and duplicate
# keys refused) and checked against the upload format; the events are stored once
# per `event_id` (a repeated upload is acknowledged but not stored twice). FOLDER/
# received.jsonl gets one line per request: {"path", "valid", "event_ids", "new"}.
#
# Answers follow FOLDER/scenario.json when it exists, a list read at every request:
# each request takes the first entry and removes it, except the last entry, which
# answers every later request (default "ok"):
#   "ok"            200, {"accepted": true, "event_ids": [all sent]}
#   "partial"       200, accepted true but the last id left out
#   "number"        200, {"accepted": 1, ...}
#   "malformed"     200, a body that is not JSON
#   "oversized"     200, a valid acknowledgement padded past 64 KiB
#   "status:N"      status N, empty body
#   "redirect:URL"  307 to URL (the client repeats the POST there)
#   "truncated"     200, the connection closes half-way through the promised body
#
# GET requests (the updater's) are logged to received.jsonl as {"path", "method"}:
# the update check answers FOLDER/update.json as it stands (status 200; 404 when the
# file is missing), and a package download answers FOLDER/updates/<name> (404 when
# missing).
import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "beta.quilocolor.com"
UUID_CHARS = set("0123456789abcdef-")


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Quilo telemetry test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + HOST)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % HOST)
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def is_uuid(text):
    return isinstance(text, str) and len(text) == 36 and set(text) <= UUID_CHARS and \
        [len(p) for p in text.split("-")] == [8, 4, 4, 4, 12]


def refuse_constant(name):
    raise ValueError("non-finite number " + name)


def unique_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def valid_upload(document):
    if not isinstance(document, dict) or set(document) != {"bundle_id", "installation_id", "events"}:
        return False
    if document["bundle_id"] != "com.quilo.color" or not is_uuid(document["installation_id"]):
        return False
    events = document["events"]
    if not isinstance(events, list) or not 1 <= len(events) <= 16:
        return False
    keys = {"event_id", "session_id", "source", "version", "build", "event", "occurred_at", "fields"}
    for e in events:
        if not isinstance(e, dict) or set(e) != keys or not is_uuid(e["event_id"]) or not is_uuid(e["session_id"]):
            return False
        if e["source"] not in ("app", "plugin") or not isinstance(e["fields"], dict):
            return False
        if not isinstance(e["event"], str) or not isinstance(e["occurred_at"], (int, float)):
            return False
    return True


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    folder = sys.argv[1]
    cert, key = make_certificates(folder)
    stored = {}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", extra=None):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            with lock:
                with open(os.path.join(folder, "received.jsonl"), "a") as log:
                    log.write(json.dumps({"path": self.path, "method": "GET"}) + "\n")
            path = self.path.split("?", 1)[0]
            if path == "/wp-json/quilo-color/v1/update":
                file = os.path.join(folder, "update.json")
            elif path.startswith("/wp-content/uploads/quilo-color-beta/updates/") and "/.." not in path:
                file = os.path.join(folder, "updates", os.path.basename(path))
            else:
                file = None
            if file is None or not os.path.isfile(file):
                self.answer(404)
                return
            with open(file, "rb") as f:
                self.answer(200, f.read())

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            try:
                document = json.loads(raw.decode("utf-8"), parse_constant=refuse_constant,
                                      object_pairs_hook=unique_keys)
            except ValueError:
                document = None
            valid = self.headers.get("Content-Type") == "application/json" and valid_upload(document) \
                and len(raw) < 98305
            ids = [e["event_id"] for e in document["events"]] if valid else []
            with lock:
                new = [i for i in ids if i not in stored]
                for e in (document["events"] if valid else []):
                    stored.setdefault(e["event_id"], e)
                with open(os.path.join(folder, "received.jsonl"), "a") as log:
                    log.write(json.dumps({"path": self.path, "valid": valid, "event_ids": ids, "new": new,
                                          "events": document["events"] if valid else []}) + "\n")
            with lock:
                scenario = ["ok"]
                path = os.path.join(folder, "scenario.json")
                if os.path.exists(path):
                    with open(path) as f:
                        scenario = json.load(f) or ["ok"]
                    if len(scenario) > 1:
                        with open(path, "w") as f:
                            json.dump(scenario[1:], f)
                step = scenario[0]
            if not valid:
                self.answer(400)
            elif step == "ok":
                self.answer(200, json.dumps({"accepted": True, "event_ids": ids}).encode())
            elif step == "partial":
                self.answer(200, json.dumps({"accepted": True, "event_ids": ids[:-1]}).encode())
            elif step == "number":
                self.answer(200, json.dumps({"accepted": 1, "event_ids": ids}).encode())
            elif step == "malformed":
                self.answer(200, b"{\"accepted\": true, \"event_ids\": [")
            elif step == "oversized":
                self.answer(200, json.dumps({"accepted": True, "event_ids": ids, "pad": "x" * 70000}).encode())
            elif step == "truncated":
                body = json.dumps({"accepted": True, "event_ids": ids}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body) + 100))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif step.startswith("status:"):
                self.answer(int(step.split(":", 1)[1]))
            elif step.startswith("redirect:"):
                self.answer(307, b"", {"Location": step.split(":", 1)[1]})
            else:
                self.answer(500)

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)

    # Ends with the test: standard input closes when the test process ends.
    stopper = threading.Timer(300, lambda: os._exit(0))
    stopper.daemon = True
    stopper.start()
    sys.stdin.read()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
