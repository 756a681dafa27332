#!/usr/bin/python3
"""Peer tests of the SMB server against real clients: smbclient and packets built with impacket.

Starts vorn-smb-testd on 127.0.0.1 (a port the system chooses) over a temporary folder, runs the
cases, stops it with SIGTERM and requires a clean exit. Usage: smb_peer_test.py <vorn-smb-testd>
"""
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile

from smbauth import auth_args
from impacket import smb3structs

# The user's password is a setting of the server; a fresh one per run unless the caller gives one.
PASSWORD = os.environ.get("VORN_SMB_PASSWORD") or secrets.token_urlsafe(18)
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_frame(sock):
    head = recv_exact(sock, 4)
    if head is None:
        return None
    if head[0] != 0:
        raise ValueError("bad frame type byte")
    return recv_exact(sock, struct.unpack(">I", b"\0" + head[1:])[0])


def closed_by_server(sock):
    """True when the server ends the connection (end of stream or reset) without replying."""
    sock.settimeout(10)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def send_may_be_refused(sock, data):
    """Sends what the server may refuse to read: a reset while sending is the refusal itself."""
    try:
        sock.sendall(data)
    except (ConnectionResetError, BrokenPipeError):
        pass


def smb1_negotiate(names):
    area = b"".join(b"\x02" + n.encode() + b"\x00" for n in names)
    header = b"\xffSMB" + bytes([0x72]) + b"\x00" * 4 + bytes([0x18]) + struct.pack("<H", 0xC853)
    header += b"\x00" * 12 + struct.pack("<HHHH", 0xFFFF, 0, 0, 0)  # tid, pid, uid, mid
    return header + b"\x00" + struct.pack("<H", len(area)) + area  # WordCount 0, ByteCount


def smb2_echo(message_id):
    packet = smb3structs.SMB2Packet()
    packet["Command"] = smb3structs.SMB2_ECHO
    packet["MessageID"] = message_id
    packet["CreditRequestResponse"] = 1
    packet["Data"] = smb3structs.SMB2Echo()
    return packet.getData()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    return sock


def run(port):
    # SMB1 multi-protocol NEGOTIATE: the dialect the upgrade reply names.
    for names, dialect in [
        (["NT LANMAN 1.0", "NT LM 0.12", "SMB 2.002", "SMB 2.???"], 0x02FF),
        (["SMB 2.002"], 0x0202),
    ]:
        with connect(port) as s:
            s.sendall(frame(smb1_negotiate(names)))
            reply = smb3structs.SMB2Packet(recv_frame(s))
            revision = struct.unpack_from("<H", reply["Data"], 4)[0]
            check(reply["Command"] == smb3structs.SMB2_NEGOTIATE and revision == dialect,
                  "SMB1 NEGOTIATE %s answers 0x%04x (got 0x%04x)" % (names, dialect, revision))
            check(reply["CreditRequestResponse"] >= 1, "the upgrade reply grants a credit")

    # Only old dialects: no reply, and the connection stays up (an ECHO after it is answered).
    with connect(port) as s:
        s.sendall(frame(smb1_negotiate(["NT LM 0.12"])) + frame(smb2_echo(7)))
        reply = smb3structs.SMB2Packet(recv_frame(s))
        check(reply["Command"] == smb3structs.SMB2_ECHO and reply["MessageID"] == 7,
              "SMB1 NEGOTIATE offering only NT LM 0.12 gets no reply on a live connection")

    # NetBIOS session bytes end the connection.
    for type_byte in (0x85, 0x81):
        with connect(port) as s:
            send_may_be_refused(s, bytes([type_byte, 0, 0, 0]))
            check(closed_by_server(s), "a 0x%02x frame closes the connection" % type_byte)

    # 100 pipelined ECHOs in one write: 100 replies, every message id once.
    with connect(port) as s:
        s.sendall(b"".join(frame(smb2_echo(i)) for i in range(100)))
        seen = set()
        for _ in range(100):
            reply = smb3structs.SMB2Packet(recv_frame(s))
            if reply["Status"] == 0 and reply["Command"] == smb3structs.SMB2_ECHO:
                seen.add(reply["MessageID"])
        check(seen == set(range(100)), "100 pipelined ECHOs get 100 replies")

    # A 2 MiB frame before any login is refused before it is read.
    with connect(port) as s:
        send_may_be_refused(s, struct.pack(">I", 2 * 1024 * 1024) + b"\0" * 4096)
        check(closed_by_server(s), "a 2 MiB frame before login closes the connection")

    # smbclient with SMB1 allowed starts with the multi-protocol NEGOTIATE and is moved to SMB2
    # (the server logs the upgrade); what follows depends on the handlers served so far.
    if shutil.which("smbclient"):
        before = server_log().count("SMB1 multi-protocol -> SMB2")
        subprocess.run(
            ["smbclient", "-L", "//127.0.0.1", "-p", str(port)] + auth_args("vorn", PASSWORD) +
            ["--option=client min protocol=NT1"],
            capture_output=True, text=True, timeout=60)
        check(server_log().count("SMB1 multi-protocol -> SMB2") > before,
              "smbclient's SMB1 NEGOTIATE is answered with the SMB2 upgrade")
    else:
        check(False, "smbclient is installed")


LOG_PATH = None


def server_log():
    with open(LOG_PATH, errors="replace") as f:
        return f.read()


def smbclient(port, share, *args, user="vorn", password=None):
    password = PASSWORD if password is None else password
    out = subprocess.run(
        ["smbclient", "//127.0.0.1/" + share, "-p", str(port)] + auth_args(user, password) +
        ["--use-kerberos=off"] + list(args),
        capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout + out.stderr


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def run_sessions(port):
    """NEGOTIATE, SESSION_SETUP, LOGOFF, TREE_CONNECT and TREE_DISCONNECT with real clients."""
    if not shutil.which("smbclient"):
        check(False, "smbclient is installed")
        return
    for m in ["SMB2_02", "SMB2_10", "SMB3_00", "SMB3_02", "SMB3_11"]:
        for signing in [[], ["--option=client signing=required"]]:
            code, text = smbclient(port, "Vorn", "-m", m, "--option=client min protocol=" + m,
                                   *signing, "-c", "exit")
            check(code == 0, "smbclient %s%s signs in and connects to Vorn (%s)"
                  % (m, " with required signing" if signing else "", last_line(text)))

    for user, password, what in [("vorn", PASSWORD + "x", "a wrong password"),
                                 ("VORN", PASSWORD, "the user VORN")]:
        code, text = smbclient(port, "Vorn", "-m", "SMB3", "-c", "exit", user=user,
                               password=password)
        check(code != 0 and "NT_STATUS_LOGON_FAILURE" in text,
              "smbclient with %s gets NT_STATUS_LOGON_FAILURE (%s)" % (what, last_line(text)))

    code, text = smbclient(port, "IPC$", "-m", "SMB3", "-c", "exit")
    check(code == 0, "smbclient connects to IPC$ (%s)" % last_line(text))
    code, text = smbclient(port, "Missing", "-m", "SMB3", "-c", "exit")
    check(code != 0 and "NT_STATUS_BAD_NETWORK_NAME" in text,
          "a missing share gets NT_STATUS_BAD_NETWORK_NAME (%s)" % last_line(text))
    # The listing itself needs CREATE and QUERY_DIRECTORY; the tree is connected before them.
    code, text = smbclient(port, "Vorn", "-m", "SMB3", "-c", "ls")
    check("tree connect failed" not in text and "session setup failed" not in text,
          "smbclient ls reaches the share (%s)" % last_line(text))
    code, text = smbclient(port, "Vorn", "--option=client min protocol=NT1", "-c", "exit")
    check(code == 0, "smbclient allowing SMB1 takes the SMB1 way into SMB2 (%s)" % last_line(text))

    run_impacket(port)


def run_impacket(port):
    from impacket import ntlm, smb3, smb3structs as s3
    from impacket.smbconnection import SMBConnection, SessionError

    def status_of(call):
        try:
            call()
            return 0
        except (SessionError, smb3.SessionError) as e:
            return e.getErrorCode() if hasattr(e, "getErrorCode") else e.get_error_code()

    # Its SMB1 NEGOTIATE first, then each dialect it speaks well (its 3.1.1 is broken).
    for dialect in [None, s3.SMB2_DIALECT_002, s3.SMB2_DIALECT_21, s3.SMB2_DIALECT_30]:
        name = "SMB1 first" if dialect is None else "0x%04x" % dialect
        try:
            c = SMBConnection("*SMBSERVER", "127.0.0.1", sess_port=port, preferredDialect=dialect)
            c.login("vorn", PASSWORD)
            tid = c.connectTree("Vorn")
            ipc = c.connectTree("IPC$")
            c.disconnectTree(ipc)
            c.disconnectTree(tid)
            session = c.getSMBServer()._Session
            sid = session["SessionID"]
            c.logoff()
            # impacket forgets the id after a LOGOFF; the same id once more must be refused.
            session["SessionID"] = sid
            again = status_of(c.logoff)
            c.close()
            check(True, "impacket (%s): login, connectTree, disconnectTree, logoff" % name)
            check(again == 0xC0000203, "impacket (%s): a second LOGOFF gets "
                  "STATUS_USER_SESSION_DELETED (0x%08x)" % (name, again))
        except Exception as e:  # the failure is the check's text
            check(False, "impacket (%s): login, connectTree, logoff (%r)" % (name, e))

    # Required signing: a request whose signature lost one bit is refused.
    c = SMBConnection("*SMBSERVER", "127.0.0.1", sess_port=port,
                      preferredDialect=s3.SMB2_DIALECT_30)
    server = c.getSMBServer()
    server._Connection["RequireSigning"] = True
    c.login("vorn", PASSWORD)
    check(c.isSigningRequired(), "impacket requires signing")
    check(status_of(server.echo) == 0, "a signed ECHO is answered")
    sign = server.signSMB

    def flipped(packet):
        sign(packet)
        sig = bytearray(packet["Signature"])
        sig[3] ^= 0x01
        packet["Signature"] = bytes(sig)

    server.signSMB = flipped
    status = status_of(server.echo)
    check(status == 0xC0000022,
          "an ECHO with a flipped signature byte gets STATUS_ACCESS_DENIED (0x%08x)" % status)
    server.signSMB = sign
    # Keys the server holds for this session too: none may reach its log.
    for field in ["SessionKey", "SigningKey", "ApplicationKey"]:
        key = server._Session.get(field) if hasattr(server._Session, "get") else None
        if key:
            SECRETS.append(("the session's %s" % field, bytes(key)))
    c.close()

    # A replayed AUTHENTICATE_MESSAGE does not answer a fresh challenge.
    captured = []
    make_type3 = ntlm.getNTLMSSPType3

    def capture(*args, **kwargs):
        result = make_type3(*args, **kwargs)
        captured.append(result)
        return result

    ntlm.getNTLMSSPType3 = capture
    try:
        c = SMBConnection("*SMBSERVER", "127.0.0.1", sess_port=port,
                          preferredDialect=s3.SMB2_DIALECT_21)
        c.login("vorn", PASSWORD)
        c.close()
        ntlm.getNTLMSSPType3 = lambda *args, **kwargs: captured[0]
        c = SMBConnection("*SMBSERVER", "127.0.0.1", sess_port=port,
                          preferredDialect=s3.SMB2_DIALECT_21)
        status = status_of(lambda: c.login("vorn", PASSWORD))
        check(status == 0xC000006D, "a replayed type-3 gets STATUS_LOGON_FAILURE (0x%08x)" % status)
        c.close()
    finally:
        ntlm.getNTLMSSPType3 = make_type3


# Secrets that must never show in the server's debug log, as (what, bytes).
SECRETS = []


def check_log_holds_no_secrets():
    from impacket import ntlm
    text = server_log()
    SECRETS.append(("the password", PASSWORD.encode()))
    SECRETS.append(("the NT hash", ntlm.compute_nthash(PASSWORD)))
    check("[debug]" in text, "the server logged at debug level")
    for what, secret in SECRETS:
        forms = {secret.hex(), secret.hex().upper()}
        try:
            forms.add(secret.decode())
        except UnicodeDecodeError:
            pass
        check(not any(f and f in text for f in forms), "the debug log holds no trace of %s" % what)


def main():
    global LOG_PATH
    testd = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vorn-smb-peer-")
    LOG_PATH = folder + ".log"
    env = dict(os.environ, VORN_SMB_PASSWORD=PASSWORD)
    log = open(LOG_PATH, "w")
    server = subprocess.Popen([testd, "--dir", folder, "--debug"], stdout=subprocess.PIPE,
                              stderr=log, env=env, text=True)
    try:
        port = int(server.stdout.readline())
        run(port)
        run_sessions(port)
    finally:
        server.send_signal(signal.SIGTERM)
        code = server.wait(timeout=30)
        log.close()
        check_log_holds_no_secrets()
        if code != 0:
            sys.stdout.write(server_log()[-4000:])
        shutil.rmtree(folder, ignore_errors=True)
        os.remove(LOG_PATH)
    check(code == 0, "vorn-smb-testd exits cleanly on SIGTERM (status %d)" % code)
    if failures:
        print("%d peer check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
