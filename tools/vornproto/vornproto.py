"""A volume-protocol client written from the wire description alone (Python standard library),
so the tests of the daemon do not share the C++ client's mistakes.

Frames: u32 LE header length, u32 LE payload length, a JSON header, raw payload bytes. Requests
carry "seq" and "op"; replies carry "seq" and "ok" or "error". Several requests may be in flight;
replies are matched by seq.
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import threading

from labels import CLIENT_LABEL, DAEMON_LABEL

MAX_PART = 64 * 1024 * 1024


class WireError(Exception):
    def __init__(self, errno, message):
        super().__init__(f"{errno}: {message}")
        self.errno = errno
        self.message = message


class Closed(Exception):
    pass


class Skip(Exception):
    """A peer test that cannot run here: its peer's address is not in the environment."""


def need_env(name):
    """A peer's setting from the environment. Missing, it fails the test (CI starts every peer),
    or skips it when VORN_ALLOW_PEER_SKIP=1."""
    value = os.environ.get(name)
    if not value:
        if os.environ.get("VORN_ALLOW_PEER_SKIP") == "1":
            raise Skip(f"{name} is not set")
        raise AssertionError(f"{name} is not set: start the peers (scripts/peers start DIR)")
    return value


def encode_frame(header: bytes, payload: bytes = b"") -> bytes:
    return struct.pack("<II", len(header), len(payload)) + header + payload


def proof(key: bytes, label: bytes, nonce: str) -> str:
    return hmac.new(key, label + nonce.encode(), hashlib.sha256).hexdigest()


class Client:
    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.seq = 0
        self.lock = threading.Lock()
        self.pending = {}  # seq -> reply (header dict, payload) once read
        self.buffer = b""

    def close(self):
        self.sock.close()

    # -- raw frames --
    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def send_frame(self, header: bytes, payload: bytes = b""):
        self.send_raw(encode_frame(header, payload))

    def _read_exactly(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise Closed("the daemon closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_frame(self):
        h, p = struct.unpack("<II", self._read_exactly(8))
        if h > MAX_PART or p > MAX_PART:
            raise ValueError("frame too large")
        header = json.loads(self._read_exactly(h))
        payload = self._read_exactly(p)
        return header, payload

    def closed_by_daemon(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    # -- requests --
    def send(self, op, payload=b"", **fields):
        with self.lock:
            self.seq += 1
            seq = self.seq
        header = {"seq": seq, "op": op}
        header.update(fields)
        self.send_frame(json.dumps(header).encode(), payload)
        return seq

    def wait(self, seq):
        while seq not in self.pending:
            header, payload = self.read_frame()
            self.pending[header.get("seq")] = (header, payload)
        return self.pending.pop(seq)

    def call(self, op, payload=b"", **fields):
        header, body = self.wait(self.send(op, payload, **fields))
        if "error" in header:
            err = header["error"]
            raise WireError(err.get("errno", "EIO"), err.get("message", ""))
        return header["ok"], body

    def handshake(self, key: bytes):
        """Proves the key and checks that the daemon holds it too."""
        nonce = os.urandom(32).hex()
        ok, _ = self.call("authenticate", nonce=nonce)
        if not hmac.compare_digest(ok["proof"], proof(key, DAEMON_LABEL, nonce)):
            raise ValueError("whatever answers on the port cannot prove it is Vorn's daemon")
        self.call("prove", proof=proof(key, CLIENT_LABEL, ok["nonce"]))
