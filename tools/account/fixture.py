#!/usr/bin/python3
"""Test fixture: the account service (credentials and drive keys) and an edge cache, on 127.0.0.1.

Written from the wire descriptions alone:
  account service
    POST /v1/creds                 bearer device token; JSON {"drive_id": str, "jurisdictions": true}
                                   -> 200 Issued JSON, or an error body {"error": "..."}
    GET  /v1/drives/<drive>/keys   bearer device token -> the drive's keys record
    GET  /v1/drives/<drive>/access bearer device token -> the drive's access record: {"capacity",
                                   "pool", "used_elsewhere" (bytes), "view_only" (bool), and
                                   "sync_url" when one is set}
  edge cache
    GET  /<bucket>/<object path>   bearer edge grant token -> the object's bytes, with
                                   "x-vorn-edge: hit" when it came from the cache, else "fill"
Every answer carries an x-request-id.

Tests steer it through /_control/... on the account port (never part of the real service). All
state is per drive, so tests running at once do not disturb each other; every control body names
its "drive":
  POST /_control/drive    {"drive", "token"}                   a fresh drive accepting that token
  POST /_control/creds    {"drive", "status", "body" | "body_hex", "headers"}
                                                               scripts the drive's next creds answer
  POST /_control/token    {"drive", "token"}                   the token accepted from now on
  POST /_control/expires  {"drive", "secs"}                    expires_in_secs of issued sets
  POST /_control/keys     {"drive", "keys": <record>}          what the keys endpoint answers
  POST /_control/access   {"drive", "access": <record>}        what the access endpoint answers
  POST /_control/edge     {"drive", "mode": "ok"|"status"|"slow_headers"|"slow_body"|"corrupt"|"close",
                           "status", "secs", "grant", "edge_header"}   how the drive's edge behaves
  PUT  /_control/objects/<drive>/<object path>  <bytes>        what the drive's edge holds
  GET  /_control/stats/<drive>                                 request counts as JSON
Usage: fixture.py --token TOKEN --drive DRIVE [--env-file PATH]   (one drive made at start)
       fixture.py --mint-token   prints a fresh device token (the daemon's prefix, then random hex)
Prints (and writes to --env-file) VORN_TEST_ACCOUNT_URL=..., VORN_TEST_EDGE_URL=...,
then serves until killed.
"""
import argparse
import json
import secrets
import socket
import os
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
EDGE_URL = [""]
DRIVES = {}  # drive id -> its state
EDGE_TOKENS = {}  # edge grant token -> drive id


def new_drive(drive, token):
    d = {
        "token": token,
        "expires": 3600,
        "creds_script": [],
        "keys": {"sealed": False},
        "access": {"capacity": 1 << 40, "pool": 1 << 40, "used_elsewhere": 0, "view_only": False},
        "edge_mode": {"mode": "ok"},
        "edge_grant": True,
        "edge_token": secrets.token_hex(16),
        "objects": {},
        "edge_seen": set(),
        "stats": {"creds": 0, "keys": 0, "access": 0, "edge": 0, "refused": 0},
    }
    old = DRIVES.get(drive)
    if old:
        EDGE_TOKENS.pop(old["edge_token"], None)
    DRIVES[drive] = d
    EDGE_TOKENS[d["edge_token"]] = drive
    return d


def request_id():
    return str(uuid.uuid4())


class Base(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: tests read the stats instead
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def answer(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        hdrs = {"x-request-id": request_id(), "Content-Type": content_type}
        hdrs.update(headers or {})
        for k, v in hdrs.items():
            if v is not None:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def bearer(self):
        auth = self.headers.get("Authorization") or ""
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


class Account(Base):
    def check_token(self, d):
        got = self.bearer()
        if got is None:
            self.answer(401, {"error": "missing bearer token"})
            return False
        with LOCK:
            want = d["token"] if d else ""
        if not want or not secrets.compare_digest(got, want):
            self.answer(401, {"error": "device token not recognised"})
            return False
        return True

    def do_POST(self):
        data = self.body()
        if self.path.startswith("/_control/"):
            return self.control(data)
        if self.path != "/v1/creds":
            return self.answer(404, {"error": "no such endpoint"})
        try:
            req = json.loads(data)
        except ValueError:
            req = None
        drive_id = req.get("drive_id") if isinstance(req, dict) else None
        with LOCK:
            d = DRIVES.get(drive_id) if isinstance(drive_id, str) else None
            scripted = None
            if d:
                d["stats"]["creds"] += 1
                scripted = d["creds_script"].pop(0) if d["creds_script"] else None
        if scripted is not None:
            hdrs = dict(scripted.get("headers") or {})
            rid = hdrs.pop("x-request-id", request_id())
            hdrs["x-request-id"] = rid if rid != "" else None
            body = bytes.fromhex(scripted["body_hex"]) if "body_hex" in scripted else scripted.get("body", "")
            return self.answer(scripted.get("status", 200), body, hdrs,
                               scripted.get("content_type", "application/json"))
        if (self.headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
            return self.answer(415, {"error": "expected application/json"})
        if req is None:
            return self.answer(400, {"error": "body is not JSON"})
        if not isinstance(drive_id, str) or req.get("jurisdictions") is not True:
            return self.answer(400, {"error": "expected drive_id and jurisdictions"})
        if not self.check_token(d):
            return
        with LOCK:
            issued = {
                "access_key_id": "AKIA" + secrets.token_hex(8).upper(),
                "secret_access_key": secrets.token_hex(20),
                "session_token": secrets.token_hex(32),
                "expires_in_secs": d["expires"],
                "bucket": "vorn-test-bucket",
                "account_id": "testaccount",
                "jurisdiction": None,
                "edge": {"url": EDGE_URL[0], "token": d["edge_token"]} if d["edge_grant"] else None,
            }
        self.answer(200, issued)

    def do_GET(self):
        if self.path.startswith("/_control/stats/"):
            with LOCK:
                d = DRIVES.get(self.path[len("/_control/stats/"):])
                if not d:
                    return self.answer(404, {"error": "no such drive"})
                return self.answer(200, d["stats"])
        parts = self.path.split("/")
        if len(parts) == 5 and parts[:3] == ["", "v1", "drives"] and parts[4] in ("keys", "access"):
            name = parts[4]
            with LOCK:
                d = DRIVES.get(parts[3])
                if d:
                    d["stats"][name] += 1
            if not self.check_token(d):
                return
            with LOCK:
                return self.answer(200, d[name])
        self.answer(404, {"error": "no such endpoint"})

    def do_PUT(self):
        data = self.body()
        prefix = "/_control/objects/"
        if self.path.startswith(prefix):
            drive, _, path = self.path[len(prefix):].partition("/")
            with LOCK:
                d = DRIVES.get(drive)
                if not d:
                    return self.answer(404, {"error": "no such drive"})
                d["objects"][path] = data
                d["edge_seen"].discard(path)
            return self.answer(204)
        self.answer(404, {"error": "no such endpoint"})

    def control(self, data):
        try:
            msg = json.loads(data or b"{}")
        except ValueError:
            return self.answer(400, {"error": "control body is not JSON"})
        with LOCK:
            if self.path == "/_control/drive":
                new_drive(msg["drive"], msg["token"])
                return self.answer(204)
            d = DRIVES.get(msg.get("drive"))
            if not d:
                return self.answer(404, {"error": "no such drive"})
            if self.path == "/_control/creds":
                d["creds_script"].append(msg)
            elif self.path == "/_control/token":
                d["token"] = msg["token"]
            elif self.path == "/_control/expires":
                d["expires"] = int(msg["secs"])
            elif self.path == "/_control/keys":
                d["keys"] = msg["keys"]
            elif self.path == "/_control/access":
                d["access"] = msg["access"]
            elif self.path == "/_control/edge":
                d["edge_mode"] = msg
                if "grant" in msg:
                    d["edge_grant"] = bool(msg["grant"])
            else:
                return self.answer(404, {"error": "no such control"})
        self.answer(204)


class Edge(Base):
    def do_GET(self):
        got = self.bearer()
        with LOCK:
            d = DRIVES.get(EDGE_TOKENS.get(got)) if got is not None else None
            if d:
                d["stats"]["edge"] += 1
                mode = dict(d["edge_mode"])
        if got is None:
            return self.answer(401, "missing grant", content_type="text/plain")
        if d is None:
            return self.answer(403, "grant refused", content_type="text/plain")
        kind = mode.get("mode", "ok")
        if kind == "refuse":
            with LOCK:
                d["stats"]["refused"] += 1
            return self.answer(int(mode.get("status", 403)), "grant refused", content_type="text/plain")
        if kind == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if kind == "status":
            return self.answer(int(mode.get("status", 500)), "edge trouble", content_type="text/plain")
        if kind == "slow_headers":
            time.sleep(float(mode.get("secs", 6)))
        parts = self.path.split("/", 2)
        if len(parts) < 3 or parts[1] != "vorn-test-bucket":
            return self.answer(404, "no such bucket", content_type="text/plain")
        with LOCK:
            data = d["objects"].get(parts[2])
            hit = parts[2] in d["edge_seen"]
            if data is not None:
                d["edge_seen"].add(parts[2])
        if data is None:
            return self.answer(404, "not cached and not in the bucket", content_type="text/plain")
        if kind == "corrupt":
            data = bytes([data[0] ^ 1]) + data[1:] if data else b"x"
        headers = {"x-vorn-edge": mode.get("edge_header", "hit" if hit else "fill")}
        if kind == "slow_body":
            self.send_response(200)
            self.send_header("x-request-id", request_id())
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers.items():
                if v is not None:
                    self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data[:1])
            self.wfile.flush()
            time.sleep(float(mode.get("secs", 61)))
            self.wfile.write(data[1:])
            return
        self.answer(200, data, headers, content_type="application/octet-stream")


TOKEN_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "model", "include", "vorn",
                            "model", "token.h")


def device_token_prefix():
    """The prefix every device token begins with, read from the daemon's own header."""
    with open(TOKEN_HEADER) as f:
        for line in f:
            m = re.search(r'device_token_prefix = "([^"]*)"', line)
            if m:
                return m.group(1)
    raise RuntimeError("no device_token_prefix in " + TOKEN_HEADER)


def mint_token():
    return device_token_prefix() + secrets.token_hex(12)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--token")
    p.add_argument("--drive")
    p.add_argument("--env-file")
    p.add_argument("--mint-token", action="store_true", help="print a fresh device token and exit")
    args = p.parse_args()
    if args.mint_token:
        print(mint_token())
        return
    if not args.token or not args.drive:
        p.error("--token and --drive are required")
    new_drive(args.drive, args.token)
    account = ThreadingHTTPServer(("127.0.0.1", 0), Account)
    edge = ThreadingHTTPServer(("127.0.0.1", 0), Edge)
    account.daemon_threads = edge.daemon_threads = True
    EDGE_URL[0] = "http://127.0.0.1:%d" % edge.server_address[1]
    lines = "VORN_TEST_ACCOUNT_URL=http://127.0.0.1:%d\nVORN_TEST_EDGE_URL=%s\n" % (
        account.server_address[1], EDGE_URL[0])
    if args.env_file:
        with open(args.env_file + ".tmp", "w") as f:
            f.write(lines)
        os.replace(args.env_file + ".tmp", args.env_file)
    sys.stdout.write(lines)
    sys.stdout.flush()
    threading.Thread(target=edge.serve_forever, daemon=True).start()
    account.serve_forever()


if __name__ == "__main__":
    main()
