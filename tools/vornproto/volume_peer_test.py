#!/usr/bin/env python3
"""The Python client against vorn-volume-testd over moto, with boto3 as the independent reader of
the bucket:

  round_trip  100 MiB written as pipelined 8 MiB writes on a sealed drive reads back pipelined with
              the same SHA-256; after a flush with wait the bucket holds every chunk under
              blocks/sha256/<2>/<2>/<64 hex of its bytes> at the chunk's length plus the seal's 60
              bytes; after a restart the file reads the same under ids handed out afresh.
  crash       the daemon is killed (SIGKILL) at random moments while the client writes and flushes
              files; restarted, every write answered before the kill reads back; at the end a flush
              with wait makes everything durable, every chunk is in the bucket at its length and
              the daemon's verify finds nothing missing. VORN_CRASH_RUNS sets the rounds (24).

Each test works in a bucket of its own, so what the bucket lists is that test's alone.

  volume_peer_test.py <path to vorn-volume-testd> [test ...]
Peers: VORN_TEST_MOTO_URL, VORN_TEST_MOTO_KEY_ID, VORN_TEST_MOTO_SECRET (scripts/peers start DIR);
without them the tests fail, or skip with VORN_ALLOW_PEER_SKIP=1.
"""
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornproto import Client, Closed, Skip, WireError, need_env  # noqa: E402

TESTD = sys.argv[1] if len(sys.argv) > 1 else None
MIB = 1 << 20
CHUNK = 8 * MIB
SEAL_BYTES = 60
MOST_BYTES = 48 * MIB  # what the crash test's files hold at most, so each round's check stays short
ROOT = 2
KEY_PATH = re.compile(r"^blocks/sha256/([0-9a-f]{2})/([0-9a-f]{2})/([0-9a-f]{64})$")


class Moto:
    """moto's address and keys, and a bucket made for one test."""

    def __init__(self):
        import boto3  # Debian's, beside this script's Python

        self.url = need_env("VORN_TEST_MOTO_URL")
        self.key_id = need_env("VORN_TEST_MOTO_KEY_ID")
        self.secret = need_env("VORN_TEST_MOTO_SECRET")
        self.s3 = boto3.client("s3", endpoint_url=self.url, region_name="auto",
                               aws_access_key_id=self.key_id, aws_secret_access_key=self.secret)
        self.bucket = "vorn-volume-" + uuid.uuid4().hex[:12]
        self.s3.create_bucket(Bucket=self.bucket, CreateBucketConfiguration={"LocationConstraint": "auto"})

    def objects(self):
        """Every object of the test's bucket: key -> size."""
        out = {}
        token = None
        while True:
            args = {"Bucket": self.bucket}
            if token:
                args["ContinuationToken"] = token
            page = self.s3.list_objects_v2(**args)
            for o in page.get("Contents", []):
                out[o["Key"]] = o["Size"]
            if not page.get("IsTruncated"):
                return out
            token = page["NextContinuationToken"]

    def body(self, key):
        return self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()


class Daemon:
    """One vorn-volume-testd over `data` with its store in the test's bucket."""

    def __init__(self, data, moto, drive_key=None):
        self.data = data
        env = dict(os.environ)
        env["VORN_TEST_S3_KEY_ID"] = moto.key_id
        env["VORN_TEST_S3_SECRET"] = moto.secret
        env.pop("VORN_TEST_DRIVE_KEY", None)
        if drive_key:
            env["VORN_TEST_DRIVE_KEY"] = drive_key
        self.log = open(os.path.join(data, "daemon.log"), "ab")
        args = [TESTD, "--data-dir", os.path.join(data, "data"), "--s3-url", moto.url, "--s3-bucket", moto.bucket]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, env=env, text=True)
        line = self.proc.stdout.readline()
        if not line.strip():
            self.proc.wait()
            raise AssertionError("the test daemon did not start: " + self.text()[-3000:])
        self.port = int(line)

    def text(self):
        with open(os.path.join(self.data, "daemon.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=60)
        self.log.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def expect_error(fn, errno):
    try:
        fn()
    except WireError as e:
        assert e.errno == errno, f"{e.errno} != {errno}: {e.message}"
        return
    raise AssertionError(f"expected {errno}")


def lookup(c, name):
    ok, _ = c.call("lookup", dir=ROOT, name=name)
    return ok["id"]


def read_pipelined(c, item, size, part=CHUNK):
    """The whole file, asked for in `part`-sized reads all sent before the first reply is read."""
    seqs = [(c.send("read", id=item, offset=at, len=part), at) for at in range(0, size, part)]
    out = bytearray(size)
    for seq, at in seqs:
        header, payload = c.wait(seq)
        assert "ok" in header, header
        assert header["ok"]["len"] == len(payload), header
        assert len(payload) == min(part, size - at), (at, len(payload))
        out[at:at + len(payload)] = payload
    return bytes(out)


def stored_chunks(moto, sealed):
    """The bucket's objects, each checked to lie under the hash of its own bytes; their sizes as
    the plain chunk lengths they hold."""
    lengths = []
    for key, size in moto.objects().items():
        m = KEY_PATH.match(key)
        assert m and m.group(3).startswith(m.group(1) + m.group(2)), key
        body = moto.body(key)
        assert len(body) == size, key
        assert hashlib.sha256(body).hexdigest() == m.group(3), key
        lengths.append(size - (SEAL_BYTES if sealed else 0))
    return sorted(lengths)


def test_round_trip(work):
    moto = Moto()
    size = 100 * MIB
    content = random.Random(7).randbytes(size)
    digest = hashlib.sha256(content).hexdigest()
    drive_key = os.urandom(32).hex()
    d = Daemon(work, moto, drive_key=drive_key)
    try:
        c = Client(d.port, timeout=300)
        ok, _ = c.call("create", dir=ROOT, name="big.bin")
        item = ok["id"]
        seqs = [c.send("write", payload=content[at:at + CHUNK], id=item, offset=at) for at in range(0, size, CHUNK)]
        for seq in seqs:
            header, _ = c.wait(seq)
            assert "ok" in header, header
        assert hashlib.sha256(read_pipelined(c, item, size)).hexdigest() == digest
        c.call("flush", id=item, wait=True)
        # Every chunk once, sealed: 12 whole chunks and the last 4 MiB.
        want = sorted([CHUNK] * (size // CHUNK) + ([size % CHUNK] if size % CHUNK else []))
        assert stored_chunks(moto, sealed=True) == want
        c.close()
    finally:
        d.stop()

    # A new process hands out ids afresh: the old one means nothing until the name is looked up.
    d = Daemon(work, moto, drive_key=drive_key)
    try:
        c = Client(d.port, timeout=300)
        expect_error(lambda: c.call("getattr", id=item), "ESTALE")
        again = lookup(c, "big.bin")
        ok, _ = c.call("getattr", id=again)
        assert ok["size"] == size, ok
        assert hashlib.sha256(read_pipelined(c, again, size)).hexdigest() == digest
        c.close()
    finally:
        d.stop()


class Writer:
    """Writes files through one connection until the daemon goes away, remembering what was
    answered: per file, the bytes every answered write put there, and the write still in the air."""

    def __init__(self, port, rng, files):
        self.c = Client(port, timeout=120)
        self.rng = rng
        self.files = files  # name -> {"made": answered, "answered": its bytes, "pending": a write in the air}
        self.error = None

    def run(self):
        try:
            while True:
                self.step()
        except (Closed, ConnectionError, OSError):
            return
        except Exception as e:  # noqa: BLE001 - the test thread reports it
            self.error = traceback.format_exc()
            del e

    def step(self):
        rng = self.rng
        names = list(self.files)
        if not names or rng.random() < 0.3:
            name = f"file-{len(self.files):04d}.bin"
            self.files[name] = {"answered": bytearray(), "pending": b"", "made": False}
            self.c.call("create", dir=ROOT, name=name)
            self.files[name]["made"] = True
            return
        name = rng.choice(names)
        f = self.files[name]
        if not f["made"]:
            return
        item = lookup(self.c, name)
        op = rng.random()
        total = sum(len(g["answered"]) for g in self.files.values())
        if op < 0.75 and total < MOST_BYTES:
            # An append: sizes that end inside a chunk, on its edge and past it.
            n = rng.choice([1, 4096, 1 << 20, CHUNK - len(f["answered"]) % CHUNK, rng.randrange(1, 3 * MIB)])
            data = rng.randbytes(n)
            f["pending"] = data
            self.c.call("write", payload=data, id=item, offset=len(f["answered"]))
            f["answered"] += data
            f["pending"] = b""
        else:
            self.c.call("flush", id=item, wait=op < 0.9)


def check_files(c, files):
    """Every answered write reads back; a write in the air at the kill is there whole or not at all
    past what was answered (the file may hold a prefix of it only when the kill cut the write)."""
    for name, f in files.items():
        if not f["made"]:
            # Created when the kill came: there, empty, or not there at all.
            try:
                lookup(c, name)
            except WireError as e:
                assert e.errno == "ENOENT", e
                continue
            f["made"] = True
        item = lookup(c, name)
        ok, _ = c.call("getattr", id=item)
        size = ok["size"]
        answered = bytes(f["answered"])
        assert len(answered) <= size <= len(answered) + len(f["pending"]), (name, size, len(answered))
        got = read_pipelined(c, item, size, part=4 * MIB) if size else b""
        assert got[:len(answered)] == answered, name
        assert got[len(answered):] == f["pending"][:size - len(answered)], name
        f["answered"] = bytearray(got)
        f["pending"] = b""


def plain_keys(content):
    return [hashlib.sha256(content[at:at + CHUNK]).hexdigest() for at in range(0, len(content), CHUNK)]


def test_crash(work):
    moto = Moto()
    runs = int(os.environ.get("VORN_CRASH_RUNS", "24"))
    seed = int(os.environ.get("VORN_CRASH_SEED", str(random.randrange(1 << 30))))
    print(f"crash: {runs} rounds, seed {seed}")
    rng = random.Random(seed)
    files = {}
    for round_no in range(runs):
        d = Daemon(work, moto)
        c = Client(d.port, timeout=120)
        check_files(c, files)
        c.close()
        w = Writer(d.port, rng, files)
        t = threading.Thread(target=w.run)
        t.start()
        time.sleep(rng.uniform(0.05, 1.5))
        d.kill()
        t.join(timeout=120)
        assert not t.is_alive(), f"round {round_no}: the writer did not see the daemon go"
        assert w.error is None, f"round {round_no}: {w.error}"

    d = Daemon(work, moto)
    try:
        c = Client(d.port, timeout=300)
        check_files(c, files)
        for name, f in files.items():
            if f["made"]:
                c.call("flush", id=lookup(c, name), wait=True)
        # Unsealed: each chunk's key is the hash of its plain bytes, so the client knows them all.
        held = moto.objects()
        current = set()
        for name, f in files.items():
            content = bytes(f["answered"])
            for i, h in enumerate(plain_keys(content)):
                key = f"blocks/sha256/{h[0:2]}/{h[2:4]}/{h}"
                want = min(CHUNK, len(content) - i * CHUNK)
                assert held.get(key) == want, (name, i, key, held.get(key))
                current.add(key)
        ok, _ = c.call("verify", repair=False)
        assert ok["missing"] == 0 and ok["lost"] == [] and ok["unchecked"] == 0, ok
        # Older versions kept in history may hold more chunks than the current contents.
        assert ok["chunks"] >= len(current), (ok, len(current))
        c.close()
    finally:
        d.stop()


TESTS = {"round_trip": test_round_trip, "crash": test_crash}


def main():
    chosen = sys.argv[2:] or list(TESTS)
    failed = 0
    for name in chosen:
        work = tempfile.mkdtemp(prefix=f"vorn-volume-{name}-")
        try:
            TESTS[name](work)
            print(f"ok {name}")
        except Skip as e:
            print(f"skip {name}: {e}")
        except Exception:
            failed += 1
            print(f"FAIL {name}")
            traceback.print_exc()
            log = os.path.join(work, "daemon.log")
            if os.path.exists(log):
                with open(log, "rb") as f:
                    print(f.read().decode(errors="replace")[-4000:])
        finally:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
