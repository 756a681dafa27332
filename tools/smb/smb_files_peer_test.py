#!/usr/bin/python3
"""Peer tests of the SMB server's file commands against real clients.

Starts vorn-smb-testd on 127.0.0.1 over a temporary folder and runs: smbclient's mkdir, put,
rename, allinfo, ls, get, del and rmdir at SMB2_10, SMB3_02 and SMB3_11 with required signing
(bytes compared); CHANGE_NOTIFY through impacket at 2.1 (the interim reply, completion after a put
from another connection, CANCEL, a CANCEL ahead of its request); related compound chains built by
hand at 2.1 (CREATE + QUERY_INFO + CLOSE, and the same after a failing CREATE), and signed ones at 2.1,
3.0.2 and 3.1.1; and smbtorture's smb2 suites
against a known-failure list (each suite on a fresh server and folder).

Usage: smb_files_peer_test.py <vorn-smb-testd> <knownfail file> [--clients | --suite NAME]
       smb_files_peer_test.py --list-suites
With no option it runs everything; --clients runs the client checks (and checks that every
known failure names one of the suites), --suite one smbtorture suite at both dialects, so that
CTest can run the suites side by side. --list-suites prints the suites, one a line.
"""
import concurrent.futures
import os
import re
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from smbauth import auth_args

PASSWORD = os.environ.get("VORN_SMB_PASSWORD") or secrets.token_urlsafe(18)
failures = []

STATUS_PENDING = 0x00000103
STATUS_NOTIFY_ENUM_DIR = 0x0000010C
STATUS_CANCELLED = 0xC0000120

# smb2.scan sends command codes in turn, unknown ones too, and waits for each answer: it ends only when
# unknown commands are answered.
TORTURE_SUITES = ["smb2.connect", "smb2.tcon", "smb2.maxfid", "smb2.compound",
                  "smb2.compound_find", "smb2.dir", "smb2.read", "smb2.getinfo", "smb2.setinfo",
                  "smb2.rename.simple", "smb2.charset", "smb2.streams", "smb2.scan"]
# Robustness only: whatever they report, the server must live and serve the next connection.
ROBUSTNESS_SUITES = ["smb2.notify", "smb2.create.open", "smb2.create.leading-slash",
                     "smb2.create.multi"]


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Server:
    def __init__(self, testd):
        self.folder = tempfile.mkdtemp(prefix="vorn-smb-files-")
        self.log_path = self.folder + ".log"
        self.log = open(self.log_path, "w")
        env = dict(os.environ, VORN_SMB_PASSWORD=PASSWORD)
        self.proc = subprocess.Popen([testd, "--dir", self.folder], stdout=subprocess.PIPE,
                                     stderr=self.log, env=env, text=True)
        self.port = int(self.proc.stdout.readline())

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.log.close()
        if code != 0:
            with open(self.log_path, errors="replace") as f:
                sys.stdout.write(f.read()[-4000:])
        shutil.rmtree(self.folder, ignore_errors=True)
        os.remove(self.log_path)
        return code


def smbclient(port, *args, cwd=None):
    out = subprocess.run(
        ["smbclient", "//127.0.0.1/Vorn", "-p", str(port)] + auth_args("vorn", PASSWORD) +
        ["--use-kerberos=off"] + list(args),
        capture_output=True, text=True, timeout=120, cwd=cwd)
    return out.returncode, out.stdout + out.stderr


def run_smbclient(server):
    work = tempfile.mkdtemp(prefix="vorn-smb-client-")
    try:
        with open(os.path.join(work, "f"), "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 17))
        for m in ["SMB2_10", "SMB3_02", "SMB3_11"]:
            for name in ["g"]:
                if os.path.exists(os.path.join(work, name)):
                    os.remove(os.path.join(work, name))
            _, text = smbclient(server.port, "-m", m, "--option=client min protocol=" + m,
                                "--option=client signing=required", "-c",
                                "mkdir d; put f d\\a; rename d\\a d\\b; allinfo d\\b; ls d\\*; "
                                "get d\\b g; del d\\b; rmdir d", cwd=work)
            with open(os.path.join(work, "f"), "rb") as a:
                sent = a.read()
            got = b""
            if os.path.exists(os.path.join(work, "g")):
                with open(os.path.join(work, "g"), "rb") as b:
                    got = b.read()
            check(got == sent, "smbclient %s signed: put, rename, get give the same bytes" % m)
            check(re.search(r"^\s+b\s+A?N?\s+%d " % len(sent), text, re.M) is not None,
                  "smbclient %s: ls d\\* shows b with its size" % m)
            check("create_time:" in text or "getting alt name" in text,
                  "smbclient %s: allinfo reaches the file" % m)
            check(not os.path.exists(os.path.join(server.folder, "d")),
                  "smbclient %s: del and rmdir leave nothing behind" % m)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_notify(server):
    from impacket import smb3structs as s3
    from impacket.smbconnection import SMBConnection

    c = SMBConnection("*SMBSERVER", "127.0.0.1", sess_port=server.port,
                      preferredDialect=s3.SMB2_DIALECT_21)
    c.login("vorn", PASSWORD)
    tid = c.connectTree("Vorn")
    s = c.getSMBServer()
    fid = s.create(tid, "", s3.FILE_READ_DATA | s3.FILE_READ_ATTRIBUTES,
                   s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE, s3.FILE_DIRECTORY_FILE,
                   s3.FILE_OPEN, 0)
    session = s._NetBIOSSession

    def notify():
        packet = s3.SMB2Packet()
        packet["Command"] = s3.SMB2_CHANGE_NOTIFY
        packet["TreeID"] = tid
        req = s3.SMB2ChangeNotify()
        req["Flags"] = 0
        req["OutputBufferLength"] = 4096
        req["FileID"] = fid
        req["CompletionFilter"] = 0x17
        packet["Data"] = req
        return s.sendSMB(packet)

    def receive():
        data = session.recv_packet(10).get_trailer()
        h = s3.SMB2PacketAsync(data)
        return h["Status"], h["MessageID"], h["AsyncID"], h["Flags"]

    def cancel(message_id, async_id=None):
        packet = s3.SMB2PacketAsync() if async_id is not None else s3.SMB2Packet()
        packet["Command"] = s3.SMB2_CANCEL
        packet["MessageID"] = message_id
        packet["SessionID"] = s._Session["SessionID"]
        if async_id is not None:
            packet["Flags"] = s3.SMB2_FLAGS_ASYNC_COMMAND
            packet["AsyncID"] = async_id
        packet["Data"] = b"\x04\x00\x00\x00"
        session.send_packet(packet.getData())

    mid = notify()
    status, got_mid, async_id, flags = receive()
    check(status == STATUS_PENDING and got_mid == mid and flags & s3.SMB2_FLAGS_ASYNC_COMMAND,
          "CHANGE_NOTIFY gets an interim STATUS_PENDING in the async form (0x%08x)" % status)
    work = tempfile.mkdtemp(prefix="vorn-smb-client-")
    with open(os.path.join(work, "p"), "wb") as f:
        f.write(b"put from elsewhere")
    code, text = smbclient(server.port, "-m", "SMB3", "-c", "put p p", cwd=work)
    shutil.rmtree(work, ignore_errors=True)
    status, got_mid, got_async, _ = receive()
    check(status == STATUS_NOTIFY_ENUM_DIR and got_async == async_id,
          "a put from another connection completes it with STATUS_NOTIFY_ENUM_DIR (0x%08x)" % status)

    mid = notify()
    status, _, async_id, _ = receive()
    cancel(mid, async_id)
    status, got_mid, _, _ = receive()
    check(status == STATUS_CANCELLED and got_mid == mid,
          "CANCEL by AsyncId gives STATUS_CANCELLED (0x%08x)" % status)

    # A CANCEL ahead of its CHANGE_NOTIFY: the notify is answered at once, no interim.
    ahead = s._Connection["SequenceWindow"]
    cancel(ahead)
    mid = notify()
    status, got_mid, _, flags = receive()
    check(mid == ahead and status == STATUS_CANCELLED and got_mid == mid,
          "a CANCEL sent ahead answers its CHANGE_NOTIFY STATUS_CANCELLED (0x%08x)" % status)
    s.close(tid, fid)
    c.close()


class Chains:
    """Compound chains built by hand on an impacket session at one dialect. With `signed`, each
    request is signed over its bytes as sent, padding included, the related ones with their ids
    still all ones: what Mac and Windows clients send."""

    def __init__(self, server, dialect, signed=False):
        from impacket import smb3
        from impacket import smb3structs as s3

        self.s3 = s3
        # impacket's SMBConnection offers no 3.0.2; its SMB2/3 client itself does.
        self.s = smb3.SMB3("*SMBSERVER", "127.0.0.1", sess_port=server.port,
                           preferredDialect=dialect)
        if signed:
            # Signing required from the client's side: impacket then derives the keys and signs
            # its own requests too.
            self.s.RequireMessageSigning = True
            self.s._Connection["RequireSigning"] = True
            # impacket 0.10's NTLM login starts the session's 3.1.1 hash from zero rather than
            # from the connection's ([MS-SMB2] 3.2.5.3.1), so its key would not be the session's.
            self.s._Session["PreauthIntegrityHashValue"] = self.s._Connection["PreauthIntegrityHashValue"]
        self.s.login("vorn", PASSWORD)
        self.tid = self.s.connectTree("Vorn")
        self.session = self.s._NetBIOSSession
        self.sid = self.s._Session["SessionID"]
        self.dialect = dialect
        self.signed = signed

    def header(self, command, mid, related):
        # Related requests name their session and tree with all ones and inherit the chain's.
        s3 = self.s3
        flags = (s3.SMB2_FLAGS_RELATED_OPERATIONS if related else 0) | \
                (s3.SMB2_FLAGS_SIGNED if self.signed else 0)
        return struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 1, 0, command, 1, flags, 0, mid,
                           0xFEFF, 0xFFFFFFFF if related else self.tid,
                           0xFFFFFFFFFFFFFFFF if related else self.sid, b"\0" * 16)

    def sign(self, msg):
        import hashlib
        import hmac
        from impacket import crypto
        if self.dialect in (self.s3.SMB2_DIALECT_002, self.s3.SMB2_DIALECT_21):
            mac = hmac.new(self.s._Session["SessionKey"], msg, hashlib.sha256).digest()[:16]
        else:
            mac = crypto.AES_CMAC(self.s._Session["SigningKey"], msg, len(msg))
        return msg[:48] + mac + msg[64:]

    def verify(self, reply):
        """Whether a reply (its bytes up to the next one) carries the signature it should."""
        return reply[48:64] == self.sign(reply[:48] + b"\0" * 16 + reply[64:])[48:64]

    def send(self, parts):
        mid = self.s._Connection["SequenceWindow"]
        self.s._Connection["SequenceWindow"] += len(parts)
        frame = b""
        for i, (command, body, related) in enumerate(parts):
            msg = self.header(command, mid + i, related) + body
            if i + 1 < len(parts):
                msg += b"\0" * (-len(msg) % 8)
                msg = msg[:20] + struct.pack("<I", len(msg)) + msg[24:]
            if self.signed:
                msg = self.sign(msg)
            frame += msg
        self.session.send_packet(frame)
        data = self.session.recv_packet(10).get_trailer()
        replies, at = [], 0
        while True:
            status, command = struct.unpack_from("<IH", data, at + 8)
            next_command = struct.unpack_from("<I", data, at + 20)[0]
            end = at + next_command if next_command else len(data)
            replies.append((command, status, data[at:end], next_command))
            if next_command == 0:
                return replies
            at += next_command

    @staticmethod
    def create(name, disposition):
        n = name.encode("utf-16-le")
        return struct.pack("<HBBIQQIIIIIHHII", 57, 0, 0, 2, 0, 0, 0x0012019F, 0x80, 7,
                           disposition, 0, 120, len(n), 0, 0) + n

    def related_info_and_close(self):
        ones = b"\xff" * 16
        query_standard = struct.pack("<HBBIHHIII", 41, 1, 5, 4096, 0, 0, 0, 0, 0) + ones
        close = struct.pack("<HHI", 24, 0, 0) + ones
        return [(self.s3.SMB2_QUERY_INFO, query_standard, True), (self.s3.SMB2_CLOSE, close, True)]

    def remove(self, name):
        self.s.remove("Vorn", name)

    def close(self):
        self.s.close_session()


def run_compound(server):
    """Related chains built by hand at 2.1: CREATE + QUERY_INFO + CLOSE on the created file, and
    the same after a CREATE that fails, whose error the later requests get."""
    from impacket import smb3structs as s3

    ch = Chains(server, s3.SMB2_DIALECT_21)
    chained = ch.related_info_and_close()
    replies = ch.send([(s3.SMB2_CREATE, ch.create("chain.txt", s3.FILE_OVERWRITE_IF), False)] + chained)
    check([r[1] for r in replies] == [0, 0, 0] and all(r[3] % 8 == 0 for r in replies),
          "CREATE + related QUERY_INFO + CLOSE all succeed in one chain (%s)"
          % ["0x%08x" % r[1] for r in replies])
    check(len(replies) == 3 and struct.unpack_from("<I", replies[1][2], 64 + 4)[0] == 24,
          "the related QUERY_INFO answers FileStandardInformation of the created file")
    check(os.path.exists(os.path.join(server.folder, "chain.txt")),
          "the chain's CREATE made the file")

    replies = ch.send([(s3.SMB2_CREATE, ch.create("missing.txt", s3.FILE_OPEN), False)] + chained)
    statuses = [r[1] for r in replies]
    check(len(statuses) == 3 and statuses[0] != 0 and statuses[1:] == statuses[:1] * 2,
          "after a failing CREATE the related QUERY_INFO and CLOSE get its error (%s)"
          % ["0x%08x" % x for x in statuses])
    ch.remove("chain.txt")
    ch.close()


def run_signed_compound(server):
    """Signed related chains, CREATE + QUERY_INFO + CLOSE, at 2.1 (HMAC-SHA256), 3.0.2 and 3.1.1
    (AES-CMAC): every request is accepted and every reply comes back signed with the session's
    key, also those followed by padding."""
    from impacket import smb3structs as s3

    for name, dialect in [("2.1", s3.SMB2_DIALECT_21), ("3.0.2", s3.SMB2_DIALECT_302),
                          ("3.1.1", s3.SMB2_DIALECT_311)]:
        ch = Chains(server, dialect, signed=True)
        replies = ch.send([(s3.SMB2_CREATE, ch.create("signed.txt", s3.FILE_OVERWRITE_IF), False)] +
                          ch.related_info_and_close())
        check([r[1] for r in replies] == [0, 0, 0],
              "signed related chain at %s: CREATE, QUERY_INFO and CLOSE succeed (%s)"
              % (name, ["0x%08x" % r[1] for r in replies]))
        check(len(replies) == 3 and all(
                  struct.unpack_from("<I", r[2], 16)[0] & s3.SMB2_FLAGS_SIGNED and ch.verify(r[2])
                  for r in replies),
              "signed related chain at %s: every reply is signed with the session's key" % name)
        ch.remove("signed.txt")
        ch.close()


def parse_knownfail(path):
    known = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            # A name holding spaces (smbtorture's charset tests) is written in double quotes.
            if line.startswith('"'):
                name, _, reason = line[1:].partition('"')
            else:
                name, _, reason = line.partition(" ")
            known[name] = reason.strip()
    return known


def suite_of(entry):
    """The suite a known-failure entry belongs to (its name, without an "@dialect" suffix, is
    the suite or starts with the suite and a dot), or None."""
    name = re.sub(r"@SMB[0-9_]+$", "", entry)
    owners = [s for s in TORTURE_SUITES + ROBUSTNESS_SUITES if name == s or name.startswith(s + ".")]
    return max(owners, key=len) if owners else None


def run_torture(testd, known, suites):
    if not shutil.which("smbtorture"):
        check(False, "smbtorture is installed")
        return
    seen_known = set()

    def run_one(m, suite):
        server = Server(testd)
        try:
            # A robustness suite may wait on a request that stays pending (a CHANGE_NOTIFY
            # without changes): it is given a limit, and only the server's health counts.
            robustness = suite in ROBUSTNESS_SUITES
            try:
                out = subprocess.run(
                    ["smbtorture", "//127.0.0.1/Vorn", "-p", str(server.port)] +
                    auth_args("vorn", PASSWORD) +
                    ["-m", m, "--fullname", "--format=subunit", suite] +
                    # Options for the suite from its CTest entry (torture:maxopenfiles, say).
                    os.environ.get("VORN_TORTURE_OPTIONS", "").split(),
                    capture_output=True, text=True, timeout=120 if robustness else 600)
                stdout, stderr = out.stdout, out.stderr
            except subprocess.TimeoutExpired as e:
                stdout = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
                stderr = "timed out"
                if not robustness:
                    check(False, "%s at %s finishes within its limit" % (suite, m))
            # Test names may hold spaces; a failure's line ends in " [" before its text.
            results = re.findall(r"^(success|failure|error|skip|xfail): (.+?)(?: \[)?$",
                                 stdout, re.M)
            crashed = "Segmentation fault" in stdout + stderr
            alive = server.alive()
            code, _ = (smbclient(server.port, "-m", "SMB3", "-c", "mkdir vorn-probe; rmdir vorn-probe")
                       if alive else (1, ""))
        finally:
            stopped = server.stop()
        check(alive and code == 0 and stopped == 0,
              "%s at %s: the server lives on and serves the next connection" % (suite, m))
        if suite in ROBUSTNESS_SUITES:
            return
        if crashed:
            results.append(("crash", suite))
        for kind, name in results:
            key = name if name in known else ("%s@%s" % (name, m) if "%s@%s" % (name, m) in known else None)
            if kind in ("success", "skip"):
                if key is not None:
                    check(False, "%s at %s passes but is listed as a known failure" % (name, m))
                continue
            if key is None:
                check(False, "%s at %s: %s (not a known failure)" % (name, m, kind))
            else:
                seen_known.add(key)
        ok = sum(1 for kind, _ in results if kind == "success")
        print("     %s at %s: %d passed, %d known failures" % (suite, m, ok, len(results) - ok))

    runs = [(m, suite) for m in ["SMB3_11", "SMB2_10"] for suite in suites]
    # One suite alone (its own CTest entry) runs at both dialects at once, each on its own server.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2 if len(suites) == 1 else 1) as pool:
        for done in [pool.submit(run_one, m, suite) for m, suite in runs]:
            done.result()
    for name in sorted(set(known) - seen_known):
        if suite_of(name) in suites:
            check(False, "%s is listed as a known failure but did not fail" % name)


def run_clients(testd):
    server = Server(testd)
    try:
        run_smbclient(server)
        run_notify(server)
        run_compound(server)
        run_signed_compound(server)
    finally:
        code = server.stop()
    check(code == 0, "vorn-smb-testd exits cleanly on SIGTERM (status %d)" % code)


def main():
    if sys.argv[1:] == ["--list-suites"]:
        print("\n".join(TORTURE_SUITES + ROBUSTNESS_SUITES))
        return
    testd, knownfail, only = sys.argv[1], sys.argv[2], sys.argv[3:]
    known = parse_knownfail(knownfail)
    if only == ["--clients"]:
        run_clients(testd)
        for name in sorted(known):
            # Run alone, a suite checks only its own entries: one that names no suite would
            # never be checked at all.
            check(suite_of(name) is not None, "%s (a known failure) names one of the suites" % name)
    elif len(only) == 2 and only[0] == "--suite":
        if only[1] not in TORTURE_SUITES + ROBUSTNESS_SUITES:
            check(False, "%s is one of the suites" % only[1])
        else:
            run_torture(testd, known, [only[1]])
    elif not only:
        run_clients(testd)
        run_torture(testd, known, TORTURE_SUITES + ROBUSTNESS_SUITES)
    else:
        sys.exit(__doc__)
    if failures:
        print("%d peer check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
