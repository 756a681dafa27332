#!/usr/bin/env python3
"""A small S3 bucket server for what real servers will not do on request: checksum refusals,
scripted 429/503 sequences, an object stored but its answer lost, slow answers for time-outs, and a
write-once lock that refuses to replace what it holds.

Path-style requests only (/BUCKET/KEY), any bucket name, objects in memory. Signatures are not
checked (moto does that); body checksums are: a PUT whose x-amz-content-sha256 (hex) does not
match its body gets 400 XAmzContentSHA256Mismatch, one whose x-amz-checksum-sha256 (base64) does
not gets 400 BadDigest.

Every bucket has a state of its own (objects, fault script, lock mode, counts), so tests that
run at once each use their own bucket. Control (JSON bodies; never reached by the store):
  POST /_faults/BUCKET   {"faults": [FAULT, ...], "lock": bool}  replaces the script and the lock
  POST /_reset/BUCKET    forgets the bucket's objects, faults and counts
  GET  /_stats/BUCKET    {"PUT": n, "GET": n, ...}  requests seen per method
  PUT  /_raw/BUCKET/KEY  stores the body under KEY as it is (to plant other bytes under a key)
FAULT: {"method": "PUT", "kind": "status"|"lost"|"stored_lost"|"slow_body"|"slow_header",
        "status": 503, "code": "SlowDown", "times": 1, "delay": 2.0}
  status       answers with that status and an S3 error body
  lost         reads the request and closes the connection without an answer
  stored_lost  (PUT) stores the object, then closes the connection without an answer
  slow_body    (GET) sends the headers and half the body, waits `delay` seconds, sends the rest
  slow_header  waits `delay` seconds before answering at all
Usage: fault_s3.py --port-file FILE   (binds 127.0.0.1 on a free port and writes it to FILE)
"""
import argparse
import base64
import hashlib
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
BUCKETS = {}


def bucket_state(name: str) -> dict:
    """The state of one bucket; called with LOCK held."""
    return BUCKETS.setdefault(name, {"objects": {}, "faults": [], "lock": False, "stats": {}})


def error_body(code: str, message: str) -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message><RequestId>fault-s3-1</RequestId></Error>").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status: int, body: bytes = b"", headers=None, head=False):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and not head:
            self.wfile.write(body)

    def _error(self, status: int, code: str, message: str, head=False):
        self._send(status, error_body(code, message), {"Content-Type": "application/xml"}, head)

    def _bucket(self) -> str:
        return self.path.split("?", 1)[0].lstrip("/").split("/", 1)[0]

    def _take_fault(self, method: str):
        with LOCK:
            for f in bucket_state(self._bucket())["faults"]:
                if f.get("method", method) == method and f.get("times", 1) > 0:
                    f["times"] = f.get("times", 1) - 1
                    return dict(f)
        return None

    def _key(self):
        parts = self.path.split("?", 1)[0].lstrip("/").split("/", 1)
        return parts[1] if len(parts) == 2 else ""

    def _control(self, method: str) -> bool:
        if not self.path.startswith("/_"):
            return False
        body = self._body()
        parts = self.path.lstrip("/").split("/", 2)
        what, bucket = parts[0], parts[1] if len(parts) > 1 else ""
        out = b""
        with LOCK:
            state = bucket_state(bucket)
            if method == "POST" and what == "_faults":
                req = json.loads(body or b"{}")
                state["faults"] = req.get("faults", [])
                state["lock"] = bool(req.get("lock", False))
            elif method == "POST" and what == "_reset":
                BUCKETS.pop(bucket, None)
            elif method == "GET" and what == "_stats":
                out = json.dumps(state["stats"]).encode()
            elif method == "PUT" and what == "_raw" and len(parts) == 3:
                state["objects"][parts[2]] = body
            else:
                self._send(404)
                return True
        self._send(200, out, {"Content-Type": "application/json"})
        return True

    def _count(self, method: str):
        with LOCK:
            stats = bucket_state(self._bucket())["stats"]
            stats[method] = stats.get(method, 0) + 1

    def _serve(self, method: str):
        if self._control(method):
            return
        self._count(method)
        body = self._body() if method == "PUT" else b""
        fault = self._take_fault(method)
        head = method == "HEAD"
        if fault:
            kind = fault.get("kind", "status")
            if kind == "slow_header":
                time.sleep(float(fault.get("delay", 1.0)))
            elif kind == "status":
                self._error(int(fault.get("status", 503)), fault.get("code", "SlowDown"),
                            fault.get("message", "scripted failure"), head)
                return
            elif kind == "lost":
                self.close_connection = True
                return
            elif kind == "stored_lost" and method == "PUT":
                with LOCK:
                    bucket_state(self._bucket())["objects"][self._key()] = body
                self.close_connection = True
                return
        key = self._key()
        if method == "PUT":
            want = self.headers.get("x-amz-content-sha256")
            if want and want != "UNSIGNED-PAYLOAD" and want != hashlib.sha256(body).hexdigest():
                self._error(400, "XAmzContentSHA256Mismatch",
                            "The provided 'x-amz-content-sha256' header does not match what was computed.")
                return
            sum64 = self.headers.get("x-amz-checksum-sha256")
            if sum64 and sum64 != base64.b64encode(hashlib.sha256(body).digest()).decode():
                self._error(400, "BadDigest", "The SHA256 you specified did not match the calculated checksum.")
                return
            with LOCK:
                if bucket_state(self._bucket())["lock"] and key in bucket_state(self._bucket())["objects"]:
                    locked = True
                else:
                    locked = False
                    bucket_state(self._bucket())["objects"][key] = body
            if locked:
                self._error(403, "AccessDenied", "The object is locked and cannot be replaced.")
                return
            self._send(200, b"", {"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
            return
        with LOCK:
            data = bucket_state(self._bucket())["objects"].get(key)
        if method == "DELETE":
            with LOCK:
                bucket_state(self._bucket())["objects"].pop(key, None)
            self._send(204)
            return
        if data is None:
            if head:
                self._send(404, b"", head=True)
            else:
                self._error(404, "NoSuchKey", "The specified key does not exist.")
            return
        if head:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            return
        if fault and fault.get("kind") == "slow_body":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            half = len(data) // 2
            self.wfile.write(data[:half])
            self.wfile.flush()
            time.sleep(float(fault.get("delay", 1.0)))
            try:
                self.wfile.write(data[half:])
            except OSError:
                pass
            return
        self._send(200, data, {"Content-Type": "application/octet-stream"})

    def do_PUT(self):
        self._serve("PUT")

    def do_GET(self):
        self._serve("GET")

    def do_HEAD(self):
        self._serve("HEAD")

    def do_DELETE(self):
        self._serve("DELETE")

    def do_POST(self):
        self._serve("POST")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
