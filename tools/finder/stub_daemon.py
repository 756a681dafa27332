#!/usr/bin/env python3
"""A stub of the daemon's volume protocol as the Finder extension uses it, written from the wire
description alone (Python standard library), for the extension's feed tests.

Frames: u32 LE header length, u32 LE payload length, a JSON header, payload bytes. Requests carry
"seq" and "op"; replies carry "seq" and "ok" (the reply record) or "error" ({"errno", "message"}).

Ops: authenticate, prove (the channel-key handshake, when a key is given), stats, state_changes
(without "since": the cursor at once; with it: waits up to --wait seconds for later changes; "lost"
when "since" fell off the front of the newest --keep changes), pins, resolve, dir_states,
item_states (ESTALE "unknown item N" for an id it does not know), pin, free_up_space.

The test drives the stub through a control socket: one JSON object per line, one JSON reply per
line. At start the stub prints "ports <volume port> <control port>" on stdout.
"""
import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vornproto"))
from labels import CLIENT_LABEL, DAEMON_LABEL  # noqa: E402

MAX_PART = 64 * 1024 * 1024


def proof(key, label, nonce):
    return hmac.new(key, label + nonce.encode(), hashlib.sha256).hexdigest()


class WireError(Exception):
    def __init__(self, errno, message):
        super().__init__(message)
        self.errno = errno
        self.message = message


class Drive:
    """The drive's items and the state feed, under one lock."""

    def __init__(self, keep, wait):
        self.cond = threading.Condition()
        self.keep = keep
        self.wait = wait
        self.mountpoint = "/Volumes/Drive"
        self.mounted = True
        self.reset()
        self.requests = []  # (op, fields) in arrival order
        self.fail = {}      # op -> [count, errno, message]
        self.held = set()   # ops whose replies wait for "release"
        self.pins = []      # extra pin records as the test sets them

    def reset(self):
        self.next_id = 2 if not hasattr(self, "next_id") else self.next_id + 1000
        self.items = {1: {"name": "", "parent": 0, "kind": "directory", "state": "synced", "pin": "none",
                          "status": None, "kept": False}}
        self.root = 1
        self.base = 0      # cursor of the oldest change kept
        self.changes = []  # the newest changes, oldest first

    # -- the tree --
    def lookup(self, rel):
        node = self.root
        for part in [p for p in rel.split("/") if p and p != "."]:
            found = None
            for i, it in self.items.items():
                if it["parent"] == node and it["name"] == part:
                    found = i
                    break
            if found is None:
                raise WireError("ENOENT", "no such item: " + rel)
            node = found
        return node

    def path_of(self, i):
        parts = []
        while i != self.root:
            parts.append(self.items[i]["name"])
            i = self.items[i]["parent"]
        return "/" + "/".join(reversed(parts))

    def add(self, path, kind="file", **fields):
        parent, _, name = path.strip("/").rpartition("/")
        pid = self.lookup(parent)
        i = self.next_id
        self.next_id += 1
        it = {"name": name, "parent": pid, "kind": kind, "state": "synced", "pin": "none", "status": None,
              "kept": False}
        it.update(fields)
        self.items[i] = it
        return i

    def record(self, i, subtree=False):
        it = self.items[i]
        change = {"id": i, "state": it["state"], "pin": it["pin"], "kept": it["kept"], "subtree": subtree}
        if it["status"] is not None:
            change["status"] = it["status"]
        self.changes.append(change)
        while len(self.changes) > self.keep:
            self.changes.pop(0)
            self.base += 1
        self.cond.notify_all()

    def cursor(self):
        return self.base + len(self.changes)

    def state_of(self, i):
        it = self.items[i]
        out = {"id": i, "state": it["state"], "pin": it["pin"], "kept": it["kept"]}
        if it["status"] is not None:
            out["status"] = it["status"]
        return out


class Stub:
    def __init__(self, args):
        self.key = bytes.fromhex(args.key) if args.key else None
        self.drive = Drive(args.keep, args.wait)
        self.volume = socket.socket()
        self.volume.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.volume.bind(("127.0.0.1", args.port))
        self.volume.listen(16)
        self.port = self.volume.getsockname()[1]
        self.control = socket.socket()
        self.control.bind(("127.0.0.1", 0))
        self.control.listen(4)
        self.conns = []
        self.up = True

    # -- the volume protocol --
    def accept_loop(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.drive.cond:
                self.conns.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        state = {"proven": self.key is None, "nonce": None}
        wlock = threading.Lock()
        buf = b""
        try:
            while True:
                while len(buf) < 8:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                h, p = struct.unpack("<II", buf[:8])
                if h > MAX_PART or p > MAX_PART:
                    return
                while len(buf) < 8 + h + p:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                header = json.loads(buf[8:8 + h])
                buf = buf[8 + h + p:]
                threading.Thread(target=self.answer, args=(conn, wlock, state, header), daemon=True).start()
        except OSError:
            return
        finally:
            conn.close()

    def answer(self, conn, wlock, state, header):
        seq = header.get("seq")
        op = header.get("op")
        fields = {k: v for k, v in header.items() if k not in ("seq", "op")}
        try:
            ok = self.handle(state, op, fields)
            reply = {"seq": seq, "ok": ok}
        except WireError as e:
            reply = {"seq": seq, "error": {"errno": e.errno, "message": e.message}}
        body = json.dumps(reply).encode()
        try:
            with wlock:
                conn.sendall(struct.pack("<II", len(body), 0) + body)
        except OSError:
            pass

    def handle(self, state, op, f):
        d = self.drive
        if op == "authenticate":
            state["nonce"] = os.urandom(32).hex()
            key = self.key or b""
            return {"nonce": state["nonce"], "proof": proof(key, DAEMON_LABEL, f["nonce"])}
        if op == "prove":
            if self.key is None or not hmac.compare_digest(f.get("proof", ""), proof(self.key, CLIENT_LABEL, state["nonce"] or "")):
                raise WireError("EPERM", "the proof does not check")
            state["proven"] = True
            return {}
        if not state["proven"]:
            raise WireError("EPERM", "prove the channel key first")
        with d.cond:
            d.requests.append([op, f])
            d.cond.notify_all()
            while op in d.held:
                d.cond.wait()
            failing = d.fail.get(op)
            if failing and failing[0] > 0:
                failing[0] -= 1
                raise WireError(failing[1], failing[2])
            if op == "stats":
                out = {"mounted": d.mounted, "files": len(d.items), "ledger": {"entries": 0}}
                if d.mounted and d.mountpoint is not None:
                    out["mountpoint"] = d.mountpoint
                return out
            if op == "state_changes":
                if "since" not in f:
                    return {"cursor": d.cursor(), "lost": False, "changes": []}
                since = f["since"]
                if since < d.base:
                    return {"cursor": d.cursor(), "lost": True, "changes": []}
                deadline = time.monotonic() + d.wait
                while d.cursor() <= since and time.monotonic() < deadline and self.up:
                    d.cond.wait(max(0.0, deadline - time.monotonic()))
                if since < d.base:
                    return {"cursor": d.cursor(), "lost": True, "changes": []}
                return {"cursor": d.cursor(), "lost": False, "changes": d.changes[since - d.base:]}
            if op == "pins":
                out = []
                for i, it in d.items.items():
                    if it["pin"] in ("pinned", "hydrating", "paused") and it.get("root"):
                        out.append({"id": i, "path": d.path_of(i), "files": 1, "total_bytes": 10,
                                    "on_disk_bytes": 10, "hydrating": False, "paused": None})
                return {"pins": out + d.pins}
            if op == "resolve":
                path = f["path"]
                if path.startswith("/"):
                    if not d.mounted or d.mountpoint is None:
                        raise WireError("EINVAL", "an absolute path needs a mount")
                    mp = d.mountpoint
                    if path != mp and not path.startswith(mp + "/"):
                        raise WireError("EINVAL", "the path is not under the mount point")
                    rel = path[len(mp):]
                else:
                    rel = path[2:] if path.startswith("./") else path
                i = d.lookup(rel)
                it = d.items[i]
                return {"attr": {"id": i, "parent": it["parent"], "kind": it["kind"], "size": 0, "mode": 0o644},
                        "path": d.path_of(i), "node": "node-%d" % i}
            if op == "dir_states":
                i = f["id"]
                if i not in d.items:
                    raise WireError("ESTALE", "unknown item %d" % i)
                entries = []
                for c, it in d.items.items():
                    if it["parent"] == i and c != d.root:
                        e = d.state_of(c)
                        e["name"] = it["name"]
                        e["kind"] = it["kind"]
                        entries.append(e)
                return {"entries": entries}
            if op == "item_states":
                for i in f["ids"]:
                    if i not in d.items:
                        raise WireError("ESTALE", "unknown item %d" % i)
                return {"states": [d.state_of(i) for i in f["ids"]]}
            if op == "pin":
                for i in f["ids"]:
                    if i not in d.items:
                        raise WireError("ESTALE", "unknown item %d" % i)
                    it = d.items[i]
                    it["pin"] = "pinned" if f["on"] else "none"
                    it["root"] = bool(f["on"])
                    d.record(i)
                return {}
            if op == "free_up_space":
                for i in f["ids"]:
                    if i not in d.items:
                        raise WireError("ESTALE", "unknown item %d" % i)
                return {"bytes": 4096 * len(f["ids"])}
        raise WireError("ENOSYS", "unknown op " + str(op))

    # -- control --
    def drop_connections(self):
        with self.drive.cond:
            conns, self.conns = self.conns, []
            self.drive.cond.notify_all()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def command(self, c):
        d = self.drive
        cmd = c.pop("cmd")
        if cmd == "down":
            self.up = False
            self.volume.close()
            self.drop_connections()
            return {}
        if cmd == "up":
            self.volume = socket.socket()
            self.volume.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.volume.bind(("127.0.0.1", self.port))
            self.volume.listen(16)
            self.up = True
            threading.Thread(target=self.accept_loop, args=(self.volume,), daemon=True).start()
            return {}
        if cmd == "restart":
            # A new run of the daemon on the same port: connections dropped, new item ids.
            self.drop_connections()
            with d.cond:
                d.reset()
            return {}
        with d.cond:
            if cmd == "add":
                return {"id": d.add(c.pop("path"), **c)}
            if cmd == "set":
                i = d.lookup(c.pop("path"))
                subtree = c.pop("subtree", False)
                record = c.pop("record", True)
                d.items[i].update(c)
                if record:
                    d.record(i, subtree)
                return {"id": i}
            if cmd == "remove":
                i = d.lookup(c.pop("path"))
                del d.items[i]
                return {"id": i}
            if cmd == "mount":
                d.mounted = c.get("mounted", True)
                d.mountpoint = c.get("mountpoint")
                return {}
            if cmd == "trim":
                # Drops every kept change, so a cursor from before is lost.
                d.base += len(d.changes) + 1
                d.changes = []
                d.cond.notify_all()
                return {}
            if cmd == "requests":
                return {"requests": d.requests}
            if cmd == "clear":
                d.requests = []
                return {}
            if cmd == "fail":
                d.fail[c["op"]] = [c.get("count", 1), c.get("errno", "EIO"), c.get("message", "failed")]
                return {}
            if cmd == "hold":
                d.held.add(c["op"])
                return {}
            if cmd == "release":
                d.held.discard(c["op"])
                d.cond.notify_all()
                return {}
        raise ValueError("unknown command " + cmd)

    def control_loop(self):
        while True:
            conn, _ = self.control.accept()
            threading.Thread(target=self.control_conn, args=(conn,), daemon=True).start()

    def control_conn(self, conn):
        f = conn.makefile("rw")
        for line in f:
            try:
                out = {"ok": self.command(json.loads(line))}
            except Exception as e:  # the test sees what went wrong
                out = {"error": repr(e)}
            f.write(json.dumps(out) + "\n")
            f.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", help="the channel key as hex; without it no handshake is asked")
    ap.add_argument("--keep", type=int, default=4096, help="changes the state feed keeps")
    ap.add_argument("--wait", type=float, default=20.0, help="seconds a state_changes request waits")
    args = ap.parse_args()
    stub = Stub(args)
    threading.Thread(target=stub.accept_loop, args=(stub.volume,), daemon=True).start()
    threading.Thread(target=stub.control_loop, daemon=True).start()
    print("ports %d %d" % (stub.port, stub.control.getsockname()[1]), flush=True)
    # Ends when the test closes our standard input (or dies).
    sys.stdin.read()


if __name__ == "__main__":
    main()
