#!/usr/bin/env python3
"""The Python client against vorn-volume-testd: the handshake's sequences, bad headers, ids,
pipelining, and a client of another user against a daemon with and without a channel key.

  proto_peer_test.py <path to vorn-volume-testd>
"""
import json
import os
import re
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
    # An operation the protocol does not have at all.
    expect_error(lambda: c.call("no_such_op"), "EINVAL")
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


UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def test_namespace(d):
    """The namespace operations as one table of calls over a real engine: each row is an op, its
    fields (item ids by the names the table gave them), and either what the reply must hold or the
    errno and the exact message (a regular expression where a node id is part of it)."""
    c = Client(d.port)
    ids = {"root": 2}
    top = c.call("mkdir", dir=2, name="ns")[0]
    ids["top"] = top["id"]
    long_name = "n" * 256

    def attr(kind=None, parent=None, **want):
        def check(ok, ids):
            if kind is not None:
                assert ok["kind"] == kind, ok
            if parent is not None:
                assert ok["parent"] == ids[parent], (ok, ids[parent])
            for k, v in want.items():
                assert ok[k] == (ids[v] if k == "id" else v), (k, ok)
        return check

    def names(*want):
        def check(ok, ids):
            assert [e["name"] for e in ok["entries"]] == list(want), ok
            # Every listed item is usable at once by the id its entry carries.
            for e in ok["entries"]:
                got = c.call("getattr", id=e["attr"]["id"])[0]
                assert got["id"] == e["attr"]["id"] and got["kind"] == e["attr"]["kind"], (got, e)
        return check

    def resolved(path, at):
        def check(ok, ids):
            assert ok["path"] == path, ok
            assert ok["attr"]["id"] == ids[at], (ok, ids[at])
            assert re.fullmatch(UUID, ok["node"]), ok
        return check

    def empty(ok, ids):
        assert ok == {}, ok

    def err(errno, message):
        return (errno, message)

    # (op, fields, expected, name to keep the reply's id under)
    rows = [
        # Making things, and making them twice.
        ("mkdir", dict(dir="top", name="d"), attr("directory", "top", subdirs=0), "d"),
        ("create", dict(dir="top", name="f"), attr("file", "top", size=0), "f"),
        ("symlink", dict(dir="top", name="l", target="d/x"), attr("symlink", "top"), "l"),
        ("mkdir", dict(dir="top", name="d"), err("EEXIST", '"d" already exists in ' + UUID), None),
        ("create", dict(dir="top", name="d"), err("EEXIST", '"d" already exists in ' + UUID), None),
        ("mkdir", dict(dir="top", name="f"), err("EEXIST", '"f" already exists in ' + UUID), None),
        ("symlink", dict(dir="top", name="f", target="x"), err("EEXIST", '"f" already exists in ' + UUID), None),
        ("create", dict(dir="f", name="x"), err("ENOTDIR", UUID + " is not a directory"), None),
        ("mkdir", dict(dir=987654321, name="x"), err("ESTALE", "unknown item 987654321"), None),
        ("create", dict(dir=987654321, name="x"), err("ESTALE", "unknown item 987654321"), None),
        ("symlink", dict(dir=987654321, name="x", target="t"), err("ESTALE", "unknown item 987654321"), None),
        # Names the engine refuses, whatever the operation.
        ("mkdir", dict(dir="top", name="."), err("EINVAL", r'invalid argument: name "\."'), None),
        ("create", dict(dir="top", name=".."), err("EINVAL", r'invalid argument: name "\.\."'), None),
        ("create", dict(dir="top", name="a/b"), err("EINVAL", 'invalid argument: name "a/b"'), None),
        ("mkdir", dict(dir="top", name=""), err("EINVAL", 'invalid argument: name ""'), None),
        ("create", dict(dir="top", name=long_name), err("EINVAL", f'invalid argument: name "{long_name}"'), None),
        ("symlink", dict(dir="top", name="nul\u0000", target="t"), err("EINVAL", r'invalid argument: name "nul\\0"'), None),
        ("symlink", dict(dir="top", name="t", target=""), err("EINVAL", 'invalid symlink target ""'), None),
        # lookup
        ("lookup", dict(dir="top", name="f"), attr("file", "top", id="f"), None),
        ("lookup", dict(dir="top", name="d"), attr("directory", "top", id="d"), None),
        ("lookup", dict(dir="top", name="nope"), err("ENOENT", 'no "nope"'), None),
        ("lookup", dict(dir="top", name='q"u\\o\tte'), err("ENOENT", r'no "q\\"u\\\\o\\tte"'), None),
        ("lookup", dict(dir="f", name="x"), err("ENOTDIR", UUID + " is not a directory"), None),
        ("lookup", dict(dir=987654321, name="f"), err("ESTALE", "unknown item 987654321"), None),
        # readdir
        ("readdir", dict(dir="d"), names(), None),
        ("readdir", dict(dir="top"), names("d", "f", "l"), None),
        ("readdir", dict(dir="f"), err("ENOTDIR", UUID + " is not a directory"), None),
        ("readdir", dict(dir=987654321), err("ESTALE", "unknown item 987654321"), None),
        # readlink
        ("readlink", dict(id="l"), lambda ok, ids: ok == {"target": "d/x"} or fail(ok), None),
        ("readlink", dict(id="f"), err("EINVAL", "invalid argument: " + UUID + " is not a symlink"), None),
        ("readlink", dict(id=987654321), err("ESTALE", "unknown item 987654321"), None),
        # set_mode and set_times answer the attributes after the change.
        ("set_mode", dict(id="f", mode=0o600), attr("file", mode=0o600), None),
        ("set_mode", dict(id=987654321, mode=0o600), err("ESTALE", "unknown item 987654321"), None),
        ("set_times", dict(id="f", modified_ms=1000, created_ms=500), attr("file", modified_ms=1000, created_ms=500),
         None),
        ("set_times", dict(id="f", modified_ms=2000), attr("file", modified_ms=2000, created_ms=500), None),
        ("set_times", dict(id="f"), attr("file", modified_ms=2000, created_ms=500), None),
        ("set_times", dict(id=987654321, modified_ms=1), err("ESTALE", "unknown item 987654321"), None),
        ("unlink", dict(dir="f", name="x"), err("ENOTDIR", UUID + " is not a directory"), None),
        # rename: the item keeps its id under its new name; a file and a folder never replace
        # each other.
        ("create", dict(dir="top", name="e"), attr("file", "top"), "e"),
        ("rename", dict(from_dir="top", from_name="e", to_dir="top", to_name="d"),
         err("EISDIR", UUID + " is a directory"), None),
        ("rename", dict(from_dir="top", from_name="d", to_dir="top", to_name="e"),
         err("ENOTDIR", UUID + " is not a directory"), None),
        ("unlink", dict(dir="top", name="e"), empty, None),
        ("rename", dict(from_dir="top", from_name="f", to_dir="d", to_name="g"), empty, None),
        ("lookup", dict(dir="top", name="f"), err("ENOENT", 'no "f"'), None),
        ("lookup", dict(dir="d", name="g"), attr("file", "d", id="f", mode=0o600), None),
        ("rename", dict(from_dir="top", from_name="f", to_dir="d", to_name="h"),
         err("ENOENT", 'no entry "f" in ' + UUID), None),
        ("rename", dict(from_dir="top", from_name="d", to_dir="d", to_name="inner"),
         err("EINVAL", "invalid argument: a directory cannot be moved into itself"), None),
        ("rename", dict(from_dir="d", from_name="g", to_dir="top", to_name=".."),
         err("EINVAL", r'invalid argument: name "\.\."'), None),
        ("rename", dict(from_dir=987654321, from_name="g", to_dir="top", to_name="g"),
         err("ESTALE", "unknown item 987654321"), None),
        ("rename", dict(from_dir="d", from_name="g", to_dir=987654322, to_name="g"),
         err("ESTALE", "unknown item 987654322"), None),
        ("rename", dict(from_dir="d", from_name="g", to_dir="l", to_name="g"),
         err("ENOTDIR", UUID + " is not a directory"), None),
        # resolve (unmounted): relative forms, "." components, ".." as a plain name.
        ("resolve", dict(path=""), resolved("", "root"), None),
        ("resolve", dict(path="./"), resolved("", "root"), None),
        ("resolve", dict(path="."), resolved(".", "root"), None),
        ("resolve", dict(path="./././ns"), resolved("ns", "top"), None),
        ("resolve", dict(path="ns//./d/g/"), resolved("ns//./d/g/", "f"), None),
        ("resolve", dict(path="ns/d/.."), err("ENOENT", r"no such path: ns/d/\.\."), None),
        ("resolve", dict(path="ns/nope/g"), err("ENOENT", "no such path: ns/nope/g"), None),
        ("resolve", dict(path="ns/d/g/x"), err("ENOTDIR", UUID + " is not a directory"), None),
        ("resolve", dict(path="/"), err("EINVAL", "an absolute path needs a mount"), None),
        ("resolve", dict(path="/Volumes/Vorn/ns"), err("EINVAL", "an absolute path needs a mount"), None),
        # unlink: files, links and empty folders; a folder that is not empty stays.
        ("unlink", dict(dir="top", name="d"), err("ENOTEMPTY", "directory " + UUID + " is not empty"), None),
        ("unlink", dict(dir="d", name="g"), empty, None),
        ("unlink", dict(dir="d", name="g"), err("ENOENT", 'no entry "g" in ' + UUID), None),
        ("getattr", dict(id="f"), err("ENOENT", "no such node " + UUID), None),
        ("unlink", dict(dir="top", name="l"), empty, None),
        ("unlink", dict(dir="top", name="d"), empty, None),
        ("unlink", dict(dir=987654321, name="x"), err("ESTALE", "unknown item 987654321"), None),
        ("readdir", dict(dir="top"), names(), None),
    ]
    failures = []
    for i, (op, fields, expected, keep) in enumerate(rows):
        sent = {k: (ids[v] if k in ("dir", "id", "from_dir", "to_dir") and isinstance(v, str) else v)
                for k, v in fields.items()}
        label = f"row {i}: {op} {fields}"
        try:
            try:
                ok, _ = c.call(op, **sent)
            except WireError as e:
                if not isinstance(expected, tuple):
                    raise AssertionError(f"{e.errno}: {e.message}")
                assert re.fullmatch(expected[0], e.errno), f"{e.errno} != {expected[0]}: {e.message}"
                assert re.fullmatch(expected[1], e.message, re.S), f"{e.message!r} !~ {expected[1]!r}"
                continue
            assert not isinstance(expected, tuple), f"expected {expected[0]}, got {ok}"
            expected(ok, ids)
            if keep:
                ids[keep] = ok["id"]
        except AssertionError as e:
            failures.append(f"{label}: {e}")
    c.close()
    assert not failures, "\n".join(failures)


def test_history(d):
    """A file's versions, the Trash list and undelete, as the wire shows them: keys left out where
    the records leave them out, the refusals' exact texts, and a follower told of the undelete."""
    c = Client(d.port)
    f = c.call("create", dir=2, name="hist.txt")[0]["id"]
    for text in (b"one", b"two!"):
        c.call("write", payload=text, id=f, offset=0)
        assert c.call("flush", id=f)[0] == {}
    ok = c.call("history", id=f)[0]
    assert list(ok) == ["versions"], ok
    assert [v["status"] for v in ok["versions"]] == ["current", "superseded"], ok
    assert all("folder" not in v for v in ok["versions"]), ok
    old = ok["versions"][1]
    assert old["len"] == 3 and old["name"] == "hist.txt" and old["retired_ms"] is not None, old
    assert ok["versions"][0]["retired_ms"] is None, ok
    got, payload = c.call("read_version", id=f, version=old["version"], offset=0, len=100_000_000)
    assert got == {"len": 3} and payload == b"one", (got, payload)
    expect_error(lambda: c.call("read_version", id=f, version="abc", offset=0, len=1), "EINVAL",
                 'bad version id "abc"')
    expect_error(lambda: c.call("settle_branch", id=f, version=old["version"], keep="Both"), "EINVAL",
                 'keep is branch, current or both, not "Both"')
    assert c.call("conflicts")[0] == {"conflicts": []}
    assert c.call("trash")[0] == {"kept_days": 30, "versions": []}

    assert c.call("unlink", dir=2, name="hist.txt")[0] == {}
    trash = c.call("trash")[0]
    assert trash["kept_days"] == 30 and len(trash["versions"]) == 1, trash
    row = trash["versions"][0]
    assert row["status"] == "deleted" and row["name"] == "hist.txt", row
    cursor = c.call("changes")[0]["cursor"]
    back = c.call("undelete", file=row["file"], version=row["version"])[0]
    assert back["size"] == 4 and back["kind"] == "file", back
    news = c.call("changes", since=cursor)[0]
    assert any(ch["kind"] == "name" and ch["name"] == "hist.txt" for ch in news["changes"]), news


def fail(what):
    raise AssertionError(what)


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
                         ("namespace", lambda: test_namespace(keyless)),
                         ("history", lambda: test_history(keyless)),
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
