#!/usr/bin/python3
"""Test sync server: one ordered log of metadata records per drive, on 127.0.0.1.

Written from the wire description alone. Under /v1/drives/<drive>/:
  GET  head?incarnation=I           -> {"gseq", "features", "device", "device_name", "last_local",
                                        "incarnation", "trusted_through"}
  GET  records?since=N&limit=L      -> {"records": [{"gseq", "device", "local_seq", "record"}...],
                                        "head", "incarnation"}
  POST records  {"local_seq", "record"}
                                    -> 200 {"gseq", "duplicate"}, or 409 {"head", "reason", "code"}
  GET  wait?after=N                 -> 200 {"head"} once the log moves past N or its time is up
Every request needs "authorization: Bearer <b>". A bearer that is a UUID is that device; any
other bearer is a device token, which the server gives a device id of its own on first sight and
announces in "device". With tokens set for a drive, any other bearer is refused with 401.

The order: a record is taken only when it applies to the server's own tree of the drive (a
folder tree with names, files with their current version and branches), as the in-process
server of the metadata store's tests does; otherwise the push is refused (409 without a code)
and the device must pull and rebase. A push numbered at or below the device's highest number
in the log is answered as a duplicate.

Tests steer it through /_control/... (never part of the real service); every body names its
"drive":
  POST /_control/drive     {"drive", "features"?, "tokens"?, "wait_secs"?, "incarnation"?}
                                                  a fresh, empty drive
  POST /_control/fault     {"drive", "endpoint": "head"|"page"|"push"|"wait", "status"?, "body"?,
                            "headers"?, "delay_ms"?, "drop"?, "count"?}
                                                  the next answers of that endpoint, in order:
                                                  a scripted answer, a slow one (delay_ms, then
                                                  the real or scripted answer), or a dropped
                                                  connection
  POST /_control/rollback  {"drive", "to", "incarnation"?, "trusted_through"?}
                                                  the log loses every record above "to"; a
                                                  new incarnation may be named with it
  POST /_control/incarnation {"drive", "incarnation", "trusted_through"?}
  POST /_control/name      {"drive", "device", "name"}
  GET  /_control/log/<drive>                      the log and the request counts, as JSON
Usage: server.py [--env-file PATH]. Prints (and writes to --env-file) VORN_TEST_SYNC_URL=...,
then serves until killed.
"""
import argparse
import json
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Condition()
DRIVES = {}
ROOT = "00000000-0000-0000-0000-000000000000"
DEFAULT_FEATURES = ["wait", "branch", "symlink"]


class Tree:
    """The server's view of a drive: enough of the namespace rules to refuse what would not apply."""

    def __init__(self):
        self.nodes = {ROOT: {"parent": None, "name": "", "kind": "folder"}}
        self.children = {ROOT: {}}

    def _node(self, nid):
        return self.nodes.get(nid)

    def _place_ok(self, parent, name, moving=None):
        p = self._node(parent)
        if p is None or p["kind"] != "folder" or not name or "/" in name or name in (".", ".."):
            return False
        holder = self.children[parent].get(name)
        return holder is None or holder == moving

    def _has_version(self, n, vid):
        return n.get("version") == vid or vid in n.get("branches", {})

    def check(self, r):
        op = r.get("op")
        if op in ("create-folder", "create-file", "restore", "create-symlink"):
            return r["id"] not in self.nodes and self._place_ok(r["parent"], r["name"])
        if op in ("set-content", "branch", "drop-branch", "set-content-state"):
            n = self._node(r["file"])
            if n is None or n["kind"] != "file":
                return False
            if op == "set-content":
                base = r.get("base", "unknown")
                if base == "unknown" or base == {"unknown": None}:
                    return True
                if base == "empty" or base == {"empty": None}:
                    return n.get("version") is None
                return isinstance(base, dict) and base.get("version") == n.get("version")
            if op == "branch":
                return not self._has_version(n, r["version"]["id"])
            return self._has_version(n, r["version"])
        if op == "rename":
            if r["id"] == ROOT or r["id"] not in self.nodes:
                return False
            if not self._place_ok(r["new_parent"], r["new_name"], moving=r["id"]):
                return False
            cur = r["new_parent"]
            while cur is not None:
                if cur == r["id"]:
                    return False
                cur = self.nodes[cur]["parent"]
            return True
        if op == "unlink":
            n = self._node(r["id"])
            return r["id"] != ROOT and n is not None and not self.children.get(r["id"])
        if op in ("set-xattr", "set-times", "set-mode"):
            return r["id"] in self.nodes
        return False

    def apply(self, r):
        op = r["op"]
        if op in ("create-folder", "create-file", "restore", "create-symlink"):
            kind = {"create-folder": "folder", "create-symlink": "symlink"}.get(op, "file")
            n = {"parent": r["parent"], "name": r["name"], "kind": kind}
            if op == "restore":
                n["version"] = r["version"]["id"]
            self.nodes[r["id"]] = n
            self.children[r["parent"]][r["name"]] = r["id"]
            if kind == "folder":
                self.children[r["id"]] = {}
        elif op == "set-content":
            self.nodes[r["file"]]["version"] = r["version"]["id"]
        elif op == "branch":
            self.nodes[r["file"]].setdefault("branches", {})[r["version"]["id"]] = True
        elif op == "drop-branch":
            self.nodes[r["file"]].get("branches", {}).pop(r["version"], None)
        elif op == "rename":
            n = self.nodes[r["id"]]
            del self.children[n["parent"]][n["name"]]
            old = self.children[r["new_parent"]].get(r["new_name"])
            if old is not None and old != r["id"]:
                self._remove(old)
            n["parent"], n["name"] = r["new_parent"], r["new_name"]
            self.children[r["new_parent"]][r["new_name"]] = r["id"]
        elif op == "unlink":
            n = self.nodes[r["id"]]
            del self.children[n["parent"]][n["name"]]
            self._remove(r["id"])

    def _remove(self, nid):
        for child in list(self.children.get(nid, {}).values()):
            self._remove(child)
        self.children.pop(nid, None)
        self.nodes.pop(nid, None)


def new_drive(name, body):
    d = {
        "log": [],
        "tree": Tree(),
        "features": body.get("features", DEFAULT_FEATURES),
        "tokens": body.get("tokens"),
        "token_devices": {},
        "names": {},
        "incarnation": body.get("incarnation", uuid.uuid4().hex),
        "trusted_through": None,
        "wait_secs": float(body.get("wait_secs", 20)),
        "faults": {"head": [], "page": [], "push": [], "wait": []},
        "counts": {"head": 0, "page": 0, "push": 0, "wait": 0, "refused": 0},
    }
    DRIVES[name] = d
    return d


def drive(name):
    return DRIVES.get(name) or new_drive(name, {})


def head_gseq(d):
    return d["log"][-1]["gseq"] if d["log"] else 0


def is_uuid(text):
    try:
        uuid.UUID(text)
        return len(text) in (32, 36, 38, 45)
    except ValueError:
        return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, obj=None, raw=None, headers=None):
        data = raw if raw is not None else (json.dumps(obj, separators=(",", ":")).encode() if obj is not None else b"")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def fault(self, d, endpoint):
        """Plays the endpoint's next scripted fault; True when it answered for the request."""
        with LOCK:
            queue = d["faults"][endpoint]
            f = queue[0] if queue else None
            if f is not None:
                f["count"] = f.get("count", 1) - 1
                if f["count"] <= 0:
                    queue.pop(0)
        if f is None:
            return False
        if f.get("delay_ms"):
            time.sleep(f["delay_ms"] / 1000.0)
        if f.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if "status" not in f:
            return False
        body = f.get("body")
        raw = body.encode() if isinstance(body, str) else None
        self.answer(f["status"], obj=None if raw is not None else body, raw=raw, headers=f.get("headers"))
        return True

    def device_of(self, d):
        auth = self.headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            return None
        bearer = auth[len("Bearer "):]
        if d["tokens"] is not None and bearer not in d["tokens"] and not is_uuid(bearer):
            return None
        if is_uuid(bearer):
            return str(uuid.UUID(bearer))
        with LOCK:
            return d["token_devices"].setdefault(bearer, str(uuid.uuid4()))

    def route(self):
        parts = urlsplit(self.path)
        segs = parts.path.strip("/").split("/")
        query = {k: v[-1] for k, v in parse_qs(parts.query).items()}
        return segs, query

    def do_GET(self):
        segs, query = self.route()
        if segs[:2] == ["_control", "log"] and len(segs) == 3:
            with LOCK:
                d = drive(segs[2])
                return self.answer(200, {"log": d["log"], "counts": d["counts"], "incarnation": d["incarnation"]})
        if len(segs) != 4 or segs[:2] != ["v1", "drives"]:
            return self.answer(404, {"error": "no such endpoint"})
        with LOCK:
            d = drive(segs[2])
        endpoint = {"head": "head", "records": "page", "wait": "wait"}.get(segs[3])
        if endpoint is None:
            return self.answer(404, {"error": "no such endpoint"})
        with LOCK:
            d["counts"][endpoint] += 1
        if self.fault(d, endpoint):
            return
        device = self.device_of(d)
        if device is None:
            return self.answer(401, {"error": "unauthorised"})
        if endpoint == "head":
            with LOCK:
                mine = [g["local_seq"] for g in d["log"] if g["device"] == device]
                out = {"gseq": head_gseq(d), "features": d["features"], "device": device,
                       "device_name": d["names"].get(device), "last_local": max(mine) if mine else None,
                       "incarnation": d["incarnation"]}
                if d["trusted_through"] is not None:
                    out["trusted_through"] = d["trusted_through"]
            return self.answer(200, out)
        if endpoint == "page":
            try:
                since = int(query.get("since", "0"))
                limit = max(1, min(int(query.get("limit", "500")), 10000))
            except ValueError:
                return self.answer(400, {"error": "bad query"})
            with LOCK:
                records = [g for g in d["log"] if g["gseq"] > since][:limit]
                return self.answer(200, {"records": records, "head": head_gseq(d), "incarnation": d["incarnation"]})
        try:
            after = int(query.get("after", "0"))
        except ValueError:
            return self.answer(400, {"error": "bad query"})
        deadline = time.monotonic() + d["wait_secs"]
        with LOCK:
            while head_gseq(d) <= after and time.monotonic() < deadline:
                LOCK.wait(timeout=max(0.0, deadline - time.monotonic()))
            head = head_gseq(d)
        return self.answer(200, {"head": head})

    def do_POST(self):
        segs, _ = self.route()
        raw = self.body()
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            return self.answer(400, {"error": "not JSON"})
        if segs and segs[0] == "_control":
            return self.control(segs[1] if len(segs) > 1 else "", body)
        if len(segs) != 4 or segs[:2] != ["v1", "drives"] or segs[3] != "records":
            return self.answer(404, {"error": "no such endpoint"})
        with LOCK:
            d = drive(segs[2])
            d["counts"]["push"] += 1
        if self.fault(d, "push"):
            return
        device = self.device_of(d)
        if device is None:
            return self.answer(401, {"error": "unauthorised"})
        seq, record = body.get("local_seq"), body.get("record")
        if not isinstance(seq, int) or seq < 0 or not isinstance(record, dict):
            return self.answer(400, {"error": "a push is {\"local_seq\", \"record\"}"})
        with LOCK:
            mine = [g for g in d["log"] if g["device"] == device]
            if mine and seq <= max(g["local_seq"] for g in mine):
                same = [g for g in mine if g["local_seq"] == seq]
                return self.answer(200, {"gseq": same[0]["gseq"] if same else head_gseq(d), "duplicate": True})
            try:
                applies = d["tree"].check(record)
            except (KeyError, TypeError, AttributeError):
                applies = False
            if not applies:
                d["counts"]["refused"] += 1
                return self.answer(409, {"head": head_gseq(d), "reason": "the record does not apply to the drive as it is"})
            d["tree"].apply(record)
            g = {"gseq": head_gseq(d) + 1, "device": device, "local_seq": seq, "record": record}
            d["log"].append(g)
            LOCK.notify_all()
            return self.answer(200, {"gseq": g["gseq"], "duplicate": False})

    def control(self, what, body):
        name = body.get("drive")
        if not name:
            return self.answer(400, {"error": "name the drive"})
        with LOCK:
            if what == "drive":
                new_drive(name, body)
                return self.answer(200, {})
            d = drive(name)
            if what == "fault":
                f = {k: v for k, v in body.items() if k not in ("drive", "endpoint")}
                d["faults"][body["endpoint"]].append(f)
            elif what == "rollback":
                d["log"] = [g for g in d["log"] if g["gseq"] <= body["to"]]
                d["tree"] = Tree()
                for g in d["log"]:
                    d["tree"].apply(g["record"])
                if "incarnation" in body:
                    d["incarnation"] = body["incarnation"]
                d["trusted_through"] = body.get("trusted_through")
            elif what == "incarnation":
                d["incarnation"] = body["incarnation"]
                d["trusted_through"] = body.get("trusted_through")
            elif what == "name":
                d["names"][str(uuid.UUID(body["device"]))] = body["name"]
            else:
                return self.answer(404, {"error": "no such control"})
            LOCK.notify_all()
        return self.answer(200, {})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env-file")
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    line = "VORN_TEST_SYNC_URL=http://127.0.0.1:%d" % server.server_address[1]
    print(line, flush=True)
    if args.env_file:
        with open(args.env_file + ".tmp", "w") as f:
            f.write(line + "\n")
        import os
        os.replace(args.env_file + ".tmp", args.env_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
