#!/usr/bin/python3
"""End-to-end tests of vorn-fskitd as a real process: start-up, both front ends, shutdown and its
statuses, durability across SIGKILL, two devices through the sync server, a rebuild after a
divergence, and secrets kept out of logs and of the process's environment.

Usage: daemon_peer_test.py PATH/TO/vorn-fskitd [test name ...]
Peers come from the environment scripts/peers writes: VORN_TEST_SYNC_URL for the sync server
(the tests that need it fail without it, or skip with VORN_ALLOW_PEER_SKIP=1). smbclient is
Debian's.
"""
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vornproto"))
import vornproto  # noqa: E402

DAEMON = None
Skip = vornproto.Skip
need_env = vornproto.need_env


def wait_for(what, cond, secs=120):
    """Waits for a condition the daemon makes true; the limit only keeps a broken run from hanging."""
    end = time.monotonic() + secs
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


class Daemon:
    """One vorn-fskitd process over a data directory; its standard error is its log."""

    def __init__(self, data, *args, env=None, stdin_text=None):
        self.data = data
        self.log_path = os.path.join(data + ".log")
        self.log = open(self.log_path, "ab")
        e = dict(os.environ)
        e.pop("VORN_DEVICE_TOKEN", None)
        e.pop("VORN_SMB_PASSWORD", None)
        e.update(env or {})
        cmd = [DAEMON, "--data-dir", data, "--port", "0", "--stats-every", "0", *args]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, env=e)
        if stdin_text is not None:
            self.proc.stdin.write(stdin_text.encode())
        self.proc.stdin.close()
        self.smb_port = None
        self.port = None
        for line in self.proc.stdout:
            words = line.decode().split()
            if words[:2] == ["smb", "127.0.0.1"]:
                self.smb_port = int(words[2])
            if words[:2] == ["volume", "127.0.0.1"]:
                self.port = int(words[2])
                break
        if self.port is None:
            self.proc.wait()
            raise AssertionError(f"the daemon did not start ({self.proc.returncode}): {self.text()[-2000:]}")

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def password(self):
        with open(os.path.join(self.data, "smb-password")) as f:
            return f.read().strip()

    def smb_run(self, *commands, password=None):
        """smbclient against the share: its finished process, whatever its status."""
        pw = password or self.password()
        return subprocess.run(
            ["smbclient", "//127.0.0.1/Vorn", "-p", str(self.smb_port), "-U", f"vorn%{pw}", "-m", "SMB3",
             "-c", "; ".join(commands)],
            capture_output=True, text=True, timeout=120)

    def smb(self, *commands, password=None):
        out = self.smb_run(*commands, password=password)
        assert out.returncode == 0, (commands, out.stdout, out.stderr)
        return out.stdout

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, secs=120):
        return self.proc.wait(timeout=secs)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def tmp(name):
    d = tempfile.mkdtemp(prefix=f"vorn-daemon-{name}-")
    return d


def local_file(folder, name, data):
    p = os.path.join(folder, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


# ---- the tests ----

def test_smb_and_volume_protocol_then_clean_shutdown():
    top = tmp("smb")
    data = os.path.join(top, "data")
    key_file = os.path.join(top, "channel.key")
    d = Daemon(data, "--adapter", "smb", "--channel-key", key_file, "--flush-after-ms", "50")
    try:
        assert oct(os.stat(data).st_mode & 0o777) == "0o700"
        assert oct(os.stat(key_file).st_mode & 0o777) == "0o600"
        payload = secrets.token_bytes(300_000)
        src = local_file(top, "in.bin", payload)
        d.smb(f"put {src} first.bin", "mkdir folder", f"put {src} folder/second.bin")
        listing = d.smb("ls")
        assert "first.bin" in listing and "folder" in listing, listing
        got = os.path.join(top, "out.bin")
        d.smb(f"get folder/second.bin {got}")
        assert open(got, "rb").read() == payload

        # The volume protocol over the same drive, with the channel key proven.
        key = bytes.fromhex(open(key_file).read().strip())
        c = vornproto.Client(d.port)
        hello = c.call("hello")[0]
        assert hello["root"] == 2, hello
        c.handshake(key)
        made = c.call("create", dir=2, name="from-volume.txt")[0]
        names = [e["name"] for e in c.call("readdir", dir=2)[0]["entries"]]
        assert {"first.bin", "folder", "from-volume.txt"} <= set(names), names
        c.call("write", id=made["id"], offset=0, payload=b"written over the volume protocol")
        ok, body = c.call("read", id=made["id"], offset=0, len=100)
        assert body == b"written over the volume protocol", body
        got = os.path.join(top, "from-volume.txt")
        d.smb(f"get from-volume.txt {got}")
        assert open(got, "rb").read() == b"written over the volume protocol"
        c.close()
        bad = vornproto.Client(d.port)
        try:
            bad.handshake(b"\x00" * 32)
            raise AssertionError("a wrong key was accepted")
        except (ValueError, vornproto.WireError):
            pass
        bad.close()
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
        log = d.text()
        assert "clean shutdown" in log, log[-2000:]
        # The order of start-up, as its events tell it.
        events = [m for m in re.findall(r"event=(\w+)", log)]
        order = ["daemon_starting", "data_dir_ready", "store_ready", "engine_opened", "listening", "smb_listening",
                 "shutdown_started", "clean_shutdown"]
        positions = [events.index(e) for e in order]
        assert positions == sorted(positions), events
    finally:
        d.stop()

    # Everything put is durable: a new start over the same data reads it back.
    d = Daemon(data, "--adapter", "smb")
    try:
        got = os.path.join(top, "again.bin")
        d.smb(f"get first.bin {got}")
        assert open(got, "rb").read() == payload
    finally:
        d.stop()
    shutil.rmtree(top, ignore_errors=True)


def test_secrets_stay_out_of_logs_and_environment():
    top = tmp("secrets")
    token = "tok-" + secrets.token_hex(16)
    password = "pw" + secrets.token_hex(12)
    d = Daemon(os.path.join(top, "data"), "--adapter", "smb", "--token-from-stdin",
               env={"VORN_SMB_PASSWORD": password, "VORN_DEVICE_TOKEN": "env-" + token, "SPDLOG_LEVEL": "debug"},
               stdin_text=token + "\n")
    try:
        d.smb("ls", password=password)
        with open(f"/proc/{d.proc.pid}/environ", "rb") as f:
            environ = f.read()
        for secret in (token, password):
            assert secret.encode() not in environ, "a secret stayed in the process's environment"
        assert b"SPDLOG_LEVEL=debug" in environ  # the rest of it is untouched
        assert not os.path.exists(os.path.join(top, "data", "smb-password"))
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
        log = d.text()
        for secret in (token, password):
            assert secret not in log, "a secret reached the log"
    finally:
        d.stop()
    shutil.rmtree(top, ignore_errors=True)


def test_second_signal_ends_a_slow_shutdown_at_once():
    for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
        top = tmp("slow")
        shape = local_file(top, "shape", b"latency_ms 4000\n")
        d = Daemon(os.path.join(top, "data"), "--adapter", "smb", "--net-shape", shape, "--flush-after-ms", "50")
        try:
            src = local_file(top, "in.bin", secrets.token_bytes(100_000))
            d.smb(f"put {src} slow.bin")
            d.signal(sig)
            wait_for("shutdown to begin", lambda: "event=shutdown_started" in d.text())
            d.signal(sig)
            assert d.wait() == status
            assert "clean shutdown" not in d.text()
        finally:
            d.stop()
        shutil.rmtree(top, ignore_errors=True)


def test_acknowledged_writes_survive_sigkill():
    top = tmp("kill")
    data = os.path.join(top, "data")
    d = Daemon(data, "--adapter", "smb", "--flush-after-ms", "50")
    files = {}
    try:
        for i in range(6):
            blob = secrets.token_bytes(50_000 + i)
            files[f"f{i}.bin"] = blob
            d.smb(f"put {local_file(top, 'src.bin', blob)} f{i}.bin")
        d.signal(signal.SIGKILL)
        d.wait()
    finally:
        d.stop()
    d = Daemon(data, "--adapter", "smb")
    try:
        for name, blob in files.items():
            out = os.path.join(top, "back.bin")
            d.smb(f"get {name} {out}")
            assert open(out, "rb").read() == blob, name
    finally:
        d.stop()
    shutil.rmtree(top, ignore_errors=True)


def control(url, path, body):
    req = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read()


def synced_drive(name):
    """A fresh drive on the test sync server: its address, a folder for the test, the drive id, and
    the daemon options that sync it over SMB."""
    sync_url = need_env("VORN_TEST_SYNC_URL")
    top = tmp(name)
    drive = name + "-" + secrets.token_hex(4)
    control(sync_url, "/_control/drive", {"drive": drive})
    args = ["--adapter", "smb", "--drive-id", drive, "--sync-server", sync_url, "--sync-backstop-secs", "1",
            "--flush-after-ms", "50"]
    return sync_url, top, drive, args


def test_two_devices_converge_through_the_sync_server():
    sync_url, top, drive, args = synced_drive("two")
    common = [*args, "--blob-dir", os.path.join(top, "blobs")]
    a = Daemon(os.path.join(top, "a"), *common)
    b = Daemon(os.path.join(top, "b"), *common)
    try:
        blob = secrets.token_bytes(80_000)
        a.smb(f"put {local_file(top, 'x.bin', blob)} from-a.bin")
        wait_for("b to see a's file", lambda: "from-a.bin" in b.smb("ls"))
        out = os.path.join(top, "got.bin")

        def read_whole():
            # The name may arrive before the chunks are in the store: such a read fails, and is tried again.
            try:
                b.smb(f"get from-a.bin {out}")
            except AssertionError:
                return False
            return open(out, "rb").read() == blob

        wait_for("a's file to read whole on b", read_whole)
        b.smb("mkdir from-b")
        wait_for("a to see b's folder", lambda: "from-b" in a.smb("ls"))
    finally:
        a.stop()
        b.stop()
    shutil.rmtree(top, ignore_errors=True)


def test_divergence_restarts_and_the_next_start_rebuilds():
    sync_url, top, drive, args = synced_drive("diverge")
    data = os.path.join(top, "data")
    d = Daemon(data, *args)
    try:
        d.smb("mkdir kept")
        def server_log():
            return json.loads(urllib.request.urlopen(f"{sync_url}/_control/log/{drive}", timeout=30).read())

        heads = wait_for("the folder to reach the server", lambda: server_log()["log"] and server_log())["counts"]["head"]
        # Two cycles later this Mac has read its own record back, so a log without it is a loss.
        wait_for("this Mac to read its record back", lambda: server_log()["counts"]["head"] >= heads + 2)
        # The server forgets everything: this drive's store no longer follows it.
        control(sync_url, "/_control/rollback", {"drive": drive, "to": 0})
        status = d.wait(180)
        assert status == 75, (status, d.text()[-3000:])
        root = os.path.join(data, "drives", drive)
        assert os.path.exists(os.path.join(root, "rebuild-from-view"))
    finally:
        d.stop()
    d = Daemon(data, *args)
    try:
        assert not os.path.exists(os.path.join(root, "rebuild-from-view"))
        assert [n for n in os.listdir(root) if n.startswith("meta.db.diverged-")]
        assert "kept" in d.smb("ls")
    finally:
        d.stop()
    shutil.rmtree(top, ignore_errors=True)


def test_server_backend_through_the_account_service_and_moto():
    """The server backend end to end: credentials, keys and the access record from the account
    fixture, chunks in moto's bucket. Files put over SMB read back after the disk cache is gone (so
    from the bucket), the watchers keep the records they fetched, and a view-only access record
    refuses writes."""
    account = need_env("VORN_TEST_ACCOUNT_URL")
    moto = need_env("VORN_TEST_MOTO_URL")
    bucket = need_env("VORN_TEST_MOTO_BUCKET")
    session = {k: need_env(f"VORN_TEST_MOTO_SESSION_{k}") for k in ("KEY_ID", "SECRET", "TOKEN")}
    top = tmp("server")
    data = os.path.join(top, "data")
    drive = "srv-" + secrets.token_hex(4)
    token = "tok-" + secrets.token_hex(16)
    control(account, "/_control/drive", {"drive": drive, "token": token})

    def access(view_only):
        control(account, "/_control/access", {"drive": drive, "access": {
            "capacity": 1 << 40, "pool": 1 << 40, "used_elsewhere": 0, "view_only": view_only}})

    def start():
        # The fixture's own credentials are made up: this start's set is moto's session.
        issued = {"access_key_id": session["KEY_ID"], "secret_access_key": session["SECRET"],
                  "session_token": session["TOKEN"], "expires_in_secs": 3600, "bucket": bucket,
                  "account_id": "testaccount", "jurisdiction": None, "edge": None}
        control(account, "/_control/creds", {"drive": drive, "status": 200, "body": json.dumps(issued)})
        return Daemon(data, "--adapter", "smb", "--backend", "server", "--server-url", account, "--drive-id", drive,
                      "--flush-after-ms", "50",
                      env={"VORN_DEVICE_TOKEN": token, "VORN_TEST_BUCKET_URL": f"{moto}/{bucket}"})

    def stats():
        return json.loads(urllib.request.urlopen(f"{account}/_control/stats/{drive}", timeout=30).read())

    root = os.path.join(data, "drives", drive)
    payload = secrets.token_bytes(700_000)
    access(False)
    d = start()
    try:
        d.smb(f"put {local_file(top, 'in.bin', payload)} stored.bin", "mkdir folder")
        # The keys watcher fetches at once after open and keeps what it fetched; start-up fetched
        # the access record and kept it.
        wait_for("the keys record to be kept", lambda: os.path.exists(os.path.join(root, "keys.json")))
        kept = json.load(open(os.path.join(root, "access.json")))
        assert kept["capacity"] == 1 << 40 and kept["view_only"] is False, kept
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
        assert "clean shutdown" in d.text()
        # Credentials are asked for when the first chunk goes up; shutdown made everything durable.
        counts = stats()
        assert counts["creds"] >= 1 and counts["keys"] >= 1 and counts["access"] >= 1, counts
    finally:
        d.stop()

    # Without the disk cache the bytes can only come from the bucket.
    shutil.rmtree(os.path.join(data, "cache"), ignore_errors=True)
    d = start()
    try:
        got = os.path.join(top, "out.bin")
        d.smb(f"get stored.bin {got}")
        assert open(got, "rb").read() == payload
    finally:
        d.stop()

    # The service makes this device view-only: the next start applies it and writes are refused.
    access(True)
    d = start()
    try:
        out = d.smb_run(f"put {local_file(top, 'more.bin', b'refused')} refused.bin")
        assert out.returncode != 0 or "NT_STATUS" in out.stdout + out.stderr, (out.stdout, out.stderr)
        assert "refused.bin" not in d.smb("ls")
        assert json.load(open(os.path.join(root, "access.json")))["view_only"] is True
    finally:
        d.stop()
    shutil.rmtree(top, ignore_errors=True)


def test_refusals_at_start():
    top = tmp("refuse")
    cases = [
        (["--drive-id", "../x"], 1, "the drive id \"../x\" is malformed"),
        (["--sync-server", "http://192.0.2.1:9"], 1, "is neither https nor this computer"),
        (["--adapter", "nfs"], 2, "--adapter"),
    ]
    for args, status, text in cases:
        p = subprocess.run([DAEMON, "--data-dir", os.path.join(top, "d"), "--port", "0", *args],
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert p.returncode == status, (args, p.returncode, p.stderr)
        assert text in p.stderr, (args, p.stderr)
    assert not os.path.exists(os.path.join(top, "d", "drives"))
    shutil.rmtree(top, ignore_errors=True)


def main():
    global DAEMON
    DAEMON = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:]
    tests = [(n, f) for n, f in globals().items() if n.startswith("test_") and callable(f)]
    failed = 0
    for name, f in tests:
        if wanted and name not in wanted:
            continue
        try:
            f()
            print(f"ok    {name}", flush=True)
        except Skip as s:
            print(f"skip  {name}: {s}", flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported, then the next test runs
            failed += 1
            print(f"FAIL  {name}: {type(e).__name__}: {e}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
