#!/usr/bin/python3
"""Peer tests of the share backend over the engine, against real clients.

Starts vorn-share-testd (the SMB server over the drive's real engine, in a temporary folder) and
runs smbclient at SMB2_10, SMB3_02 and SMB3_11 with required signing: ls of an empty folder and
of a folder of 10,000 files, mkdir, put, rename, get (bytes compared), del, a "._" file written
and read back, a named stream; and impacket at 2.1: a CHANGE_NOTIFY completed by a change made
through the engine itself (the daemon's "pull" command, as another device's change arrives),
and the stream list of a file (FileStreamInformation).

Usage: share_peer_test.py <vorn-share-testd>
"""
import os
import re
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

from smbauth import auth_args

PASSWORD = os.environ.get("VORN_SMB_PASSWORD") or secrets.token_urlsafe(18)
STATUS_PENDING = 0x00000103
STATUS_NOTIFY_ENUM_DIR = 0x0000010C
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Server:
    def __init__(self, testd):
        self.folder = tempfile.mkdtemp(prefix="vorn-share-peer-")
        self.log = open(self.folder + ".log", "w")
        env = dict(os.environ, VORN_SMB_PASSWORD=PASSWORD)
        self.proc = subprocess.Popen([testd, "--dir", self.folder], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env, text=True)
        self.port = int(self.proc.stdout.readline())

    def pull(self, name, text):
        """A change made through the engine, announced as a pulled one."""
        self.proc.stdin.write("pull %s %s\n" % (name, text))
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "ok"

    def stop(self):
        # Its command reader blocks on standard input holding the stream's lock, which the
        # daemon's last flush of every stream waits for: end the input first.
        self.proc.stdin.close()
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=900)  # the engine makes every new file durable first
        self.log.close()
        if code != 0:
            with open(self.folder + ".log", errors="replace") as f:
                sys.stdout.write(f.read()[-4000:])
        os.remove(self.folder + ".log")
        shutil.rmtree(self.folder, ignore_errors=True)
        return code


def smbclient(port, dialect, commands, cwd=None):
    out = subprocess.run(
        ["smbclient", "//127.0.0.1/Vorn", "-p", str(port)] + auth_args("vorn", PASSWORD) +
        ["--use-kerberos=off", "-m", dialect, "--option=client min protocol=" + dialect,
         "--option=client signing=required", "-c", commands],
        capture_output=True, text=True, timeout=300, cwd=cwd)
    return out.returncode, out.stdout + out.stderr


def run_smbclient(server):
    work = tempfile.mkdtemp(prefix="vorn-share-client-")
    try:
        sent = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(work, "f"), "wb") as f:
            f.write(sent)
        # A "._" file: Finder information and one ordinary attribute, as a Mac writes it.
        finder = b"TEXTttxt" + bytes(24)
        double = bytes.fromhex(
            "000516070002000000000000000000000000000000000000000100000009000000260000005854455854747478740000000000000000000000000000000000"
            "00000000000000000041545452000000000000007e0000007c00000002000000000000000000000000000000010000007c0000000200000261000000007879")
        with open(os.path.join(work, "dbl"), "wb") as f:
            f.write(double)
        with open(os.path.join(work, "st"), "wb") as f:
            f.write(b"a named stream")
        many = 0
        for m in ["SMB2_10", "SMB3_02", "SMB3_11"]:
            d = "d" + m
            for name in ["g", "dg", "sg"]:
                if os.path.exists(os.path.join(work, name)):
                    os.remove(os.path.join(work, name))
            code, text = smbclient(server.port, m, "mkdir %s; mkdir %s\\empty; ls %s\\empty\\*" % (d, d, d))
            check(code == 0 and "NT_STATUS" not in text,
                  "smbclient %s: ls of an empty folder succeeds (%s)" % (m, text.strip()[-80:]))
            code, text = smbclient(
                server.port, m,
                "put f %s\\a; rename %s\\a %s\\b; ls %s\\*; get %s\\b g; "
                "put dbl %s\\._b; get %s\\._b dg; put st %s\\b:note; get %s\\b:note sg; "
                "del %s\\b; rmdir %s\\empty; rmdir %s" % ((d,) * 12), cwd=work)
            got = open(os.path.join(work, "g"), "rb").read() if os.path.exists(os.path.join(work, "g")) else b""
            check(got == sent, "smbclient %s signed: put, rename, get give the same bytes" % m)
            check(re.search(r"^\s+b\s+A?N?\s+%d " % len(sent), text, re.M) is not None,
                  "smbclient %s: ls shows b with its size" % m)
            dg = open(os.path.join(work, "dg"), "rb").read() if os.path.exists(os.path.join(work, "dg")) else b""
            check(dg == double, "smbclient %s: a \"._\" file written is read back equal" % m)
            sg = open(os.path.join(work, "sg"), "rb").read() if os.path.exists(os.path.join(work, "sg")) else b""
            check(sg == b"a named stream", "smbclient %s: a named stream is written and read back" % m)
            code, text = smbclient(server.port, m, "ls %s" % d)
            check("NT_STATUS_OBJECT_NAME_NOT_FOUND" in text or "NT_STATUS_NO_SUCH_FILE" in text,
                  "smbclient %s: del and rmdir leave nothing behind" % m)
        # 10,000 files in one folder, listed in one ls.
        for i in range(10000):
            with open(os.path.join(work, "many-%05d" % i), "w"):
                pass
        code, text = smbclient(server.port, "SMB3_11", "mkdir many; cd many; prompt; mput many-*", cwd=work)
        code, text = smbclient(server.port, "SMB3_11", "ls many\\*")
        many = len(re.findall(r"^\s+many-\d{5}\s", text, re.M))
        check(many == 10000, "smbclient: ls of a folder of 10,000 files lists them all (%d)" % many)
        del finder
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_impacket(server):
    from impacket import smb3structs as s3
    from impacket.smbconnection import SMBConnection

    c = SMBConnection("*SMBSERVER", "127.0.0.1", sess_port=server.port, preferredDialect=s3.SMB2_DIALECT_21)
    c.login("vorn", PASSWORD)
    tid = c.connectTree("Vorn")
    s = c.getSMBServer()
    fid = s.create(tid, "", s3.FILE_READ_DATA | s3.FILE_READ_ATTRIBUTES, s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE,
                   s3.FILE_DIRECTORY_FILE, s3.FILE_OPEN, 0)
    session = s._NetBIOSSession
    packet = s3.SMB2Packet()
    packet["Command"] = s3.SMB2_CHANGE_NOTIFY
    packet["TreeID"] = tid
    req = s3.SMB2ChangeNotify()
    req["Flags"] = 0
    req["OutputBufferLength"] = 4096
    req["FileID"] = fid
    req["CompletionFilter"] = 0x17
    packet["Data"] = req
    mid = s.sendSMB(packet)

    def receive():
        h = s3.SMB2PacketAsync(session.recv_packet(10).get_trailer())
        return h["Status"], h["MessageID"]

    status, got = receive()
    check(status == STATUS_PENDING and got == mid, "CHANGE_NOTIFY gets its interim reply (0x%08x)" % status)
    check(server.pull("pulled.txt", "from another device"), "the engine takes a change of its own")
    status, got = receive()
    check(status == STATUS_NOTIFY_ENUM_DIR and got == mid,
          "a change made through the engine completes it with STATUS_NOTIFY_ENUM_DIR (0x%08x)" % status)
    s.close(tid, fid)

    # The stream list of a file with one named stream.
    f = c.createFile(tid, "streamed.txt")
    c.closeFile(tid, f)
    f = c.createFile(tid, "streamed.txt:comment")
    c.writeFile(tid, f, b"twelve bytes")
    c.closeFile(tid, f)
    f = c.openFile(tid, "streamed.txt", desiredAccess=s3.FILE_READ_ATTRIBUTES)
    info = s.queryInfo(tid, f, fileInfoClass=22, infoType=1)  # FileStreamInformation
    c.closeFile(tid, f)
    names, at = [], 0
    while at + 24 <= len(info):
        nxt, length, size = struct.unpack_from("<IIq", info, at)
        names.append((info[at + 24:at + 24 + length].decode("utf-16-le"), size))
        if nxt == 0:
            break
        at += nxt
    check((":comment:$DATA", 12) in names, "FileStreamInformation lists the stream with its size (%s)" % names)
    c.close()


def main():
    testd = sys.argv[1]
    server = Server(testd)
    try:
        run_smbclient(server)
        run_impacket(server)
    finally:
        code = server.stop()
    check(code == 0, "vorn-share-testd exits cleanly on SIGTERM (status %d)" % code)
    if failures:
        print("%d peer check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
