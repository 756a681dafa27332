#!/usr/bin/env python3
"""Writes the seed inputs of the smb_request, smb_files and smb_path fuzz targets.

Each seed is a small valid input the target's first bytes select: smb_request takes a reader
selector and a request body, smb_files a command selector, an open selector and a body, smb_path
a name. Run from anywhere; the seeds go next to this script:  python3 fuzz/seeds/make_smb_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def utf16(text):
    return text.encode("utf-16-le")


def file_id(n):
    return struct.pack("<QQ", n, n)


def negotiate(dialects):
    return struct.pack("<HHHHI16sQ", 36, len(dialects), 1, 0, 0x7F, b"\x5c" * 16, 0) + b"".join(
        struct.pack("<H", d) for d in dialects)


def session_setup(blob):
    return struct.pack("<HBBIIHHQ", 25, 0, 1, 1, 0, 88, len(blob), 0) + blob


def tree_connect(path):
    p = utf16(path)
    return struct.pack("<HHHH", 9, 0, 72, len(p)) + p


def create(name, disposition=1, options=0, access=0x80000000, contexts=b""):
    n = utf16(name)
    fixed = 56 + len(n)
    pad = (-fixed) % 8 if contexts else 0
    ctx_offset = 64 + fixed + pad if contexts else 0
    return (struct.pack("<HBBIQQIIIIIHHII", 57, 0, 0, 2, 0, 0, access, 0, 7, disposition, options,
                        120, len(n), ctx_offset, len(contexts)) + n + b"\0" * pad + contexts)


def close(n):
    return struct.pack("<HHI", 24, 1, 0) + file_id(n)


def flush(n):
    return struct.pack("<HHI", 24, 0, 0) + file_id(n)


def read(n, length=16, offset=0):
    return struct.pack("<HBBIQ", 49, 0, 0, length, offset) + file_id(n) + struct.pack(
        "<IIIHH", 0, 0, 0, 0, 0) + b"\0"


def write(n, data, offset=0):
    return struct.pack("<HHIQ", 49, 112, len(data), offset) + file_id(n) + struct.pack(
        "<IIHHI", 0, 0, 0, 0, 0) + data


def lock(n):
    return struct.pack("<HHI", 48, 1, 0) + file_id(n) + struct.pack("<QQII", 0, 10, 1, 0)


def ioctl(n, code, data=b""):
    return struct.pack("<HHI", 57, 0, code) + file_id(n) + struct.pack(
        "<IIIIIIII", 120, len(data), 0, 120, 0, 4096, 1, 0) + data


def query_directory(n, pattern, info_class=0x25):
    p = utf16(pattern)
    return struct.pack("<HBBI", 33, info_class, 1, 0) + file_id(n) + struct.pack(
        "<HHI", 96, len(p), 65536) + p


def change_notify(n):
    return struct.pack("<HHI", 32, 0, 4096) + file_id(n) + struct.pack("<II", 0x17, 0)


def query_info(n, info_type=1, info_class=5):
    return struct.pack("<HBBIHHIII", 41, info_type, info_class, 4096, 0, 0, 0, 0, 0) + file_id(n)


def set_info(n, info_class, data):
    return struct.pack("<HBBIHHI", 33, 1, info_class, len(data), 96, 0, 0) + file_id(n) + data


def oplock_break(n):
    return struct.pack("<HBBI", 24, 0, 0, 0) + file_id(n)


NTLM_NEGOTIATE = bytes.fromhex("4e544c4d535350000100000097820862000000000000000000000000000000000000")
VALIDATE_NEGOTIATE = 0x00140204
END_OF_FILE_INFORMATION = 20
BASIC_INFORMATION = 4

# smb_request: the reader selector (its index in the target's switch), then the body.
REQUEST = {
    "negotiate": (0, negotiate([0x0202, 0x0210, 0x0300, 0x0302, 0x0311])),
    "session_setup": (1, session_setup(NTLM_NEGOTIATE)),
    "tree_connect": (2, tree_connect("\\\\127.0.0.1\\Vorn")),
    "create": (3, create("dir\\file.txt")),
    "create_with_contexts": (3, create("a.txt", contexts=b"\0" * 24)),
    "close": (4, close(1)),
    "flush": (5, flush(1)),
    "read": (6, read(1, 4096, 0)),
    "write": (7, write(1, b"hello")),
    "ioctl": (8, ioctl(0xFFFFFFFFFFFFFFFF, VALIDATE_NEGOTIATE, b"\0" * 24)),
    "query_directory": (9, query_directory(1, "*")),
    "change_notify": (10, change_notify(1)),
    "query_info": (11, query_info(1)),
    "set_info": (12, set_info(1, END_OF_FILE_INFORMATION, struct.pack("<Q", 3))),
}

# smb_files: the command selector (its index in the target's command list), then the open
# selector (odd: the body's FileId becomes open (byte >> 1) % 3; 3 is the folder, 5 the file).
FOLDER, FILE = 3, 5
FILES = {
    "create_file": (0, 0, create("f", disposition=3)),
    "create_folder": (0, 0, create("sub", disposition=2, options=1)),
    "close_file": (1, FILE, close(0)),
    "read_file": (2, FILE, read(0, 64, 0)),
    "write_file": (3, FILE, write(0, b"some bytes", 4)),
    "flush_file": (4, FILE, flush(0)),
    "lock_file": (5, FILE, lock(0)),
    "ioctl_validate": (6, FILE, ioctl(0, VALIDATE_NEGOTIATE, b"\0" * 24)),
    "list_folder": (7, FOLDER, query_directory(0, "*")),
    "list_folder_names": (7, FOLDER, query_directory(0, "entry1*", info_class=0x0C)),
    "notify_folder": (8, FOLDER, change_notify(0)),
    "query_standard": (9, FILE, query_info(0)),
    "query_streams": (9, FILE, query_info(0, info_class=22)),
    "query_volume": (9, FOLDER, query_info(0, info_type=2, info_class=1)),
    "set_end_of_file": (10, FILE, set_info(0, END_OF_FILE_INFORMATION, struct.pack("<Q", 10))),
    "set_times": (10, FILE, set_info(0, BASIC_INFORMATION, struct.pack("<QQQQII", 1, 2, 3, 4, 0x20, 0))),
    "oplock_break": (11, FILE, oplock_break(0)),
}

# smb_path: names as a client sends them (the target reads them as text and as UTF-16).
PATH = {
    "nested": "dir\\sub\\file.txt",
    "stream": "file.txt:AFP_AfpInfo",
    "stream_type": "file.txt:meta:$DATA",
    "root": "",
    "leading_separator": "\\top",
    "utf16_nested": utf16("dir\\file.txt"),
    "non_ascii": "caf\u00e9\\\u6587\u4ef6",
}


def put(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


def main():
    for name, (selector, body) in REQUEST.items():
        put("smb_request", name, bytes([selector]) + body)
    for name, (selector, open_selector, body) in FILES.items():
        put("smb_files", name, bytes([selector, open_selector]) + body)
    for name, data in PATH.items():
        put("smb_path", name, data)


if __name__ == "__main__":
    main()
