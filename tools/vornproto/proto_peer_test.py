#!/usr/bin/env python3
"""The Python client against vorn-volume-testd: the handshake's sequences, bad headers, ids,
pipelining, and a client of another user against a daemon with and without a channel key.

  proto_peer_test.py <path to vorn-volume-testd>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vornproto  # noqa: E402
from vornproto import Client, WireError  # noqa: E402

TESTD = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
LOGS = []


class Daemon:
    def __init__(self, keyed):
        self.dir = tempfile.mkdtemp(prefix="vornproto-")
        os.chmod(self.dir, 0o755)
        args = [TESTD, "--data-dir", os.path.join(self.dir, "data"), "--debug"]
        self.key_path = os.path.join(self.dir, "channel.key")
        if keyed:
            args += ["--channel-key", self.key_path]
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.strip():
            self.log.seek(0)
            raise RuntimeError("the test daemon did not start: " + self.log.read())
        self.port = int(line)
        self.key = bytes.fromhex(open(self.key_path).read().strip()) if keyed else None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.seek(0)
        LOGS.append((self.key, self.log.read()))
        shutil.rmtree(self.dir, ignore_errors=True)


def expect_error(fn, errno, message=None):
    try:
        fn()
    except WireError as e:
        assert e.errno == errno, f"{e.errno} != {errno}: {e.message}"
        if message is not None:
            assert e.message == message, f"{e.message!r} != {message!r}"
        return e
    raise AssertionError(f"expected {errno}")


def test_keyless(d):
    c = Client(d.port)
    ok, _ = c.call("hello")
    assert ok["root"] == 2 and ok["version"] == 1 and ok["volume"] == "Vorn", ok
    assert ok["drive"] == "test-drive", ok
    expect_error(lambda: c.call("authenticate", nonce="a" * 64), "ENOTSUP", "this daemon has no channel key")
    # op by index: 2 is getattr.
    header, _ = c.wait(c.send(2, id=2))
    assert header["ok"]["id"] == 2 and header["ok"]["kind"] == "directory", header
    expect_error(lambda: c.call("getattr", id=12345), "ESTALE", "unknown item 12345")
    ok, _ = c.call("readdir", dir=2)
    assert [e["name"] for e in ok["entries"]] == [".Trashes"], ok
    # A known operation this daemon does not serve yet.
    expect_error(lambda: c.call("statfs"), "ENOTSUP")
    # Not JSON at all: EINVAL under seq 0.
    c.send_frame(b"this is not json")
    header, _ = c.read_frame()
    assert header["seq"] == 0 and header["error"]["errno"] == "EINVAL", header
    assert header["error"]["message"].startswith("bad request: "), header
    assert "ok" not in header
    # An unknown op keeps its seq.
    c.send_frame(b'{"seq":7,"op":"nonsense"}')
    header, _ = c.read_frame()
    assert header["seq"] == 7 and header["error"]["errno"] == "EINVAL", header
    # Pipelining: many requests out before any reply is read; every reply under its own seq.
    seqs = [c.send("getattr", id=2) for _ in range(200)]
    for s in reversed(seqs):
        header, _ = c.wait(s)
        assert header["seq"] == s and header["ok"]["id"] == 2
    c.close()


def test_keyed(d):
    c = Client(d.port)
    ok, _ = c.call("hello")
    assert ok["root"] == 2
    expect_error(lambda: c.call("getattr", id=2), "EPERM", "this connection has not proven it holds the channel key")
    expect_error(lambda: c.call("authenticate", nonce="a" * 31), "EINVAL", "a nonce is at least 16 random bytes")
    # A bad proof.
    ok, _ = c.call("authenticate", nonce="b" * 32)
    expect_error(lambda: c.call("prove", proof="00" * 32), "EPERM", "that is not this daemon's channel key")
    # The real handshake, then a second prove of the same nonce.
    nonce = os.urandom(32).hex()
    ok, _ = c.call("authenticate", nonce=nonce)
    assert ok["proof"] == vornproto.proof(d.key, vornproto.DAEMON_LABEL, nonce)
    good = vornproto.proof(d.key, vornproto.CLIENT_LABEL, ok["nonce"])
    c.call("prove", proof=good.upper())
    expect_error(lambda: c.call("prove", proof=good), "EPERM")
    ok, _ = c.call("getattr", id=2)
    assert ok["id"] == 2
    # Another connection is not opened by this one.
    other = Client(d.port)
    expect_error(lambda: other.call("getattr", id=2), "EPERM")
    other.handshake(d.key)
    assert other.call("getattr", id=2)[0]["id"] == 2
    other.close()
    c.close()
    # Unproven, a frame over 64 KiB ends the connection.
    big = Client(d.port)
    big.send("hello", payload=b"x" * (64 * 1024 + 1))
    assert big.closed_by_daemon()
    big.close()


def run_as_nobody(port, key_hex):
    """Runs this client as the user nobody; returns what it printed."""
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "from vornproto import Client, Closed\n"
        "c = Client(%d)\n"
        "try:\n"
        "    key = %r\n"
        "    if key: c.handshake(bytes.fromhex(key))\n"
        "    print('admitted', c.call('getattr', id=2)[0]['id'])\n"
        "except (Closed, ConnectionResetError, BrokenPipeError):\n"
        "    print('refused')\n"
    ) % (HERE, port, key_hex or "")
    out = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                          "/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=60)
    return out.stdout.strip() + out.stderr.strip()


def test_other_user(keyless, keyed):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("skipped: another user needs root and setpriv")
        return
    got = run_as_nobody(keyless.port, None)
    assert got == "refused", got
    got = run_as_nobody(keyed.port, keyed.key.hex())
    assert got == "admitted 2", got


def main():
    keyless = Daemon(keyed=False)
    keyed = Daemon(keyed=True)
    passed = failed = 0
    try:
        for name, fn in [("keyless", lambda: test_keyless(keyless)), ("keyed", lambda: test_keyed(keyed)),
                         ("other_user", lambda: test_other_user(keyless, keyed))]:
            try:
                fn()
                passed += 1
                print(f"ok {name}")
            except Exception:
                failed += 1
                print(f"FAILED {name}")
                traceback.print_exc()
    finally:
        keyless.stop()
        keyed.stop()
    # Neither daemon's log holds its key or a proof of it.
    for key, log in LOGS:
        if key is not None and (key.hex() in log or key.hex().upper() in log):
            failed += 1
            print("FAILED the log holds the channel key")
    if "prove" in "".join(log for _, log in LOGS) and any(
            '"proof"' in line for _, log in LOGS for line in log.splitlines()):
        failed += 1
        print("FAILED a log line holds a proof")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
